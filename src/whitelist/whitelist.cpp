/*
 * Keeps the set of source networks the agent ignores and fills it with the addresses of the
 * agent's own platform endpoints. Checker holds the entry texts and, beside them, the networks of
 * those that parse: Update parses before taking the shared_mutex exclusively, AddEntries parses
 * under it, and IsWhitelisted scans under a shared lock. ReceiverWhitelist parses each endpoint
 * URL, resolves its host through the Resolver outside any lock, and hands canonical address texts
 * to Checker::AddEntries, whose exact text comparison drops repeats; it remembers the hosts so
 * RefreshReceivers can look them up again.
 */
#include "whitelist/whitelist.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <unordered_set>
#include <utility>

#include "core/log.h"

namespace mirelock::whitelist {
namespace {

// Resolved addresses of these kinds are never the platform's own servers.
bool isLinkLocal(const core::IPAddress& a) {
  return a.IsLinkLocalUnicast() || a.IsLinkLocalMulticast();
}

// Dotted decimal for IPv4 (also when written IPv4-mapped), compressed form for IPv6.
std::string canonical(const core::IPAddress& a) { return a.Unmap().String(); }

}  // namespace

std::vector<Entry> DefaultWhitelistEntries() {
  return {
      {"127.0.0.1", "localhost (IPv4) - internal services"},
      {"::1", "localhost (IPv6) - internal services"},
  };
}

// A text that IPNetwork::Parse accepts is used as it parsed, without unmapping; only a plain
// address reaches the second parse and becomes a one-address network.
std::optional<core::IPNetwork> ParseEntryNetwork(std::string_view text) {
  if (auto n = core::IPNetwork::Parse(text)) return n;
  const auto a = core::IPAddress::Parse(text);
  if (!a) return std::nullopt;
  // "::ffff:192.0.2.7" is the single address 192.0.2.7, not a /32 of IPv6 space.
  return core::IPNetwork::Single(a->Unmap());
}

std::unique_ptr<Checker> Checker::NewChecker() { return std::make_unique<Checker>(); }

// Unparsable entries get no network, so networks_ is not index-aligned with entries_ and nothing
// may pair them by position.
core::Status Checker::Update(std::vector<Entry> entries) {
  std::vector<core::IPNetwork> networks;
  networks.reserve(entries.size());
  for (const auto& e : entries) {
    if (auto n = ParseEntryNetwork(e.IPNetwork)) networks.push_back(*n);
  }
  std::unique_lock lock(mu_);
  entries_ = std::move(entries);
  networks_ = std::move(networks);
  return {};
}

std::size_t Checker::AddEntries(const std::vector<Entry>& entries) {
  std::unique_lock lock(mu_);
  std::unordered_set<std::string> present;
  present.reserve(entries_.size() + entries.size());
  for (const auto& e : entries_) present.insert(e.IPNetwork);
  std::size_t added = 0;
  for (const auto& e : entries) {
    if (present.contains(e.IPNetwork)) continue;
    auto n = ParseEntryNetwork(e.IPNetwork);
    if (!n) continue;
    entries_.push_back(e);
    networks_.push_back(*n);
    present.insert(e.IPNetwork);
    ++added;
  }
  return added;
}

// The text is parsed before the lock is taken, and the first network that contains the address
// ends the scan.
bool Checker::IsWhitelisted(std::string_view ip) const {
  const auto a = core::IPAddress::Parse(ip);
  if (!a) return false;
  std::shared_lock lock(mu_);
  for (const auto& n : networks_) {
    if (n.Contains(*a)) return true;
  }
  return false;
}

std::vector<Entry> Checker::Entries() const {
  std::shared_lock lock(mu_);
  return entries_;
}

// A null resolver is replaced by the system one, so resolver_ is never null.
ReceiverWhitelist::ReceiverWhitelist(Checker& checker, std::shared_ptr<Resolver> resolver)
    : checker_(checker), resolver_(resolver ? std::move(resolver) : SystemResolver()) {}

std::unique_ptr<ReceiverWhitelist> ReceiverWhitelist::NewReceiverWhitelist(
    Checker& checker, std::shared_ptr<Resolver> resolver) {
  return std::make_unique<ReceiverWhitelist>(checker, std::move(resolver));
}

std::vector<std::string> ReceiverWhitelist::Hostnames() const {
  std::lock_guard lock(mu_);
  return hostnames_;
}

// err is written only on failure; on success it keeps what the caller put there. Canonical texts
// let AddEntries' text comparison match a mapped and a plain spelling of one IPv4 address.
std::vector<Entry> ReceiverWhitelist::lookupEntries(const core::Context& ctx,
                                                    const std::string& host,
                                                    const std::string& description,
                                                    core::Status* err) const {
  auto addrs = resolver_->LookupIP(ctx, host);
  if (!addrs) {
    *err = core::Fail(addrs.error());
    return {};
  }
  std::vector<Entry> out;
  for (const auto& a : *addrs) {
    if (isLinkLocal(a)) continue;
    out.push_back({canonical(a), description});
  }
  return out;
}

std::vector<Entry> ReceiverWhitelist::resolveURLToEntries(const core::Context& ctx,
                                                          std::string_view rawURL,
                                                          std::string_view description) {
  // A reference without an authority part, such as a bare path, has an empty host and is skipped
  // at the check below without a warning.
  auto parsed = boost::urls::parse_uri_reference(rawURL);
  if (!parsed) {
    core::Logf("Warning: failed to parse {} URL {}: parse \"{}\": {}", description, rawURL, rawURL,
               parsed.error().message());
    return {};
  }
  // Without port and without the brackets of an IPv6 literal.
  const std::string host = parsed->host_address();
  if (host.empty()) return {};
  {
    std::lock_guard lock(mu_);
    // The host is remembered before any lookup, so a host whose first lookup fails is still tried
    // again by RefreshReceivers.
    hostnames_.push_back(host);
  }
  const std::string desc = std::string(description) + ": " + host;
  if (const auto literal = core::IPAddress::Parse(host)) {
    return {{canonical(*literal), desc}};
  }
  core::Status err;
  auto entries = lookupEntries(ctx, host, desc, &err);
  // err is falsy only when lookupEntries stored a failure.
  if (!err) {
    core::Logf("Warning: failed to resolve {} hostname {}: {}", description, host,
               err.error().text());
    return {};
  }
  return entries;
}

void ReceiverWhitelist::WhitelistReceivers(const core::Context& ctx, std::string_view apiURL,
                                           std::string_view receiverURL,
                                           std::string_view fallbackURL) {
  {
    std::lock_guard lock(mu_);
    // Clearing first makes the remembered list describe only this call's URLs.
    hostnames_.clear();
  }
  std::vector<Entry> collected;
  const std::pair<std::string_view, std::string_view> endpoints[] = {
      {apiURL, "Central API"},
      {receiverURL, "Primary Receiver"},
      {fallbackURL, "Secondary Receiver"},
  };
  // Endpoints go in the order API, primary, secondary; an empty URL is skipped and not remembered.
  for (const auto& [url, description] : endpoints) {
    if (url.empty()) continue;
    auto entries = resolveURLToEntries(ctx, url, description);
    collected.insert(collected.end(), entries.begin(), entries.end());
  }
  if (collected.empty()) return;

  const std::size_t added = checker_.AddEntries(collected);
  // Hostnames() counts each URL that yielded a host, literals and repeated hosts included, while
  // added counts only new checker entries.
  core::Logf("Whitelisted {} receiver/API IPs (resolved from {} hostnames)", added,
             Hostnames().size());
  for (const auto& e : collected) core::Logf("  - {} ({})", e.IPNetwork, e.Description);
}

void ReceiverWhitelist::RefreshReceivers(const core::Context& ctx) {
  // A copy is taken so that no lock is held during the lookups.
  const std::vector<std::string> hosts = Hostnames();
  if (hosts.empty()) return;
  std::vector<Entry> collected;
  std::unordered_set<std::string> looked;
  for (const auto& host : hosts) {
    if (!looked.insert(host).second) continue;  // the API and a receiver may share a host
    const std::string desc = "Receiver/API: " + host;
    // A literal address is its own only answer; no lookup for it.
    if (const auto literal = core::IPAddress::Parse(host)) {
      if (!isLinkLocal(*literal)) collected.push_back({canonical(*literal), desc});
      continue;
    }
    // The lookup's error is not used: a failed host simply adds nothing.
    core::Status err;
    auto entries = lookupEntries(ctx, host, desc, &err);
    collected.insert(collected.end(), entries.begin(), entries.end());
  }
  if (collected.empty()) return;
  const std::size_t added = checker_.AddEntries(collected);
  // Logs only when the refresh brought addresses the checker did not have yet.
  if (added > 0) core::Logf("Refreshed receiver whitelist: {} new IPs added", added);
}

}  // namespace mirelock::whitelist
