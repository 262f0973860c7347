// Fuzz target: every decoder of the platform's REST answers over the same arbitrary body.
// Besides crashes, hangs and leaks it checks the decoders' contract: a decode succeeds only on
// valid JSON, a list has one record per element, and every member that is present and not null
// has the record's type and arrives unchanged (no number read from a boolean or a fraction, no
// integer cut to fit).
//
//   fuzz_rest -dict=fuzz/rest.dict fuzz/corpus/rest
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/records.h"

namespace {

using nlohmann::json;
using namespace mirelock::cloud;

// Prints the failed condition's name to stderr and aborts, so the fuzzer keeps the input as a
// crash; the field checks below pass the member's key as that name.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
  }
}

// Treats an absent key and a null value alike, returning nullptr for both, so each check below
// expects the field's default value in either case.
const json* present(const json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() || it->is_null() ? nullptr : &*it;
}

// An absent or null member must leave the decoded string empty; otherwise the member must be a
// JSON string equal to it.
void text(const json& o, const char* key, const std::string& got) {
  const json* v = present(o, key);
  check(v == nullptr ? got.empty() : v->is_string() && v->get<std::string>() == got, key);
}
// For optional fields an absent or null member must leave the optional empty, so an empty string
// and a missing one stay distinct.
void text(const json& o, const char* key, const std::optional<std::string>& got) {
  const json* v = present(o, key);
  check(v == nullptr ? !got : v->is_string() && got && v->get<std::string>() == *got, key);
}

// Compares without narrowing: a fraction or a boolean fails is_number_integer, and nlohmann stores
// non-negative integers as unsigned, so those are compared after widening to 64 bits. Example:
// 4294967296 against a decoded int 0 compares 4294967296 with 0 and fails, catching a value cut to
// fit.
template <typename Int>
bool sameInteger(const json& v, Int got) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned()) {
    // The sign test is needed because a decoded -1 widened to uint64 becomes 18446744073709551615
    // and would otherwise match that unsigned value.
    return got >= 0 && v.get<std::uint64_t>() == static_cast<std::uint64_t>(got);
  }
  return v.get<std::int64_t>() == static_cast<std::int64_t>(got);
}
// An absent or null member requires the decoded int to be 0.
void integer(const json& o, const char* key, int got) {
  const json* v = present(o, key);
  check(v == nullptr ? got == 0 : sameInteger(*v, got), key);
}
void integer(const json& o, const char* key, const std::optional<int>& got) {
  const json* v = present(o, key);
  check(v == nullptr ? !got : got && sameInteger(*v, *got), key);
}
// Any JSON number is accepted here, integer or fraction, compared as a double; a boolean fails
// is_number.
void number(const json& o, const char* key, double got) {
  const json* v = present(o, key);
  check(v == nullptr ? got == 0 : v->is_number() && v->get<double>() == got, key);
}
void boolean(const json& o, const char* key, bool got) {
  const json* v = present(o, key);
  check(v == nullptr ? !got : v->is_boolean() && v->get<bool>() == got, key);
}
// Only the member's type is checked; the decoded time value is not compared.
void time(const json& o, const char* key) {
  const json* v = present(o, key);
  check(v == nullptr || v->is_string(), key);
}

// The elements a list decoder read: the array, or none for null.
const json& elements(const json& j) {
  // A null body counts as an empty list, so a list decoder that accepts null must return no
  // records.
  static const json kNone = json::array();
  return j.is_null() ? kNone : j;
}

template <typename T, typename CheckOne>
void checkList(const json* parsed, const mirelock::core::Result<std::vector<T>>& r,
               CheckOne checkOne) {
  // A failed decode is allowed for any body, but it must carry a message.
  if (!r) {
    check(!r.error().text().empty(), "a failure says why");
    return;
  }
  // A success on text the JSON parser rejected fails here, before parsed is dereferenced.
  check(parsed != nullptr, "decoded only from valid JSON");
  const json& list = elements(*parsed);
  // Each record is then checked against the element at the same index, so order must be kept.
  check(list.is_array() && list.size() == r->size(), "one record per element");
  for (std::size_t i = 0; i < r->size(); ++i) checkOne(list[i], (*r)[i]);
}

template <typename T, typename CheckOne>
void checkMember(const json& o, const char* key, const std::vector<T>& got, CheckOne checkOne) {
  const json* v = present(o, key);
  // An absent or null member requires the decoded vector to be empty.
  if (v == nullptr) return check(got.empty(), key);
  check(v->is_array() && v->size() == got.size(), key);
  for (std::size_t i = 0; i < got.size(); ++i) checkOne((*v)[i], got[i]);
}

}  // namespace

// Every decoder runs on the same body whether or not the others succeeded, so one input can
// exercise several contracts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  // nullptr marks a body that is not valid JSON; the object checks below test it first and abort
  // through check before any dereference.
  const json* parsed = doc.is_discarded() ? nullptr : &doc;

  // Single-object decoders are checked only when they succeed.
  if (auto r = DecodeRegisterResponse(body)) {
    check(parsed && parsed->is_object(), "register answer is an object");
    text(*parsed, "agent_id", r->AgentID);
  }
  if (auto r = DecodeHeartbeatResponse(body)) {
    check(parsed && parsed->is_object(), "heartbeat answer is an object");
    boolean(*parsed, "ok", r->OK);
    boolean(*parsed, "force_relogin", r->ForceRelogin);
  }
  checkList(parsed, DecodeWhitelist(body), [](const json& o, const WhitelistEntry& e) {
    text(o, "ip_network", e.IPNetwork);
    text(o, "description", e.Description);
  });
  checkList(parsed, DecodeAttackEntries(body), [](const json& o, const AttackEntry& e) {
    text(o, "id", e.ID);
    text(o, "source_ip", e.SourceIP);
    integer(o, "target_port", e.TargetPort);
    text(o, "service", e.Service);
    text(o, "attack_type", e.AttackType);
    boolean(o, "was_banned", e.WasBanned);
    text(o, "cve", e.CVE);
    text(o, "country", e.Country);
    time(o, "timestamp");
  });
  checkList(parsed, DecodeFleetBans(body), [](const json& o, const FleetBan& b) {
    text(o, "ip", b.IP);
    text(o, "reason", b.Reason);
    time(o, "created_at");
    time(o, "expires_at");
    // Presence must match the optional exactly: an absent or null expires_at leaves ExpiresAt
    // empty, and a present one fills it.
    check((present(o, "expires_at") != nullptr) == b.ExpiresAt.has_value(), "expires_at");
    boolean(o, "permanent", b.Permanent);
  });
  checkList(parsed, DecodeThreatFeed(body), [](const json& o, const ThreatEntry& t) {
    text(o, "ip", t.IP);
    number(o, "threat_score", t.ThreatScore);
    number(o, "confidence", t.Confidence);
    const json* types = present(o, "attack_types");
    // The whole array is compared as JSON, so element order, count and values must all match the
    // decoded list.
    check(types == nullptr ? t.AttackTypes.empty() : *types == json(t.AttackTypes), "attack_types");
    boolean(o, "is_botnet", t.IsBotnet);
    boolean(o, "is_scanner", t.IsScanner);
  });
  checkList(parsed, DecodeAgents(body), [](const json& o, const Agent& a) {
    text(o, "id", a.ID);
    text(o, "hostname", a.Hostname);
    text(o, "os", a.OS);
    text(o, "arch", a.Arch);
    text(o, "version", a.Version);
    boolean(o, "online", a.Online);
    time(o, "last_seen");
  });
  checkList(parsed, DecodeFirewallRules(body), [](const json& o, const FirewallRule& r) {
    text(o, "id", r.ID);
    text(o, "action", r.Action);
    text(o, "protocol", r.Protocol);
    text(o, "source_ip", r.SourceIP);
    text(o, "destination_ip", r.DestinationIP);
    integer(o, "remote_port", r.RemotePort);
    integer(o, "local_port", r.LocalPort);
    text(o, "comment", r.Comment);
    time(o, "expires_at");
  });
  // Banners arrive as a list inside an object, so they go through checkMember rather than
  // checkList.
  if (auto r = DecodeBanners(body)) {
    check(parsed && parsed->is_object(), "banners answer is an object");
    checkMember(*parsed, "banners", *r, [](const json& o, const CustomBanner& b) {
      integer(o, "port", b.Port);
      text(o, "service_name", b.ServiceName);
      text(o, "banner_text", b.BannerText);
    });
  }
  // Each list in the insights object is checked independently; any of them may be absent, which
  // requires the matching vector to be empty.
  if (auto r = DecodeAIInsights(body)) {
    check(parsed && parsed->is_object(), "insights answer is an object");
    checkMember(*parsed, "top_threats", r->TopThreats, [](const json& o, const TopThreat& t) {
      text(o, "ip", t.IP);
      number(o, "threat_score", t.ThreatScore);
      integer(o, "attack_count", t.AttackCount);
      text(o, "classification", t.Classification);
    });
    checkMember(*parsed, "permanent_ban_candidates", r->PermanentBanCandidates,
                [](const json& o, const PermanentBanCandidate& c) {
                  text(o, "ip", c.IP);
                  text(o, "reason", c.Reason);
                  integer(o, "offense_count", c.OffenseCount);
                  number(o, "threat_score", c.ThreatScore);
                });
    checkMember(*parsed, "subnet_analysis", r->SubnetAnalyses,
                [](const json& o, const SubnetAnalysis& s) {
                  text(o, "subnet", s.Subnet);
                  integer(o, "ip_count", s.IPCount);
                  integer(o, "total_attacks", s.TotalAttacks);
                  number(o, "avg_threat_score", s.AvgThreatScore);
                });
    checkMember(*parsed, "attack_patterns", r->AttackPatterns,
                [](const json& o, const AttackPattern& p) {
                  integer(o, "hour", p.Hour);
                  integer(o, "count", p.Count);
                });
  }
  return 0;
}
