// The attack pipeline: whitelist, store, ban, count and report of each captured connection.
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent_fixture.h"
#include "ban/fake_backend.h"
#include "ban/manager.h"
#include "storage/sqlite.h"
#include "storage/sync.h"
#include "whitelist/whitelist.h"

namespace mirelock::agent::testing {
namespace {

class PipelineTest : public AgentTest {
 protected:
  // An agent over a fake firewall whose stream is connected, so ban reports reach the
  // simulator; nothing of Start runs.
  void BuildConnected(AgentSetup setup = {}) {
    Options o;
    o.BanBackend = [this] {
      auto b = std::make_unique<ban::testing::FakeBackend>();
      fake_ = b.get();
      return b;
    };
    Build(setup, std::move(o));
    ASSERT_TRUE(agent_->Stream().Connect(core::Context().WithTimeout(kEventTimeout)));
  }

  int storedFrom(const std::string& ip) {
    auto rows = agent_->Sync().Store().GetRecentAttacks(1000);
    EXPECT_TRUE(rows.has_value());
    int n = 0;
    for (const auto& a : rows.value_or(std::vector<attack::Attack>{})) n += a.SourceIP == ip;
    return n;
  }
  int backendBansOf(const std::string& ip) {
    int n = 0;
    for (const auto& c : fake_->calls()) n += c.starts_with("Ban " + ip + " ");
    return n;
  }
  // Everything the stream carried up to now has arrived: a heartbeat sent now is in order
  // behind it.
  std::uint64_t flushStream() {
    const auto before = sim_->LastSeq();
    EXPECT_TRUE(agent_->Stream().SendHeartbeat(core::Context(), 0s, 0, 0, 0, 0, "", ""));
    auto hb = sim_->WaitForMessage("heartbeat", kEventTimeout, before);
    EXPECT_TRUE(hb);
    return hb ? hb->seq : 0;
  }

  ban::testing::FakeBackend* fake_ = nullptr;
};

TEST_F(PipelineTest, EachAttackIsStoredBannedCountedAndReportedByItsCase) {
  AgentSetup setup;
  setup.banDuration = 48h;
  BuildConnected(setup);
  // The platform's whitelist has replaced the built-in loopback entries.
  (void)agent_->Whitelist().Update({{"192.0.2.0/24", "office"}});

  struct Case {
    std::string name;
    std::string ip;
    int port;
    std::string service;
    bool firewallFails;
    // Expected effects of this one attack.
    int stored;
    int backendBans;
    int counted;
    std::optional<std::string> reportedReason;  // nullopt: no ban message
  };
  const std::vector<Case> cases = {
      {"whitelisted", "192.0.2.7", 22, "ssh", false, 0, 0, 0, std::nullopt},
      {"new attacker", "203.0.113.10", 22, "ssh", false, 1, 1, 1, "Mirelock honeypot - 22 - ssh"},
      {"no service name", "203.0.113.11", 2222, "", false, 1, 1, 1, "Mirelock honeypot - 2222"},
      {"still banned", "203.0.113.10", 23, "telnet", false, 1, 0, 1,
       "Mirelock honeypot - 23 - telnet"},
      {"loopback", "127.0.0.1", 80, "http", false, 1, 0, 1, "Mirelock honeypot - 80 - http"},
      {"firewall refuses", "203.0.113.12", 3389, "rdp", true, 1, 1, 0, std::nullopt},
  };
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int storedBefore = storedFrom(c.ip);
    const int bansBefore = backendBansOf(c.ip);
    const auto totalBefore = agent_->TotalBans();
    const auto activityBefore = agent_->LastActivity();
    const auto seq = sim_->LastSeq();
    fake_->failingBans = c.firewallFails ? 1 : 0;

    agent_->handleAttack(MakeAttack(c.ip, c.port, c.service));

    EXPECT_GT(agent_->LastActivity(), activityBefore);
    EXPECT_EQ(storedFrom(c.ip) - storedBefore, c.stored);
    EXPECT_EQ(backendBansOf(c.ip) - bansBefore, c.backendBans);
    EXPECT_EQ(agent_->TotalBans() - totalBefore, c.counted);
    const auto barrier = flushStream();
    std::vector<nlohmann::json> bans;
    for (const auto& m : Messages("ban", seq)) {
      if (m.seq < barrier) bans.push_back(m.json["data"]);
    }
    if (c.reportedReason) {
      ASSERT_EQ(bans.size(), 1u);
      EXPECT_EQ(bans[0]["ip"], c.ip);
      EXPECT_EQ(bans[0]["reason"], *c.reportedReason);
      EXPECT_EQ(bans[0]["duration"], "48h0m0s");
      EXPECT_EQ(bans[0]["port"], c.port);
    } else {
      EXPECT_TRUE(bans.empty()) << bans.size() << " ban messages";
    }
  }
  EXPECT_TRUE(logs.WaitFor("Failed to ban 203.0.113.12: scripted ban failure", 0ms)) << logs.all();
  // The firewall's reason is the reported one.
  auto entry = agent_->Bans().cache().GetEntry("203.0.113.11");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Reason, "Mirelock honeypot - 2222");
  EXPECT_FALSE(agent_->Bans().IsBanned("127.0.0.1"));
}

TEST_F(PipelineTest, AStoreThatCannotWriteStillLetsTheAttackerBeBannedAndReported) {
  BuildConnected();
  {
    auto db = storage::sqlite::Database::Open(agent_->Sync().Store().path());
    ASSERT_TRUE(db.has_value()) << db.error().text();
    ASSERT_TRUE(
        db->Exec("CREATE TRIGGER refuse_writes BEFORE INSERT ON attacks "
                 "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
  }
  LogCapture logs;
  const auto seq = sim_->LastSeq();
  agent_->handleAttack(MakeAttack("203.0.113.20"));

  EXPECT_TRUE(logs.WaitFor("Failed to save attack: ", 0ms)) << logs.all();
  EXPECT_EQ(storedFrom("203.0.113.20"), 0);
  EXPECT_TRUE(agent_->Bans().IsBanned("203.0.113.20"));
  EXPECT_EQ(agent_->TotalBans(), 1);
  auto ban = sim_->WaitForMessage("ban", kEventTimeout, seq);
  ASSERT_TRUE(ban);
  EXPECT_EQ(ban->json["data"]["ip"], "203.0.113.20");
}

}  // namespace
}  // namespace mirelock::agent::testing
