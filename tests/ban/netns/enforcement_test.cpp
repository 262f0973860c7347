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
using mirelock::testing::NetNs;

struct Endpoint {
  std::string addr;
  int port;
};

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

  Endpoint v4{"198.51.100.1", 0};
  Endpoint v6{"2001:db8:1::1", 0};
  const int fd4 = (*host)->Run([&] { return mirelock::testing::TcpListen(v4.addr, &v4.port); });
  const int fd6 = (*host)->Run([&] { return mirelock::testing::TcpListen(v6.addr, &v6.port); });
  ASSERT_GE(fd4, 0);
  ASSERT_GE(fd6, 0);

  auto reach = [&](const Endpoint& e, std::chrono::milliseconds limit) {
    return (*attacker)->Run([&] { return mirelock::testing::TcpConnects(e.addr, e.port, limit); });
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
