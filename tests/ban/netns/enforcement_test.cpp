// Proof that a ban stops an attacker: two namespaces joined by a veth pair, the "host" runs the
// ban manager with the nftables backend, the "attacker" opens TCP connections to it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "ban/manager.h"
#include "support/netns.h"

namespace mirelock::ban {
namespace {

using namespace std::chrono_literals;
using mirelock::testing::NetNs;

struct Endpoint {
  int family;
  std::string addr;
  int port;
};

// A listening socket; the kernel completes handshakes without accept().
int listenOn(int family, const std::string& addr, int* port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    ::inet_pton(AF_INET, addr.c_str(), &sin->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, addr.c_str(), &sin6->sin6_addr);
    len = sizeof(sockaddr_in6);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                            : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

// True when a TCP handshake to `to` completes within `limit`.
bool connects(const Endpoint& to, std::chrono::milliseconds limit) {
  const int fd = ::socket(to.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (to.family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(to.port));
    ::inet_pton(AF_INET, to.addr.c_str(), &sin->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(to.port));
    ::inet_pton(AF_INET6, to.addr.c_str(), &sin6->sin6_addr);
    len = sizeof(sockaddr_in6);
  }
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

TEST(EnforcementTest, BannedAttackerCannotConnectUntilUnbanned) {
  if (!NetNs::Available()) GTEST_SKIP() << NetNs::UnavailableReason();
  auto host = NetNs::Create();
  auto attacker = NetNs::Create();
  ASSERT_TRUE(host.has_value()) << host.error().text();
  ASSERT_TRUE(attacker.has_value()) << attacker.error().text();
  auto link =
      mirelock::testing::ConnectVeth(**host, "198.51.100.1/24", **attacker, "198.51.100.2/24");
  ASSERT_TRUE(link.has_value()) << link.error().text();
  ASSERT_TRUE((*host)->Ip({"addr", "add", "2001:db8:1::1/64", "dev", link->first, "nodad"}));
  ASSERT_TRUE((*attacker)->Ip({"addr", "add", "2001:db8:1::2/64", "dev", link->second, "nodad"}));

  Endpoint v4{AF_INET, "198.51.100.1", 0};
  Endpoint v6{AF_INET6, "2001:db8:1::1", 0};
  const int fd4 = (*host)->Run([&] { return listenOn(AF_INET, v4.addr, &v4.port); });
  const int fd6 = (*host)->Run([&] { return listenOn(AF_INET6, v6.addr, &v6.port); });
  ASSERT_GE(fd4, 0);
  ASSERT_GE(fd6, 0);

  auto reach = [&](const Endpoint& e, std::chrono::milliseconds limit) {
    return (*attacker)->Run([&] { return connects(e, limit); });
  };
  auto onHost = [&](auto fn) { return (*host)->Run(fn); };

  std::unique_ptr<Manager> m;
  onHost([&] {
    auto made = Manager::NewManagerWithBackend(24h, "nftables");
    ASSERT_TRUE(made.has_value()) << made.error().text();
    m = std::move(*made);
  });
  ASSERT_TRUE(m);

  EXPECT_TRUE(reach(v4, 2000ms));
  EXPECT_TRUE(reach(v6, 2000ms));

  onHost([&] {
    ASSERT_TRUE(m->Ban("198.51.100.2", "honeypot"));
    ASSERT_TRUE(m->Ban("2001:db8:1::2", "honeypot"));
  });
  EXPECT_FALSE(reach(v4, 400ms));
  EXPECT_FALSE(reach(v6, 400ms));

  onHost([&] {
    ASSERT_TRUE(m->Unban("198.51.100.2"));
    ASSERT_TRUE(m->Unban("2001:db8:1::2"));
  });
  EXPECT_TRUE(reach(v4, 2000ms));
  EXPECT_TRUE(reach(v6, 2000ms));

  onHost([&] { m.reset(); });
  ::close(fd4);
  ::close(fd6);
}

}  // namespace
}  // namespace mirelock::ban
