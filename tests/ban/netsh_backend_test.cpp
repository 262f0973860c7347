#include <gtest/gtest.h>

#include "ban/backend.h"
#include "support/fake_runner.h"

namespace mirelock::ban {
namespace {

using namespace std::chrono_literals;
using Reply = mirelock::testing::FakeRunner::Reply;
using Args = std::vector<std::string>;

class NetshBackendTest : public ::testing::Test {
 protected:
  NetshBackendTest() {
    auto r = std::make_unique<mirelock::testing::FakeRunner>();
    runner_ = r.get();
    backend_ = NewWindowsFirewallBackend(std::move(r));
  }
  mirelock::testing::FakeRunner* runner_;
  std::unique_ptr<Backend> backend_;
};

TEST_F(NetshBackendTest, BanRunsInboundThenOutboundAdd) {
  ASSERT_TRUE(backend_->Ban("198.51.100.9", 24h, "any reason"));
  const auto calls = runner_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Executable, "netsh");
  EXPECT_EQ(calls[0].Args,
            (Args{"advfirewall", "firewall", "add", "rule", "name=Mirelock-Block-198.51.100.9",
                  "dir=in", "action=block", "remoteip=198.51.100.9", "enable=yes"}));
  EXPECT_EQ(calls[1].Args,
            (Args{"advfirewall", "firewall", "add", "rule", "name=Mirelock-Block-198.51.100.9-out",
                  "dir=out", "action=block", "remoteip=198.51.100.9", "enable=yes"}));
  EXPECT_EQ(backend_->Name(), "windows");
}

TEST_F(NetshBackendTest, BanFailures) {
  // Inbound add fails: error, no outbound attempt.
  runner_->Push(Reply::Exit(1));
  auto s = backend_->Ban("2001:db8::5", 1h, "r");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "failed to add firewall rule: exit status 1");
  EXPECT_EQ(runner_->callCount(), 1u);

  runner_->ClearCalls();
  runner_->Push(Reply::CannotStart("failed to start netsh: No such file or directory"));
  s = backend_->Ban("2001:db8::5", 1h, "r");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(),
            "failed to add firewall rule: failed to start netsh: No such file or directory");

  // Outbound add fails: ignored.
  runner_->ClearCalls();
  runner_->Push(Reply::Exit(0));
  runner_->Push(Reply::Exit(1));
  EXPECT_TRUE(backend_->Ban("2001:db8::5", 1h, "r"));
  EXPECT_EQ(runner_->callCount(), 2u);
}

TEST_F(NetshBackendTest, InvalidAddressRunsNothing) {
  for (const char* bad : {"word", "198.51.100.9 extra", "198.51.100.9\" dir=out", "",
                          "198.51.100.0/24", "fe80::1%12"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(backend_->Ban(bad, 1h, "r").has_value());
    EXPECT_FALSE(backend_->Unban(bad).has_value());
    EXPECT_FALSE(backend_->IsBanned(bad).has_value());
  }
  EXPECT_EQ(runner_->callCount(), 0u);
}

TEST_F(NetshBackendTest, UnbanDeletesBothNamesAndIgnoresFailures) {
  runner_->SetDefault(Reply::Exit(1));  // "No rules match the specified criteria."
  EXPECT_TRUE(backend_->Unban("203.0.113.4"));
  const auto calls = runner_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Args,
            (Args{"advfirewall", "firewall", "delete", "rule", "name=Mirelock-Block-203.0.113.4"}));
  EXPECT_EQ(calls[1].Args, (Args{"advfirewall", "firewall", "delete", "rule",
                                 "name=Mirelock-Block-203.0.113.4-out"}));
}

TEST_F(NetshBackendTest, IsBannedAsksForTheInboundRule) {
  const Args show = {"advfirewall", "firewall", "show", "rule", "name=Mirelock-Block-192.0.2.7"};
  runner_->When(show, Reply::WithOutput("\r\nRule Name:    Mirelock-Block-192.0.2.7\r\n"
                                        "----------------------------------------\r\n"
                                        "Enabled:      Yes\r\n"));
  auto r = backend_->IsBanned("192.0.2.7");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(runner_->calls()[0].Args, show);

  // Another display language still shows the name: found by substring.
  runner_->Push(Reply::WithOutput("Regelname:    Mirelock-Block-192.0.2.7\r\n"));
  EXPECT_TRUE(*backend_->IsBanned("192.0.2.7"));
  runner_->Push(Reply::Exit(1, "No rules match the specified criteria.\r\n"));
  EXPECT_FALSE(*backend_->IsBanned("192.0.2.7"));
  runner_->Push(Reply::WithOutput("Rule Name: Mirelock-Block-192.0.2.70\r\n"));
  EXPECT_TRUE(*backend_->IsBanned("192.0.2.7"));  // a substring, as netsh matched the name
  runner_->Push(Reply::WithOutput("Rule Name: Other\r\n"));
  EXPECT_FALSE(*backend_->IsBanned("192.0.2.7"));
  runner_->Push(Reply::CannotStart("failed to start netsh"));
  auto failed = backend_->IsBanned("192.0.2.7");
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(*failed);
}

// Recorded "netsh advfirewall firewall show rule name=all dir=in" output, trimmed.
constexpr const char* kListingEnglish =
    "\r\n"
    "Rule Name:                            Mirelock-Block-198.51.100.9\r\n"
    "----------------------------------------------------------------------\r\n"
    "Enabled:                              Yes\r\n"
    "Direction:                            In\r\n"
    "RemoteIP:                             198.51.100.9/32\r\n"
    "Action:                               Block\r\n"
    "\r\n"
    "Rule Name:    Mirelock-Block-2001:db8::5\r\n"
    "----------------------------------------------------------------------\r\n"
    "Rule Name:                            Mirelock-Block-10.0.0.1-out\r\n"
    "Rule Name:                            Other rule\r\n"
    "Rule Name:                            Core Networking - DNS (UDP-Out)\r\n"
    "Description:  Rule Name: Mirelock-Block-192.0.2.200\r\n"
    "Rule Name:                            Mirelock-Block-198.51.100.9\r\n"
    "Rule Name:                            Mirelock-Block-\r\n"
    "   Rule Name:   Mirelock-Block-203.0.113.8   \r\n"
    "Ok.\r\n";

constexpr const char* kListingGerman =
    "\r\n"
    "Regelname:                            Mirelock-Block-198.51.100.9\r\n"
    "----------------------------------------------------------------------\r\n"
    "Aktiviert:                            Ja\r\n"
    "Richtung:                             Eingehend\r\n"
    "Remote-IP:                            198.51.100.9/32\r\n"
    "Aktion:                               Blockieren\r\n"
    "Ok.\r\n";

TEST_F(NetshBackendTest, ListBannedParsesRuleNames) {
  const Args list = {"advfirewall", "firewall", "show", "rule", "name=all", "dir=in"};
  runner_->When(list, Reply::WithOutput(kListingEnglish));
  auto r = backend_->ListBanned();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<std::string>{"198.51.100.9", "2001:db8::5", "10.0.0.1", "198.51.100.9",
                                          "203.0.113.8"}));
  EXPECT_EQ(runner_->calls()[0].Args, list);
}

TEST_F(NetshBackendTest, ListBannedInAnotherLanguageIsEmpty) {
  runner_->Push(Reply::WithOutput(kListingGerman));
  auto r = backend_->ListBanned();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST_F(NetshBackendTest, ListBannedFailure) {
  runner_->Push(Reply::Exit(1));
  auto r = backend_->ListBanned();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "failed to list firewall rules: exit status 1");
}

TEST(BackendSelectionTest, NamesAndErrors) {
  EXPECT_EQ(DefaultBackendName(), "nftables");
  auto none = NewBackend("none");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)->Name(), "none");
  auto netsh = NewBackend("netsh");
  ASSERT_TRUE(netsh.has_value());
  EXPECT_EQ((*netsh)->Name(), "windows");
  for (const char* bad : {"iptables", "NONE", "windows", " none"}) {
    SCOPED_TRACE(bad);
    auto b = NewBackend(bad);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().text(),
              std::string("unknown ban backend \"") + bad +
                  "\": use \"netsh\", \"nftables\" or \"none\" (empty selects the platform "
                  "default, \"nftables\")");
  }
}

}  // namespace
}  // namespace mirelock::ban
