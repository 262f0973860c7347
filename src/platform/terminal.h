// Whether console output is a terminal, and whether it gets colour escape sequences.
//
// The decision is a pure function of a few facts (ColorFacts) so that each platform's rule can
// be checked anywhere; ColorsEnabled() gathers the real facts and applies this platform's rule.
#pragma once

#include <optional>
#include <string>

namespace mirelock::platform {

struct ColorFacts {
  // Environment variables as the process sees them; std::nullopt when unset.
  std::optional<std::string> NoColor;      // NO_COLOR
  std::optional<std::string> WTSession;    // WT_SESSION (Windows Terminal)
  std::optional<std::string> TermProgram;  // TERM_PROGRAM
  std::optional<std::string> Term;         // TERM
  // Standard output is a terminal (Windows: a character device). False when its status
  // cannot be obtained.
  bool StdoutIsTerminal = false;
};

// The Windows rule: colours only in Windows Terminal (WT_SESSION not empty) or VS Code
// (TERM_PROGRAM exactly "vscode"), and never when NO_COLOR is not empty or standard output is
// not a character device.
bool WindowsColorRule(const ColorFacts& facts);

// The POSIX rule: colours when standard output is a terminal and TERM is not "dumb", never
// when NO_COLOR is not empty.
bool PosixColorRule(const ColorFacts& facts);

// True when standard output is a terminal (Windows: a character device); false when it is a
// pipe or a file, or when its status cannot be obtained.
bool StdoutIsTerminal();

// The facts of this process: its environment and its standard output.
ColorFacts CurrentColorFacts();

// This platform's rule applied to this process's facts. Meant to be called once at start-up.
bool ColorsEnabled();

}  // namespace mirelock::platform
