/*
 * Provides the terminal output helpers the commands share. The colour helpers wrap text in an
 * escape code and a reset, unless a global switch turns colour off. printText writes and flushes
 * each piece and records only the errno of the first failure. stdoutStatus reports that failure
 * later, so a command can finish printing and still end with an error. escapeControls turns
 * control characters and malformed UTF-8 into visible escapes before platform or user text reaches
 * the terminal.
 */
#include "cli/output.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "mirelock/build_settings.h"

namespace mirelock::cli {

const char* const Version = build::kVersion;

namespace {
bool colors = true;
int firstWriteErrno = 0;  // errno of the first failed write to standard output

// Keeps only the first failure. When errno was not set, EIO stands in so the failure still counts.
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
  // errno is cleared first so a value left over from an earlier call is not recorded.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) noteWriteError();
  errno = 0;
  if (std::fflush(stdout) != 0) noteWriteError();
}

// Does one last flush and checks the stream's error flag. Once an error is recorded, every later
// call returns it.
core::Status stdoutStatus() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) noteWriteError();
  if (firstWriteErrno == 0) return {};
  return core::Fail(core::Error::Wrap("write standard output", core::FromErrno(firstWriteErrno)));
}

// Cuts to `max` characters, ending in "..." when room allows. For example, ("hostname-long", 8)
// gives "hostn...". A max below 3 keeps only that many characters, and a negative max gives an
// empty string.
std::string truncate(std::string_view text, int max) {
  if (max < 0) max = 0;
  const auto limit = static_cast<size_t>(max);
  if (text.size() <= limit) return std::string(text);
  if (limit < 3) return std::string(text.substr(0, limit));
  return std::string(text.substr(0, limit - 3)) + "...";
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Printable ASCII passes through. Newline, carriage return and tab get backslash letters, and
    // other C0 controls and DEL become \xNN, so ESC turns into \x1b.
    if (c < 0x80) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // The length of a well-formed UTF-8 sequence starting here, 0 when there is none.
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // The bytes C0, C1 and F5 to FF never start a sequence, and neither does a stray continuation
    // byte. Each of them stays at n = 0 and is escaped.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    }
    // A sequence cut short by the end of the text fails here. Each following byte must have the
    // form 10xxxxxx.
    bool ok = n != 0 && i + n <= text.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
    ok = ok && !(n == 3 && cp < 0x800) && !(n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
         !(cp >= 0xD800 && cp <= 0xDFFF);
    // Only the lead byte is escaped. Scanning resumes at the next byte, so the continuation bytes
    // of a broken sequence are each escaped as \xNN as well.
    if (!ok) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (cp <= 0x9F) {
      out += fmt::format("\\u{:04x}", cp);  // C1 controls, such as the one-byte CSI
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

void printBanner(std::string_view version) {
  static constexpr std::array<std::string_view, 5> kRows = {
      "█   █  ███  ████   █████  █       ███    ████  █   █",
      "██ ██   █   █   █  █      █      █   █  █      █  █",
      "█ █ █   █   ████   ████   █      █   █  █      ███",
      "█   █   █   █  █   █      █      █   █  █      █  █",
      "█   █  ███  █   █  █████  █████   ███    ████  █   █",
  };
  // The colour code wraps the whole banner once. The version is appended after the reset, on the
  // last row.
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
  // The width is the longest command, "mirelock ports list" at 19 characters. Each description
  // starts one column after that width.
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
