/*
 * Sends every change to the backend under one exclusive lock and mirrors each successful one in
 * rules_. GetRules copies rules_ under a shared lock, so status reads can run together but never
 * while a change is in progress.
 */
#include "firewall/manager.h"

#include <mutex>

namespace mirelock::firewall {

Manager::Manager(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

core::Status Manager::AddRule(const Rule& rule) {
  std::unique_lock lock(mu_);
  // Init runs on the first AddRule only; after a failed Init initDone_ stays false, and the next
  // AddRule tries it again.
  if (!initDone_) {
    if (auto s = backend_->Init(); !s) return s;
    initDone_ = true;
  }
  if (rules_.contains(rule.ID)) return backend_->UpdateRule(rule);
  if (auto s = backend_->AddRule(rule); !s) return s;
  rules_[rule.ID] = rule;
  return {};
}

core::Status Manager::UpdateRule(const Rule& rule) {
  std::unique_lock lock(mu_);
  if (auto s = backend_->UpdateRule(rule); !s) return s;
  rules_[rule.ID] = rule;
  return {};
}

core::Status Manager::RemoveRule(const std::string& ruleID) {
  std::unique_lock lock(mu_);
  if (auto s = backend_->RemoveRule(ruleID); !s) return s;
  rules_.erase(ruleID);
  return {};
}

std::vector<Rule> Manager::GetRules() const {
  std::shared_lock lock(mu_);
  std::vector<Rule> out;
  out.reserve(rules_.size());
  for (const auto& [id, rule] : rules_) out.push_back(rule);
  return out;
}

core::Result<int> Manager::DeduplicateRules() {
  std::unique_lock lock(mu_);
  return backend_->DeduplicateRules();
}

}  // namespace mirelock::firewall
