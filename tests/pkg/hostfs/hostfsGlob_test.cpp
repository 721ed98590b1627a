#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/hostfs/hostfs.h"
#include "support/testProcess.h"

namespace {

struct RootGuard {
  std::string old = hostfs::Root();
  ~RootGuard() { hostfs::SetRoot(old); }
};

TEST(HostfsGlob, MatchesBelowTheRootAndTreatsTheRootLiterally) {
  testsupport::TempDir d;
  // A root whose own name would be a pattern if it were not escaped.
  std::string root = d.file("r[1]*");
  for (const char* f : {"/sys/class/hwmon/hwmon1/temp2_input", "/sys/class/hwmon/hwmon0/temp1_input",
                        "/sys/class/hwmon/hwmon0/temp1_label", "/sys/class/hwmon/hwmon0/name"})
    testsupport::WriteFile(root + f, "1\n");
  RootGuard g;
  hostfs::SetRoot(root);

  std::vector<std::string> out{"stale"};
  ASSERT_FALSE(hostfs::Glob("/sys/class/hwmon/*/temp*_input", out));
  EXPECT_EQ(out,
            (std::vector<std::string>{"/sys/class/hwmon/hwmon0/temp1_input", "/sys/class/hwmon/hwmon1/temp2_input"}));
  ASSERT_FALSE(hostfs::Glob("/sys/class/nothing/*", out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
