/*
 * Turns each rule into one netsh add command and runs it through runner_. Removal deletes by the
 * rule's name, so every entry of that name goes at once, and Cleanup walks the recorded rules.
 */
#include "firewall/netsh_backend.h"

namespace mirelock::firewall {
namespace {

constexpr const char* kNetsh = "netsh";

}  // namespace

NetshBackend::NetshBackend(std::unique_ptr<platform::CommandRunner> runner)
    : runner_(std::move(runner)) {}

std::unique_ptr<Backend> NewNetshBackend(std::unique_ptr<platform::CommandRunner> runner) {
  return std::make_unique<NetshBackend>(std::move(runner));
}

core::Result<std::vector<std::string>> NetshBackend::buildNetshArgs(const Rule& rule) {
  if (auto s = ValidateRule(rule); !s) return core::Fail(s.error());
  std::vector<std::string> args = {
      "advfirewall",          "firewall", "add", "rule", "name=" + RuleName(rule.ID), "dir=in",
      "action=" + rule.Action};
  // An empty or "all" protocol becomes netsh's "any"; any other protocol is passed as given, which
  // ValidateRule limits to letters and digits.
  const bool any = rule.Protocol.empty() || rule.Protocol == "all";
  args.push_back("protocol=" + (any ? std::string("any") : rule.Protocol));
  if (!rule.SourceIP.empty()) args.push_back("remoteip=" + rule.SourceIP);
  if (!rule.DestinationIP.empty()) args.push_back("localip=" + rule.DestinationIP);
  // Ports are added for tcp or udp only, in any case: LocalPort 22 with protocol "TCP" gives
  // localport=22, while with "icmp" no port argument is added.
  if (rule.LocalPort > 0 && PortsApply(rule.Protocol)) {
    args.push_back("localport=" + std::to_string(rule.LocalPort));
  }
  if (rule.RemotePort > 0 && PortsApply(rule.Protocol)) {
    args.push_back("remoteport=" + std::to_string(rule.RemotePort));
  }
  args.push_back("description=" +
                 (rule.Comment.empty() ? std::string(kDefaultDescription) : rule.Comment));
  return args;
}

core::Status NetshBackend::applyRule(const Rule& rule) {
  initialized_ = true;
  auto args = buildNetshArgs(rule);
  if (!args) return core::Fail(args.error());
  // A failure from RunChecked is wrapped with the rule ID, and RecordingBackend::AddRule then does
  // not record the rule.
  if (auto r = runner_->RunChecked(core::Context::Background(), kNetsh, *args); !r) {
    return core::Fail(core::Wrapf(r.error(), "failed to add rule {}", rule.ID));
  }
  return {};
}

void NetshBackend::removeEntries(const std::string& ruleID) {
  // Deletes every rule of that name; a rule that is not there is not an error.
  (void)runner_->Run(core::Context::Background(), kNetsh,
                     {"advfirewall", "firewall", "delete", "rule", "name=" + RuleName(ruleID)});
}

core::Result<int> NetshBackend::DeduplicateRules() { return 0; }

core::Status NetshBackend::Init() {
  initialized_ = true;
  return {};
}

void NetshBackend::removeAllEntries() {
  for (const auto& [id, rule] : recorded()) removeEntries(id);
}

}  // namespace mirelock::firewall
