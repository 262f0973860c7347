// The nftables backend against the kernel's firewall, each test in a fresh network namespace.
#include "firewall/nftables_backend.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "ban/backend.h"
#include "firewall/manager.h"
#include "platform/nftables.h"
#include "support/netns.h"
#include "support/tcp_probe.h"

namespace mirelock::firewall {
namespace {

using namespace std::chrono_literals;

// What the ban backend keeps in the same table; none of it may change.
constexpr const char* kBanObjects =
    "add table inet mirelock\n"
    "add set inet mirelock ban4 { type ipv4_addr; flags timeout; }\n"
    "add set inet mirelock ban6 { type ipv6_addr; flags timeout; }\n"
    "add chain inet mirelock input { type filter hook input priority filter; policy accept; }\n"
    "add rule inet mirelock input ip saddr @ban4 drop\n"
    "add element inet mirelock ban4 { 203.0.113.9 }\n";

// LocalPort defaults to 0, for rules that name no port.
Rule makeRule(std::string id, std::string action, std::string protocol, std::string source,
              int localPort = 0) {
  Rule r;
  r.ID = std::move(id);
  r.Action = std::move(action);
  r.Protocol = std::move(protocol);
  r.SourceIP = std::move(source);
  r.LocalPort = localPort;
  return r;
}

// Each test gets its own network namespace, and SetUp opens one nft session inside it. The
// Manager's backend and the helpers below share that session, so they read and change the same
// ruleset.
class NftablesRulesTest : public mirelock::testing::NetNsTest {
 protected:
  void SetUp() override {
    NetNsTest::SetUp();
    // Stops when the base fixture skipped or failed, for example when no namespace could be made,
    // so no session is opened without one.
    if (IsSkipped() || HasFatalFailure()) return;
    // Opening the session inside ns().Run ties it to the test's namespace rather than the host's.
    auto session = ns().Run([] { return platform::NftSession::Open(); });
    ASSERT_TRUE(session) << session.error().text();
    session_ = std::move(*session);
    manager_ = std::make_unique<Manager>(NewNftablesBackend(session_));
  }

  // (comment, verdict) of each rule of the managed chain, in chain order.
  std::vector<std::pair<std::string, std::string>> chainRules() {
    std::vector<std::pair<std::string, std::string>> out;
    // The JSON listing holds table and chain objects as well as rules. For each rule, the verdict
    // is the last drop or accept found among its expressions.
    auto text = session_->RunJson("list chain inet mirelock managed_in");
    EXPECT_TRUE(text) << text.error().text();
    // If the listing fails, the result is empty and the failure is already recorded.
    if (!text) return out;
    const auto doc = nlohmann::json::parse(*text);
    for (const auto& item : doc.at("nftables")) {
      if (!item.contains("rule")) continue;
      const auto& r = item["rule"];
      std::string verdict;
      for (const auto& e : r["expr"]) {
        if (e.contains("drop")) verdict = "drop";
        if (e.contains("accept")) verdict = "accept";
      }
      // A rule with no comment is listed with an empty string.
      out.emplace_back(r.value("comment", ""), verdict);
    }
    return out;
  }

  // The text of both ban sets and the input chain. Comparing it before and after shows that the
  // managed rules left every ban object alone.
  std::string listBanObjects() {
    std::string out;
    for (const char* cmd : {"list set inet mirelock ban4", "list set inet mirelock ban6",
                            "list chain inet mirelock input"}) {
      auto r = session_->Run(cmd);
      EXPECT_TRUE(r) << cmd << ": " << r.error().text();
      if (r) out += *r;
    }
    return out;
  }

  std::shared_ptr<platform::NftSession> session_;
  std::unique_ptr<Manager> manager_;
};

using Listing = std::vector<std::pair<std::string, std::string>>;

TEST_F(NftablesRulesTest, RulesLiveInTheirOwnChainBesideTheBanObjects) {
  // Creates the shared table first, so the backend has to work inside a table it did not make.
  ASSERT_TRUE(session_->Run(kBanObjects));
  const std::string before = listBanObjects();

  ASSERT_TRUE(manager_->AddRule(makeRule("allow1", "allow", "tcp", "198.51.100.7", 22)));
  ASSERT_TRUE(manager_->AddRule(makeRule("block1", "block", "tcp", "198.51.100.0/24", 22)));
  // Empty protocol with an IPv6 prefix and no port.
  ASSERT_TRUE(manager_->AddRule(makeRule("allow2", "allow", "", "2001:db8::/32")));
  // An address range as the source, with UDP port 53.
  ASSERT_TRUE(manager_->AddRule(makeRule("block2", "block", "udp", "192.0.2.1-192.0.2.9", 53)));
  // Blocks come first, so they win over allows that match the same packet.
  EXPECT_EQ(chainRules(), (Listing{{"Mirelock-block2", "drop"},
                                   {"Mirelock-block1", "drop"},
                                   {"Mirelock-allow1", "accept"},
                                   {"Mirelock-allow2", "accept"}}));

  ASSERT_TRUE(manager_->RemoveRule("block1"));
  // Removing an unknown ID succeeds and leaves the chain exactly as it was.
  ASSERT_TRUE(manager_->RemoveRule("never-added"));
  EXPECT_EQ(chainRules(), (Listing{{"Mirelock-block2", "drop"},
                                   {"Mirelock-allow1", "accept"},
                                   {"Mirelock-allow2", "accept"}}));
  // The ban sets, including their element, and the input chain's drop rule are unchanged byte for
  // byte.
  EXPECT_EQ(listBanObjects(), before);
}

TEST_F(NftablesRulesTest, AddReplacesEntriesOfTheSameNameAndDeduplicateKeepsTheNewest) {
  auto none = manager_->DeduplicateRules();  // no chain yet
  ASSERT_TRUE(none) << none.error().text();
  // With no chain present, dedup reports zero instead of failing.
  EXPECT_EQ(*none, 0);

  ASSERT_TRUE(manager_->AddRule(makeRule("r1", "allow", "tcp", "198.51.100.7", 22)));
  // An agent restart: a new manager finds the old entry and replaces it instead of doubling it.
  Manager restarted(NewNftablesBackend(session_));
  ASSERT_TRUE(restarted.AddRule(makeRule("r1", "block", "tcp", "198.51.100.7", 22)));
  // Only one entry remains, and it now drops: the new add replaced the first manager's allow.
  EXPECT_EQ(chainRules(), (Listing{{"Mirelock-r1", "drop"}}));

  // Copies made behind the backend's back are merged, newest kept.
  ASSERT_TRUE(session_->Run(
      "add rule inet mirelock managed_in ip saddr 192.0.2.5 accept comment \"Mirelock-r1\"\n"
      "add rule inet mirelock managed_in ip saddr 192.0.2.6 accept comment \"Mirelock-r1\"\n"
      "add rule inet mirelock managed_in ip saddr 192.0.2.7 accept comment \"other\"\n"));
  // Trace: three rules now carry Mirelock-r1 (the drop, then two appended accepts), so two are
  // removed and 2 is returned. The one kept is an accept, and "other" has no duplicate, so it
  // stays.
  auto n = restarted.DeduplicateRules();
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(chainRules(), (Listing{{"Mirelock-r1", "accept"}, {"other", "accept"}}));
  // A second run finds nothing to merge.
  n = restarted.DeduplicateRules();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

TEST_F(NftablesRulesTest, InvalidRulesNeverReachTheFirewall) {
  // Each rule is wrong in one way: an unknown action word, a source with an extra word, an ID
  // containing a quote, and (after the next line) mixed address families.
  for (Rule r :
       {makeRule("r1", "deny", "tcp", ""), makeRule("r1", "allow", "tcp", "1.2.3.4 x"),
        makeRule("r1\" drop", "allow", "", ""), makeRule("r1", "block", "tcp", "198.51.100.1")}) {
    // Gives the fourth rule an IPv6 destination beside its IPv4 source, a pair that can never
    // match a packet and that the nftables builder refuses as invalid.
    if (r.ID == "r1" && r.Action == "block") r.DestinationIP = "2001:db8::1";
    auto s = manager_->AddRule(r);
    ASSERT_FALSE(s);
    EXPECT_TRUE(core::Is(s.error(), ErrInvalidRule())) << s.error().text();
  }
  // An ID carrying command text is refused on remove too.
  EXPECT_FALSE(manager_->RemoveRule("r1; flush ruleset"));
  // Only the (empty) chain exists: nothing was added.
  EXPECT_TRUE(chainRules().empty());
}

TEST_F(NftablesRulesTest, CleanupEmptiesOnlyTheManagedChain) {
  ASSERT_TRUE(session_->Run(kBanObjects));
  const std::string before = listBanObjects();
  auto backend = NewNftablesBackend(session_);
  // Added through the backend directly, with no Manager in between.
  ASSERT_TRUE(backend->AddRule(makeRule("r1", "block", "", "198.51.100.1")));
  ASSERT_TRUE(backend->AddRule(makeRule("r2", "allow", "", "198.51.100.2")));
  ASSERT_TRUE(backend->Cleanup());
  EXPECT_TRUE(chainRules().empty());
  // The backend's own record is emptied along with the chain.
  EXPECT_TRUE(backend->ListRules().value().empty());
  EXPECT_EQ(listBanObjects(), before);
}

// The ban backend and the managed rules set up the same table, each in its own transaction:
// neither disturbs what the other keeps there, and the namespace holds one table of ours,
// family inet, without flags.
TEST_F(NftablesRulesTest, BansAndManagedRulesShareOneTable) {
  // The ban backend is given no session, so it is created and called through ns().Run to do its
  // work inside the test namespace.
  auto bans = ns().Run([] { return ban::NewNftablesBackend(); });
  ASSERT_TRUE(bans) << bans.error().text();
  ban::Backend& banBackend = **bans;
  // Returns an empty list on failure, after recording the failure.
  auto banned = [&] {
    auto list = ns().Run([&] { return banBackend.ListBanned(); });
    EXPECT_TRUE(list) << list.error().text();
    return list ? *list : std::vector<std::string>{};
  };
  auto rules = NewNftablesBackend(session_);

  ASSERT_TRUE(rules->AddRule(makeRule("r1", "block", "", "198.51.100.1")));
  // A one-hour ban added after the managed rule has set up the table.
  auto st = ns().Run([&] { return banBackend.Ban("203.0.113.7", 1h, "test"); });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(chainRules(), (Listing{{"Mirelock-r1", "drop"}}));

  ASSERT_TRUE(rules->Cleanup());
  // Cleanup of the managed rules leaves the ban in place.
  EXPECT_THAT(banned(), ::testing::ElementsAre("203.0.113.7"));
  // A backend that finds the table already there adds its chain and leaves the bans.
  auto again = NewNftablesBackend(session_);
  ASSERT_TRUE(again->AddRule(makeRule("r2", "allow", "", "198.51.100.2")));
  EXPECT_THAT(banned(), ::testing::ElementsAre("203.0.113.7"));
  EXPECT_EQ(chainRules(), (Listing{{"Mirelock-r2", "accept"}}));

  // Lists tables of every family, keeping only those named mirelock.
  auto text = session_->RunJson("list tables");
  ASSERT_TRUE(text) << text.error().text();
  std::vector<nlohmann::json> ours;
  const auto doc = nlohmann::json::parse(*text);
  for (const auto& item : doc.at("nftables")) {
    if (item.contains("table") && item["table"].value("name", "") == "mirelock") {
      ours.push_back(item["table"]);
    }
  }
  // Exactly one table, so neither side made a second table under another family.
  ASSERT_EQ(ours.size(), 1u) << *text;
  EXPECT_EQ(ours[0].value("family", ""), "inet");
  // Passes whether flags is absent or present but empty.
  EXPECT_TRUE(!ours[0].contains("flags") || ours[0]["flags"].empty()) << ours[0].dump();
}

TEST_F(NftablesRulesTest, UnknownProtocolFailsAtAdd) {
  // "nosuch" gets past validation, but the nftables builder does not know it. The add fails with
  // the builder's text after "failed to add rule r1:", and nothing is recorded.
  auto s = manager_->AddRule(makeRule("r1", "block", "nosuch", ""));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "failed to add rule r1: unknown protocol \"nosuch\"");
  EXPECT_TRUE(manager_->GetRules().empty());
}

// --- enforcement: real TCP connections across a veth pair ---

class NftablesRulesEnforcementTest : public mirelock::testing::NetNsPairTest {};

// Two listeners on the host with ports picked at bind time; the block should close only the
// guarded one.
TEST_F(NftablesRulesEnforcementTest, BlockWinsOverAllowAndOnlyItsPortIsClosed) {
  int guarded = 0, open = 0;
  // TcpListen returns the descriptor and writes the bound port through its second argument.
  const int fd1 = host().Run([&] { return mirelock::testing::TcpListen(kHostV4, &guarded); });
  const int fd2 = host().Run([&] { return mirelock::testing::TcpListen(kHostV4, &open); });
  ASSERT_GE(fd1, 0);
  ASSERT_GE(fd2, 0);
  // Connections start in the peer namespace. blocked waits only 400ms, so a dropped SYN shows up
  // as a timeout instead of a long wait.
  auto reach = [&](int port) { return PeerReaches(kHostV4, port); };
  auto blocked = [&](int port) { return !PeerReaches(kHostV4, port, 400ms); };

  auto session = host().Run([] { return platform::NftSession::Open(); });
  ASSERT_TRUE(session) << session.error().text();
  // The session moves into the backend, which the Manager then owns.
  Manager m(NewNftablesBackend(std::move(*session)));

  ASSERT_TRUE(m.AddRule(makeRule("allow-peer", "allow", "tcp", kPeerV4, guarded)));
  EXPECT_TRUE(reach(guarded));

  // Blocks the guarded port from a network the test expects to contain the peer. Blocks sit ahead
  // of allows in the chain, so this wins over allow-peer.
  ASSERT_TRUE(m.AddRule(makeRule("block-net", "block", "tcp", "198.51.100.0/24", guarded)));
  EXPECT_TRUE(blocked(guarded));
  // The block names a port, so the other listener stays open.
  EXPECT_TRUE(reach(open));

  ASSERT_TRUE(m.RemoveRule("block-net"));
  EXPECT_TRUE(reach(guarded));

  ::close(fd1);
  ::close(fd2);
}

// A TCP connection from the calling thread's namespace to addr:port within limit: its
// descriptor, or -1.
int connectWithin(const std::string& addr, int port, std::chrono::milliseconds limit) {
  // Uses a non-blocking connect, then polls for writability and reads SO_ERROR, which bounds the
  // wait by limit. The descriptor it returns stays non-blocking.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Address text that does not parse returns -1 before any socket is opened.
  if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // EINPROGRESS is the normal answer to a non-blocking connect; any other error fails at once.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  // poll returning 0 means the time ran out; a refused connection shows up as a nonzero SO_ERROR.
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when one byte sent on `from` arrives on `to` within limit.
bool carries(int from, int to, std::chrono::milliseconds limit = 10s) {
  // MSG_NOSIGNAL turns a send on a closed connection into an error rather than a SIGPIPE that
  // would end the test process.
  if (::send(from, "x", 1, MSG_NOSIGNAL) != 1) return false;
  pollfd p{to, POLLIN, 0};
  char c = 0;
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::recv(to, &c, 1, 0) == 1 &&
         c == 'x';
}

// A connection the host opened to the peer, with both ends in hand.
struct Flow {
  // Host is the end the host opened; Peer is the end the peer's listener accepted.
  int Host = -1;
  int Peer = -1;
  Flow() = default;
  // Copying is disabled so each descriptor is closed exactly once, by one destructor.
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;
  ~Flow() {
    if (Host >= 0) ::close(Host);
    if (Peer >= 0) ::close(Peer);
  }
  bool ok() const { return Host >= 0 && Peer >= 0; }
  // Both directions carry data.
  bool carriesBothWays() const { return carries(Peer, Host) && carries(Host, Peer); }
};

TEST_F(NftablesRulesEnforcementTest, RulesMatchNewInboundConnectionsOnly) {
  int guarded = 0, other = 0, peerPort = 0;
  // Two listeners on the host are targets for the rules; the peer's listener l receives the host's
  // outgoing flows.
  const int g = host().Run([&] { return mirelock::testing::TcpListen(kHostV4, &guarded); });
  const int o = host().Run([&] { return mirelock::testing::TcpListen(kHostV4, &other); });
  const int l = peer().Run([&] { return mirelock::testing::TcpListen(kPeerV4, &peerPort); });
  ASSERT_GE(g, 0);
  ASSERT_GE(o, 0);
  ASSERT_GE(l, 0);
  // The host connects out to the peer's listener, and the peer accepts within 10s. On any failure
  // Peer stays -1, so ok() reports false.
  auto openFlow = [&](Flow& f) {
    f.Host = host().Run([&] { return connectWithin(kPeerV4, peerPort, 10s); });
    if (f.Host < 0) return;
    pollfd p{l, POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1) f.Peer = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  };

  auto session = host().Run([] { return platform::NftSession::Open(); });
  ASSERT_TRUE(session) << session.error().text();
  Manager m(NewNftablesBackend(std::move(*session)));

  // The agent's own connection to its platform, open before the rule arrives.
  Flow before;
  // Opened before any rule exists, to show that established connections keep working once a rule
  // is added.
  openFlow(before);
  ASSERT_TRUE(before.ok());

  struct Case {
    firewall::Rule Rule;
    // Whether the rule is expected to close the second host port as well.
    bool OtherPortBlocked;
  } cases[] = {
      // The reported rule: upper-case protocol with a port closes that port, not all of TCP.
      {makeRule("ssh", "block", "TCP", "", guarded), false},
      {makeRule("all-tcp", "block", "tcp", ""), true},
      {makeRule("everything", "block", "", "198.51.100.0/24"), true},
  };
  // Each case adds its rule, checks, then removes it, so the cases never stack.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule.ID);
    ASSERT_TRUE(m.AddRule(c.Rule));
    // The guarded port must be closed in every case.
    EXPECT_FALSE(PeerReaches(kHostV4, guarded, 400ms)) << "a new inbound connection got through";
    if (c.OtherPortBlocked) {
      EXPECT_FALSE(PeerReaches(kHostV4, other, 400ms));
    } else {
      EXPECT_TRUE(PeerReaches(kHostV4, other));
    }
    // Replies to the host's connections pass, older and newer than the rule.
    EXPECT_TRUE(before.carriesBothWays());
    Flow after;
    openFlow(after);
    ASSERT_TRUE(after.ok()) << "the host could not connect out";
    EXPECT_TRUE(after.carriesBothWays());
    // Loopback passes: the host reaching its own address.
    EXPECT_TRUE(host().Run([&] { return mirelock::testing::TcpConnects(kHostV4, guarded, 10s); }));
    // Removing the rule must reopen the guarded port before the next case runs.
    ASSERT_TRUE(m.RemoveRule(c.Rule.ID));
    EXPECT_TRUE(PeerReaches(kHostV4, guarded));
  }

  ::close(g);
  ::close(o);
  ::close(l);
}

}  // namespace
}  // namespace mirelock::firewall
