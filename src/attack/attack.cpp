/*
 * Converts the attack record and its parts to and from JSON. Writers build ordered_json so keys
 * keep their order, pass every string through ToValidUTF8 so a dump cannot fail, and print whole
 * floats without a fraction. Readers take parsed JSON and use the shared core::json Field reader,
 * and catchJSON turns anything it throws into a failed Result. The Marshal and Unmarshal functions
 * wrap these around dump and a non-throwing parse, and NewUUID builds record identifiers from
 * OpenSSL's random bytes.
 */
#include "attack/attack.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "attack/attack_json.h"
#include "attack/utf8.h"
#include "core/json.h"

namespace mirelock::attack {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The record's decoders read members with the shared reader; what it throws stops here.
template <typename F>
auto catchJSON(F&& f) -> decltype(f()) {
  // Any std::exception from the reader, such as a type mismatch, becomes a failure carrying
  // core::json::DecodeError, so callers see a Result instead of an exception.
  try {
    return f();
  } catch (const std::exception& e) {
    return core::Fail(core::json::DecodeError(e));
  }
}

core::Result<json> parseJSON(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value rather than throwing.
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return core::Fail("invalid JSON");
  return value;
}

using core::json::Field;

// A float in the shortest form that reads back to the same value: the JSON library writes a
// whole value with ".0" (10.0), so those go out as integers. Below 1e15 every whole double is
// exact as an integer and the library's own form would have no exponent either.
ordered_json floatJSON(double v) {
  // 10.0 becomes 10 and 7.5 stays a float. -0.0 stays a float to keep its sign, and values of 1e15
  // or beyond, NaN and infinities are left to the library.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15 &&
      !(v == 0 && std::signbit(v))) {
    return static_cast<std::int64_t>(v);
  }
  return v;
}

}  // namespace

std::string ToValidUTF8(std::string_view text) {
  if (utf8::Valid(text)) return std::string(text);
  std::string out;
  // The eight bytes are slack, since each replaced byte grows from one to three.
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = utf8::SequenceLength(text, i);
    // A zero length marks the byte at i as not starting a valid sequence: it becomes one U+FFFD
    // and the scan moves on by one byte, so a, an invalid byte and b give a, U+FFFD, b.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // Without a working CSPRNG no identifier can be trusted to be unique.
    fmt::print(stderr, "fatal: random source failed\n");
    std::abort();
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups, 36 characters in all.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

ordered_json CredentialsToJSON(const Credentials& creds) {
  ordered_json j = ordered_json::object();
  // Empty members are omitted, so an empty Credentials writes {}.
  if (!creds.Username.empty()) j["username"] = ToValidUTF8(creds.Username);
  if (!creds.Password.empty()) j["password"] = ToValidUTF8(creds.Password);
  return j;
}

core::Result<Credentials> CredentialsFromJSON(const json& value) {
  return catchJSON([&]() -> core::Result<Credentials> {
    core::json::Object(value, "credentials");
    Credentials c;
    Field(value, "username", c.Username);
    Field(value, "password", c.Password);
    return c;
  });
}

ordered_json CVESignatureToJSON(const CVESignature& sig) {
  ordered_json j = ordered_json::object();
  j["cve_id"] = ToValidUTF8(sig.CVEID);
  j["name"] = ToValidUTF8(sig.Name);
  j["pattern"] = ToValidUTF8(sig.Pattern);
  j["severity"] = ToValidUTF8(sig.Severity);
  // A score of 9.0 is written as 9.
  j["cvss_score"] = floatJSON(sig.CVSSScore);
  return j;
}

core::Result<CVESignature> CVESignatureFromJSON(const json& value) {
  return catchJSON([&]() -> core::Result<CVESignature> {
    core::json::Object(value, "CVE signature");
    CVESignature s;
    Field(value, "cve_id", s.CVEID);
    Field(value, "name", s.Name);
    Field(value, "pattern", s.Pattern);
    Field(value, "severity", s.Severity);
    Field(value, "cvss_score", s.CVSSScore);
    return s;
  });
}

void AppendAttackJSON(const Attack& a, ordered_json& j) {
  // A null target is turned into an object before keys are added.
  if (j.is_null()) j = ordered_json::object();
  auto strings = [](const std::vector<std::string>& list) {
    ordered_json arr = ordered_json::array();
    for (const std::string& s : list) arr.push_back(ToValidUTF8(s));
    return arr;
  };
  j["id"] = ToValidUTF8(a.ID);
  j["timestamp"] = core::FormatRFC3339Nano(a.Timestamp);
  j["source_ip"] = ToValidUTF8(a.SourceIP);
  // Omitted keys read back in AttackFromJSON as zero or empty fields, the values they were omitted
  // for.
  if (a.SourcePort != 0) j["source_port"] = a.SourcePort;
  j["target_port"] = a.TargetPort;
  j["service"] = ToValidUTF8(a.Service);
  if (!a.AttackType.empty()) j["attack_type"] = ToValidUTF8(a.AttackType);
  if (!a.PayloadHex.empty()) j["payload_hex"] = ToValidUTF8(a.PayloadHex);
  if (!a.PayloadASCII.empty()) j["payload_ascii"] = ToValidUTF8(a.PayloadASCII);
  if (a.PayloadSize != 0) j["payload_size"] = a.PayloadSize;
  if (a.Credentials) j["credentials"] = CredentialsToJSON(*a.Credentials);
  if (!a.Commands.empty()) j["commands"] = strings(a.Commands);
  if (!a.Exploits.empty()) j["exploits"] = strings(a.Exploits);
  if (!a.BannerSent.empty()) j["banner_sent"] = ToValidUTF8(a.BannerSent);
  if (!a.CVEMatches.empty()) {
    ordered_json arr = ordered_json::array();
    for (const CVESignature& s : a.CVEMatches) arr.push_back(CVESignatureToJSON(s));
    j["cve_matches"] = std::move(arr);
  }
  if (a.Duration != 0) j["duration"] = floatJSON(a.Duration);
  // was_banned is always written, even when false.
  j["was_banned"] = a.WasBanned;
  if (a.IsTest) j["is_test"] = true;
}

ordered_json AttackToJSON(const Attack& attack) {
  ordered_json j = ordered_json::object();
  AppendAttackJSON(attack, j);
  return j;
}

core::Result<Attack> AttackFromJSON(const json& value) {
  return catchJSON([&]() -> core::Result<Attack> {
    core::json::Object(value, "attack");
    Attack a;
    Field(value, "id", a.ID);
    // A missing or null timestamp leaves the zero time. A non-string throws inside Read, and a
    // string that is not RFC 3339 returns a wrapped error.
    if (auto it = value.find("timestamp"); it != value.end() && !it->is_null()) {
      std::string text;
      core::json::Read(*it, "timestamp", text);
      auto t = core::ParseRFC3339(text);
      if (!t) return core::Fail(core::Error::Wrap("invalid timestamp", t.error()));
      a.Timestamp = *t;
    }
    Field(value, "source_ip", a.SourceIP);
    Field(value, "source_port", a.SourcePort);
    Field(value, "target_port", a.TargetPort);
    Field(value, "service", a.Service);
    Field(value, "attack_type", a.AttackType);
    Field(value, "payload_hex", a.PayloadHex);
    Field(value, "payload_ascii", a.PayloadASCII);
    Field(value, "payload_size", a.PayloadSize);
    // A null or missing value leaves Credentials unset; any object, even {}, sets it, matching the
    // writer that emits {} for empty credentials.
    if (auto it = value.find("credentials"); it != value.end() && !it->is_null()) {
      auto c = CredentialsFromJSON(*it);
      if (!c) return core::Fail(c.error());
      a.Credentials = std::move(*c);
    }
    Field(value, "commands", a.Commands);
    Field(value, "exploits", a.Exploits);
    Field(value, "banner_sent", a.BannerSent);
    if (auto it = value.find("cve_matches"); it != value.end() && !it->is_null()) {
      // The mismatch throw is caught by catchJSON, and the first signature that fails to decode
      // ends the whole read with its error.
      if (!it->is_array()) core::json::ThrowMismatch(*it, "cve_matches", "a list");
      for (const json& e : *it) {
        auto s = CVESignatureFromJSON(e);
        if (!s) return core::Fail(s.error());
        a.CVEMatches.push_back(std::move(*s));
      }
    }
    Field(value, "duration", a.Duration);
    Field(value, "was_banned", a.WasBanned);
    Field(value, "is_test", a.IsTest);
    return a;
  });
}

CustomBanner ReadCustomBanner(const json& object) {
  CustomBanner b;
  Field(object, "port", b.Port);
  Field(object, "service_name", b.ServiceName);
  Field(object, "banner_text", b.BannerText);
  return b;
}

ordered_json CustomBannerToJSON(const CustomBanner& banner) {
  ordered_json o = ordered_json::object();
  o["port"] = banner.Port;
  o["service_name"] = banner.ServiceName;
  o["banner_text"] = banner.BannerText;
  return o;
}

std::string MarshalAttack(const Attack& attack) { return AttackToJSON(attack).dump(); }

core::Result<Attack> UnmarshalAttack(std::string_view text) {
  // A parse failure returns the "invalid JSON" error before any decoding.
  auto value = parseJSON(text);
  if (!value) return core::Fail(value.error());
  return AttackFromJSON(*value);
}

// Has no error path, because CredentialsToJSON already replaced invalid UTF-8.
std::string MarshalCredentials(const Credentials& creds) { return CredentialsToJSON(creds).dump(); }

core::Result<Credentials> UnmarshalCredentials(std::string_view text) {
  auto value = parseJSON(text);
  if (!value) return core::Fail(value.error());
  return CredentialsFromJSON(*value);
}

std::string MarshalStringList(const std::vector<std::string>& list) {
  ordered_json arr = ordered_json::array();
  for (const std::string& s : list) arr.push_back(ToValidUTF8(s));
  return arr.dump();
}

core::Result<std::vector<std::string>> UnmarshalStringList(std::string_view text) {
  auto value = parseJSON(text);
  if (!value) return core::Fail(value.error());
  return catchJSON([&]() -> core::Result<std::vector<std::string>> {
    // JSON null reads as an empty list; anything other than an array of strings throws and becomes
    // a failure.
    if (value->is_null()) return std::vector<std::string>{};
    return value->get<std::vector<std::string>>();
  });
}

}  // namespace mirelock::attack
