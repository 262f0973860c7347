// Plain TCP probes for tests that check what a firewall lets through: a listener on one
// address (the kernel completes handshakes without accept) and a connection attempt with a time
// limit. The address family follows the address text.
#pragma once

#include <chrono>
#include <string>

namespace mirelock::testing {

// Listens on addr with an ephemeral port, stored in *port. Returns the descriptor (close it
// when done) or -1.
int TcpListen(const std::string& addr, int* port);

// True when a TCP handshake to addr:port completes within limit.
bool TcpConnects(const std::string& addr, int port, std::chrono::milliseconds limit);

// A listening socket held by the test, to make a port busy: IPv4 wildcard, and IPv6-only
// wildcard when the host has IPv6 (both with address reuse, as the engine binds).
class PortBlocker {
 public:
  explicit PortBlocker(int port);
  ~PortBlocker() { Release(); }
  PortBlocker(const PortBlocker&) = delete;
  PortBlocker& operator=(const PortBlocker&) = delete;
  // True when the IPv4 socket is listening.
  bool ok() const { return v4_ >= 0; }
  void Release();

 private:
  int v4_ = -1;
  int v6_ = -1;
};

// A TCP port that is free on both families right now (-1 if none was found), for tests whose
// ports cannot be 0. It is picked below the kernel's ephemeral range
// (net.ipv4.ip_local_port_range), so a port-0 bind or a client socket of a test running in
// parallel never lands on it between the pick and its use, and never among the honeypot's
// service ports, which tests bind by number. The port stays reserved to this process until it
// exits (a lock file per port in the temporary directory): no other call, in this process or
// in a test process running beside it, returns it, so a port the test leaves unbound on purpose
// stays free.
int FreePort();

// FreePort over lo..hi (inclusive).
int FreePortBetween(int lo, int hi);

}  // namespace mirelock::testing
