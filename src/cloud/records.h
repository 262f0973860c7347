// The records exchanged with the platform API and the receivers, and their JSON forms.
//
// Decoding follows the platform's contract: members a body does not carry (or carries as null)
// stay empty or zero, members a record does not have are ignored, and a member of the wrong
// type fails the decode. Points in time are RFC 3339 text; the zero time (core::Time{}) is
// written "0001-01-01T00:00:00Z" and read back from that text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "attack/banner.h"
#include "core/error.h"
#include "core/time.h"
#include "whitelist/entry.h"

namespace mirelock::cloud {

struct AgentRegisterRequest {
  std::string Hostname;         // hostname
  std::string OS;               // os
  std::string Arch;             // arch
  std::string OSVersion;        // os_version, left out when empty
  std::string Version;          // version
  std::string FirewallBackend;  // firewall_backend, left out when empty
};

struct AgentRegisterResponse {
  std::string AgentID;  // agent_id
};

struct HeartbeatRequest {
  std::string AgentID;       // agent_id
  int64_t Uptime = 0;        // uptime: whole seconds since the agent started
  int64_t TotalAttacks = 0;  // attacks_total
  int64_t BansActive = 0;    // bans_active
  int64_t BansTotal = 0;     // bans_total, left out when zero
  int PortsNo = 0;           // ports_no
  std::string InternalIP;    // internal_ip, left out when empty
  std::string IPv6;          // ipv6, left out when empty
};

struct HeartbeatResponse {
  bool OK = false;            // ok
  bool ForceRelogin = false;  // force_relogin

  bool operator==(const HeartbeatResponse&) const = default;
};

// ip_network (an address or a CIDR network) and description: the checker's own entry.
using WhitelistEntry = whitelist::Entry;

struct AttackEntry {
  std::string ID;
  std::string SourceIP;
  int TargetPort = 0;
  std::string Service;
  std::string AttackType;
  bool WasBanned = false;
  std::string CVE;
  std::string Country;
  core::Time Timestamp{};
  int TimestampOffset = 0;  // seconds east of UTC that the platform's text carried

  bool operator==(const AttackEntry&) const = default;
};

struct FleetBan {
  std::string IP;
  std::string Reason;
  core::Time CreatedAt{};
  std::optional<core::Time> ExpiresAt;  // absent: no expiry given
  bool Permanent = false;
  int CreatedAtOffset = 0;  // seconds east of UTC that the platform's text carried

  bool operator==(const FleetBan&) const = default;
};

struct ThreatEntry {
  std::string IP;
  double ThreatScore = 0;
  double Confidence = 0;
  std::vector<std::string> AttackTypes;
  bool IsBotnet = false;
  bool IsScanner = false;

  bool operator==(const ThreatEntry&) const = default;
};

// One server of the fleet.
struct Agent {
  std::string ID;
  std::string Hostname;
  std::string OS;
  std::string Arch;
  std::string Version;
  bool Online = false;
  core::Time LastSeen{};
  int LastSeenOffset = 0;  // seconds east of UTC that the platform's text carried

  bool operator==(const Agent&) const = default;
};

struct TopThreat {
  std::string IP;
  double ThreatScore = 0;
  int AttackCount = 0;
  std::string Classification;
  bool operator==(const TopThreat&) const = default;
};
struct PermanentBanCandidate {
  std::string IP;
  std::string Reason;
  int OffenseCount = 0;
  double ThreatScore = 0;
  bool operator==(const PermanentBanCandidate&) const = default;
};
struct SubnetAnalysis {
  std::string Subnet;
  int IPCount = 0;
  int TotalAttacks = 0;
  double AvgThreatScore = 0;
  bool operator==(const SubnetAnalysis&) const = default;
};
struct AttackPattern {
  int Hour = 0;
  int Count = 0;
  bool operator==(const AttackPattern&) const = default;
};

struct AIInsights {
  std::vector<TopThreat> TopThreats;                          // top_threats
  std::vector<PermanentBanCandidate> PermanentBanCandidates;  // permanent_ban_candidates
  std::vector<SubnetAnalysis> SubnetAnalyses;                 // subnet_analysis
  std::vector<AttackPattern> AttackPatterns;                  // attack_patterns

  bool operator==(const AIInsights&) const = default;
};

// A managed firewall rule as the API lists it; optional members are absent or null.
struct FirewallRule {
  std::string ID;
  std::string Action;
  std::string Protocol;
  std::optional<std::string> SourceIP;
  std::optional<std::string> DestinationIP;
  std::optional<int> RemotePort;
  std::optional<int> LocalPort;
  std::optional<std::string> Comment;
  std::optional<core::Time> ExpiresAt;

  bool operator==(const FirewallRule&) const = default;
};

// The banner commands and the banners answer carry the engine's own record.
using attack::CustomBanner;

// JSON texts of the request bodies. Text that is not valid UTF-8 is sent with U+FFFD in its
// place, so encoding never fails on what the host reports.
std::string EncodeRegisterRequest(const AgentRegisterRequest& r);
std::string EncodeHeartbeatRequest(const HeartbeatRequest& r);

// Decoders of response bodies; the error is the decoder's own (the caller adds its context).
// A list decoder accepts a JSON array or null (an empty list).
core::Result<AgentRegisterResponse> DecodeRegisterResponse(std::string_view body);
core::Result<HeartbeatResponse> DecodeHeartbeatResponse(std::string_view body);
core::Result<std::vector<WhitelistEntry>> DecodeWhitelist(std::string_view body);
core::Result<std::vector<AttackEntry>> DecodeAttackEntries(std::string_view body);
core::Result<std::vector<FleetBan>> DecodeFleetBans(std::string_view body);
core::Result<std::vector<ThreatEntry>> DecodeThreatFeed(std::string_view body);
core::Result<std::vector<Agent>> DecodeAgents(std::string_view body);
core::Result<AIInsights> DecodeAIInsights(std::string_view body);
core::Result<std::vector<FirewallRule>> DecodeFirewallRules(std::string_view body);
// The "banners" member of the banners answer.
core::Result<std::vector<CustomBanner>> DecodeBanners(std::string_view body);

// RFC 3339 in seconds with the zone offset; the zero time as "0001-01-01T00:00:00Z".
std::string FormatQueryTime(core::Time t);

}  // namespace mirelock::cloud
