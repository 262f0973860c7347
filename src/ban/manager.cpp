/*
 * Carries out the manager's bans, unbans, restores and listings over a firewall backend and a ban
 * cache, with every address keyed by its canonical text. Each change of an address has three
 * steps: it reserves the address in inFlight_ under mu_ (waiting on released_ while another change
 * holds it), calls the backend with the lock dropped, then updates the cache and erases the
 * reservation under mu_ again before notify_all. Batch bans run in rounds, and ClearAll reserves
 * all its keys at once, so neither waits while holding a reservation. BanPlan collects entries
 * that BanPlanned groups by duration and sends through the per-reason batch path. Managers come
 * only from New, which runs loadExistingBans before the pointer is handed out.
 */
#include "ban/manager.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "ban/protected.h"
#include "core/ip.h"
#include "core/time.h"

namespace mirelock::ban {
namespace {

constexpr const char* kServerRuleReason = "Server rule";
constexpr const char* kUnknownRuleReason = "Mirelock honeypot";

// Addresses that no attacker can hold: a ban of one would only make the firewall's output chain
// drop the host's own traffic to it (a whole class of it, for broadcast and multicast).
std::string_view neverAnAttacker(const std::string& ip) {
  // Text that does not parse gets the empty view here, so this function leaves it to the protected
  // set.
  const auto a = core::IPAddress::Parse(ip);
  if (!a) return {};
  // Unmapping makes an IPv4-mapped IPv6 address face the IPv4 checks below.
  const core::IPAddress u = a->Unmap();
  if (u.IsLoopback()) return "loopback address";
  if (u.IsUnspecified()) return "unspecified address";
  const auto& b = u.bytes();
  if (u.Is4()) {
    if (b[0] >= 224 && b[0] <= 239) return "multicast address";
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return "broadcast address";
    return {};
  }
  // Any IPv6 address whose first byte is 0xff lies in the multicast range ff00::/8.
  if (b[0] == 0xff) return "multicast address";
  return {};
}

// The canonical texts of ips; the span itself when every text is canonical already (the usual
// feed), so that nothing is copied.
std::span<const std::string> canonicalList(std::span<const std::string> ips,
                                           std::vector<std::string>& storage) {
  // first counts the leading texts that are already canonical. With three texts where only the
  // second is not canonical, first stops at 1: storage gets a copy of ips[0], then the canonical
  // texts of ips[1] and ips[2]. The returned span may view storage, so the caller must keep
  // storage alive while it uses the span.
  std::size_t first = 0;
  while (first < ips.size() && CanonicalAddress(ips[first]) == ips[first]) ++first;
  if (first == ips.size()) return ips;
  storage.reserve(ips.size());
  storage.assign(ips.begin(), ips.begin() + static_cast<std::ptrdiff_t>(first));
  for (std::size_t i = first; i < ips.size(); ++i) storage.push_back(CanonicalAddress(ips[i]));
  return storage;
}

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
  // The constructor is private, so make_unique cannot reach it. loadExistingBans runs before any
  // other thread can hold the manager, which is why it takes no lock.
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

std::string_view Manager::WhyProtected(const std::string& ip) const {
  // The fixed address classes are checked first, so they apply even when no protected set is
  // attached.
  if (auto why = neverAnAttacker(ip); !why.empty()) return why;
  const ProtectedIPs* p = protectedIPs_.load();
  return p != nullptr ? p->Why(ip) : std::string_view();
}

bool Manager::isProtected(const std::string& ip) const { return !WhyProtected(ip).empty(); }

void Manager::loadExistingBans() {
  // When the listing fails, the cache stays as loaded.
  auto listed = backend_->ListBanned();
  if (!listed) return;
  std::vector<std::string> lift;
  for (const auto& ip : *listed) {
    const std::string key = CanonicalAddress(ip);
    // A protected address found in the firewall is lifted in the spelling the backend listed, not
    // its key. Other unknown bans are cached with the default duration and the reason "Server
    // rule".
    if (isProtected(key)) {
      lift.push_back(ip);
    } else if (!cache_->IsBanned(key)) {
      cache_->AddWithReason(key, duration_, kServerRuleReason);
    }
  }
  // Per-address unban results are ignored.
  if (!lift.empty()) (void)backend_->UnbanMany(lift);
}

core::Status Manager::Ban(const std::string& ip, const std::string& reason) {
  return BanWithDuration(ip, duration_, reason);
}

void Manager::reserve(std::unique_lock<std::shared_mutex>& lock, std::string_view ip) {
  // wait drops the lock while it sleeps and takes it back before the predicate is checked again.
  released_.wait(lock, [&] { return !inFlight_.contains(ip); });
  // The key views the caller's string. BanWithDuration, unbanOne and RestoreBans each erase the
  // reservation before that string goes out of scope.
  inFlight_.emplace(ip, Reservation{&ip, 0});
}

core::Status Manager::BanWithDuration(const std::string& given, Duration duration,
                                      const std::string& reason) {
  const std::string ip = CanonicalAddress(given);
  // A protected address returns success without taking the lock or calling the backend.
  if (isProtected(ip)) return {};
  {
    std::unique_lock lock(mu_);
    // A ban of this address in progress is waited for: when it succeeded, this one finds it
    // cached; when it failed, this one tries for itself.
    reserve(lock, ip);
    // This check runs under the reservation, so it sees the result of a ban that held the address
    // first. The early return must still erase the reservation and wake waiters, or every later
    // change of this address would wait forever.
    if (cache_->IsBanned(ip)) {
      inFlight_.erase(ip);
      lock.unlock();
      released_.notify_all();
      return {};
    }
  }
  // The backend runs without mu_, so changes of other addresses go ahead. The reservation alone
  // keeps this address exclusive.
  core::Status s = backend_->Ban(ip, duration, reason);
  {
    std::unique_lock lock(mu_);
    // Only a successful ban reaches the cache, so after a failure the next ban of the address
    // tries the firewall again.
    if (s) cache_->AddWithReason(ip, duration, reason);
    inFlight_.erase(ip);
  }
  released_.notify_all();
  return s;
}

std::vector<core::Status> Manager::BanManyWithDuration(std::span<const std::string> ips,
                                                       Duration duration,
                                                       const std::string& reason) {
  // A one-element span over reason; with shared true, banMany uses reasons[0] for every address.
  return banMany(ips, duration, std::span<const std::string>(&reason, 1), true);
}

std::vector<core::Status> Manager::BanManyWithReasons(std::span<const std::string> ips,
                                                      Duration duration,
                                                      std::span<const std::string> reasons) {
  // On a count mismatch, every address gets the same failure and the backend is never called.
  if (reasons.size() != ips.size()) {
    return std::vector<core::Status>(ips.size(),
                                     core::Fail("ban batch: one reason per address expected"));
  }
  return banMany(ips, duration, reasons, false);
}

std::vector<core::Status> Manager::banMany(std::span<const std::string> given, Duration duration,
                                           std::span<const std::string> reasons, bool shared) {
  std::vector<std::string> canonical;
  const std::span<const std::string> ips = canonicalList(given, canonical);
  std::vector<core::Status> results(ips.size());
  // Protection is decided before the lock, as for a single ban.
  std::vector<std::size_t> todo;
  todo.reserve(ips.size());
  for (std::size_t i = 0; i < ips.size(); ++i) {
    // results starts as default statuses, which count as success, so protected addresses keep
    // success without reaching the backend.
    if (!isProtected(ips[i])) todo.push_back(i);
  }

  // The reservations double as the check for repeats: an address this call reserved already
  // is a repeat and shares the outcome of its first occurrence. Addresses that another change
  // holds are left for a later round, which waits for them while this call holds no
  // reservation, so two batches can never wait for each other.
  const void* const token = &results;
  // The address of this call's results vector is unique while the call runs, so it tells this
  // call's reservations apart from those of other calls.
  std::vector<std::pair<std::size_t, std::size_t>> repeats;  // (index, index of first)
  std::vector<std::size_t> reserved, later;
  bool firstRound = true;
  while (!todo.empty()) {
    reserved.clear();
    later.clear();
    {
      std::unique_lock lock(mu_);
      if (!firstRound) {
        released_.wait(lock, [&] {
          return std::none_of(todo.begin(), todo.end(), [&](std::size_t i) {
            auto it = inFlight_.find(ips[i]);
            return it != inFlight_.end() && it->second.Owner != token;
          });
        });
      }
      inFlight_.reserve(inFlight_.size() + todo.size());
      // An address another change banned meanwhile is found here and counts as success, as it
      // would for a single ban.
      const std::vector<bool> cached = cache_->AreBanned(ips, todo);
      for (std::size_t k = 0; k < todo.size(); ++k) {
        const std::size_t i = todo[k];
        if (cached[k]) continue;  // results[i] is already success
        // For example, take ips a, b, a where b is held by another change. Round one reserves a at
        // index 0, records (2, 0) as a repeat and moves index 1 to later. Round two waits for b to
        // be released, then reserves it.
        auto [it, inserted] = inFlight_.try_emplace(ips[i], Reservation{token, i});
        if (inserted) {
          reserved.push_back(i);
        } else if (it->second.Owner == token) {
          repeats.emplace_back(i, it->second.Index);
        } else {
          later.push_back(i);
        }
      }
    }
    firstRound = false;
    // When every address was cached, a repeat, or held by another change, the round makes no
    // backend call.
    if (!reserved.empty()) {
      // The usual feed has nothing to skip: hand the caller's list over without copying it.
      std::vector<std::string> copies, reasonCopies;
      std::span<const std::string> batch = ips;
      std::span<const std::string> batchReasons = reasons;
      // When reserved has as many entries as ips, it holds every index in ascending order, so the
      // caller's spans are passed as they are. In shared mode, reasons stays the one-element span.
      if (reserved.size() != ips.size()) {
        copies.reserve(reserved.size());
        for (std::size_t i : reserved) copies.push_back(ips[i]);
        batch = copies;
        if (!shared) {
          reasonCopies.reserve(reserved.size());
          for (std::size_t i : reserved) reasonCopies.push_back(reasons[i]);
          batchReasons = reasonCopies;
        }
      }
      std::vector<core::Status> out =
          shared ? backend_->BanMany(batch, duration, reasons[0])
                 : backend_->BanManyWithReasons(batch, duration, batchReasons);
      // resize pads a short reply with failures and cuts a long one, so out[k] always matches
      // batch[k].
      out.resize(batch.size(), core::Fail("backend returned no result"));
      std::vector<std::string> succeeded;
      std::vector<std::string> succeededReasons;
      // When every ban succeeded, batch goes into the cache as it is and no list of successes is
      // built.
      const bool allBanned =
          std::all_of(out.begin(), out.end(), [](const core::Status& s) { return s.has_value(); });
      if (!allBanned) {
        for (std::size_t k = 0; k < batch.size(); ++k) {
          if (!out[k]) continue;
          succeeded.push_back(batch[k]);
          if (!shared) succeededReasons.push_back(batchReasons[k]);
        }
      }
      {
        std::unique_lock lock(mu_);
        const std::span<const std::string> done =
            allBanned ? batch : std::span<const std::string>(succeeded);
        if (shared) {
          cache_->AddManyWithReason(done, duration, reasons[0]);
        } else {
          cache_->AddManyWithReasons(
              done, duration,
              allBanned ? batchReasons : std::span<const std::string>(succeededReasons));
        }
        // The reservations are erased under the same lock as the cache update, so a released
        // waiter sees the new cached bans.
        for (std::size_t i : reserved) inFlight_.erase(ips[i]);
      }
      released_.notify_all();
      // batch was built in reserved order, so out[k] belongs to ips[reserved[k]].
      for (std::size_t k = 0; k < reserved.size(); ++k) results[reserved[k]] = std::move(out[k]);
    }
    todo.swap(later);
  }
  // Repeats are filled only after all rounds, because a repeat's first occurrence may be reserved
  // in a later round than the one that recorded the pair.
  for (auto [i, f] : repeats) results[i] = results[f];
  return results;
}

core::Status Manager::Unban(const std::string& ip) { return unbanOne(ip); }

core::Status Manager::unbanOne(const std::string& given) {
  const std::string ip = CanonicalAddress(given);
  {
    std::unique_lock lock(mu_);
    reserve(lock, ip);
  }
  core::Status s = backend_->Unban(ip);
  // The caller's own spelling is tried only after the canonical unban succeeds, and its status
  // then replaces s.
  if (s && given != ip) s = backend_->Unban(given);
  {
    std::unique_lock lock(mu_);
    // On failure the cache entry stays, so the address still counts as banned.
    if (s) cache_->Remove(ip);
    inFlight_.erase(ip);
  }
  released_.notify_all();
  return s;
}

core::Result<int> Manager::ClearAll() {
  auto listed = backend_->ListBanned();
  if (!listed) return core::Fail(listed.error());
  // Each listed address once, by its key; the firewall is asked to lift the key and any other
  // spelling listed for it, all in one batch.
  std::vector<std::string> keys;
  std::unordered_map<std::string, std::size_t> keyIndex;
  std::vector<std::size_t> keyOfListed;
  std::vector<std::string> lift;
  std::vector<std::size_t> keyOfLift;
  for (const auto& ip : *listed) {
    std::string key = CanonicalAddress(ip);
    auto [it, inserted] = keyIndex.try_emplace(key, keys.size());
    if (inserted) {
      keys.push_back(key);
      lift.push_back(key);
      keyOfLift.push_back(it->second);
    }
    // A linear search keeps a second listing of the same spelling out of lift. For a listing K, S,
    // S where S is another spelling of K, lift becomes K, S and keyOfListed becomes 0, 0, 0.
    if (ip != key && std::find(lift.begin(), lift.end(), ip) == lift.end()) {
      lift.push_back(ip);
      keyOfLift.push_back(it->second);
    }
    keyOfListed.push_back(it->second);
  }
  // An empty listing returns 0 without taking the lock.
  if (keys.empty()) return 0;
  // Reserved together once no other change holds any of them, as a later round of banMany
  // does, so that this call never waits while holding a reservation.
  const void* const token = &keys;
  {
    std::unique_lock lock(mu_);
    // The wait ends only when no key is reserved; all keys are then reserved under the same lock.
    released_.wait(lock, [&] {
      return std::none_of(keys.begin(), keys.end(),
                          [&](const std::string& k) { return inFlight_.contains(k); });
    });
    for (std::size_t i = 0; i < keys.size(); ++i) {
      inFlight_.emplace(keys[i], Reservation{token, i});
    }
  }
  std::vector<core::Status> out = backend_->UnbanMany(lift);
  out.resize(lift.size(), core::Fail("backend returned no result"));
  // A key counts as lifted only when the unban of every spelling listed for it succeeded.
  std::vector<bool> lifted(keys.size(), true);
  for (std::size_t k = 0; k < lift.size(); ++k) {
    if (!out[k]) lifted[keyOfLift[k]] = false;
  }
  {
    std::unique_lock lock(mu_);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (lifted[i]) cache_->Remove(keys[i]);
      inFlight_.erase(keys[i]);
    }
  }
  released_.notify_all();
  int removed = 0;
  // The count is per listed entry, so in the K, S, S example a lifted key adds 3.
  for (std::size_t i : keyOfListed) {
    if (lifted[i]) ++removed;
  }
  return removed;
}

bool Manager::IsBanned(const std::string& ip) const {
  // Reads the cache only and never takes mu_, so it does not wait for a firewall change in
  // progress.
  return cache_->IsBanned(CanonicalAddress(ip));
}

core::Result<std::vector<std::string>> Manager::ListBanned() { return backend_->ListBanned(); }

core::Result<std::vector<BanEntry>> Manager::ListBannedFromBackendWithInfo() {
  auto listed = backend_->ListBanned();
  if (!listed) return core::Fail(listed.error());
  // One now is used for every made-up entry in this listing.
  const core::Time now = cache_->Now();
  std::vector<BanEntry> out;
  out.reserve(listed->size());
  for (const auto& listedIP : *listed) {
    std::string ip = CanonicalAddress(listedIP);
    if (auto e = cache_->GetEntry(ip)) {
      out.push_back(std::move(*e));
    } else {
      out.push_back(BanEntry{std::move(ip), kUnknownRuleReason, now, now + DurationPermanent});
    }
  }
  return out;
}

int Manager::RestoreBans() {
  int restored = 0;
  // A snapshot of the cache; each entry is then handled under its own lock and reservation.
  const std::vector<BanEntry> entries = cache_->List();
  for (const auto& e : entries) {
    std::unique_lock lock(mu_);
    if (isProtected(e.IP)) {
      // A protected address is dropped from the cache without a reservation or a backend call.
      cache_->Remove(e.IP);
      continue;
    }
    reserve(lock, e.IP);
    // Read again under the reservation: an unban or a ban may have changed it meanwhile.
    const std::optional<BanEntry> current = cache_->GetEntry(e.IP);
    lock.unlock();
    bool created = false;
    if (current) {
      const Duration remaining = current->ExpiresAt - cache_->Now();
      // An entry with no time left counts as banned, so it is never re-created. When the backend
      // cannot answer IsBanned, the ban is tried anyway.
      auto banned =
          remaining > Duration::zero() ? backend_->IsBanned(e.IP) : core::Result<bool>(true);
      if (!(banned && *banned))
        created = backend_->Ban(e.IP, remaining, current->Reason).has_value();
    }
    // The lock is taken again only to erase the reservation; the ban's outcome does not change the
    // cache.
    lock.lock();
    inFlight_.erase(e.IP);
    lock.unlock();
    released_.notify_all();
    if (created) ++restored;
  }
  return restored;
}

BanPlan::BanPlan(std::size_t expected) {
  entries_.reserve(expected);
  first_.reserve(expected);
}

void BanPlan::Add(const std::string& given, Duration duration, std::string reason) {
  std::string ip = CanonicalAddress(given);
  auto [it, inserted] = first_.try_emplace(ip, entries_.size());
  // A repeated address takes its first entry's duration. For example, after Add(a, 1h) and Add(a,
  // 2h) both entries carry 1h, so they fall into one duration group and banMany treats the second
  // as a repeat.
  if (!inserted) duration = entries_[it->second].Duration;
  entries_.push_back({std::move(ip), duration, std::move(reason)});
}

PlanOutcome Manager::BanPlanned(const BanPlan& planned) {
  const std::vector<BanPlan::Entry>& plan = planned.entries();
  std::vector<core::Status> results(plan.size());
  // std::map runs the groups in ascending duration order; within a group, indices keep plan order.
  std::map<Duration, std::vector<std::size_t>> byDuration;
  for (std::size_t i = 0; i < plan.size(); ++i) byDuration[plan[i].Duration].push_back(i);
  std::vector<std::string> ips, reasons;
  for (const auto& [duration, indices] : byDuration) {
    ips.clear();
    reasons.clear();
    ips.reserve(indices.size());
    reasons.reserve(indices.size());
    for (std::size_t i : indices) {
      ips.push_back(plan[i].IP);
      reasons.push_back(plan[i].Reason);
    }
    // The plan's addresses are already canonical, so canonicalList passes them through without
    // copying.
    std::vector<core::Status> out = BanManyWithReasons(ips, duration, reasons);
    out.resize(indices.size(), core::Fail("ban manager returned no result"));
    for (std::size_t k = 0; k < indices.size(); ++k) results[indices[k]] = std::move(out[k]);
  }

  PlanOutcome outcome;
  std::unordered_set<std::string_view> banned;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const std::string& ip = plan[i].IP;
    if (!results[i]) {
      outcome.Failures.emplace_back(ip, results[i].error());
      continue;
    }
    // A later successful entry of an address already counted is skipped while the cache reports
    // the address banned. For example, two successful entries of a that stays cached give Applied
    // 1.
    if (banned.contains(ip) && IsBanned(ip)) continue;
    banned.insert(ip);
    ++outcome.Applied;
  }
  return outcome;
}

}  // namespace mirelock::ban
