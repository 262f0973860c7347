// `mirelock bans list` / `bans unban` against nftables, as root, inside a namespace.
#include <gtest/gtest.h>

#include "ban/backend.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace mirelock::ban {
namespace {

using namespace std::chrono_literals;

class BansCommandNftablesTest : public mirelock::testing::NetNsTest {};

TEST_F(BansCommandNftablesTest, ListAndUnban) {
#ifndef MIRELOCK_BINARY
  GTEST_SKIP() << "the mirelock executable is not part of this build";
#else
  mirelock::testing::TempDir home;
  // No configuration file: the defaults select the platform's backend, nftables.
  mirelock::testing::ScopedEnv xdg("XDG_CONFIG_HOME", home.path().string());
  mirelock::testing::ScopedEnv noColor("NO_COLOR", "1");

  auto mirelock = [&](std::vector<std::string> args) {
    auto r = ns().Exec(MIRELOCK_BINARY, args);
    EXPECT_TRUE(r.has_value());
    return r ? *r : platform::CommandResult{};
  };

  auto empty = mirelock({"bans", "list"});
  EXPECT_EQ(empty.exitStatus, 0) << empty.errorOutput;
  EXPECT_EQ(empty.output, "No banned IPs\n");

  ns().Run([] {
    auto b = NewNftablesBackend();
    ASSERT_TRUE(b.has_value()) << b.error().text();
    ASSERT_TRUE((*b)->Ban("198.51.100.9", 1h, "honeypot"));
    ASSERT_TRUE((*b)->Ban("127.0.0.1", 1h, "stray loopback rule"));
  });

  // Building the manager reconciles first, which removes the loopback ban.
  auto list = mirelock({"bans", "list"});
  EXPECT_EQ(list.exitStatus, 0) << list.errorOutput;
  EXPECT_EQ(list.output, "Banned IPs (1):\n  198.51.100.9\n");

  auto absent = mirelock({"bans", "unban", "203.0.113.4"});
  EXPECT_EQ(absent.exitStatus, 1);
  EXPECT_EQ(absent.errorOutput, "Error: 203.0.113.4 is not banned\n");

  auto unban = mirelock({"bans", "unban", "198.51.100.9"});
  EXPECT_EQ(unban.exitStatus, 0) << unban.errorOutput;
  EXPECT_EQ(unban.output, "Unbanned 198.51.100.9\n");
  EXPECT_EQ(mirelock({"bans", "list"}).output, "No banned IPs\n");
#endif
}

}  // namespace
}  // namespace mirelock::ban
