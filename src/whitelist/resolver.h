// Host name lookups for the receiver whitelist, behind an interface so that tests need no DNS.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/ip.h"

namespace mirelock::whitelist {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every IPv4 and IPv6 address of `host`, in the resolver's order, or the lookup's error.
  // Blocks the calling thread; safe to call from several threads at once.
  virtual core::Result<std::vector<core::IPAddress>> LookupIP(const std::string& host) = 0;
};

// The operating system's resolver (hosts file, DNS), without a time limit of its own.
std::shared_ptr<Resolver> SystemResolver();

}  // namespace mirelock::whitelist
