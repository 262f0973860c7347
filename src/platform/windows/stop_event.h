// The named event through which `stop` asks an agent process to end (Windows delivers no
// signals to other processes). Windows implementations only.
#pragma once

#include <string>

#include "platform/windows/win_error.h"

namespace mirelock::platform::win {

// The event of process pid: in the global namespace, so that a console of another session can
// reach an agent that runs as a service, or else in the session's own one.
inline std::wstring stopEventName(DWORD pid, bool global) {
  return std::wstring(global ? L"Global\\" : L"Local\\") + L"mirelock-stop-" + std::to_wstring(pid);
}

// Tells the watch that this process runs as a service (before its work begins).
void serviceStarted();

// Records a stop request of the service manager as an interrupt request: it wakes the
// InterruptWatch, or the next one made, when none is alive yet.
void requestInterrupt();

}  // namespace mirelock::platform::win
