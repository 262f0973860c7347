// Network namespaces for tests that need a real kernel firewall or real peers: each NetNs is a
// fresh named namespace (as `ip netns` makes them) that exists only for the object's lifetime,
// so nothing a test does to its firewall or links reaches the machine's own namespace.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/process.h"

namespace mirelock::testing {

class NetNs {
 public:
  // True when this process may create namespaces (root with iproute2 and kernel support);
  // probed once. UnavailableReason() says why not.
  static bool Available();
  static std::string UnavailableReason();

  // A new namespace with its loopback link up. Removed (with its links) by the destructor.
  static core::Result<std::unique_ptr<NetNs>> Create();
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }

  // Runs fn on a new thread that has entered the namespace and returns its result. Sockets
  // and nftables sessions created inside belong to the namespace for good.
  template <typename F>
  auto Run(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    core::Status entered;
    if constexpr (std::is_void_v<R>) {
      std::thread t([&] {
        entered = enterThisThread();
        if (entered) fn();
      });
      t.join();
      if (!entered) abortOnEnterFailure(entered.error());
    } else {
      std::optional<R> out;
      std::thread t([&] {
        entered = enterThisThread();
        if (entered) out.emplace(fn());
      });
      t.join();
      if (!entered) abortOnEnterFailure(entered.error());
      return std::move(*out);
    }
  }

  // Moves the calling thread into the namespace for good (for threads the test owns).
  core::Status EnterThisThread() { return enterThisThread(); }

  // Runs a program inside the namespace (`ip netns exec`).
  core::Result<platform::CommandResult> Exec(const std::string& program,
                                             const std::vector<std::string>& args);
  // Runs `ip -n <name> <args>`; fails on a non-zero exit with ip's message.
  core::Status Ip(const std::vector<std::string>& args);

 private:
  explicit NetNs(std::string name) : name_(std::move(name)) {}
  core::Status enterThisThread();
  [[noreturn]] static void abortOnEnterFailure(const core::Error& e);

  std::string name_;
};

// Joins two namespaces with a veth pair and gives each end an address ("198.51.100.1/24"),
// both ends up. Returns the two interface names (a's end, b's end).
core::Result<std::pair<std::string, std::string>> ConnectVeth(NetNs& a, const std::string& addrA,
                                                              NetNs& b, const std::string& addrB);

// The fixture for a test that needs one namespace: SetUp skips the test where namespaces
// cannot be made here and fails it when making one fails, so every test body that runs has
// ns(). The namespace is removed after TearDown.
class NetNsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  NetNs& ns() { return *ns_; }

  std::unique_ptr<NetNs> ns_;
};

// The fixture for enforcement tests: a host and a peer namespace joined by a veth pair, each end
// with an IPv4 and an IPv6 address (TEST-NET and documentation ranges, usable at once).
class NetNsPairTest : public ::testing::Test {
 protected:
  static constexpr const char* kHostV4 = "198.51.100.1";
  static constexpr const char* kPeerV4 = "198.51.100.2";
  static constexpr const char* kHostV6 = "2001:db8:1::1";
  static constexpr const char* kPeerV6 = "2001:db8:1::2";

  void SetUp() override;
  NetNs& host() { return *host_; }
  NetNs& peer() { return *peer_; }
  // True when a TCP handshake from the peer to addr:port completes within limit. Reaching is
  // an event, so its limit is generous; a limit for "not reached" only has to outlast a
  // handshake that gets through, which takes well under a millisecond between namespaces.
  bool PeerReaches(const std::string& addr, int port,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Makes every address of `prefix` ("2001:db8:2::/64", "203.0.113.0/24") the peer's own
  // through a local route, without one address per source, and routes the prefix from the host
  // through the peer's end: many distinct attackers at the cost of two routes. A socket binds
  // to such an address once IP_FREEBIND is set on it.
  core::Status AddPeerSourceRange(const std::string& prefix);

  std::unique_ptr<NetNs> host_;
  std::unique_ptr<NetNs> peer_;
};

}  // namespace mirelock::testing
