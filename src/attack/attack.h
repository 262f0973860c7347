// The record of one captured connection, shared by the engine, the agent's pipeline, the ban
// manager, the local store and the platform client. Plain data: safe to copy and to hand
// between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace mirelock::attack {

// Login name and password typed at a fake login prompt. JSON: {"username", "password"}, each
// left out when empty (a record may carry an empty object).
struct Credentials {
  std::string Username;
  std::string Password;

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// A published vulnerability and the expression that recognises it in a payload. JSON keys, in
// order and never omitted: cve_id, name, pattern, severity, cvss_score.
struct CVESignature {
  std::string CVEID;
  std::string Name;
  std::string Pattern;  // RE2 syntax, matched case-insensitively
  std::string Severity;
  double CVSSScore = 0;

  friend bool operator==(const CVESignature&, const CVESignature&) = default;
};

// JSON keys in this order: id, timestamp, source_ip, source_port (omitted when 0),
// target_port, service, attack_type, payload_hex, payload_ascii (each omitted when empty),
// payload_size (omitted when 0), credentials (omitted when absent), commands, exploits,
// banner_sent, cve_matches (each omitted when empty), duration (omitted when 0), was_banned,
// is_test (omitted when false).
struct Attack {
  std::string ID;          // version-4 UUID, lower-case
  core::Time Timestamp{};  // when the connection was accepted; written in the local zone
  std::string SourceIP;    // dotted IPv4 or shortest IPv6
  int SourcePort = 0;
  int TargetPort = 0;
  std::string Service;       // GetServiceName(TargetPort)
  std::string AttackType;    // empty for an empty payload
  std::string PayloadHex;    // lower-case, two digits per byte
  std::string PayloadASCII;  // sanitizeASCII(payload)
  int PayloadSize = 0;
  std::optional<attack::Credentials> Credentials;
  std::vector<std::string> Commands;
  std::vector<std::string> Exploits;
  std::string BannerSent;
  std::vector<CVESignature> CVEMatches;
  double Duration = 0;  // seconds from acceptance to the building of the record
  bool WasBanned = false;
  bool IsTest = false;

  friend bool operator==(const Attack&, const Attack&) = default;
};

// The record's JSON text (compact, keys and omissions as above; times in RFC 3339 with up to
// nine fractional digits in the host's local zone; floats in their shortest round-trip form;
// bytes that are not valid UTF-8 written as U+FFFD). Never fails.
std::string MarshalAttack(const Attack& attack);
// Reads the JSON form back. Missing keys leave their fields at the zero value; a value of the
// wrong type or a malformed time is an error.
core::Result<Attack> UnmarshalAttack(std::string_view json);

// {"username":..,"password":..} with empty members left out; invalid UTF-8 as U+FFFD.
std::string MarshalCredentials(const Credentials& creds);
core::Result<Credentials> UnmarshalCredentials(std::string_view json);

// A JSON array of strings (invalid UTF-8 as U+FFFD), and back.
std::string MarshalStringList(const std::vector<std::string>& list);
core::Result<std::vector<std::string>> UnmarshalStringList(std::string_view json);

// Text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD (one per
// byte); valid text is returned unchanged.
std::string ToValidUTF8(std::string_view text);

// A random version-4 UUID from the CSPRNG: 36 characters, lower-case hexadecimal with
// hyphens.
std::string NewUUID();

}  // namespace mirelock::attack
