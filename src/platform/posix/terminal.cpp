/*
 * Answers whether standard output is a terminal and whether colours apply by the POSIX rule.
 */
#include "platform/terminal.h"

#include <unistd.h>

namespace mirelock::platform {

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool ColorsEnabled() { return PosixColorRule(CurrentColorFacts()); }

}  // namespace mirelock::platform
