// Managed rules in Windows Firewall through `netsh advfirewall firewall`: each rule is one
// inbound firewall rule named RuleName(ID). Commands run through the platform's runner, one
// argument per item, never through a shell.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "firewall/backend.h"
#include "platform/process.h"

namespace mirelock::firewall {

class NetshBackend final : public Backend {
 public:
  explicit NetshBackend(std::unique_ptr<platform::CommandRunner> runner);

  core::Status AddRule(const Rule& rule) override;
  core::Status Cleanup() override;
  core::Result<int> DeduplicateRules() override;  // always 0; netsh has nothing to merge
  core::Status Init() override;
  core::Result<std::vector<Rule>> ListRules() override;
  core::Status RemoveRule(const std::string& ruleID) override;
  core::Status UpdateRule(const Rule& rule) override;

  // The arguments of the add command for the rule, or ErrInvalidRule.
  static core::Result<std::vector<std::string>> buildNetshArgs(const Rule& rule);

 private:
  std::unique_ptr<platform::CommandRunner> runner_;
  bool initialized_ = false;
  std::unordered_map<std::string, Rule> rules_;
};

}  // namespace mirelock::firewall
