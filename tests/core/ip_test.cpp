/*
 * Drives IPAddress and IPNetwork from their text forms. It checks which strings parse and how they
 * print canonically, and how addresses classify as loopback, link-local, unspecified or
 * IPv4-mapped. It also checks how Unmap and equality relate mapped and plain forms, and how
 * networks clear host bits and decide containment across the two families. Rejections go through
 * both Parse and ParseOrError, and IsLoopbackText is held to the same answers as the parsed
 * address.
 */
#include "core/ip.h"

#include <gtest/gtest.h>

namespace mirelock::core {
namespace {

TEST(IPAddressTest, ParseAndCanonicalText) {
  struct Case {
    const char* In;
    const char* Out;  // nullptr: rejected
    bool Is4;
  };
  // IPv6 output is lowercase with the zero run compressed, while mapped addresses keep their
  // dotted tail. Inputs with leading zeros, hex, spaces, prefixes, zones, brackets, ports or a
  // newline are refused rather than trimmed.
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"2001:DB8::5", "2001:db8::5", false},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", false},
      {"::", "::", false},
      {"::1", "::1", false},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", false},
      {"", nullptr, false},
      {"hello", nullptr, false},
      {"256.1.1.1", nullptr, false},
      {"1.2.3", nullptr, false},
      {"1.2.3.4.5", nullptr, false},
      {"01.2.3.4", nullptr, false},
      {" 1.2.3.4", nullptr, false},
      {"1.2.3.4 ", nullptr, false},
      {"1.2.3.4; rm -rf /", nullptr, false},
      {"1.2.3.4/32", nullptr, false},
      {"2001:db8::/32", nullptr, false},
      {"fe80::1%eth0", nullptr, false},
      {"[::1]", nullptr, false},
      {"1.2.3.4:80", nullptr, false},
      {"2001:db8:::1", nullptr, false},
      {"0x7f.0.0.1", nullptr, false},
      {"1.2.3.4\n", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    const auto a = IPAddress::Parse(c.In);
    if (c.Out == nullptr) {
      EXPECT_FALSE(a.has_value());
      EXPECT_FALSE(IPAddress::ParseOrError(c.In).has_value());
      continue;
    }
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->String(), c.Out);
    EXPECT_EQ(a->Is4(), c.Is4);
  }
  EXPECT_EQ(IPAddress::ParseOrError("nope").error().text(), "invalid IP address: nope");
  // Long garbage must not overflow the parse buffer.
  EXPECT_FALSE(IPAddress::Parse(std::string(500, '1')).has_value());
  // Nothing may hide after a NUL: the whole text is the address or it is refused.
  using namespace std::string_literals;
  // The s suffix keeps each embedded NUL in the string, so the size printed on failure tells the
  // rows apart; the last row is a single NUL byte.
  for (const std::string& hidden :
       {"192.0.2.1\0"s, "192.0.2.1\0-192.0.2.9"s, "2001:db8::1\0 x"s, "\0"s}) {
    EXPECT_FALSE(IPAddress::Parse(hidden).has_value()) << hidden.size();
    EXPECT_FALSE(IPNetwork::Parse(hidden + "/24").has_value()) << hidden.size();
  }
}

TEST(IPAddressTest, Classification) {
  struct Case {
    const char* In;
    bool Loopback, LinkLocal, Unspecified, Mapped;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, false},
      {"127.5.5.5", true, false, false, false},
      {"126.255.255.255", false, false, false, false},
      {"128.0.0.1", false, false, false, false},
      {"::1", true, false, false, false},
      {"::2", false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, true},
      {"169.254.10.1", false, true, false, false},
      {"::ffff:169.254.0.1", false, true, false, true},
      {"fe80::1", false, true, false, false},
      {"febf::1", false, true, false, false},
      {"fec0::1", false, false, false, false},
      {"0.0.0.0", false, false, true, false},
      {"::", false, false, true, false},
      {"::ffff:0.0.0.0", false, false, true, true},
      {"198.51.100.9", false, false, false, false},
      {"2001:db8::5", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    const auto a = IPAddress::Parse(c.In);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->IsLoopback(), c.Loopback);
    EXPECT_EQ(a->IsLinkLocalUnicast(), c.LinkLocal);
    EXPECT_EQ(a->IsUnspecified(), c.Unspecified);
    EXPECT_EQ(a->Is4In6(), c.Mapped);
    EXPECT_EQ(IsLoopbackText(c.In), c.Loopback);
  }
  EXPECT_FALSE(IsLoopbackText("localhost"));
  EXPECT_FALSE(IsLoopbackText("127.0.0.1/8"));
}

TEST(IPAddressTest, UnmapAndCompare) {
  const auto mapped = IPAddress::Parse("::ffff:203.0.113.5");
  const auto plain = IPAddress::Parse("203.0.113.5");
  ASSERT_TRUE(mapped && plain);
  // A mapped and a plain address compare unequal until the mapped one is unmapped. Unmap leaves
  // plain IPv4 and other IPv6 unchanged, and two spellings of one IPv6 address compare equal.
  EXPECT_NE(*mapped, *plain);
  EXPECT_EQ(mapped->Unmap(), *plain);
  EXPECT_TRUE(mapped->Unmap().Is4());
  EXPECT_EQ(plain->Unmap(), *plain);
  const auto v6 = IPAddress::Parse("2001:db8::1");
  EXPECT_EQ(v6->Unmap(), *v6);
  EXPECT_EQ(*IPAddress::Parse("2001:db8:0::1"), *v6);
}

TEST(IPNetworkTest, Parse) {
  struct Case {
    const char* In;
    const char* Out;  // nullptr: rejected
  };
  // Host bits are cleared on parse: with /9 the second octet keeps only its top bit, so 255
  // becomes 128. A prefix length with a leading zero, a sign, letters or a second slash is
  // refused, as is a bare address.
  const Case cases[] = {
      {"192.0.2.0/24", "192.0.2.0/24"},
      {"192.0.2.77/24", "192.0.2.0/24"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"10.255.0.0/9", "10.128.0.0/9"},
      {"2001:db8::1/32", "2001:db8::/32"},
      {"::/0", "::/0"},
      {"2001:db8::1/128", "2001:db8::1/128"},
      {"192.0.2.0", nullptr},
      {"192.0.2.0/33", nullptr},
      {"2001:db8::/129", nullptr},
      {"192.0.2.0/", nullptr},
      {"192.0.2.0/024", nullptr},
      {"192.0.2.0/-1", nullptr},
      {"192.0.2.0/2a", nullptr},
      {"192.0.2.0/24/1", nullptr},
      {"garbage/24", nullptr},
      {"/24", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    const auto n = IPNetwork::Parse(c.In);
    if (c.Out == nullptr) {
      EXPECT_FALSE(n.has_value());
      continue;
    }
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->String(), c.Out);
  }
}

TEST(IPNetworkTest, Contains) {
  struct Case {
    const char* Net;
    const char* Addr;
    bool Want;
  };
  // /127 leaves only the final bit free, so ::0 and ::1 are in and ::2 is out. An IPv4 network
  // also matches a mapped address, but even ::/0 and ::ffff:0:0/96 refuse plain and mapped IPv4.
  const Case cases[] = {
      {"192.0.2.0/24", "192.0.2.0", true},
      {"192.0.2.0/24", "192.0.2.255", true},
      {"192.0.2.0/24", "192.0.3.0", false},
      {"192.0.2.0/24", "::ffff:192.0.2.9", true},  // IPv4 networks match mapped addresses
      {"192.0.2.0/24", "::ffff:192.0.3.9", false},
      {"10.128.0.0/9", "10.200.1.1", true},
      {"10.128.0.0/9", "10.127.1.1", false},
      {"0.0.0.0/0", "203.0.113.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "192.0.2.1", false},  // IPv6 networks never match IPv4
      {"::/0", "::ffff:192.0.2.1", false},
      {"::ffff:0:0/96", "192.0.2.1", false},
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Net) + " ∋ " + c.Addr);
    const auto n = IPNetwork::Parse(c.Net);
    const auto a = IPAddress::Parse(c.Addr);
    ASSERT_TRUE(n && a);
    EXPECT_EQ(n->Contains(*a), c.Want);
  }
  // Single makes a full-length network, /32 here, that holds just that one address.
  const auto single = IPNetwork::Single(*IPAddress::Parse("198.51.100.9"));
  EXPECT_EQ(single.String(), "198.51.100.9/32");
  EXPECT_TRUE(single.Contains(*IPAddress::Parse("198.51.100.9")));
  EXPECT_FALSE(single.Contains(*IPAddress::Parse("198.51.100.8")));
}

}  // namespace
}  // namespace mirelock::core
