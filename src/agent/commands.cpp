// What the platform's commands do on this host: the tarpit delay, managed firewall rules, bans,
// the port set, custom banners, test runs, upgrades and exit; the fetches of rules and banners
// at start and after reconnection; and the port list the engine opens.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "ban/manager.h"
#include "core/log.h"
#include "firewall/manager.h"
#include "firewall/rule.h"
#include "honeypot/banners.h"
#include "honeypot/engine.h"
#include "testgen/testgen.h"

namespace mirelock::agent {
namespace {

// How long a command waits for the configuration file's lock before it gives up the save; the
// command runs on the stream's reader, which must not hang behind another process's lock.
constexpr core::Duration kConfigSaveTimeout = std::chrono::seconds(30);

// Ports at or below this need privileges (`start --no-root` leaves them out).
constexpr int kHighestPrivilegedPort = 1024;

// Two upgrades of one executable would race on its backup name; the executable is the
// process's, so one lock for the process.
std::mutex upgradeMu;

// Seconds (fractions allowed) as a delay, fractions of a nanosecond dropped. Values beyond
// what a delay can hold saturate instead of overflowing.
core::Duration secondsToDuration(double seconds) {
  const double ns = std::trunc(seconds * 1e9);
  constexpr auto kMax = core::Duration::max().count();
  constexpr auto kMin = core::Duration::min().count();
  if (ns >= static_cast<double>(kMax)) return core::Duration::max();
  if (ns <= static_cast<double>(kMin)) return core::Duration::min();
  return core::Duration(static_cast<core::Duration::rep>(ns));
}

firewall::Rule ruleFromMessage(const cloud::FirewallRuleMessage& m) {
  firewall::Rule r;
  r.ID = m.ID;
  r.Action = m.Action;
  r.Protocol = m.Protocol;
  r.SourceIP = m.SourceIP;
  r.DestinationIP = m.DestinationIP;
  r.RemotePort = m.RemotePort;
  r.LocalPort = m.LocalPort;
  r.Comment = m.Comment;
  return r;
}

std::vector<int> withoutPrivilegedPorts(std::vector<int> ports) {
  std::erase_if(ports, [](int p) { return p <= kHighestPrivilegedPort; });
  return ports;
}

}  // namespace

void Agent::onConfigUpdate(const nlohmann::json& update) {
  core::Logf("Received config update: {}", update.dump());
  if (!update.is_object()) return;
  const auto it = update.find("tarpit_delay_seconds");
  if (it == update.end()) return;
  // Anything but a number (text, truth value, list, null) counts as 0: the tarpit goes off.
  const double seconds = it->is_number() ? it->get<double>() : 0;
  const core::Duration delay = secondsToDuration(seconds);
  core::Logf("Tarpit delay updated: {}", core::FormatDuration(delay));

  auto saved =
      cfg_->Update(lifetime_.context().WithTimeout(kConfigSaveTimeout), [delay](config::Config& c) {
        c.Tarpit.Delay = delay;
        c.Tarpit.Enabled = delay > core::Duration::zero();
      });
  if (!saved) core::Logf("Failed to save config with new tarpit delay: {}", saved.error().text());

  if (auto engine = Engine()) engine->SetTarpitDelay(delay);
}

core::Status Agent::onFirewallRuleAdd(const cloud::FirewallRuleMessage& message) {
  firewall::Rule rule = ruleFromMessage(message);
  rule.Source = message.Source.empty() ? "manual" : message.Source;
  return firewallManager_->AddRule(rule);
}

core::Status Agent::onFirewallRuleModify(const cloud::FirewallRuleMessage& message) {
  // The stored rule then has no source; the status report shows it as "manual".
  return firewallManager_->UpdateRule(ruleFromMessage(message));
}

core::Status Agent::onFirewallRuleRemove(const std::string& ruleID) {
  return firewallManager_->RemoveRule(ruleID);
}

core::Status Agent::onUnban(const std::string& ip) { return banManager_->Unban(ip); }

core::Result<int> Agent::onClearAllBans() { return banManager_->ClearAll(); }

core::Result<int> Agent::onFirewallDeduplicate() { return firewallManager_->DeduplicateRules(); }

core::Result<cloud::PortsUpdated> Agent::onPortsUpdate(const std::vector<int>& received) {
  core::Logf("Received port profile update: {} ports", received.size());
  // A number outside 1..65535 names no port: 0 would have the system pick a random one, at
  // once and at every start after it was saved. Repeats are kept once.
  std::vector<int> ports;
  std::set<int> seen;
  for (int p : received) {
    if (p >= 1 && p <= 65535 && seen.insert(p).second) ports.push_back(p);
  }
  // Every port costs two descriptors for good: an unbounded set runs the process out of them,
  // and then out of the means to save the configuration or accept an attacker.
  if (ports.size() > static_cast<std::size_t>(honeypot::Honeypot::kMaxPorts)) {
    auto err = core::Errorf("too many ports: {} (at most {})", ports.size(),
                            honeypot::Honeypot::kMaxPorts);
    core::Logf("Refused port profile update: {}", err.text());
    return core::Fail(err);
  }
  cloud::PortsUpdated done;
  done.Ports = static_cast<int>(ports.size());
  if (auto engine = Engine()) {
    // An engine is published by Start after run_ is set, so run_ is there to read.
    const core::Context ctx = run_ ? run_->context() : lifetime_.context();
    engine->UpdatePorts(ctx, options_.HighPortsOnly ? withoutPrivilegedPorts(ports) : ports);
    done.Listening = static_cast<int>(engine->ActivePortList().size());
    done.Failed = static_cast<int>(engine->FailedPortList().size());
  }
  auto saved = cfg_->Update(lifetime_.context().WithTimeout(kConfigSaveTimeout),
                            [&ports](config::Config& c) {
                              c.Ports.Profile = "custom";
                              c.Ports.Custom = ports;
                              c.Ports.Exclude.clear();
                            });
  if (!saved) {
    core::Logf("Failed to save port config: {}", saved.error().text());
    return core::Fail(core::Errorf(
        "failed to save port config: {} (listening on {} ports until the agent restarts)",
        saved.error().text(), done.Listening));
  }
  return done;
}

cloud::PortsReport Agent::onReportPorts() {
  cloud::PortsReport report;
  if (auto engine = Engine()) {
    report.Active = engine->ActivePortList();
    report.Failed = engine->FailedPortList();
  } else {
    report.Active.emplace();
    report.Failed.emplace();
  }
  return report;
}

void Agent::onBannersUpdate(const std::vector<cloud::CustomBanner>& banners) {
  core::Logf("Received banner update: {} custom banners", banners.size());
  // The whole set is replaced: an empty list removes every custom banner.
  banners_->Set(banners);
  core::Logf("Applied {} custom banners", banners.size());
}

std::optional<std::vector<cloud::CustomBanner>> Agent::onReportBanners() {
  return banners_->List();
}

void Agent::onRunTest(const cloud::RunTestRequest& request) {
  core::Logf("Running test: {} attacks over {} seconds with {} IPs", request.Count,
             request.DurationSecs, request.IPs.size());
  const core::Context ctx = lifetime_.context();
  testgen::TestRequest req{request.IPs, request.Count, request.DurationSecs};
  // Test records are only sent: not stored, not banned, not counted. The run's waits end with
  // the agent, so a long test never holds up its shutdown.
  testgen::Run(
      ctx, req,
      [&](attack::Attack attack) {
        if (ctx.Done() || !streamClient_) return;
        if (auto s = streamClient_->SendAttack(ctx, attack); !s) {
          core::Logf("Failed to send test attack: {}", s.error().text());
        }
      },
      clock_);
  core::Logf("Test complete: sent {} test attacks", request.Count);
}

void Agent::onUpgrade() {
  core::Log("Upgrade command received from platform, checking for updates...");
  const core::Context ctx = lifetime_.context();
  std::lock_guard one(upgradeMu);

  auto latest = options_.VersionURL.empty()
                    ? upgrade::GetLatestVersion(ctx, transport_)
                    : upgrade::GetLatestVersion(ctx, transport_, options_.VersionURL);
  if (!latest) {
    core::Logf("Upgrade failed: could not get latest version: {}", latest.error().text());
    return;
  }
  if (upgrade::IsUpToDate(version_, *latest)) {
    core::Logf("Agent is already up to date (version {})", version_);
    return;
  }
  core::Logf("Upgrading agent from {} to {}...", version_, *latest);
  const upgrade::Options opts = options_.Upgrade ? *options_.Upgrade : upgrade::DefaultOptions();
  if (auto s = upgrade::PerformUpgrade(ctx, transport_, *latest, opts); !s) {
    core::Logf("Upgrade failed: {}", s.error().text());
    return;
  }
  core::Logf("Upgrade to {} successful, restarting service...", *latest);
  if (streamClient_->IsConnected()) {
    if (auto s = streamClient_->SendVersionReport(ctx, *latest); !s) {
      core::Logf("Warning: failed to send version report: {}", s.error().text());
    }
  }
  // The running process keeps the old code; the new executable runs from the next start.
  core::Logf("Auto-restart not supported on {}, please restart manually", OSName());
}

void Agent::onExit(const std::string& reason) {
  core::Logf("Exit command received from platform: {}", reason);
  core::Log("Server has been deleted or unlinked. Shutting down agent...");
  (void)streamClient_->Close();
  // Not cut short by a cancellation: the close frame gets its time whatever else ends.
  (void)clock_.SleepFor(core::Context(), options_.ExitDelay);
  // At once, without Stop or the start command's clean-up: the platform has dropped this host.
  if (options_.Exit) {
    options_.Exit(0);
    return;
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

void Agent::fetchAndApplyFirewallRules(const core::Context& ctx) {
  const std::string agentID = AgentID();
  auto rules = cloudClient_->GetFirewallRules(ctx, agentID);
  if (!rules) {
    core::Logf("Failed to fetch firewall rules: {}", rules.error().text());
    return;
  }
  if (rules->empty()) return;

  int applied = 0;
  for (const auto& r : *rules) {
    firewall::Rule rule;
    rule.ID = r.ID;
    rule.Action = r.Action;
    rule.Protocol = r.Protocol;
    rule.SourceIP = r.SourceIP.value_or("");
    rule.DestinationIP = r.DestinationIP.value_or("");
    rule.RemotePort = r.RemotePort.value_or(0);
    rule.LocalPort = r.LocalPort.value_or(0);
    rule.Comment = r.Comment.value_or("");
    if (auto s = firewallManager_->AddRule(rule); !s) {
      core::Logf("Failed to apply firewall rule {}: {}", r.ID, s.error().text());
      continue;
    }
    ++applied;
  }
  if (applied > 0) core::Logf("Applied {} firewall rules from platform", applied);
  if (auto removed = firewallManager_->DeduplicateRules(); removed && *removed > 0) {
    core::Logf("Removed {} duplicate firewall rules", *removed);
  }
}

void Agent::fetchAndApplyBanners(const core::Context& ctx) {
  auto banners = cloudClient_->GetBanners(ctx);
  if (!banners) {
    core::Logf("Failed to fetch custom banners: {}", banners.error().text());
    return;
  }
  // Unlike a pushed update, an empty answer keeps the banners there are.
  if (banners->empty()) return;
  banners_->Set(*banners);
  core::Logf("Loaded {} custom banners from platform", banners->size());
}

std::vector<int> Agent::getPorts() const {
  std::vector<int> ports =
      config::ResolvePorts(cfg_->Read([](const config::Config& c) { return c.Ports; }));
  if (options_.HighPortsOnly) ports = withoutPrivilegedPorts(std::move(ports));
  return ports;
}

}  // namespace mirelock::agent
