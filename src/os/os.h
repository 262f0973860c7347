// The few operating-system calls the core library needs: local time zone offsets, the
// system's text for an error number, and address text conversion. This bottom layer depends on
// nothing else of the program (core is built on it; the platform layer and everything else are
// built on core), so it speaks in plain standard types.
//
// Every function is safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirelock::os {

// The local time zone's offset from UTC, in seconds east, at the instant unixSeconds (so that
// daylight-saving time counts as it did or will then). 0 when the system cannot tell.
int LocalUtcOffsetSeconds(std::int64_t unixSeconds);

// The same offset with the zone's abbreviation then in force ("CEST", "EST"; empty when the
// system has none).
struct LocalZone {
  int OffsetSeconds = 0;
  std::string Abbreviation;
};
LocalZone LocalZoneAt(std::int64_t unixSeconds);

// The system's message for an errno value, e.g. "No such file or directory".
std::string ErrnoMessage(int errnum);

// Dotted IPv4 and colon-hex IPv6 text to address bytes, by the system's strict rules
// (no leading zeros in IPv4 parts, no zone suffix); std::nullopt for anything else.
std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> ParseIPv6(std::string_view text);

// The canonical text of an address: "192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1".
std::string FormatIPv4(const std::array<std::uint8_t, 4>& addr);
std::string FormatIPv6(const std::array<std::uint8_t, 16>& addr);

}  // namespace mirelock::os
