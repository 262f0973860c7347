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
  const bool any = rule.Protocol.empty() || rule.Protocol == "all";
  args.push_back("protocol=" + (any ? std::string("any") : rule.Protocol));
  if (!rule.SourceIP.empty()) args.push_back("remoteip=" + rule.SourceIP);
  if (!rule.DestinationIP.empty()) args.push_back("localip=" + rule.DestinationIP);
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

core::Status NetshBackend::AddRule(const Rule& rule) {
  initialized_ = true;
  auto args = buildNetshArgs(rule);
  if (!args) return core::Fail(args.error());
  if (auto r = runner_->RunChecked(core::Context::Background(), kNetsh, *args); !r) {
    return core::Fail(core::Wrapf(r.error(), "failed to add rule {}", rule.ID));
  }
  rules_[rule.ID] = rule;
  return {};
}

core::Status NetshBackend::RemoveRule(const std::string& ruleID) {
  if (!ValidRuleID(ruleID)) return core::Fail(ErrInvalidRule());
  // Deletes every rule of that name; a rule that is not there is not an error.
  (void)runner_->Run(core::Context::Background(), kNetsh,
                     {"advfirewall", "firewall", "delete", "rule", "name=" + RuleName(ruleID)});
  rules_.erase(ruleID);
  return {};
}

core::Status NetshBackend::UpdateRule(const Rule& rule) {
  // An invalid replacement must not cost the host the rule it has.
  if (auto s = ValidateRule(rule); !s) return s;
  (void)RemoveRule(rule.ID);
  return AddRule(rule);
}

core::Result<std::vector<Rule>> NetshBackend::ListRules() {
  std::vector<Rule> out;
  out.reserve(rules_.size());
  for (const auto& [id, rule] : rules_) out.push_back(rule);
  return out;
}

core::Result<int> NetshBackend::DeduplicateRules() { return 0; }

core::Status NetshBackend::Init() {
  initialized_ = true;
  return {};
}

core::Status NetshBackend::Cleanup() {
  std::vector<std::string> ids;
  for (const auto& [id, rule] : rules_) ids.push_back(id);
  for (const auto& id : ids) (void)RemoveRule(id);
  rules_.clear();
  return {};
}

}  // namespace mirelock::firewall
