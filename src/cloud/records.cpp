/*
 * Encodes the agent's register and heartbeat requests as JSON, and decodes the platform's answers
 * into record structs. Each decoder parses the body once inside core::json::Decode, which turns
 * parse errors and shape mismatches into a failed Result. List answers go through decodeList,
 * which reads the "answer" array using one reader per record type. The readers first check that
 * the value is an object with Object, which is given the record's name, and then copy members with
 * Field. The whitelist reader is exposed in detail so that other sources reading the same record
 * use it too.
 */
#include "cloud/records.h"

#include <functional>

#include "attack/attack_json.h"
#include "cloud/json_util.h"
#include "core/json.h"

namespace mirelock::cloud {

using core::json::Field;
using core::json::Object;
using detail::json;
using detail::ordered_json;

namespace {

// T must be spelled out at each call, because a lambda does not deduce std::function<T>: template
// deduction ignores conversions.
template <typename T>
core::Result<T> decode(std::string_view body, const std::function<T(const json&)>& read) {
  return core::json::Decode([&] { return read(json::parse(body)); });
}

// Here T is deduced from the reader's function-pointer type, so callers pass only the body and the
// reader.
template <typename T>
core::Result<std::vector<T>> decodeList(std::string_view body, T (*readOne)(const json&)) {
  return decode<std::vector<T>>(
      body, [readOne](const json& j) { return core::json::ListOf<T>(j, "answer", readOne); });
}

WhitelistEntry readWhitelistEntry(const json& j) {
  return detail::ReadWhitelistEntry(Object(j, "WhitelistEntry"));
}

AttackEntry readAttackEntry(const json& j) {
  // The call only validates the value and throws on a mismatch. Its result is dropped, and the
  // members are read from j itself.
  Object(j, "AttackEntry");
  AttackEntry e;
  Field(j, "id", e.ID);
  Field(j, "source_ip", e.SourceIP);
  Field(j, "target_port", e.TargetPort);
  Field(j, "service", e.Service);
  Field(j, "attack_type", e.AttackType);
  Field(j, "was_banned", e.WasBanned);
  Field(j, "cve", e.CVE);
  Field(j, "country", e.Country);
  // This Field overload has two outputs: TimestampOffset is filled alongside Timestamp.
  Field(j, "timestamp", e.Timestamp, e.TimestampOffset);
  return e;
}

FleetBan readFleetBan(const json& j) {
  Object(j, "FleetBan");
  FleetBan b;
  Field(j, "ip", b.IP);
  Field(j, "reason", b.Reason);
  Field(j, "created_at", b.CreatedAt, b.CreatedAtOffset);
  // expires_at is read without an offset, unlike created_at.
  Field(j, "expires_at", b.ExpiresAt);
  Field(j, "permanent", b.Permanent);
  return b;
}

ThreatEntry readThreatEntry(const json& j) {
  Object(j, "ThreatEntry");
  ThreatEntry t;
  Field(j, "ip", t.IP);
  Field(j, "threat_score", t.ThreatScore);
  Field(j, "confidence", t.Confidence);
  Field(j, "attack_types", t.AttackTypes);
  Field(j, "is_botnet", t.IsBotnet);
  Field(j, "is_scanner", t.IsScanner);
  return t;
}

Agent readAgent(const json& j) {
  Object(j, "Agent");
  Agent a;
  Field(j, "id", a.ID);
  Field(j, "hostname", a.Hostname);
  Field(j, "os", a.OS);
  Field(j, "arch", a.Arch);
  Field(j, "version", a.Version);
  Field(j, "online", a.Online);
  Field(j, "last_seen", a.LastSeen, a.LastSeenOffset);
  return a;
}

FirewallRule readFirewallRule(const json& j) {
  Object(j, "FirewallRule");
  FirewallRule r;
  Field(j, "id", r.ID);
  Field(j, "action", r.Action);
  Field(j, "protocol", r.Protocol);
  Field(j, "source_ip", r.SourceIP);
  Field(j, "destination_ip", r.DestinationIP);
  Field(j, "remote_port", r.RemotePort);
  Field(j, "local_port", r.LocalPort);
  Field(j, "comment", r.Comment);
  Field(j, "expires_at", r.ExpiresAt);
  return r;
}

CustomBanner readBanner(const json& j) {
  // Banner members are read by the attack module's reader, so both modules share one definition of
  // the record.
  return attack::ReadCustomBanner(Object(j, "CustomBanner"));
}

TopThreat readTopThreat(const json& j) {
  Object(j, "TopThreat");
  TopThreat t;
  Field(j, "ip", t.IP);
  Field(j, "threat_score", t.ThreatScore);
  Field(j, "attack_count", t.AttackCount);
  Field(j, "classification", t.Classification);
  return t;
}

PermanentBanCandidate readCandidate(const json& j) {
  Object(j, "PermanentBanCandidate");
  PermanentBanCandidate c;
  Field(j, "ip", c.IP);
  Field(j, "reason", c.Reason);
  Field(j, "offense_count", c.OffenseCount);
  Field(j, "threat_score", c.ThreatScore);
  return c;
}

SubnetAnalysis readSubnet(const json& j) {
  Object(j, "SubnetAnalysis");
  SubnetAnalysis s;
  Field(j, "subnet", s.Subnet);
  Field(j, "ip_count", s.IPCount);
  Field(j, "total_attacks", s.TotalAttacks);
  Field(j, "avg_threat_score", s.AvgThreatScore);
  return s;
}

AttackPattern readPattern(const json& j) {
  Object(j, "AttackPattern");
  AttackPattern p;
  Field(j, "hour", p.Hour);
  Field(j, "count", p.Count);
  return p;
}

}  // namespace

namespace detail {

WhitelistEntry ReadWhitelistEntry(const json& object) {
  WhitelistEntry e;
  Field(object, "ip_network", e.IPNetwork);
  Field(object, "description", e.Description);
  return e;
}

}  // namespace detail

// ordered_json keeps insertion order, so the keys appear in the order written. os_version and
// firewall_backend are left out when empty.
std::string EncodeRegisterRequest(const AgentRegisterRequest& r) {
  ordered_json j;
  j["hostname"] = r.Hostname;
  j["os"] = r.OS;
  j["arch"] = r.Arch;
  if (!r.OSVersion.empty()) j["os_version"] = r.OSVersion;
  j["version"] = r.Version;
  if (!r.FirewallBackend.empty()) j["firewall_backend"] = r.FirewallBackend;
  return detail::Dump(j);
}

std::string EncodeHeartbeatRequest(const HeartbeatRequest& r) {
  ordered_json j;
  j["agent_id"] = r.AgentID;
  j["uptime"] = r.Uptime;
  j["attacks_total"] = r.TotalAttacks;
  j["bans_active"] = r.BansActive;
  // bans_total is the only counter omitted at zero. A heartbeat with BansTotal 0 and BansActive 0
  // still carries "bans_active":0.
  if (r.BansTotal != 0) j["bans_total"] = r.BansTotal;
  j["ports_no"] = r.PortsNo;
  if (!r.InternalIP.empty()) j["internal_ip"] = r.InternalIP;
  if (!r.IPv6.empty()) j["ipv6"] = r.IPv6;
  return detail::Dump(j);
}

core::Result<AgentRegisterResponse> DecodeRegisterResponse(std::string_view body) {
  return decode<AgentRegisterResponse>(body, [](const json& j) {
    Object(j, "AgentRegisterResponse");
    AgentRegisterResponse r;
    Field(j, "agent_id", r.AgentID);
    return r;
  });
}

core::Result<HeartbeatResponse> DecodeHeartbeatResponse(std::string_view body) {
  return decode<HeartbeatResponse>(body, [](const json& j) {
    Object(j, "HeartbeatResponse");
    HeartbeatResponse r;
    Field(j, "ok", r.OK);
    Field(j, "force_relogin", r.ForceRelogin);
    return r;
  });
}

core::Result<std::vector<WhitelistEntry>> DecodeWhitelist(std::string_view body) {
  return decodeList(body, &readWhitelistEntry);
}
core::Result<std::vector<AttackEntry>> DecodeAttackEntries(std::string_view body) {
  return decodeList(body, &readAttackEntry);
}
core::Result<std::vector<FleetBan>> DecodeFleetBans(std::string_view body) {
  return decodeList(body, &readFleetBan);
}
core::Result<std::vector<ThreatEntry>> DecodeThreatFeed(std::string_view body) {
  return decodeList(body, &readThreatEntry);
}
core::Result<std::vector<Agent>> DecodeAgents(std::string_view body) {
  return decodeList(body, &readAgent);
}
core::Result<std::vector<FirewallRule>> DecodeFirewallRules(std::string_view body) {
  return decodeList(body, &readFirewallRule);
}

core::Result<AIInsights> DecodeAIInsights(std::string_view body) {
  return decode<AIInsights>(body, [](const json& j) {
    Object(j, "AIInsights");
    AIInsights a;
    // Each list is read from its own key of the object, with one reader per element type.
    a.TopThreats = core::json::List<TopThreat>(j, "top_threats", &readTopThreat);
    a.PermanentBanCandidates =
        core::json::List<PermanentBanCandidate>(j, "permanent_ban_candidates", &readCandidate);
    a.SubnetAnalyses = core::json::List<SubnetAnalysis>(j, "subnet_analysis", &readSubnet);
    a.AttackPatterns = core::json::List<AttackPattern>(j, "attack_patterns", &readPattern);
    return a;
  });
}

core::Result<std::vector<CustomBanner>> DecodeBanners(std::string_view body) {
  return decode<std::vector<CustomBanner>>(body, [](const json& j) {
    // Unlike decodeList, this answer keeps its list under "banners". "banners answer" only names
    // the object in error messages.
    Object(j, "banners answer");
    return core::json::List<CustomBanner>(j, "banners", &readBanner);
  });
}

std::string FormatQueryTime(core::Time t) {
  // The zero time maps to the shared kZeroTimeText constant instead of being formatted. Any other
  // time is formatted without a fractional part, unlike the Nano format used for failover events.
  if (t == core::Time{}) return std::string(core::json::kZeroTimeText);
  return core::FormatRFC3339(t);
}

}  // namespace mirelock::cloud
