// The platform's commands on this host: configuration and port changes (in memory and in the
// configuration file), managed rules, banners, test runs, upgrades and exit; the rule and
// banner fetches; the port list.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "ban/manager.h"
#include "ban_recorder.h"
#include "config/config.h"
#include "config/endpoints.h"
#include "firewall/manager.h"
#include "honeypot/banners.h"
#include "honeypot/engine.h"
#include "upgrade/upgrade.h"
#include "whitelist/whitelist.h"

namespace mirelock::agent::testing {
namespace {

using nlohmann::json;

// Managed rules in memory, counting deduplications.
class CountingRulesBackend final : public firewall::Backend {
 public:
  // The counter is shared with the test, which keeps reading it while the agent owns the backend;
  // each deduplication adds one to it.
  explicit CountingRulesBackend(std::shared_ptr<std::atomic<int>> dedups) : dedups_(dedups) {}
  // Adding and updating only run the rule through firewall::ValidateRule and return its status, so
  // a rule with an unknown action is refused here while a valid one touches no real firewall.
  core::Status AddRule(const firewall::Rule& r) override { return firewall::ValidateRule(r); }
  core::Status Cleanup() override { return {}; }
  // Every call claims two removed duplicates, which is why the platform test expects "Removed 2
  // duplicate firewall rules" after one non-empty fetch.
  core::Result<int> DeduplicateRules() override {
    ++*dedups_;
    return 2;
  }
  core::Status Init() override { return {}; }
  // Always empty, so the tests read applied rules from the agent's rule manager through Rule(),
  // not from this backend.
  core::Result<std::vector<firewall::Rule>> ListRules() override {
    return std::vector<firewall::Rule>{};
  }
  core::Status RemoveRule(const std::string&) override { return {}; }
  core::Status UpdateRule(const firewall::Rule& r) override { return firewall::ValidateRule(r); }

 private:
  std::shared_ptr<std::atomic<int>> dedups_;
};

// Builds on AgentTest, which supplies the simulator sim_, the shared configuration shared_, the
// agent agent_ and Build, StartAgent and StopAgent.
class CommandsTest : public AgentTest {
 protected:
  // Configuration changes of the handlers go to the (temporary) configuration file.
  void BuildSaving(AgentSetup setup = {}, Options options = {}) {
    // With SaveToFile the handlers write configuration changes to config::ConfigPath(), so a test
    // can read them back with config::Load().
    setup.SaveToFile = true;
    Build(setup, std::move(options));
  }
  // Overrides the simulator's reply to the next GETs on path; the body is sent as the JSON's dump.
  void Answer(const std::string& path, int status, const json& body) {
    sim_->SetResponse("GET", path, platformsim::Override{.Status = status, .Body = body.dump()});
  }
  // Each captured line adds at most one, as the bool from the find comparison is 0 or 1, so a
  // message logged twice counts 2 and a line holding the needle twice counts 1.
  static int Count(const LogCapture& log, const std::string& needle) {
    int n = 0;
    for (const auto& l : log.lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  // An agent whose upgrades go to this test's simulator (trusting its CA) and replace `exe`.
  void BuildForUpgrade(const std::filesystem::path& exe, std::ostream* progress) {
    AgentSetup s;
    // Runs on the options Build prepares: the version, release and download URLs come from the
    // simulator's base_, and its CA key is the one releases must be signed with.
    s.adjust = [this, exe, progress](Options& o) {
      const auto ep = config::EndpointsForBase(base_);
      upgrade::Options up;
      up.ReleaseURL = ep.ReleaseURL;
      up.DownloadPageURL = ep.DownloadPageURL;
      up.CAPublicKey = sim_->CAPublicKeyHex();
      // Always resolves to exe, so an installed release overwrites the temporary file rather than
      // the running test binary.
      up.ExecutablePath = [exe]() -> core::Result<std::filesystem::path> { return exe; };
      up.Out = progress;
      o.Upgrade = up;
      o.VersionURL = ep.VersionURL;
    };
    Build(s);
  }
  // The platform has proven itself on the stream: its commands are acted on from now.
  bool WaitAuthenticated() {
    // False when the platform has not authenticated before WaitFor gives up.
    return mirelock::testing::WaitFor([&] { return agent_->Stream().PlatformAuthenticated(); });
  }
  // The firewall rule the manager records for an ID.
  std::optional<firewall::Rule> Rule(const std::string& id) {
    // A linear scan over a copy of the manager's rules; the result is a snapshot and does not
    // follow later changes.
    for (auto& r : agent_->FirewallRules().GetRules()) {
      if (r.ID == id) return r;
    }
    return std::nullopt;
  }
};

// Every row starts from an enabled tarpit with a 7s delay and no file. Traced rows: 2.5 becomes
// 2500ms; 0.0000000015 seconds, 1.5ns, becomes 1ns; the string "5" and null both act as 0 and
// switch the tarpit off; 1e300 saturates at Duration::max(); an update without
// tarpit_delay_seconds changes and saves nothing.
TEST_F(CommandsTest, ConfigUpdateSetsTheTarpitDelay) {
  BuildSaving();
  struct Row {
    json Update;
    std::optional<core::Duration> Delay;  // unset: nothing changes, nothing is saved
    std::string Line;
  };
  const std::vector<Row> rows = {
      {{{"tarpit_delay_seconds", 2.5}}, 2500ms, "Tarpit delay updated: 2.5s"},
      {{{"tarpit_delay_seconds", 0}}, 0s, "Tarpit delay updated: 0s"},
      {{{"tarpit_delay_seconds", 3}}, 3s, "Tarpit delay updated: 3s"},
      {{{"tarpit_delay_seconds", 0.0000000015}}, 1ns, "Tarpit delay updated: 1ns"},
      {{{"tarpit_delay_seconds", "5"}}, 0s, "Tarpit delay updated: 0s"},
      {{{"tarpit_delay_seconds", nullptr}}, 0s, "Tarpit delay updated: 0s"},
      {{{"tarpit_delay_seconds", 1e300}}, core::Duration::max(), "Tarpit delay updated: "},
      {{{"max_connections", 5}}, std::nullopt, ""},
  };
  // For the 1e300 row only the log prefix is matched, as the text printed for Duration::max() is
  // not pinned here.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Update.dump());
    std::filesystem::remove(config::ConfigPath());
    ASSERT_TRUE(shared_->Update(core::Context::Background(), [](config::Config& c) {
      c.Tarpit.Enabled = true;
      c.Tarpit.Delay = 7s;
    }));
    // The setup Update may itself save the file, so it is removed again; otherwise the no-change
    // row would find a file the handler never wrote.
    std::filesystem::remove(config::ConfigPath());
    LogCapture log;

    agent_->onConfigUpdate(r.Update);

    // The update is logged once as its JSON dump, whatever it holds.
    EXPECT_EQ(Count(log, "Received config update: " + r.Update.dump()), 1) << log.all();
    const auto tarpit = shared_->Get().Tarpit;
    if (!r.Delay) {
      EXPECT_EQ(tarpit.Delay, 7s);
      EXPECT_TRUE(tarpit.Enabled);
      EXPECT_FALSE(std::filesystem::exists(config::ConfigPath()));
      EXPECT_EQ(Count(log, "Tarpit delay updated"), 0) << log.all();
      continue;
    }
    EXPECT_EQ(Count(log, r.Line), 1) << log.all();
    EXPECT_EQ(tarpit.Delay, *r.Delay);
    // Enabled follows the delay: a positive delay turns the tarpit on and zero turns it off, both
    // in memory and in the saved file.
    EXPECT_EQ(tarpit.Enabled, *r.Delay > 0s);
    auto saved = config::Load();
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    EXPECT_EQ(saved->Tarpit.Delay, *r.Delay);
    EXPECT_EQ(saved->Tarpit.Enabled, *r.Delay > 0s);
  }
}

TEST_F(CommandsTest, ConfigSaveFailureIsLoggedAndTheRecordStillChanges) {
  BuildSaving();
  // A directory where the file should be: the save cannot replace it.
  std::filesystem::create_directories(config::ConfigPath());
  LogCapture log;
  // The save fails on the directory, yet the delay in shared_ is already 1s, so memory and file
  // disagree until the next successful save.
  agent_->onConfigUpdate({{"tarpit_delay_seconds", 1}});
  EXPECT_EQ(Count(log, "Failed to save config with new tarpit delay: "), 1) << log.all();
  EXPECT_EQ(shared_->Get().Tarpit.Delay, 1s);
}

TEST_F(CommandsTest, FirewallRuleCommands) {
  // One rule message is reused, so each step carries every field set before it.
  Build();
  cloud::FirewallRuleMessage m;
  m.ID = "r-1";
  m.Action = "block";
  m.Protocol = "tcp";
  m.SourceIP = "203.0.113.0/24";
  m.LocalPort = 8080;
  m.Comment = "from the console";
  ASSERT_TRUE(agent_->onFirewallRuleAdd(m));
  ASSERT_TRUE(Rule("r-1").has_value());
  // A message with no Source is recorded as "manual".
  EXPECT_EQ(Rule("r-1")->Source, "manual");
  EXPECT_EQ(Rule("r-1")->SourceIP, "203.0.113.0/24");
  EXPECT_EQ(Rule("r-1")->LocalPort, 8080);

  m.ID = "r-2";
  m.Source = "policy";
  ASSERT_TRUE(agent_->onFirewallRuleAdd(m));
  EXPECT_EQ(Rule("r-2")->Source, "policy");

  m.Action = "allow";
  // The message still says "policy", yet the recorded Source ends up empty, so a modify does not
  // keep the message's Source.
  ASSERT_TRUE(agent_->onFirewallRuleModify(m));
  EXPECT_EQ(Rule("r-2")->Action, "allow");
  EXPECT_EQ(Rule("r-2")->Source, "");

  ASSERT_TRUE(agent_->onFirewallRuleRemove("r-1"));
  EXPECT_FALSE(Rule("r-1").has_value());

  m.ID = "r-3";
  // An unknown action is refused with ErrInvalidRule and leaves no rule behind.
  m.Action = "drop everything";
  auto refused = agent_->onFirewallRuleAdd(m);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(core::Is(refused.error(), firewall::ErrInvalidRule()));
  EXPECT_FALSE(Rule("r-3").has_value());
}

TEST_F(CommandsTest, FirewallRulesFromThePlatform) {
  auto dedups = std::make_shared<std::atomic<int>>(0);
  Options o;
  o.FirewallBackend = [dedups] { return std::make_unique<CountingRulesBackend>(dedups); };
  Build({}, o);
  // Registration gives the agent the ID that the rules fetch sends as server_id.
  ASSERT_TRUE(agent_->registerAgent(core::Context::Background()));
  LogCapture log;

  Answer("/v1/agent/firewall/rules", 200, json::array());
  agent_->fetchAndApplyFirewallRules(core::Context::Background());
  EXPECT_EQ(*dedups, 0);  // an empty list runs no deduplication
  auto asked = Requests("/v1/agent/firewall/rules");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().Query, "server_id=" + agent_->AgentID());

  // Of the three rules, fw-2's "reject" is refused as invalid, so two are applied; the one
  // non-empty list then runs deduplication once, and CountingRulesBackend reports its fixed 2.
  Answer("/v1/agent/firewall/rules", 200,
         json::array({{{"id", "fw-1"},
                       {"action", "block"},
                       {"protocol", "tcp"},
                       {"source_ip", "198.51.100.0/24"},
                       {"local_port", 3389},
                       {"comment", nullptr},
                       {"expires_at", nullptr}},
                      {{"id", "fw-2"}, {"action", "reject"}, {"protocol", "tcp"}},
                      {{"id", "fw-3"}, {"action", "allow"}, {"protocol", "udp"}}}));
  agent_->fetchAndApplyFirewallRules(core::Context::Background());
  EXPECT_EQ(Count(log, "Failed to apply firewall rule fw-2: invalid rule configuration"), 1)
      << log.all();
  EXPECT_EQ(Count(log, "Applied 2 firewall rules from platform"), 1) << log.all();
  EXPECT_EQ(Count(log, "Removed 2 duplicate firewall rules"), 1) << log.all();
  EXPECT_EQ(*dedups, 1);
  auto fw1 = Rule("fw-1");
  ASSERT_TRUE(fw1.has_value());
  EXPECT_EQ(*fw1, (firewall::Rule{"fw-1", "block", "tcp", "198.51.100.0/24", "", 0, 3389, "", ""}));
  // A refused rule is left out while the other rules of the same list still apply.
  EXPECT_FALSE(Rule("fw-2").has_value());
}

TEST_F(CommandsTest, FetchFailuresChangeNothing) {
  Build();
  // A banner set beforehand shows whether the failed banner fetch clears it.
  agent_->Banners().Set({{2222, "ssh", "SSH-2.0-kept\r\n"}});
  const auto whitelistBefore = agent_->Whitelist().Entries();
  struct Row {
    std::string Path;
    std::function<void()> fetch;
    std::string Line;
  };
  // Every row's lambda captures ctx and agent_ by reference, so the rows must not outlive this
  // scope.
  const core::Context ctx;
  const std::vector<Row> rows = {
      {"/v1/agent/whitelist", [&] { agent_->fetchWhitelist(ctx); }, "Failed to fetch whitelist: "},
      {"/v1/agent/fleet-bans", [&] { agent_->fetchAndApplyFleetBans(ctx, std::nullopt); },
       "Failed to fetch fleet bans: "},
      {"/v1/agent/threat-feed", [&] { agent_->fetchAndApplyThreatFeed(ctx); },
       "Failed to fetch threat feed: "},
      {"/v1/agent/firewall/rules", [&] { agent_->fetchAndApplyFirewallRules(ctx); },
       "Failed to fetch firewall rules: "},
      {"/v1/agent/banners", [&] { agent_->fetchAndApplyBanners(ctx); },
       "Failed to fetch custom banners: "},
  };
  // Each endpoint answers 500 in turn; each fetch logs one failure line, and none of them changes
  // whitelist, bans, rules or banners.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Path);
    Answer(r.Path, 500, {{"error", "maintenance"}});
    LogCapture log;
    r.fetch();
    EXPECT_EQ(Count(log, r.Line), 1) << log.all();
  }
  EXPECT_EQ(agent_->Whitelist().Entries(), whitelistBefore);
  EXPECT_EQ(agent_->TotalBans(), 0);
  EXPECT_TRUE(agent_->FirewallRules().GetRules().empty());
  EXPECT_EQ(agent_->Banners().List().size(), 1u);
}

// Rows run only in the mode their HighOnly names, and the agent is rebuilt for each mode. A custom
// list is used as given, repeats included; "bogus" and an empty profile fall back to the standard
// ports; excluded ports are removed; with high ports only, {22, 1024, 1025} leaves just 1025.
TEST_F(CommandsTest, PortList) {
  struct Row {
    config::PortsConfig Ports;
    bool HighOnly;
    std::vector<int> Want;
  };
  // The expected minimal list drops MinimalPorts' first entry, the 22 the row excludes, and ends
  // with the extra 2222.
  std::vector<int> minimalWithout22(config::MinimalPorts.begin() + 1, config::MinimalPorts.end());
  minimalWithout22.push_back(2222);
  const std::vector<int> standard(config::StandardPorts.begin(), config::StandardPorts.end());
  std::vector<int> standardWithout21And23 = standard;
  std::erase_if(standardWithout21And23, [](int p) { return p == 21 || p == 23; });
  const std::vector<Row> rows = {
      {{"custom", {2222}, {2222}}, false, {2222}},
      {{"custom", {2222, 22, 2222}, {}}, false, {2222, 22, 2222}},
      {{"minimal", {2222}, {22}}, false, minimalWithout22},
      {{"bogus", {}, {}}, false, standard},
      {{"", {}, {21, 23}}, false, standardWithout21And23},
      {{"minimal", {2222, 80}, {}}, true, {3306, 3389, 5432, 6379, 8080, 27017, 2222}},
      {{"custom", {22, 1024, 1025}, {}}, true, {1025}},
  };
  for (bool highOnly : {false, true}) {
    Options o;
    o.HighPortsOnly = highOnly;
    Build({}, o);
    for (const auto& r : rows) {
      if (r.HighOnly != highOnly) continue;
      SCOPED_TRACE(r.Ports.Profile + (highOnly ? " (high ports only)" : ""));
      ASSERT_TRUE(shared_->Update(core::Context::Background(),
                                  [&](config::Config& c) { c.Ports = r.Ports; }));
      EXPECT_EQ(agent_->getPorts(), r.Want);
    }
    // The agent is stopped before the next mode's Build replaces it.
    StopAgent();
  }
}

TEST_F(CommandsTest, PortsUpdateReplacesTheListenersAndSavesTheList) {
  BuildSaving();
  // Before the engine exists, the report is empty (not absent).
  auto early = agent_->onReportPorts();
  // Before the engine exists both parts of the report are set, each empty.
  ASSERT_TRUE(early.Active && early.Failed);
  EXPECT_TRUE(early.Active->empty() && early.Failed->empty());

  StartAgent();
  ASSERT_TRUE(WaitListening());
  ASSERT_TRUE(WaitAuthenticated());
  const int a = mirelock::testing::FreePort();
  // Two distinct ports are needed, or the update would open one port and the comparison would
  // fail.
  int b = mirelock::testing::FreePort();
  while (b == a) b = mirelock::testing::FreePort();
  LogCapture log;
  // The simulator reports exactly one delivery of the pushed command.
  ASSERT_EQ(sim_->Push("ports_update", {{"ports", {a, b}}}), 1u);

  std::vector<int> want = {a, b};
  // The expected list is sorted to match ActivePortList's ascending order.
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(mirelock::testing::WaitFor([&] {
    return agent_->Engine()->ActivePortList() == want;
  })) << log.all();
  EXPECT_TRUE(log.WaitFor("Received port profile update: 2 ports", kEventTimeout)) << log.all();
  // The pushed list is kept as a custom profile with no exclusions, in the order it was sent.
  const config::PortsConfig expected{"custom", {a, b}, {}};
  EXPECT_TRUE(mirelock::testing::WaitFor([&] { return shared_->Get().Ports == expected; }));
  EXPECT_TRUE(mirelock::testing::WaitFor([&] {
    auto saved = config::Load();
    return saved && saved->Ports == expected;
  }));
  auto report = agent_->onReportPorts();
  EXPECT_EQ(report.Active, want);
  EXPECT_EQ(report.Failed, (std::map<int, std::string>{}));
}

TEST_F(CommandsTest, PortsUpdateWithHighPortsOnlyLeavesLowPortsOut) {
  Options o;
  o.HighPortsOnly = true;
  BuildSaving({}, o);
  StartAgent();
  ASSERT_TRUE(WaitListening());
  const int high = mirelock::testing::FreePort();
  // Port 80 is below the high range, so only the free high port opens while the configuration
  // keeps both.
  agent_->onPortsUpdate({80, high});
  EXPECT_EQ(agent_->Engine()->ActivePortList(), std::vector<int>{high});
  // The file keeps the list as the platform sent it.
  EXPECT_EQ(shared_->Get().Ports, (config::PortsConfig{"custom", {80, high}, {}}));
}

TEST_F(CommandsTest, PortsUpdateIsBoundedAndAnswersWhatHappened) {
  BuildSaving();
  StartAgent();
  ASSERT_TRUE(WaitListening());
  const std::vector<int> before = agent_->Engine()->ActivePortList();
  const config::PortsConfig savedBefore = shared_->Get().Ports;

  // More distinct ports than the bound: refused whole, nothing opened, nothing saved.
  std::vector<int> tooMany;
  // Ports 40001 to 40000 + kMaxPorts + 1 are all distinct, one more than the bound, which the
  // error gives as 1001 against 1000.
  for (int p = 40001; p <= 40000 + honeypot::Honeypot::kMaxPorts + 1; ++p) tooMany.push_back(p);
  LogCapture log;
  auto refused = agent_->onPortsUpdate(tooMany);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "too many ports: 1001 (at most 1000)");
  EXPECT_EQ(Count(log, "Refused port profile update: too many ports: 1001 (at most 1000)"), 1)
      << log.all();
  EXPECT_EQ(agent_->Engine()->ActivePortList(), before);
  EXPECT_EQ(shared_->Get().Ports, savedBefore);

  // Repeats and numbers that name no port do not count towards the bound and are not saved.
  const int port = mirelock::testing::FreePort();
  // 5000 copies of one port plus 0, -1 and 65536 come down to one port: repeats and numbers
  // outside 1 to 65535 are dropped before the bound is checked and are not saved.
  std::vector<int> repeated(5000, port);
  repeated.insert(repeated.end(), {0, -1, 65536});
  auto done = agent_->onPortsUpdate(repeated);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->Ports, 1);
  EXPECT_EQ(done->Listening, 1);
  EXPECT_EQ(done->Failed, 0);
  EXPECT_EQ(agent_->Engine()->ActivePortList(), std::vector<int>{port});
  EXPECT_EQ(shared_->Get().Ports, (config::PortsConfig{"custom", {port}, {}}));

  // A port that cannot be opened is counted as failed, not hidden.
  const int busy = mirelock::testing::FreePort();
  // While the blocker holds busy, the engine's listen on it fails; the answer still counts both
  // ports and reports that one as failed.
  mirelock::testing::PortBlocker blocker(busy);
  ASSERT_TRUE(blocker.ok());
  done = agent_->onPortsUpdate({port, busy});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->Ports, 2);
  EXPECT_EQ(done->Listening, 1);
  EXPECT_EQ(done->Failed, 1);

  // A save that fails is the answer's error; the ports are open all the same.
  const auto cfgPath = config::ConfigPath();
  std::filesystem::remove(cfgPath);
  // A directory at the configuration path makes the save fail; it is removed right after the call
  // so later saves can work.
  std::filesystem::create_directories(cfgPath);
  const int other = mirelock::testing::FreePort();
  auto unsaved = agent_->onPortsUpdate({other});
  std::filesystem::remove(cfgPath);
  ASSERT_FALSE(unsaved);
  EXPECT_TRUE(unsaved.error().text().starts_with("failed to save port config: "))
      << unsaved.error().text();
  // The error carries how many ports are listening despite the failed save.
  EXPECT_NE(unsaved.error().text().find("(listening on 1 ports until the agent restarts)"),
            std::string::npos)
      << unsaved.error().text();
  EXPECT_EQ(agent_->Engine()->ActivePortList(), std::vector<int>{other});
}

TEST_F(CommandsTest, Banners) {
  Build();
  LogCapture log;
  // Two banners for port 2222: the later one wins, yet all three entries count as received and
  // applied.
  agent_->onBannersUpdate(
      {{2222, "ssh", "SSH-2.0-first\r\n"}, {2222, "ssh", "SSH-2.0-later\r\n"}, {21, "ftp", ""}});
  EXPECT_EQ(Count(log, "Received banner update: 3 custom banners"), 1) << log.all();
  EXPECT_EQ(Count(log, "Applied 3 custom banners"), 1) << log.all();
  EXPECT_EQ(agent_->Banners().Banner(2222), "SSH-2.0-later\r\n");
  EXPECT_EQ(agent_->Banners().Banner(21), "");  // an empty custom banner silences the port
  auto reported = agent_->onReportBanners();
  ASSERT_TRUE(reported.has_value());
  // The report is sorted by port, as its order is not relied on.
  std::sort(reported->begin(), reported->end(),
            [](const auto& x, const auto& y) { return x.Port < y.Port; });
  EXPECT_EQ(*reported, (std::vector<cloud::CustomBanner>{{21, "ftp", ""},
                                                         {2222, "ssh", "SSH-2.0-later\r\n"}}));

  // An empty list from the platform's REST answer keeps what there is...
  Answer("/v1/agent/banners", 200, {{"banners", json::array()}});
  agent_->fetchAndApplyBanners(core::Context::Background());
  EXPECT_EQ(agent_->Banners().List().size(), 2u);
  EXPECT_EQ(Count(log, "from platform"), 0) << log.all();

  // A non-empty fetch replaces the whole set: only port 25's banner remains.
  Answer("/v1/agent/banners", 200,
         {{"banners", {{{"port", 25}, {"service_name", "smtp"}, {"banner_text", "220 mx\r\n"}}}}});
  agent_->fetchAndApplyBanners(core::Context::Background());
  EXPECT_EQ(agent_->Banners().List(),
            (std::vector<honeypot::CustomBanner>{{25, "smtp", "220 mx\r\n"}}));
  EXPECT_EQ(Count(log, "Loaded 1 custom banners from platform"), 1) << log.all();

  // ...while a pushed empty list removes every custom banner.
  agent_->onBannersUpdate({});
  EXPECT_TRUE(agent_->Banners().List().empty());
  auto none = agent_->onReportBanners();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(CommandsTest, RunTestWithoutAddressesSendsNothing) {
  Build();
  LogCapture log;
  // No addresses, 5 attacks over 1 second: the completion line still counts 5 and no send failure
  // is logged.
  agent_->onRunTest({{}, 5, 1});
  EXPECT_EQ(Count(log, "Running test: 5 attacks over 1 seconds with 0 IPs"), 1) << log.all();
  EXPECT_EQ(Count(log, "Test complete: sent 5 test attacks"), 1) << log.all();
  EXPECT_EQ(Count(log, "Failed to send test attack"), 0) << log.all();
}

TEST_F(CommandsTest, RunTestSendsOverTheStreamOnly) {
  auto record = std::make_shared<BanRecord>();
  Options o;
  // The recording backend counts any single ban, so a test attack that banned locally would show
  // up in SingleBans.
  o.BanBackend = [record] { return std::make_unique<RecordingBanBackend>(record); };
  Build({}, o);
  // Without a stream each record fails to go out.
  {
    LogCapture log;
    // Before StartAgent the stream is not connected, so both attacks fail with "not connected".
    agent_->onRunTest({{"198.51.100.77"}, 2, 1});
    EXPECT_EQ(Count(log, "Failed to send test attack: not connected"), 2) << log.all();
  }
  StartAgent();
  ASSERT_TRUE(WaitListening());
  ASSERT_TRUE(mirelock::testing::WaitFor([&] { return agent_->Stream().IsConnected(); }));
  // Only messages after this sequence number belong to the run below.
  const auto seq = sim_->LastSeq();
  LogCapture log;
  agent_->onRunTest({{"198.51.100.77", "198.51.100.78"}, 3, 1});
  EXPECT_EQ(Count(log, "Test complete: sent 3 test attacks"), 1) << log.all();
  ASSERT_TRUE(mirelock::testing::WaitFor([&] { return Messages("attack", seq).size() == 3; }));
  for (const auto& m : Messages("attack", seq)) {
    const auto& data = m.JSON["data"];
    // Each attack goes out flagged is_test with one of the given addresses, and none of them leads
    // to a ban, locally or as a ban message.
    EXPECT_TRUE(data["is_test"].get<bool>()) << m.Body;
    const auto ip = data["source_ip"].get<std::string>();
    EXPECT_TRUE(ip == "198.51.100.77" || ip == "198.51.100.78") << m.Body;
    EXPECT_FALSE(agent_->Bans().IsBanned(ip));
  }
  EXPECT_EQ(agent_->TotalBans(), 0);
  EXPECT_EQ(record->SingleBans(), 0);
  EXPECT_TRUE(Messages("ban", seq).empty());
}

// The running agent is 1.87. An equal or older latest version, even "v1.86.9", counts as up to
// date; a 503 on the version endpoint stops before any download; a tampered release is downloaded
// but refused, leaving the file intact; a newer signed release replaces it.
TEST_F(CommandsTest, Upgrade) {
  struct Row {
    std::string Name;
    std::optional<std::string> Version;  // the platform's latest; unset: its endpoint fails
    platformsim::ReleaseKind Release;
    std::vector<std::string> Lines;
    bool Installed;
  };
  const std::vector<Row> rows = {
      {"up to date",
       "1.87",
       platformsim::ReleaseKind::kSigned,
       {"Agent is already up to date (version 1.87)"},
       false},
      {"older",
       "v1.86.9",
       platformsim::ReleaseKind::kSigned,
       {"Agent is already up to date (version 1.87)"},
       false},
      {"no version",
       std::nullopt,
       platformsim::ReleaseKind::kSigned,
       {"Upgrade failed: could not get latest version: failed to get version: HTTP 503"},
       false},
      {"tampered",
       "1.88",
       platformsim::ReleaseKind::kTampered,
       {"Upgrading agent from 1.87 to 1.88...", "Upgrade failed: SECURITY ALERT"},
       false},
      {"newer",
       "1.88",
       platformsim::ReleaseKind::kSigned,
       {"Upgrading agent from 1.87 to 1.88...", "Upgrade to 1.88 successful, restarting service...",
        "Auto-restart not supported on linux, please restart manually"},
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    mirelock::testing::TempDir bin;
    // Each row gets its own executable holding "old build", so the content afterwards shows
    // whether a release was installed.
    const auto exe = bin / "mirelock";
    { std::ofstream(exe) << "old build"; }
    std::ostringstream progress;
    BuildForUpgrade(exe, &progress);
    if (r.Version) {
      sim_->SetVersion(*r.Version);
    } else {
      sim_->SetResponse("GET", "/v1/agent/version",
                        platformsim::Override{.Status = 503, .Body = "{}"});
    }
    sim_->SetRelease(r.Release);
    const auto seq = sim_->LastSeq();
    LogCapture log;

    agent_->onUpgrade();

    EXPECT_EQ(Count(log, "Upgrade command received from platform, checking for updates..."), 1);
    for (const auto& line : r.Lines) EXPECT_EQ(Count(log, line), 1) << log.all();
    std::ifstream in(exe, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    if (r.Installed) {
      EXPECT_EQ(content, sim_->ReleaseBytes(platformsim::ReleaseKind::kSigned));
    } else {
      EXPECT_EQ(content, "old build");
    }
    const bool downloaded = std::ranges::any_of(sim_->Arrivals(), [&](const auto& a) {
      return a.Seq > seq && a.Path.starts_with("/releases/");
    });
    // A release is downloaded exactly in the rows whose log goes past the first line.
    EXPECT_EQ(downloaded, r.Lines.size() > 1) << log.all();
    // Stopping ends this row's agent before the next BuildForUpgrade.
    StopAgent();
  }
}

TEST_F(CommandsTest, UpgradeReportsTheNewVersionOverAConnectedStream) {
  mirelock::testing::TempDir bin;
  const auto exe = bin / "mirelock";
  { std::ofstream(exe) << "old build"; }
  std::ostringstream progress;
  BuildForUpgrade(exe, &progress);
  sim_->SetVersion("1.88");
  StartAgent();
  // Start's own report of the running version comes first.
  auto started = sim_->WaitForMessage("version_report", kEventTimeout);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->JSON["data"]["version"], "1.87") << started->Body;
  // Waiting only for reports after this one makes the next report the post-upgrade one, 1.88.
  const auto seq = started->Seq;
  LogCapture log;
  agent_->onUpgrade();
  EXPECT_EQ(Count(log, "Upgrade to 1.88 successful, restarting service..."), 1) << log.all();
  auto report = sim_->WaitForMessage("version_report", kEventTimeout, seq);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->JSON["data"]["version"], "1.88") << report->Body;
  // The upgrade's progress goes to the stream given in BuildForUpgrade, not to the log.
  EXPECT_NE(progress.str().find("Upgraded to version 1.88"), std::string::npos) << progress.str();
}

TEST_F(CommandsTest, ExitEndsTheProcessWithStatusZero) {
  Options o;
  // A short exit delay lets the process status be seen within WaitFor.
  o.ExitDelay = 20ms;
  Build({}, o);
  StartAgent();
  ASSERT_TRUE(WaitAuthenticated());
  const auto seq = sim_->LastSeq();
  LogCapture log;
  // The exit push must reach the agent, which then closes the stream and ends with status 0.
  ASSERT_EQ(sim_->Push("exit", json::object()), 1u);
  ASSERT_TRUE(mirelock::testing::WaitFor([&] { return ExitStatus().has_value(); })) << log.all();
  EXPECT_EQ(*ExitStatus(), 0);
  EXPECT_EQ(Count(log, "Exit command received from platform: exit_command"), 1) << log.all();
  EXPECT_EQ(Count(log, "Server has been deleted or unlinked. Shutting down agent..."), 1)
      << log.all();
  // The stream was closed before the exit.
  EXPECT_TRUE(sim_->WaitFor(
      [](const platformsim::Arrival& a) { return a.Channel == "stream" && a.Type == "disconnect"; },
      kEventTimeout, seq));
}

}  // namespace
}  // namespace mirelock::agent::testing
