// Dispatch of the platform's stream messages to the agent's handlers, their answers, and the
// check of the platform's answer to the authentication challenge.
#include <set>
#include <stdexcept>
#include <string_view>

#include "attack/attack_json.h"
#include "cloud/json_util.h"
#include "cloud/stream.h"
#include "core/json.h"
#include "core/log.h"
#include "signing/json.h"
#include "signing/signing.h"

namespace mirelock::cloud {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

namespace cj = core::json;

// A payload that does not fit its record.
using DecodeFailure = cj::Mismatch;

// The payload as an object: absent data is an empty input, null reads as an empty object.
const json& object(const json* data, std::string_view what) {
  if (data == nullptr) throw DecodeFailure("unexpected end of JSON input");
  return cj::ObjectOrNull(*data, what);
}

// Member `key` of `o`, or nullptr when absent or null.
const json* member(const json& o, std::string_view key) { return cj::Member(o, key); }

std::string str(const json& o, std::string_view key) { return cj::Get<std::string>(o, key); }
std::int64_t int64Member(const json& o, std::string_view key) {
  return cj::Get<std::int64_t>(o, key);
}
int intMember(const json& o, std::string_view key) { return cj::Get<int>(o, key); }
bool flag(const json& o, std::string_view key) { return cj::Get<bool>(o, key); }
std::vector<std::string> strList(const json& o, std::string_view key) {
  return cj::Get<std::vector<std::string>>(o, key);
}
std::vector<int> intList(const json& o, std::string_view key) {
  return cj::Get<std::vector<int>>(o, key);
}

// The list `v` (member `key`, or the payload itself) read with readOne; nullptr or null is empty.
template <typename T, typename ReadOne>
std::vector<T> list(const json* v, std::string_view key, ReadOne readOne) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) cj::ThrowMismatch(*v, key, "a list");
  return cj::ListOf<T>(*v, key, readOne);
}

WhitelistEntry readWhitelistEntry(const json& v) {
  return detail::ReadWhitelistEntry(object(&v, "WhitelistEntry"));
}

CustomBanner readBannerEntry(const json& v) {
  return attack::ReadCustomBanner(object(&v, "CustomBanner"));
}

FleetSyncBan readFleetSyncBan(const json& v) {
  const json& o = object(&v, "FleetSyncBan");
  return FleetSyncBan{str(o, "ip"), str(o, "reason"), flag(o, "permanent")};
}

FleetBanMessage readFleetBan(const json* data) {
  const json& o = object(data, "FleetBanMessage");
  return FleetBanMessage{str(o, "action"),   str(o, "ip"),           str(o, "reason"),
                         str(o, "duration"), str(o, "source_agent"), str(o, "request_id")};
}

FleetSyncMessage readFleetSync(const json* data) {
  const json& o = object(data, "FleetSyncMessage");
  FleetSyncMessage m;
  m.FleetID = str(o, "fleet_id");
  m.FleetName = str(o, "fleet_name");
  m.Bans = list<FleetSyncBan>(member(o, "bans"), "bans", &readFleetSyncBan);
  m.Whitelist = list<WhitelistEntry>(member(o, "whitelist"), "whitelist", &readWhitelistEntry);
  return m;
}

FirewallRuleMessage readFirewallRule(const json* data) {
  const json& o = object(data, "FirewallRuleMessage");
  FirewallRuleMessage r;
  r.ID = str(o, "id");
  r.Action = str(o, "action");
  r.Protocol = str(o, "protocol");
  r.SourceIP = str(o, "source_ip");
  r.DestinationIP = str(o, "destination_ip");
  r.RemotePort = intMember(o, "remote_port");
  r.LocalPort = intMember(o, "local_port");
  r.Comment = str(o, "comment");
  r.IsActive = flag(o, "is_active");
  r.Source = str(o, "source");
  return r;
}

RunTestRequest readRunTest(const json* data) {
  const json& o = object(data, "RunTestRequest");
  return RunTestRequest{strList(o, "ips"), intMember(o, "count"), intMember(o, "duration_secs")};
}

// Decodes with f; nullopt (and the reason in *why when given) when the payload does not fit.
template <typename F>
auto decode(F&& f, std::string* why = nullptr) -> std::optional<decltype(f())> {
  try {
    return f();
  } catch (const std::exception& e) {
    if (why != nullptr) *why = e.what();
    return std::nullopt;
  }
}

// The request identifier of a command, "" when it has none or it does not decode.
std::string requestIDOf(const json* data) {
  return decode([&] { return str(object(data, "request"), "request_id"); }).value_or("");
}

// A map-built object: members in ascending key order.
ordered_json sorted(json m) { return ordered_json(std::move(m)); }

// Messages that pass before the platform has proved itself: they command nothing.
bool exemptFromAuthentication(std::string_view type) {
  return type == "heartbeat_ack" || type == "auth_response" || type == "auth_not_supported";
}

const std::set<std::string, std::less<>>& commandTypes() {
  static const std::set<std::string, std::less<>> kTypes = {"exit",
                                                            "unban",
                                                            "revoked",
                                                            "upgrade",
                                                            "run_test",
                                                            "fleet_ban",
                                                            "attack_ack",
                                                            "fleet_sync",
                                                            "ports_update",
                                                            "report_ports",
                                                            "config_update",
                                                            "banners_update",
                                                            "clear_all_bans",
                                                            "report_banners",
                                                            "whitelist_update",
                                                            "firewall_rule_add",
                                                            "firewall_rule_modify",
                                                            "firewall_rule_remove",
                                                            "firewall_deduplicate",
                                                            "firewall_status_request"};
  return kTypes;
}

}  // namespace

void StreamClient::pushFirewallStatus() {
  if (!handlers_.OnFirewallStatusRequest) return;
  json status = handlers_.OnFirewallStatusRequest("");
  (void)SendFirewallStatusPush(core::Context::Background(), status);
}

void StreamClient::handleAuthResponse(const json* data) {
  std::string nonce;
  {
    std::lock_guard lock(mu_);
    nonce = std::exchange(pendingAuthNonce_, {});
    authDeadline_.reset();
  }
  authCv_.notify_all();
  if (nonce.empty()) {
    logLine("Received auth_response but no pending auth challenge");
    return;
  }
  struct Answer {
    signing::Certificate Cert;
    std::string Signature;
    std::string AgentID;
    std::int64_t Timestamp = 0;
  };
  std::string why;
  auto answer = decode(
      [&] {
        const json& o = object(data, "auth_response");
        Answer a;
        if (const json* c = member(o, "certificate")) {
          auto cert = signing::CertificateFromJSON(*c);
          if (!cert) throw DecodeFailure(cert.error().text());
          a.Cert = std::move(*cert);
        }
        a.Signature = str(o, "signature");
        a.AgentID = str(o, "agent_id");
        a.Timestamp = int64Member(o, "timestamp");
        return a;
      },
      &why);
  if (!answer) {
    logLine("Failed to parse auth_response: " + why);
    return;
  }
  auto st = signing::VerifyPlatformChallenge(answer->Cert, answer->Signature, nonce,
                                             answer->AgentID, answer->Timestamp, caKeyText_);
  if (!st) {
    logLine("Platform authentication failed: " + st.error().text());
    return;
  }
  {
    std::lock_guard lock(mu_);
    authenticated_ = true;
  }
  wsLog("WS AUTH platform authenticated (cert=" + answer->Cert.KeyID + ")");
}

void StreamClient::handleMessage(const std::string& type, const json* data,
                                 const std::string& raw) {
  wsLog("<<< RECV: ", raw);
  const Handlers& h = handlers_;
  auto ok = [&](const std::string& requestID, json members) {
    sendCommandResponse(requestID, true, sorted(std::move(members)), "");
  };
  auto fail = [&](const std::string& requestID, const std::string& text) {
    sendCommandResponse(requestID, false, nullptr, text);
  };

  // With a CA key in effect nothing the platform commands is done before it has proved itself
  // on this connection: a forged receiver must not unban, stop or reconfigure the agent, nor
  // mark undelivered records as delivered.
  if (!caKeyText_.empty() && !exemptFromAuthentication(type) && commandTypes().contains(type) &&
      !PlatformAuthenticated()) {
    logLine("Refused " + type + " from platform: platform not authenticated");
    fail(requestIDOf(data), "platform not authenticated");
    return;
  }

  if (type == "exit") {
    std::string requestID, reason;
    if (auto o = decode([&]() -> json { return object(data, "exit"); })) {
      requestID = decode([&] { return str(*o, "request_id"); }).value_or("");
      reason = decode([&] { return str(*o, "reason"); }).value_or("");
    }
    if (reason.empty()) reason = "exit_command";
    logLine("Received exit command from platform: " + reason);
    ok(requestID, {{"status", "exiting"}});
    if (h.OnExit) {
      h.OnExit(reason);
    } else {
      (void)Close();
    }
  } else if (type == "unban") {
    auto p = decode([&] {
      const json& o = object(data, "unban");
      return std::pair{str(o, "request_id"), str(o, "ip_address")};
    });
    if (!p) return;
    const auto& [requestID, ip] = *p;
    if (!h.OnUnban) return fail(requestID, "unban handler not registered");
    if (auto st = h.OnUnban(ip); !st) {
      logLine(fmt::format("Failed to unban IP {}: {}", ip, st.error().text()));
      return fail(requestID, st.error().text());
    }
    logLine(fmt::format("Unbanned IP {} from dashboard", ip));
    ok(requestID, {{"status", "unbanned"}, {"ip", ip}});
    pushFirewallStatus();
  } else if (type == "revoked") {
    logLine("Token has been revoked. Shutting down...");
    (void)Close();
  } else if (type == "upgrade") {
    const std::string requestID = requestIDOf(data);
    logLine("Received upgrade command from platform");
    ok(requestID, {{"status", "upgrading"}});
    if (h.OnUpgrade) spawn(h.OnUpgrade);
  } else if (type == "run_test") {
    if (!h.OnRunTest) return;
    std::string why;
    auto req = decode([&] { return readRunTest(data); }, &why);
    if (!req) return logLine("Failed to parse run_test data: " + why);
    logLine(fmt::format("Received run_test command: {} attacks over {} seconds with {} IPs",
                        req->Count, req->DurationSecs, req->IPs.size()));
    spawn([fn = h.OnRunTest, r = std::move(*req)] { fn(r); });
  } else if (type == "fleet_ban") {
    if (!h.OnFleetBan) return;
    auto msg = decode([&] { return readFleetBan(data); });
    if (!msg) return;
    h.OnFleetBan(*msg);
    if (!msg->RequestID.empty()) ok(msg->RequestID, {{"status", "applied"}, {"ip", msg->IP}});
  } else if (type == "attack_ack") {
    if (!h.OnAttackAck) return;
    auto ids = decode([&] { return strList(object(data, "attack_ack"), "ids"); });
    if (!ids || ids->empty()) return;
    h.OnAttackAck(*ids);
    wsLog(fmt::format("WS attack_ack: marked {} attacks as synced", ids->size()));
  } else if (type == "fleet_sync") {
    const std::string requestID = requestIDOf(data);
    if (!h.OnFleetSync) return fail(requestID, "fleet_sync handler not registered");
    std::string why;
    auto msg = decode([&] { return readFleetSync(data); }, &why);
    if (!msg) return fail(requestID, why);
    h.OnFleetSync(*msg);
    ok(requestID, {{"status", "synced"}});
  } else if (type == "ports_update") {
    auto p = decode([&] {
      const json& o = object(data, "ports_update");
      (void)str(o, "server_id");
      return std::pair{str(o, "request_id"), intList(o, "ports")};
    });
    if (!p) return;
    const auto& [requestID, ports] = *p;
    if (!h.OnPortsUpdate) return fail(requestID, "ports_update handler not registered");
    logLine(fmt::format("Received port profile update: {} ports", ports.size()));
    auto done = h.OnPortsUpdate(ports);
    if (!done) return fail(requestID, done.error().text());
    ok(requestID,
       {{"ports", done->Ports}, {"listening", done->Listening}, {"failed", done->Failed}});
  } else if (type == "report_ports") {
    const std::string requestID = requestIDOf(data);
    if (!h.OnReportPorts) return fail(requestID, "report_ports handler not registered");
    PortsReport report = h.OnReportPorts();
    const std::size_t active = report.Active ? report.Active->size() : 0;
    const std::size_t failed = report.Failed ? report.Failed->size() : 0;
    logLine(fmt::format("Reporting ports: {} active, {} failed", active, failed));
    json started = report.Active ? json(*report.Active) : json(nullptr);
    json refused = nullptr;
    if (report.Failed) {
      refused = json::object();
      for (const auto& [port, why] : *report.Failed) refused[std::to_string(port)] = why;
    }
    ok(requestID, {{"trap_started", std::move(started)}, {"trap_refused", std::move(refused)}});
  } else if (type == "auth_response") {
    handleAuthResponse(data);
  } else if (type == "auth_not_supported") {
    {
      std::lock_guard lock(mu_);
      pendingAuthNonce_.clear();
      authDeadline_.reset();
    }
    authCv_.notify_all();
  } else if (type == "config_update") {
    if (!h.OnConfigUpdate) return;
    auto o = decode([&]() -> json { return object(data, "config_update"); });
    if (!o) return;
    h.OnConfigUpdate(*o);
  } else if (type == "heartbeat_ack") {
    // Nothing to do: the platform saw the heartbeat.
  } else if (type == "banners_update") {
    auto p = decode([&] {
      const json& o = object(data, "banners_update");
      return std::pair{str(o, "request_id"),
                       list<CustomBanner>(member(o, "banners"), "banners", &readBannerEntry)};
    });
    if (!p) return;
    const auto& [requestID, banners] = *p;
    if (!h.OnBannersUpdate) return fail(requestID, "banners_update handler not registered");
    logLine(fmt::format("Received banners update: {} banners", banners.size()));
    h.OnBannersUpdate(banners);
    ok(requestID, {{"banners", banners.size()}});
  } else if (type == "clear_all_bans") {
    const std::string requestID = requestIDOf(data);
    if (!h.OnClearAllBans) return fail(requestID, "clear_all_bans handler not registered");
    auto n = h.OnClearAllBans();
    if (!n) {
      logLine("Failed to clear all bans: " + n.error().text());
      return fail(requestID, n.error().text());
    }
    logLine(fmt::format("Cleared {} bans from dashboard", *n));
    ok(requestID, {{"cleared", *n}});
    pushFirewallStatus();
  } else if (type == "report_banners") {
    const std::string requestID = requestIDOf(data);
    if (!h.OnReportBanners) return fail(requestID, "report_banners handler not registered");
    auto banners = h.OnReportBanners();
    logLine(fmt::format("Reporting banners: {} custom banners", banners ? banners->size() : 0));
    ordered_json list = nullptr;
    if (banners) {
      list = ordered_json::array();
      for (const auto& b : *banners) list.push_back(attack::CustomBannerToJSON(b));
    }
    ordered_json m = ordered_json::object();
    m["banners"] = std::move(list);
    sendCommandResponse(requestID, true, m, "");
  } else if (type == "whitelist_update") {
    std::string requestID;
    std::vector<WhitelistEntry> entries;
    auto wrapped = decode([&] {
      const json& o = object(data, "whitelist_update");
      return std::pair{str(o, "request_id"),
                       list<WhitelistEntry>(member(o, "entries"), "entries", &readWhitelistEntry)};
    });
    if (wrapped && !wrapped->second.empty()) {
      requestID = wrapped->first;
      entries = wrapped->second;
    } else {
      entries = decode([&] {
                  if (data == nullptr) throw DecodeFailure("unexpected end of JSON input");
                  return list<WhitelistEntry>(data, "entries", &readWhitelistEntry);
                }).value_or(std::vector<WhitelistEntry>{});
    }
    if (h.OnWhitelistUpdate && !entries.empty()) {
      h.OnWhitelistUpdate(entries);
      ok(requestID, {{"entries", entries.size()}});
    } else {
      fail(requestID, "whitelist_update handler not registered or no entries");
    }
  } else if (type == "firewall_rule_add" || type == "firewall_rule_modify") {
    const bool add = type == "firewall_rule_add";
    const FirewallRuleFn& fn = add ? h.OnFirewallRuleAdd : h.OnFirewallRuleModify;
    if (!fn) return;
    auto rule = decode([&] { return readFirewallRule(data); });
    if (!rule) return;
    if (auto st = fn(*rule); !st) {
      logLine(fmt::format("Failed to {} firewall rule {}: {}", add ? "add" : "modify", rule->ID,
                          st.error().text()));
      return sendFirewallRuleAck(rule->ID, "failed", st.error().text());
    }
    if (add) {
      logLine(fmt::format("Added firewall rule {}: {} src={} dst={}", rule->ID, rule->Action,
                          rule->SourceIP, rule->DestinationIP));
    } else {
      logLine("Modified firewall rule " + rule->ID);
    }
    sendFirewallRuleAck(rule->ID, "synced", "");
  } else if (type == "firewall_rule_remove") {
    if (!h.OnFirewallRuleRemove) return;
    auto id = decode([&] { return str(object(data, "firewall_rule_remove"), "id"); });
    if (!id) return;
    if (auto st = h.OnFirewallRuleRemove(*id); !st) {
      return logLine(fmt::format("Failed to remove firewall rule {}: {}", *id, st.error().text()));
    }
    logLine("Removed firewall rule " + *id);
  } else if (type == "firewall_deduplicate") {
    if (!h.OnFirewallDeduplicate) return;
    auto n = h.OnFirewallDeduplicate();
    if (!n) return logLine("Failed to deduplicate firewall rules: " + n.error().text());
    if (*n >= 1) logLine(fmt::format("Deduplicated firewall rules: removed {} duplicates", *n));
  } else if (type == "firewall_status_request") {
    auto requestID =
        decode([&] { return str(object(data, "firewall_status_request"), "request_id"); });
    if (!requestID || !h.OnFirewallStatusRequest) return;
    json status = h.OnFirewallStatusRequest(*requestID);
    ordered_json m = ordered_json::object();
    m["request_id"] = *requestID;
    m["status"] = ordered_json(status);
    (void)writeMessage(core::Context::Background(), "firewall_status_response", m, false);
  } else {
    logLine("Unknown message type: " + logExcerpt(type));
  }
}

}  // namespace mirelock::cloud
