// Where managed rules are applied: one Backend per firewall technology. The Manager is the
// only caller and serialises every call, so implementations need no locking of their own.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "firewall/rule.h"

namespace mirelock::platform {
class CommandRunner;
class NftSession;
}  // namespace mirelock::platform

namespace mirelock::firewall {

class Backend {
 public:
  virtual ~Backend() = default;

  // Applies the rule; an invalid rule returns ErrInvalidRule and reaches no firewall.
  virtual core::Status AddRule(const Rule& rule) = 0;
  // Removes every rule this backend created.
  virtual core::Status Cleanup() = 0;
  // Removes duplicate firewall entries of one rule; returns how many were removed.
  virtual core::Result<int> DeduplicateRules() = 0;
  virtual core::Status Init() = 0;
  // The rules this backend has added, in no particular order.
  virtual core::Result<std::vector<Rule>> ListRules() = 0;
  // Removes every firewall entry of the rule; one that does not exist is not an error.
  virtual core::Status RemoveRule(const std::string& ruleID) = 0;
  // RemoveRule, then AddRule; the result is AddRule's. An invalid rule is refused before the
  // old one is removed.
  virtual core::Status UpdateRule(const Rule& rule) = 0;
};

// The part of a Backend that is the same for every firewall technology: the record of the
// rules this backend has added, which ListRules answers from, and the order of validation,
// removal and re-adding in UpdateRule. A technology supplies only the firewall changes.
class RecordingBackend : public Backend {
 public:
  // applyRule; the rule is recorded once it succeeded.
  core::Status AddRule(const Rule& rule) final;
  // Every recorded rule's entries removed (removeAllEntries), then none is recorded.
  core::Status Cleanup() final;
  core::Result<std::vector<Rule>> ListRules() final;
  // An invalid ID is ErrInvalidRule and reaches no firewall; otherwise removeEntries, and the
  // rule is no longer recorded.
  core::Status RemoveRule(const std::string& ruleID) final;
  core::Status UpdateRule(const Rule& rule) final;

 protected:
  // Puts the rule into the firewall (an invalid rule: ErrInvalidRule, and no change).
  virtual core::Status applyRule(const Rule& rule) = 0;
  // Removes every firewall entry of the (valid) rule ID; one that is not there, or cannot be
  // removed, is no error.
  virtual void removeEntries(const std::string& ruleID) = 0;
  // Removes the entries of every rule this backend added, as far as it can.
  virtual void removeAllEntries() = 0;

  const std::unordered_map<std::string, Rule>& recorded() const { return rules_; }

 private:
  std::unordered_map<std::string, Rule> rules_;
};

// Windows Firewall through `netsh advfirewall firewall`, run by `runner`.
std::unique_ptr<Backend> NewNetshBackend(std::unique_ptr<platform::CommandRunner> runner);

// nftables (Linux): chain "managed_in" of table "inet mirelock" in the network namespace of
// `session`; the table is created when missing and nothing else in it is touched. Without a
// session, Init opens one for the calling thread's namespace.
std::unique_ptr<Backend> NewNftablesBackend(std::shared_ptr<platform::NftSession> session = {});

// The platform's backend: netsh on Windows, nftables elsewhere.
std::unique_ptr<Backend> NewDefaultBackend();

}  // namespace mirelock::firewall
