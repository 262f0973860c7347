/*
 * Finds which ports this host could bind right now. ScanPortsWithContext feeds a shared queue of
 * ports to concurrency_ threads. Each thread calls isPortAvailable, which uses bindAll to bind a
 * TCP listener and, for the common UDP ports, a UDP socket, then frees them at once. The free and
 * in-use lists are sorted after all threads are joined. Results can be rendered as JSON, or as
 * text with display names from kDisplayNames.
 */
#include "scanner/scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.h"
#include "platform/socket.h"

namespace mirelock::scanner {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Display names for the text output; ports missing here print as "Unknown".
const std::map<int, std::string_view> kDisplayNames = {
    {21, "FTP"},
    {22, "SSH"},
    {23, "Telnet"},
    {25, "SMTP"},
    {53, "DNS"},
    {80, "HTTP"},
    {110, "POP3"},
    {111, "RPC"},
    {135, "MSRPC"},
    {139, "NetBIOS"},
    {143, "IMAP"},
    {161, "SNMP"},
    {389, "LDAP"},
    {443, "HTTPS"},
    {445, "SMB"},
    {465, "SMTPS"},
    {500, "IKE"},
    {514, "Syslog"},
    {587, "Submission"},
    {636, "LDAPS"},
    {993, "IMAPS"},
    {995, "POP3S"},
    {1080, "SOCKS"},
    {1433, "MSSQL"},
    {1521, "Oracle"},
    {1883, "MQTT"},
    {2049, "NFS"},
    {2181, "Zookeeper"},
    {2222, "SSH-Alt"},
    {2375, "Docker"},
    {3000, "Dev"},
    {3306, "MySQL"},
    {3389, "RDP"},
    {4443, "HTTPS-Alt"},
    {5000, "Flask"},
    {5432, "PostgreSQL"},
    {5672, "RabbitMQ"},
    {5900, "VNC"},
    {5984, "CouchDB"},
    {6379, "Redis"},
    {6443, "K8s"},
    {7001, "WebLogic"},
    {8000, "HTTP-Alt"},
    {8080, "HTTP-Proxy"},
    {8443, "HTTPS-Alt"},
    {8888, "HTTP-Alt"},
    {9000, "SonarQube"},
    {9090, "Prometheus"},
    {9200, "Elasticsearch"},
    {9300, "ES-Transport"},
    {10000, "Webmin"},
    {10250, "Kubelet"},
    {11211, "Memcached"},
    {15672, "RabbitMQ-UI"},
    {27017, "MongoDB"},
    {28017, "MongoDB-HTTP"},
    {50000, "SAP"},
    {50070, "Hadoop-NN"},
};

// isCommonUDPPort searches this list linearly.
constexpr int udpPorts[] = {53, 67, 68, 69, 123, 161, 162, 500, 514, 1194, 1900, 5353};

// Binds a socket of `Proto` on every local address at `port`: the IPv6 wildcard accepting
// IPv4 too, or the IPv4 wildcard where the host has no IPv6.
template <typename Socket>
bool bindAll(asio::io_context& ioc, int port, bool listen) {
  using Proto = typename Socket::protocol_type;
  // Callers keep the port in 0..65535; isPortAvailable rejects anything else.
  const auto p = static_cast<unsigned short>(port);
  boost::system::error_code ec;
  Socket s(ioc);
  // Tries IPv6 first. If that socket cannot be opened, the same socket object is opened for IPv4
  // and the endpoint switched to match. Failing both counts as "in use".
  typename Proto::endpoint ep(Proto::v6(), p);
  if (s.open(Proto::v6(), ec)) {
    ep = typename Proto::endpoint(Proto::v4(), p);
    if (s.open(Proto::v4(), ec)) return false;
  } else {
    // Turning off v6-only lets one socket cover IPv4 as well; an error here is ignored.
    s.set_option(asio::ip::v6_only(false), ec);
  }
  if constexpr (std::is_same_v<Proto, tcp>) {
    // Where this fails the bind goes on without it: the answer errs only towards "in use".
    (void)platform::SetExclusiveListenAddress(
        static_cast<platform::NativeSocket>(s.native_handle()));
  }
  // Any bind error, such as the port being held, means the port is reported as in use.
  if (s.bind(ep, ec)) return false;
  if constexpr (std::is_same_v<Proto, tcp>) {
    // Only TCP with `listen` set goes on to listen, so a port that binds but cannot listen also
    // counts as in use.
    if (listen && s.listen(asio::socket_base::max_listen_connections, ec)) return false;
  }
  // Released at once; the check holds nothing once it returns.
  s.close(ec);
  return true;
}

// Right-aligns the port in five columns after two spaces: port 22 gives "     22  SSH".
std::string portLine(int port) { return fmt::format("  {:5d}  {}\n", port, GetServiceName(port)); }

}  // namespace

std::string GetServiceName(int port) {
  auto it = kDisplayNames.find(port);
  return it == kDisplayNames.end() ? "Unknown" : std::string(it->second);
}

bool isCommonUDPPort(int port) {
  return std::find(std::begin(udpPorts), std::end(udpPorts), port) != std::end(udpPorts);
}

// The timeout is only carried; 50 threads check ports in parallel.
Scanner NewScanner() {
  Scanner s;
  s.timeout_ = std::chrono::milliseconds(100);
  s.concurrency_ = 50;
  return s;
}

// Out-of-range ports count as in use. The UDP check runs only after the TCP check passes, and only
// for common UDP ports.
bool Scanner::isPortAvailable(int port) const {
  if (port < 0 || port > 65535) return false;
  asio::io_context ioc;
  if (!bindAll<tcp::acceptor>(ioc, port, true)) return false;
  if (isCommonUDPPort(port) && !bindAll<udp::socket>(ioc, port, false)) return false;
  return true;
}

core::Result<ScanResult> Scanner::ScanProfile(std::string_view profile) const {
  return ScanPortsWithContext(core::Context::Background(), config::GetPortsForProfile(profile));
}

// `mu` guards both the queue and the result lists, which all threads share by reference.
core::Result<ScanResult> Scanner::ScanPortsWithContext(const core::Context& ctx,
                                                       const std::vector<int>& ports) const {
  const auto start = std::chrono::steady_clock::now();
  std::mutex mu;
  std::deque<int> queue(ports.begin(), ports.end());  // filled before any task starts
  ScanResult result;
  {
    // The jthreads join when this block ends, so every checked port is recorded before sorting.
    std::vector<std::jthread> tasks;
    // At least one thread even when concurrency_ is zero or negative; threads beyond the number of
    // ports find the queue empty and return.
    const int n = std::max(1, concurrency_);
    tasks.reserve(n);
    for (int i = 0; i < n; ++i) {
      tasks.emplace_back([&] {
        for (;;) {
          int port;
          {
            std::lock_guard lock(mu);
            // `ctx` is checked before each port; ports left in the queue after it is done are
            // never checked.
            if (queue.empty() || ctx.Done()) return;
            port = queue.front();
            queue.pop_front();
          }
          // The check runs outside the lock so that binds proceed in parallel; only the list
          // update is serialised.
          const bool free = isPortAvailable(port);
          std::lock_guard lock(mu);
          (free ? result.AvailablePorts : result.InUsePorts).push_back(port);
        }
      });
    }
  }
  // Threads finish in any order, so both lists are sorted here.
  std::sort(result.AvailablePorts.begin(), result.AvailablePorts.end());
  std::sort(result.InUsePorts.begin(), result.InUsePorts.end());
  result.ScanDuration =
      std::chrono::duration_cast<core::Duration>(std::chrono::steady_clock::now() - start);
  // Counts every port given, including any left unchecked.
  result.TotalScanned = static_cast<int>(ports.size());
  return result;
}

// ordered_json keeps the keys in insertion order; scan_duration is the raw tick count of
// core::Duration.
std::string ScanResult::ToJSON() const {
  nlohmann::ordered_json j;
  j["available_ports"] = AvailablePorts;
  j["in_use_ports"] = InUsePorts;
  j["scan_duration"] = ScanDuration.count();
  j["total_scanned"] = TotalScanned;
  return j.dump();
}

// The available section always appears, with a notice when it is empty; the in-use section appears
// only when that list is not empty.
std::string ScanResult::Format() const {
  std::string out = fmt::format("Port Scan Results (scanned {} ports in {})\n\n", TotalScanned,
                                core::FormatDuration(ScanDuration));
  if (!AvailablePorts.empty()) {
    out += fmt::format("Available ports ({}) - can be used for honeypot:\n", AvailablePorts.size());
    for (int p : AvailablePorts) out += portLine(p);
  } else {
    out += "No available ports found.\n";
  }
  if (!InUsePorts.empty()) {
    out += fmt::format("\nIn-use ports ({}) - already occupied:\n", InUsePorts.size());
    for (int p : InUsePorts) out += portLine(p);
  }
  return out;
}

// Flushes so that the text is out before the caller goes on.
void ScanResult::PrintResult() const {
  const std::string text = Format();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace mirelock::scanner
