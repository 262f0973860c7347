/*
 * ValidateRule, ValidRuleID and the two rule builders are checked here: one turns a Rule into a
 * netsh argument vector, the other into nftables rule text. Each validation case changes one field
 * of a rule that is otherwise valid, so that field alone must cause the refusal. The builders are
 * compared against exact output, and the nftables one must refuse mixed address families and
 * unknown protocol names. A refusal for an unknown protocol is a plain error, not ErrInvalidRule.
 */
#include "firewall/rule.h"

#include <gtest/gtest.h>

#include "firewall/netsh_backend.h"
#include "firewall/nftables_backend.h"

namespace mirelock::firewall {
namespace {

using Args = std::vector<std::string>;

// Fields in aggregate order: ID, Action, Protocol, SourceIP, DestinationIP, RemotePort, LocalPort,
// Comment, Source. The ID is always r1 and Source is always "manual".
Rule rule(std::string action, std::string protocol, std::string source = "",
          std::string destination = "", int remotePort = 0, int localPort = 0,
          std::string comment = "") {
  return Rule{
      "r1",       std::move(action), std::move(protocol), std::move(source), std::move(destination),
      remotePort, localPort,         std::move(comment),  "manual"};
}

// Spells out every field for failure messages.
std::string describe(const Rule& r) {
  return "id=" + r.ID + " action=" + r.Action + " protocol=" + r.Protocol + " src=" + r.SourceIP +
         " dst=" + r.DestinationIP + " rport=" + std::to_string(r.RemotePort) +
         " lport=" + std::to_string(r.LocalPort) + " comment=" + r.Comment;
}

TEST(ValidateRuleTest, RefusesWhatCouldChangeACommand) {
  Rule ok = rule("block", "tcp", "198.51.100.0/24", "192.0.2.10", 0, 3389, "RDP");
  ASSERT_TRUE(ValidateRule(ok));
  // 65535 is accepted for both ports, and empty addresses are accepted.
  ASSERT_TRUE(ValidateRule(rule("allow", "udp", "", "", 65535, 65535)));

  struct Case {
    const char* What;
    void (*Change)(Rule&);
  } cases[] = {
      {"empty id", [](Rule& r) { r.ID = ""; }},
      {"id with blank", [](Rule& r) { r.ID = "r 1"; }},
      {"id with slash", [](Rule& r) { r.ID = "../r1"; }},
      {"id with quote", [](Rule& r) { r.ID = "r1\""; }},
      {"id with non-ascii letter", [](Rule& r) { r.ID = "r\xc3\xa9"; }},
      {"action in other case", [](Rule& r) { r.Action = "Allow"; }},
      {"other action word", [](Rule& r) { r.Action = "deny"; }},
      {"empty action", [](Rule& r) { r.Action = ""; }},
      {"protocol with separator", [](Rule& r) { r.Protocol = "tcp;"; }},
      {"protocol with blank", [](Rule& r) { r.Protocol = "tcp dport"; }},
      {"protocol with hyphen", [](Rule& r) { r.Protocol = "ipv6-icmp"; }},
      {"source with more words", [](Rule& r) { r.SourceIP = "198.51.100.7 localport=1"; }},
      {"source keyword", [](Rule& r) { r.SourceIP = "LocalSubnet"; }},
      {"source with zone", [](Rule& r) { r.SourceIP = "fe80::1%eth0"; }},
      {"source prefix too long", [](Rule& r) { r.SourceIP = "198.51.100.0/33"; }},
      {"source list", [](Rule& r) { r.SourceIP = "198.51.100.1,198.51.100.2"; }},
      {"range of two families", [](Rule& r) { r.SourceIP = "198.51.100.1-2001:db8::1"; }},
      {"range with three ends", [](Rule& r) { r.SourceIP = "192.0.2.1-192.0.2.2-192.0.2.3"; }},
      {"range with blank", [](Rule& r) { r.SourceIP = "192.0.2.1 - 192.0.2.2"; }},
      {"destination not an address", [](Rule& r) { r.DestinationIP = "me"; }},
      {"comment with quote", [](Rule& r) { r.Comment = "say \"hi\""; }},
      {"comment with line feed", [](Rule& r) { r.Comment = "a\nb"; }},
      {"comment with tab", [](Rule& r) { r.Comment = "a\tb"; }},
      {"comment with DEL", [](Rule& r) { r.Comment = "a\x7f"; }},
      {"comment with C1 control", [](Rule& r) { r.Comment = "a\xc2\x85"; }},
      {"local port above 65535", [](Rule& r) { r.LocalPort = 70000; }},
      {"remote port above 65535", [](Rule& r) { r.RemotePort = 65536; }},
  };
  // Each case starts from a copy of ok, so only the changed field is wrong.
  for (const auto& c : cases) {
    Rule r = ok;
    c.Change(r);
    auto s = ValidateRule(r);
    ASSERT_FALSE(s) << c.What;
    EXPECT_TRUE(core::Is(s.error(), ErrInvalidRule())) << c.What;
    // Every refusal gives the same text.
    EXPECT_EQ(s.error().text(), "invalid rule configuration") << c.What;
  }
}

TEST(ValidateRuleTest, AcceptsEveryAddressForm) {
  for (const char* addr : {"", "192.0.2.1", "2001:db8::5", "::ffff:192.0.2.1", "198.51.100.0/24",
                           "198.51.100.7/24", "2001:db8::/32", "192.0.2.1-192.0.2.9",
                           "192.0.2.9-192.0.2.1", "2001:db8::1-2001:db8::ff"}) {
    // The same string goes in as source and destination, so both fields take each form. A prefix
    // with host bits set and a reversed range are accepted as written.
    Rule r = rule("allow", "", addr, addr);
    EXPECT_TRUE(ValidateRule(r)) << addr;
  }
  for (const char* id : {"r1", "A-b_9", "0b6c9a4e-3f1d-4c59-9a51-6c1f2f0e8d11"}) {
    EXPECT_TRUE(ValidRuleID(id)) << id;
  }
  // Non-ASCII letters, a no-break space, commas and single quotes pass in a comment, unlike double
  // quotes and control characters.
  EXPECT_TRUE(ValidateRule(rule("block", "", "", "", 0, 0, "Ünïcode,\xc2\xa0'quotes' ok")));
}

TEST(BuildNetshArgsTest, ExactArgumentVectors) {
  // The part every add command starts with.
  const Args head = {"advfirewall", "firewall", "add", "rule", "name=Mirelock-r1", "dir=in"};
  auto with = [&](Args tail) {
    Args a = head;
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  struct Case {
    firewall::Rule Rule;
    Args Want;
  } cases[] = {
      {rule("block", "tcp", "198.51.100.0/24", "", 0, 3389),
       with({"action=block", "protocol=tcp", "remoteip=198.51.100.0/24", "localport=3389",
             "description=Mirelock managed rule"})},
      {rule("allow", "all", "", "", 53, 22),
       with({"action=allow", "protocol=any", "description=Mirelock managed rule"})},
      {rule("allow", "", "", "", 53, 22),
       with({"action=allow", "protocol=any", "description=Mirelock managed rule"})},
      // Protocol names are not case-sensitive: the ports stay (both firewalls take "TCP").
      {rule("block", "TCP", "", "", 1000, 22),
       with({"action=block", "protocol=TCP", "localport=22", "remoteport=1000",
             "description=Mirelock managed rule"})},
      {rule("allow", "Udp", "", "", 0, 53),
       with({"action=allow", "protocol=Udp", "localport=53", "description=Mirelock managed rule"})},
      {rule("block", "any", "", "", 0, 22),
       with({"action=block", "protocol=any", "description=Mirelock managed rule"})},
      {rule("allow", "udp", "2001:db8::/32", "192.0.2.10-192.0.2.20", 53, 5353, "DNS in"),
       with({"action=allow", "protocol=udp", "remoteip=2001:db8::/32",
             "localip=192.0.2.10-192.0.2.20", "localport=5353", "remoteport=53",
             "description=DNS in"})},
      {rule("block", "icmpv4", "198.51.100.7/24", "", 0, 0, "pings"),
       with({"action=block", "protocol=icmpv4", "remoteip=198.51.100.7/24", "description=pings"})},
      {rule("block", "tcp", "", "", -1, 0),
       with({"action=block", "protocol=tcp", "description=Mirelock managed rule"})},
  };
  // Trace of the cases: "all" or an empty protocol becomes protocol=any and drops both ports;
  // "TCP" keeps its case and its ports. localport comes before remoteport, a negative remote port
  // is left out, and a comment replaces the default description.
  for (const auto& c : cases) {
    auto got = NetshBackend::buildNetshArgs(c.Rule);
    ASSERT_TRUE(got) << describe(c.Rule) << ": " << got.error().text();
    EXPECT_EQ(*got, c.Want) << describe(c.Rule);
  }
  // The builder validates first, so a bad action is refused with ErrInvalidRule.
  auto bad = NetshBackend::buildNetshArgs(rule("Allow", "tcp"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(core::Is(bad.error(), ErrInvalidRule()));
}

TEST(BuildNftRuleTest, ExpressesWhatNetshWould) {
  struct Case {
    firewall::Rule Rule;
    const char* Want;
  } cases[] = {
      {rule("block", "tcp", "198.51.100.0/24", "", 0, 3389),
       "meta l4proto 6 ip saddr 198.51.100.0/24 tcp dport 3389 counter drop comment "
       "\"Mirelock-r1\""},
      {rule("allow", "all", "", "", 53, 22), "counter accept comment \"Mirelock-r1\""},
      {rule("allow", "", "", "", 53, 22), "counter accept comment \"Mirelock-r1\""},
      {rule("block", "TCP", "", "", 1000, 22),
       "meta l4proto 6 tcp dport 22 tcp sport 1000 counter drop comment \"Mirelock-r1\""},
      {rule("allow", "udp", "2001:db8::1", "2001:db8::/32", 53, 5353),
       "meta l4proto 17 ip6 saddr 2001:db8::1 ip6 daddr 2001:db8::/32 udp dport 5353 udp sport "
       "53 counter accept comment \"Mirelock-r1\""},
      // Canonical forms: host bits cleared, range ends in order, IPv6 shortened.
      {rule("block", "", "198.51.100.7/24", "192.0.2.9-192.0.2.1"),
       "ip saddr 198.51.100.0/24 ip daddr 192.0.2.1-192.0.2.9 counter drop comment "
       "\"Mirelock-r1\""},
      {rule("block", "icmpv6", "2001:0db8:0:0::1", ""),
       "meta l4proto 58 ip6 saddr 2001:db8::1 counter drop comment \"Mirelock-r1\""},
      {rule("block", "gre", "", ""), "meta l4proto 47 counter drop comment \"Mirelock-r1\""},
      {rule("block", "41", "", ""), "meta l4proto 41 counter drop comment \"Mirelock-r1\""},
  };
  // Every rule matches only what starts from outside the host, never replies or loopback.
  const std::string guard = "iif != \"lo\" ct state new,invalid,untracked ";
  for (const auto& c : cases) {
    auto got = NftablesBackend::buildNftRule(c.Rule);
    ASSERT_TRUE(got) << describe(c.Rule) << ": " << got.error().text();
    EXPECT_EQ(*got, guard + c.Want) << describe(c.Rule);
  }
}

TEST(BuildNftRuleTest, RefusesWhatNftablesCannotExpress) {
  // A rule whose two addresses are of different families could never match a packet.
  auto mixed = NftablesBackend::buildNftRule(rule("block", "tcp", "198.51.100.1", "2001:db8::1"));
  ASSERT_FALSE(mixed);
  EXPECT_TRUE(core::Is(mixed.error(), ErrInvalidRule()));

  auto invalid = NftablesBackend::buildNftRule(rule("deny", "tcp"));
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(core::Is(invalid.error(), ErrInvalidRule()));

  // Each of these names no protocol the builder knows. The refusal is a plain "unknown protocol"
  // error, not ErrInvalidRule.
  for (const char* proto : {"foo", "256", "0300", "counter"}) {
    auto got = NftablesBackend::buildNftRule(rule("block", proto));
    ASSERT_FALSE(got) << proto;
    EXPECT_FALSE(core::Is(got.error(), ErrInvalidRule())) << proto;
    EXPECT_EQ(got.error().text(), fmt::format("unknown protocol \"{}\"", proto));
  }
}

}  // namespace
}  // namespace mirelock::firewall
