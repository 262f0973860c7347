/*
 * Both directions work in integer nanoseconds. Formatting writes right to left into a fixed
 * buffer, fraction and smallest unit first, and adds larger units while the magnitude allows.
 * Parsing walks number-unit pairs and checks each step against the int64 maximum, so any overflow
 * fails the whole text.
 */
#include "core/duration.h"

#include <cstdint>
#include <limits>
#include <optional>

namespace mirelock::core {
namespace {

// Writes the fraction of v / 10^prec into the tail of buf (ending at w), omitting trailing
// zeros and the point itself when the fraction is zero. Returns the new write index and
// leaves v / 10^prec in v.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // `print` turns on at the first nonzero digit from the right. For v=1500000 and prec=6, five
  // zeros are skipped, "5" and "." are written and v is left as 1, giving "1.5ms".
  bool print = false;
  for (int i = 0; i < prec; i++) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  // Zero needs its own branch, because the loop below writes nothing for it.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

Error invalid(std::string_view text) { return Errorf("invalid duration \"{}\"", text); }

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[40];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  // Negation is done on the unsigned copy, so the most negative value also yields its magnitude.
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  if (neg) u = -u;

  if (u < 1000000000ULL) {
    int prec = 0;
    w--;
    buf[w] = 's';
    w--;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8; w points at the last free byte.
      buf[w] = static_cast<char>(0xB5);
      buf[--w] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    // 5400s: the nine zero fraction digits print nothing, 5400 % 60 gives "0s", 90 % 60 gives
    // "30m" and 1 gives "1h", so the result is "1h30m0s".
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", signed or not, is the only number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(invalid(orig));

  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(invalid(orig));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // The test before the multiply keeps v*10 itself from wrapping, and the test after it
      // catches an added digit that passes the int64 maximum.
      if (v > kMax / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
    }
    if (overflow) return Fail(invalid(orig));
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool stop = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
        if (stop) continue;
        // Once f would pass the limit, the remaining digits are still consumed but skipped, so an
        // arbitrarily long fraction parses.
        if (f > (kMax - 9) / 10) {  // further digits cannot change the result
          stop = true;
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Each number needs digits on at least one side of the point: ".5s" and "5.s" pass, while ".s"
    // fails.
    if (!pre && !post) return Fail(invalid(orig));
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) k++;
    if (k == 0) return Fail(Errorf("missing unit in duration \"{}\"", orig));
    const std::string_view unit = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t mult = 0;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000ULL;
    else if (unit == "m")
      mult = 60ULL * 1000000000ULL;
    else if (unit == "h")
      mult = 3600ULL * 1000000000ULL;
    else
      return Fail(Errorf("unknown unit \"{}\" in duration \"{}\"", unit, orig));

    if (v > kMax / mult) return Fail(invalid(orig));
    v *= mult;
    if (f > 0) {
      // The fraction is scaled through double and truncated: "1.5h" adds 5 * (3.6e12 / 10) =
      // 1.8e12ns to 3.6e12ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > kMax) return Fail(invalid(orig));
    }
    // Pairs add up, so "1m30s" is 60e9 + 30e9 ns, and the running sum is bounded after each pair.
    total += v;
    if (total > kMax) return Fail(invalid(orig));
  }
  const int64_t n = static_cast<int64_t>(total);
  return Duration(neg ? -n : n);
}

}  // namespace mirelock::core
