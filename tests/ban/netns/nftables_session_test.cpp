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

TEST_F(NftSessionTest, SessionStaysInTheNamespaceItWasOpenedIn) {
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
    EXPECT_EQ((*own)->Run("list tables")->find("probe"), std::string::npos);
    EXPECT_NE(session->Run("list tables")->find("probe"), std::string::npos);
  });
}

}  // namespace
}  // namespace mirelock::platform
