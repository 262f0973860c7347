#include "ban/manager.h"

#include <mutex>
#include <unordered_map>

#include "ban/protected.h"
#include "core/ip.h"
#include "core/time.h"

namespace mirelock::ban {
namespace {

constexpr const char* kServerRuleReason = "Server rule";
constexpr const char* kUnknownRuleReason = "Mirelock honeypot";

}  // namespace

core::Result<std::unique_ptr<Manager>> Manager::NewManagerWithDataDir(Duration duration,
                                                                      std::string_view backend,
                                                                      const std::string& dataDir) {
  auto b = NewBackend(backend);
  if (!b) return core::Fail(b.error());
  return New(duration, std::move(*b), Cache::NewCacheWithPath(dataDir));
}

core::Result<std::unique_ptr<Manager>> Manager::NewManagerWithBackend(Duration duration,
                                                                      std::string_view backend) {
  return NewManagerWithDataDir(duration, backend, "");
}

std::unique_ptr<Manager> Manager::New(Duration duration, std::unique_ptr<Backend> backend,
                                      std::unique_ptr<Cache> cache) {
  std::unique_ptr<Manager> m(new Manager(duration, std::move(backend), std::move(cache)));
  m->loadExistingBans();
  return m;
}

Manager::Manager(Duration duration, std::unique_ptr<Backend> backend, std::unique_ptr<Cache> cache)
    : backend_(std::move(backend)), cache_(std::move(cache)), duration_(duration) {}

void Manager::SetProtectedIPs(const ProtectedIPs* p) {
  std::unique_lock lock(mu_);
  protectedIPs_.store(p);
}

bool Manager::isProtected(const std::string& ip) const {
  if (core::IsLoopbackText(ip)) return true;
  const ProtectedIPs* p = protectedIPs_.load();
  return p != nullptr && p->IsProtected(ip);
}

void Manager::loadExistingBans() {
  auto listed = backend_->ListBanned();
  if (!listed) return;
  for (const auto& ip : *listed) {
    if (isProtected(ip)) {
      (void)backend_->Unban(ip);
    } else if (!cache_->IsBanned(ip)) {
      cache_->AddWithReason(ip, duration_, kServerRuleReason);
    }
  }
}

core::Status Manager::Ban(const std::string& ip, const std::string& reason) {
  return BanWithDuration(ip, duration_, reason);
}

core::Status Manager::BanWithDuration(const std::string& ip, Duration duration,
                                      const std::string& reason) {
  if (isProtected(ip)) return {};
  std::unique_lock lock(mu_);
  if (cache_->IsBanned(ip)) return {};
  if (auto s = backend_->Ban(ip, duration, reason); !s) return s;
  cache_->AddWithReason(ip, duration, reason);
  return {};
}

std::vector<core::Status> Manager::BanManyWithDuration(std::span<const std::string> ips,
                                                       Duration duration,
                                                       const std::string& reason) {
  std::vector<core::Status> results(ips.size());
  // Protection is decided before the lock, as for a single ban.
  std::vector<bool> candidate(ips.size());
  for (std::size_t i = 0; i < ips.size(); ++i) candidate[i] = !isProtected(ips[i]);

  std::unique_lock lock(mu_);
  std::vector<std::string> toBan;
  std::vector<std::size_t> banIndex;  // position in `ips` of each toBan entry
  // A repeated address shares the outcome of its first occurrence.
  std::unordered_map<std::string_view, std::size_t> first;
  std::vector<std::pair<std::size_t, std::size_t>> repeats;  // (index, index of first)
  first.reserve(ips.size());
  for (std::size_t i = 0; i < ips.size(); ++i) {
    if (!candidate[i] || cache_->IsBanned(ips[i])) continue;
    auto [it, inserted] = first.emplace(ips[i], i);
    if (!inserted) {
      repeats.emplace_back(i, it->second);
      continue;
    }
    toBan.push_back(ips[i]);
    banIndex.push_back(i);
  }
  if (!toBan.empty()) {
    std::vector<core::Status> out = backend_->BanMany(toBan, duration, reason);
    out.resize(toBan.size(), core::Fail("backend returned no result"));
    std::vector<std::string> banned;
    banned.reserve(toBan.size());
    for (std::size_t k = 0; k < toBan.size(); ++k) {
      if (out[k]) banned.push_back(std::move(toBan[k]));
      results[banIndex[k]] = std::move(out[k]);
    }
    cache_->AddManyWithReason(banned, duration, reason);
  }
  for (auto [i, f] : repeats) results[i] = results[f];
  return results;
}

core::Status Manager::Unban(const std::string& ip) {
  std::unique_lock lock(mu_);
  if (auto s = backend_->Unban(ip); !s) return s;
  cache_->Remove(ip);
  return {};
}

core::Result<int> Manager::ClearAll() {
  std::unique_lock lock(mu_);
  auto listed = backend_->ListBanned();
  if (!listed) return core::Fail(listed.error());
  int removed = 0;
  for (const auto& ip : *listed) {
    if (!backend_->Unban(ip)) continue;
    cache_->Remove(ip);
    ++removed;
  }
  return removed;
}

bool Manager::IsBanned(const std::string& ip) const {
  std::shared_lock lock(mu_);
  return cache_->IsBanned(ip);
}

core::Result<std::vector<std::string>> Manager::ListBanned() { return backend_->ListBanned(); }

core::Result<std::vector<BanEntry>> Manager::ListBannedFromBackendWithInfo() {
  auto listed = backend_->ListBanned();
  if (!listed) return core::Fail(listed.error());
  const core::Time now = cache_->Now();
  std::vector<BanEntry> out;
  out.reserve(listed->size());
  for (const auto& ip : *listed) {
    if (auto e = cache_->GetEntry(ip)) {
      out.push_back(std::move(*e));
    } else {
      out.push_back(BanEntry{ip, kUnknownRuleReason, now, now + DurationPermanent});
    }
  }
  return out;
}

int Manager::RestoreBans() {
  int restored = 0;
  for (const auto& e : cache_->List()) {
    if (isProtected(e.IP)) {
      cache_->Remove(e.IP);
      continue;
    }
    const Duration remaining = e.ExpiresAt - cache_->Now();
    if (remaining <= Duration::zero()) continue;
    auto banned = backend_->IsBanned(e.IP);
    if (banned && *banned) continue;
    if (backend_->Ban(e.IP, remaining, e.Reason)) ++restored;
  }
  return restored;
}

}  // namespace mirelock::ban
