// Console output of commands: the status lines with their coloured symbols, the colour
// functions for labels and values, and the shared blocks (logo, useful commands).
//
// Conventions: section titles and emphasised labels bold, field labels dim, commands to type
// cyan, good states green, bad states red, warnings and disabled states yellow. Everything
// goes to standard output, printError included. Escape sequences are written only while
// colours are on; Execute decides that once before any command runs. The print functions may
// be called from any thread: each writes its whole text in one call and flushes.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace mirelock::cli {

// The program's version, shown by `version` and on the logo.
extern const char* const Version;

bool colorsEnabled();
void setColorsEnabled(bool on);

inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kYellow = "\x1b[33m";
inline constexpr std::string_view kCyan = "\x1b[36m";
inline constexpr std::string_view kBlue = "\x1b[34m";
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kDim = "\x1b[2m";
inline constexpr std::string_view kReset = "\x1b[0m";

// code + text + reset while colours are on, else the text unchanged.
std::string colorize(std::string_view text, std::string_view code);
std::string green(std::string_view text);
std::string red(std::string_view text);
std::string yellow(std::string_view text);
std::string cyan(std::string_view text);
std::string blue(std::string_view text);
std::string bold(std::string_view text);
std::string dim(std::string_view text);

// Writes the symbol and a blank (both coloured with `code`), the text and a newline.
void printLine(std::string_view symbol, std::string_view code, std::string_view text);

// Status lines, fmt syntax: printSuccess("Added port {}", port).
template <typename... Args>
void printSuccess(fmt::format_string<Args...> f, Args&&... args) {
  printLine("✓", kGreen, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void printError(fmt::format_string<Args...> f, Args&&... args) {
  printLine("✗", kRed, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void printWarning(fmt::format_string<Args...> f, Args&&... args) {
  printLine("⚠", kYellow, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void printInfo(fmt::format_string<Args...> f, Args&&... args) {
  printLine("→", kCyan, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void printStep(fmt::format_string<Args...> f, Args&&... args) {
  printLine("•", kBlue, fmt::format(f, std::forward<Args>(args)...));
}

// Plain text to standard output. A failed write is remembered for stdoutStatus().
void printText(std::string_view text);

// Flushes standard output and tells whether everything written to it got out: fails with
// "write standard output: <reason>" for the first write that did not (a full disk, a closed
// descriptor). Every command's output goes through it before the exit status is chosen.
core::Status stdoutStatus();

// Fits a table column: texts longer than max bytes become their first max - 3 bytes and
// "..."; a max below 3 leaves room for no dots and cuts to max bytes.
std::string truncate(std::string_view text, int max);

// A text from outside (the platform's identifiers, versions and messages) made safe to print:
// control characters (C0, DEL, C1) and bytes that are not UTF-8 become escapes (\n, \r, \t,
// \x1b, \u009b), so that no such text can move the cursor, recolour or retitle the terminal.
// Everything else, backslashes included, stays as it is: escaping twice changes nothing.
std::string escapeControls(std::string_view text);

// The five-row logo spelling the display name, the version after its last row, then an empty
// line.
void printBanner(std::string_view version);

// "Useful commands:" and the five commands an operator needs first, descriptions aligned.
void printUsefulCommands();

}  // namespace mirelock::cli
