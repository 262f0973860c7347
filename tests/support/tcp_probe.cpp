#include "support/tcp_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"

namespace mirelock::testing {
namespace {

// Fills ss for addr:port; returns its length, 0 for an address that does not parse.
socklen_t sockaddrFor(const std::string& addr, int port, sockaddr_storage& ss) {
  ss = {};
  if (addr.find(':') == std::string::npos) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, addr.c_str(), &sin->sin_addr) != 1) return 0;
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET6, addr.c_str(), &sin6->sin6_addr) != 1) return 0;
  return sizeof(sockaddr_in6);
}

// A wildcard TCP socket of the family listening on port (IPv6 one IPv6-only), or -1.
int listenOn(int family, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    sin6->sin6_addr = in6addr_any;
    len = sizeof(sockaddr_in6);
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    sin->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

PortBlocker::PortBlocker(int port) : v4_(listenOn(AF_INET, port)), v6_(listenOn(AF_INET6, port)) {}

void PortBlocker::Release() {
  if (v4_ >= 0) ::close(v4_);
  if (v6_ >= 0) ::close(v6_);
  v4_ = v6_ = -1;
}

int FreePortBetween(int lo, int hi) {
  // Every reservation this process holds stays open until it exits: a port handed out once is
  // never handed out again, here or to a test process running beside this one.
  static std::mutex mu;
  static std::vector<int> held;
  std::lock_guard lock(mu);
  std::error_code ec;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path(ec) / "mirelock-test-ports";
  std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir, ec)) {
    std::fprintf(stderr, "FreePort: no port reservations without the directory %s\n", dir.c_str());
    return -1;
  }
  ::chmod(dir.c_str(), 01777);  // shared by every user's test runs
  static std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(lo, hi);
  const int span = hi - lo + 1;
  for (int attempt = 0; attempt < std::min(200, span); ++attempt) {
    const int port = span > 200 ? pick(rng) : lo + attempt % span;
    // The honeypot's service ports: tests start engines and agents on them.
    if (std::find(config::FullPorts.begin(), config::FullPorts.end(), port) !=
        config::FullPorts.end()) {
      continue;
    }
    const std::string path = (dir / std::to_string(port)).string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) continue;
    // flock, not fcntl locks: a second open of the file in this process conflicts too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    // Reserved first, probed second: a probe never lands on a port another test holds.
    PortBlocker probe(port);
    if (!probe.ok()) {
      ::close(fd);
      continue;
    }
    held.push_back(fd);
    return port;
  }
  return -1;
}

int FreePort() {
  int low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int lo = 0, hi = 0;
    if (std::fscanf(f, "%d %d", &lo, &hi) == 2 && lo > 2048) low = lo;
    std::fclose(f);
  }
  return FreePortBetween(low / 2, low - 1);
}

int TcpListen(const std::string& addr, int* port) {
  sockaddr_storage ss;
  socklen_t len = sockaddrFor(addr, 0, ss);
  if (len == 0) return -1;
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

bool TcpConnects(const std::string& addr, int port, std::chrono::milliseconds limit) {
  sockaddr_storage ss;
  const socklen_t len = sockaddrFor(addr, port, ss);
  if (len == 0) return false;
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int err = 0;
      socklen_t el = sizeof(err);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
      ok = err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace mirelock::testing
