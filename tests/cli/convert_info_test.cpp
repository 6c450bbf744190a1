// Runs the built quorvel-flash: the convert and info subcommands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "download/firmware_file.h"
#include "flash_command.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status;          // exit status, -1 when it did not exit normally
  std::string output;  // stdout and stderr
};

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// `runAs`: a command that runs the program in its turn (setpriv ...).
Outcome Flash(const std::vector<std::string>& args,
              const std::string& runAs = "") {
  // The program as the tests are told to run it (flash_command.h).
  std::vector<std::string> argv = {QV_FLASH_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string cmd = runAs;
  for (const auto& a : FlashCommand(argv, {}).argv) cmd += Quote(a) + " ";
  cmd += "2>&1 </dev/null";
  Outcome r{-1, ""};
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = ::pclose(p);
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (FlashIsLaunched()) r.output = WithLfEnds(r.output);
  return r;
}

// One Intel HEX record with its checksum, lower-case, CR LF.
std::string Record(int type, int address, const std::vector<int>& data) {
  int sum =
      static_cast<int>(data.size()) + (address >> 8) + (address & 0xFF) + type;
  char head[16];
  std::snprintf(head, sizeof head, ":%02x%04x%02x",
                static_cast<unsigned>(data.size()), address, type);
  std::string line = head;
  for (int b : data) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    line += hex;
    sum += b;
  }
  char cs[8];
  std::snprintf(cs, sizeof cs, "%02x\r\n", (-sum) & 0xFF);
  return line + cs;
}

class FlashCli : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_cli_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string Path(const std::string& name) const {
    return (dir / name).string();
  }
  std::string Put(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
    return Path(name);
  }
  std::string PutScrambled(const std::string& name,
                           const std::string& text) const {
    std::string bin(text.size(), '\0');
    ScrambleBytes(reinterpret_cast<const uint8_t*>(text.data()),
                  reinterpret_cast<uint8_t*>(bin.data()), text.size());
    return Put(name, bin);
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  fs::path dir;
};

// Product code 0x1234 at unit 0xC00 (bytes 34 12), application version 2500
// at unit 0xC02 (instruction bytes c4 09 00 00: version flag 1).
const std::string kFirmware =
    Record(4, 0, {0x00, 0x00}) +
    Record(0, 0x1800, {0x34, 0x12, 0x00, 0x00, 0xC4, 0x09, 0x00, 0x00}) +
    Record(1, 0, {});

TEST_F(FlashCli, ConvertScramblesAndUnscrambles) {
  const std::string in = Put("fw.hex", kFirmware);
  Outcome r = Flash({"convert", in, Path("fw.bin")});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string bin = Get("fw.bin");
  ASSERT_EQ(bin.size(), kFirmware.size());
  EXPECT_NE(bin, kFirmware);

  r = Flash({"convert", Path("fw.bin"), Path("back.hex")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Get("back.hex"), kFirmware);

  // In place: the file is replaced as a whole.
  r = Flash({"convert", Path("back.hex"), Path("back.hex")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Get("back.hex"), bin);
}

TEST_F(FlashCli, ConvertRefusesWhatItCannotDoWhole) {
  Put("big.hex", std::string(kImageBufferSize + 1, 'x'));
  Put("empty.hex", "");
  Put("out.bin", "old");
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"convert", Path("big.hex"), Path("out.bin")}, 1},
      {{"convert", Path("empty.hex"), Path("out.bin")}, 1},
      {{"convert", Path("missing.hex"), Path("out.bin")}, 1},
      {{"convert", Path("big.hex"), Path("no_dir/out.bin")}, 1},
      {{"convert", Path("big.hex")}, 2},
      {{"convert"}, 2},
      {{"convert", "a", "b", "c"}, 2},
  };
  for (const Case& c : cases) {
    Outcome r = Flash(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.output;
    EXPECT_FALSE(r.output.empty());
  }
  // Nothing was replaced and no temporary file is left behind.
  EXPECT_EQ(Get("out.bin"), "old");
  int files = 0;
  for (auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 3);
}

// OUT that is not a regular file is never replaced: a FIFO, a folder and a
// character device (a copy of the null device made in the test's folder
// when the test may make one; else /dev/null itself, which an ordinary user
// cannot replace even if the refusal were missing).
TEST_F(FlashCli, ConvertNeverReplacesWhatIsNoRegularFile) {
  SKIP_WHEN_FLASH_LAUNCHED("FIFOs and device nodes");
  const std::string in = Put("fw.hex", kFirmware);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  fs::create_directory(Path("folder"));
  std::string device = "/dev/null";
  if (::geteuid() == 0) {
    device = Path("null");
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }
  for (const std::string& out : {Path("fifo"), Path("folder"), device}) {
    SCOPED_TRACE(out);
    const Outcome r = Flash({"convert", in, out});
    EXPECT_EQ(r.status, 2) << r.output;
    // One line that says why.
    EXPECT_EQ(r.output, "quorvel-flash: " + out +
                            " is not a regular file (a device, a FIFO, a "
                            "folder or a socket): it is not replaced; name a "
                            "file, or - for standard output\n");
  }
  struct stat st {};
  ASSERT_EQ(::lstat(Path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat(device.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  // Nothing was made beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
            ::geteuid() == 0 ? 4 : 3);
}

// A symbolic link is written through to the file it names, which is
// replaced in its own folder; the link stays a link. A link that names a
// file not there yet makes that file.
TEST_F(FlashCli, ConvertWritesThroughASymbolicLink) {
  SKIP_WHEN_FLASH_LAUNCHED("symbolic links and file modes");
  const std::string in = Put("fw.hex", kFirmware);
  fs::create_directory(Path("real"));
  fs::create_directory(Path("links"));
  Put("real/fw.bin", "old");
  ASSERT_EQ(::chmod(Path("real/fw.bin").c_str(), 0640), 0);
  // A relative link, through a second link.
  ASSERT_EQ(::symlink("../real/fw.bin", Path("links/one").c_str()), 0);
  ASSERT_EQ(::symlink("one", Path("links/two").c_str()), 0);
  ASSERT_EQ(::symlink("../real/new.bin", Path("links/dangling").c_str()), 0);

  Outcome r = Flash({"convert", in, Path("links/two")});
  ASSERT_EQ(r.status, 0) << r.output;
  r = Flash({"convert", in, Path("links/dangling")});
  ASSERT_EQ(r.status, 0) << r.output;

  std::string bin(kFirmware.size(), '\0');
  ScrambleBytes(reinterpret_cast<const uint8_t*>(kFirmware.data()),
                reinterpret_cast<uint8_t*>(bin.data()), kFirmware.size());
  EXPECT_EQ(Get("real/fw.bin"), bin);
  EXPECT_EQ(Get("real/new.bin"), bin);
  for (const char* link : {"links/one", "links/two", "links/dangling"}) {
    EXPECT_TRUE(fs::is_symlink(Path(link))) << link;
  }
  EXPECT_EQ(fs::status(Path("real/fw.bin")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write |
                fs::perms::group_read);
  // No temporary file left in either folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("real")),
                          fs::directory_iterator()),
            2);
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("links")),
                          fs::directory_iterator()),
            3);
}

// "-" is standard output: the bytes alone there, the summary on standard
// error.
TEST_F(FlashCli, ConvertWritesDashToStandardOutput) {
  SKIP_WHEN_FLASH_LAUNCHED("a shell's redirections and /dev/full");
  const std::string in = Put("fw.hex", kFirmware);
  const std::string cmd = std::string("'") + QV_FLASH_EXE + "' convert '" +
                          in + "' - >'" + Path("out") + "' 2>'" +
                          Path("err") + "'";
  int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << Get("err");
  std::string bin(kFirmware.size(), '\0');
  ScrambleBytes(reinterpret_cast<const uint8_t*>(kFirmware.data()),
                reinterpret_cast<uint8_t*>(bin.data()), kFirmware.size());
  EXPECT_EQ(Get("out"), bin);
  EXPECT_EQ(Get("err"), in + " -> standard output: " +
                            std::to_string(kFirmware.size()) +
                            " bytes converted\n");
  EXPECT_FALSE(fs::exists(Path("-")));

  // Standard output that takes nothing: a line and exit 1.
  st = std::system((std::string("'") + QV_FLASH_EXE + "' convert '" + in +
                    "' - >/dev/full 2>'" + Path("err") + "'")
                       .c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_EQ(Get("err"),
            "quorvel-flash: cannot write to standard output: No space left "
            "on device\n");
}

TEST_F(FlashCli, ConvertExactlyOneMebibyteWorks) {
  Put("full.hex", std::string(kImageBufferSize, ':'));
  Outcome r = Flash({"convert", Path("full.hex"), Path("full.bin")});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(fs::file_size(Path("full.bin")), kImageBufferSize);
}

TEST_F(FlashCli, InfoShowsWhatTheJobReadsFromAPicFile) {
  const std::string bin = PutScrambled("fw.bin", kFirmware);
  Outcome r = Flash({"info", bin});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string& o = r.output;
  EXPECT_NE(o.find("[Message] : File Info Read From Hex File (P Code:4660, "
                   "APP Version : 2.5, Version Flag : 1)  \n"),
            std::string::npos)
      << o;
  EXPECT_NE(o.find("product code: 4660 (0x1234) at 0xc00\n"), std::string::npos)
      << o;
  EXPECT_NE(o.find("application version: 2.5 (2500) at 0xc02\n"),
            std::string::npos)
      << o;
  EXPECT_NE(o.find("version flag: 1\n"), std::string::npos) << o;
  // The scan posts its line before the parse posts its own.
  EXPECT_LT(o.find("File Info Read"),
            o.find("[Message] : Reading HexFile \n"))
      << o;
  EXPECT_NE(o.find("rows with data: 1 of 1672\n"), std::string::npos) << o;
  // One dsPIC33 program row of 512 instructions (1024 units) holds it.
  EXPECT_NE(o.find("0x000c00 - 0x000fff"), std::string::npos) << o;
  EXPECT_NE(o.find("highest program address: 0x000c03\n"), std::string::npos)
      << o;
  EXPECT_NE(o.find("parse: ok\n"), std::string::npos) << o;
}

TEST_F(FlashCli, InfoTakesOtherAddressesAndTheSamFamily) {
  const std::string bin = PutScrambled("fw.bin", kFirmware);
  // Product code and version swapped round: 0x09c4 and 0x1234.
  Outcome r = Flash(
      {"info", bin, "--product-address", "0xC02", "--version-address", "3072"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("product code: 2500 (0x09c4) at 0xc02\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("application version: 4.7 (4660) at 0xc00\n"),
            std::string::npos)
      << r.output;

  r = Flash({"info", bin, "--family", "sam"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("not found"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("rows with data: 1 of 644\n"), std::string::npos)
      << r.output;
  // Byte addresses 0x1800.. fall in flash row 48.
  EXPECT_NE(r.output.find("0x001800 - 0x00187f"), std::string::npos)
      << r.output;
}

// An S3F8 file read as the default PIC family lacks the PIC's versions:
// info says which family the file may be for and how to read it so. The
// family is s3f8 by name, and "sam" still names it.
TEST_F(FlashCli, InfoPointsAnS3F8FileAtItsFamily) {
  const std::string sam = QV_SOURCE_DIR "/examples/sample-sam.bin";
  const std::string hint =
      "hint: the file may be for the S3F8 family, whose files carry no "
      "product code or version: read it so with 'quorvel-flash info " +
      sam + " --family s3f8'\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    bool hinted;
  };
  for (const Case& c : {Case{{"info", sam}, 1, true},
                        Case{{"info", sam, "--family", "pic"}, 1, false},
                        Case{{"info", sam, "--family", "s3f8"}, 0, false},
                        Case{{"info", sam, "--family", "sam"}, 0, false}}) {
    SCOPED_TRACE(c.args.back());
    const Outcome r = Flash(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    const size_t at = r.output.find(hint);
    EXPECT_EQ(at != std::string::npos, c.hinted) << r.output;
    if (c.hinted) {
      EXPECT_EQ(at + hint.size(), r.output.size()) << "hint comes last";
    }
    if (c.status == 0) {
      EXPECT_NE(r.output.find("family: s3f8 (code 0x65)\n"), std::string::npos)
          << r.output;
    }
  }
}

TEST_F(FlashCli, InfoFailsOnAFileThatDoesNotParse) {
  // Extended linear address 0x0100: the data lands at unit 0x800000.
  const std::string bin = PutScrambled(
      "far.bin", Record(4, 0, {0x01, 0x00}) + Record(0, 0, {1, 2, 3, 4}) +
                     Record(1, 0, {}));
  Outcome r = Flash({"info", bin});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(
      r.output.find("[Notice] : Hex file 0x800000Address out of range\n"
                    "[Notice] : Hex file 0x800001Address out of range\n"),
      std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("parse: failed\n"), std::string::npos) << r.output;

  r = Flash({"info", Path("missing.bin")});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("[Error] : Bin File Open Fail - Convert\n"),
            std::string::npos)
      << r.output;

  r = Flash({"info", Put("empty.bin", "")});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("[Error] : Bin File Read Fail - Convert \n"),
            std::string::npos)
      << r.output;
}

// Every file the download would refuse makes info exit 1 and say why, and
// never report a parse that went through.
TEST_F(FlashCli, InfoRefusesWhatTheDownloadRefuses) {
  std::string damaged = kFirmware;
  damaged.replace(damaged.find("c409"), 4, "c509");
  std::string junk(1000, '\0');
  std::mt19937 gen(7);
  for (char& c : junk) c = static_cast<char>(gen() & 0xFF);
  const std::string noProduct =
      Record(0, 0, {0x00, 0x01, 0x02, 0x00}) + Record(1, 0, {});
  const std::string flagZero =
      Record(0, 0x1800, {0x34, 0x12, 0x00, 0x00, 0xC4, 0x09, 0x01, 0x00}) +
      Record(1, 0, {});
  const std::string startAddress =
      kFirmware.substr(0, kFirmware.rfind(':')) +
      Record(5, 0, {0, 0, 0x02, 0x00}) + Record(1, 0, {});
  ::mkdir(Path("folder.bin").c_str(), 0755);
  ::mkfifo(Path("fifo.bin").c_str(), 0644);
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> says;  // in the output, in this order
    bool parses = false;            // the HEX text itself reads into the image
  };
  const Case cases[] = {
      {"missing file", Path("missing.bin"),
       {"[Error] : Bin File Open Fail - Convert\n",
        "refused: the file does not exist\n"}},
      {"a directory", Path("folder.bin"),
       {"[Error] : Bin File Open Fail - Convert\n",
        "refused: it is a directory, not a file\n"}},
      {"a device that reads as zeros", "/dev/zero",
       {"[Error] : Bin File Open Fail - Convert\n",
        "refused: it is not a regular file (a device, a FIFO or a socket)\n"}},
      {"a device that reads endlessly", "/dev/urandom",
       {"[Error] : Bin File Open Fail - Convert\n",
        "refused: it is not a regular file (a device, a FIFO or a socket)\n"}},
      {"a FIFO", Path("fifo.bin"),
       {"[Error] : Bin File Open Fail - Convert\n",
        "refused: it is not a regular file (a device, a FIFO or a socket)\n"}},
      {"empty file", Put("empty.bin", ""),
       {"[Error] : Bin File Read Fail - Convert \n",
        "refused: the file is empty\n"}},
      {"larger than the image buffer",
       Put("big.bin", std::string(kImageBufferSize + 1, 'x')),
       {"refused: the file has 1048577 bytes, more than the 1048576 bytes"}},
      {"one digit changed", PutScrambled("damaged.bin", damaged),
       {"[Error] : Hex File Damaged - Line 2 : checksum 0x",
        "refused: the file is damaged or is not a firmware file: line 2: "
        "checksum 0x"}},
      {"cut off before its end record",
       PutScrambled("cut.bin", kFirmware.substr(0, kFirmware.rfind(':'))),
       {"[Error] : Hex File Damaged - Line 3 : end-of-file record missing \n",
        "refused: the file is damaged or is not a firmware file: line 3: "
        "end-of-file record missing\n"}},
      {"random bytes", Put("junk.bin", junk),
       {"[Error] : Hex File Damaged - Line ",
        "refused: the file is damaged or is not a firmware file: line "}},
      {"a text file", Put("notes.bin", "Firmware 2.5 for the service team\n"),
       {"[Error] : Hex File Damaged - Line 1 : ",
        "refused: the file is damaged or is not a firmware file: line 1: "}},
      // Plain HEX text is taken as it stands (tests/e2e/plain_hex_test):
      // damaged, it is refused with the line of the file as written.
      {"HEX text that was never scrambled, damaged", Put("plain.bin", damaged),
       {"[Error] : Hex File Damaged - Line 2 : checksum 0x",
        "refused: the file is damaged or is not a firmware file: line 2: "
        "checksum 0x"}},
      {"no product code at the version addresses",
       PutScrambled("noproduct.bin", noProduct),
       {"parse: ok\n",
        "refused: no product code and application version at unit addresses "
        "0xc00 and 0xc02"},
       true},
      {"version flag 0", PutScrambled("flag0.bin", flagZero),
       {"version flag: 0\n", "parse: ok\n", "refused: the version flag is 0"},
       true},
      {"start address record", PutScrambled("start.bin", startAddress),
       {"parse: failed\n",
        "refused: the HEX text does not parse into the PIC image"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = Flash({"info", c.path});
    EXPECT_EQ(r.status, 1) << r.output;
    size_t at = 0;
    for (const std::string& s : c.says) {
      const size_t found = r.output.find(s, at);
      EXPECT_NE(found, std::string::npos) << s << "\n" << r.output;
      if (found != std::string::npos) at = found + s.size();
    }
    // Only the verdict's reasons follow the last "refused:" line.
    EXPECT_EQ(r.output.find("refused:", at), std::string::npos) << r.output;
    if (!c.parses) {
      EXPECT_EQ(r.output.find("parse: ok"), std::string::npos) << r.output;
    }
    // Of a damaged text nothing is shown but its damage: no reader's line.
    if (c.says.front().rfind("[Error] : Hex File Damaged", 0) == 0) {
      EXPECT_EQ(r.output.find("[Message] : "), std::string::npos) << r.output;
    }
  }
}

// A firmware file its reader may not write is read all the same: info
// (and the download, which opens the file alike) takes a file of mode 0444,
// run by an ordinary user (as the super-user, through setpriv as nobody,
// since the super-user may write any file).
TEST_F(FlashCli, InfoTakesAReadOnlyFile) {
  const std::string bin = PutScrambled("ro.bin", kFirmware);
  ASSERT_EQ(::chmod(bin.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const Outcome r =
      Flash({"info", bin},
            // wine runs in its prefix's owner's name only.
            ::geteuid() == 0 && !FlashIsLaunched()
                ? "setpriv --reuid=65534 --regid=65534 --clear-groups "
                : "");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("product code: 4660 (0x1234) at 0xc00\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("refused"), std::string::npos) << r.output;
}

TEST_F(FlashCli, InfoHelpExplainsItsTerms) {
  const Outcome r = Flash({"info", "--help"});
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* s :
       {"unit address", "Intel HEX byte address divided by 2",
        "16 bits", "family code", "pic = 1", "s3f8 = 0x65", "--family pic|s3f8"}) {
    EXPECT_NE(r.output.find(s), std::string::npos) << s << "\n" << r.output;
  }
}

}  // namespace
