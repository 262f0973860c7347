// IP address and network values. Parsing accepts only plain numeric addresses: dotted-quad
// IPv4 (no leading zeros, no short forms) and RFC 4291 IPv6 text (with an optional embedded
// dotted quad). Zones ("fe80::1%eth0"), CIDR suffixes, brackets, ports and surrounding blanks are
// rejected. Values are plain data, safe to copy and share between threads.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mirelock::core {

class IPAddress {
 public:
  // The IPv4 unspecified address 0.0.0.0.
  IPAddress() = default;

  // The address, or std::nullopt for anything that is not exactly an address.
  static std::optional<IPAddress> Parse(std::string_view text);
  // Same, with an error "invalid IP address: <text>".
  static Result<IPAddress> ParseOrError(std::string_view text);
  static IPAddress FromV4(std::array<std::uint8_t, 4> b);
  static IPAddress FromV6(const std::array<std::uint8_t, 16>& b);

  // Written as IPv4 (dotted quad).
  bool Is4() const { return v4_; }
  // Written as IPv6 (includes ::ffff:a.b.c.d).
  bool Is6() const { return !v4_; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // IPv4 for an IPv4 or IPv4-mapped address; the address unchanged otherwise.
  IPAddress Unmap() const;

  // 127.0.0.0/8 (also IPv4-mapped) or ::1.
  bool IsLoopback() const;
  // 169.254.0.0/16 (also IPv4-mapped) or fe80::/10.
  bool IsLinkLocalUnicast() const;
  // 224.0.0.0/24 (also IPv4-mapped) or ff02::/16 (any flags: ffX2::/16).
  bool IsLinkLocalMulticast() const;
  // 0.0.0.0 (also IPv4-mapped) or ::.
  bool IsUnspecified() const;

  // Canonical text: dotted quad for IPv4, RFC 5952 for IPv6 (mapped ones as ::ffff:a.b.c.d).
  std::string String() const;

  // Network-order bytes: 4 meaningful ones for IPv4 (in bytes()[0..3]), 16 for IPv6.
  const std::array<std::uint8_t, 16>& bytes() const { return b_; }

  friend bool operator==(const IPAddress&, const IPAddress&) = default;
  friend auto operator<=>(const IPAddress&, const IPAddress&) = default;

 private:
  bool v4_ = true;
  std::array<std::uint8_t, 16> b_{};
};

// True when text parses as an IPv4 or IPv6 address and that address is loopback.
bool IsLoopbackText(std::string_view text);

// An address network in CIDR notation, host bits cleared ("192.0.2.7/24" is 192.0.2.0/24).
class IPNetwork {
 public:
  // "a.b.c.d/n" (n 0..32) or "<ipv6>/n" (n 0..128); std::nullopt otherwise.
  static std::optional<IPNetwork> Parse(std::string_view text);
  // A network holding exactly one address (/32 or /128).
  static IPNetwork Single(const IPAddress& a);

  bool Is4() const { return base_.Is4(); }
  const IPAddress& base() const { return base_; }
  int prefix() const { return prefix_; }

  // IPv4 networks contain IPv4 and IPv4-mapped IPv6 addresses; IPv6 networks contain only
  // IPv6 addresses that are not IPv4-mapped.
  bool Contains(const IPAddress& a) const;

  // "<base>/<prefix>".
  std::string String() const;

  friend bool operator==(const IPNetwork&, const IPNetwork&) = default;

 private:
  IPAddress base_;
  int prefix_ = 0;
};

}  // namespace mirelock::core
