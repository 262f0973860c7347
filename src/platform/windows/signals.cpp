#include "platform/signals.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stop_token>

#include "platform/windows/win_error.h"

namespace mirelock::platform {
namespace {

std::atomic<bool> inUse{false};
std::atomic<bool> requested{false};
HANDLE wakeEvent = nullptr;

BOOL WINAPI onControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      requested.store(true);
      SetEvent(wakeEvent);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

InterruptWatch::InterruptWatch() {
  if (inUse.exchange(true)) return;
  wakeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wakeEvent == nullptr) {
    inUse = false;
    return;
  }
  requested = false;
  if (!SetConsoleCtrlHandler(onControl, TRUE)) {
    CloseHandle(wakeEvent);
    wakeEvent = nullptr;
    inUse = false;
    return;
  }
  active_ = true;
}

InterruptWatch::~InterruptWatch() {
  if (!active_) return;
  SetConsoleCtrlHandler(onControl, FALSE);
  CloseHandle(wakeEvent);
  wakeEvent = nullptr;
  inUse = false;
}

bool InterruptWatch::Requested() const { return active_ && requested.load(); }

bool InterruptWatch::Wait(const core::Context& ctx) const {
  if (!active_) {
    while (ctx.SleepFor(std::chrono::hours(1))) {
    }
    return false;
  }
  std::stop_callback onStop(ctx.token(), [] { SetEvent(wakeEvent); });
  for (;;) {
    if (requested.load()) return true;
    if (ctx.Done()) return false;
    DWORD timeoutMs = INFINITE;
    if (ctx.Deadline()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(ctx.Remaining()).count();
      timeoutMs = static_cast<DWORD>(std::clamp<long long>(left, 0, 60'000));
    }
    WaitForSingleObject(wakeEvent, timeoutMs);
    if (!requested.load()) ResetEvent(wakeEvent);
  }
}

}  // namespace mirelock::platform
