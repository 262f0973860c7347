// Duration notation: hours, minutes and seconds with unit letters (3s, 1m30s, 24h0m0s, 500ms,
// 1.5µs, 100ns), used in the configuration file, on the console, in log lines and in messages.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mirelock::core {

using Duration = std::chrono::nanoseconds;

// Writes d: "0s"; below one second the largest of ms, µs, ns giving an integer part >= 1;
// otherwise [<h>h][<m>m]<s>s with minutes always written after hours; decimal fractions with
// trailing zeros dropped; negatives prefixed with "-".
std::string FormatDuration(Duration d);

// Reads a sequence of <number>[.<fraction>]<unit> (units ns, us, µs, ms, s, m, h), optionally
// signed, or the single "0". Fails with an error naming the text for anything else, including
// a missing unit ("5", "1h30"), an unknown unit ("7d"), an empty text and overflow.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace mirelock::core
