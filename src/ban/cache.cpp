#include "ban/cache.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "core/log.h"
#include "platform/paths.h"

namespace mirelock::ban {
namespace fs = std::filesystem;
namespace {

// Creates `dir` and each missing directory above it owner-only (0700); directories that exist
// keep their mode.
}  // namespace

std::string EncodeBanEntries(const std::vector<BanEntry>& entries) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    arr.push_back({{"ip", e.IP},
                   {"reason", e.Reason},
                   {"banned_at", core::FormatRFC3339Nano(e.BannedAt)},
                   {"expires_at", core::FormatRFC3339Nano(e.ExpiresAt)}});
  }
  // A reason is free text from the caller and may hold bytes that are not UTF-8; they are
  // written as U+FFFD rather than failing every later save of the whole cache.
  return arr.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

core::Result<std::vector<BanEntry>> DecodeBanEntries(std::string_view json) {
  try {
    const auto doc = nlohmann::json::parse(json);
    if (!doc.is_array()) return core::Fail("ban cache: not a JSON array");
    std::vector<BanEntry> out;
    out.reserve(doc.size());
    for (const auto& item : doc) {
      BanEntry e;
      e.IP = item.value("ip", "");
      e.Reason = item.value("reason", "");
      auto banned = core::ParseRFC3339(item.value("banned_at", ""));
      auto expires = core::ParseRFC3339(item.value("expires_at", ""));
      if (!banned) return core::Fail(banned.error());
      if (!expires) return core::Fail(expires.error());
      e.BannedAt = *banned;
      e.ExpiresAt = *expires;
      out.push_back(std::move(e));
    }
    return out;
  } catch (const nlohmann::json::exception& ex) {
    return core::Fail(ex.what());
  }
}

std::unique_ptr<Cache> Cache::NewCacheWithPath(const std::string& dataDir) {
  return NewCacheWithPath(dataDir, Options{});
}

std::unique_ptr<Cache> Cache::NewCacheWithPath(const std::string& dataDir, Options options) {
  std::string path =
      dataDir.empty() ? std::string() : (fs::path(dataDir) / kCacheFileName).string();
  return std::unique_ptr<Cache>(new Cache(std::move(path), std::move(options)));
}

Cache::Cache(std::string filePath, Options options)
    : filePath_(std::move(filePath)),
      now_(options.Now ? std::move(options.Now) : NowFn(&core::Now)),
      sweepInterval_(options.SweepInterval) {
  if (!filePath_.empty()) load();
  sweeper_ = std::jthread([this](std::stop_token stop) { cleanupLoop(std::move(stop)); });
}

Cache::~Cache() {
  sweeper_.request_stop();
  sweepCv_.notify_all();
}

void Cache::AddWithReason(const std::string& ip, core::Duration duration,
                          const std::string& reason) {
  const core::Time t = now();
  std::unique_lock lock(mu_);
  auto [it, inserted] = entries_.insert_or_assign(ip, BanEntry{ip, reason, t, t + duration});
  if (inserted) count_.fetch_add(1, std::memory_order_relaxed);
  dirty_ = true;
}

void Cache::AddManyWithReason(std::span<const std::string> ips, core::Duration duration,
                              const std::string& reason) {
  const core::Time t = now();
  std::unique_lock lock(mu_);
  entries_.reserve(entries_.size() + ips.size());
  for (const auto& ip : ips) {
    auto [it, inserted] = entries_.insert_or_assign(ip, BanEntry{ip, reason, t, t + duration});
    if (inserted) count_.fetch_add(1, std::memory_order_relaxed);
  }
  if (!ips.empty()) dirty_ = true;
}

void Cache::AddManyWithReasons(std::span<const std::string> ips, core::Duration duration,
                               std::span<const std::string> reasons) {
  const core::Time t = now();
  std::unique_lock lock(mu_);
  entries_.reserve(entries_.size() + ips.size());
  for (std::size_t i = 0; i < ips.size() && i < reasons.size(); ++i) {
    auto [it, inserted] =
        entries_.insert_or_assign(ips[i], BanEntry{ips[i], reasons[i], t, t + duration});
    if (inserted) count_.fetch_add(1, std::memory_order_relaxed);
  }
  if (!ips.empty()) dirty_ = true;
}

void Cache::Remove(const std::string& ip) {
  std::unique_lock lock(mu_);
  if (entries_.erase(ip) == 0) return;
  count_.fetch_sub(1, std::memory_order_relaxed);
  dirty_ = true;
}

bool Cache::IsBanned(const std::string& ip) const {
  const core::Time t = now();
  std::shared_lock lock(mu_);
  auto it = entries_.find(ip);
  return it != entries_.end() && t < it->second.ExpiresAt;
}

std::vector<bool> Cache::AreBanned(std::span<const std::string> ips,
                                   std::span<const std::size_t> which) const {
  std::vector<bool> out(which.size());
  const core::Time t = now();
  std::shared_lock lock(mu_);
  if (entries_.empty()) return out;
  for (std::size_t k = 0; k < which.size(); ++k) {
    auto it = entries_.find(ips[which[k]]);
    out[k] = it != entries_.end() && t < it->second.ExpiresAt;
  }
  return out;
}

std::optional<BanEntry> Cache::GetEntry(const std::string& ip) const {
  const core::Time t = now();
  std::shared_lock lock(mu_);
  auto it = entries_.find(ip);
  if (it == entries_.end() || !(t < it->second.ExpiresAt)) return std::nullopt;
  return it->second;
}

std::vector<BanEntry> Cache::List() const {
  const core::Time t = now();
  std::shared_lock lock(mu_);
  std::vector<BanEntry> out;
  out.reserve(entries_.size());
  for (const auto& [ip, e] : entries_) {
    if (t < e.ExpiresAt) out.push_back(e);
  }
  return out;
}

void Cache::load() {
  std::ifstream in(filePath_, std::ios::binary);
  if (!in) return;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return;
  auto decoded = DecodeBanEntries(buf.str());
  if (!decoded) return;  // a damaged file is replaced by the next save
  const core::Time t = now();
  std::unique_lock lock(mu_);
  for (auto& e : *decoded) {
    if (e.ExpiresAt < t) continue;
    std::string key = e.IP;
    if (entries_.insert_or_assign(std::move(key), std::move(e)).second) {
      count_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

core::Status Cache::Save() {
  if (filePath_.empty()) return {};
  std::vector<BanEntry> active;
  {
    const core::Time t = now();
    std::unique_lock lock(mu_);
    active.reserve(entries_.size());
    for (const auto& [ip, e] : entries_) {
      if (t < e.ExpiresAt) active.push_back(e);
    }
    dirty_ = false;
  }
  auto fail = [this](core::Error e) -> core::Status {
    std::unique_lock lock(mu_);
    dirty_ = true;
    return core::Fail(std::move(e));
  };

  std::string data;
  try {
    data = EncodeBanEntries(active);
  } catch (const nlohmann::json::exception& ex) {
    return fail(core::Error::Wrap("marshal bans", core::Error(ex.what())));
  }

  const fs::path file(filePath_);
  if (auto st = platform::CreateDirs(file.parent_path(), platform::kOwnerOnlyDirMode); !st) {
    return fail(core::Error::Wrap("create cache dir", st.error()));
  }
  // A unique temporary file: the agent and a command may save at the same moment.
  if (auto st = platform::WriteFileAtomic(file, data, platform::kOwnerOnlyFileMode); !st) {
    return fail(core::Error::Wrap("write cache file", st.error()));
  }
  return {};
}

void Cache::removeExpired() {
  const core::Time t = now();
  std::unique_lock lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.ExpiresAt < t) {
      it = entries_.erase(it);
      count_.fetch_sub(1, std::memory_order_relaxed);
      dirty_ = true;
    } else {
      ++it;
    }
  }
}

void Cache::SweepOnce() {
  removeExpired();
  {
    std::shared_lock lock(mu_);
    if (!dirty_) return;
  }
  if (auto s = Save(); !s) core::Logf("Failed to save ban cache: {}", s.error().text());
}

void Cache::cleanupLoop(std::stop_token stop) {
  std::unique_lock lock(sweepMu_);
  while (!stop.stop_requested()) {
    if (sweepCv_.wait_for(lock, stop, sweepInterval_, [] { return false; })) break;
    if (stop.stop_requested()) break;
    lock.unlock();
    SweepOnce();
    lock.lock();
  }
}

}  // namespace mirelock::ban
