// The whitelist: source addresses the agent ignores altogether (never stored, reported or
// banned). Checker holds entries (single addresses or networks) from the built-in defaults, the
// platform's whitelist and the agent's own platform endpoints; ReceiverWhitelist resolves the
// endpoint host names and adds their addresses, at start and again every hour.
//
// Threads: every operation is safe for concurrent use. IsWhitelisted runs for every attack
// under a read lock and does no lookup or I/O; name lookups happen outside the checker's lock.
// No operation returns an error to its caller.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/ip.h"
#include "whitelist/entry.h"
#include "whitelist/resolver.h"

namespace mirelock::whitelist {

// Loopback for IPv4 and IPv6, the entries a new agent's checker starts with.
std::vector<Entry> DefaultWhitelistEntries();

class Checker {
 public:
  Checker() = default;
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  static std::unique_ptr<Checker> NewChecker();

  // Replaces every entry, defaults and endpoint addresses included. Entries that do not parse
  // are kept in the list but match nothing. Always succeeds.
  core::Status Update(std::vector<Entry> entries);
  // Appends the given entries whose text is not present yet (exact comparison) and that
  // parse; returns how many were added.
  std::size_t AddEntries(const std::vector<Entry>& entries);
  // Whether ip lies in any entry's network. IPv4 networks also contain IPv4-mapped IPv6
  // addresses; IPv6 networks never contain IPv4 addresses. Text that is not an address: false.
  bool IsWhitelisted(std::string_view ip) const;

  // The entries in the order received, unparsable ones included.
  std::vector<Entry> Entries() const;

 private:
  std::vector<Entry> entries_;             // guarded by mu_
  std::vector<core::IPNetwork> networks_;  // guarded by mu_; one per entry that parsed
  mutable std::shared_mutex mu_;
};

// The network of one entry text: a prefix network, or a plain address as a one-address
// network; std::nullopt when it is neither. An IPv4-mapped IPv6 address counts as its IPv4
// address.
std::optional<core::IPNetwork> ParseEntryNetwork(std::string_view text);

// Keeps the agent's own platform endpoints (API, primary and secondary receiver) whitelisted.
class ReceiverWhitelist {
 public:
  // `checker` must outlive this object; name lookups go through `resolver`.
  explicit ReceiverWhitelist(Checker& checker,
                             std::shared_ptr<Resolver> resolver = SystemResolver());

  static std::unique_ptr<ReceiverWhitelist> NewReceiverWhitelist(
      Checker& checker, std::shared_ptr<Resolver> resolver = SystemResolver());

  // Resolves the host of each non-empty URL (a literal address without a lookup) and adds the
  // addresses to the checker, logging the result; failures are logged as warnings and leave
  // the other endpoints unaffected. Remembers the host names for RefreshReceivers. Each lookup
  // ends at the cancellation of `ctx` or its deadline (a failed lookup).
  void WhitelistReceivers(const core::Context& ctx, std::string_view apiURL,
                          std::string_view receiverURL, std::string_view fallbackURL);
  // Looks the remembered host names up again and adds addresses not yet present; failed
  // lookups are skipped silently; after the cancellation of `ctx` it returns at once.
  void RefreshReceivers(const core::Context& ctx);

  // The host names (or literal addresses) remembered at the last WhitelistReceivers.
  std::vector<std::string> Hostnames() const;

 private:
  std::vector<Entry> resolveURLToEntries(const core::Context& ctx, std::string_view rawURL,
                                         std::string_view description);
  // The resolved addresses that are neither link-local unicast nor link-local multicast.
  std::vector<Entry> lookupEntries(const core::Context& ctx, const std::string& host,
                                   const std::string& description, core::Status* err) const;

  Checker& checker_;
  std::shared_ptr<Resolver> resolver_;
  std::vector<std::string> hostnames_;  // guarded by mu_
  mutable std::mutex mu_;
};

}  // namespace mirelock::whitelist
