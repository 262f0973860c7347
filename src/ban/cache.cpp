/*
 * Keeps bans in a map guarded by a shared mutex and mirrors them to bans.json, coordinating with
 * other processes through a lock file and unbans.json. The constructor loads the file, then starts
 * a sweeper thread that drops expired entries and saves when dirty_ is set or unbans.json exists.
 * Save applies unbans.json, snapshots the active entries, writes bans.json atomically and only
 * then deletes unbans.json. RecordUnban is the other side, used by a process that lifts a ban.
 * count_ tracks the map's size for reads without the lock.
 */
#include "ban/cache.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "ban/backend.h"
#include "core/context.h"
#include "core/log.h"
#include "platform/paths.h"

namespace mirelock::ban {
namespace fs = std::filesystem;
namespace {

// bans.json and unbans.json are ours, but a damaged or foreign one must not exhaust memory.
constexpr std::size_t kMaxCacheFileBytes = 256u << 20;
// The unbans kept for an agent that does not run; the oldest go first.
constexpr std::size_t kMaxUnbans = 10000;

// A missing key and a non-string value both give nullopt.
std::optional<std::string> stringMember(const nlohmann::json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<core::Time> timeMember(const nlohmann::json& item, const char* key) {
  auto text = stringMember(item, key);
  if (!text) return std::nullopt;
  // A string that is not RFC 3339 time counts as absent.
  auto t = core::ParseRFC3339(*text);
  if (!t) return std::nullopt;
  return *t;
}

std::optional<BanEntry> decodeEntry(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  auto ip = stringMember(item, "ip");
  auto banned = timeMember(item, "banned_at");
  auto expires = timeMember(item, "expires_at");
  // An entry without an address or either time is dropped, and a missing or non-string reason
  // becomes empty. The address is canonicalized, so other spellings in the file still match the
  // cache's keys.
  if (!ip || ip->empty() || !banned || !expires) return std::nullopt;
  return BanEntry{CanonicalAddress(*ip), stringMember(item, "reason").value_or(""), *banned,
                  *expires};
}

struct Unban {
  std::string IP;  // canonical
  core::Time At;
};

// unbans.json: [{"ip": ..., "unbanned_at": ...}, ...]. A missing file is an empty list; a
// damaged one, too (it can only lift bans, so nothing is lost by ignoring it).
std::vector<Unban> readUnbans(const fs::path& path) {
  auto data = platform::ReadFile(path, kMaxCacheFileBytes);
  if (!data) return {};
  // Bad JSON parses to a discarded value, which is not an array, so the result is an empty list.
  const auto doc = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return {};
  std::vector<Unban> out;
  for (const auto& item : doc) {
    if (!item.is_object()) continue;
    auto ip = stringMember(item, "ip");
    auto at = timeMember(item, "unbanned_at");
    if (ip && at) out.push_back({CanonicalAddress(*ip), *at});
  }
  return out;
}

std::string encodeUnbans(const std::vector<Unban>& unbans) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& u : unbans) {
    arr.push_back({{"ip", u.IP}, {"unbanned_at", core::FormatRFC3339Nano(u.At)}});
  }
  // The replace handler writes invalid UTF-8 as U+FFFD instead of throwing.
  return arr.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

core::Result<platform::FileLock> lockCacheFile(const fs::path& lockPath) {
  // The wait for another holder is bounded by kCacheLockTimeout (10 s); a timeout comes back as an
  // error.
  return platform::LockFile(core::Context::Background().WithTimeout(kCacheLockTimeout), lockPath);
}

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
  const auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return core::Fail("ban cache: invalid JSON");
  if (!doc.is_array()) return core::Fail("ban cache: not a JSON array");
  std::vector<BanEntry> out;
  out.reserve(doc.size());
  // One damaged entry costs that entry, not every ban of the file.
  for (const auto& item : doc) {
    if (auto e = decodeEntry(item)) out.push_back(std::move(*e));
  }
  return out;
}

core::Status RecordUnban(const std::string& dataDir, const std::string& ip, core::Time at) {
  const fs::path dir(dataDir);
  std::error_code ec;
  // With no data directory there is nothing to correct, so this succeeds without taking the lock.
  if (dataDir.empty() || !fs::is_directory(dir, ec)) return {};
  auto lock = lockCacheFile(dir / kCacheLockFileName);
  if (!lock) return core::Fail(lock.error());
  // Entries are keyed by canonical text, so any spelling of the address finds its entry.
  const std::string key = CanonicalAddress(ip);

  const fs::path cacheFile = dir / kCacheFileName;
  auto data = platform::ReadFile(cacheFile, kMaxCacheFileBytes);
  // bans.json is rewritten only when an entry was actually removed; a file that does not decode is
  // left as it is.
  if (data) {
    if (auto entries = DecodeBanEntries(*data)) {
      const auto before = entries->size();
      std::erase_if(*entries, [&](const BanEntry& e) { return e.IP == key; });
      if (entries->size() != before) {
        if (auto st = platform::WriteFileAtomic(cacheFile, EncodeBanEntries(*entries),
                                                platform::kOwnerOnlyFileMode);
            !st) {
          return st;
        }
      }
    }
  } else if (!core::Is(data.error(), platform::ErrNotExist)) {
    return core::Fail(data.error());
  }

  // Recorded even when bans.json lacks the address: a running agent may hold it unsaved.
  const fs::path unbansFile = dir / kUnbansFileName;
  std::vector<Unban> unbans = readUnbans(unbansFile);
  // An earlier unban of the same address is replaced, so each address appears once, with its
  // latest time.
  std::erase_if(unbans, [&](const Unban& u) { return u.IP == key; });
  unbans.push_back({key, at});
  // Above the cap, the records are sorted by time and the oldest dropped: with 10001 records, the
  // first one after sorting is erased.
  if (unbans.size() > kMaxUnbans) {
    std::sort(unbans.begin(), unbans.end(),
              [](const Unban& a, const Unban& b) { return a.At < b.At; });
    unbans.erase(unbans.begin(),
                 unbans.begin() + static_cast<std::ptrdiff_t>(unbans.size() - kMaxUnbans));
  }
  return platform::WriteFileAtomic(unbansFile, encodeUnbans(unbans), platform::kOwnerOnlyFileMode);
}

std::unique_ptr<Cache> Cache::NewCacheWithPath(const std::string& dataDir) {
  return NewCacheWithPath(dataDir, Options{});
}

std::unique_ptr<Cache> Cache::NewCacheWithPath(const std::string& dataDir, Options options) {
  std::string path =
      dataDir.empty() ? std::string() : (fs::path(dataDir) / kCacheFileName).string();
  // new is used because the constructor is private.
  return std::unique_ptr<Cache>(new Cache(std::move(path), std::move(options)));
}

Cache::Cache(std::string filePath, Options options)
    : filePath_(std::move(filePath)),
      lockPath_(filePath_.empty()
                    ? std::string()
                    : (fs::path(filePath_).parent_path() / kCacheLockFileName).string()),
      unbansPath_(filePath_.empty()
                      ? std::string()
                      : (fs::path(filePath_).parent_path() / kUnbansFileName).string()),
      clock_(core::OrSystem(options.Clock)),
      sweepInterval_(options.SweepInterval) {
  // Loading comes before the sweeper starts, so the first sweep sees the loaded entries.
  if (!filePath_.empty()) load();
  sweeper_ = std::jthread([this](std::stop_token stop) { cleanupLoop(std::move(stop)); });
}

// This only requests the stop; the jthread joins when it is destroyed, and because it is declared
// last it is destroyed first.
Cache::~Cache() { sweeper_.request_stop(); }

void Cache::AddWithReason(const std::string& ip, core::Duration duration,
                          const std::string& reason) {
  const core::Time t = now();
  std::unique_lock lock(mu_);
  // insert_or_assign replaces an existing entry, refreshing both times and the reason; count_
  // grows only for a new key.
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
  // An empty list changes nothing, so it does not mark the cache for saving.
  if (!ips.empty()) dirty_ = true;
}

void Cache::AddManyWithReasons(std::span<const std::string> ips, core::Duration duration,
                               std::span<const std::string> reasons) {
  const core::Time t = now();
  std::unique_lock lock(mu_);
  entries_.reserve(entries_.size() + ips.size());
  // Pairs beyond the shorter of the two spans are ignored.
  for (std::size_t i = 0; i < ips.size() && i < reasons.size(); ++i) {
    auto [it, inserted] =
        entries_.insert_or_assign(ips[i], BanEntry{ips[i], reasons[i], t, t + duration});
    if (inserted) count_.fetch_add(1, std::memory_order_relaxed);
  }
  if (!ips.empty()) dirty_ = true;
}

void Cache::Remove(const std::string& ip) {
  std::unique_lock lock(mu_);
  // Removing an absent address neither changes count_ nor marks the cache dirty.
  if (entries_.erase(ip) == 0) return;
  count_.fetch_sub(1, std::memory_order_relaxed);
  dirty_ = true;
}

bool Cache::IsBanned(const std::string& ip) const {
  const core::Time t = now();
  std::shared_lock lock(mu_);
  auto it = entries_.find(ip);
  // An entry past its expiry that the sweep has not yet dropped reads as not banned.
  return it != entries_.end() && t < it->second.ExpiresAt;
}

std::vector<bool> Cache::AreBanned(std::span<const std::string> ips,
                                   std::span<const std::size_t> which) const {
  std::vector<bool> out(which.size());
  const core::Time t = now();
  std::shared_lock lock(mu_);
  // With no entries, the all-false result is returned without any lookups.
  if (entries_.empty()) return out;
  for (std::size_t k = 0; k < which.size(); ++k) {
    // Each index in which must be a valid position in ips; it is not checked.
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
  // Under the lock, so that a command's unban is either in bans.json or in unbans.json. When
  // the lock cannot be had the file is read all the same: it is replaced whole, never torn.
  std::error_code ec;
  // Without the directory, no lock is attempted and the file is read unlocked.
  const bool dirExists = fs::is_directory(fs::path(filePath_).parent_path(), ec);
  core::Result<platform::FileLock> lock = platform::FileLock();
  if (dirExists) lock = lockCacheFile(lockPath_);
  auto data = platform::ReadFile(filePath_, kMaxCacheFileBytes);
  if (data) {
    if (auto decoded = DecodeBanEntries(*data)) {  // a damaged file is replaced by the next save
      const core::Time t = now();
      std::unique_lock guard(mu_);
      for (auto& e : *decoded) {
        // Entries already expired are not inserted; one expiring exactly now is kept until the
        // next sweep.
        if (e.ExpiresAt < t) continue;
        std::string key = e.IP;
        if (entries_.insert_or_assign(std::move(key), std::move(e)).second) {
          count_.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
  }
  // The next sweep saves and so clears unbans.json.
  if (dirExists && applyUnbans()) {
    std::unique_lock guard(mu_);
    dirty_ = true;
  }
}

bool Cache::applyUnbans() {
  std::error_code ec;
  // Without unbans.json there is nothing to apply, and Save will delete nothing.
  if (!fs::exists(unbansPath_, ec)) return false;
  const std::vector<Unban> unbans = readUnbans(unbansPath_);
  std::unique_lock lock(mu_);
  for (const auto& u : unbans) {
    auto it = entries_.find(u.IP);
    // A ban made after the unban (the address attacked again) stands.
    if (it == entries_.end() || it->second.BannedAt > u.At) continue;
    // Equal times count as an unban after the ban, so the entry is dropped.
    entries_.erase(it);
    count_.fetch_sub(1, std::memory_order_relaxed);
    dirty_ = true;
  }
  // true means only that the file existed; it may have been empty, damaged or matched nothing.
  return true;
}

core::Status Cache::Save() {
  if (filePath_.empty()) return {};
  // Every failure path sets dirty_ again, so the next sweep retries the save.
  auto fail = [this](core::Error e) -> core::Status {
    std::unique_lock lock(mu_);
    dirty_ = true;
    return core::Fail(std::move(e));
  };

  const fs::path file(filePath_);
  if (auto st = platform::CreateDirs(file.parent_path(), platform::kOwnerOnlyDirMode); !st) {
    return fail(core::Error::Wrap("create cache dir", st.error()));
  }
  // Held from reading unbans.json to the rename, so that an unban recorded meanwhile is not
  // lost with the file.
  auto lock = lockCacheFile(lockPath_);
  if (!lock) return fail(core::Error::Wrap("write cache file", lock.error()));
  // Applied under the file lock and before the snapshot, so lifted bans are not written back.
  const bool hadUnbans = applyUnbans();

  std::vector<BanEntry> active;
  {
    const core::Time t = now();
    std::unique_lock guard(mu_);
    active.reserve(entries_.size());
    for (const auto& [ip, e] : entries_) {
      if (t < e.ExpiresAt) active.push_back(e);
    }
    // Cleared together with the snapshot; a change after this point sets it again and is saved by
    // a later pass.
    dirty_ = false;
  }

  std::string data;
  try {
    data = EncodeBanEntries(active);
  } catch (const nlohmann::json::exception& ex) {
    // Any JSON exception becomes a failed status, with dirty_ set again.
    return fail(core::Error::Wrap("marshal bans", core::Error(ex.what())));
  }

  // A unique temporary file: the agent and a command may save at the same moment.
  if (auto st = platform::WriteFileAtomic(file, data, platform::kOwnerOnlyFileMode); !st) {
    return fail(core::Error::Wrap("write cache file", st.error()));
  }
  // Applied and written: what the file asked for is in bans.json now.
  if (hadUnbans) {
    std::error_code ec;
    // Removal errors are ignored; a file left behind is read again by the next load or save.
    fs::remove(unbansPath_, ec);
  }
  return {};
}

void Cache::removeExpired() {
  const core::Time t = now();
  std::unique_lock lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Strictly before now: an entry expiring exactly now stays until the next pass, though readers
    // already treat it as expired.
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
    std::error_code ec;
    // Nothing to do unless a change is pending or another process has left unbans.json to apply.
    if (!dirty_ && (unbansPath_.empty() || !fs::exists(unbansPath_, ec))) return;
  }
  if (auto s = Save(); !s) core::Logf("Failed to save ban cache: {}", s.error().text());
}

void Cache::cleanupLoop(std::stop_token stop) {
  const core::Context ctx(std::move(stop));
  // Each tick runs one sweep; the context carries the jthread's stop token, which the destructor
  // triggers, and the loop ends when Wait returns false.
  core::Ticker every(clock_, sweepInterval_);
  while (every.Wait(ctx)) SweepOnce();
}

}  // namespace mirelock::ban
