// The process's standard log: lines on stderr prefixed with "YYYY/MM/DD HH:MM:SS " in local
// time, and in the log file too when one is set. No levels: warnings begin "Warning: ".
// Lines beginning "[DEBUG]" are written only when MIRELOCK_DEBUG is exactly "1". Safe to call
// from any thread; lines are never interleaved.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace mirelock::core {

void Log(std::string_view line);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

// True when MIRELOCK_DEBUG is exactly "1".
bool DebugEnabled();

// Writes "[DEBUG] " + text when debugging is on; the text is not formatted otherwise.
template <typename... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (DebugEnabled()) Log("[DEBUG] " + fmt::format(f, std::forward<Args>(args)...));
}

// What stands in a log line or an error text for a credential.
inline constexpr std::string_view kSecretMask = "[masked]";

// text with every occurrence of secret replaced by kSecretMask (text as it is when secret is
// empty). For anything that may quote what a request carried or an answer echoed.
std::string MaskSecret(std::string_view text, std::string_view secret);

// Appends log lines to `path` as well (empty: stderr only). A file that cannot be opened gives
// one warning on stderr and logging goes on without it.
void SetLogFile(const std::string& path);

// Test hook: every line (with its prefix and no line end) also goes to `capture`; an empty
// function removes it.
void SetLogCapture(std::function<void(const std::string&)> capture);

}  // namespace mirelock::core
