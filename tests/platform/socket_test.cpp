#include "platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/tcp_probe.h"

namespace mirelock::platform {
namespace {

// A TCP socket on IPv4 that closes itself.
struct Fd {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// bind(2) of `fd` to 127.0.0.1:port: 0, or the errno of the failure.
int bindTo(int fd, unsigned short port) {
  const sockaddr_in a = loopback(port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
}

unsigned short portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

void setReuse(int fd) {
  const int one = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
}

TEST(ExclusiveListenAddress, AListeningPortStaysItsOwn) {
  Fd holder;
  ASSERT_TRUE(SetExclusiveListenAddress(static_cast<NativeSocket>(holder.fd)));
  ASSERT_EQ(bindTo(holder.fd, 0), 0);
  ASSERT_EQ(::listen(holder.fd, 4), 0);
  const unsigned short port = portOf(holder.fd);
  ASSERT_NE(port, 0);

  // Neither another listener of the same kind nor one merely asking to share gets in.
  Fd same;
  ASSERT_TRUE(SetExclusiveListenAddress(static_cast<NativeSocket>(same.fd)));
  EXPECT_EQ(bindTo(same.fd, port), EADDRINUSE);
  Fd sharer;
  setReuse(sharer.fd);
  EXPECT_EQ(bindTo(sharer.fd, port), EADDRINUSE);
}

TEST(ExclusiveListenAddress, APortLeftInTimeWaitIsTakenAgain) {
  // The port is rebound after its listener closes: it comes from below the ephemeral range and
  // stays reserved to this test, so no port-0 bind or client socket of a test running beside it
  // takes it in between.
  const int reserved = mirelock::testing::FreePort();
  ASSERT_GT(reserved, 0);
  const auto port = static_cast<unsigned short>(reserved);
  {
    Fd listener;
    ASSERT_TRUE(SetExclusiveListenAddress(static_cast<NativeSocket>(listener.fd)));
    ASSERT_EQ(bindTo(listener.fd, port), 0);
    ASSERT_EQ(::listen(listener.fd, 4), 0);
    Fd client;
    const sockaddr_in a = loopback(port);
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    const int accepted = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // The server's side closes first, so its end of the connection stays in TIME_WAIT.
    ::close(accepted);
    char byte;
    ASSERT_EQ(::recv(client.fd, &byte, 1, 0), 0);
  }
  // Without the option the port is still taken (the fixture did leave TIME_WAIT behind) ...
  Fd plain;
  ASSERT_EQ(bindTo(plain.fd, port), EADDRINUSE);
  // ... with it, a new run of the agent gets its port back at once.
  Fd again;
  ASSERT_TRUE(SetExclusiveListenAddress(static_cast<NativeSocket>(again.fd)));
  EXPECT_EQ(bindTo(again.fd, port), 0);
  EXPECT_EQ(::listen(again.fd, 4), 0);
}

TEST(ExclusiveListenAddress, NoSocketNoOption) {
  auto st = SetExclusiveListenAddress(static_cast<NativeSocket>(-1));
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().text().empty());
}

}  // namespace
}  // namespace mirelock::platform
