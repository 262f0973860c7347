// A ban backend for the agent's tests that records how bans reach the firewall (one call per
// address, or batches and their sizes) and fails the addresses a test names. It forwards to an
// inner backend (nftables in a namespace) or, without one, enforces nothing.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ban/backend.h"

namespace mirelock::agent::testing {

// What the backend saw; shared with the test, which keeps it after the agent is gone.
struct BanRecord {
  std::mutex Mu;
  int singleBans = 0;                // guarded by Mu
  std::vector<std::size_t> batches;  // guarded by Mu: the size of each batch
  std::vector<std::string> unbans;   // guarded by Mu
  std::set<std::string> FailFor;     // set before use: these addresses fail to ban

  int SingleBans() {
    std::lock_guard lock(Mu);
    return singleBans;
  }
  std::vector<std::size_t> Batches() {
    std::lock_guard lock(Mu);
    return batches;
  }
  std::vector<std::string> Unbans() {
    std::lock_guard lock(Mu);
    return unbans;
  }
};

class RecordingBanBackend final : public ban::Backend {
 public:
  RecordingBanBackend(std::shared_ptr<BanRecord> record, std::unique_ptr<ban::Backend> inner = {})
      : record_(std::move(record)), inner_(std::move(inner)) {}

  core::Status Ban(const std::string& ip, ban::Duration d, const std::string& reason) override {
    {
      std::lock_guard lock(record_->Mu);
      ++record_->singleBans;
    }
    if (record_->FailFor.contains(ip)) return core::Fail("firewall refused " + ip);
    return inner_ ? inner_->Ban(ip, d, reason) : core::Status{};
  }
  std::vector<core::Status> BanMany(std::span<const std::string> ips, ban::Duration d,
                                    const std::string& reason) override {
    const std::vector<std::string> reasons(ips.size(), reason);
    return BanManyWithReasons(ips, d, reasons);
  }
  std::vector<core::Status> BanManyWithReasons(std::span<const std::string> ips, ban::Duration d,
                                               std::span<const std::string> reasons) override {
    {
      std::lock_guard lock(record_->Mu);
      record_->batches.push_back(ips.size());
    }
    std::vector<core::Status> out(ips.size());
    if (inner_) out = inner_->BanManyWithReasons(ips, d, reasons);
    for (std::size_t i = 0; i < ips.size(); ++i) {
      if (record_->FailFor.contains(ips[i])) out[i] = core::Fail("firewall refused " + ips[i]);
    }
    return out;
  }
  core::Result<bool> IsBanned(const std::string& ip) override {
    return inner_ ? inner_->IsBanned(ip) : core::Result<bool>(false);
  }
  core::Result<std::vector<std::string>> ListBanned() override {
    return inner_ ? inner_->ListBanned() : std::vector<std::string>{};
  }
  core::Status Unban(const std::string& ip) override {
    {
      std::lock_guard lock(record_->Mu);
      record_->unbans.push_back(ip);
    }
    return inner_ ? inner_->Unban(ip) : core::Status{};
  }
  std::string Name() const override { return inner_ ? inner_->Name() : "recording"; }

 private:
  std::shared_ptr<BanRecord> record_;
  std::unique_ptr<ban::Backend> inner_;
};

}  // namespace mirelock::agent::testing
