// Managed rules in nftables: chain "managed_in" (filter hook input) of table "inet mirelock",
// beside the ban sets and chains that the ban backend keeps in the same table. Each rule
// becomes one nftables rule whose comment is RuleName(ID). Block rules sit before every allow
// rule, so a block wins over an allow that matches the same packet. Rules act on new inbound
// connections only, as inbound rules of a stateful host firewall do: established and related
// traffic and loopback are never matched. Adding a rule replaces
// the entries of that name in one transaction, so a restart never leaves stale copies behind.
//
// Command text is built only from validated, parsed values (numbers, canonical addresses,
// checked IDs); no field of a rule is copied into it as received.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "firewall/backend.h"

namespace mirelock::firewall {

inline constexpr std::string_view kNftChain = "managed_in";

class NftablesBackend final : public RecordingBackend {
 public:
  // Without a session, the first operation that needs one opens it for the calling thread's
  // network namespace.
  explicit NftablesBackend(std::shared_ptr<platform::NftSession> session);

  core::Result<int> DeduplicateRules() override;
  core::Status Init() override;

  // The nft rule statement (after "add rule inet mirelock managed_in ") for the rule:
  // ErrInvalidRule for an invalid rule, or an error for a protocol nftables cannot name.
  static core::Result<std::string> buildNftRule(const Rule& rule);

 protected:
  core::Status applyRule(const Rule& rule) override;
  void removeEntries(const std::string& ruleID) override;
  void removeAllEntries() override;

 private:
  struct Entry {
    std::uint64_t Handle;
    std::string Comment;
  };
  core::Result<platform::NftSession*> session();
  core::Status ensureChain();
  core::Result<std::vector<Entry>> listEntries();
  std::string deleteCommands(const std::vector<Entry>& entries, std::string_view comment) const;

  std::shared_ptr<platform::NftSession> session_;
};

}  // namespace mirelock::firewall
