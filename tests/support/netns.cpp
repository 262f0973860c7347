/*
 * Creates and removes named network namespaces by running the ip tool, and enters them with setns
 * on dedicated threads. runIp turns a non-zero exit into an error carrying ip's stderr, and the
 * NetNs methods and ConnectVeth build on it. A one-time probe, run only as root, creates and
 * deletes a throwaway namespace to decide whether tests skip. The fixtures then create their
 * namespaces and links in SetUp.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "support/tcp_probe.h"

namespace mirelock::testing {
namespace {

// Shared by namespace and veth names, so two creations in one process never get the same number;
// the pid separates processes.
std::atomic<int> counter{0};

// Example: pid 4242 with counter 0 gives "4242-0".
std::string uniqueSuffix() { return fmt::format("{}-{}", ::getpid(), counter.fetch_add(1)); }

core::Result<platform::CommandResult> runIp(const std::vector<std::string>& args) {
  static auto runner = platform::NewCommandRunner();
  auto r = runner->Run(core::Context(), "ip", args);
  if (!r) return r;
  if (!r->Ok()) {
    std::string msg = r->ErrorOutput;
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return core::Fail(fmt::format("ip {}: {} ({})", fmt::join(args, " "), msg, r->StatusText()));
  }
  return r;
}

struct Probe {
  bool OK = false;
  std::string Reason;
};

const Probe& probe() {
  // A function-local static initializes once, thread-safely; the probe namespace is deleted as
  // soon as the lambda returns.
  static const Probe p = [] {
    Probe out;
    if (::geteuid() != 0) {
      out.Reason = "network namespaces need root (run the netns tests as root)";
      return out;
    }
    auto ns = NetNs::Create();
    if (!ns) {
      out.Reason = "cannot create a network namespace: " + ns.error().text();
      return out;
    }
    out.OK = true;
    return out;
  }();
  return p;
}

}  // namespace

bool NetNs::Available() { return probe().OK; }
std::string NetNs::UnavailableReason() { return probe().Reason; }

core::Result<std::unique_ptr<NetNs>> NetNs::Create() {
  const std::string name = "mlk-" + uniqueSuffix();
  if (auto r = runIp({"netns", "add", name}); !r) return core::Fail(r.error());
  std::unique_ptr<NetNs> ns(new NetNs(name));
  // On failure, ns is destroyed on return, which deletes the namespace just added.
  if (auto s = ns->Ip({"link", "set", "lo", "up"}); !s) return core::Fail(s.error());
  return ns;
}

NetNs::~NetNs() {
  // Deleting the namespace also destroys its veth ends and its nftables tables.
  if (auto r = runIp({"netns", "del", name_}); !r) {
    std::fprintf(stderr, "warning: %s\n", r.error().what());
  }
}

core::Status NetNs::enterThisThread() {
  const std::string path = "/run/netns/" + name_;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::Wrapf(core::FromErrno(errno), "open {}", path));
  const int rc = ::setns(fd, CLONE_NEWNET);
  // errno is saved before close, which may overwrite it.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return core::Fail(core::Wrapf(core::FromErrno(err), "setns {}", name_));
  return {};
}

void NetNs::abortOnEnterFailure(const core::Error& e) {
  // Running the test's code in the wrong namespace could touch the host firewall: stop here.
  std::fprintf(stderr, "fatal: cannot enter network namespace: %s\n", e.what());
  std::abort();
}

core::Result<platform::CommandResult> NetNs::Exec(const std::string& program,
                                                  const std::vector<std::string>& args) {
  static auto runner = platform::NewCommandRunner();
  // Uses ip netns exec rather than ip -n, because the program run is not ip.
  std::vector<std::string> all = {"netns", "exec", name_, program};
  all.insert(all.end(), args.begin(), args.end());
  // Unlike Ip, this returns the program's result even on a non-zero exit, leaving the check to the
  // caller.
  return runner->Run(core::Context(), "ip", all);
}

core::Status NetNs::Ip(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-n", name_};
  all.insert(all.end(), args.begin(), args.end());
  if (auto r = runIp(all); !r) return core::Fail(r.error());
  return {};
}

core::Result<std::pair<std::string, std::string>> ConnectVeth(NetNs& a, const std::string& addrA,
                                                              NetNs& b, const std::string& addrB) {
  // One number names both ends: 3 gives "mva3" and "mvb3".
  const int n = counter.fetch_add(1);
  const std::string ea = fmt::format("mva{}", n);
  const std::string eb = fmt::format("mvb{}", n);
  // Both ends are created directly inside their namespaces; the host never sees them.
  if (auto r = runIp({"link", "add", ea, "netns", a.name(), "type", "veth", "peer", "name", eb,
                      "netns", b.name()});
      !r) {
    return core::Fail(r.error());
  }
  for (auto [ns, dev, addr] : {std::tuple{&a, ea, addrA}, std::tuple{&b, eb, addrB}}) {
    std::vector<std::string> add = {"addr", "add", addr, "dev", dev};
    if (addr.find(':') != std::string::npos) add.push_back("nodad");  // usable at once
    if (auto s = ns->Ip(add); !s) return core::Fail(s.error());
    if (auto s = ns->Ip({"link", "set", dev, "up"}); !s) return core::Fail(s.error());
  }
  return std::pair{ea, eb};
}

void NetNsTest::SetUp() {
  if (!NetNs::Available()) GTEST_SKIP() << NetNs::UnavailableReason();
  auto ns = NetNs::Create();
  ASSERT_TRUE(ns.has_value()) << ns.error().text();
  ns_ = std::move(*ns);
}

void NetNsPairTest::SetUp() {
  if (!NetNs::Available()) GTEST_SKIP() << NetNs::UnavailableReason();
  auto host = NetNs::Create();
  ASSERT_TRUE(host.has_value()) << host.error().text();
  host_ = std::move(*host);
  auto peer = NetNs::Create();
  ASSERT_TRUE(peer.has_value()) << peer.error().text();
  peer_ = std::move(*peer);
  // The /24 (and /64 below) put both ends on one link, so each reaches the other without routes.
  auto link =
      ConnectVeth(*host_, fmt::format("{}/24", kHostV4), *peer_, fmt::format("{}/24", kPeerV4));
  ASSERT_TRUE(link.has_value()) << link.error().text();
  auto hostV6 =
      host_->Ip({"addr", "add", fmt::format("{}/64", kHostV6), "dev", link->first, "nodad"});
  ASSERT_TRUE(hostV6) << hostV6.error().text();
  auto peerV6 =
      peer_->Ip({"addr", "add", fmt::format("{}/64", kPeerV6), "dev", link->second, "nodad"});
  ASSERT_TRUE(peerV6) << peerV6.error().text();
}

bool NetNsPairTest::PeerReaches(const std::string& addr, int port,
                                std::chrono::milliseconds limit) {
  // The connect runs on a thread inside the peer namespace, so its socket belongs there.
  return peer_->Run([&] { return TcpConnects(addr, port, limit); });
}

core::Status NetNsPairTest::AddPeerSourceRange(const std::string& prefix) {
  const bool v6 = prefix.find(':') != std::string::npos;
  const std::string family = v6 ? "-6" : "-4";
  // The local route makes the peer accept and send from any address of the prefix; the host route
  // sends replies for it back through the veth to the peer.
  if (auto s = peer_->Ip({family, "route", "add", "local", prefix, "dev", "lo"}); !s) return s;
  return host_->Ip({family, "route", "add", prefix, "via", v6 ? kPeerV6 : kPeerV4});
}

}  // namespace mirelock::testing
