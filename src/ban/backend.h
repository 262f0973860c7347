// The firewall side of banning: a Backend blocks and unblocks single addresses. The ban manager
// (manager.h) is the only caller inside the agent and never changes one address from two
// threads at once, but changes of different addresses, IsBanned and ListBanned may come from
// several threads at the same time.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace mirelock::platform {
class CommandRunner;
}

namespace mirelock::ban {

using core::Duration;

// The length of a permanent ban, and the expiry shown for firewall bans the cache does not know.
inline constexpr Duration DurationPermanent = std::chrono::hours(365 * 24);
// The length of a threat-feed ban.
inline constexpr Duration DurationThreatFeed = std::chrono::hours(7 * 24);

class Backend {
 public:
  virtual ~Backend() = default;

  // Blocks the address for `duration` (backends without expiry ignore it). An address text
  // that is not an IP address is refused before anything reaches the firewall.
  virtual core::Status Ban(const std::string& ip, Duration duration, const std::string& reason) = 0;
  // Whether the firewall currently blocks the address on our behalf.
  virtual core::Result<bool> IsBanned(const std::string& ip) = 0;
  // The addresses the firewall currently blocks on our behalf.
  virtual core::Result<std::vector<std::string>> ListBanned() = 0;
  // Lifts the block of the address as ListBanned shows it, and of no other; an address that is
  // not blocked is not an error.
  virtual core::Status Unban(const std::string& ip) = 0;

  // Bans every address with the same duration and reason; one status per address, in order,
  // each as Ban would have returned it. The default calls Ban for each; a backend may apply
  // the whole list in one transaction.
  virtual std::vector<core::Status> BanMany(std::span<const std::string> ips, Duration duration,
                                            const std::string& reason);
  // BanMany with reasons[i] for ips[i] (same lengths). The default calls Ban for each; a
  // backend that keeps no reason in the firewall may apply the list as one BanMany.
  virtual std::vector<core::Status> BanManyWithReasons(std::span<const std::string> ips,
                                                       Duration duration,
                                                       std::span<const std::string> reasons);

  // Unbans every address; one status per address, in order, each as Unban would have
  // returned it. The default calls Unban for each; a backend may apply the list at once.
  virtual std::vector<core::Status> UnbanMany(std::span<const std::string> ips);

  // The name reported by the manager's BackendName().
  virtual std::string Name() const = 0;
};

// The one text of an address that bans are keyed and compared by: the dotted quad for IPv4 and
// IPv4-mapped IPv6 addresses, RFC 5952 text for other IPv6 addresses ("2001:DB8::BAD" and
// "2001:db8:0::bad" are "2001:db8::bad"). Text that is not an address comes back unchanged, so
// that the backend refuses it as it was given.
std::string CanonicalAddress(std::string_view ip);

// Backend names accepted by ban.backend ("" selects the platform default).
inline constexpr std::string_view kBackendNetsh = "netsh";
inline constexpr std::string_view kBackendNftables = "nftables";
inline constexpr std::string_view kBackendNone = "none";

// The platform default backend name: "netsh" on Windows, "nftables" elsewhere.
std::string_view DefaultBackendName();

// Builds the backend that `name` selects. Unknown names fail with an error that lists the known
// ones; a backend that cannot work here (nftables without privilege or kernel support) fails
// with a message that says so and names the "none" backend.
core::Result<std::unique_ptr<Backend>> NewBackend(std::string_view name);

// The "none" backend: enforces nothing and keeps no state; logs at construction that bans are
// not enforced.
std::unique_ptr<Backend> NewNoneBackend();

// The Windows Firewall backend over netsh, running commands through `runner`. Batches (BanMany,
// UnbanMany) of two or more addresses run as one `netsh -f <script>`, the script an owner-only
// file of a unique name in scriptDir (a directory only the agent may write), removed after the
// run; a batch whose script cannot be written, or an empty scriptDir, runs rule by rule.
std::unique_ptr<Backend> NewWindowsFirewallBackend(std::unique_ptr<platform::CommandRunner> runner,
                                                   std::filesystem::path scriptDir = {});
// The addresses in the output of `netsh advfirewall firewall show rule name=all`: from each
// line that starts with "Rule Name:" and mentions "Mirelock-Block-", the name with the label,
// the surrounding white space, a leading "Mirelock-Block-" and a trailing "-out" removed.
// Empty names are skipped; any other output (another display language) gives no entries.
std::vector<std::string> ParseNetshRuleListing(std::string_view output);

// The nftables backend (Linux): table "inet mirelock" in the network namespace of the calling
// thread. Construction only checks that nftables answers here; the table is created
// (idempotently) by the first ban, so reading and unbanning never create firewall state, and an
// absent table lists as no bans.
core::Result<std::unique_ptr<Backend>> NewNftablesBackend();

}  // namespace mirelock::ban
