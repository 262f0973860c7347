// The running agent: the composition root of `mirelock start`. New builds every long-lived
// component, Start runs the start-up sequence (registration, stream, first synchronisation with
// the platform, honeypot) and the periodic tasks and blocks until its Context is done; Stop
// closes the engine, the stream and the store.
//
// Files: agent.cpp (construction, start, stop, registration, reconnect refresh, failover
// callback), pipeline.cpp (the attack handler), heartbeat.cpp (heartbeats, the status report,
// host facts), fleet.cpp (fleet bans, threat feed, whitelists), commands.cpp (the platform's
// commands, rule and banner fetches, the port list).
//
// Threads: the stream's reader task, its background handler tasks, the engine's dispatcher,
// the periodic tasks and the failover manager all call into the agent, so any two operations
// may overlap; see the comments on the fields for what guards what.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "attack/attack.h"
#include "cloud/client.h"
#include "cloud/failover.h"
#include "cloud/records.h"
#include "cloud/stream.h"
#include "config/shared.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/task_group.h"
#include "core/time.h"
#include "hostaddr/hostaddr.h"
#include "token/token.h"
#include "upgrade/upgrade.h"

namespace mirelock::net {
class IoRuntime;
class Transport;
}  // namespace mirelock::net
namespace mirelock::honeypot {
class BannerManager;
class CVESignatures;
class Honeypot;
}  // namespace mirelock::honeypot
namespace mirelock::storage {
class SyncManager;
}
namespace mirelock::ban {
class Backend;
class Manager;
class ProtectedIPs;
}  // namespace mirelock::ban
namespace mirelock::firewall {
class Backend;
class Manager;
}  // namespace mirelock::firewall
namespace mirelock::cveupdate {
class CVEUpdater;
}
namespace mirelock::whitelist {
class Checker;
class ReceiverWhitelist;
class Resolver;
}  // namespace mirelock::whitelist

namespace mirelock::agent {

// What the `start` command hands to New.
struct Config {
  // The build's version text; sent at registration and in version reports.
  std::string Version;
  token::Token Token;
  // Shared with the caller; platform commands change and save fields of it.
  std::shared_ptr<config::Shared> AppConfig;
  // The data directory (config::DataDir() for `start`).
  std::string DataDir;
};

// Construction settings. The defaults are the product's; tests shorten the periods and point
// the network parts at loopback servers. Nothing here is read from the environment.
struct Options {
  // The network runtime for the engine and the stream; null: the agent makes its own.
  net::IoRuntime* Runtime = nullptr;
  // HTTP transport of the REST client, address detection, protected addresses and upgrades;
  // null: net::NewCurlTransport.
  std::shared_ptr<net::Transport> Transport;
  cloud::ClientSettings Client;
  cloud::StreamSettings Stream;
  // Address detection; unset: the build's echo services and the system's interfaces.
  std::optional<std::vector<hostaddr::EchoService>> EchoServices;
  hostaddr::InterfaceSource Interfaces;
  // The ban backend; unset: the one that ban.backend names. The ban cache is the data
  // directory's either way.
  std::function<std::unique_ptr<ban::Backend>()> BanBackend;
  // The backend of the platform's managed firewall rules; unset: firewall::NewDefaultBackend()
  // (nftables on Linux, netsh on Windows). Tests that must not reach the host's firewall set
  // one of their own.
  std::function<std::unique_ptr<firewall::Backend>()> FirewallBackend;
  // Lookups of the receiver whitelist; null: the system resolver.
  std::shared_ptr<whitelist::Resolver> Resolver;
  // Used by the platform's upgrade command; unset: upgrade::DefaultOptions().
  std::optional<upgrade::Options> Upgrade;
  // Where the platform's latest version is asked; empty: the build's.
  std::string VersionURL;
  // The directory of the stored CVE signatures (cve_signatures.json); empty: the configuration
  // directory, where `cve update` keeps them.
  std::filesystem::path CVEDir;

  // The time of the periodic tasks, the uptime and the activity window, also given to the sync
  // manager, the receiver failover, the stream (unless Stream.Clock is set) and the honeypot
  // engine; null: core::SystemClock(). Outlives the agent.
  const core::Clock* Clock = nullptr;

  // Periods and waits of the product.
  core::Duration HeartbeatInterval = std::chrono::seconds(30);
  // A heartbeat is skipped when an attack was handled less than this long before the tick.
  core::Duration ActivityWindow = std::chrono::seconds(30);
  core::Duration FleetBanSyncInterval = std::chrono::minutes(5);
  core::Duration ThreatFeedSyncInterval = std::chrono::hours(6);
  core::Duration ReceiverRefreshInterval = std::chrono::hours(1);
  // How often the agent looks whether the stored CVE signatures were replaced (no read when
  // they were not).
  core::Duration CVEReloadInterval = std::chrono::seconds(10);
  core::Duration SyncInterval = std::chrono::seconds(30);
  core::Duration CleanupInterval = std::chrono::hours(1);
  core::Duration ReconnectRefreshTimeout = std::chrono::seconds(30);
  core::Duration FleetBanFetchTimeout = std::chrono::seconds(30);
  core::Duration ExitDelay = std::chrono::milliseconds(500);
  // Ends the process for the platform's exit command; unset: std::_Exit.
  std::function<void(int status)> Exit;
  // Ports above 1024 only (`start --no-root`): lower ports of the list are left out.
  bool HighPortsOnly = false;
};

// What Start returns when the platform refuses the credential (registration or stream):
// "authentication failed: your token is invalid or expired. Please run 'mirelock init' with a
// new registration token".
extern const core::Error ErrAuthRefused;

class Agent : public cloud::CommandHandler {
 public:
  // Fails only when the attack store cannot be opened: "failed to initialize storage: <cause>".
  static core::Result<std::unique_ptr<Agent>> New(Config cfg, Options options = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The start-up sequence; blocks until ctx is done and then succeeds, or fails at once with
  // the authentication error, or with "failed to start any listeners" after the sequence.
  core::Status Start(const core::Context& ctx);
  // Closes the engine, the stream and the store; returns the store's closing result.
  core::Status Stop();

  // ---- Start-up, registration, callbacks (agent.cpp)
  // Registers with the platform and records the agent identifier.
  core::Status registerAgent(const core::Context& ctx);
  // The reconnect refresh: fetches whitelist, fleet bans, firewall rules and banners again.
  void onReconnect() override;
  void onAttackAck(const std::vector<std::string>& ids) override;
  // The failover manager's onStateChange.
  void onFailoverStateChange(cloud::FailoverState state, const std::string& url);

  // ---- Attack pipeline (pipeline.cpp)
  void handleAttack(std::unique_ptr<attack::Attack> attack);
  void recordActivity();

  // ---- Heartbeat and status (heartbeat.cpp)
  void heartbeatLoop(const core::Context& ctx);
  void sendHeartbeat(const core::Context& ctx);
  nlohmann::json getFirewallStatus(const std::string& requestID);
  nlohmann::json onFirewallStatusRequest(const std::string& requestID) override;

  // ---- Fleet bans, threat feed, whitelists (fleet.cpp)
  void fetchWhitelist(const core::Context& ctx);
  void onWhitelistUpdate(const std::vector<cloud::WhitelistEntry>& entries) override;
  void onFleetBan(const cloud::FleetBanMessage& message) override;
  void onFleetSync(const cloud::FleetSyncMessage& message) override;
  // since: absent for a full fetch.
  void fetchAndApplyFleetBans(const core::Context& ctx, std::optional<core::Time> since);
  void fleetBanSyncLoop(const core::Context& ctx);
  void fetchAndApplyThreatFeed(const core::Context& ctx);
  void threatFeedSyncLoop(const core::Context& ctx);
  void receiverWhitelistRefreshLoop(const core::Context& ctx);

  // ---- Stored CVE signatures (agent.cpp)
  // Installs cve_signatures.json when it changed since the last look (at start: always), so
  // that records carry CVE matches of the file `cve update` stored, without a restart.
  void reloadCVESignatures(bool atStart);
  void cveReloadLoop(const core::Context& ctx);

  // ---- Platform commands (commands.cpp)
  void onConfigUpdate(const nlohmann::json& update) override;
  core::Status onFirewallRuleAdd(const cloud::FirewallRuleMessage& message) override;
  core::Status onFirewallRuleModify(const cloud::FirewallRuleMessage& message) override;
  core::Status onFirewallRuleRemove(const std::string& ruleID) override;
  core::Result<int> onFirewallDeduplicate() override;
  core::Status onUnban(const std::string& ip) override;
  core::Result<int> onClearAllBans() override;
  core::Result<cloud::PortsUpdated> onPortsUpdate(const std::vector<int>& ports) override;
  cloud::PortsReport onReportPorts() override;
  void onBannersUpdate(const std::vector<cloud::CustomBanner>& banners) override;
  std::optional<std::vector<cloud::CustomBanner>> onReportBanners() override;
  void onRunTest(const cloud::RunTestRequest& request) override;
  void onUpgrade() override;
  void onExit(const std::string& reason) override;
  void fetchAndApplyFirewallRules(const core::Context& ctx);
  void fetchAndApplyBanners(const core::Context& ctx);
  std::vector<int> getPorts() const;

  // ---- Read access for the command line, tests and benchmarks
  std::string AgentID() const;
  std::int64_t TotalBans() const { return totalBans_.load(); }
  // When the last attack was handled; the zero time before the first.
  core::Time LastActivity() const;
  // Null until Start has built it.
  std::shared_ptr<honeypot::Honeypot> Engine() const;
  cloud::Client& CloudClient() { return *cloudClient_; }
  cloud::StreamClient& Stream() { return *streamClient_; }
  storage::SyncManager& Sync() { return *syncManager_; }
  ban::Manager& Bans() { return *banManager_; }
  firewall::Manager& FirewallRules() { return *firewallManager_; }
  whitelist::Checker& Whitelist() { return *whitelist_; }
  // The custom banners the engine answers with (also before it exists).
  honeypot::BannerManager& Banners() { return *banners_; }
  const std::string& InternalIP() const { return internalIP_; }
  const std::string& IPv6() const { return ipv6_; }

 private:
  Agent(Config cfg, Options options);

  Options options_;
  const core::Clock& clock_;
  std::unique_ptr<net::IoRuntime> ownRuntime_;  // when Options::Runtime was null
  net::IoRuntime* runtime_ = nullptr;
  std::shared_ptr<net::Transport> transport_;

  std::shared_ptr<config::Shared> cfg_;
  token::Token token_;
  // Published once by Start while the stream's reader may already run: readers see no engine
  // or the whole engine.
  mutable std::mutex engineMu_;
  std::shared_ptr<honeypot::Honeypot> honeypot_;  // guarded by engineMu_
  std::unique_ptr<cloud::Client> cloudClient_;
  std::unique_ptr<cloud::StreamClient> streamClient_;
  std::unique_ptr<storage::SyncManager> syncManager_;
  std::unique_ptr<ban::ProtectedIPs> protectedIPs_;  // before banManager_: it outlives it
  std::unique_ptr<ban::Manager> banManager_;
  std::unique_ptr<firewall::Manager> firewallManager_;
  std::unique_ptr<whitelist::Checker> whitelist_;
  std::unique_ptr<whitelist::ReceiverWhitelist> receiverWhitelist_;
  // The engine's stores, made with the agent: banners fetched and signatures loaded before the
  // engine exists are the ones it opens with, and it shares them for the run.
  std::shared_ptr<honeypot::BannerManager> banners_;
  std::shared_ptr<honeypot::CVESignatures> cveSignatures_;
  // Reads the stored signatures into cveSignatures_.
  std::unique_ptr<cveupdate::CVEUpdater> cveUpdater_;

  mutable std::shared_mutex mu_;
  std::string agentID_;            // guarded by mu_
  core::Time startTime_{};         // written before any task starts
  core::Time lastActivityTime_{};  // guarded by mu_
  core::Time lastFleetBanSync_{};  // guarded by mu_
  std::atomic<std::int64_t> totalBans_{0};
  // The store failure last logged: a full disk or a damaged file fails every attack the same
  // way, and one line says so.
  std::mutex saveErrorMu_;
  std::string lastSaveError_;  // guarded by saveErrorMu_
  std::string version_;
  std::string internalIP_;  // written by New, then only read
  std::string ipv6_;        // written by New, then only read

  // Set once the platform has had a version report, at start or at the first connection of a
  // stream that could not connect at start.
  std::atomic<bool> versionReported_{false};

  // Cancelled by the destructor: ends the reconnect refresh, which does not follow Start's
  // Context, and everything Start started.
  core::CancelSource lifetime_;
  std::unique_ptr<core::CancelSource> run_;  // child of Start's Context; the destructor cancels it

  // The periodic tasks and the stream's reader; last, so they stop before the fields they use go.
  core::TaskGroup tasks_;
};

// The host's operating system version for registration and the status report: uname's system
// name and release (os-release's PRETTY_NAME when uname fails), or "linux/<arch>" when neither
// tells.
std::string getOSVersion();
// The IPv4 addresses of the interfaces that are up and not loopback, in listing order.
std::vector<std::string> getInternalIPs();
// The same over another interface list (Options::Interfaces, tests).
std::vector<std::string> getInternalIPs(const hostaddr::InterfaceSource& interfaces);
// "linux" (or the build platform's name) and the real architecture, as sent at registration.
std::string OSName();
std::string ArchName();

}  // namespace mirelock::agent
