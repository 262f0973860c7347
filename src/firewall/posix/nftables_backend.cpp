#include "firewall/nftables_backend.h"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/nftables.h"

namespace mirelock::firewall {
namespace {

// Protocol names a rule may carry, as IP protocol numbers: numbers need no name lookup in
// nftables, and an unknown word never reaches the command text.
const std::map<std::string, int, std::less<>>& protocolNumbers() {
  static const std::map<std::string, int, std::less<>> m = {
      {"icmp", 1},   {"icmpv4", 1}, {"igmp", 2},   {"tcp", 6},      {"udp", 17},  {"dccp", 33},
      {"gre", 47},   {"esp", 50},   {"ah", 51},    {"icmpv6", 58},  {"ospf", 89}, {"pim", 103},
      {"vrrp", 112}, {"l2tp", 115}, {"sctp", 132}, {"udplite", 136}};
  return m;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The protocol number, std::nullopt for any protocol, or an error for a name we cannot map.
core::Result<std::optional<int>> protocolNumber(std::string_view protocol) {
  const std::string p = lower(protocol);
  if (p.empty() || p == "all" || p == "any") return std::optional<int>();
  if (p.find_first_not_of("0123456789") == std::string::npos) {
    if (p.size() <= 3 && std::stoi(p) <= 255) return std::optional<int>(std::stoi(p));
    return core::Fail(core::Errorf("unknown protocol \"{}\"", protocol));
  }
  const auto& m = protocolNumbers();
  if (auto it = m.find(p); it != m.end()) return std::optional<int>(it->second);
  return core::Fail(core::Errorf("unknown protocol \"{}\"", protocol));
}

std::string addressText(const AddressSpec& spec) {
  struct {
    std::string operator()(const core::IPAddress& a) const { return a.String(); }
    std::string operator()(const core::IPNetwork& n) const { return n.String(); }
    std::string operator()(const AddressRange& r) const {
      return r.First.String() + "-" + r.Last.String();
    }
  } visitor;
  return std::visit(visitor, spec);
}

std::string chainRef() { return fmt::format("{} {}", platform::kNftTable, kNftChain); }

}  // namespace

NftablesBackend::NftablesBackend(std::shared_ptr<platform::NftSession> session)
    : session_(std::move(session)) {}

std::unique_ptr<Backend> NewNftablesBackend(std::shared_ptr<platform::NftSession> session) {
  return std::make_unique<NftablesBackend>(std::move(session));
}

std::unique_ptr<Backend> NewDefaultBackend() { return NewNftablesBackend(); }

core::Result<std::string> NftablesBackend::buildNftRule(const Rule& rule) {
  if (auto s = ValidateRule(rule); !s) return core::Fail(s.error());
  std::optional<AddressSpec> src, dst;
  if (!rule.SourceIP.empty()) src = ParseAddressSpec(rule.SourceIP);
  if (!rule.DestinationIP.empty()) dst = ParseAddressSpec(rule.DestinationIP);
  // One packet is either IPv4 or IPv6; a rule mixing both could never match.
  if (src && dst && IsIPv4(*src) != IsIPv4(*dst)) return core::Fail(ErrInvalidRule());

  auto proto = protocolNumber(rule.Protocol);
  if (!proto) return core::Fail(proto.error());

  // As an inbound rule of a stateful host firewall: only traffic that starts something from
  // outside the host is matched. Replies to the host's own connections (the agent's stream to
  // the platform among them) and loopback always pass, so no rule can cut the agent off from
  // the platform that would remove it.
  std::string out = "iif != \"lo\" ct state new,invalid,untracked ";
  if (*proto) out += fmt::format("meta l4proto {} ", **proto);
  if (src) out += fmt::format("{} saddr {} ", IsIPv4(*src) ? "ip" : "ip6", addressText(*src));
  if (dst) out += fmt::format("{} daddr {} ", IsIPv4(*dst) ? "ip" : "ip6", addressText(*dst));
  if (PortsApply(rule.Protocol)) {
    const std::string p = lower(rule.Protocol);
    if (rule.LocalPort > 0) out += fmt::format("{} dport {} ", p, rule.LocalPort);
    if (rule.RemotePort > 0) out += fmt::format("{} sport {} ", p, rule.RemotePort);
  }
  out += fmt::format("counter {} comment \"{}\"", rule.Action == "block" ? "drop" : "accept",
                     RuleName(rule.ID));
  return out;
}

core::Result<platform::NftSession*> NftablesBackend::session() {
  if (!session_) {
    auto s = platform::NftSession::Open();
    if (!s) return core::Fail(s.error());
    session_ = std::move(*s);
  }
  return session_.get();
}

core::Status NftablesBackend::ensureChain() {
  auto s = session();
  if (!s) return core::Fail(s.error());
  // "add" leaves an existing table and chain (and everything in them) as they are.
  auto r = (*s)->Run(
      platform::NftAddTableCommand() +
      fmt::format("add chain {} {{ type filter hook input priority filter; policy accept; }}\n",
                  chainRef()));
  if (!r) {
    return core::Fail(core::Wrapf(
        r.error(), "cannot prepare nftables chain {} (needs root and kernel nftables support)",
        chainRef()));
  }
  return {};
}

core::Result<std::vector<NftablesBackend::Entry>> NftablesBackend::listEntries() {
  auto s = session();
  if (!s) return core::Fail(s.error());
  auto out = (*s)->RunJson("list chain " + chainRef());
  if (!out) return core::Fail(out.error());
  std::vector<Entry> entries;
  try {
    const auto doc = nlohmann::json::parse(*out);
    for (const auto& item : doc.at("nftables")) {
      auto rule = item.find("rule");
      if (rule == item.end()) continue;
      Entry e{rule->at("handle").get<std::uint64_t>(), rule->value("comment", "")};
      entries.push_back(std::move(e));
    }
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(core::Errorf("cannot read nftables listing: {}", e.what()));
  }
  return entries;
}

std::string NftablesBackend::deleteCommands(const std::vector<Entry>& entries,
                                            std::string_view comment) const {
  std::string cmds;
  for (const auto& e : entries) {
    if (e.Comment == comment)
      cmds += fmt::format("delete rule {} handle {}\n", chainRef(), e.Handle);
  }
  return cmds;
}

core::Status NftablesBackend::Init() { return ensureChain(); }

core::Status NftablesBackend::applyRule(const Rule& rule) {
  auto stmt = buildNftRule(rule);
  if (!stmt) {
    if (core::Is(stmt.error(), ErrInvalidRule())) return core::Fail(stmt.error());
    return core::Fail(core::Wrapf(stmt.error(), "failed to add rule {}", rule.ID));
  }
  auto fail = [&](const core::Error& e) {
    return core::Fail(core::Wrapf(e, "failed to add rule {}", rule.ID));
  };
  if (auto s = ensureChain(); !s) return fail(s.error());
  auto entries = listEntries();
  if (!entries) return fail(entries.error());
  // Old entries of this name go in the same transaction that adds the new one. Blocks go to
  // the head of the chain, allows to its end.
  std::string cmds = deleteCommands(*entries, RuleName(rule.ID));
  cmds +=
      fmt::format("{} rule {} {}\n", rule.Action == "block" ? "insert" : "add", chainRef(), *stmt);
  if (auto r = session_->Run(cmds); !r) return fail(r.error());
  return {};
}

void NftablesBackend::removeEntries(const std::string& ruleID) {
  // As with netsh, a rule (or chain) that is not there is not an error.
  if (auto entries = listEntries(); entries) {
    if (std::string cmds = deleteCommands(*entries, RuleName(ruleID)); !cmds.empty()) {
      (void)session_->Run(cmds);
    }
  }
}

core::Result<int> NftablesBackend::DeduplicateRules() {
  // Before any rule was added the chain may not exist yet; that is not an error.
  if (auto s = ensureChain(); !s) return core::Fail(s.error());
  auto entries = listEntries();
  if (!entries) return core::Fail(entries.error());
  // Keep the newest entry (highest handle) of each name.
  std::map<std::string, std::uint64_t> newest;
  for (const auto& e : *entries) {
    if (!e.Comment.starts_with("Mirelock-")) continue;
    auto& h = newest[e.Comment];
    h = std::max(h, e.Handle);
  }
  std::string cmds;
  int removed = 0;
  for (const auto& e : *entries) {
    auto it = newest.find(e.Comment);
    if (it == newest.end() || it->second == e.Handle) continue;
    cmds += fmt::format("delete rule {} handle {}\n", chainRef(), e.Handle);
    removed++;
  }
  if (removed == 0) return 0;
  if (auto r = session_->Run(cmds); !r) return core::Fail(r.error());
  return removed;
}

void NftablesBackend::removeAllEntries() {
  // The chain holds nothing but managed rules; the table and the ban chains stay.
  if (auto s = session(); s) {
    if (auto entries = listEntries(); entries) (void)(*s)->Run("flush chain " + chainRef());
  }
}

}  // namespace mirelock::firewall
