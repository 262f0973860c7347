#include "cli/output.h"

#include <array>
#include <cerrno>
#include <cstdio>

#include "mirelock/build_settings.h"

namespace mirelock::cli {

const char* const Version = build::kVersion;

namespace {
bool colors = true;
int firstWriteErrno = 0;  // errno of the first failed write to standard output

void noteWriteError() {
  if (firstWriteErrno == 0) firstWriteErrno = errno != 0 ? errno : EIO;
}
}  // namespace

bool colorsEnabled() { return colors; }
void setColorsEnabled(bool on) { colors = on; }

std::string colorize(std::string_view text, std::string_view code) {
  if (!colors) return std::string(text);
  std::string out;
  out.reserve(code.size() + text.size() + kReset.size());
  out.append(code).append(text).append(kReset);
  return out;
}

std::string green(std::string_view text) { return colorize(text, kGreen); }
std::string red(std::string_view text) { return colorize(text, kRed); }
std::string yellow(std::string_view text) { return colorize(text, kYellow); }
std::string cyan(std::string_view text) { return colorize(text, kCyan); }
std::string blue(std::string_view text) { return colorize(text, kBlue); }
std::string bold(std::string_view text) { return colorize(text, kBold); }
std::string dim(std::string_view text) { return colorize(text, kDim); }

void printLine(std::string_view symbol, std::string_view code, std::string_view text) {
  std::string prefix(symbol);
  prefix += ' ';
  printText(colorize(prefix, code) + std::string(text) + "\n");
}

void printText(std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) noteWriteError();
  errno = 0;
  if (std::fflush(stdout) != 0) noteWriteError();
}

core::Status stdoutStatus() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) noteWriteError();
  if (firstWriteErrno == 0) return {};
  return core::Fail(core::Error::Wrap("write standard output", core::FromErrno(firstWriteErrno)));
}

std::string truncate(std::string_view text, int max) {
  if (max < 0) max = 0;
  const auto limit = static_cast<size_t>(max);
  if (text.size() <= limit) return std::string(text);
  if (limit < 3) return std::string(text.substr(0, limit));
  return std::string(text.substr(0, limit - 3)) + "...";
}

void printBanner(std::string_view version) {
  static constexpr std::array<std::string_view, 5> kRows = {
      "█   █  ███  ████   █████  █       ███    ████  █   █",
      "██ ██   █   █   █  █      █      █   █  █      █  █",
      "█ █ █   █   ████   ████   █      █   █  █      ███",
      "█   █   █   █  █   █      █      █   █  █      █  █",
      "█   █  ███  █   █  █████  █████   ███    ████  █   █",
  };
  std::string out = colors ? std::string(kCyan) : std::string();
  for (size_t i = 0; i < kRows.size(); ++i) {
    out += kRows[i];
    if (i + 1 < kRows.size()) out += '\n';
  }
  if (colors) out += kReset;
  out += "  ";
  out += version;
  out += "\n\n";
  printText(out);
}

void printUsefulCommands() {
  struct Entry {
    std::string_view Command;
    std::string_view Description;
  };
  static constexpr std::array<Entry, 5> kCommands = {{
      {"mirelock start", "Start the honeypot agent"},
      {"mirelock stop", "Stop the running agent"},
      {"mirelock status", "Show current status"},
      {"mirelock ports list", "List monitored ports"},
      {"mirelock help", "Show all available commands"},
  }};
  size_t width = 0;
  for (const Entry& e : kCommands) width = std::max(width, e.Command.size());
  std::string out = bold("Useful commands:") + "\n\n";
  for (const Entry& e : kCommands) {
    out += "  " + cyan(e.Command) + std::string(width - e.Command.size() + 1, ' ') +
           dim(e.Description) + "\n";
  }
  out += "\n";
  printText(out);
}

}  // namespace mirelock::cli
