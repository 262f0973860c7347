/*
 * Addresses keep sixteen bytes and a family flag, with IPv4 in the first four bytes; text goes
 * through the os parsers and formatters. The class tests unmap IPv4-mapped addresses first, so
 * both spellings of an IPv4 address agree. Networks clear their host bits at parse time, so
 * Contains only compares the prefix bits against the address bytes.
 */
#include "core/ip.h"

#include <algorithm>

#include "os/os.h"

namespace mirelock::core {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  // The system parsers read C strings: text after a NUL would pass unseen and then travel on
  // with the address (into a firewall command, say).
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // Text without a colon can only be IPv4; anything with one, including an embedded dotted quad,
  // goes to the IPv6 parser.
  if (text.find(':') == std::string_view::npos) {
    auto b = os::ParseIPv4(text);
    if (!b) return std::nullopt;
    return FromV4(*b);
  }
  auto b = os::ParseIPv6(text);
  if (!b) return std::nullopt;
  return FromV6(*b);
}

Result<IPAddress> IPAddress::ParseOrError(std::string_view text) {
  if (auto a = Parse(text)) return *a;
  return Fail(Errorf("invalid IP address: {}", text));
}

IPAddress IPAddress::FromV4(std::array<std::uint8_t, 4> b) {
  IPAddress a;
  a.v4_ = true;
  // The other twelve bytes stay zero, so the defaulted == and <=> see two equal IPv4 addresses as
  // equal.
  std::copy(b.begin(), b.end(), a.b_.begin());
  return a;
}

IPAddress IPAddress::FromV6(const std::array<std::uint8_t, 16>& b) {
  IPAddress a;
  a.v4_ = false;
  a.b_ = b;
  return a;
}

bool IPAddress::Is4In6() const {
  return !v4_ && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b_.begin());
}

IPAddress IPAddress::Unmap() const {
  if (!Is4In6()) return *this;
  return FromV4({b_[12], b_[13], b_[14], b_[15]});
}

bool IPAddress::IsLoopback() const {
  const IPAddress u = Unmap();
  if (u.v4_) return u.b_[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  return u.b_ == kLoop;
}

bool IPAddress::IsLinkLocalUnicast() const {
  const IPAddress u = Unmap();
  if (u.v4_) return u.b_[0] == 169 && u.b_[1] == 254;
  // fe80::/10 means the first byte is fe and the top two bits of the second byte are 10.
  return u.b_[0] == 0xfe && (u.b_[1] & 0xc0) == 0x80;
}

bool IPAddress::IsLinkLocalMulticast() const {
  const IPAddress u = Unmap();
  if (u.v4_) return u.b_[0] == 224 && u.b_[1] == 0 && u.b_[2] == 0;
  // The low nibble of the second byte is the scope, 2 for link-local; the flag nibble is not
  // checked.
  return u.b_[0] == 0xff && (u.b_[1] & 0x0f) == 0x02;
}

bool IPAddress::IsUnspecified() const {
  const IPAddress u = Unmap();
  const auto end = u.v4_ ? u.b_.begin() + 4 : u.b_.end();
  return std::all_of(u.b_.begin(), end, [](std::uint8_t x) { return x == 0; });
}

std::string IPAddress::String() const {
  if (v4_) return os::FormatIPv4({b_[0], b_[1], b_[2], b_[3]});
  return os::FormatIPv6(b_);
}

bool IsLoopbackText(std::string_view text) {
  const auto a = IPAddress::Parse(text);
  return a && a->IsLoopback();
}

std::optional<IPNetwork> IPNetwork::Parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto addr = IPAddress::Parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  const std::string_view bits = text.substr(slash + 1);
  // The prefix must be one to three digits, with no leading zero except "0" itself, so "/024" and
  // "/" fail.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
  int prefix = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  const int maxBits = addr->Is4() ? 32 : 128;
  if (prefix > maxBits) return std::nullopt;

  std::array<std::uint8_t, 16> b = addr->bytes();
  const int bytes = maxBits / 8;
  for (int i = 0; i < bytes; ++i) {
    const int keep = std::clamp(prefix - i * 8, 0, 8);
    b[i] &= static_cast<std::uint8_t>(0xff00u >> keep);
  }
  IPNetwork n;
  n.base_ = addr->Is4() ? IPAddress::FromV4({b[0], b[1], b[2], b[3]}) : IPAddress::FromV6(b);
  n.prefix_ = prefix;
  return n;
}

IPNetwork IPNetwork::Single(const IPAddress& a) {
  IPNetwork n;
  n.base_ = a;
  n.prefix_ = a.Is4() ? 32 : 128;
  return n;
}

bool IPNetwork::Contains(const IPAddress& a) const {
  IPAddress x = a;
  if (base_.Is4()) {
    x = a.Unmap();
    if (!x.Is4()) return false;
  } else if (a.Is4() || a.Is4In6()) {
    return false;
  }
  const auto& nb = base_.bytes();
  const auto& xb = x.bytes();
  const int full = prefix_ / 8;
  // Prefix 20 compares two whole bytes, then the top four bits of the third with mask 0xf0. A
  // prefix divisible by 8 ends after the whole bytes, so nb[full] is never read past the last
  // byte.
  if (!std::equal(nb.begin(), nb.begin() + full, xb.begin())) return false;
  const int rest = prefix_ % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff00u >> rest);
  return (nb[full] & mask) == (xb[full] & mask);
}

std::string IPNetwork::String() const { return base_.String() + "/" + std::to_string(prefix_); }

}  // namespace mirelock::core
