// Managed rules in Windows Firewall through `netsh advfirewall firewall`: each rule is one
// inbound firewall rule named RuleName(ID). Commands run through the platform's runner, one
// argument per item, never through a shell.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "firewall/backend.h"
#include "platform/process.h"

namespace mirelock::firewall {

class NetshBackend final : public RecordingBackend {
 public:
  explicit NetshBackend(std::unique_ptr<platform::CommandRunner> runner);

  core::Result<int> DeduplicateRules() override;  // always 0; netsh has nothing to merge
  core::Status Init() override;

  // The arguments of the add command for the rule, or ErrInvalidRule.
  static core::Result<std::vector<std::string>> buildNetshArgs(const Rule& rule);

 protected:
  core::Status applyRule(const Rule& rule) override;
  void removeEntries(const std::string& ruleID) override;
  void removeAllEntries() override;

 private:
  std::unique_ptr<platform::CommandRunner> runner_;
  bool initialized_ = false;
};

}  // namespace mirelock::firewall
