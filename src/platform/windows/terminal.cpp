/*
 * Tells whether standard output is a console character device, and whether to colour output
 * according to the Windows colour rule.
 */
#include "platform/terminal.h"

#include "platform/windows/win_error.h"

namespace mirelock::platform {

bool StdoutIsTerminal() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  return GetFileType(h) == FILE_TYPE_CHAR;
}

bool ColorsEnabled() { return WindowsColorRule(CurrentColorFacts()); }

}  // namespace mirelock::platform
