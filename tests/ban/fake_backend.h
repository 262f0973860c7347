// An in-memory ban::Backend for tests: bans with expiries on an injectable clock, the longer
// of two timeouts kept, a record of every call and scriptable failures.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ban/backend.h"
#include "core/ip.h"
#include "core/time.h"
#include "support/manual_clock.h"

namespace mirelock::ban::testing {

class FakeBackend final : public Backend {
 public:
  using NowFn = std::function<core::Time()>;
  explicit FakeBackend(NowFn now = &core::Now) : now_(std::move(now)) {}
  explicit FakeBackend(const core::Clock& clock) : now_([&clock] { return clock.Now(); }) {}

  core::Status Ban(const std::string& ip, Duration d, const std::string& reason) override {
    std::lock_guard lock(mu_);
    calls_.push_back("Ban " + ip + " " + reason);
    if (BanError) return core::Fail(*BanError);
    if (FailingBans > 0) {
      --FailingBans;
      return core::Fail("scripted ban failure");
    }
    if (!core::IPAddress::Parse(ip)) return core::Fail("invalid IP address: " + ip);
    const core::Time until = now_() + d;
    auto [it, inserted] = bans_.emplace(ip, until);
    if (!inserted) it->second = std::max(active(it->second) ? it->second : until, until);
    return {};
  }
  std::vector<core::Status> BanMany(std::span<const std::string> ips, Duration d,
                                    const std::string& reason) override {
    if (BeforeBanMany) BeforeBanMany();
    {
      std::lock_guard lock(mu_);
      batches_.push_back(std::vector<std::string>(ips.begin(), ips.end()));
    }
    return Backend::BanMany(ips, d, reason);
  }
  std::vector<core::Status> BanManyWithReasons(std::span<const std::string> ips, Duration d,
                                               std::span<const std::string> reasons) override {
    if (BeforeBanMany) BeforeBanMany();
    {
      std::lock_guard lock(mu_);
      batches_.push_back(std::vector<std::string>(ips.begin(), ips.end()));
    }
    return Backend::BanManyWithReasons(ips, d, reasons);
  }
  core::Result<bool> IsBanned(const std::string& ip) override {
    std::lock_guard lock(mu_);
    calls_.push_back("IsBanned " + ip);
    if (IsBannedError) return core::Fail(*IsBannedError);
    if (!core::IPAddress::Parse(ip)) return core::Fail("invalid IP address: " + ip);
    auto it = bans_.find(ip);
    return it != bans_.end() && active(it->second);
  }
  core::Result<std::vector<std::string>> ListBanned() override {
    std::lock_guard lock(mu_);
    calls_.push_back("ListBanned");
    if (ListError) return core::Fail(*ListError);
    std::vector<std::string> out;
    for (const auto& [ip, until] : bans_) {
      if (active(until)) out.push_back(ip);
    }
    for (const auto& extra : ExtraListed) out.push_back(extra);
    return out;
  }
  core::Status Unban(const std::string& ip) override {
    std::lock_guard lock(mu_);
    calls_.push_back("Unban " + ip);
    if (UnbanError && (UnbanFailsFor.empty() || UnbanFailsFor == ip)) {
      return core::Fail(*UnbanError);
    }
    if (!core::IPAddress::Parse(ip)) return core::Fail("invalid IP address: " + ip);
    bans_.erase(ip);
    return {};
  }
  std::string Name() const override { return "fake"; }

  // Seeds a ban as if the firewall held it already (no call recorded).
  void Seed(const std::string& ip, Duration d) {
    std::lock_guard lock(mu_);
    bans_[ip] = now_() + d;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t countCalls(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    return std::count_if(calls_.begin(), calls_.end(),
                         [&](const std::string& c) { return c.starts_with(prefix); });
  }
  void clearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  std::vector<std::vector<std::string>> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }

  // Scripted failures (set before use).
  std::optional<core::Error> BanError, ListError, UnbanError, IsBannedError;
  std::string UnbanFailsFor;             // only this address fails to unban (empty: all)
  int FailingBans = 0;                   // this many next bans fail
  std::function<void()> BeforeBanMany;   // runs first in every BanMany, without the lock
  std::vector<std::string> ExtraListed;  // listed as well, whether banned or not

 private:
  bool active(core::Time until) const { return now_() < until; }

  NowFn now_;
  mutable std::mutex mu_;
  std::map<std::string, core::Time> bans_;         // guarded by mu_
  std::vector<std::string> calls_;                 // guarded by mu_
  std::vector<std::vector<std::string>> batches_;  // guarded by mu_
};

// The shared manual clock, also read as a function: clock() is its wall time.
struct ManualClock : mirelock::testing::ManualClock {
  core::Time operator()() const { return Now(); }
};

}  // namespace mirelock::ban::testing
