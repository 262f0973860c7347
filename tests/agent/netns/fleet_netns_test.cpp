// A threat feed whose entries all carry different reasons reaches the kernel's ban sets in one
// batch: nftables in a namespace the test creates and removes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "agent/agent_fixture.h"
#include "agent/ban_recorder.h"
#include "ban/manager.h"
#include "support/netns.h"

namespace mirelock::agent::testing {
namespace {

using nlohmann::json;

class FleetNetnsTest : public AgentTest {};

TEST_F(FleetNetnsTest, ThreatFeedIsOneBatchInTheKernelSets) {
  if (!mirelock::testing::NetNs::Available()) {
    GTEST_SKIP() << mirelock::testing::NetNs::UnavailableReason();
  }
  auto ns = mirelock::testing::NetNs::Create();
  ASSERT_TRUE(ns.has_value()) << ns.error().text();
  auto inner = (*ns)->Run([] { return ban::NewNftablesBackend(); });
  ASSERT_TRUE(inner.has_value()) << inner.error().text();
  auto record = std::make_shared<BanRecord>();
  auto holder = std::make_shared<std::unique_ptr<ban::Backend>>(std::move(*inner));
  Options o;
  o.BanBackend = [record, holder] {
    return std::make_unique<RecordingBanBackend>(record, std::move(*holder));
  };
  Build({}, o);

  // 3,000 entries: one in ten below the confidence limit, the rest with scores, confidences
  // and flags that make nearly every reason different; a quarter of them IPv6.
  json feed = json::array();
  std::set<std::string> eligible;
  for (int i = 0; i < 3000; ++i) {
    const std::string ip = i % 4 == 3 ? fmt::format("2001:db8:7::{:x}", i + 1)
                                      : fmt::format("198.51.{}.{}", 100 + i / 250, i % 250);
    const double confidence = i % 10 == 9 ? 0.5 : 0.7 + (i % 31) / 100.0;
    feed.push_back({{"ip", ip},
                    {"threat_score", 50 + (i % 500) / 10.0},
                    {"confidence", confidence},
                    {"is_botnet", i % 2 == 1},
                    {"is_scanner", i % 3 == 0}});
    if (i % 10 != 9) eligible.insert(ip);
  }
  sim_->SetResponse("GET", "/v1/agent/threat-feed",
                    platformsim::Override{.Status = 200, .Body = feed.dump()});

  agent_->fetchAndApplyThreatFeed(core::Context::Background());

  EXPECT_EQ(record->Batches(), std::vector<std::size_t>{eligible.size()});
  EXPECT_EQ(record->SingleBans(), 0);
  EXPECT_EQ(agent_->TotalBans(), static_cast<std::int64_t>(eligible.size()));
  auto listed = agent_->Bans().ListBanned();
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  EXPECT_EQ(std::set<std::string>(listed->begin(), listed->end()), eligible);
  // Each address keeps its own reason.
  EXPECT_EQ(agent_->Bans().cache().GetEntry("198.51.100.0")->Reason,
            "threat_feed:score=50.0,conf=70%,scanner");
  EXPECT_EQ(agent_->Bans().cache().GetEntry("198.51.100.6")->Reason,
            "threat_feed:score=50.6,conf=76%,scanner");
  EXPECT_EQ(agent_->Bans().cache().GetEntry("2001:db8:7::c")->Reason,
            "threat_feed:score=51.1,conf=81%,botnet");
}

}  // namespace
}  // namespace mirelock::agent::testing
