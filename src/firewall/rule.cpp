#include "firewall/rule.h"

#include <utility>

namespace mirelock::firewall {
namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool validAddressField(std::string_view text) {
  return text.empty() || ParseAddressSpec(text).has_value();
}

// No double quote and no control character: C0, DEL, and the C1 controls U+0080..U+009F
// (UTF-8 0xC2 0x80..0x9F).
bool validComment(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

}  // namespace

const core::Error& ErrInvalidRule() {
  static const core::Error err = core::Error::Sentinel("invalid rule configuration");
  return err;
}

std::string RuleName(std::string_view id) { return "Mirelock-" + std::string(id); }

bool ValidRuleID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!isAlnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool PortsApply(std::string_view protocol) {
  // Protocol names are not case-sensitive to either firewall: "TCP" with a port must not become
  // a rule for every TCP port.
  auto is = [&](std::string_view name) {
    if (protocol.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = protocol[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != name[i]) return false;
    }
    return true;
  };
  return is("tcp") || is("udp");
}

core::Status ValidateRule(const Rule& rule) {
  bool ok = ValidRuleID(rule.ID) && (rule.Action == "allow" || rule.Action == "block");
  for (char c : rule.Protocol) ok = ok && isAlnum(c);
  ok = ok && validAddressField(rule.SourceIP) && validAddressField(rule.DestinationIP);
  ok = ok && validComment(rule.Comment);
  // A port above 65535 names no port and must not reach a firewall's command line. Zero and
  // below mean any port (no port argument).
  ok = ok && rule.LocalPort <= 65535 && rule.RemotePort <= 65535;
  if (!ok) return core::Fail(ErrInvalidRule());
  return {};
}

std::optional<AddressSpec> ParseAddressSpec(std::string_view text) {
  if (auto a = core::IPAddress::Parse(text)) return AddressSpec(*a);
  if (text.find('/') != std::string_view::npos) {
    if (auto n = core::IPNetwork::Parse(text)) return AddressSpec(*n);
    return std::nullopt;
  }
  // IPv6 text never holds a hyphen, so a range splits at its only one.
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto first = core::IPAddress::Parse(text.substr(0, dash));
  auto last = core::IPAddress::Parse(text.substr(dash + 1));
  if (!first || !last || first->Is4() != last->Is4()) return std::nullopt;
  if (*last < *first) std::swap(first, last);
  return AddressSpec(AddressRange{*first, *last});
}

bool IsIPv4(const AddressSpec& spec) {
  struct {
    bool operator()(const core::IPAddress& a) const { return a.Is4(); }
    bool operator()(const core::IPNetwork& n) const { return n.Is4(); }
    bool operator()(const AddressRange& r) const { return r.First.Is4(); }
  } visitor;
  return std::visit(visitor, spec);
}

}  // namespace mirelock::firewall
