// `mirelock bans list` / `bans unban` against nftables, as root, inside a namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ban/backend.h"
#include "ban/cache.h"
#include "core/time.h"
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
// address is lifted under every spelling the firewall lists it (an IPv4-mapped element and its
// plain IPv4 twin are one address), and mapped loopback is loopback.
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
  EXPECT_EQ(mirelock({"bans", "list"}).Output, "No banned IPs\n");
  unban = mirelock({"bans", "unban", "::ffff:198.51.100.9"});
  EXPECT_EQ(unban.ExitStatus, 1);
  EXPECT_EQ(unban.ErrorOutput, "Error: ::ffff:198.51.100.9 is not banned\n");
#endif
}

// The firewall and the agent's cache keep canonical addresses: an unban under another
// spelling finds the ban, and it is recorded for the agent's cache so that a running agent
// neither writes it back nor restores it at its next start.
TEST_F(BansCommandNftablesTest, UnbanByAnySpellingAndRecordedForTheAgentsCache) {
#ifndef MIRELOCK_BINARY
  GTEST_SKIP() << "the mirelock executable is not part of this build";
#else
  ns().Run([] {
    auto b = NewNftablesBackend();
    ASSERT_TRUE(b.has_value()) << b.error().text();
    ASSERT_TRUE((*b)->Ban("203.0.113.77", 1h, "honeypot"));
    ASSERT_TRUE((*b)->Ban("2001:DB8::BAD", 1h, "fleet"));
  });
  const auto data = home_.path() / "mirelock" / "data";
  std::filesystem::create_directories(data);
  const core::Time now = core::Now();
  {
    std::ofstream f(data / kCacheFileName);
    f << EncodeBanEntries({{"203.0.113.77", "honeypot", now - 1min, now + 1h},
                           {"2001:db8::bad", "fleet", now - 1min, now + 1h},
                           {"198.51.100.3", "other", now - 1min, now + 1h}});
  }

  struct Case {
    std::string Typed;
  } cases[] = {{"::ffff:203.0.113.77"}, {"2001:db8:0::BAD"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Typed);
    auto r = mirelock({"bans", "unban", c.Typed});
    EXPECT_EQ(r.ExitStatus, 0) << r.ErrorOutput;
    EXPECT_EQ(r.Output, "Unbanned " + c.Typed + "\n");
  }
  EXPECT_EQ(mirelock({"bans", "list"}).Output, "No banned IPs\n");

  // The agent's next start sees neither ban.
  auto cache = Cache::NewCacheWithPath(data.string());
  EXPECT_FALSE(cache->IsBanned("203.0.113.77"));
  EXPECT_FALSE(cache->IsBanned("2001:db8::bad"));
  EXPECT_TRUE(cache->IsBanned("198.51.100.3"));
  std::ifstream in(data / kCacheFileName);
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved.find("203.0.113.77"), std::string::npos) << saved;
  EXPECT_TRUE(std::filesystem::exists(data / kUnbansFileName));
#endif
}

}  // namespace
}  // namespace mirelock::ban
