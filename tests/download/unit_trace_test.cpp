// The firmware file's digest in the records that trace a unit.
#include "download/unit_trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "temp_dir.h"

namespace {

std::string Sha256Of(const std::string& text) {
  return Sha256Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The published SHA-256 test vectors (FIPS 180-2, appendix B).
TEST(UnitTrace, DigestsAreThePublishedSha256) {
  EXPECT_EQ(Sha256Of(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Of("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(
      Sha256Of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Sha256Of(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// A file is digested as it stands; what is not a regular file is not read
// (a FIFO would wait for a writer and give away the job's bytes).
TEST(UnitTrace, FileDigestIsTheFilesOrNothing) {
  TempDir dir;
  const std::string file = dir.Path() + "/fw.bin";
  std::ofstream(file, std::ios::binary) << "abc";
  EXPECT_EQ(FileSha256(file), Sha256Of("abc"));

  const std::string fifo = dir.Path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(FileSha256(fifo), "");
  EXPECT_EQ(FileSha256(dir.Path()), "");
  EXPECT_EQ(FileSha256(dir.Path() + "/missing.bin"), "");
}

}  // namespace
