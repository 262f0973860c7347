// Fuzz target: the bytes as one stream message, decoded and dispatched as the listen loop does,
// by two clients without a connection (every answer fails "not connected"): one of a
// development build and one with a CA key, whose platform never proves itself here.
// Besides crashes, hangs and leaks it checks that
//   - the client with a CA key calls no command handler at all;
//   - what reaches a handler is what the message carried (re-read from the message itself);
//   - a firewall rule that reaches the firewall's command line is safe there: addresses that
//     parse, ports in range, no quote or control character in any argument;
//   - an unban reaches the ban firewall only with an address;
//   - no log line shows the secret.
// Log lines are printed as well; filter them, e.g. `2>&1 | grep -a '==driver==\|invariant'`.
//
//   fuzz_dispatch -dict=fuzz/dispatch.dict fuzz/corpus/dispatch
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ban/backend.h"
#include "cloud/stream.h"
#include "core/ip.h"
#include "core/log.h"
#include "firewall/netsh_backend.h"
#include "firewall/rule.h"
#include "net/io_runtime.h"
#include "platform/process.h"

namespace {

using nlohmann::json;
using namespace mirelock;
using namespace mirelock::cloud;

constexpr std::string_view kSecret = "fuzz-secret-4f1d9c";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
  }
}

// The message being dispatched, re-read by the handlers.
json current;
std::atomic<int> strictCalls{0};

const json& payload() {
  static const json kNull;
  auto it = current.find("data");
  return it == current.end() ? kNull : *it;
}
const json* member(std::string_view key) {
  const json& d = payload();
  if (!d.is_object()) return nullptr;
  auto it = d.find(key);
  return it == d.end() || it->is_null() ? nullptr : &*it;
}
std::string textOf(std::string_view key) {
  const json* v = member(key);
  return v == nullptr ? std::string() : v->get<std::string>();
}
void sameText(std::string_view key, const std::string& got, const char* what) {
  check(textOf(key) == got, what);
}
void sameInt(std::string_view key, int got, const char* what) {
  const json* v = member(key);
  check(v == nullptr ? got == 0 : v->is_number_integer() && v->get<std::int64_t>() == got, what);
}

bool safeArgument(std::string_view a) {
  for (unsigned char c : a) {
    if (c < 0x20 || c == 0x7f || c == '"') return false;
  }
  return true;
}

// Checks every command the firewall backends would run; succeeds without running anything.
class CheckingRunner final : public platform::CommandRunner {
 public:
  core::Result<platform::CommandResult> Run(const core::Context&, const std::string& executable,
                                            const std::vector<std::string>& args) override {
    check(executable == "netsh", "only netsh runs");
    for (const std::string& a : args) {
      check(safeArgument(a), "argument without quotes or control characters");
      const auto eq = a.find('=');
      if (eq == std::string::npos) continue;
      const std::string_view key = std::string_view(a).substr(0, eq);
      const std::string_view value = std::string_view(a).substr(eq + 1);
      if (key == "localport" || key == "remoteport") {
        int port = 0;
        for (char c : value) {
          check(c >= '0' && c <= '9', "port digits");
          port = port * 10 + (c - '0');
          check(port <= 65535, "port in range");
        }
        check(port >= 1, "port in range");
      } else if (key == "remoteip" || key == "localip") {
        check(firewall::ParseAddressSpec(value).has_value(), "address that parses");
      }
    }
    return platform::CommandResult{};
  }
};

firewall::Rule toRule(const FirewallRuleMessage& m) {
  return firewall::Rule{m.ID,         m.Action,    m.Protocol, m.SourceIP, m.DestinationIP,
                        m.RemotePort, m.LocalPort, m.Comment,  m.Source};
}

core::Status applyRule(const FirewallRuleMessage& m) {
  sameText("id", m.ID, "rule id");
  sameText("source_ip", m.SourceIP, "rule source");
  sameInt("local_port", m.LocalPort, "rule local port");
  sameInt("remote_port", m.RemotePort, "rule remote port");
  firewall::NetshBackend backend(std::make_unique<CheckingRunner>());
  return backend.AddRule(toRule(m));
}

// Checks what reaches each handler. `strict`: the client with a CA key, whose handlers must
// never be called. Some handlers run on background tasks, so the count is never reset.
class CheckingCommands final : public CommandHandler {
 public:
  explicit CheckingCommands(bool strict) : strict_(strict) {}

  void onWhitelistUpdate(const std::vector<WhitelistEntry>& entries) override {
    called();
    check(!entries.empty(), "whitelist entries");
  }
  void onFleetBan(const FleetBanMessage& m) override {
    called();
    sameText("ip", m.IP, "fleet ban address");
    sameText("request_id", m.RequestID, "fleet ban request");
  }
  void onConfigUpdate(const json& o) override {
    called();
    check(o.is_object() && o == (payload().is_null() ? json::object() : payload()),
          "config object");
  }
  json onFirewallStatusRequest(const std::string& requestID) override {
    called();
    check(requestID.empty() || requestID == textOf("request_id"), "status request");
    return json{{"rules", 0}};
  }
  void onFleetSync(const FleetSyncMessage& m) override {
    called();
    const json* bans = member("bans");
    check(bans == nullptr ? m.Bans.empty() : bans->size() == m.Bans.size(), "fleet sync bans");
  }
  core::Status onFirewallRuleAdd(const FirewallRuleMessage& m) override {
    called();
    return applyRule(m);
  }
  core::Status onFirewallRuleModify(const FirewallRuleMessage& m) override {
    called();
    return applyRule(m);
  }
  core::Status onFirewallRuleRemove(const std::string& id) override {
    called();
    sameText("id", id, "rule to remove");
    firewall::NetshBackend backend(std::make_unique<CheckingRunner>());
    return backend.RemoveRule(id);
  }
  core::Result<int> onFirewallDeduplicate() override {
    called();
    return 0;
  }
  core::Status onUnban(const std::string& ip) override {
    called();
    sameText("ip_address", ip, "unban address");
    auto backend = ban::NewWindowsFirewallBackend(std::make_unique<CheckingRunner>());
    auto st = backend->Unban(ip);
    check(!st || core::IPAddress::Parse(ip).has_value(), "unban only of an address");
    return st;
  }
  core::Result<int> onClearAllBans() override {
    called();
    return 0;
  }
  core::Result<PortsUpdated> onPortsUpdate(const std::vector<int>& ports) override {
    called();
    const json* list = member("ports");
    check(list == nullptr ? ports.empty() : list->size() == ports.size(), "port count");
    for (std::size_t i = 0; i < ports.size(); ++i) {
      check((*list)[i].get<std::int64_t>() == ports[i], "port as sent");
    }
    return PortsUpdated{static_cast<int>(ports.size()), 0, 0};
  }
  void onRunTest(const RunTestRequest&) override { called(); }
  PortsReport onReportPorts() override {
    called();
    return PortsReport{std::vector<int>{22, 80}, std::map<int, std::string>{{23, "in use"}}};
  }
  void onBannersUpdate(const std::vector<CustomBanner>& banners) override {
    called();
    const json* list = member("banners");
    check(list == nullptr ? banners.empty() : list->size() == banners.size(), "banner count");
  }
  std::optional<std::vector<CustomBanner>> onReportBanners() override {
    called();
    return std::vector<CustomBanner>{{21, "ftp", "220 \xff ready"}};
  }
  void onExit(const std::string& reason) override {
    called();
    check(!reason.empty(), "exit reason");
  }
  void onUpgrade() override { called(); }
  void onAttackAck(const std::vector<std::string>& ids) override {
    called();
    check(!ids.empty(), "acknowledged ids");
  }
  // Never called: the clients have no connection to lose.
  void onReconnect() override {}

 private:
  void called() const {
    if (strict_) strictCalls++;
  }

  const bool strict_;
};

struct Clients {
  net::IoRuntime Runtime{1};
  CheckingCommands OpenCommands{false};
  CheckingCommands StrictCommands{true};
  std::unique_ptr<StreamClient> Open;
  std::unique_ptr<StreamClient> Strict;
};

Clients& clients() {
  static Clients* c = [] {
    auto* out = new Clients;
    token::Token t;
    t.Secret = std::string(kSecret);
    t.APIURL = "http://127.0.0.1:9";
    StreamSettings dev;
    dev.CAPublicKey = "";
    StreamSettings withKey;
    withKey.CAPublicKey = std::string(64, 'a');
    out->Open = std::make_unique<StreamClient>(out->Runtime, t, dev);
    out->Strict = std::make_unique<StreamClient>(out->Runtime, t, withKey);
    out->Open->SetCommandHandler(&out->OpenCommands);
    out->Strict->SetCommandHandler(&out->StrictCommands);
    core::SetLogCapture([](const std::string& line) {
      check(line.find(kSecret) == std::string::npos, "secret kept out of the log");
    });
    return out;
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Clients& c = clients();
  const std::string raw(reinterpret_cast<const char*>(data), size);
  // Messages nested deeper than 64 levels are refused before dispatch.
  bool tooDeep = false;
  current = json::parse(
      raw,
      [&tooDeep](int depth, json::parse_event_t, json&) {
        if (depth <= 64) return true;
        tooDeep = true;
        return false;
      },
      /*allow_exceptions=*/false);
  const bool object = !tooDeep && !current.is_discarded() && current.is_object();
  const auto type = object ? current.find("type") : current.end();
  const bool dispatchable =
      object && (type == current.end() || type->is_null() || type->is_string());

  const core::Status st = c.Open->DispatchRaw(raw);
  check(st.has_value() == dispatchable, "dispatched exactly the messages that decode");
  check(!c.Open->IsConnected(), "still disconnected");

  (void)c.Strict->DispatchRaw(raw);
  check(strictCalls == 0, "no command before the platform proved itself");
  return 0;
}
