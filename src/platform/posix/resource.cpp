#include "platform/resource.h"

#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>

namespace mirelock::platform {

namespace {

// Where the hard limit is unlimited, Linux still refuses values above fs.nr_open (1048576 by
// default); try that, then smaller steps.
constexpr rlim_t kUnlimitedTargets[] = {1048576, 65536, 10240};

}  // namespace

core::Result<std::uint64_t> OpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return core::Fail(core::FromErrno(errno));
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

core::Result<std::uint64_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return core::Fail(core::FromErrno(errno));
  if (lim.rlim_cur == lim.rlim_max) return static_cast<std::uint64_t>(lim.rlim_cur);

  if (lim.rlim_max != RLIM_INFINITY) {
    rlimit want{lim.rlim_max, lim.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) return static_cast<std::uint64_t>(want.rlim_cur);
  } else {
    for (rlim_t target : kUnlimitedTargets) {
      if (lim.rlim_cur != RLIM_INFINITY && target <= lim.rlim_cur) break;
      rlimit want{target, lim.rlim_max};
      if (setrlimit(RLIMIT_NOFILE, &want) == 0) return static_cast<std::uint64_t>(target);
    }
  }
  // Not raised (a sandbox may forbid it): carry on with what there is.
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

void LimitAllocatorArenas(int arenas) {
#if defined(__GLIBC__)
  if (arenas > 0) (void)mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

}  // namespace mirelock::platform
