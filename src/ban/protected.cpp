/*
 * Keeps the addresses that must never be banned and answers why one is protected: loopback text, a
 * fallback list fixed at construction, the host's own addresses and an infrastructure set. The
 * infrastructure set comes from an HTTP API answer or from a JSON-array cache file. Load merges
 * the file into it, a fetch replaces it and Save writes it back. LoadOrFetch fetches synchronously
 * when the cache yields nothing; otherwise it returns at once and refreshes on a background
 * thread. mu_ guards host_ and ips_, and refreshMu_ guards the refresh thread.
 */
#include "ban/protected.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "ban/backend.h"
#include "config/endpoints.h"
#include "core/ip.h"
#include "core/json.h"
#include "net/http.h"
#include "platform/paths.h"

namespace mirelock::ban {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

namespace cj = core::json;

// The JSON array of address texts, as in the cache file.
std::vector<std::string> readAddressList(const json& j) {
  // Throws instead of returning an error; both callers run it inside cj::Decode.
  if (!j.is_array()) {
    throw cj::Mismatch(fmt::format("address list is not a JSON array (got {})", j.type_name()));
  }
  std::vector<std::string> out;
  cj::Read(j, "protected_ips", out);
  return out;
}

core::Result<std::vector<std::string>> decodeAddressList(const json& j) {
  return cj::Decode([&] { return readAddressList(j); });
}

// Entries whose canonical forms coincide collapse into one, so the result can be smaller than the
// input.
std::unordered_set<std::string> canonicalSet(const std::vector<std::string>& ips) {
  std::unordered_set<std::string> out;
  out.reserve(ips.size());
  for (const auto& ip : ips) out.insert(CanonicalAddress(ip));
  return out;
}

core::Result<json> parseJSON(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value instead of throwing, and that
  // value is tested next.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return core::Fail("invalid JSON");
  return j;
}

// The platform's answer: {"protected_ips": [...]}; other keys are ignored, a missing or null
// list is an empty one.
core::Result<std::vector<std::string>> decodeInfrastructureResponse(std::string_view body) {
  auto j = parseJSON(body);
  if (!j) return core::Fail(j.error());
  // A body of literal null is accepted as an empty list before the object check could reject it.
  if (j->is_null()) return std::vector<std::string>{};
  return cj::Decode([&] {
    const json* list = cj::Member(cj::Object(*j, "infrastructure answer"), "protected_ips");
    return list == nullptr ? std::vector<std::string>{} : readAddressList(*list);
  });
}

}  // namespace

ProtectedIPs::ProtectedIPs(std::string cachePath, ProtectedIPsOptions options)
    : cachePath_(std::move(cachePath)), options_(std::move(options)) {
  // Canonicalized once so that Why can compare it with a canonical key; it is not written after
  // construction, so Why reads it without mu_.
  fallback_ = options_.FallbackIPs ? *options_.FallbackIPs : config::FallbackInfrastructureIPs();
  for (auto& ip : fallback_) ip = CanonicalAddress(ip);
  if (!options_.Transport) options_.Transport = net::NewCurlTransport();
}

ProtectedIPs::~ProtectedIPs() {
  // Holding refreshMu_ keeps LoadOrFetch from swapping in a new thread meanwhile, and the join
  // finishes before the members the thread uses are destroyed.
  std::lock_guard lock(refreshMu_);
  if (refresh_.joinable()) {
    // Stopping the thread's own token fires its callback, which stops the source behind the
    // refresh's context.
    refresh_.request_stop();
    refresh_.join();
  }
}

std::unique_ptr<ProtectedIPs> ProtectedIPs::NewProtectedIPs(std::string cachePath,
                                                            ProtectedIPsOptions options) {
  return std::make_unique<ProtectedIPs>(std::move(cachePath), std::move(options));
}

std::string ProtectedIPs::CachePathIn(std::string_view dataDir) {
  return std::string(dataDir) + "/" + std::string(kProtectedIPsFile);
}

std::string_view ProtectedIPs::Why(const std::string& ip) const {
  static constexpr std::string_view kInfrastructure = "protected infrastructure address";
  // Checked on the raw text first; an empty view means the address is not protected.
  if (core::IsLoopbackText(ip)) return "loopback address";
  const std::string key = CanonicalAddress(ip);
  if (std::find(fallback_.begin(), fallback_.end(), key) != fallback_.end()) {
    return kInfrastructure;
  }
  std::shared_lock lock(mu_);
  if (host_.contains(key)) return "the host's own address";
  if (ips_.contains(key)) return kInfrastructure;
  return {};
}

// The old set ends up in fresh and is freed only after the lock, declared later, has been
// released.
void ProtectedIPs::SetHostAddresses(const std::vector<std::string>& ips) {
  std::unordered_set<std::string> fresh = canonicalSet(ips);
  std::unique_lock lock(mu_);
  host_.swap(fresh);
}

std::size_t ProtectedIPs::Count() const {
  std::shared_lock lock(mu_);
  return ips_.size();
}

void ProtectedIPs::Update(const std::vector<std::string>& ips) {
  std::unordered_set<std::string> fresh = canonicalSet(ips);
  std::unique_lock lock(mu_);
  // Replaces rather than merges: addresses absent from the new list stop being protected.
  ips_.swap(fresh);
}

core::Status ProtectedIPs::Load() {
  // An empty path disables the cache; a missing file is no error and leaves the set as it is.
  if (cachePath_.empty()) return {};
  auto data = platform::ReadFile(cachePath_);
  if (!data) {
    if (core::Is(data.error(), platform::ErrNotExist)) return {};
    return core::Fail(data.error());
  }
  auto j = parseJSON(*data);
  if (!j) return core::Fail(j.error());
  auto list = decodeAddressList(*j);
  if (!list) return core::Fail(list.error());
  std::unordered_set<std::string> loaded = canonicalSet(*list);
  std::unique_lock lock(mu_);
  // Merged into the current set rather than replacing it.
  ips_.insert(loaded.begin(), loaded.end());
  return {};
}

core::Status ProtectedIPs::Save() const {
  if (cachePath_.empty()) return {};
  std::vector<std::string> list;
  {
    std::shared_lock lock(mu_);
    list.assign(ips_.begin(), ips_.end());
  }
  // Sorted so that the same set always produces the same file content.
  std::sort(list.begin(), list.end());
  const std::string data = json(list).dump();

  // One save at a time, so that the background refresh and a caller's FetchAndCache land in
  // the order they took the lock.
  std::lock_guard saving(saveMu_);
  const fs::path file(cachePath_);
  if (auto st = platform::CreateDataDir(file.parent_path()); !st) {
    return core::Fail(st.error());
  }
  if (auto st = platform::WriteFileAtomic(file, data, platform::kSharedFileMode); !st) {
    return core::Fail(st.error());
  }
  return {};
}

core::Status ProtectedIPs::FetchFromAPI(const core::Context& ctx, std::string_view apiURL) {
  auto req = net::NewRequest("GET", std::string(apiURL) + std::string(kInfrastructurePath));
  if (!req) return core::Fail(core::Error::Wrap("failed to create request", req.error()));
  const net::Client client(options_.FetchTimeout, options_.Transport);
  auto resp = client.Do(ctx, std::move(*req));
  if (!resp) {
    return core::Fail(core::Error::Wrap("failed to fetch infrastructure IPs", resp.error()));
  }
  if (resp->Status != 200) return core::Fail(core::Errorf("API returned status {}", resp->Status));
  auto list = decodeInfrastructureResponse(resp->Body);
  if (!list) return core::Fail(core::Error::Wrap("failed to decode response", list.error()));
  Update(*list);
  return {};
}

core::Status ProtectedIPs::FetchAndCache(const core::Context& ctx, std::string_view apiURL) {
  if (auto st = FetchFromAPI(ctx, apiURL); !st) return st;
  return Save();
}

core::Status ProtectedIPs::LoadOrFetch(const core::Context& ctx, std::string_view apiURL) {
  auto loaded = Load();
  // The synchronous fetch's result becomes the caller's; otherwise the cached set is used and this
  // returns success at once.
  if (!loaded || Count() == 0) return FetchAndCache(ctx, apiURL);

  std::lock_guard lock(refreshMu_);
  // At most one refresh runs: the previous one is stopped and joined first.
  if (refresh_.joinable()) {
    refresh_.request_stop();
    refresh_.join();
  }
  // The refresh outlives the caller's deadline on purpose, but not the run: it stops when
  // the caller's context is cancelled or this set goes away.
  std::stop_source stop;
  refresh_ = std::jthread([this, stop, parent = ctx.token(),
                           url = std::string(apiURL)](std::stop_token own) mutable {
    // These callbacks reference the lambda's own copy of stop, which lives as long as the thread's
    // run.
    std::stop_callback onOwn(own, [&stop] { stop.request_stop(); });
    std::stop_callback onParent(parent, [&stop] { stop.request_stop(); });
    // The refresh gets its own timeout; its result is dropped, so a failed refresh keeps the
    // cached set.
    const core::Context rctx = core::Context(stop.get_token()).WithTimeout(options_.RefreshTimeout);
    (void)FetchAndCache(rctx, url);
  });
  return {};
}

}  // namespace mirelock::ban
