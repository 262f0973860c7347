// Dispatch of the platform's stream messages to the agent's handlers, their answers, and the
// check of the platform's answer to the authentication challenge.
#include <expected>
#include <optional>
#include <span>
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
  // An absent payload throws here, so decode() reports it like any other payload that does not
  // fit.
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
  // Example: with the member absent or "bans": null, the result is {}; "bans": {} is reported as a
  // mismatch that names "bans" and expects a list.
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
  // Absent or null bans and whitelist give empty lists rather than failing the whole message.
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
  // Any std::exception from f turns into nullopt, not only Mismatch, so a reader may reject a
  // payload by throwing anything derived from it.
  try {
    return f();
  } catch (const std::exception& e) {
    // why is written only on failure and is left untouched on success.
    if (why != nullptr) *why = e.what();
    return std::nullopt;
  }
}

// The request identifier of a command, "" when it has none or it does not decode.
std::string requestIDOf(const json* data) {
  // Read independently of the row's decoder, so a payload the decoder rejects can still be
  // answered by id. Example: {"request_id":"r1","ip":7} fails readUnban, yet this still gives
  // "r1".
  return decode([&] { return str(object(data, "request"), "request_id"); }).value_or("");
}

// A map-built object: members in ascending key order.
ordered_json sorted(json m) { return ordered_json(std::move(m)); }

struct NoPayload {};
// Ignores data and cannot fail, so handlers of rows that use it always have a Payload value.
NoPayload noPayload(const json*) { return {}; }

// The exit reason; an absent one, or one that is not text, reads as empty.
std::string readExitReason(const json* data) {
  auto o = decode([&]() -> json { return object(data, "exit"); });
  // The object and the reason are decoded separately, so both a non-object payload and a non-text
  // reason fall back to "". For example, {"reason":3} gives "", which exit then turns into
  // "exit_command". The decoder therefore never fails.
  return o ? decode([&] { return str(*o, "reason"); }).value_or("") : "";
}

struct UnbanCommand {
  std::string RequestID;  // request_id
  std::string IP;         // ip_address
};

UnbanCommand readUnban(const json* data) {
  const json& o = object(data, "unban");
  return UnbanCommand{str(o, "request_id"), str(o, "ip_address")};
}

std::vector<std::string> readAttackAck(const json* data) {
  return strList(object(data, "attack_ack"), "ids");
}

struct PortsCommand {
  std::string RequestID;   // request_id
  std::vector<int> Ports;  // ports
};

// server_id is not used, but must be text.
PortsCommand readPortsUpdate(const json* data) {
  const json& o = object(data, "ports_update");
  (void)str(o, "server_id");
  return PortsCommand{str(o, "request_id"), intList(o, "ports")};
}

json readConfigUpdate(const json* data) { return object(data, "config_update"); }

struct BannersCommand {
  std::string RequestID;              // request_id
  std::vector<CustomBanner> Banners;  // banners
};

BannersCommand readBannersUpdate(const json* data) {
  const json& o = object(data, "banners_update");
  // Absent or null banners give an empty list.
  return BannersCommand{str(o, "request_id"),
                        list<CustomBanner>(member(o, "banners"), "banners", &readBannerEntry)};
}

struct WhitelistCommand {
  std::string RequestID;                // request_id
  std::vector<WhitelistEntry> Entries;  // entries
};

// A wrapped list answers to its request_id. Otherwise (not wrapped, empty or undecodable) the
// data is read again as a bare list, which answers to no one; one that does not decode is empty.
WhitelistCommand readWhitelistUpdate(const json* data) {
  auto wrapped = decode([&] {
    const json& o = object(data, "whitelist_update");
    return WhitelistCommand{
        str(o, "request_id"),
        list<WhitelistEntry>(member(o, "entries"), "entries", &readWhitelistEntry)};
  });
  // Examples: {"request_id":"r","entries":[e]} answers to "r". A bare [e] fails the wrapped read
  // and is read as a list with no id. {"request_id":"r","entries":[]} is not accepted as wrapped,
  // then fails as a bare list because it is an object, and so yields an empty list and id "".
  if (wrapped && !wrapped->Entries.empty()) return std::move(*wrapped);
  // The fallback catches its own failure, so this decoder never throws and Payload is always set.
  return WhitelistCommand{"", decode([&] {
                                if (data == nullptr) {
                                  throw DecodeFailure("unexpected end of JSON input");
                                }
                                return list<WhitelistEntry>(data, "entries", &readWhitelistEntry);
                              }).value_or(std::vector<WhitelistEntry>{})};
}

std::string readRuleID(const json* data) { return str(object(data, "firewall_rule_remove"), "id"); }

std::string readStatusRequestID(const json* data) {
  return str(object(data, "firewall_status_request"), "request_id");
}

// The challenge answer is read where it is checked.
const json* unread(const json* data) { return data; }

// What a row's handler is given: the payload as the row's decoder read it, or why it does not
// fit; and the message's request_id read on its own ("" when absent or not text), so that a
// payload that does not decode can still be answered.
template <typename P>
struct Message {
  std::string RequestID;
  std::expected<P, std::string> Payload;
};

}  // namespace

// The table of the messages the platform sends, and what each row does with one.
struct StreamClient::Dispatch {
  // The stream client whose locks, auth state and send helpers the handlers use. A Dispatch is
  // built for each message and lives only while that message is handled.
  StreamClient& C;
  CommandHandler* H;  // null: none installed

  // Whether a row waits for the platform to have proved itself on the connection. Open rows
  // command nothing.
  enum class Guard { Authenticated, Open };

  struct Row {
    std::string_view Type;
    // The row's decoder and handler, bound together by route.
    void (*Run)(Dispatch&, const json* data);
    // Every row is guarded unless it names Guard::Open.
    Guard Needs = Guard::Authenticated;
  };

  // Reads the payload with Decode and hands it to Handle.
  template <auto Decode, auto Handle>
  static void route(Dispatch& d, const json* data) {
    using Payload = decltype(Decode(data));
    // Payload is deduced from the decoder's return type, so Handle must take a Message of exactly
    // that type or the row does not compile.
    std::string why;
    std::optional<Payload> p = decode([&] { return Decode(data); }, &why);
    // Payload starts as the failure text and is replaced on success, so a handler sees exactly one
    // of the decoded value or the reason.
    Message<Payload> m{requestIDOf(data), std::unexpected(std::move(why))};
    if (p) m.Payload = std::move(*p);
    (d.*Handle)(m);
  }

  // A pairwise check run at compile time by the static_assert below. A repeated type stops the
  // build; otherwise find would silently never reach the later row.
  static constexpr bool distinct(std::span<const Row> rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (std::size_t j = i + 1; j < rows.size(); ++j) {
        if (rows[i].Type == rows[j].Type) return false;
      }
    }
    return true;
  }

  // One row per message type: exact, case-sensitive type; how the payload is read; what is
  // done with it; and, last, the guard when the row is open.
  static std::span<const Row> table() {
    // The three Open rows are auth_response, auth_not_supported and heartbeat_ack; they carry no
    // command. Row order does not affect lookup, because types are distinct.
    static constexpr Row kRows[] = {
        {"exit", route<readExitReason, &Dispatch::exit>},
        {"unban", route<readUnban, &Dispatch::unban>},
        {"revoked", route<noPayload, &Dispatch::revoked>},
        {"upgrade", route<noPayload, &Dispatch::upgrade>},
        {"run_test", route<readRunTest, &Dispatch::runTest>},
        {"fleet_ban", route<readFleetBan, &Dispatch::fleetBan>},
        {"attack_ack", route<readAttackAck, &Dispatch::attackAck>},
        {"fleet_sync", route<readFleetSync, &Dispatch::fleetSync>},
        {"ports_update", route<readPortsUpdate, &Dispatch::portsUpdate>},
        {"report_ports", route<noPayload, &Dispatch::reportPorts>},
        {"auth_response", route<unread, &Dispatch::authResponse>, Guard::Open},
        {"auth_not_supported", route<noPayload, &Dispatch::authNotSupported>, Guard::Open},
        {"config_update", route<readConfigUpdate, &Dispatch::configUpdate>},
        {"heartbeat_ack", route<noPayload, &Dispatch::heartbeatAck>, Guard::Open},
        {"banners_update", route<readBannersUpdate, &Dispatch::bannersUpdate>},
        {"clear_all_bans", route<noPayload, &Dispatch::clearAllBans>},
        {"report_banners", route<noPayload, &Dispatch::reportBanners>},
        {"whitelist_update", route<readWhitelistUpdate, &Dispatch::whitelistUpdate>},
        {"firewall_rule_add", route<readFirewallRule, &Dispatch::firewallRuleAdd>},
        {"firewall_rule_modify", route<readFirewallRule, &Dispatch::firewallRuleModify>},
        {"firewall_rule_remove", route<readRuleID, &Dispatch::firewallRuleRemove>},
        {"firewall_deduplicate", route<noPayload, &Dispatch::firewallDeduplicate>},
        {"firewall_status_request", route<readStatusRequestID, &Dispatch::firewallStatusRequest>},
    };
    static_assert(distinct(kRows), "one row per message type");
    return kRows;
  }

  // A linear scan; nullptr means an unknown type, which handleMessage logs.
  static const Row* find(std::string_view type) {
    for (const Row& row : table()) {
      if (row.Type == type) return &row;
    }
    return nullptr;
  }

  // A json object keeps its keys sorted, and sorted() keeps that order, so unban replies as
  // {"ip":...,"status":"unbanned"}. fail sends null members together with the error text.
  void ok(const std::string& requestID, json members) {
    C.sendCommandResponse(requestID, true, sorted(std::move(members)), "");
  }
  void fail(const std::string& requestID, const std::string& text) {
    C.sendCommandResponse(requestID, false, nullptr, text);
  }

  // After a successful unban or clear-all the platform is shown the firewall as it now is.
  void pushFirewallStatus() {
    // Uses an empty request id because this push answers no request. It is sent with a background
    // context, and a send failure is ignored.
    if (H == nullptr) return;
    json status = H->onFirewallStatusRequest("");
    (void)C.SendFirewallStatusPush(core::Context::Background(), status);
  }

  void exit(const Message<std::string>& m) {
    // readExitReason never fails, so Payload always holds a value here.
    std::string reason = *m.Payload;
    if (reason.empty()) reason = "exit_command";
    C.logLine("Received exit command from platform: " + reason);
    // The acknowledgement is sent first. With no handler installed, the client closes itself.
    ok(m.RequestID, {{"status", "exiting"}});
    if (H != nullptr) {
      H->onExit(reason);
    } else {
      (void)C.Close();
    }
  }

  void unban(const Message<UnbanCommand>& m) {
    // An undecodable payload is dropped without a reply. The handler check comes after decoding so
    // its failure can name the decoded request_id.
    if (!m.Payload) return;
    const auto& [requestID, ip] = *m.Payload;
    if (H == nullptr) return fail(requestID, "unban handler not registered");
    if (auto st = H->onUnban(ip); !st) {
      C.logLine(fmt::format("Failed to unban IP {}: {}", ip, st.error().text()));
      return fail(requestID, st.error().text());
    }
    C.logLine(fmt::format("Unbanned IP {} from dashboard", ip));
    ok(requestID, {{"status", "unbanned"}, {"ip", ip}});
    pushFirewallStatus();
  }

  void revoked(const Message<NoPayload>&) {
    // Closes whether or not a handler is installed, and sends no reply.
    C.logLine("Token has been revoked. Shutting down...");
    (void)C.Close();
  }

  void upgrade(const Message<NoPayload>& m) {
    C.logLine("Received upgrade command from platform");
    ok(m.RequestID, {{"status", "upgrading"}});
    // onUpgrade runs on a task spawned by the client, after the reply. The lambda copies the
    // handler pointer, not the Dispatch, which is gone when the task runs.
    if (H != nullptr) C.spawn([h = H] { h->onUpgrade(); });
  }

  void runTest(const Message<RunTestRequest>& m) {
    if (H == nullptr) return;
    // run_test never replies. A decode failure is only logged.
    if (!m.Payload) return C.logLine("Failed to parse run_test data: " + m.Payload.error());
    const RunTestRequest& req = *m.Payload;
    C.logLine(fmt::format("Received run_test command: {} attacks over {} seconds with {} IPs",
                          req.Count, req.DurationSecs, req.IPs.size()));
    // The request is copied into the task because the Message does not outlive this call.
    C.spawn([h = H, r = req] { h->onRunTest(r); });
  }

  void fleetBan(const Message<FleetBanMessage>& m) {
    if (H == nullptr || !m.Payload) return;
    const FleetBanMessage& msg = *m.Payload;
    H->onFleetBan(msg);
    // The reply uses the request_id inside the decoded message, and none is sent when that id is
    // empty.
    if (!msg.RequestID.empty()) ok(msg.RequestID, {{"status", "applied"}, {"ip", msg.IP}});
  }

  void attackAck(const Message<std::vector<std::string>>& m) {
    // An empty id list is ignored, as are a missing handler and a bad payload.
    if (H == nullptr || !m.Payload || m.Payload->empty()) return;
    H->onAttackAck(*m.Payload);
    C.wsLog(fmt::format("WS attack_ack: marked {} attacks as synced", m.Payload->size()));
  }

  void fleetSync(const Message<FleetSyncMessage>& m) {
    // fleet_sync replies in every case: a missing handler, a decode failure with the decoder's
    // reason, or success.
    if (H == nullptr) return fail(m.RequestID, "fleet_sync handler not registered");
    if (!m.Payload) return fail(m.RequestID, m.Payload.error());
    H->onFleetSync(*m.Payload);
    ok(m.RequestID, {{"status", "synced"}});
  }

  void portsUpdate(const Message<PortsCommand>& m) {
    if (!m.Payload) return;
    const auto& [requestID, ports] = *m.Payload;
    if (H == nullptr) return fail(requestID, "ports_update handler not registered");
    C.logLine(fmt::format("Received port profile update: {} ports", ports.size()));
    // On success the reply returns the handler's result: the ports, the listening ones and the
    // failed ones.
    auto done = H->onPortsUpdate(ports);
    if (!done) return fail(requestID, done.error().text());
    ok(requestID,
       {{"ports", done->Ports}, {"listening", done->Listening}, {"failed", done->Failed}});
  }

  void reportPorts(const Message<NoPayload>& m) {
    if (H == nullptr) return fail(m.RequestID, "report_ports handler not registered");
    PortsReport report = H->onReportPorts();
    // Active and Failed are optional. An absent one is counted as 0 in the log and sent as JSON
    // null, not as an empty list or object.
    const std::size_t active = report.Active ? report.Active->size() : 0;
    const std::size_t failed = report.Failed ? report.Failed->size() : 0;
    C.logLine(fmt::format("Reporting ports: {} active, {} failed", active, failed));
    json started = report.Active ? json(*report.Active) : json(nullptr);
    json refused = nullptr;
    if (report.Failed) {
      refused = json::object();
      // JSON object keys are text, so {8080: "in use"} is sent as {"8080": "in use"}.
      for (const auto& [port, why] : *report.Failed) refused[std::to_string(port)] = why;
    }
    ok(m.RequestID, {{"trap_started", std::move(started)}, {"trap_refused", std::move(refused)}});
  }

  // unread never fails, so Payload holds the raw data pointer, which may be null;
  // handleAuthResponse decodes it.
  void authResponse(const Message<const json*>& m) { C.handleAuthResponse(*m.Payload); }

  void authNotSupported(const Message<NoPayload>&) {
    {
      // Drops the pending challenge and its deadline under mu_ and leaves authenticated_
      // unchanged.
      std::lock_guard lock(C.mu_);
      C.pendingAuthNonce_.clear();
      C.setAuthDeadlineLocked(std::nullopt);
    }
  }

  void configUpdate(const Message<json>& m) {
    // A missing handler or an undecodable payload is ignored without a reply.
    if (H == nullptr || !m.Payload) return;
    H->onConfigUpdate(*m.Payload);
  }

  // Nothing to do: the platform saw the heartbeat.
  void heartbeatAck(const Message<NoPayload>&) {}

  void bannersUpdate(const Message<BannersCommand>& m) {
    if (!m.Payload) return;
    const auto& [requestID, banners] = *m.Payload;
    if (H == nullptr) return fail(requestID, "banners_update handler not registered");
    C.logLine(fmt::format("Received banners update: {} banners", banners.size()));
    H->onBannersUpdate(banners);
    // The reply reports only how many banners were applied.
    ok(requestID, {{"banners", banners.size()}});
  }

  void clearAllBans(const Message<NoPayload>& m) {
    if (H == nullptr) return fail(m.RequestID, "clear_all_bans handler not registered");
    auto n = H->onClearAllBans();
    if (!n) {
      C.logLine("Failed to clear all bans: " + n.error().text());
      return fail(m.RequestID, n.error().text());
    }
    C.logLine(fmt::format("Cleared {} bans from dashboard", *n));
    ok(m.RequestID, {{"cleared", *n}});
    pushFirewallStatus();
  }

  void reportBanners(const Message<NoPayload>& m) {
    if (H == nullptr) return fail(m.RequestID, "report_banners handler not registered");
    auto banners = H->onReportBanners();
    C.logLine(fmt::format("Reporting banners: {} custom banners", banners ? banners->size() : 0));
    // Null rather than an empty array when the handler has no list. The reply is built as
    // ordered_json directly, bypassing ok(), so the banners keep their serialized key order.
    ordered_json list = nullptr;
    if (banners) {
      list = ordered_json::array();
      for (const auto& b : *banners) list.push_back(attack::CustomBannerToJSON(b));
    }
    ordered_json members = ordered_json::object();
    members["banners"] = std::move(list);
    C.sendCommandResponse(m.RequestID, true, members, "");
  }

  void whitelistUpdate(const Message<WhitelistCommand>& m) {
    // The whitelist decoder never fails, so Payload is always set. Empty entries fail whether the
    // handler is missing or the data held none.
    const auto& [requestID, entries] = *m.Payload;
    if (H != nullptr && !entries.empty()) {
      H->onWhitelistUpdate(entries);
      ok(requestID, {{"entries", entries.size()}});
    } else {
      fail(requestID, "whitelist_update handler not registered or no entries");
    }
  }

  void firewallRuleAdd(const Message<FirewallRuleMessage>& m) { applyRule(m, true); }
  void firewallRuleModify(const Message<FirewallRuleMessage>& m) { applyRule(m, false); }

  void applyRule(const Message<FirewallRuleMessage>& m, bool add) {
    // A missing handler or an undecodable rule is ignored. Outcomes go back as rule acks keyed by
    // rule id ("synced", or "failed" with the error), not as command responses.
    if (H == nullptr || !m.Payload) return;
    const FirewallRuleMessage& rule = *m.Payload;
    if (auto st = add ? H->onFirewallRuleAdd(rule) : H->onFirewallRuleModify(rule); !st) {
      C.logLine(fmt::format("Failed to {} firewall rule {}: {}", add ? "add" : "modify", rule.ID,
                            st.error().text()));
      return C.sendFirewallRuleAck(rule.ID, "failed", st.error().text());
    }
    if (add) {
      C.logLine(fmt::format("Added firewall rule {}: {} src={} dst={}", rule.ID, rule.Action,
                            rule.SourceIP, rule.DestinationIP));
    } else {
      C.logLine("Modified firewall rule " + rule.ID);
    }
    C.sendFirewallRuleAck(rule.ID, "synced", "");
  }

  void firewallRuleRemove(const Message<std::string>& m) {
    if (H == nullptr || !m.Payload) return;
    const std::string& id = *m.Payload;
    // Remove sends no ack either way; success and failure are only logged.
    if (auto st = H->onFirewallRuleRemove(id); !st) {
      return C.logLine(fmt::format("Failed to remove firewall rule {}: {}", id, st.error().text()));
    }
    C.logLine("Removed firewall rule " + id);
  }

  void firewallDeduplicate(const Message<NoPayload>&) {
    if (H == nullptr) return;
    auto n = H->onFirewallDeduplicate();
    if (!n) return C.logLine("Failed to deduplicate firewall rules: " + n.error().text());
    // Logs only when at least one duplicate was removed.
    if (*n >= 1) C.logLine(fmt::format("Deduplicated firewall rules: removed {} duplicates", *n));
  }

  void firewallStatusRequest(const Message<std::string>& m) {
    if (H == nullptr || !m.Payload) return;
    const std::string& requestID = *m.Payload;
    // Answered with its own firewall_status_response message, not a command response. The write's
    // result is ignored.
    json status = H->onFirewallStatusRequest(requestID);
    ordered_json members = ordered_json::object();
    members["request_id"] = requestID;
    members["status"] = ordered_json(status);
    (void)C.writeMessage(core::Context::Background(), "firewall_status_response", members, false);
  }
};

std::vector<MessageType> StreamClient::MessageTypes() {
  std::vector<MessageType> out;
  // Lists the table in row order, with whether each type needs the platform to be authenticated.
  for (const Dispatch::Row& row : Dispatch::table()) {
    out.push_back(MessageType{row.Type, row.Needs == Dispatch::Guard::Authenticated});
  }
  return out;
}

void StreamClient::handleAuthResponse(const json* data) {
  std::string nonce;
  {
    std::lock_guard lock(mu_);
    // The nonce is taken and cleared in one step under the lock, so each challenge is answered at
    // most once. A second auth_response finds no nonce, and a failed verification also leaves none
    // pending.
    nonce = std::exchange(pendingAuthNonce_, {});
    setAuthDeadlineLocked(std::nullopt);
  }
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
        // When the certificate is absent, Cert stays default-constructed and goes to verification
        // as it is. A present certificate that does not parse fails the whole answer.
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
  // Checked against the nonce this client issued and the CA key text it holds.
  auto st = signing::VerifyPlatformChallenge(answer->Cert, answer->Signature, nonce,
                                             answer->AgentID, answer->Timestamp, caKeyText_);
  if (!st) {
    logLine("Platform authentication failed: " + st.error().text());
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Set only after verification succeeds, under the same mutex that guards the nonce.
    authenticated_ = true;
  }
  wsLog("WS AUTH platform authenticated (cert=" + answer->Cert.KeyID + ")");
}

void StreamClient::handleMessage(const std::string& type, const json* data,
                                 const std::string& raw) {
  // Every message is logged raw before lookup, unknown types included.
  wsLog("<<< RECV: ", raw);
  const Dispatch::Row* row = Dispatch::find(type);
  if (row == nullptr) return logLine("Unknown message type: " + logExcerpt(type));
  // commands_ may be null, and each handler checks H itself.
  Dispatch dispatch{*this, commands_};
  // With a CA key in effect nothing the platform commands is done before it has proved itself
  // on this connection: a forged receiver must not unban, stop or reconfigure the agent, nor
  // mark undelivered records as delivered.
  if (row->Needs == Dispatch::Guard::Authenticated && !caKeyText_.empty() &&
      !PlatformAuthenticated()) {
    logLine("Refused " + type + " from platform: platform not authenticated");
    // The refusal answers with the request_id read on its own, because the row's decoder never
    // runs. With an empty caKeyText_, no row is refused here.
    return dispatch.fail(requestIDOf(data), "platform not authenticated");
  }
  // Decodes the payload and calls the row's handler. Reader failures are already caught inside
  // route and arrive as the Message's error.
  row->Run(dispatch, data);
}

}  // namespace mirelock::cloud
