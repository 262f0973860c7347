// Bans and whitelist entries that come from the platform: single fleet bans and fleet syncs
// pushed over the stream, the fleet ban list and the threat feed fetched over REST, and the
// platform's whitelist. Lists go to the ban manager's batch form, so a large feed is one
// firewall transaction; counting and log lines stay per entry, in list order. An entry for an
// address that is never banned (the host's own, protected, broadcast, ...) is logged as skipped.
#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/agent.h"
#include "ban/manager.h"
#include "core/log.h"
#include "whitelist/whitelist.h"

namespace mirelock::agent {
namespace {

constexpr double kMinThreatConfidence = 0.7;
constexpr double kMinThreatScore = 50;

std::string threatReason(const cloud::ThreatEntry& t) {
  std::string reason =
      fmt::sprintf("threat_feed:score=%.1f,conf=%.0f%%", t.ThreatScore, t.Confidence * 100);
  if (t.IsBotnet) reason += ",botnet";
  if (t.IsScanner) reason += ",scanner";
  return reason;
}

// One ban a list asks for.
struct PlannedBan {
  std::string IP;
  core::Duration Duration;
  std::string Reason;
};

// The bans a list asks for, in list order. A repeated address takes the duration of its first
// entry, so both land in one batch, where the ban manager bans the address once with the first
// reason and gives the repeat the same outcome: as one by one, where the repeat would have
// found the address banned already.
class Plan {
 public:
  explicit Plan(std::size_t expected) {
    bans_.reserve(expected);
    first_.reserve(expected);
  }
  // Spellings of one address are one address.
  void Add(const std::string& given, core::Duration duration, std::string reason) {
    std::string ip = ban::CanonicalAddress(given);
    auto [it, inserted] = first_.try_emplace(ip, bans_.size());
    if (!inserted) duration = bans_[it->second].Duration;
    bans_.push_back({std::move(ip), duration, std::move(reason)});
  }
  const std::vector<PlannedBan>& bans() const { return bans_; }

 private:
  std::vector<PlannedBan> bans_;
  std::unordered_map<std::string, std::size_t> first_;
};

// True, with the log line "Skipped <what> for <ip>: <why>", when the ban manager never bans
// the address (the host's own, protected, loopback, unspecified, broadcast, multicast): such an
// entry is skipped, and neither counted nor logged as applied.
bool skipProtected(const ban::Manager& bans, const std::string& ip, std::string_view what) {
  const std::string_view why = bans.WhyProtected(ip);
  if (why.empty()) return false;
  core::Logf("Skipped {} for {}: {}", what, ip, why);
  return true;
}

// The length of a fleet ban command: the message's duration, or `fallback` when it has none.
// A duration that cannot be read, or that is not positive, is an error: the platform asked for
// something the agent cannot do, and a guessed length would hide that.
core::Result<core::Duration> fleetBanDuration(const std::string& text, core::Duration fallback) {
  if (text.empty()) return fallback;
  auto d = core::ParseDuration(text);
  if (!d) return core::Fail(d.error());
  if (*d <= core::Duration::zero()) {
    return core::Fail(core::Errorf("duration \"{}\" is not positive", text));
  }
  return *d;
}

// Bans the planned entries through the batch form, one call per distinct duration, and
// returns one status per entry, in plan order.
std::vector<core::Status> applyPlanned(ban::Manager& bans, const std::vector<PlannedBan>& plan) {
  std::vector<core::Status> results(plan.size());
  std::map<core::Duration, std::vector<std::size_t>> byDuration;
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
    std::vector<core::Status> out = bans.BanManyWithReasons(ips, duration, reasons);
    out.resize(indices.size(), core::Fail("ban manager returned no result"));
    for (std::size_t k = 0; k < indices.size(); ++k) results[indices[k]] = std::move(out[k]);
  }
  return results;
}

// Bans the plan and walks the outcome as if its entries had been banned one after another:
// each failure is logged with `failureFormat` (address, error) in list order; a success counts
// once per address, because a later entry of an address that the list banned would have found
// it banned and been skipped. Protected addresses never reach the plan (skipProtected).
int applyAndCount(ban::Manager& bans, const Plan& planned, std::string_view failureFormat) {
  const std::vector<PlannedBan>& plan = planned.bans();
  const std::vector<core::Status> results = applyPlanned(bans, plan);
  int applied = 0;
  std::unordered_set<std::string_view> banned;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const std::string& ip = plan[i].IP;
    if (!results[i]) {
      core::Log(fmt::format(fmt::runtime(failureFormat), ip, results[i].error().text()));
      continue;
    }
    if (banned.contains(ip) && bans.IsBanned(ip)) continue;
    banned.insert(ip);
    ++applied;
  }
  return applied;
}

// Runs `tick` every `period` from now on (the first run one period from now) until ctx is
// done. The ticks keep to the schedule: a run that overruns skips the ticks it missed.
template <typename F>
void runEvery(const core::Context& ctx, core::Duration period, F&& tick) {
  using SteadyClock = std::chrono::steady_clock;
  auto next = SteadyClock::now() + period;
  while (ctx.SleepFor(std::max(core::Duration::zero(), next - SteadyClock::now()))) {
    tick();
    const auto now = SteadyClock::now();
    next += period;
    if (next <= now) next += ((now - next) / period + 1) * period;
  }
}

}  // namespace

void Agent::fetchWhitelist(const core::Context& ctx) {
  auto entries = cloudClient_->GetWhitelist(ctx);
  if (!entries) {
    core::Logf("Failed to fetch whitelist: {}", entries.error().text());
    return;
  }
  // Update replaces everything, loopback defaults and receiver entries included; the hourly
  // refresh brings the receiver addresses back.
  (void)whitelist_->Update(*entries);
  core::Logf("Loaded {} whitelist entries", entries->size());
}

void Agent::onWhitelistUpdate(const std::vector<cloud::WhitelistEntry>& entries) {
  (void)whitelist_->Update(entries);
  core::Logf("Updated whitelist with {} entries", entries.size());
}

void Agent::onFleetBan(const cloud::FleetBanMessage& message) {
  const std::string action = message.Action.empty() ? "ban" : message.Action;
  if (action == "ban") {
    auto duration = fleetBanDuration(
        message.Duration, cfg_->Read([](const config::Config& c) { return c.Ban.Duration; }));
    if (!duration) {
      core::Logf("Refused fleet ban for {}: {}", message.IP, duration.error().text());
      return;
    }
    if (skipProtected(*banManager_, message.IP, "fleet ban")) return;
    auto s = banManager_->BanWithDuration(message.IP, *duration, "Fleet ban");
    if (!s) {
      core::Logf("Failed to apply fleet ban for {}: {}", message.IP, s.error().text());
      return;
    }
    core::Logf("Applied fleet ban for {}", message.IP);
    totalBans_.fetch_add(1);
  } else if (action == "unban") {
    auto s = banManager_->Unban(message.IP);
    if (!s) {
      core::Logf("Failed to apply fleet unban for {}: {}", message.IP, s.error().text());
      return;
    }
    core::Logf("Applied fleet unban for {}", message.IP);
  }
}

void Agent::onFleetSync(const cloud::FleetSyncMessage& message) {
  core::Logf("Syncing fleet settings for fleet: {}", message.FleetName);
  const core::Duration defaultDuration =
      cfg_->Read([](const config::Config& c) { return c.Ban.Duration; });
  Plan plan(message.Bans.size());
  for (const auto& b : message.Bans) {
    if (banManager_->IsBanned(b.IP)) continue;
    if (skipProtected(*banManager_, b.IP, "fleet sync ban")) continue;
    plan.Add(b.IP, b.Permanent ? ban::DurationPermanent : defaultDuration,
             b.Reason.empty() ? "Fleet sync" : b.Reason);
  }
  const int applied =
      applyAndCount(*banManager_, plan, "Failed to apply fleet sync ban for {}: {}");
  totalBans_.fetch_add(applied);
  const std::size_t added = whitelist_->AddEntries(message.Whitelist);
  core::Logf("Fleet sync complete: {} bans applied, {} whitelist entries added", applied, added);
}

void Agent::fetchAndApplyFleetBans(const core::Context& ctx, std::optional<core::Time> since) {
  auto bans = cloudClient_->GetFleetBans(ctx, since);
  if (!bans) {
    core::Logf("Failed to fetch fleet bans: {}", bans.error().text());
    return;
  }
  if (bans->empty()) return;

  const core::Duration defaultDuration =
      cfg_->Read([](const config::Config& c) { return c.Ban.Duration; });
  // One reading of the clock for the whole list, so bans that end together share a batch.
  const core::Time now = core::Now();
  core::Time newest{};
  Plan plan(bans->size());
  for (const auto& b : *bans) {
    // Every ban moves the mark, skipped ones included.
    if (b.CreatedAt > newest) newest = b.CreatedAt;
    if (banManager_->IsBanned(b.IP)) continue;
    core::Duration duration = defaultDuration;
    if (b.Permanent) {
      duration = ban::DurationPermanent;
    } else if (b.ExpiresAt && *b.ExpiresAt != core::Time{}) {
      duration = *b.ExpiresAt - now;
      if (duration <= core::Duration::zero()) continue;  // expired
    }
    if (skipProtected(*banManager_, b.IP, "fleet ban")) continue;
    plan.Add(b.IP, duration, b.Reason.empty() ? "fleet_ban" : "fleet_ban:" + b.Reason);
  }
  const int applied = applyAndCount(*banManager_, plan, "Failed to apply fleet ban for {}: {}");
  totalBans_.fetch_add(applied);

  if (newest != core::Time{}) {
    std::unique_lock lock(mu_);
    lastFleetBanSync_ = newest;
  }
  if (applied > 0) {
    core::Logf("Applied {} fleet bans (incremental={})", applied, since.has_value());
  }
}

void Agent::fleetBanSyncLoop(const core::Context& ctx) {
  runEvery(ctx, options_.FleetBanSyncInterval, [&] {
    const core::Context fetchCtx = ctx.WithTimeout(options_.FleetBanFetchTimeout);
    core::Time since;
    {
      std::shared_lock lock(mu_);
      since = lastFleetBanSync_;
    }
    // A zero mark is sent as it is: the platform then answers with everything.
    fetchAndApplyFleetBans(fetchCtx, since);
  });
}

void Agent::fetchAndApplyThreatFeed(const core::Context& ctx) {
  auto feed = cloudClient_->GetThreatFeed(ctx, core::Time{});
  if (!feed) {
    core::Logf("Failed to fetch threat feed: {}", feed.error().text());
    return;
  }
  Plan plan(feed->size());
  for (const auto& t : *feed) {
    if (t.Confidence < kMinThreatConfidence || t.ThreatScore < kMinThreatScore) continue;
    if (banManager_->IsBanned(t.IP)) continue;
    if (skipProtected(*banManager_, t.IP, "threat feed ban")) continue;
    plan.Add(t.IP, ban::DurationThreatFeed, threatReason(t));
  }
  const int applied =
      applyAndCount(*banManager_, plan, "Failed to apply threat feed ban for {}: {}");
  totalBans_.fetch_add(applied);
  if (applied > 0) core::Logf("Applied {} threat feed bans", applied);
}

void Agent::threatFeedSyncLoop(const core::Context& ctx) {
  runEvery(ctx, options_.ThreatFeedSyncInterval, [&] { fetchAndApplyThreatFeed(ctx); });
}

void Agent::receiverWhitelistRefreshLoop(const core::Context& ctx) {
  runEvery(ctx, options_.ReceiverRefreshInterval,
           [&] { receiverWhitelist_->RefreshReceivers(ctx); });
}

}  // namespace mirelock::agent
