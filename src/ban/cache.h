// The ban cache: the active bans with their reasons and expiries, kept in memory and written
// whole to bans.json in the data directory so that bans survive restarts. Safe for concurrent
// use; Count() needs no lock. A sweep thread drops expired entries and saves pending changes
// every interval (60 s) until the cache is destroyed. Keys are canonical address texts
// (CanonicalAddress); the ban manager passes them so, and a file written otherwise is read so.
//
// Other processes (the `bans unban` command) lift bans beside a running agent: under the file's
// lock (bans.json.lock) they remove the entry from bans.json and add it to unbans.json, the list
// of addresses unbanned and when. Every load and save takes the same lock and drops each cached
// entry that was banned before its address's unban, so a running agent neither writes such an
// entry back nor restores it at its next start; a save then removes unbans.json.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/time.h"

namespace mirelock::ban {

// One ban; also one record of bans.json.
struct BanEntry {
  std::string IP;  // the address exactly as it was banned; the cache's key
  std::string Reason;
  core::Time BannedAt{};
  core::Time ExpiresAt{};

  friend bool operator==(const BanEntry&, const BanEntry&) = default;
};

// JSON encoding of a list of entries (pretty, two-space indent) and its decoding (any RFC 3339
// time accepted). Decoding fails only when the text is not a JSON array; an entry without an
// address or with a missing, null or unreadable time is left out alone.
std::string EncodeBanEntries(const std::vector<BanEntry>& entries);
core::Result<std::vector<BanEntry>> DecodeBanEntries(std::string_view json);

inline constexpr std::chrono::seconds kCacheSweepInterval{60};
inline constexpr const char* kCacheFileName = "bans.json";
inline constexpr const char* kCacheLockFileName = "bans.json.lock";
inline constexpr const char* kUnbansFileName = "unbans.json";
// How long a load or save waits for another process's hold of the cache file's lock.
inline constexpr std::chrono::seconds kCacheLockTimeout{10};

// For a command that lifted the ban of `ip` (any spelling) at `at`, beside a running agent or
// none: under the cache file's lock, removes the address from dataDir's bans.json and records
// the unban in unbans.json, which the agent's cache applies at its next sweep or start. A data
// directory that does not exist has no cache to correct: success, nothing written. Errors:
// "lock <path>: ...", "read <path>: ...", "write <path>: ...".
core::Status RecordUnban(const std::string& dataDir, const std::string& ip, core::Time at);

class Cache {
 public:
  struct Options {
    // Ban and expiry times and the sweep's schedule; null: core::SystemClock(). Outlives
    // the cache.
    const core::Clock* Clock = nullptr;
    core::Duration SweepInterval = kCacheSweepInterval;
  };

  // An empty cache; with a data directory, its bans.json is loaded at once (a missing or
  // malformed file leaves the cache empty). The sweep starts in every case.
  static std::unique_ptr<Cache> NewCacheWithPath(const std::string& dataDir);
  static std::unique_ptr<Cache> NewCacheWithPath(const std::string& dataDir, Options options);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Records or replaces the entry: BannedAt = now, ExpiresAt = now + duration.
  void AddWithReason(const std::string& ip, core::Duration duration, const std::string& reason);
  // AddWithReason for each address, under one lock.
  void AddManyWithReason(std::span<const std::string> ips, core::Duration duration,
                         const std::string& reason);
  // The same with reasons[i] for ips[i] (the two spans have the same length).
  void AddManyWithReasons(std::span<const std::string> ips, core::Duration duration,
                          std::span<const std::string> reasons);
  // Deletes the entry if present.
  void Remove(const std::string& ip);
  // True when the entry exists and has not expired.
  bool IsBanned(const std::string& ip) const;
  // IsBanned of ips[i] for each i of `which`, in that order, under one lock and one reading of
  // the clock.
  std::vector<bool> AreBanned(std::span<const std::string> ips,
                              std::span<const std::size_t> which) const;
  // The entry when it exists and has not expired.
  std::optional<BanEntry> GetEntry(const std::string& ip) const;
  // Copies of the active entries, unordered.
  std::vector<BanEntry> List() const;
  // Entries in the map, expired ones included until the next sweep.
  std::int64_t Count() const { return count_.load(std::memory_order_relaxed); }

  // The cache's clock.
  core::Time Now() const { return clock_.Now(); }
  // Full path of bans.json; empty for a memory-only cache.
  const std::string& filePath() const { return filePath_; }

  // Writes the active entries to the file (no-op without one). Errors: "marshal bans: ...",
  // "create cache dir: ...", "write cache file: ...", "rename cache file: ...".
  core::Status Save();
  // One sweep pass: drop expired entries, then save when anything changed; a failed save is
  // logged and retried on the next pass.
  void SweepOnce();

 private:
  Cache(std::string filePath, Options options);
  void load();
  // Drops the entries that unbans.json says were unbanned after they were banned; returns
  // whether the file was there. Called with the file's lock held and mu_ free.
  bool applyUnbans();
  void removeExpired();
  void cleanupLoop(std::stop_token stop);
  core::Time now() const { return clock_.Now(); }

  std::string filePath_;
  std::string lockPath_;    // empty without a file
  std::string unbansPath_;  // empty without a file
  const core::Clock& clock_;
  core::Duration sweepInterval_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, BanEntry> entries_;  // guarded by mu_
  bool dirty_ = false;                                 // guarded by mu_
  std::atomic<std::int64_t> count_{0};

  std::jthread sweeper_;  // last: stops before the members above go away
};

}  // namespace mirelock::ban
