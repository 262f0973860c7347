// The port scanner: which ports of a profile could the honeypot bind on this host right now.
// Each check binds a listening socket (and, for the usual UDP services, a UDP socket) on all
// local addresses and releases it at once; nothing waits on the network and no connection is
// made. A Scanner may be used from any thread; each scan runs its own checking threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"

namespace mirelock::scanner {

struct ScanResult {
  std::vector<int> AvailablePorts;  // ascending
  std::vector<int> InUsePorts;      // ascending
  core::Duration ScanDuration{0};
  int TotalScanned = 0;  // ports given to the scan, checked or not

  // JSON keys in order: available_ports, in_use_ports, scan_duration (integer nanoseconds),
  // total_scanned.
  std::string ToJSON() const;
  // What PrintResult writes.
  std::string Format() const;
  // Writes the result to standard output.
  void PrintResult() const;
};

class Scanner {
 public:
  // Carried only: no check waits on the network.
  core::Duration timeout() const { return timeout_; }
  int concurrency() const { return concurrency_; }

  // Scans GetPortsForProfile(profile). The error is always empty.
  core::Result<ScanResult> ScanProfile(std::string_view profile) const;
  // Checks every port with `concurrency` tasks; ports left when `ctx` is done stay
  // unchecked (in neither list) but are counted in TotalScanned.
  core::Result<ScanResult> ScanPortsWithContext(const core::Context& ctx,
                                                const std::vector<int>& ports) const;

  // True when a TCP listener on ":port" (and for the usual UDP services a UDP socket on
  // ":port") can be bound right now.
  bool isPortAvailable(int port) const;

 private:
  friend Scanner NewScanner();
  core::Duration timeout_{0};
  int concurrency_ = 0;
};

// timeout 100 ms, 50 checking tasks.
Scanner NewScanner();

// The display name of a port for scan results ("SSH", "HTTP-Proxy", ...), "Unknown" when the
// port has none.
std::string GetServiceName(int port);

// The ports also checked for UDP: 53, 67, 68, 69, 123, 161, 162, 500, 514, 1194, 1900, 5353.
bool isCommonUDPPort(int port);

}  // namespace mirelock::scanner
