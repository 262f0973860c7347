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

// Each test builds its agent with BuildConnected and then drives handleAttack directly, checking
// the store, the fake firewall, the ban counter and the stream.
class PipelineTest : public AgentTest {
 protected:
  // An agent over a fake firewall whose stream is connected, so ban reports reach the
  // simulator; nothing of Start runs.
  void BuildConnected(AgentSetup setup = {}) {
    Options o;
    // The agent owns the backend; fake_ only borrows it and is valid while agent_ lives, once
    // Build has called this factory.
    o.BanBackend = [this] {
      auto b = std::make_unique<ban::testing::FakeBackend>();
      fake_ = b.get();
      return b;
    };
    Build(setup, std::move(o));
    // Without a connected stream, ban reports would never reach the simulator and every report
    // check would fail.
    ASSERT_TRUE(agent_->Stream().Connect(core::Context().WithTimeout(kEventTimeout)));
  }

  // Reads at most 1000 rows, more than any test here writes; a failed read is a test failure and
  // counts as zero.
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
    // The heartbeat's sequence number is a barrier: any message with a lower Seq was sent before
    // it. Returns 0 if the heartbeat never arrived.
    const auto before = sim_->LastSeq();
    EXPECT_TRUE(agent_->Stream().SendHeartbeat(core::Context(), 0s, 0, 0, 0, 0, "", ""));
    auto hb = sim_->WaitForMessage("heartbeat", kEventTimeout, before);
    EXPECT_TRUE(hb);
    return hb ? hb->Seq : 0;
  }

  ban::testing::FakeBackend* fake_ = nullptr;
};

TEST_F(PipelineTest, EachAttackIsStoredBannedCountedAndReportedByItsCase) {
  AgentSetup setup;
  setup.BanDuration = 48h;
  BuildConnected(setup);
  // The platform's whitelist has replaced the built-in loopback entries.
  (void)agent_->Whitelist().Update({{"192.0.2.0/24", "office"}});

  struct Case {
    std::string Name;
    std::string IP;
    int Port;
    std::string Service;
    bool FirewallFails;
    // Expected effects of this one attack.
    int Stored;
    int BackendBans;
    int Counted;
    std::optional<std::string> ReportedReason;  // nullopt: no ban message
  };
  // Order matters: "still banned" reuses the IP banned by "new attacker", so it is stored, counted
  // and reported, but the firewall is not called again. Loopback goes through the same path
  // without reaching the firewall, and a refused ban is stored but neither counted nor reported.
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
    SCOPED_TRACE(c.Name);
    // Everything is measured as a change from before this case, so earlier cases do not leak into
    // later ones.
    const int storedBefore = storedFrom(c.IP);
    const int bansBefore = backendBansOf(c.IP);
    const auto totalBefore = agent_->TotalBans();
    const auto activityBefore = agent_->LastActivity();
    const auto seq = sim_->LastSeq();
    // Set for every case, so the failure scripted for "firewall refuses" cannot carry over.
    fake_->FailingBans = c.FirewallFails ? 1 : 0;

    agent_->handleAttack(MakeAttack(c.IP, c.Port, c.Service));

    EXPECT_GT(agent_->LastActivity(), activityBefore);
    EXPECT_EQ(storedFrom(c.IP) - storedBefore, c.Stored);
    EXPECT_EQ(backendBansOf(c.IP) - bansBefore, c.BackendBans);
    EXPECT_EQ(agent_->TotalBans() - totalBefore, c.Counted);
    // Only ban messages between seq and the barrier belong to this attack.
    const auto barrier = flushStream();
    std::vector<nlohmann::json> bans;
    for (const auto& m : Messages("ban", seq)) {
      if (m.Seq < barrier) bans.push_back(m.JSON["data"]);
    }
    if (c.ReportedReason) {
      ASSERT_EQ(bans.size(), 1u);
      EXPECT_EQ(bans[0]["ip"], c.IP);
      EXPECT_EQ(bans[0]["reason"], *c.ReportedReason);
      // The 48h setup duration is formatted as "48h0m0s".
      EXPECT_EQ(bans[0]["duration"], "48h0m0s");
      EXPECT_EQ(bans[0]["port"], c.Port);
    } else {
      EXPECT_TRUE(bans.empty()) << bans.size() << " ban messages";
    }
  }
  // A zero wait is enough because handleAttack already ran to completion.
  EXPECT_TRUE(logs.WaitFor("Failed to ban 203.0.113.12: scripted ban failure", 0ms)) << logs.all();
  // The firewall's reason is the reported one.
  auto entry = agent_->Bans().cache().GetEntry("203.0.113.11");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Reason, "Mirelock honeypot - 2222");
  // Loopback was reported above, but the manager never holds it as banned.
  EXPECT_FALSE(agent_->Bans().IsBanned("127.0.0.1"));
}

// The trigger makes every insert into attacks abort with the given message, so saving fails while
// the rest of the pipeline still runs.
TEST_F(PipelineTest, AStoreThatCannotWriteStillLetsTheAttackerBeBannedAndReported) {
  BuildConnected();
  {
    // Opened in its own scope so this second connection is closed before the attack is handled.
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
  EXPECT_EQ(ban->JSON["data"]["ip"], "203.0.113.20");
}

// A store that keeps failing the same way is one line, not one per attack; a different cause,
// or the same one after the store has written again, is a line of its own.
TEST_F(PipelineTest, AStoreFailureIsLoggedOncePerCause) {
  // This connection stays open for the whole test; refuse drops the trigger and, unless given an
  // empty reason, recreates it with a new abort message.
  BuildConnected();
  auto db = storage::sqlite::Database::Open(agent_->Sync().Store().path());
  ASSERT_TRUE(db.has_value()) << db.error().text();
  const auto refuse = [&](const std::string& why) {
    ASSERT_TRUE(db->Exec("DROP TRIGGER IF EXISTS refuse_writes"));
    if (why.empty()) return;
    ASSERT_TRUE(db->Exec(("CREATE TRIGGER refuse_writes BEFORE INSERT ON attacks "
                          "BEGIN SELECT RAISE(ABORT, '" +
                          why + "'); END;")
                             .c_str()));
  };
  LogCapture logs;
  const auto count = [&](const std::string& needle) {
    int n = 0;
    for (const auto& l : logs.lines()) n += l.find(needle) != std::string::npos;
    return n;
  };
  struct Step {
    std::string Refusal;  // empty: the store writes
    int WantFull, WantDamaged;
  };
  // Trace: three "full" refusals make one line; the first "malformed" adds one; a successful write
  // resets, so the next "full" refusal logs a second line.
  const Step steps[] = {
      {"database or disk is full", 1, 0},         {"database or disk is full", 1, 0},
      {"database or disk is full", 1, 0},         {"database disk image is malformed", 1, 1},
      {"database disk image is malformed", 1, 1}, {"", 1, 1},
      {"database or disk is full", 2, 1},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(refuse(s.Refusal));
    const std::string ip = "203.0.113." + std::to_string(40 + i++);
    agent_->handleAttack(MakeAttack(ip));
    EXPECT_TRUE(agent_->Bans().IsBanned(ip));
    EXPECT_EQ(count("Failed to save attack: database or disk is full"), s.WantFull);
    EXPECT_EQ(count("Failed to save attack: database disk image is malformed"), s.WantDamaged);
  }
}

}  // namespace
}  // namespace mirelock::agent::testing
