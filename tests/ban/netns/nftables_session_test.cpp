/*
 * Exercises NftSession against a real namespace's kernel. Run applies a text batch atomically and
 * returns nft's output, or libnftables' error text. RunJson returns the JSON listing.
 * CreateElement adds one binary key with a timeout, and its failures use the same words as Run's.
 * A session stays bound to the namespace it was opened in, including its netlink socket, even when
 * it is used from a thread in another namespace.
 */
#include <gtest/gtest.h>

#include "platform/nftables.h"
#include "support/netns.h"

namespace mirelock::platform {
namespace {

class NftSessionTest : public testing::NetNsTest {};

TEST_F(NftSessionTest, RunsCommandsAndReportsErrors) {
  ns().Run([] {
    auto s = NftSession::Open();
    ASSERT_TRUE(s.has_value());
    auto& nft = **s;
    // Tables and sets are created through Run first, because every later call needs the probe
    // table and set to exist.
    ASSERT_TRUE(nft.Run("add table inet probe\nadd set inet probe s { type ipv4_addr; }"));
    auto listed = nft.Run("list set inet probe s");
    ASSERT_TRUE(listed.has_value()) << listed.error().text();
    EXPECT_NE(listed->find("set s"), std::string::npos);
    auto json = nft.RunJson("list set inet probe s");
    ASSERT_TRUE(json.has_value());
    EXPECT_NE(json->find("\"nftables\""), std::string::npos);
    // A failing batch applies nothing and carries libnftables' message.
    auto bad =
        nft.Run("add element inet probe s { 192.0.2.1 }\nadd element inet probe nosuch { 1 }");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().text().find("Error:"), std::string::npos) << bad.error().text();
    auto after = nft.Run("list set inet probe s");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->find("192.0.2.1"), std::string::npos);
  });
}

TEST_F(NftSessionTest, CreateElementAddsOneElementWithItsTimeoutOrFailsInRunsWords) {
  ns().Run([] {
    auto s = NftSession::Open();
    ASSERT_TRUE(s.has_value());
    auto& nft = **s;
    ASSERT_TRUE(
        nft.Run("add table inet probe\n"
                "add set inet probe v4 { type ipv4_addr; flags timeout; }\n"
                "add set inet probe v6 { type ipv6_addr; flags timeout; }"));
    // Keys are raw network-order bytes: 4 for an ipv4_addr set, 16 for ipv6_addr.
    const std::uint8_t v4[] = {192, 0, 2, 7};
    const std::uint8_t v6[] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
    ASSERT_TRUE(nft.CreateElement("probe", "v4", v4, std::chrono::hours(2)));
    // 90061000 ms is 90061 s, which is 86400 + 3600 + 60 + 1, so nft must list it as 1d1h1m1s.
    ASSERT_TRUE(nft.CreateElement("probe", "v6", v6, std::chrono::milliseconds(90061000)));
    auto listed = nft.Run("list table inet probe");
    ASSERT_TRUE(listed.has_value());
    EXPECT_NE(listed->find("192.0.2.7 timeout 2h expires"), std::string::npos) << *listed;
    EXPECT_NE(listed->find("2001:db8::42 timeout 1d1h1m1s expires"), std::string::npos) << *listed;

    // Each Text is a prefix of the expected error. The wrong-length key case pins only the common
    // prefix.
    struct Case {
      const char* Name;
      const char* Table;
      const char* Set;
      std::span<const std::uint8_t> Key;
      const char* Text;
    } cases[] = {
        {"existing element", "probe", "v4", v4, "Error: Could not process rule: File exists"},
        {"missing set", "probe", "nosuch", v4,
         "Error: Could not process rule: No such file or directory"},
        {"missing table", "nosuch", "v4", v4,
         "Error: Could not process rule: No such file or directory"},
        {"key of the wrong length", "probe", "v4", v6, "Error: Could not process rule: "},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Name);
      auto st = nft.CreateElement(c.Table, c.Set, c.Key, std::chrono::hours(1));
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().text().starts_with(c.Text)) << st.error().text();
    }
    // The refused element kept its own timeout; the session goes on answering.
    listed = nft.Run("list set inet probe v4");
    ASSERT_TRUE(listed.has_value());
    EXPECT_NE(listed->find("timeout 2h"), std::string::npos) << *listed;
    const std::uint8_t next[] = {192, 0, 2, 8};
    EXPECT_TRUE(nft.CreateElement("probe", "v4", next, std::chrono::seconds(5)));
  });
}

TEST_F(NftSessionTest, SessionStaysInTheNamespaceItWasOpenedIn) {
  // The session is opened and used inside the first namespace, then moved out to the test thread.
  std::unique_ptr<NftSession> session = ns().Run([] {
    auto s = std::move(*NftSession::Open());
    EXPECT_TRUE(s->Run("add table inet probe"));
    return s;
  });
  // Used from a thread of a second namespace, the session still sees (only) the first one.
  auto other = testing::NetNs::Create();
  ASSERT_TRUE(other.has_value());
  (*other)->Run([&] {
    auto own = NftSession::Open();
    ASSERT_TRUE(own.has_value());
    // The second namespace's own session must not see probe, while the first namespace's session
    // still does.
    EXPECT_EQ((*own)->Run("list tables")->find("probe"), std::string::npos);
    EXPECT_NE(session->Run("list tables")->find("probe"), std::string::npos);
    // Its direct netlink path too: the set exists only in the first namespace.
    ASSERT_TRUE((*own)->Run("add table inet other"));
    // probe exists only in the first namespace. The old session's CreateElement must succeed
    // there, and the second namespace's own session must fail to find the set.
    const std::uint8_t key[] = {198, 51, 100, 1};
    EXPECT_TRUE(session->Run("add set inet probe s { type ipv4_addr; flags timeout; }"));
    EXPECT_TRUE(session->CreateElement("probe", "s", key, std::chrono::hours(1)))
        << "the session's socket left its namespace";
    EXPECT_FALSE((*own)->CreateElement("probe", "s", key, std::chrono::hours(1)));
  });
}

}  // namespace
}  // namespace mirelock::platform
