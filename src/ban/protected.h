// Protected infrastructure addresses: the platform's own servers, which are never banned. The
// set comes from the platform API, is cached in protected_ips.json (a compact JSON array of
// address texts) so that it is there at the next start before the platform answers, and is
// backed by the build's four fallback addresses, which are protected in every case. Beside it
// the set holds the host's own addresses (SetHostAddresses), which are never written to the file
// and which the platform's answer does not replace. Addresses are compared by their canonical
// text (ban::CanonicalAddress), so another spelling of a protected address is protected too.
//
// Threads: every operation is safe for concurrent use. IsProtected is called on every ban from
// many threads and does no I/O; FetchFromAPI, FetchAndCache and LoadOrFetch block on the
// network and must not run on a reactor thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"

namespace mirelock::net {
class Transport;
}

namespace mirelock::ban {

// Name of the cache file in the data directory.
inline constexpr std::string_view kProtectedIPsFile = "protected_ips.json";
// Path appended to the API base URL, without a separator added or removed.
inline constexpr std::string_view kInfrastructurePath = "/v1/agent/infrastructure";

struct ProtectedIPsOptions {
  // Carries the fetch; nullptr means a libcurl transport of this instance's own.
  std::shared_ptr<net::Transport> Transport;
  // Whole-request limit of one fetch.
  core::Duration FetchTimeout = std::chrono::seconds(10);
  // Limit of the background refresh that LoadOrFetch starts after a good cache load.
  core::Duration RefreshTimeout = std::chrono::seconds(30);
  // Addresses protected in every case, compared as exact text; nullopt means the build's
  // list (config::FallbackInfrastructureIPs).
  std::optional<std::vector<std::string>> FallbackIPs;
};

class ProtectedIPs {
 public:
  // An empty set with the given cache file path; "" means no file.
  explicit ProtectedIPs(std::string cachePath, ProtectedIPsOptions options = {});
  // Cancels a running background refresh and waits for it.
  ~ProtectedIPs();
  ProtectedIPs(const ProtectedIPs&) = delete;
  ProtectedIPs& operator=(const ProtectedIPs&) = delete;

  static std::unique_ptr<ProtectedIPs> NewProtectedIPs(std::string cachePath,
                                                       ProtectedIPsOptions options = {});
  // dataDir + "/protected_ips.json".
  static std::string CachePathIn(std::string_view dataDir);

  // Loopback (IPv4 or IPv6), a fallback address, one of the host's addresses, or in the set.
  // Addresses are compared by canonical text; there are no ranges.
  bool IsProtected(const std::string& ip) const { return !Why(ip).empty(); }
  // Why IsProtected holds, for log lines and command output: "loopback address", "the host's
  // own address" or "protected infrastructure address"; empty when it does not.
  std::string_view Why(const std::string& ip) const;
  // Replaces the host's own addresses (kept apart from the platform's set: not counted, not
  // saved, not replaced by Update or a fetch).
  void SetHostAddresses(const std::vector<std::string>& ips);
  // Addresses in the set, the fallback list not included.
  std::size_t Count() const;
  // Replaces the whole set.
  void Update(const std::vector<std::string>& ips);

  // Merges the cache file into the set. No path or no file: success, nothing loaded. A read or
  // JSON error is returned unchanged.
  core::Status Load();
  // Writes the set to the cache file whole (temporary file and rename), mode 0644, making a
  // missing directory as the data directory (owner-only); no path: success.
  core::Status Save() const;

  // GET apiURL + "/v1/agent/infrastructure" with no authentication, within the fetch limit,
  // and replaces the set with the answer's protected_ips. Errors: "failed to create request:
  // <cause>", "failed to fetch infrastructure IPs: <cause>", "API returned status <status>",
  // "failed to decode response: <cause>"; the set is unchanged on every error.
  core::Status FetchFromAPI(const core::Context& ctx, std::string_view apiURL);
  // FetchFromAPI, then Save.
  core::Status FetchAndCache(const core::Context& ctx, std::string_view apiURL);
  // The start-up entry point. When Load fails or leaves the set empty, the result of
  // FetchAndCache (the caller waits for the platform). Otherwise success at once, with a
  // background FetchAndCache whose result is dropped: it has its own time limit (not ctx's
  // deadline) and ends early when ctx is cancelled or this object is destroyed. A second call
  // cancels an earlier refresh that is still running.
  core::Status LoadOrFetch(const core::Context& ctx, std::string_view apiURL);

 private:
  std::unordered_set<std::string> ips_;   // guarded by mu_; canonical texts
  std::unordered_set<std::string> host_;  // guarded by mu_; canonical texts
  mutable std::shared_mutex mu_;
  const std::string cachePath_;
  ProtectedIPsOptions options_;
  std::vector<std::string> fallback_;
  mutable std::mutex saveMu_;  // one writer of the cache file at a time
  std::mutex refreshMu_;
  std::jthread refresh_;  // guarded by refreshMu_; declared last: joined before the rest goes
};

}  // namespace mirelock::ban
