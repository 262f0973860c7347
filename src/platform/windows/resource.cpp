#include "platform/resource.h"

#include <cstdio>

namespace mirelock::platform {

// Sockets are kernel handles on Windows and have no per-process descriptor limit like POSIX's;
// the C runtime's stream limit is the one limit there is, and it is raised as far as it goes.
namespace {
constexpr int kMaxStdio = 8192;
}  // namespace

core::Result<std::uint64_t> OpenFileLimit() { return static_cast<std::uint64_t>(_getmaxstdio()); }

core::Result<std::uint64_t> RaiseOpenFileLimit() {
  const int now = _getmaxstdio();
  if (now < kMaxStdio && _setmaxstdio(kMaxStdio) != -1) return std::uint64_t{kMaxStdio};
  return static_cast<std::uint64_t>(now);
}

// The process heap serves every thread; there is nothing to cap.
void LimitAllocatorArenas(int) {}

}  // namespace mirelock::platform
