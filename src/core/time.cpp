/*
 * Converts between Time values and text: RFC 3339 with an optional fraction and zone, and the log
 * prefix. Formatting shifts a Time by the host's offset (or zero for UTC) and splits it into civil
 * fields with ToCivil. Parsing reads the fixed-width fields with ReadDigits, then an optional
 * fraction and a zone, validates them and converts the result to a UTC instant.
 */
#include "core/time.h"

#include <fmt/format.h>

#include "os/os.h"

namespace mirelock::core {
namespace {

using namespace std::chrono;

std::string fraction(long nanos) {
  if (nanos == 0) return "";
  // Nine digits with the trailing zeros stripped: 123400000 gives ".123400000", then ".1234".
  std::string s = fmt::format(".{:09d}", nanos);
  while (s.back() == '0') s.pop_back();
  return s;
}

std::string zone(int off) {
  if (off == 0) return "Z";
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // Any part of the offset below a minute is dropped: -19800 gives "-05:30".
  return fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
}

std::string format(Time t, bool utc, bool nanos) {
  const int off = utc ? 0 : LocalOffsetSeconds(t);
  const CivilTime c = ToCivil(t, off);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", c.Year, c.Month, c.Day,
                     c.Hour, c.Minute, c.Second, nanos ? fraction(c.Nanos) : "", zone(off));
}

}  // namespace

bool ReadDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

CivilTime ToCivil(Time t, int offsetSeconds) {
  const auto shifted = t + seconds(offsetSeconds);
  // floor, not a cast, so a time before 1970 lands on the previous day with a positive time of
  // day.
  const auto day = floor<days>(shifted);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<nanoseconds>(shifted - day)};
  return CivilTime{static_cast<int>(ymd.year()),
                   static_cast<int>(unsigned(ymd.month())),
                   static_cast<int>(unsigned(ymd.day())),
                   static_cast<int>(hms.hours().count()),
                   static_cast<int>(hms.minutes().count()),
                   static_cast<int>(hms.seconds().count()),
                   static_cast<long>(hms.subseconds().count())};
}

int LocalOffsetSeconds(Time t) {
  const auto secs = floor<seconds>(t).time_since_epoch().count();
  return os::LocalUtcOffsetSeconds(static_cast<std::int64_t>(secs));
}

std::string FormatRFC3339Nano(Time t, bool utc) { return format(t, utc, true); }
std::string FormatRFC3339(Time t, bool utc) { return format(t, utc, false); }

std::string FormatLogTimestamp(Time t) {
  const CivilTime c = ToCivil(t, LocalOffsetSeconds(t));
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.Year, c.Month, c.Day, c.Hour,
                     c.Minute, c.Second);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto z = ParseRFC3339Zoned(s);
  if (!z) return Fail(z.error());
  return z->Instant;
}

Result<ZonedTime> ParseRFC3339Zoned(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("cannot parse \"{}\" as an RFC 3339 time", s)); };
  int Y, M, D, h, m, sec;
  // The 4-digit read needs at least 4 characters before s[4] is touched. The 20-character minimum
  // (date, time and "Z") then covers every fixed index through 18. A space is accepted as the
  // separator too.
  if (!ReadDigits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !ReadDigits(s, 5, 2, M) ||
      s[7] != '-' || !ReadDigits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !ReadDigits(s, 11, 2, h) || s[13] != ':' || !ReadDigits(s, 14, 2, m) || s[16] != ':' ||
      !ReadDigits(s, 17, 2, sec)) {
    return bad();
  }
  size_t p = 19;
  long nanos = 0;
  if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
    p++;
    int n = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Digits past the ninth are consumed but ignored, which truncates the value to nanoseconds.
      if (n < 9) {
        nanos = nanos * 10 + (s[p] - '0');
        n++;
      }
      p++;
    }
    if (n == 0) return bad();
    // Scales the fraction to nine places: ".5" reads n=1 and nanos=5, which becomes 500000000.
    for (; n < 9; n++) nanos *= 10;
  }
  int off = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    p++;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int oh, om;
    // The hour read proves p+3 ≤ size, the next test proves s[p+3] exists, and the minute read
    // proves all six characters exist.
    if (!ReadDigits(s, p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' ||
        !ReadDigits(s, p + 4, 2, om)) {
      return bad();
    }
    // East is positive: "-05:30" gives -19800.
    off = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return bad();
  }
  if (p != s.size()) return bad();
  const year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // sec may be 60 for a leap second; ymd.ok() rejects days such as the 30th of February.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return bad();
  // Counted in seconds first: a Time holds nanoseconds in 64 bits (about 1678 to 2262), and a
  // year outside that span must be refused, not wrapped around.
  const sys_seconds whole =
      time_point_cast<seconds>(sys_days{ymd}) + hours(h) + minutes(m) + seconds(sec) - seconds(off);
  // Subtracting the offset turns local time into UTC: 01:00 at +01:00 becomes 00:00. The bounds
  // sit one second inside the nanosecond span, so converting to nanoseconds and adding the
  // fraction cannot overflow.
  constexpr auto kMin = duration_cast<seconds>(Time::duration::min()) + seconds(1);
  constexpr auto kMax = duration_cast<seconds>(Time::duration::max()) - seconds(1);
  if (whole.time_since_epoch() < kMin || whole.time_since_epoch() > kMax) {
    return Fail(Errorf("cannot parse \"{}\" as an RFC 3339 time: out of range", s));
  }
  return ZonedTime{Time(duration_cast<nanoseconds>(whole.time_since_epoch()) + nanoseconds(nanos)),
                   off};
}

}  // namespace mirelock::core
