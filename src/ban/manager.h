// The ban manager: the one place through which the agent blocks and unblocks addresses. It
// keeps the ban cache (cache.h) and drives a firewall backend (backend.h). Loopback (IPv4-mapped
// loopback included), the unspecified address, broadcast and multicast addresses and protected
// addresses (the platform's servers, the host's own addresses) are never banned. Addresses are
// keyed and compared by their canonical text (CanonicalAddress), whatever spelling the caller
// uses, and reach the backend in that text. All operations are safe for
// concurrent use. Changes of one address are serialised: a ban, unban or restore reserves the
// address under the manager's lock, runs the firewall change without the lock, and records the
// outcome under it again; a second change of a reserved address waits for the first, so of two
// simultaneous bans only the first reaches the firewall. Changes of different addresses may
// reach the backend at the same time. IsBanned never waits for a firewall change. The manager's
// lock is always taken before the cache's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ban/backend.h"
#include "ban/cache.h"
#include "core/duration.h"
#include "core/error.h"

namespace mirelock::ban {

class ProtectedIPs;

// The bans a list asks for (a fleet ban list, a fleet sync, the threat feed), in list order, to
// be banned together by Manager::BanPlanned. Spellings of one address are one address: each
// entry carries the canonical text. A repeated address takes the duration of its first entry, so
// both land in one batch, where the manager bans the address once with the first reason and
// gives the repeat the same outcome: as one by one, where the repeat would have found the
// address banned already.
class BanPlan {
 public:
  struct Entry {
    std::string IP;
    core::Duration Duration;
    std::string Reason;
  };

  explicit BanPlan(std::size_t expected = 0);
  void Add(const std::string& ip, Duration duration, std::string reason);
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> first_;  // address -> its first entry
};

// What BanPlanned did, told as if the entries had been banned one after another.
struct PlanOutcome {
  // Addresses banned: once per address, since a later entry of an address the plan banned
  // would have found it banned and been skipped.
  int Applied = 0;
  // Entries whose ban failed, in plan order: the entry's address and the error.
  std::vector<std::pair<std::string, core::Error>> Failures;
};

class Manager {
 public:
  // Builds the cache (loading bans.json from dataDir when it is not empty), the backend that
  // `backend` names (ban.backend: "" = platform default), and imports the firewall's existing
  // bans (loadExistingBans). Fails only when the backend cannot be built.
  static core::Result<std::unique_ptr<Manager>> NewManagerWithDataDir(Duration duration,
                                                                      std::string_view backend,
                                                                      const std::string& dataDir);
  // The same without a cache file (commands that run beside the agent).
  static core::Result<std::unique_ptr<Manager>> NewManagerWithBackend(Duration duration,
                                                                      std::string_view backend);
  // With a backend and cache supplied by the caller (tests, benchmarks); also runs
  // loadExistingBans.
  static std::unique_ptr<Manager> New(Duration duration, std::unique_ptr<Backend> backend,
                                      std::unique_ptr<Cache> cache);

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Attaches the protected set; `p` must outlive the manager (nullptr detaches).
  void SetProtectedIPs(const ProtectedIPs* p);

  // Why the address is never banned: "loopback address", "unspecified address", "broadcast
  // address", "multicast address", or what the protected set says (ProtectedIPs::Why); empty
  // when it may be banned. The ban operations succeed without doing anything for such an
  // address, so callers that report each ban ask this first to report it as skipped.
  std::string_view WhyProtected(const std::string& ip) const;

  // Bans for the default duration; see BanWithDuration.
  core::Status Ban(const std::string& ip, const std::string& reason);
  // Protected or loopback: success, nothing done. Already actively banned: success, the first
  // reason and expiry stay. Otherwise the backend bans it and, only when that succeeds, the
  // cache records it; a backend error is returned unchanged.
  core::Status BanWithDuration(const std::string& ip, Duration duration, const std::string& reason);
  // BanWithDuration for many addresses at once: one status per address, in order, under the
  // same rules per address (an address listed twice is banned once). The addresses that need
  // the firewall go to the backend together (one transaction where it supports that); those
  // that another change holds at that moment follow in a second transaction once it is done.
  std::vector<core::Status> BanManyWithDuration(std::span<const std::string> ips, Duration duration,
                                                const std::string& reason);
  // The same with a reason of its own for each address (reasons[i] for ips[i]; a count that
  // differs fails every address). The batch still reaches the backend together
  // (Backend::BanManyWithReasons).
  std::vector<core::Status> BanManyWithReasons(std::span<const std::string> ips, Duration duration,
                                               std::span<const std::string> reasons);
  // Bans a plan through the batch form, one call per distinct duration.
  PlanOutcome BanPlanned(const BanPlan& plan);
  // Unbans through the backend and, when that succeeds, drops the cache entry. No protection
  // check, no check that the address was banned. The backend is asked to lift the canonical
  // text and, when the caller spelled it otherwise, that spelling too (a rule made under it).
  core::Status Unban(const std::string& ip);
  // Unbans everything the backend lists; returns how many unbans succeeded.
  core::Result<int> ClearAll();

  // From the cache alone.
  bool IsBanned(const std::string& ip) const;
  // The backend's list, passed through.
  core::Result<std::vector<std::string>> ListBanned();
  // The backend's list with each address's cached entry, or a made-up one (reason "Mirelock
  // honeypot", expiring DurationPermanent from now) for addresses the cache does not know.
  core::Result<std::vector<BanEntry>> ListBannedFromBackendWithInfo();
  // Re-creates missing firewall bans for the cached ones (remaining time, cached reason) and
  // drops protected addresses from the cache; returns how many bans were created. Each address
  // is reserved like a ban while it is checked and restored, so an unban at the same moment
  // either comes first (nothing to restore) or after (the restored ban is lifted).
  int RestoreBans();

  std::int64_t BannedCount() const { return cache_->Count(); }
  // "windows" for netsh, otherwise the backend's name ("nftables", "none").
  std::string BackendName() const { return backend_->Name(); }

  Cache& cache() { return *cache_; }
  Backend& backend() { return *backend_; }

 private:
  Manager(Duration duration, std::unique_ptr<Backend> backend, std::unique_ptr<Cache> cache);
  bool isProtected(const std::string& ip) const;
  void loadExistingBans();
  // Waits (releasing `lock`) until `ip` is not reserved, then reserves it.
  void reserve(std::unique_lock<std::shared_mutex>& lock, std::string_view ip);
  core::Status unbanOne(const std::string& ip);
  // shared: reasons[0] for every address; otherwise reasons[i] for ips[i].
  std::vector<core::Status> banMany(std::span<const std::string> ips, Duration duration,
                                    std::span<const std::string> reasons, bool shared);

  std::unique_ptr<Backend> backend_;
  std::unique_ptr<Cache> cache_;
  Duration duration_;
  std::atomic<const ProtectedIPs*> protectedIPs_{nullptr};
  mutable std::shared_mutex mu_;
  // A reservation: who holds it (a token of the call) and, for a batch, the address's index.
  struct Reservation {
    const void* Owner;
    std::size_t Index;
  };
  // guarded by mu_: addresses with a firewall change in progress. The views point into the
  // caller's text of the change, which outlives its reservation.
  std::unordered_map<std::string_view, Reservation> inFlight_;
  std::condition_variable_any released_;  // signalled when reservations are dropped
};

}  // namespace mirelock::ban
