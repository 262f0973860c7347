// What the commands that talk to the platform share: the REST client built from the stored
// secret and the configuration, the time texts of their tables, and the ban steps of
// `threats sync`, `fleet sync` and `ai ban`, each of which hands its whole list to the ban
// manager's batch form (one firewall transaction per ban length).
//
// Used from the command's own (main) thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ban/manager.h"
#include "ban/protected.h"
#include "cloud/client.h"
#include "cloud/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "token/token.h"

namespace mirelock::cli {

struct CloudClient {
  token::Token Token;
  std::unique_ptr<cloud::Client> Client;
};

// The credential (Version 1, cloud.api_url, the secret, cloud.receiver_url) and a client over
// the libcurl transport. Fails with "not initialized: run 'mirelock init --token <TOKEN>'"
// when the secret cannot be read, "failed to load config: <cause>" when the configuration
// cannot.
core::Result<CloudClient> getCloudClient();

// "2026-03-30 16:11:23" (withSeconds) or "2026-03-30 16:11", in the host's local zone.
std::string formatTableTime(core::Time t, bool withSeconds);
// The same at the given offset from UTC: the platform's times are shown in the zone they carry.
std::string formatTableTime(core::Time t, int offsetSeconds, bool withSeconds);
// "2026-03-30 16:11:23" at the given offset from UTC.
std::string formatTimeAtOffset(core::Time t, int offsetSeconds);
// The time since t rounded to whole seconds, in duration notation ("3h5m12s").
std::string formatAgo(core::Time t, core::Time now);

// A ban manager for a command that bans beside the agent, without a cache file, with the
// protected set the agent builds (agent::NewProtectedSet): the platform's servers, the build's
// fallback list and the host's own addresses, the public one detected as the agent does.
struct CommandBans {
  std::unique_ptr<ban::ProtectedIPs> Protected;  // declared first: outlives Manager
  std::unique_ptr<ban::Manager> Manager;
};
// Fails only when the configured ban backend cannot be built.
core::Result<CommandBans> newCommandBanManager(const token::Token& token);

struct BanCounts {
  int Applied = 0;
  int Failed = 0;
  // Each failed ban with its error, and each entry skipped because the address is never banned
  // with the reason (ban::Manager::WhyProtected), in list order: (address, text).
  std::vector<std::pair<std::string, std::string>> Failures;
  std::vector<std::pair<std::string, std::string>> Skipped;
};

// How many failed and skipped entries describeBanProblems names.
inline constexpr std::size_t kShownBanProblems = 5;
// The lines that follow a ban summary: "  Failed: <ip>: <error>" for the first failures,
// "  ... and <n> more failed" for the rest, and the same for skipped entries ("  Skipped: <ip>:
// <why>", "  ... and <n> more skipped"). Empty when nothing failed or was skipped.
std::string describeBanProblems(const BanCounts& counts);

// Entries with confidence >= 0.7 and threat_score >= 50 are banned for DurationThreatFeed with
// the reason "threat_feed:score=%.1f[,botnet][,scanner]"; the others are counted nowhere. In all
// three, an address that the manager never bans is skipped (BanCounts::Skipped), neither applied
// nor failed.
BanCounts applyThreatFeedBans(ban::Manager& manager,
                              const std::vector<cloud::ThreatEntry>& entries);

// Permanent bans for DurationPermanent; without an expiry for defaultDuration; otherwise for
// the time left until the expiry (measured from `now`), skipped and counted nowhere when none
// is left. Reason "fleet_ban" or "fleet_ban:<reason>".
BanCounts applyFleetBans(ban::Manager& manager, core::Duration defaultDuration,
                         const std::vector<cloud::FleetBan>& bans, core::Time now);

struct AIBan {
  std::string IP;
  std::string Reason;
};

// Bans each address for DurationPermanent with "ai_permanent:<reason>", then reports every ban
// that succeeded to the platform; a report that fails prints a warning and the ban still
// counts as applied.
BanCounts applyAIPermanentBans(ban::Manager& manager, cloud::Client& client,
                               const core::Context& ctx, const std::vector<AIBan>& bans);

}  // namespace mirelock::cli
