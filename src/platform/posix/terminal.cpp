#include "platform/terminal.h"

#include <unistd.h>

#include "platform/paths.h"

namespace mirelock::platform {

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

ColorFacts CurrentColorFacts() {
  ColorFacts f;
  f.NoColor = GetEnv("NO_COLOR");
  f.WTSession = GetEnv("WT_SESSION");
  f.TermProgram = GetEnv("TERM_PROGRAM");
  f.Term = GetEnv("TERM");
  f.StdoutIsTerminal = StdoutIsTerminal();
  return f;
}

bool ColorsEnabled() { return PosixColorRule(CurrentColorFacts()); }

}  // namespace mirelock::platform
