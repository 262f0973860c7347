#include "support/tcp_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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

}  // namespace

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
