// Bans and whitelist entries that come from the platform: single fleet bans and fleet syncs
// pushed over the stream, the fleet ban list and the threat feed fetched over REST, and the
// platform's whitelist. Lists go to the ban manager's batch form, so a large feed is one
// firewall transaction; counting and log lines stay per entry, in list order. An entry for an
// address that is never banned (the host's own, protected, broadcast, ...) is logged as skipped.
#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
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

// Bans the plan and logs each failure with `failureFormat` (address, error), in list order;
// returns how many addresses were banned. Protected addresses never reach the plan
// (skipProtected).
int applyAndCount(ban::Manager& bans, const ban::BanPlan& plan, std::string_view failureFormat) {
  const ban::PlanOutcome outcome = bans.BanPlanned(plan);
  for (const auto& [ip, err] : outcome.Failures) {
    core::Log(fmt::format(fmt::runtime(failureFormat), ip, err.text()));
  }
  return outcome.Applied;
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
  ban::BanPlan plan(message.Bans.size());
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
  ban::BanPlan plan(bans->size());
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
  core::Ticker every(clock_, options_.FleetBanSyncInterval);
  while (every.Wait(ctx)) {
    const core::Context fetchCtx = ctx.WithTimeout(options_.FleetBanFetchTimeout);
    core::Time since;
    {
      std::shared_lock lock(mu_);
      since = lastFleetBanSync_;
    }
    // A zero mark is sent as it is: the platform then answers with everything.
    fetchAndApplyFleetBans(fetchCtx, since);
  }
}

void Agent::fetchAndApplyThreatFeed(const core::Context& ctx) {
  auto feed = cloudClient_->GetThreatFeed(ctx, core::Time{});
  if (!feed) {
    core::Logf("Failed to fetch threat feed: {}", feed.error().text());
    return;
  }
  ban::BanPlan plan(feed->size());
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
  core::Ticker every(clock_, options_.ThreatFeedSyncInterval);
  while (every.Wait(ctx)) fetchAndApplyThreatFeed(ctx);
}

void Agent::receiverWhitelistRefreshLoop(const core::Context& ctx) {
  core::Ticker every(clock_, options_.ReceiverRefreshInterval);
  while (every.Wait(ctx)) receiverWhitelist_->RefreshReceivers(ctx);
}

}  // namespace mirelock::agent
