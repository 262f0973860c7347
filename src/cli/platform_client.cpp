/*
 * Builds the platform client and the ban manager that commands use, formats the time texts of
 * their tables, and turns the platform's threat, fleet and AI lists into bans. Each apply function
 * walks its list once and records every address in an ips vector that has the same index as the
 * list. Protected addresses go to BanCounts::Skipped, and the rest are queued in BanBatches by ban
 * length. Apply then makes one BanManyWithReasons call per length, and count folds the outcome of
 * each slot into Applied or Failed. Slots that were never queued stay empty and are counted
 * nowhere.
 */
#include "cli/platform_client.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <system_error>

#include "agent/protection.h"
#include "ban/backend.h"
#include "cli/output.h"
#include "config/config.h"
#include "core/duration.h"
#include "hostaddr/hostaddr.h"
#include "net/http.h"

namespace mirelock::cli {

// The secret is read before the configuration, so an uninitialised host gets the not-initialised
// message even when its configuration is also broken.
core::Result<CloudClient> getCloudClient() {
  auto secret = config::LoadSecret();
  if (!secret) return core::Fail(core::Error(std::string(config::kNotInitializedMessage)));
  auto cfg = config::Load();
  if (!cfg) return core::Fail(core::Error::Wrap("failed to load config", cfg.error()));
  CloudClient out;
  out.Token = token::NewFromSecret(*secret, cfg->Cloud.APIURL, cfg->Cloud.ReceiverURL);
  out.Client = std::make_unique<cloud::Client>(out.Token, net::NewCurlTransport());
  return out;
}

core::Result<CommandBans> newCommandBanManager(const token::Token& token) {
  // The configuration has no failure path here; the only error this function returns comes from
  // building the backend.
  const config::Config cfg = config::LoadOrDefault();
  auto manager = ban::Manager::NewManagerWithBackend(cfg.Ban.Duration, cfg.Ban.Backend);
  if (!manager) return core::Fail(manager.error());
  // One transport serves both the public address detection and the protected set.
  auto transport = net::NewCurlTransport();
  // As the agent: without a public address the interfaces' addresses still count. One bound
  // for all echo services, so that a host that cannot reach them waits once, not four times.
  auto publicIP = hostaddr::DetectPublicIP(
      core::Context::Background().WithTimeout(std::chrono::seconds(15)), transport);
  // The agent's cached copy of the platform's list when there is one; a command does not
  // create the agent's data directory.
  std::error_code ec;
  const auto dataDir = config::DataDir();
  // The error code absorbs any failure, so a missing or unreadable directory gives false and the
  // protected set gets an empty DataDir.
  const bool haveDataDir = std::filesystem::is_directory(dataDir, ec);
  CommandBans out;
  // The protected set has its own 30 s bound, separate from the 15 s given to address detection. A
  // failed detection passes an empty PublicIP.
  out.Protected =
      agent::NewProtectedSet(core::Context::Background().WithTimeout(std::chrono::seconds(30)),
                             {.Transport = transport,
                              .DataDir = haveDataDir ? dataDir.string() : std::string(),
                              .APIURL = token.APIURL,
                              .Interfaces = {},
                              .PublicIP = publicIP ? *publicIP : ""});
  out.Manager = std::move(*manager);
  // The manager keeps only a pointer to the set; Protected is declared first in CommandBans, so it
  // is destroyed after Manager.
  out.Manager->SetProtectedIPs(out.Protected.get());
  return out;
}

// With 7 failures and no skips, the result is 5 "  Failed:" lines and then "  ... and 2 more
// failed". With exactly 5 failures there is no "more" line.
std::string describeBanProblems(const BanCounts& counts) {
  std::string out;
  auto list = [&](const std::vector<std::pair<std::string, std::string>>& items,
                  std::string_view label, std::string_view more) {
    for (std::size_t i = 0; i < items.size() && i < kShownBanProblems; ++i) {
      out += fmt::format("  {}: {}: {}\n", label, items[i].first, items[i].second);
    }
    if (items.size() > kShownBanProblems) {
      out += fmt::format("  ... and {} more {}\n", items.size() - kShownBanProblems, more);
    }
  };
  list(counts.Failures, "Failed", "failed");
  list(counts.Skipped, "Skipped", "skipped");
  return out;
}

std::string formatTimeAtOffset(core::Time t, int offsetSeconds) {
  const core::CivilTime c = core::ToCivil(t, offsetSeconds);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.Year, c.Month, c.Day, c.Hour,
                     c.Minute, c.Second);
}

std::string formatTableTime(core::Time t, int offsetSeconds, bool withSeconds) {
  std::string s = formatTimeAtOffset(t, offsetSeconds);
  // Without seconds, the last three characters (":ss") are cut, which leaves hours and minutes.
  return withSeconds ? s : s.substr(0, s.size() - 3);
}

std::string formatTableTime(core::Time t, bool withSeconds) {
  // The local offset is taken at t itself, so a time on the other side of a daylight-saving change
  // is shown with its own offset.
  return formatTableTime(t, core::LocalOffsetSeconds(t), withSeconds);
}

std::string formatAgo(core::Time t, core::Time now) {
  const auto d = now - t;
  // duration_cast truncates toward zero, so the remainder has the same sign as d. For 2.6 s, secs
  // is 2 and rest is 0.6 s, which gives 3 s. For −2.6 s, secs is −2 and rest is −0.6 s, which
  // gives −3 s. For 1.4 s the result stays 1 s.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  // Rounded half away from zero, like the duration's own rounding.
  const auto rest = d - secs;
  if (rest >= std::chrono::milliseconds(500)) ++secs;
  if (rest <= -std::chrono::milliseconds(500)) --secs;
  return core::FormatDuration(secs);
}

namespace {

// Runs one batch per ban length; results land in the entries' own slots.
class BanBatches {
 public:
  // slot is the entry's index in the caller's list. Entries with equal durations share one group,
  // in the order they were added.
  void Add(std::size_t slot, core::Duration d, std::string ip, std::string reason) {
    Group& g = groups_[d];
    g.Slots.push_back(slot);
    g.IPs.push_back(std::move(ip));
    g.Reasons.push_back(std::move(reason));
  }
  // Applies every group; returns the outcome of each slot added (slots not added stay empty).
  std::vector<std::optional<core::Status>> Apply(ban::Manager& manager, std::size_t slots) {
    std::vector<std::optional<core::Status>> out(slots);
    for (auto& [d, g] : groups_) {
      // One batch call is made for each distinct duration. std::map visits the groups from the
      // shortest duration to the longest.
      std::vector<core::Status> r = manager.BanManyWithReasons(g.IPs, d, g.Reasons);
      for (std::size_t k = 0; k < g.Slots.size(); ++k) {
        // If the manager returns fewer statuses than addresses, the remaining slots become "no
        // result" failures instead of staying empty.
        out[g.Slots[k]] = k < r.size() ? std::move(r[k]) : core::Fail("no result");
      }
    }
    return out;
  }

 private:
  struct Group {
    std::vector<std::size_t> Slots;
    std::vector<std::string> IPs;
    std::vector<std::string> Reasons;
  };
  std::map<core::Duration, Group> groups_;
};

// The outcome of each slot; `ips` names the slots' addresses.
BanCounts count(const std::vector<std::optional<core::Status>>& results,
                const std::vector<std::string>& ips, BanCounts c) {
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    // An empty slot was skipped or filtered before batching and counts as neither applied nor
    // failed.
    if (!r) continue;
    if (*r) {
      ++c.Applied;
    } else {
      ++c.Failed;
      c.Failures.emplace_back(ips[i], r->error().text());
    }
  }
  return c;
}

// True, and recorded as skipped, when the manager never bans ip.
bool skipProtected(const ban::Manager& manager, const std::string& ip, BanCounts& c) {
  const std::string_view why = manager.WhyProtected(ip);
  // An empty reason means the address may be banned.
  if (why.empty()) return false;
  c.Skipped.emplace_back(ip, std::string(why));
  return true;
}

}  // namespace

BanCounts applyThreatFeedBans(ban::Manager& manager,
                              const std::vector<cloud::ThreatEntry>& entries) {
  BanBatches batches;
  BanCounts c;
  std::vector<std::string> ips(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const cloud::ThreatEntry& e = entries[i];
    ips[i] = e.IP;
    // Because the test is written as a negation, a NaN confidence or score fails it and the entry
    // is dropped.
    if (!(e.Confidence >= 0.7 && e.ThreatScore >= 50)) continue;
    if (skipProtected(manager, e.IP, c)) continue;
    // For example, a score of 73.0 with IsBotnet set gives "threat_feed:score=73.0,botnet".
    std::string reason = fmt::format("threat_feed:score={:.1f}", e.ThreatScore);
    if (e.IsBotnet) reason += ",botnet";
    if (e.IsScanner) reason += ",scanner";
    batches.Add(i, ban::DurationThreatFeed, e.IP, std::move(reason));
  }
  return count(batches.Apply(manager, entries.size()), ips, std::move(c));
}

BanCounts applyFleetBans(ban::Manager& manager, core::Duration defaultDuration,
                         const std::vector<cloud::FleetBan>& bans, core::Time now) {
  BanBatches batches;
  BanCounts c;
  std::vector<std::string> ips(bans.size());
  for (std::size_t i = 0; i < bans.size(); ++i) {
    const cloud::FleetBan& b = bans[i];
    ips[i] = b.IP;
    core::Duration d = defaultDuration;
    if (b.Permanent) {
      d = ban::DurationPermanent;
    } else if (b.ExpiresAt && *b.ExpiresAt != core::Time{}) {
      d = *b.ExpiresAt - now;
      // This check runs before the protected check, so an expired entry for a protected address is
      // not listed as skipped.
      if (d <= core::Duration::zero()) continue;
    }
    if (skipProtected(manager, b.IP, c)) continue;
    batches.Add(i, d, b.IP, b.Reason.empty() ? "fleet_ban" : "fleet_ban:" + b.Reason);
  }
  return count(batches.Apply(manager, bans.size()), ips, std::move(c));
}

BanCounts applyAIPermanentBans(ban::Manager& manager, cloud::Client& client,
                               const core::Context& ctx, const std::vector<AIBan>& bans) {
  BanBatches batches;
  BanCounts c;
  std::vector<std::string> ips(bans.size());
  for (std::size_t i = 0; i < bans.size(); ++i) {
    ips[i] = bans[i].IP;
    if (skipProtected(manager, bans[i].IP, c)) continue;
    batches.Add(i, ban::DurationPermanent, bans[i].IP, "ai_permanent:" + bans[i].Reason);
  }
  // Only slots whose ban succeeded are reported to the platform; empty and failed slots are passed
  // over.
  const auto results = batches.Apply(manager, bans.size());
  for (std::size_t i = 0; i < bans.size(); ++i) {
    if (!results[i] || !*results[i]) continue;
    if (auto st = client.ApplyPermanentBan(ctx, bans[i].IP); !st) {
      printText(fmt::format("Warning: failed to report permanent ban for {} to platform: {}\n",
                            bans[i].IP, st.error().text()));
    }
  }
  // The same results are counted, so a ban whose report failed still counts as applied.
  return count(results, ips, std::move(c));
}

}  // namespace mirelock::cli
