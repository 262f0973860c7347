/*
 * Tests the port scanner against sockets the test binds itself: a TCP listener on any of three
 * addresses, or a UDP socket on a service port, must make a port count as in use, and a scan must
 * sort, count and report every port it is given. Ports come from FreePort, which hands each one
 * out only once, so a port left unbound stays free. The result's text and JSON forms are checked
 * byte for byte.
 */
#include "scanner/scanner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "honeypot/engine.h"
#include "honeypot/loopback_client.h"
#include "net/io_runtime.h"
#include "support/tcp_probe.h"
#include "support/wait.h"

namespace mirelock::scanner {
namespace {

using namespace std::chrono_literals;
using testing::FreePort;

// A socket bound by the test: TCP listening or UDP, on one address.
class Holder {
 public:
  Holder(int type, int family, int port, bool loopbackOnly = false) {
    fd_ = ::socket(family, type | SOCK_CLOEXEC, 0);
    int one = 1;
    int rc = -1;
    // IPV6_V6ONLY keeps this socket off IPv4, so the "IPv6 only" row holds the port for IPv6
    // alone.
    if (family == AF_INET6) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_any;
      rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
      rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ok_ = rc == 0 && (type != SOCK_STREAM || ::listen(fd_, 4) == 0);
  }
  ~Holder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(ScannerTest, NewScannerSettings) {
  Scanner s = NewScanner();
  EXPECT_EQ(s.timeout(), 100ms);
  EXPECT_EQ(s.concurrency(), 50);
}

TEST(ScannerTest, BusyTCPPortsAreInUse) {
  Scanner s = NewScanner();
  const int port = FreePort();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(s.isPortAvailable(port));

  struct Row {
    const char* Name;
    int Family;
    bool LoopbackOnly;
  };
  const Row rows[] = {
      {"IPv4 wildcard", AF_INET, false},
      {"IPv4 loopback only", AF_INET, true},
      {"IPv6 only", AF_INET6, false},
  };
  // Each Holder closes at the end of its iteration so the next row can bind the same port; a row
  // the host cannot bind is skipped.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    Holder h(SOCK_STREAM, r.Family, port, r.LoopbackOnly);
    if (!h.ok()) {
      std::cout << r.Name << ": cannot bind here; row skipped\n";
      continue;
    }
    EXPECT_FALSE(s.isPortAvailable(port));
  }
  // Once every holder is gone the port must read free again, so a check must not leave a socket of
  // its own bound to it.
  EXPECT_TRUE(s.isPortAvailable(port)) << "the check itself must release the port";
}

TEST(ScannerTest, RunningHoneypotPortsAreInUse) {
  const int port = FreePort();
  honeypot::Config cfg;
  cfg.Ports = {port};
  net::IoRuntime runtime;
  honeypot::Honeypot hp(cfg, runtime);
  core::CancelSource cancel;
  ::testing::internal::CaptureStdout();
  std::thread t([&] { (void)hp.Start(cancel.context()); });
  (void)mirelock::testing::WaitFor([&] { return !hp.ActivePortList().empty(); });
  // Checked while the honeypot still listens, before cancel stops it.
  const bool available = NewScanner().isPortAvailable(port);
  cancel.Cancel();
  t.join();
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(hp.Stats().ActivePorts, 1);
  EXPECT_FALSE(available);
}

TEST(ScannerTest, UDPServicePortTakenForUDPIsInUse) {
  Scanner s = NewScanner();
  // The first of these ports free here is held over UDP and checked, and the test ends there; it
  // skips if none can be held.
  for (int port : {1900, 5353, 1194}) {
    ASSERT_TRUE(isCommonUDPPort(port));
    if (!s.isPortAvailable(port)) continue;  // busy on this host already
    Holder udp(SOCK_DGRAM, AF_INET, port);
    if (!udp.ok()) continue;
    EXPECT_FALSE(s.isPortAvailable(port)) << port;
    return;
  }
  GTEST_SKIP() << "no UDP service port is free here";
}

TEST(ScannerTest, UDPIsCheckedOnlyForItsServicePorts) {
  const int port = FreePort();
  ASSERT_FALSE(isCommonUDPPort(port));
  Holder udp(SOCK_DGRAM, AF_INET, port);
  ASSERT_TRUE(udp.ok());
  // A UDP socket on a port outside the service list does not make it in use: UDP is not probed for
  // it.
  EXPECT_TRUE(NewScanner().isPortAvailable(port));
  for (int p : {53, 67, 68, 69, 123, 161, 162, 500, 514, 1194, 1900, 5353}) {
    EXPECT_TRUE(isCommonUDPPort(p)) << p;
  }
  EXPECT_FALSE(isCommonUDPPort(80));
}

TEST(ScannerTest, ScanSortsAndCountsEveryPortGiven) {
  int free1 = FreePort();
  int free2 = FreePort();
  int busy = FreePort();
  while (free2 == free1) free2 = FreePort();
  while (busy == free1 || busy == free2) busy = FreePort();
  Holder h(SOCK_STREAM, AF_INET, busy);
  ASSERT_TRUE(h.ok());
  // free1 is given twice and is reported twice, so four ports are counted: with free1 = 41000 and
  // free2 = 40500 the input is {41000, busy, 40500, 41000} and the available list must be {40500,
  // 41000, 41000}.
  std::vector<int> ports = {std::max(free1, free2), busy, std::min(free1, free2), free1};
  auto r = NewScanner().ScanPortsWithContext(core::Context::Background(), ports);
  ASSERT_TRUE(r);
  std::vector<int> wantFree = {std::min(free1, free2), std::max(free1, free2), free1};
  std::sort(wantFree.begin(), wantFree.end());
  EXPECT_EQ(r->AvailablePorts, wantFree);
  EXPECT_EQ(r->InUsePorts, std::vector<int>{busy});
  EXPECT_EQ(r->TotalScanned, 4);
  EXPECT_GT(r->ScanDuration.count(), 0);
}

// The scans above leave ports unbound on purpose and count on them staying free: a port handed
// out to one test is never handed to another, in this process or in one running beside it, and
// never one the honeypot's service table names (tests bind those by number).
TEST(FreePortTest, AHandedOutPortIsReservedToItsProcess) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  // The only port in the range is already handed out, so the search finds none and returns -1.
  EXPECT_EQ(testing::FreePortBetween(port, port), -1) << "handed out twice in one process";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child is a second process: it must be able to bind the port (else exit 1), yet not be
  // handed it again (else exit 2).
  if (child == 0) {
    // 1: the port is not free at all here; 2: it was handed out again.
    if (!testing::PortBlocker(port).ok()) ::_exit(1);
    ::_exit(testing::FreePortBetween(port, port) == -1 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: port busy in the child; 2: handed to a second process";

  for (int service : {27017, 28017}) {
    EXPECT_EQ(testing::FreePortBetween(service, service), -1) << service;
  }
}

TEST(ScannerTest, CancelledScanChecksNothingButCountsAll) {
  core::CancelSource cancel;
  cancel.Cancel();
  // The context is done before the scan starts: neither list gets a port, but the total still
  // counts all three.
  auto r = NewScanner().ScanPortsWithContext(cancel.context(), {1, 2, 3});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->AvailablePorts.empty());
  EXPECT_TRUE(r->InUsePorts.empty());
  EXPECT_EQ(r->TotalScanned, 3);
}

TEST(ScannerTest, ProfileScanCoversTheProfile) {
  auto r = NewScanner().ScanProfile("minimal");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TotalScanned, 10);
  EXPECT_EQ(r->AvailablePorts.size() + r->InUsePorts.size(), 10u);
  auto other = NewScanner().ScanProfile("custom");  // any other text: the standard list
  ASSERT_TRUE(other);
  EXPECT_EQ(other->TotalScanned, 30);
}

TEST(ScannerTest, DisplayNames) {
  const std::pair<int, const char*> rows[] = {
      {21, "FTP"},
      {22, "SSH"},
      {2222, "SSH-Alt"},
      {3000, "Dev"},
      {6443, "K8s"},
      {8080, "HTTP-Proxy"},
      {9300, "ES-Transport"},
      {15672, "RabbitMQ-UI"},
      {28017, "MongoDB-HTTP"},
      {50070, "Hadoop-NN"},
      {12345, "Unknown"},
      {2376, "Unknown"},
      {0, "Unknown"},
  };
  for (const auto& [port, name] : rows) EXPECT_EQ(GetServiceName(port), name) << port;
  int named = 0;
  // Every port number is looked up to count the named ones, so adding or removing a name changes
  // the 58.
  for (int p = 0; p <= 65535; ++p) named += GetServiceName(p) != "Unknown";
  EXPECT_EQ(named, 58);
}

TEST(ScanResultTest, Printed) {
  // Fields in order: available ports, in-use ports, duration, total; the duration prints as 1.5s
  // or 2ms, and each port is right-aligned in seven columns before its name.
  ScanResult r{{22, 12345}, {80}, 1500ms, 3};
  EXPECT_EQ(r.Format(),
            "Port Scan Results (scanned 3 ports in 1.5s)\n"
            "\n"
            "Available ports (2) - can be used for honeypot:\n"
            "     22  SSH\n"
            "  12345  Unknown\n"
            "\n"
            "In-use ports (1) - already occupied:\n"
            "     80  HTTP\n");
  ScanResult none{{}, {}, 2ms, 0};
  // With no available ports their list gives way to one line, and an empty in-use list prints
  // nothing.
  EXPECT_EQ(none.Format(),
            "Port Scan Results (scanned 0 ports in 2ms)\n"
            "\n"
            "No available ports found.\n");
}

TEST(ScanResultTest, JSON) {
  ScanResult r{{22, 443}, {80}, 1500ms, 3};
  // scan_duration is written in nanoseconds: 1500ms becomes 1500000000.
  EXPECT_EQ(r.ToJSON(),
            R"({"available_ports":[22,443],"in_use_ports":[80],"scan_duration":1500000000,)"
            R"("total_scanned":3})");
}

}  // namespace
}  // namespace mirelock::scanner
