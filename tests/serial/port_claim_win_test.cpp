// The job's claim on its port, on Windows: a second claim of the same port,
// by any of its names, is refused while the first is held.
#include <gtest/gtest.h>

#include <string>

#include "serial/port_claim.h"

namespace {

// The null device opens like a port: a device that is there.
TEST(PortClaimWin, ASecondClaimOfThePortIsRefusedUntilTheFirstIsReleased) {
  PortClaim first, second;
  std::string reason;
  ASSERT_EQ(first.Take("NUL", reason), PortClaim::Result::Held) << reason;
  EXPECT_TRUE(first.Held());
  for (const char* name : {"NUL", "nul", "\\\\.\\NUL"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(second.Take(name, reason), PortClaim::Result::Busy);
    EXPECT_EQ(reason, std::string(name) + ": the port is in use by another program.");
    EXPECT_FALSE(second.Held());
  }
  first.Release();
  EXPECT_FALSE(first.Held());
  EXPECT_EQ(second.Take("NUL", reason), PortClaim::Result::Held) << reason;
  first.Release();  // twice, and on a claim that holds nothing: harmless
}

TEST(PortClaimWin, AMissingDeviceIsLeftToThePortTest) {
  PortClaim claim;
  std::string reason;
  EXPECT_EQ(claim.Take("\\\\.\\COM250", reason), PortClaim::Result::Unlocked);
  EXPECT_EQ(reason, "");
  EXPECT_FALSE(claim.Held());
  // Nothing is left held: the name can be claimed (and refused) again.
  EXPECT_EQ(claim.Take("\\\\.\\COM250", reason), PortClaim::Result::Unlocked);
}

}  // namespace
