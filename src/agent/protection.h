// The protected set that the agent attaches to its ban manager, built the same way for the
// commands that ban beside it (`threats sync`, `fleet sync`, `ai ban --apply`): the platform's
// infrastructure addresses (protected_ips.json in the data directory, or fetched), the build's
// fallback list, and the host's own addresses, so that neither the agent nor a command ever
// bans the host itself.
//
// Threads: the functions keep no state; NewProtectedSet may wait for the platform (up to the
// protected set's fetch limit) and must not run on a reactor thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "hostaddr/hostaddr.h"

namespace mirelock::net {
class Transport;
}
namespace mirelock::ban {
class ProtectedIPs;
}

namespace mirelock::agent {

// The host's own addresses, canonical and without repeats: every address of every interface
// (IPv4 and IPv6, whatever the interface's state), the directed broadcast address of each IPv4
// subnet wider than /31, and publicIP when it is an address. An interface list that cannot be
// read gives the public address alone.
std::vector<std::string> HostOwnAddresses(const hostaddr::InterfaceSource& interfaces,
                                          std::string_view publicIP);

struct ProtectionSources {
  // Carries the platform fetch; null: a libcurl transport of the set's own.
  std::shared_ptr<net::Transport> Transport;
  // Where protected_ips.json is read and written; empty: no file, the set is fetched.
  std::string DataDir;
  // The credential's API base URL.
  std::string APIURL;
  // Unset: the system's interfaces.
  hostaddr::InterfaceSource Interfaces;
  // The detected public address; empty when detection failed.
  std::string PublicIP;
};

// NewProtectedIPs on the data directory's protected_ips.json and LoadOrFetch with ctx and the
// API URL; a failure is logged as "Warning: Failed to fetch protected infrastructure IPs: %v"
// and the set keeps what it could load. Then the host's own addresses (HostOwnAddresses).
std::unique_ptr<ban::ProtectedIPs> NewProtectedSet(const core::Context& ctx,
                                                   const ProtectionSources& sources);

}  // namespace mirelock::agent
