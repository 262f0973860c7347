// Host name lookups for the receiver whitelist, behind an interface so that tests need no DNS.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/ip.h"

namespace mirelock::whitelist {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every IPv4 and IPv6 address of `host`, in the resolver's order, or the lookup's error.
  // Blocks the calling thread until the answer, the cancellation of `ctx` or its deadline
  // (then an error that Is core::ErrCanceled or core::ErrDeadlineExceeded); safe to call from
  // several threads at once.
  virtual core::Result<std::vector<core::IPAddress>> LookupIP(const core::Context& ctx,
                                                              const std::string& host) = 0;
};

// The time limit of one lookup through SystemResolver, on top of the caller's Context.
inline constexpr core::Duration kLookupTimeout = std::chrono::seconds(10);

// A lookup that cannot be interrupted (the C library's getaddrinfo).
using BlockingLookup =
    std::function<core::Result<std::vector<core::IPAddress>>(const std::string& host)>;

// Runs each lookup on a worker thread of its own and waits for it under the caller's Context
// and `limit`; a lookup given up on finishes on its worker and its answer is dropped.
std::shared_ptr<Resolver> NewThreadedResolver(BlockingLookup lookup, core::Duration limit);

// The operating system's resolver (hosts file, DNS) with kLookupTimeout.
std::shared_ptr<Resolver> SystemResolver();

}  // namespace mirelock::whitelist
