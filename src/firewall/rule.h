// Firewall rules that the management platform defines: inbound allow or block rules, narrowed
// by protocol, remote and local address and ports. Every field comes from the platform, so a
// rule is validated before any of it reaches a firewall; backends refuse invalid rules with
// ErrInvalidRule and change nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/ip.h"

namespace mirelock::firewall {

struct Rule {
  std::string ID;             // platform identifier; the firewall rule is named RuleName(ID)
  std::string Action;         // "allow" or "block", exactly
  std::string Protocol;       // "tcp", "udp", another protocol name, or ""/"all" for any
  std::string SourceIP;       // remote address, network or range; empty for any
  std::string DestinationIP;  // local address, network or range; empty for any
  int RemotePort = 0;         // 0 for any; used only with protocol "tcp" or "udp"
  int LocalPort = 0;          // 0 for any; used only with protocol "tcp" or "udp"
  std::string Comment;        // the firewall rule's description
  std::string Source;         // where the rule came from; never sent to the firewall

  friend bool operator==(const Rule&, const Rule&) = default;
};

// "invalid rule configuration", returned unwrapped for every rule or ID that fails validation.
const core::Error& ErrInvalidRule();

// "Mirelock-" + id: the name (netsh) or comment (nftables) of the rule's firewall entries.
std::string RuleName(std::string_view id);
// The description of a rule without a comment.
inline constexpr std::string_view kDefaultDescription = "Mirelock managed rule";

// Not empty, only ASCII letters, digits, hyphens and underscores.
bool ValidRuleID(std::string_view id);
// Every check below; ErrInvalidRule on the first that fails.
//   Action: exactly "allow" or "block".  Protocol: empty or ASCII letters and digits.
//   SourceIP, DestinationIP: empty, an IP address, a network in prefix notation, or a range
//   of two addresses of one family joined by a hyphen.
//   Comment: no double quote and no control character.
//   RemotePort, LocalPort: at most 65535, whatever the protocol.
core::Status ValidateRule(const Rule& rule);

// Ports are matched only for "tcp" and "udp", in any case.
bool PortsApply(std::string_view protocol);

// A parsed SourceIP/DestinationIP value; a range's ends are put in order.
struct AddressRange {
  core::IPAddress First, Last;
  friend bool operator==(const AddressRange&, const AddressRange&) = default;
};
using AddressSpec = std::variant<core::IPAddress, core::IPNetwork, AddressRange>;
// std::nullopt for anything that is not one of the three forms.
std::optional<AddressSpec> ParseAddressSpec(std::string_view text);
// True for IPv4 addresses, networks and ranges.
bool IsIPv4(const AddressSpec& spec);

}  // namespace mirelock::firewall
