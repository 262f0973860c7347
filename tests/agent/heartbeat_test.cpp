// Heartbeats (stream or REST, the failover and activity rules, forced re-login), the firewall
// status report and the internal address list.
#include <gtest/gtest.h>

#include <set>

#include "agent/agent.h"
#include "agent_fixture.h"
#include "ban/fake_backend.h"
#include "ban/manager.h"
#include "core/time.h"
#include "firewall/manager.h"
#include "support/manual_clock.h"

namespace mirelock::agent::testing {
namespace {

using nlohmann::json;

class HeartbeatTest : public AgentTest {};

TEST_F(HeartbeatTest, GoesOverTheStreamWhenConnectedAndOverRESTOtherwise) {
  Build();
  ASSERT_TRUE(agent_->registerAgent(core::Context()));
  ASSERT_TRUE(agent_->Bans().Ban("203.0.113.9", "test"));

  // Not connected: REST, with the figures.
  auto seq = sim_->LastSeq();
  agent_->sendHeartbeat(core::Context());
  auto rest = Requests("/v1/agent/heartbeat", seq);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].JSON["agent_id"], "sim-agent-0001");
  EXPECT_EQ(rest[0].JSON["bans_active"], 1);
  EXPECT_EQ(rest[0].JSON["attacks_total"], 0);
  EXPECT_TRUE(Messages("heartbeat", seq).empty());

  // Connected: the stream only, even though REST works.
  ASSERT_TRUE(agent_->Stream().Connect(core::Context().WithTimeout(kEventTimeout)));
  seq = sim_->LastSeq();
  agent_->sendHeartbeat(core::Context());
  auto hb = sim_->WaitForMessage("heartbeat", kEventTimeout, seq);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->JSON["data"]["agent_id"], "sim-agent-0001");
  EXPECT_EQ(hb->JSON["data"]["bans_active"], 1);
  EXPECT_TRUE(Requests("/v1/agent/heartbeat", seq).empty());
}

TEST_F(HeartbeatTest, WithoutStreamRESTCarriesItInEveryFailoverState) {
  // The primary fails once: with receivers to fall back to the state becomes fallback,
  // without any it becomes offline (the token has no secondary). Offline, the heartbeat goes
  // to the last receiver in use, and its answer brings the manager back online.
  struct Case {
    std::optional<std::vector<cloud::ReceiverInfo>> Receivers;
    cloud::FailoverState After;
    cloud::FailoverState AfterHeartbeat;
  };
  for (const Case& c : {Case{std::nullopt, cloud::FailoverState::StateOnFallback,
                             cloud::FailoverState::StateOnFallback},
                        Case{std::vector<cloud::ReceiverInfo>{}, cloud::FailoverState::StateOffline,
                             cloud::FailoverState::StateOnFallback}}) {
    SCOPED_TRACE(std::string(cloud::String(c.After)));
    Options o;
    o.Client.Failover.Receivers = c.Receivers;
    Build({}, std::move(o));
    ASSERT_TRUE(agent_->registerAgent(core::Context()));
    auto fm = agent_->CloudClient().GetFailoverManager();
    ASSERT_TRUE(fm);

    auto seq = sim_->LastSeq();
    agent_->sendHeartbeat(core::Context());
    EXPECT_EQ(Requests("/v1/agent/heartbeat", seq).size(), 1u);

    fm->RecordFailure("test");
    ASSERT_EQ(fm->GetState(), c.After);
    seq = sim_->LastSeq();
    agent_->sendHeartbeat(core::Context());
    auto rest = Requests("/v1/agent/heartbeat", seq);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].Path,
              fm->GetActiveReceiverURL().substr(base_.size()) + "/v1/agent/heartbeat");
    EXPECT_EQ(rest[0].JSON["agent_id"], "sim-agent-0001");
    EXPECT_EQ(fm->GetState(), c.AfterHeartbeat);
    StopAgent();
  }
}

// The stream refused from the start: the reader's failed reconnects move the failover manager
// off the primary, and the heartbeats still reach the platform every interval over REST, where
// a force_relogin answer is acted on.
TEST_F(HeartbeatTest, StreamRefusedFromTheStartHeartbeatsGoOverRESTAndReloginWorks) {
  LogCapture logs;
  Options o;
  o.HeartbeatInterval = 50ms;
  o.SyncInterval = 1h;  // its reachability probe is a heartbeat too
  Build({}, std::move(o));
  // Every opening of the stream, at every receiver; plain REST to them still works.
  sim_->SetResponse("GET", "/receivers/*", {.Status = 503});
  sim_->SetResponse("GET", "/v1/agent/stream", {.Status = 503});
  StartAgent();
  ASSERT_TRUE(WaitListening()) << logs.all();
  auto fm = agent_->CloudClient().GetFailoverManager();
  ASSERT_TRUE(mirelock::testing::WaitFor([&] {
    return fm->GetState() != cloud::FailoverState::StateOnPrimary;
  })) << logs.all();

  auto seq = sim_->LastSeq();
  for (int n = 0; n < 3; ++n) {
    auto hb = sim_->WaitForRequest("POST", "/v1/agent/heartbeat", kEventTimeout, seq);
    ASSERT_TRUE(hb) << "heartbeat " << n << " after failover\n" << logs.all();
    EXPECT_EQ(hb->JSON["agent_id"], "sim-agent-0001");
    seq = hb->Seq;
  }
  EXPECT_FALSE(agent_->Stream().IsConnected());
  EXPECT_NE(fm->GetState(), cloud::FailoverState::StateOnPrimary);

  // The platform asks for a new login in the next heartbeat's answer.
  const auto registrations = Requests("/v1/agent/register").size();
  platformsim::Override relogin;
  relogin.Body = json{{"ok", true}, {"force_relogin", true}}.dump();
  relogin.Times = 1;
  sim_->SetResponse("POST", "/receivers/*", relogin);
  seq = sim_->LastSeq();
  auto reg = sim_->WaitForRequest("POST", "/v1/agent/register", kEventTimeout, seq);
  ASSERT_TRUE(reg) << logs.all();
  // Heartbeats go on, answered normally: one registration, no more.
  ASSERT_TRUE(sim_->WaitForRequest("POST", "/v1/agent/heartbeat", kEventTimeout, reg->Seq));
  auto next = sim_->WaitForRequest("POST", "/v1/agent/heartbeat", kEventTimeout, reg->Seq);
  ASSERT_TRUE(next);
  ASSERT_TRUE(sim_->WaitForRequest("POST", "/v1/agent/heartbeat", kEventTimeout, next->Seq));
  EXPECT_EQ(Requests("/v1/agent/register").size(), registrations + 1);
  EXPECT_EQ(agent_->AgentID(), "sim-agent-0001");
}

TEST_F(HeartbeatTest, ForceReloginRegistersExactlyOnce) {
  for (bool force : {true, false}) {
    SCOPED_TRACE(force ? "force_relogin true" : "force_relogin false");
    Build();
    platformsim::Override answer;
    answer.Body = json{{"ok", true}, {"force_relogin", force}}.dump();
    answer.Times = 1;
    sim_->SetResponse("POST", "/receivers/eu02/v1/agent/heartbeat", answer);

    const auto seq = sim_->LastSeq();
    agent_->sendHeartbeat(core::Context());
    agent_->sendHeartbeat(core::Context());  // answered normally
    EXPECT_EQ(Requests("/v1/agent/heartbeat", seq).size(), 2u);
    EXPECT_EQ(Requests("/v1/agent/register", seq).size(), force ? 1u : 0u);
    EXPECT_EQ(agent_->AgentID(), force ? "sim-agent-0001" : "");
    StopAgent();
  }
}

TEST_F(HeartbeatTest, RecentActivitySuppressesTicksUntilTheWindowHasPassed) {
  mirelock::testing::ScopedEnv debug("MIRELOCK_DEBUG", "1");
  Options o;
  o.HeartbeatInterval = 20ms;
  o.ActivityWindow = 400ms;
  Build({}, std::move(o));
  LogCapture logs;

  core::CancelSource loop;
  std::thread t([&] { agent_->heartbeatLoop(loop.context()); });
  // The first heartbeat goes at once, whatever the activity.
  auto first = sim_->WaitForRequest("POST", "/v1/agent/heartbeat", kEventTimeout);
  ASSERT_TRUE(first);
  agent_->recordActivity();
  const auto activity = agent_->LastActivity();
  EXPECT_TRUE(logs.WaitFor("[DEBUG] Heartbeat skipped: recent activity 0s ago", kEventTimeout))
      << logs.all();
  auto next = sim_->WaitForRequest("POST", "/v1/agent/heartbeat", kEventTimeout, first->Seq);
  loop.Cancel();
  t.join();
  ASSERT_TRUE(next);
  // Arrival times are the simulator's wall clock, the same clock as the activity time.
  EXPECT_GE(next->Time, activity + 400ms);
}

// The activity window at a tick, on the product's periods: activity less than 30 s before the
// tick skips it (the message rounds the time), activity 30 s before does not.
TEST_F(HeartbeatTest, ActivityWindowAtTheTickOnAManualClock) {
  mirelock::testing::ScopedEnv debug("MIRELOCK_DEBUG", "1");
  struct Row {
    core::Duration ActivityBeforeTick;
    bool Sent;
    std::string Skipped;
  } rows[] = {
      {20s, false, "[DEBUG] Heartbeat skipped: recent activity 20s ago"},
      {29500ms, false, "[DEBUG] Heartbeat skipped: recent activity 30s ago"},
      {30s, true, ""},
      {45s, true, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(core::FormatDuration(r.ActivityBeforeTick));
    mirelock::testing::ManualClock clock;
    Options o;
    o.Clock = &clock;
    Build({}, std::move(o));
    LogCapture logs;
    core::CancelSource loop;
    std::thread t([&] { agent_->heartbeatLoop(loop.context()); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    const auto seq = sim_->LastSeq();
    // The activity may come before the loop started: the window is what counts.
    if (r.ActivityBeforeTick > 30s) {
      clock.SetWall(clock.Now() - (r.ActivityBeforeTick - 30s));
      agent_->recordActivity();
      clock.SetWall(clock.Now() + (r.ActivityBeforeTick - 30s));
      clock.Advance(30s);
    } else {
      clock.Advance(30s - r.ActivityBeforeTick);
      agent_->recordActivity();
      clock.Advance(r.ActivityBeforeTick);
    }
    if (r.Sent) {
      EXPECT_TRUE(sim_->WaitForRequest("POST", "/v1/agent/heartbeat", kEventTimeout, seq));
    } else {
      EXPECT_TRUE(logs.WaitFor(r.Skipped, kEventTimeout)) << logs.all();
      ASSERT_TRUE(clock.WaitForSleepers(1));
      EXPECT_TRUE(Requests("/v1/agent/heartbeat", seq).empty());
    }
    loop.Cancel();
    t.join();
    StopAgent();
  }
}

TEST_F(HeartbeatTest, StatusReportCarriesEveryKey) {
  Options o;
  // A host whose only non-loopback addresses are IPv6.
  o.Interfaces = []() -> core::Result<std::vector<platform::NetworkInterface>> {
    platform::NetworkInterface lo{
        "lo", true, true,
        std::vector<platform::InterfaceAddress>{{*core::IPAddress::Parse("127.0.0.1"), 8}}};
    platform::NetworkInterface eth{
        "eth0", true, false,
        std::vector<platform::InterfaceAddress>{{*core::IPAddress::Parse("2001:db8::5"), 64}}};
    return std::vector<platform::NetworkInterface>{lo, eth};
  };
  ban::testing::FakeBackend* fake = nullptr;
  o.BanBackend = [&fake] {
    auto b = std::make_unique<ban::testing::FakeBackend>();
    fake = b.get();
    return b;
  };
  Build({}, std::move(o));
  ASSERT_TRUE(agent_->Bans().Ban("203.0.113.30", ""));
  firewall::Rule rule;
  rule.ID = "r1";
  rule.Action = "block";
  rule.Protocol = "tcp";
  rule.LocalPort = 8080;
  ASSERT_TRUE(agent_->FirewallRules().AddRule(rule));

  const json s = agent_->getFirewallStatus("req-7");
  std::set<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"request_id", "timestamp", "backend", "banned_ips",
                                         "banned_count", "rules", "chains", "active_ports",
                                         "uptime_seconds", "total_bans", "os", "arch", "os_version",
                                         "internal_ips"}));
  EXPECT_EQ(s["request_id"], "req-7");
  const std::string ts = s["timestamp"];
  EXPECT_TRUE(ts.ends_with("Z")) << ts;
  EXPECT_TRUE(core::ParseRFC3339(ts).has_value()) << ts;
  EXPECT_EQ(ts.find('.'), std::string::npos) << ts;
  EXPECT_EQ(s["backend"], "fake");
  ASSERT_EQ(s["banned_ips"].size(), 1u);
  EXPECT_EQ(s["banned_count"], 1);
  EXPECT_EQ(s["banned_ips"][0]["ip"], "203.0.113.30");
  EXPECT_EQ(s["banned_ips"][0]["reason"], "Mirelock honeypot");
  EXPECT_TRUE(core::ParseRFC3339(s["banned_ips"][0]["expires_at"].get<std::string>()));
  ASSERT_EQ(s["rules"].size(), 1u);
  EXPECT_EQ(s["rules"][0], (json{{"id", "r1"},
                                 {"action", "block"},
                                 {"protocol", "tcp"},
                                 {"source_ip", ""},
                                 {"destination_ip", ""},
                                 {"remote_port", 0},
                                 {"local_port", 8080},
                                 {"comment", ""},
                                 {"source", "manual"}}));
  EXPECT_EQ(s["chains"], json::array());
  // Before Start there is no engine.
  EXPECT_EQ(s["active_ports"], json::array());
  EXPECT_EQ(s["total_bans"], 0);
  EXPECT_EQ(s["os"], "linux");
  EXPECT_EQ(s["arch"], ArchName());
  EXPECT_EQ(s["os_version"], getOSVersion());
  EXPECT_TRUE(s["internal_ips"].is_null());

  // A firewall whose list cannot be read: the cache's bans stand in.
  fake->ListError = core::Error("nft: list failed");
  const json fallback = agent_->getFirewallStatus("req-8");
  ASSERT_EQ(fallback["banned_ips"].size(), 1u);
  EXPECT_EQ(fallback["banned_ips"][0]["ip"], "203.0.113.30");
  EXPECT_EQ(fallback["banned_ips"][0]["reason"], "Mirelock honeypot");
}

TEST(InternalIPs, KeepsIPv4OfInterfacesThatAreUpInOrder) {
  const auto ip = [](const char* t) { return *core::IPAddress::Parse(t); };
  using Addrs = std::vector<platform::InterfaceAddress>;
  std::vector<platform::NetworkInterface> list = {
      {"lo", true, true, Addrs{{ip("127.0.0.1"), 8}}},
      {"eth0", true, false,
       Addrs{{ip("192.0.2.10"), 24},
             {ip("fe80::1"), 64},
             {ip("169.254.3.4"), 16},
             {ip("224.0.0.251"), std::nullopt},
             {ip("127.0.0.2"), 8},
             {ip("2001:db8::7"), 64},
             {ip("::ffff:198.51.100.3"), std::nullopt}}},
      {"eth1", false, false, Addrs{{ip("203.0.113.1"), 24}}},
      {"eth2", true, false, core::Fail("address listing failed")},
      {"eth3", true, false, Addrs{{ip("192.0.2.10"), 24}}},
  };
  auto got = getInternalIPs([&] { return core::Result<decltype(list)>(list); });
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.10", "198.51.100.3", "192.0.2.10"}));

  auto failing = getInternalIPs(
      [] { return core::Result<decltype(list)>(core::Fail("list network interfaces: no")); });
  EXPECT_TRUE(failing.empty());
}

TEST(OSVersion, NamesTheSystemAndItsRelease) {
  const std::string v = getOSVersion();
  EXPECT_FALSE(v.empty());
  EXPECT_NE(v, "unknown");
}

}  // namespace
}  // namespace mirelock::agent::testing
