// Construction, start-up and shutdown of the agent, registration, and the two callbacks it
// installs for stream reconnection and receiver failover.
#include "agent/agent.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/protection.h"
#include "ban/manager.h"
#include "ban/protected.h"
#include "cloud/sync_link.h"
#include "config/config.h"
#include "core/log.h"
#include "cveupdate/updater.h"
#include "firewall/backend.h"
#include "firewall/manager.h"
#include "honeypot/engine.h"
#include "net/http.h"
#include "net/io_runtime.h"
#include "platform/host.h"
#include "storage/sync.h"
#include "whitelist/whitelist.h"

namespace mirelock::agent {

const core::Error ErrAuthRefused = core::Error::Sentinel(
    "authentication failed: your token is invalid or expired. Please run 'mirelock init' with a "
    "new registration token");

Agent::Agent(Config cfg, Options options)
    : options_(std::move(options)),
      clock_(core::OrSystem(options_.Clock)),
      cfg_(std::move(cfg.AppConfig)),
      token_(std::move(cfg.Token)),
      version_(std::move(cfg.Version)) {
  if (options_.Runtime != nullptr) {
    runtime_ = options_.Runtime;
  } else {
    ownRuntime_ = std::make_unique<net::IoRuntime>();
    runtime_ = ownRuntime_.get();
  }
  transport_ = options_.Transport ? options_.Transport : net::NewCurlTransport();
  // Start sets it again; until then uptimes count from construction rather than from 1970.
  startTime_ = clock_.Now();
}

Agent::~Agent() {
  // Whatever Start began ends now, even when the caller never cancelled its Context.
  lifetime_.Cancel();
  if (run_) run_->Cancel();
  tasks_.Stop();
  // The engine's dispatcher runs the pipeline, which uses the store and the ban manager.
  std::shared_ptr<honeypot::Honeypot> engine;
  {
    std::lock_guard lock(engineMu_);
    engine = std::move(honeypot_);
  }
  if (engine) engine->Stop();
  engine.reset();
  // The sync manager sends through the stream client; the stream client's background
  // handlers (refresh, run-test, upgrade) use every other component: both go first.
  syncManager_.reset();
  streamClient_.reset();
}

core::Result<std::unique_ptr<Agent>> Agent::New(Config cfg, Options options) {
  const std::string dataDir = cfg.DataDir;
  std::unique_ptr<Agent> a(new Agent(std::move(cfg), std::move(options)));
  const Options& opt = a->options_;

  // Address detection. A failure leaves both addresses empty, without a message.
  const auto interfaces = opt.Interfaces ? opt.Interfaces : hostaddr::SystemInterfaces();
  std::string publicIP;
  {
    const auto services = opt.EchoServices ? *opt.EchoServices : hostaddr::DefaultEchoServices();
    if (auto ips =
            hostaddr::DetectIPs(core::Context::Background(), a->transport_, services, interfaces)) {
      a->internalIP_ = ips->InternalIP;
      a->ipv6_ = ips->IPv6;
      publicIP = ips->PublicIP;
    }
  }

  cloud::ClientSettings clientCfg = opt.Client;
  if (clientCfg.Failover.Clock == nullptr) clientCfg.Failover.Clock = opt.Clock;
  a->cloudClient_ = std::make_unique<cloud::Client>(a->token_, a->transport_, clientCfg);

  // Managed rules: the backend is initialised by the first rule, so nothing touches the
  // firewall here.
  a->firewallManager_ = std::make_unique<firewall::Manager>(
      opt.FirewallBackend ? opt.FirewallBackend() : firewall::NewDefaultBackend());

  cloud::StreamSettings streamCfg = opt.Stream;
  if (streamCfg.Clock == nullptr) streamCfg.Clock = opt.Clock;
  a->streamClient_ = std::make_unique<cloud::StreamClient>(*a->runtime_, a->token_, streamCfg);
  a->streamClient_->SetFailoverManager(a->cloudClient_->GetFailoverManager());

  Agent* self = a.get();
  a->cloudClient_->GetFailoverManager()->SetCallbacks(
      [self](cloud::FailoverState state, const std::string& url) {
        self->onFailoverStateChange(state, url);
      },
      {}, {});

  cloud::StreamClient& s = *a->streamClient_;
  s.SetCommandHandler(self);

  storage::SyncConfig syncCfg = storage::DefaultSyncConfig(dataDir);
  syncCfg.SyncInterval = opt.SyncInterval;
  syncCfg.CleanupInterval = opt.CleanupInterval;
  syncCfg.Clock = opt.Clock;
  auto sync = storage::SyncManager::NewSyncManager(
      std::move(syncCfg), cloud::NewAttackUploader(*a->cloudClient_), cloud::NewAttackStream(s));
  if (!sync) return core::Fail(core::Error::Wrap("failed to initialize storage", sync.error()));
  a->syncManager_ = std::move(*sync);

  a->protectedIPs_ = NewProtectedSet(core::Context::Background(), {.Transport = a->transport_,
                                                                   .DataDir = dataDir,
                                                                   .APIURL = a->token_.APIURL,
                                                                   .Interfaces = interfaces,
                                                                   .PublicIP = publicIP});

  const auto banCfg = a->cfg_->Read([](const config::Config& c) { return c.Ban; });
  // A backend that cannot work here (nftables without privilege) ends the start with its own
  // message, which names the backend that can.
  if (opt.BanBackend) {
    a->banManager_ =
        ban::Manager::New(banCfg.Duration, opt.BanBackend(), ban::Cache::NewCacheWithPath(dataDir));
  } else {
    auto bans = ban::Manager::NewManagerWithDataDir(banCfg.Duration, banCfg.Backend, dataDir);
    if (!bans) return core::Fail(bans.error());
    a->banManager_ = std::move(*bans);
  }
  a->banManager_->SetProtectedIPs(a->protectedIPs_.get());
  if (const int restored = a->banManager_->RestoreBans(); restored > 0) {
    core::Logf("Restored {} bans from cache", restored);
  }

  a->banners_ = std::make_shared<honeypot::BannerManager>();
  a->cveSignatures_ = std::make_shared<honeypot::CVESignatures>();
  // Only read here; `cve update` is what downloads.
  a->cveUpdater_ = std::make_unique<cveupdate::CVEUpdater>(
      opt.CVEDir.empty() ? config::ConfigDir() : opt.CVEDir, cveupdate::DefaultCVEUpdateURL(),
      a->transport_, a->cveSignatures_);

  a->whitelist_ = whitelist::Checker::NewChecker();
  (void)a->whitelist_->Update(whitelist::DefaultWhitelistEntries());
  a->receiverWhitelist_ = whitelist::ReceiverWhitelist::NewReceiverWhitelist(
      *a->whitelist_, opt.Resolver ? opt.Resolver : whitelist::SystemResolver());

  return a;
}

core::Status Agent::Start(const core::Context& parent) {
  run_ = std::make_unique<core::CancelSource>(parent);
  const core::Context ctx = run_->context();

  startTime_ = clock_.Now();
  core::Debugf("Agent starting version={}", version_);
  core::Debugf("Token API={}", token_.APIURL);
  core::Debugf("Host={} os={} arch={}", platform::Hostname().value_or(""), OSName(), ArchName());

  receiverWhitelist_->WhitelistReceivers(ctx, token_.APIURL, token_.ReceiverURL,
                                         token_.FallbackURL);

  if (auto st = registerAgent(ctx); !st) {
    if (core::Is(st.error(), cloud::ErrAuthFailed)) return core::Fail(ErrAuthRefused);
    core::Logf("Warning: Failed to register with platform: {}", st.error().text());
  }

  if (auto st = streamClient_->Connect(ctx); !st) {
    if (core::Is(st.error(), cloud::ErrAuthFailed)) return core::Fail(ErrAuthRefused);
    core::Logf("Warning: Failed to connect WebSocket: {}", st.error().text());
    // The reader still starts: it keeps dialling with its back-off, so a platform that was
    // down at start (or a network that came up late) is reached later, and the reconnect
    // refresh then catches up.
    tasks_.Spawn(ctx, [this](const core::Context& c) { streamClient_->Listen(c); });
  } else {
    tasks_.Spawn(ctx, [this](const core::Context& c) { streamClient_->Listen(c); });
    versionReported_ = true;
    if (auto vr = streamClient_->SendVersionReport(ctx, version_); !vr) {
      core::Logf("Warning: failed to send version report: {}", vr.error().text());
    }
  }

  fetchWhitelist(ctx);
  fetchAndApplyBanners(ctx);
  fetchAndApplyFleetBans(ctx, std::nullopt);
  fetchAndApplyThreatFeed(ctx);
  fetchAndApplyFirewallRules(ctx);
  if (auto st = cloudClient_->FetchReceivers(ctx); !st) {
    core::Logf("Warning: failed to fetch receivers: {}", st.error().text());
  }
  cloudClient_->StartPrimaryRecoveryLoop(ctx);
  syncManager_->Start(ctx);

  const std::vector<int> ports = getPorts();
  const auto tarpit = cfg_->Read([](const config::Config& c) { return c.Tarpit; });
  core::Debugf("Opening {} honeypot ports: [{}]", ports.size(), fmt::join(ports, " "));
  core::Debugf("Tarpit enabled={} delay={} max_response={}", tarpit.Enabled,
               core::FormatDuration(tarpit.Delay), tarpit.MaxResponseBytes);

  reloadCVESignatures(/*atStart=*/true);

  honeypot::Config engineCfg;
  engineCfg.Ports = ports;
  engineCfg.TarpitEnabled = tarpit.Enabled;
  engineCfg.TarpitDelay = tarpit.Delay;
  engineCfg.MaxResponse = tarpit.MaxResponseBytes;
  engineCfg.Clock = options_.Clock;
  auto engine = std::make_shared<honeypot::Honeypot>(
      std::move(engineCfg), *runtime_,
      honeypot::Stores{.Banners = banners_, .Signatures = cveSignatures_});
  engine->SetAttackHandler(
      [this](std::unique_ptr<attack::Attack> attack) { handleAttack(std::move(attack)); });
  {
    std::lock_guard lock(engineMu_);
    honeypot_ = engine;
  }

  tasks_.Spawn(ctx, [this](const core::Context& c) { heartbeatLoop(c); });
  tasks_.Spawn(ctx, [this](const core::Context& c) { threatFeedSyncLoop(c); });
  tasks_.Spawn(ctx, [this](const core::Context& c) { fleetBanSyncLoop(c); });
  tasks_.Spawn(ctx, [this](const core::Context& c) { receiverWhitelistRefreshLoop(c); });
  tasks_.Spawn(ctx, [this](const core::Context& c) { cveReloadLoop(c); });

  return engine->Start(ctx);
}

core::Status Agent::Stop() {
  if (auto engine = Engine()) engine->Stop();
  (void)streamClient_->Close();
  return syncManager_->Close();
}

core::Status Agent::registerAgent(const core::Context& ctx) {
  std::string hostname = cfg_->Read([](const config::Config& c) { return c.Hostname; });
  if (hostname.empty()) hostname = platform::Hostname().value_or("");

  cloud::AgentRegisterRequest req;
  req.Hostname = std::move(hostname);
  req.OS = OSName();
  req.Arch = ArchName();
  req.OSVersion = getOSVersion();
  req.Version = version_;
  req.FirewallBackend = banManager_->BackendName();

  auto id = cloudClient_->Register(ctx, req);
  if (!id) return core::Fail(id.error());
  {
    std::unique_lock lock(mu_);
    agentID_ = *id;
  }
  cloudClient_->SetAgentID(*id);
  streamClient_->SetAgentID(*id);
  core::Logf("Registered as agent: {}", *id);
  return {};
}

void Agent::onAttackAck(const std::vector<std::string>& ids) { syncManager_->QueueSynced(ids); }

void Agent::onReconnect() {
  // Its own 30 s, not Start's Context: a refresh begun just before a stop still completes
  // (only the agent's destruction cuts it short).
  const core::Context ctx = lifetime_.context().WithTimeout(options_.ReconnectRefreshTimeout);

  // A stream that could not connect at start sent no version report then.
  if (!versionReported_.exchange(true)) {
    if (auto vr = streamClient_->SendVersionReport(ctx, version_); !vr) {
      core::Logf("Warning: failed to send version report: {}", vr.error().text());
    }
  }
  // What was still queued when the connection closed is gone, a heartbeat perhaps with it:
  // the platform hears from the agent now rather than at the next tick.
  sendHeartbeat(ctx);

  fetchWhitelist(ctx);
  core::Time since;
  {
    std::shared_lock lock(mu_);
    since = lastFleetBanSync_;
  }
  fetchAndApplyFleetBans(ctx, since);
  fetchAndApplyFirewallRules(ctx);
  fetchAndApplyBanners(ctx);
}

void Agent::reloadCVESignatures(bool atStart) {
  auto installed = cveUpdater_->ReloadIfChanged();
  if (!installed) {
    core::Logf("Warning: failed to load CVE signatures: {}", installed.error().text());
    return;
  }
  if (!*installed) return;
  const int count = cveUpdater_->CustomSignatureCount();
  // A start without a stored file is the usual case and says nothing.
  if (atStart && count == 0) return;
  core::Logf("Loaded {} CVE signatures from {}", count, cveUpdater_->signaturesPath().string());
}

void Agent::cveReloadLoop(const core::Context& ctx) {
  core::Ticker every(clock_, options_.CVEReloadInterval);
  while (every.Wait(ctx)) reloadCVESignatures(/*atStart=*/false);
}

void Agent::onFailoverStateChange(cloud::FailoverState state, const std::string& url) {
  if (state != cloud::FailoverState::StateOnPrimary) return;
  core::Logf("Primary recovered — closing WebSocket to trigger reconnect to {}", url);
  (void)streamClient_->Close();
}

std::string Agent::AgentID() const {
  std::shared_lock lock(mu_);
  return agentID_;
}

core::Time Agent::LastActivity() const {
  std::shared_lock lock(mu_);
  return lastActivityTime_;
}

std::shared_ptr<honeypot::Honeypot> Agent::Engine() const {
  std::lock_guard lock(engineMu_);
  return honeypot_;
}

std::string OSName() { return MIRELOCK_AGENT_OS; }
std::string ArchName() { return MIRELOCK_AGENT_ARCH; }

}  // namespace mirelock::agent
