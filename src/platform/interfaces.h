// The host's network interfaces and their IP addresses, as the system lists them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/ip.h"

namespace mirelock::platform {

// One IP address of an interface. Entries of other families (link-layer addresses) and entries
// without an address are not listed.
struct InterfaceAddress {
  core::IPAddress IP;
  // The on-link prefix length; nullopt when the system gives the address alone.
  std::optional<int> Prefix;

  bool operator==(const InterfaceAddress&) const = default;
};

struct NetworkInterface {
  // The system's name for the interface ("eth0"; on Windows the adapter's friendly name).
  std::string Name;
  // Administratively up (POSIX IFF_UP; Windows operational status "up").
  bool Up = false;
  bool Loopback = false;
  // The interface's addresses, or why they could not be listed.
  core::Result<std::vector<InterfaceAddress>> Addresses = std::vector<InterfaceAddress>{};
};

// Every interface in the system's order (interface index on POSIX, adapter order on Windows).
// IPv4 addresses that Linux lists under a label ("eth0:1") belong to their interface ("eth0").
// Fails with "list network interfaces: <reason>".
//
// Threads: safe from any thread; reads the system's state on every call.
core::Result<std::vector<NetworkInterface>> ListInterfaces();

}  // namespace mirelock::platform
