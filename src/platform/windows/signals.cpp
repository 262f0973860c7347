#include "platform/signals.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>

#include "platform/windows/stop_event.h"
#include "platform/windows/win_error.h"
// After windows.h, which it needs.
#include <sddl.h>

namespace mirelock::platform {
namespace {

std::atomic<bool> inUse{false};
std::atomic<bool> requested{false};
// A stop request of the service manager that came before any watch was made.
std::atomic<bool> pendingRequest{false};
// Set while this process runs as a service, whose manager's requests need no handler here.
std::atomic<bool> serviceRunning{false};
std::atomic<HANDLE> wakeEvent{nullptr};
// Set by `stop` from another process; see stop_event.h.
HANDLE stopEvent = nullptr;
bool consoleHandler = false;

BOOL WINAPI onControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      requested.store(true);
      SetEvent(wakeEvent.load());
      return TRUE;
    default:
      return FALSE;
  }
}

// The text form of this process's user, e.g. "S-1-5-21-...-1001"; empty when unknown.
std::wstring currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::wstring out;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(user->User.Sid, &text)) {
      out = text;
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return out;
}

// The stop event of this process, which only this process's user, administrators and the
// system account may open: anyone else setting it would end the agent. A name that is taken
// already is not used, since its holder chose who may set it. Null when neither namespace has
// one for us (then only console requests reach the agent).
HANDLE createStopEvent() {
  const std::wstring sid = currentUserSid();
  if (sid.empty()) return nullptr;
  const std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return nullptr;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE ev = nullptr;
  // The global namespace needs a privilege that services and administrators have.
  for (const bool global : {true, false}) {
    const std::wstring name = win::stopEventName(GetCurrentProcessId(), global);
    HANDLE h = CreateEventW(&sa, TRUE, FALSE, name.c_str());
    if (h != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
      CloseHandle(h);
      h = nullptr;
    }
    if (h != nullptr) {
      ev = h;
      break;
    }
  }
  LocalFree(sd);
  return ev;
}

bool stopEventSet() {
  return stopEvent != nullptr && WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0;
}

}  // namespace

namespace win {

void serviceStarted() { serviceRunning.store(true); }

void requestInterrupt() {
  pendingRequest.store(true);
  requested.store(true);
  if (HANDLE ev = wakeEvent.load()) SetEvent(ev);
}

}  // namespace win

InterruptWatch::InterruptWatch() {
  if (inUse.exchange(true)) return;
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake == nullptr) {
    inUse = false;
    return;
  }
  requested = pendingRequest.load();
  wakeEvent = wake;
  // A process without a console (a service) may have no console handler; the stop event and
  // the service manager's requests still reach it.
  consoleHandler = SetConsoleCtrlHandler(onControl, TRUE) != 0;
  stopEvent = createStopEvent();
  if (!consoleHandler && stopEvent == nullptr && !serviceRunning.load()) {
    wakeEvent = nullptr;
    CloseHandle(wake);
    inUse = false;
    return;
  }
  // A service request may have come between the first look and the event's publication.
  if (pendingRequest.load()) requested = true;
  active_ = true;
}

InterruptWatch::~InterruptWatch() {
  if (!active_) return;
  if (consoleHandler) SetConsoleCtrlHandler(onControl, FALSE);
  consoleHandler = false;
  if (stopEvent != nullptr) CloseHandle(stopEvent);
  stopEvent = nullptr;
  CloseHandle(wakeEvent.exchange(nullptr));
  inUse = false;
}

bool InterruptWatch::Requested() const { return active_ && (requested.load() || stopEventSet()); }

bool InterruptWatch::Wait(const core::Context& ctx) const {
  if (!active_) {
    while (ctx.SleepFor(std::chrono::hours(1))) {
    }
    return false;
  }
  HANDLE wake = wakeEvent.load();
  std::stop_callback onStop(ctx.token(), [wake] { SetEvent(wake); });
  HANDLE waits[2] = {wake, stopEvent};
  const DWORD count = stopEvent != nullptr ? 2 : 1;
  for (;;) {
    if (requested.load()) return true;
    if (stopEventSet()) {
      requested = true;
      return true;
    }
    if (ctx.Done()) return false;
    DWORD timeoutMs = INFINITE;
    if (ctx.Deadline()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(ctx.Remaining()).count();
      timeoutMs = static_cast<DWORD>(std::clamp<long long>(left, 0, 60'000));
    }
    WaitForMultipleObjects(count, waits, FALSE, timeoutMs);
    if (!requested.load()) ResetEvent(wake);
  }
}

}  // namespace mirelock::platform
