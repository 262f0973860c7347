/*
 * Keeps the record of added rules in step with the firewall: each change first goes to the
 * technology's applyRule or removeEntries, and rules_ is changed after that call.
 */
#include "firewall/backend.h"

namespace mirelock::firewall {

core::Status RecordingBackend::AddRule(const Rule& rule) {
  if (auto s = applyRule(rule); !s) return s;
  // Assigning replaces an earlier record with the same ID, so adding a rule again never leaves two
  // records.
  rules_[rule.ID] = rule;
  return {};
}

core::Status RecordingBackend::RemoveRule(const std::string& ruleID) {
  if (!ValidRuleID(ruleID)) return core::Fail(ErrInvalidRule());
  removeEntries(ruleID);
  rules_.erase(ruleID);
  return {};
}

core::Status RecordingBackend::UpdateRule(const Rule& rule) {
  // An invalid replacement must not cost the host the rule it has.
  if (auto s = ValidateRule(rule); !s) return s;
  (void)RemoveRule(rule.ID);
  return AddRule(rule);
}

core::Result<std::vector<Rule>> RecordingBackend::ListRules() {
  std::vector<Rule> out;
  out.reserve(rules_.size());
  for (const auto& [id, rule] : rules_) out.push_back(rule);
  return out;
}

core::Status RecordingBackend::Cleanup() {
  removeAllEntries();
  rules_.clear();
  return {};
}

}  // namespace mirelock::firewall
