// Replays every input of tests/data/protocol_crashers (target replies and
// their timing, in the layout fuzz/fuzz_protocol.cpp describes) through the
// same checks as the fuzzer: the handshake, the version requests, the
// reset-vector read and programming of both families end within their
// bounded attempts and time, agree with their status lines, and never send
// the restart byte after a failure. Under the sanitizer builds any overrun
// fails the test too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {
// The fuzzer's checks report here instead of aborting.
std::vector<std::string>* g_violations = nullptr;
}  // namespace

#define QV_PROTOCOL_NO_MAIN 1
#define QV_PROTOCOL_CHECK(cond, what) \
  do {                                \
    if (!(cond)) g_violations->push_back(what); \
  } while (0)
#include "../../fuzz/fuzz_protocol.cpp"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Inputs() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fs::path(QV_TEST_DATA_DIR) /
                                              "protocol_crashers")) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ProtocolReplay, EveryStoredInputKeepsTheProtocolsBounds) {
  const auto inputs = Inputs();
  ASSERT_FALSE(inputs.empty());
  for (const fs::path& p : inputs) {
    SCOPED_TRACE(p.filename().string());
    std::ifstream in(p, std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> violations;
    g_violations = &violations;
    protocol_fuzz::RunOne(data.data(), data.size());
    g_violations = nullptr;
    EXPECT_EQ(violations, std::vector<std::string>{});
  }
}

// The stored seeds reach the ends they were written for, so the replay
// exercises the whole exchange and not only its first failure.
TEST(ProtocolReplay, SeedsReachTheirEnds) {
  struct Seed {
    const char* name;
    bool identified, programmed;
  };
  const Seed seeds[] = {
      {"seed_handshake_ok", true, false},
      {"seed_handshake_noise_then_pieces", true, false},
      {"seed_pic_program_acks", false, true},
      {"seed_pic30_program_nacks", false, false},
      {"seed_sam_program_garbage_acks", false, true},
      {"seed_pic_session", true, true},
      {"seed_sam_session", true, true},
  };
  for (const Seed& seed : seeds) {
    SCOPED_TRACE(seed.name);
    std::ifstream in(fs::path(QV_TEST_DATA_DIR) / "protocol_crashers" / seed.name,
                     std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(data.size(), 2u);
    std::vector<std::string> violations;
    g_violations = &violations;
    const protocol_fuzz::Outcome o = protocol_fuzz::RunOne(data.data(), data.size());
    g_violations = nullptr;
    EXPECT_EQ(violations, std::vector<std::string>{});
    EXPECT_EQ(o.identified, seed.identified);
    EXPECT_EQ(o.programmed, seed.programmed);
  }
}

}  // namespace
