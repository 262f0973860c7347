// `mirelock bans list` / `bans unban` against nftables, as root, inside a namespace.
#include <gtest/gtest.h>

#include "ban/backend.h"
#include "platform/nftables.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace mirelock::ban {
namespace {

using namespace std::chrono_literals;

// Each test runs the real executable inside its namespace, with a configuration directory of
// its own (no file: the defaults select the platform's backend, nftables).
class BansCommandNftablesTest : public mirelock::testing::NetNsTest {
 protected:
#ifdef MIRELOCK_BINARY
  platform::CommandResult mirelock(const std::vector<std::string>& args) {
    auto r = ns().Exec(MIRELOCK_BINARY, args);
    EXPECT_TRUE(r.has_value());
    return r ? *r : platform::CommandResult{};
  }
#endif

  mirelock::testing::TempDir home_;
  mirelock::testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", home_.path().string()};
  mirelock::testing::ScopedEnv noColor_{"NO_COLOR", "1"};
};

TEST_F(BansCommandNftablesTest, ListAndUnban) {
#ifndef MIRELOCK_BINARY
  GTEST_SKIP() << "the mirelock executable is not part of this build";
#else
  auto empty = mirelock({"bans", "list"});
  EXPECT_EQ(empty.ExitStatus, 0) << empty.ErrorOutput;
  EXPECT_EQ(empty.Output, "No banned IPs\n");

  ns().Run([] {
    auto b = NewNftablesBackend();
    ASSERT_TRUE(b.has_value()) << b.error().text();
    ASSERT_TRUE((*b)->Ban("198.51.100.9", 1h, "honeypot"));
    ASSERT_TRUE((*b)->Ban("127.0.0.1", 1h, "stray loopback rule"));
  });

  // Building the manager reconciles first, which removes the loopback ban.
  auto list = mirelock({"bans", "list"});
  EXPECT_EQ(list.ExitStatus, 0) << list.ErrorOutput;
  EXPECT_EQ(list.Output, "Banned IPs (1):\n  198.51.100.9\n");

  auto absent = mirelock({"bans", "unban", "203.0.113.4"});
  EXPECT_EQ(absent.ExitStatus, 1);
  EXPECT_EQ(absent.ErrorOutput, "Error: 203.0.113.4 is not banned\n");

  auto unban = mirelock({"bans", "unban", "198.51.100.9"});
  EXPECT_EQ(unban.ExitStatus, 0) << unban.ErrorOutput;
  EXPECT_EQ(unban.Output, "Unbanned 198.51.100.9\n");
  EXPECT_EQ(mirelock({"bans", "list"}).Output, "No banned IPs\n");
#endif
}

// Commands run by hand as a hostile user would: reading leaves a clean namespace clean, an
// IPv4-mapped element is lifted exactly (not its plain IPv4 twin), and mapped loopback is
// loopback.
TEST_F(BansCommandNftablesTest, ReadingCreatesNothingAndMappedElementsAreExact) {
#ifndef MIRELOCK_BINARY
  GTEST_SKIP() << "the mirelock executable is not part of this build";
#else
  auto nft = [&](const std::string& cmd) {
    return ns().Run([&]() -> core::Result<std::string> {
      auto s = platform::NftSession::Open();
      if (!s) return core::Fail(s.error());
      return (*s)->Run(cmd);
    });
  };

  auto list = mirelock({"bans", "list"});
  EXPECT_EQ(list.ExitStatus, 0) << list.ErrorOutput;
  EXPECT_EQ(list.Output, "No banned IPs\n");
  auto absent = mirelock({"bans", "unban", "198.51.100.9"});
  EXPECT_EQ(absent.ExitStatus, 1);
  EXPECT_EQ(nft("list tables").value_or("?"), "") << "reading must not create our table";

  ns().Run([] {
    auto b = NewNftablesBackend();
    ASSERT_TRUE(b.has_value()) << b.error().text();
    ASSERT_TRUE((*b)->Ban("198.51.100.9", 1h, "plain"));
  });
  ASSERT_TRUE(nft("add element inet mirelock ban6 { ::ffff:198.51.100.9, ::ffff:127.0.0.1 }"));

  // Manager construction lifts the mapped loopback element like any other loopback ban.
  list = mirelock({"bans", "list"});
  EXPECT_EQ(list.ExitStatus, 0) << list.ErrorOutput;
  EXPECT_EQ(list.Output, "Banned IPs (2):\n  198.51.100.9\n  ::ffff:198.51.100.9\n");
  EXPECT_EQ(nft("get element inet mirelock ban6 { ::ffff:127.0.0.1 }").has_value(), false);

  auto unban = mirelock({"bans", "unban", "::ffff:198.51.100.9"});
  EXPECT_EQ(unban.ExitStatus, 0) << unban.ErrorOutput;
  EXPECT_EQ(unban.Output, "Unbanned ::ffff:198.51.100.9\n");
  EXPECT_EQ(mirelock({"bans", "list"}).Output, "Banned IPs (1):\n  198.51.100.9\n");
  unban = mirelock({"bans", "unban", "::ffff:198.51.100.9"});
  EXPECT_EQ(unban.ExitStatus, 1);
  EXPECT_EQ(unban.ErrorOutput, "Error: ::ffff:198.51.100.9 is not banned\n");
#endif
}

}  // namespace
}  // namespace mirelock::ban
