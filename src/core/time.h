// Wall-clock times and their text forms.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mirelock::core {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The system's wall clock now; code that tests drive reads a core::Clock (core/clock.h).
inline Time Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// RFC 3339 with fractional seconds (trailing zeros dropped, no point when whole) and the zone
// offset, "Z" for UTC: 2026-12-15T18:16:08.1234+01:00. `utc` selects UTC instead of the
// host's local zone.
std::string FormatRFC3339Nano(Time t, bool utc = false);
// RFC 3339 without fractional seconds.
std::string FormatRFC3339(Time t, bool utc = false);
// Reads RFC 3339 ("T" or "t" separator, optional fraction of up to 9 digits, "Z" or ±hh:mm).
Result<Time> ParseRFC3339(std::string_view text);

// A point in time with the offset from UTC that its text carried, so that it can be shown in
// the zone it was given in rather than the host's.
struct ZonedTime {
  Time Instant{};
  int OffsetSeconds = 0;  // east of UTC; 0 for "Z"

  bool operator==(const ZonedTime&) const = default;
};
// ParseRFC3339, keeping the offset.
Result<ZonedTime> ParseRFC3339Zoned(std::string_view text);

// The host's local offset from UTC at t, in seconds.
int LocalOffsetSeconds(Time t);

// "YYYY/MM/DD HH:MM:SS" in local time, the log line prefix without its blank.
std::string FormatLogTimestamp(Time t);

// Reads the n decimal digits at s[pos, pos + n) into out; false when one is missing or is not
// a digit. For the fixed-width fields of time layouts.
bool ReadDigits(std::string_view s, size_t pos, size_t n, int& out);

// Civil date and time fields of t shifted by offset seconds.
struct CivilTime {
  int Year, Month, Day, Hour, Minute, Second;
  long Nanos;
};
CivilTime ToCivil(Time t, int offsetSeconds);

}  // namespace mirelock::core
