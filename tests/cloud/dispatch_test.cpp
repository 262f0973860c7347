// Every message type the platform sends, as one table: the message goes out from a real loopback
// server, the listen loop dispatches it, and the table says which handler ran, what came back
// and which log lines were written.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "cloud/stream.h"
#include "cloud/stream_support.h"
#include "net/io_runtime.h"
#include "support/null_commands.h"
#include "support/wait.h"

namespace mirelock::cloud {
namespace {

using namespace std::chrono_literals;
using streamtest::Platform;
using streamtest::ReceiveJSON;
using streamtest::TimedLog;
using json = nlohmann::json;

constexpr auto kWait = 20s;

// Joins the parts with commas and no spaces; an empty vector gives "". Recorder uses it so each
// call becomes one comparable string.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// What the handlers did, and what they return.
struct Recorder : CommandHandler {
  // Handlers may run on background tasks, so every append to and read of Recorded takes this lock.
  std::mutex Mu;
  std::vector<std::string> Recorded;  // guarded by Mu

  // The values below are what the handlers return. A row's Tune may replace them before the client
  // is built. With the defaults, clear reports 4 ("Cleared 4 bans") and dedup reports 2 ("removed
  // 2 duplicates").
  core::Status UnbanResult;
  core::Result<int> ClearResult = 4;
  core::Result<int> DedupResult = 2;
  // Gives the answer {"ports":3,"listening":2,"failed":1} in the ports_update row.
  core::Result<PortsUpdated> PortsResult = PortsUpdated{3, 2, 1};
  core::Status RuleResult;
  core::Status RemoveResult;
  // Two started ports and one refused port, which appear as trap_started [22,80], trap_refused
  // {"8080":"in use"} and the log "2 active, 1 failed".
  PortsReport Ports{std::vector<int>{22, 80}, std::map<int, std::string>{{8080, "in use"}}};
  // One banner, so the report row expects "1 custom banners"; resetting it gives null banners and
  // a count of 0.
  std::optional<std::vector<CustomBanner>> Banners = std::vector<CustomBanner>{{22, "SSH", "hi"}};

  void Add(std::string c) {
    std::lock_guard lock(Mu);
    Recorded.push_back(std::move(c));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(Mu);
    return Recorded;
  }

  void onWhitelistUpdate(const std::vector<WhitelistEntry>& list) override {
    std::vector<std::string> p;
    for (const auto& e : list) p.push_back(e.IPNetwork + ":" + e.Description);
    Add("whitelist " + join(p));
  }
  // Members are joined with single spaces, so missing ones leave runs of spaces, as the "fleet_ban
  // without a request" row expects.
  void onFleetBan(const FleetBanMessage& m) override {
    Add("fleet_ban " + m.Action + " " + m.IP + " " + m.Reason + " " + m.Duration + " " +
        m.SourceAgent + " " + m.RequestID);
  }
  void onConfigUpdate(const json& o) override { Add("config " + o.dump()); }
  // Returns the same members as kStatus, which both the status_request answer and the push after
  // unban and clear are compared against.
  json onFirewallStatusRequest(const std::string& id) override {
    Add("status " + id);
    return json{{"rules", 2}, {"backend", "nftables"}};
  }
  void onFleetSync(const FleetSyncMessage& m) override {
    std::vector<std::string> bans, wl;
    for (const auto& b : m.Bans)
      bans.push_back(b.IP + ":" + b.Reason + ":" + (b.Permanent ? "1" : "0"));
    for (const auto& e : m.Whitelist) wl.push_back(e.IPNetwork + ":" + e.Description);
    Add("fleet_sync " + m.FleetID + " " + m.FleetName + " " + join(bans) + " " + join(wl));
  }
  // Writes eleven fields in a fixed order. Empty strings leave gaps and missing ports show as 0,
  // e.g. "rule_modify r2 deny    0 0  0 ".
  core::Status rule(const std::string& what, const FirewallRuleMessage& m) {
    Add(fmt::format("{} {} {} {} {} {} {} {} {} {} {}", what, m.ID, m.Action, m.Protocol,
                    m.SourceIP, m.DestinationIP, m.RemotePort, m.LocalPort, m.Comment,
                    m.IsActive ? 1 : 0, m.Source));
    return RuleResult;
  }
  core::Status onFirewallRuleAdd(const FirewallRuleMessage& m) override {
    return rule("rule_add", m);
  }
  core::Status onFirewallRuleModify(const FirewallRuleMessage& m) override {
    return rule("rule_modify", m);
  }
  core::Status onFirewallRuleRemove(const std::string& id) override {
    Add("rule_remove " + id);
    return RemoveResult;
  }
  core::Result<int> onFirewallDeduplicate() override {
    Add("dedup");
    return DedupResult;
  }
  core::Status onUnban(const std::string& ip) override {
    Add("unban " + ip);
    return UnbanResult;
  }
  core::Result<int> onClearAllBans() override {
    Add("clear");
    return ClearResult;
  }
  core::Result<PortsUpdated> onPortsUpdate(const std::vector<int>& ports) override {
    std::vector<std::string> p;
    for (int port : ports) p.push_back(std::to_string(port));
    Add("ports " + join(p));
    return PortsResult;
  }
  void onRunTest(const RunTestRequest& q) override {
    Add(fmt::format("run_test {} {} {}", q.Count, q.DurationSecs, join(q.IPs)));
  }
  PortsReport onReportPorts() override {
    Add("report_ports");
    return Ports;
  }
  void onBannersUpdate(const std::vector<CustomBanner>& list) override {
    std::vector<std::string> p;
    for (const auto& b : list)
      p.push_back(fmt::format("{}:{}:{}", b.Port, b.ServiceName, b.BannerText));
    Add("banners " + join(p));
  }
  std::optional<std::vector<CustomBanner>> onReportBanners() override {
    Add("report_banners");
    return Banners;
  }
  void onExit(const std::string& reason) override { Add("exit " + reason); }
  void onUpgrade() override { Add("upgrade"); }
  void onAttackAck(const std::vector<std::string>& ids) override { Add("ack " + join(ids)); }
  void onReconnect() override { Add("reconnect"); }
};

// A single Recorder serves as the handler for every message type.
void InstallAll(StreamClient& c, Recorder& r) { c.SetCommandHandler(&r); }

// A command_response as the platform sees it.
json Response(const std::string& id, bool success, json data, const std::string& error = "") {
  return {{"type", "command_response"},
          {"data", {{"request_id", id}, {"success", success}, {"data", data}, {"error", error}}}};
}
json OK(const std::string& id, json data) { return Response(id, true, std::move(data)); }
json Fail(const std::string& id, const std::string& error) {
  return Response(id, false, nullptr, error);
}
// The status push is sent after a successful unban or clear, right after its command_response.
const json kStatus = {{"backend", "nftables"}, {"rules", 2}};
const json kStatusPush = {{"type", "firewall_status_push"}, {"data", kStatus}};
// The error member is added only when there is an error, so a synced ack has exactly two members,
// as Matches needs.
json Ack(const std::string& id, const std::string& status, const std::string& error = "") {
  json d = {{"rule_id", id}, {"status", status}};
  if (!error.empty()) d["error"] = error;
  return {{"type", "firewall_rule_ack"}, {"data", d}};
}

// want's string "<any>" matches any non-empty string.
bool Matches(const json& want, const json& got) {
  if (want.is_string() && want.get<std::string>() == "<any>") {
    return got.is_string() && !got.get<std::string>().empty();
  }
  if (want.is_object()) {
    if (!got.is_object() || got.size() != want.size()) return false;
    for (auto it = want.begin(); it != want.end(); ++it) {
      if (!got.contains(it.key()) || !Matches(it.value(), got[it.key()])) return false;
    }
    return true;
  }
  return want == got;
}

// An answer that never involves a handler: a fleet_sync that does not decode.
const std::string kProbe = R"({"type":"fleet_sync","data":{"request_id":"probe","bans":"none"}})";

// Rows leave out the trailing members they do not need.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct Row {
  // Rows are written by position in this order, so a row that needs Handlers or Closes must also
  // spell out every member before it.
  std::string Name;
  std::string Message;
  // The answers expected in the order they arrive, compared with Matches.
  std::vector<json> Answers = {};
  std::vector<std::string> Calls = {};
  // Substrings that must each appear in at least one log line; AbsentLogs must appear in none.
  std::vector<std::string> Logs = {};
  std::vector<std::string> AbsentLogs = {};
  // When false, no handler is installed, which gives the "handler not registered" answers.
  bool Handlers = true;
  std::function<void(Recorder&)> Tune = nullptr;
  // The message ends the connection: no probe is sent, and the test waits for the close.
  bool Closes = false;
};

// gtest prints only the row's name, not the whole struct.
void PrintTo(const Row& row, std::ostream* os) { *os << row.Name; }

std::vector<Row> Rows() {
  // Shared by three whitelist rows: wrapped in an object with a request id, sent as a bare list,
  // and with no handler.
  const std::string wl2 =
      R"([{"ip_network":"10.0.0.0/8","description":"lan"},{"ip_network":"192.0.2.1","description":"gw"}])";
  // Has no destination or remote port, so the recorded rule shows a gap and 0 in those places.
  const std::string rule =
      R"({"id":"r1","action":"allow","protocol":"tcp","source_ip":"198.51.100.7","local_port":22,"is_active":true})";
  // Some rows show the fallbacks: an empty or undecodable exit reason is recorded as
  // "exit_command", and an exit without a handler is still answered and then closes. A failing
  // unban or clear answers only the failure, with no status push. A failing ports handler turns
  // into a failure answer, and a missing firewall handler sends no answer at all.
  return {
      // exit
      {"exit with a reason",
       R"({"type":"exit","data":{"request_id":"e1","reason":"maintenance"}})",
       {OK("e1", {{"status", "exiting"}})},
       {"exit maintenance"},
       {"Received exit command from platform: maintenance"}},
      {"exit with an empty reason",
       R"({"type":"exit","data":{"request_id":"e2","reason":""}})",
       {OK("e2", {{"status", "exiting"}})},
       {"exit exit_command"},
       {"Received exit command from platform: exit_command"}},
      {"exit with undecodable data", R"({"type":"exit","data":[1]})", {}, {"exit exit_command"}},
      {"exit without a handler closes",
       R"({"type":"exit","data":{"request_id":"e3"}})",
       {OK("e3", {{"status", "exiting"}})},
       {},
       {},
       {},
       false,
       nullptr,
       true},
      // unban
      {"unban",
       R"({"type":"unban","data":{"request_id":"u1","ip_address":"203.0.113.5"}})",
       {OK("u1", {{"ip", "203.0.113.5"}, {"status", "unbanned"}}), kStatusPush},
       {"unban 203.0.113.5", "status "},
       {"Unbanned IP 203.0.113.5 from dashboard"}},
      {"unban failing",
       R"({"type":"unban","data":{"request_id":"u2","ip_address":"203.0.113.5"}})",
       {Fail("u2", "ban not found")},
       {"unban 203.0.113.5"},
       {"Failed to unban IP 203.0.113.5: ban not found"},
       {},
       true,
       [](Recorder& r) { r.UnbanResult = core::Fail("ban not found"); }},
      {"unban without a handler",
       R"({"type":"unban","data":{"request_id":"u3","ip_address":"x"}})",
       {Fail("u3", "unban handler not registered")},
       {},
       {},
       {},
       false},
      {"unban undecodable",
       R"({"type":"unban","data":{"request_id":"u4","ip_address":5}})",
       {},
       {}},
      // revoked
      {"revoked",
       R"({"type":"revoked"})",
       {},
       {},
       {"Token has been revoked. Shutting down..."},
       {},
       true,
       nullptr,
       true},
      // upgrade
      {"upgrade",
       R"({"type":"upgrade","data":{"request_id":"g1"}})",
       {OK("g1", {{"status", "upgrading"}})},
       {"upgrade"},
       {"Received upgrade command from platform"}},
      {"upgrade without a handler",
       R"({"type":"upgrade","data":{"request_id":"g2"}})",
       {OK("g2", {{"status", "upgrading"}})},
       {},
       {},
       {},
       false},
      // run_test
      {"run_test",
       R"({"type":"run_test","data":{"ips":["198.51.100.1","198.51.100.2"],"count":3,"duration_secs":10}})",
       {},
       {"run_test 3 10 198.51.100.1,198.51.100.2"},
       {"Received run_test command: 3 attacks over 10 seconds with 2 IPs"}},
      {"run_test undecodable",
       R"({"type":"run_test","data":{"count":"many"}})",
       {},
       {},
       {"Failed to parse run_test data: "}},
      {"run_test without a handler",
       R"({"type":"run_test","data":{"count":"many"}})",
       {},
       {},
       {},
       {"Failed to parse run_test data", "Received run_test"},
       false},
      // fleet_ban
      {"fleet_ban with a request",
       R"({"type":"fleet_ban","data":{"action":"ban","ip":"203.0.113.8","reason":"fleet","duration":"1h","source_agent":"a2","request_id":"f1"}})",
       {OK("f1", {{"ip", "203.0.113.8"}, {"status", "applied"}})},
       {"fleet_ban ban 203.0.113.8 fleet 1h a2 f1"}},
      {"fleet_ban without a request",
       R"({"type":"fleet_ban","data":{"action":"ban","ip":"203.0.113.8"}})",
       {},
       {"fleet_ban ban 203.0.113.8    "}},
      {"fleet_ban undecodable",
       R"({"type":"fleet_ban","data":{"ip":1,"request_id":"f2"}})",
       {},
       {}},
      // attack_ack
      {"attack_ack",
       R"({"type":"attack_ack","data":{"ids":["a","b"]}})",
       {},
       {"ack a,b"},
       {"[WS] WS attack_ack: marked 2 attacks as synced"}},
      {"attack_ack empty",
       R"({"type":"attack_ack","data":{"ids":[]}})",
       {},
       {},
       {},
       {"WS attack_ack"}},
      {"attack_ack undecodable", R"({"type":"attack_ack","data":{"ids":"a"}})", {}, {}},
      // fleet_sync
      {"fleet_sync",
       R"({"type":"fleet_sync","data":{"request_id":"s1","fleet_id":"f","fleet_name":"Fleet","bans":[{"ip":"203.0.113.1","reason":"r","permanent":true}],"whitelist":[{"ip_network":"10.0.0.0/8","description":"lan"}]}})",
       {OK("s1", {{"status", "synced"}})},
       {"fleet_sync f Fleet 203.0.113.1:r:1 10.0.0.0/8:lan"}},
      {"fleet_sync without a handler",
       R"({"type":"fleet_sync","data":{"request_id":"s2"}})",
       {Fail("s2", "fleet_sync handler not registered")},
       {},
       {},
       {},
       false},
      {"fleet_sync undecodable",
       R"({"type":"fleet_sync","data":{"request_id":"s3","bans":"x"}})",
       {Fail("s3", "<any>")},
       {}},
      // ports_update
      {"ports_update",
       R"({"type":"ports_update","data":{"request_id":"p1","server_id":"srv","ports":[22,80,443]}})",
       {OK("p1", {{"ports", 3}, {"listening", 2}, {"failed", 1}})},
       {"ports 22,80,443"},
       {"Received port profile update: 3 ports"}},
      // What the handler could not do is the answer, not a success.
      {"ports_update refused",
       R"({"type":"ports_update","data":{"request_id":"p4","ports":[22]}})",
       {Fail("p4", "too many ports: 1001 (at most 1000)")},
       {"ports 22"},
       {"Received port profile update: 1 ports"},
       {},
       true,
       [](Recorder& r) { r.PortsResult = core::Fail("too many ports: 1001 (at most 1000)"); }},
      {"ports_update without a handler",
       R"({"type":"ports_update","data":{"request_id":"p2","ports":[1]}})",
       {Fail("p2", "ports_update handler not registered")},
       {},
       {},
       {},
       false},
      {"ports_update undecodable",
       R"({"type":"ports_update","data":{"request_id":"p3","ports":["x"]}})",
       {},
       {}},
      // report_ports
      {"report_ports",
       R"({"type":"report_ports","data":{"request_id":"rp1"}})",
       {OK("rp1", {{"trap_started", {22, 80}}, {"trap_refused", {{"8080", "in use"}}}})},
       {"report_ports"},
       {"Reporting ports: 2 active, 1 failed"}},
      {"report_ports without a map",
       R"({"type":"report_ports","data":{"request_id":"rp2"}})",
       {OK("rp2", {{"trap_started", {22, 80}}, {"trap_refused", nullptr}})},
       {"report_ports"},
       {"Reporting ports: 2 active, 0 failed"},
       {},
       true,
       [](Recorder& r) { r.Ports.Failed.reset(); }},
      {"report_ports without a handler",
       R"({"type":"report_ports","data":{"request_id":"rp3"}})",
       {Fail("rp3", "report_ports handler not registered")},
       {},
       {},
       {},
       false},
      // config_update
      {"config_update",
       R"({"type":"config_update","data":{"n":1,"log_level":"debug"}})",
       {},
       {R"(config {"log_level":"debug","n":1})"}},
      {"config_update undecodable", R"({"type":"config_update","data":[1]})", {}, {}},
      // heartbeat_ack
      {"heartbeat_ack",
       R"({"type":"heartbeat_ack","data":{"ok":true}})",
       {},
       {},
       {},
       {"Unknown message type"}},
      {"heartbeat_ack in capitals",
       R"({"type":"HEARTBEAT_ACK","data":{}})",
       {},
       {},
       {"Unknown message type: HEARTBEAT_ACK"}},
      // banners_update
      {"banners_update",
       R"({"type":"banners_update","data":{"request_id":"b1","banners":[{"port":22,"service_name":"SSH","banner_text":"SSH-2.0-x"}]}})",
       {OK("b1", {{"banners", 1}})},
       {"banners 22:SSH:SSH-2.0-x"},
       {"Received banners update: 1 banners"}},
      {"banners_update without a handler",
       R"({"type":"banners_update","data":{"request_id":"b2"}})",
       {Fail("b2", "banners_update handler not registered")},
       {},
       {},
       {},
       false},
      {"banners_update undecodable",
       R"({"type":"banners_update","data":{"request_id":"b3","banners":[1]}})",
       {},
       {}},
      // clear_all_bans
      {"clear_all_bans",
       R"({"type":"clear_all_bans","data":{"request_id":"c1"}})",
       {OK("c1", {{"cleared", 4}}), kStatusPush},
       {"clear", "status "},
       {"Cleared 4 bans from dashboard"}},
      {"clear_all_bans failing",
       R"({"type":"clear_all_bans","data":{"request_id":"c2"}})",
       {Fail("c2", "nft: busy")},
       {"clear"},
       {"Failed to clear all bans: nft: busy"},
       {},
       true,
       [](Recorder& r) { r.ClearResult = std::unexpected(core::Error("nft: busy")); }},
      {"clear_all_bans without a handler",
       R"({"type":"clear_all_bans","data":{"request_id":"c3"}})",
       {Fail("c3", "clear_all_bans handler not registered")},
       {},
       {},
       {},
       false},
      // report_banners
      {"report_banners",
       R"({"type":"report_banners","data":{"request_id":"rb1"}})",
       {OK("rb1", {{"banners", {{{"port", 22}, {"service_name", "SSH"}, {"banner_text", "hi"}}}}})},
       {"report_banners"},
       {"Reporting banners: 1 custom banners"}},
      {"report_banners of none",
       R"({"type":"report_banners","data":{"request_id":"rb2"}})",
       {OK("rb2", {{"banners", nullptr}})},
       {"report_banners"},
       {"Reporting banners: 0 custom banners"},
       {},
       true,
       [](Recorder& r) { r.Banners.reset(); }},
      {"report_banners without a handler",
       R"({"type":"report_banners","data":{"request_id":"rb3"}})",
       {Fail("rb3", "report_banners handler not registered")},
       {},
       {},
       {},
       false},
      // whitelist_update
      {"whitelist_update wrapped",
       R"({"type":"whitelist_update","data":{"request_id":"w1","entries":)" + wl2 + "}}",
       {OK("w1", {{"entries", 2}})},
       {"whitelist 10.0.0.0/8:lan,192.0.2.1:gw"}},
      {"whitelist_update as a bare list",
       R"({"type":"whitelist_update","data":)" + wl2 + "}",
       {},
       {"whitelist 10.0.0.0/8:lan,192.0.2.1:gw"}},
      {"whitelist_update with no entries",
       R"({"type":"whitelist_update","data":{"request_id":"w2","entries":[]}})",
       {},
       {}},
      {"whitelist_update without a handler",
       R"({"type":"whitelist_update","data":{"request_id":"w3","entries":)" + wl2 + "}}",
       {Fail("w3", "whitelist_update handler not registered or no entries")},
       {},
       {},
       {},
       false},
      // firewall rules
      {"firewall_rule_add",
       R"({"type":"firewall_rule_add","data":)" + rule + "}",
       {Ack("r1", "synced")},
       {"rule_add r1 allow tcp 198.51.100.7  0 22  1 "},
       {"Added firewall rule r1: allow src=198.51.100.7 dst="}},
      {"firewall_rule_add failing",
       R"({"type":"firewall_rule_add","data":)" + rule + "}",
       {Ack("r1", "failed", "rule exists")},
       {"rule_add r1 allow tcp 198.51.100.7  0 22  1 "},
       {"Failed to add firewall rule r1: rule exists"},
       {},
       true,
       [](Recorder& r) { r.RuleResult = core::Fail("rule exists"); }},
      {"firewall_rule_add without a handler",
       R"({"type":"firewall_rule_add","data":)" + rule + "}",
       {},
       {},
       {},
       {},
       false},
      {"firewall_rule_add undecodable", R"({"type":"firewall_rule_add","data":{"id":5}})", {}, {}},
      {"firewall_rule_modify",
       R"({"type":"firewall_rule_modify","data":{"id":"r2","action":"deny"}})",
       {Ack("r2", "synced")},
       {"rule_modify r2 deny    0 0  0 "},
       {"Modified firewall rule r2"}},
      {"firewall_rule_modify failing",
       R"({"type":"firewall_rule_modify","data":{"id":"r2","action":"deny"}})",
       {Ack("r2", "failed", "gone")},
       {"rule_modify r2 deny    0 0  0 "},
       {"Failed to modify firewall rule r2: gone"},
       {},
       true,
       [](Recorder& r) { r.RuleResult = core::Fail("gone"); }},
      {"firewall_rule_remove",
       R"({"type":"firewall_rule_remove","data":{"id":"r3"}})",
       {},
       {"rule_remove r3"},
       {"Removed firewall rule r3"}},
      {"firewall_rule_remove failing",
       R"({"type":"firewall_rule_remove","data":{"id":"r3"}})",
       {},
       {"rule_remove r3"},
       {"Failed to remove firewall rule r3: missing"},
       {},
       true,
       [](Recorder& r) { r.RemoveResult = core::Fail("missing"); }},
      {"firewall_deduplicate",
       R"({"type":"firewall_deduplicate"})",
       {},
       {"dedup"},
       {"Deduplicated firewall rules: removed 2 duplicates"}},
      {"firewall_deduplicate of nothing",
       R"({"type":"firewall_deduplicate"})",
       {},
       {"dedup"},
       {},
       {"Deduplicated"},
       true,
       [](Recorder& r) { r.DedupResult = 0; }},
      {"firewall_deduplicate failing",
       R"({"type":"firewall_deduplicate"})",
       {},
       {"dedup"},
       {"Failed to deduplicate firewall rules: locked"},
       {},
       true,
       [](Recorder& r) { r.DedupResult = std::unexpected(core::Error("locked")); }},
      {"firewall_status_request",
       R"({"type":"firewall_status_request","data":{"request_id":"q1"}})",
       {{{"type", "firewall_status_response"},
         {"data", {{"request_id", "q1"}, {"status", kStatus}}}}},
       {"status q1"}},
      {"firewall_status_request without a handler",
       R"({"type":"firewall_status_request","data":{"request_id":"q2"}})",
       {},
       {},
       {},
       {},
       false},
      {"firewall_status_request undecodable",
       R"({"type":"firewall_status_request","data":{"request_id":7}})",
       {},
       {}},
      // anything else
      {"unknown type",
       R"({"type":"bogus","data":{"request_id":"x1"}})",
       {},
       {},
       {"Unknown message type: bogus"}},
  };
}

class DispatchTest : public ::testing::TestWithParam<Row> {
 protected:
  // Captures log lines for the whole test; the row's Logs and AbsentLogs are checked against it.
  TimedLog log_;
  // Two worker threads for the client's I/O and background tasks.
  net::IoRuntime runtime_{2};
};

TEST_P(DispatchTest, Row) {
  const Row& row = GetParam();
  Platform platform;
  StreamSettings settings;
  settings.CAPublicKey = "";  // development build: commands run unauthenticated
  settings.AuthTimeout = 60s;
  settings.BackoffInitial = 50ms;
  settings.ReconnectStep = 50ms;
  // Outlives the client, whose background tasks may still call it.
  Recorder rec;
  StreamClient client(
      runtime_, token::NewFromSecret("s3cret", "http://127.0.0.1:1", platform.base()), settings);
  // Tuned before the handlers are installed and before connecting, so no handler ever returns the
  // defaults.
  if (row.Tune) row.Tune(rec);
  if (row.Handlers) InstallAll(client, rec);
  ASSERT_TRUE(client.Connect(core::Context()));
  auto s = platform.NextSession(kWait);
  ASSERT_TRUE(s);
  // The client's first frame is the challenge. It is read and never answered, so only the
  // development build lets commands run.
  ASSERT_EQ(ReceiveJSON(*s, kWait).value("type", ""), "auth_challenge");
  // Listens on its own thread; the stop token's context ends the loop when request_stop is called
  // below.
  std::jthread listen([&](std::stop_token st) { client.Listen(core::Context(st)); });

  ASSERT_TRUE(s->Send(row.Message));
  std::vector<json> got;
  if (row.Closes) {
    // Reads exactly as many frames as the row expects, since no probe answer will follow.
    for (std::size_t i = 0; i < row.Answers.size(); ++i) got.push_back(ReceiveJSON(*s, kWait));
    EXPECT_TRUE(s->WaitClosed(kWait)) << "the connection stays open";
  } else {
    // Sent right after the row's message, so its answer marks the end of the row's own answers.
    ASSERT_TRUE(s->Send(kProbe));
    for (;;) {
      json m = ReceiveJSON(*s, kWait);
      // A null frame means nothing arrived within kWait.
      ASSERT_FALSE(m.is_null()) << "no answer to the probe; so far " << json(got).dump();
      if (m["data"].value("request_id", "") == "probe") break;
      got.push_back(std::move(m));
    }
  }
  // Counts must match first, so an extra or missing answer is reported with everything received.
  ASSERT_EQ(got.size(), row.Answers.size()) << json(got).dump();
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(Matches(row.Answers[i], got[i]))
        << "answer " << i << ": want " << row.Answers[i].dump() << " got " << got[i].dump();
  }
  // Background handlers may finish after the probe's answer.
  testing::WaitFor([&] { return rec.Calls().size() >= row.Calls.size(); });
  // Waits only until enough calls are recorded, then compares exactly, so an extra call still
  // fails.
  EXPECT_EQ(rec.Calls(), row.Calls);
  for (const auto& l : row.Logs) EXPECT_GE(log_.Count(l), 1u) << l << "\n" << log_.all();
  for (const auto& l : row.AbsentLogs) EXPECT_EQ(log_.Count(l), 0u) << l;
  // Every incoming frame is logged word for word after "[WS] <<< RECV: ", whether or not it
  // decodes.
  EXPECT_GE(log_.Count("[WS] <<< RECV: " + row.Message), 1u);
  listen.request_stop();
  (void)client.Close();
}

// Turns each character that is not a letter or digit into '_', so "exit with a reason" becomes
// exit_with_a_reason, a valid gtest name.
INSTANTIATE_TEST_SUITE_P(AllTypes, DispatchTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string n;
                           for (char c : info.param.Name)
                             n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

// One payload with the members of every command, so that each type decodes and, unless it is
// refused, reaches its handler.
const json kEveryMember = json::parse(R"({
  "request_id": "g1", "reason": "r", "ip_address": "203.0.113.5", "ip": "203.0.113.6",
  "action": "ban", "ids": ["a"], "ips": ["198.51.100.1"], "count": 1, "duration_secs": 1,
  "ports": [22], "id": "r1", "protocol": "tcp",
  "banners": [{"port": 22, "service_name": "SSH", "banner_text": "x"}],
  "entries": [{"ip_network": "10.0.0.0/8", "description": "lan"}],
  "bans": [{"ip": "203.0.113.1", "reason": "r", "permanent": true}]})");

// Wraps the same all-member payload in any type, including the empty and misspelled ones used
// below.
std::string MessageOf(const std::string& type) {
  return json{{"type", type}, {"data", kEveryMember}}.dump();
}

// Every message type the platform sends: whether it waits for the platform to have proved
// itself (only what commands nothing does not), and the first word of what its handler records
// when it runs ("" when it has no handler).
struct GuardRow {
  std::string Type;
  bool NeedsAuthentication;
  std::string Handler;
};

// Must list exactly the types MessageTypes() returns, each once, as checked at the start of the
// test. The handler word is the first word Recorder writes, e.g. attack_ack records "ack" and
// ports_update records "ports".
const GuardRow kGuards[] = {
    {"exit", true, "exit"},
    {"unban", true, "unban"},
    {"revoked", true, ""},
    {"upgrade", true, "upgrade"},
    {"run_test", true, "run_test"},
    {"fleet_ban", true, "fleet_ban"},
    {"attack_ack", true, "ack"},
    {"fleet_sync", true, "fleet_sync"},
    {"ports_update", true, "ports"},
    {"report_ports", true, "report_ports"},
    {"auth_response", false, ""},
    {"auth_not_supported", false, ""},
    {"config_update", true, "config"},
    {"heartbeat_ack", false, ""},
    {"banners_update", true, "banners"},
    {"clear_all_bans", true, "clear"},
    {"report_banners", true, "report_banners"},
    {"whitelist_update", true, "whitelist"},
    {"firewall_rule_add", true, "rule_add"},
    {"firewall_rule_modify", true, "rule_modify"},
    {"firewall_rule_remove", true, "rule_remove"},
    {"firewall_deduplicate", true, "dedup"},
    {"firewall_status_request", true, "status"},
};

// Matches the whole entry or the word followed by a space, so "rule_add" does not match
// "rule_addx".
bool Recorded(Recorder& rec, const std::string& word) {
  for (const auto& c : rec.Calls()) {
    if (c == word || c.starts_with(word + " ")) return true;
  }
  return false;
}

// First checks that the client's type table and kGuards agree exactly, with no duplicates. Then
// each type is dispatched twice: with a CA key and no challenge answered, where every guarded type
// must be refused and logged and no handler may run; and in a development build, where each type
// with a handler must reach it.
TEST(DispatchGuard, EveryRowWaitsForThePlatformUnlessItCommandsNothing) {
  std::map<std::string, bool> rows, want;
  // emplace returns false for a key already present, which reveals a duplicate row.
  for (const MessageType& t : StreamClient::MessageTypes()) {
    EXPECT_TRUE(rows.emplace(std::string(t.Type), t.NeedsAuthentication).second)
        << "two rows for " << t.Type;
  }
  for (const GuardRow& g : kGuards) want.emplace(g.Type, g.NeedsAuthentication);
  EXPECT_EQ(rows, want);

  TimedLog log;
  net::IoRuntime runtime(1);
  const auto token = token::NewFromSecret("s3cret", "http://127.0.0.1:1", "");
  for (const GuardRow& g : kGuards) {
    SCOPED_TRACE(g.Type);
    // A CA key in effect and no challenge answered: only the open rows are acted on.
    {
      StreamSettings settings;
      // Any non-empty key puts the guard in force.
      settings.CAPublicKey = std::string(64, 'a');
      Recorder rec;
      {
        StreamClient client(runtime, token, settings);
        client.SetCommandHandler(&rec);
        log.Clear();
        // Dispatched directly without a connection, so the platform has never proved itself.
        ASSERT_TRUE(client.DispatchRaw(MessageOf(g.Type)));
        // Exactly one refusal line for a guarded type and none for an open one.
        EXPECT_EQ(log.Count("Refused " + g.Type + " from platform: platform not authenticated"),
                  g.NeedsAuthentication ? 1u : 0u)
            << log.all();
        // Every type here has a row, so none may be reported as unknown.
        EXPECT_EQ(log.Count("Unknown message type"), 0u) << log.all();
      }  // the client waits for its background tasks
      // Checked after the client is destroyed, so background tasks cannot add a call late.
      EXPECT_TRUE(rec.Calls().empty()) << join(rec.Calls());
    }
    // The same message in a development build reaches its handler: the refusal above is the
    // guard's doing, not the payload's.
    if (!g.Handler.empty()) {
      StreamSettings settings;
      settings.CAPublicKey = "";
      Recorder rec;
      StreamClient client(runtime, token, settings);
      client.SetCommandHandler(&rec);
      ASSERT_TRUE(client.DispatchRaw(MessageOf(g.Type)));
      // The handler may run on a background task, so this waits instead of checking at once.
      EXPECT_TRUE(testing::WaitFor([&] { return Recorded(rec, g.Handler); }, kWait))
          << join(rec.Calls());
    }
  }
}

// Exact, case-sensitive types: anything without a row, however close to one, is logged and
// not acted on, with or without a CA key.
TEST(DispatchUnknown, TypesWithoutARowAreLoggedAndNotRun) {
  // Case changes, extra spaces, a prefix, the empty type, a plural, and types that only the client
  // itself sends all count as unknown when received.
  const std::string kTypes[] = {"bogus",
                                "UNBAN",
                                "Exit",
                                "unban ",
                                " unban",
                                "firewall_rule",
                                "",
                                "command_response",
                                "auth_challenge",
                                "firewall_status_response",
                                "attack_acks"};
  TimedLog log;
  net::IoRuntime runtime(1);
  // The empty key is a development build; the other makes the guard apply. Unknown types must
  // behave the same way under both.
  for (const char* key : {"", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    SCOPED_TRACE(*key ? "with a CA key" : "development build");
    StreamSettings settings;
    settings.CAPublicKey = key;
    Recorder rec;
    {
      StreamClient client(runtime, token::NewFromSecret("s3cret", "http://127.0.0.1:1", ""),
                          settings);
      client.SetCommandHandler(&rec);
      for (const std::string& type : kTypes) {
        SCOPED_TRACE("type \"" + type + "\"");
        log.Clear();
        ASSERT_TRUE(client.DispatchRaw(MessageOf(type)));
        const auto lines = log.Matching("Unknown message type: ");
        // Exactly one unknown-type line per message. The line has a prefix, so only its ending is
        // compared.
        ASSERT_EQ(lines.size(), 1u) << log.all();
        EXPECT_TRUE(lines[0].Text.ends_with("Unknown message type: " + type)) << lines[0].Text;
        // Unknown types are never reported as refused, even with a key.
        EXPECT_EQ(log.Count("Refused"), 0u) << log.all();
      }
    }
    // Checked once the client is gone, so no late background call is missed.
    EXPECT_TRUE(rec.Calls().empty()) << join(rec.Calls());
  }
}

// Nesting deep enough to exhaust a stack when copied or printed is refused before any handler
// sees it; the depth of a real message, and well beyond, still dispatches.
TEST(DispatchDepth, MessagesNestedTooDeepAreRefused) {
  net::IoRuntime runtime(1);
  StreamSettings settings;
  settings.CAPublicKey = "";
  Recorder rec;
  StreamClient client(runtime, token::NewFromSecret("s3cret", "http://127.0.0.1:1", ""), settings);
  InstallAll(client, rec);
  // Wraps the given number of empty arrays in config_update's data; each level dispatched adds one
  // config call.
  const auto nested = [](int arrays) {
    // config_update's object holds the arrays: the object is at depth 1, the arrays below it.
    return R"({"type":"config_update","data":{"k":)" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}}";
  };
  struct Case {
    int Arrays;
    bool Dispatched;
  };
  // 63 arrays still dispatch and 64 cross the 64-level limit named in the error. 100000 checks
  // that a huge depth is refused the same way rather than processed.
  for (const Case c : {Case{1, true}, Case{63, true}, Case{64, false}, Case{100000, false}}) {
    SCOPED_TRACE(c.Arrays);
    const std::size_t before = rec.Calls().size();
    const core::Status st = client.DispatchRaw(nested(c.Arrays));
    EXPECT_EQ(st.has_value(), c.Dispatched);
    // A refused message must add no call; a dispatched one adds exactly one.
    EXPECT_EQ(rec.Calls().size(), before + (c.Dispatched ? 1 : 0));
    if (!c.Dispatched) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "message nested deeper than 64 levels");
    }
  }
}

// The answer's members are written in ascending order, and before the exit handler runs.
TEST(DispatchOrder, ExitAnswersBeforeTheHandlerRuns) {
  TimedLog log;
  net::IoRuntime runtime(2);
  Platform platform;
  StreamSettings settings;
  settings.CAPublicKey = "";
  StreamClient client(
      runtime, token::NewFromSecret("s3cret", "http://127.0.0.1:1", platform.base()), settings);
  ASSERT_TRUE(client.Connect(core::Context()));
  auto s = platform.NextSession(kWait);
  ASSERT_TRUE(s);
  // The challenge is read and left unanswered; this is a development build, so exit still runs.
  ASSERT_TRUE(s->Receive(kWait));  // the challenge
  // The handler looks at what the platform has received by the time it runs.
  struct Watcher : testing::NullCommands {
    // The platform side of the session, read from inside the handler.
    testing::WsServer::Session& Peer;
    std::optional<std::string> SeenBeforeHandler;
    std::atomic<bool> Handled{false};
    explicit Watcher(testing::WsServer::Session& p) : Peer(p) {}
    // Reads the next frame the platform received. If the answer were sent only after the handler,
    // this read would wait out kWait and come back empty.
    void onExit(const std::string&) override {
      SeenBeforeHandler = Peer.Receive(kWait);
      Handled = true;
    }
  } watcher(*s);
  client.SetCommandHandler(&watcher);
  std::jthread listen([&](std::stop_token st) { client.Listen(core::Context(st)); });
  ASSERT_TRUE(s->Send(R"({"type":"exit","data":{"request_id":"e1"}})"));
  // Twice kWait, because the handler itself may wait up to kWait.
  ASSERT_TRUE(testing::WaitFor([&] { return watcher.Handled.load(); }, 2 * kWait));
  ASSERT_TRUE(watcher.SeenBeforeHandler);
  // The members are in ascending order (data, error, request_id, success) at both levels, and the
  // comparison is byte for byte.
  EXPECT_EQ(*watcher.SeenBeforeHandler,
            R"({"type":"command_response","data":{"data":{"status":"exiting"},"error":"",)"
            R"("request_id":"e1","success":true}})");
  listen.request_stop();
  (void)client.Close();
}

}  // namespace
}  // namespace mirelock::cloud
