// Proof that a ban stops an attacker: two namespaces joined by a veth pair, the "host" runs the
// ban manager with the nftables backend, the "attacker" opens TCP connections to it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "ban/manager.h"
#include "support/netns.h"
#include "support/tcp_probe.h"

namespace mirelock::ban {
namespace {

using namespace std::chrono_literals;
struct Endpoint {
  std::string Addr;
  int Port;
};

class EnforcementTest : public mirelock::testing::NetNsPairTest {};

TEST_F(EnforcementTest, BannedAttackerCannotConnectUntilUnbanned) {
  Endpoint v4{kHostV4, 0};
  Endpoint v6{kHostV6, 0};
  const int fd4 = host().Run([&] { return mirelock::testing::TcpListen(v4.Addr, &v4.Port); });
  const int fd6 = host().Run([&] { return mirelock::testing::TcpListen(v6.Addr, &v6.Port); });
  ASSERT_GE(fd4, 0);
  ASSERT_GE(fd6, 0);

  auto reach = [&](const Endpoint& e) { return PeerReaches(e.Addr, e.Port); };
  auto blocked = [&](const Endpoint& e) { return !PeerReaches(e.Addr, e.Port, 400ms); };
  auto onHost = [&](auto fn) { return host().Run(fn); };

  std::unique_ptr<Manager> m;
  onHost([&] {
    auto made = Manager::NewManagerWithBackend(24h, "nftables");
    ASSERT_TRUE(made.has_value()) << made.error().text();
    m = std::move(*made);
  });
  ASSERT_TRUE(m);

  EXPECT_TRUE(reach(v4));
  EXPECT_TRUE(reach(v6));

  onHost([&] {
    ASSERT_TRUE(m->Ban(kPeerV4, "honeypot"));
    ASSERT_TRUE(m->Ban(kPeerV6, "honeypot"));
  });
  EXPECT_TRUE(blocked(v4));
  EXPECT_TRUE(blocked(v6));

  onHost([&] {
    ASSERT_TRUE(m->Unban(kPeerV4));
    ASSERT_TRUE(m->Unban(kPeerV6));
  });
  EXPECT_TRUE(reach(v4));
  EXPECT_TRUE(reach(v6));

  onHost([&] { m.reset(); });
  ::close(fd4);
  ::close(fd6);
}

}  // namespace
}  // namespace mirelock::ban
