// The managed-rules manager: applies the platform's firewall rules through a Backend and keeps
// the record of what it applied for the status report. Safe for concurrent use; every change
// is serialised, so at most one firewall command runs at a time.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "firewall/backend.h"
#include "firewall/rule.h"

namespace mirelock::firewall {

class Manager {
 public:
  // The backend is initialised by the first AddRule.
  explicit Manager(std::unique_ptr<Backend> backend);

  // Adds the rule, or updates it when its ID is already recorded (the record then keeps the
  // earlier rule's fields).
  core::Status AddRule(const Rule& rule);
  // Updates (or adds) the rule and records it.
  core::Status UpdateRule(const Rule& rule);
  // Removes the rule's firewall entries and its record.
  core::Status RemoveRule(const std::string& ruleID);
  // The recorded rules, in no particular order.
  std::vector<Rule> GetRules() const;
  // The backend's result, unchanged.
  core::Result<int> DeduplicateRules();

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Rule> rules_;  // guarded by mu_
  std::unique_ptr<Backend> backend_;             // called only under mu_ held exclusively
  bool initDone_ = false;                        // guarded by mu_
};

}  // namespace mirelock::firewall
