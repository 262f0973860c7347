// Heartbeats, the status report for the platform's firewall status request, and the two host
// facts that registration and the report carry.
#include <fmt/format.h>

#include <chrono>

#include "agent/agent.h"
#include "ban/manager.h"
#include "core/log.h"
#include "firewall/manager.h"
#include "honeypot/engine.h"
#include "platform/host.h"
#include "platform/interfaces.h"

namespace mirelock::agent {

namespace {

using nlohmann::json;

// Whole seconds from t to now, truncated toward zero by duration_cast, so 90.9 s gives 90; both
// the heartbeat's Uptime and the report's uptime_seconds measure from startTime_ with it.
std::int64_t wholeSecondsSince(core::Time now, core::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - t).count();
}

}  // namespace

// Sends one heartbeat at once, then on each tick sends another only when no attack was recorded
// within ActivityWindow. With a five-minute window and the last attack two minutes ago, the tick
// only logs; at six minutes it sends. The loop ends when Ticker::Wait returns false for ctx.
void Agent::heartbeatLoop(const core::Context& ctx) {
  sendHeartbeat(ctx);
  core::Ticker every(clock_, options_.HeartbeatInterval);
  while (every.Wait(ctx)) {
    core::Time last;
    {
      // Shared lock because the time is only read here, while recordActivity writes it under a
      // unique lock.
      std::shared_lock lock(mu_);
      last = lastActivityTime_;
    }
    const core::Duration since = clock_.Now() - last;
    // A zero time means no attack has been recorded yet, so the heartbeat is sent.
    if (last == core::Time{} || since >= options_.ActivityWindow) {
      sendHeartbeat(ctx);
    } else {
      core::Debugf("Heartbeat skipped: recent activity {} ago",
                   core::FormatDuration(std::chrono::round<std::chrono::seconds>(since)));
    }
  }
}

void Agent::sendHeartbeat(const core::Context& ctx) {
  cloud::HeartbeatRequest req;
  req.AgentID = AgentID();
  req.Uptime = wholeSecondsSince(clock_.Now(), startTime_);
  // Without an engine, TotalAttacks and PortsNo keep the request's initial values.
  if (auto engine = Engine()) {
    req.TotalAttacks = engine->Stats().TotalAttacks;
    req.PortsNo = static_cast<int>(engine->ActivePortList().size());
  }
  req.BansActive = banManager_->BannedCount();
  // totalBans_ counts bans that succeeded in handleAttack; BansActive is the ban manager's current
  // count.
  req.BansTotal = totalBans_.load();
  req.InternalIP = internalIP_;
  req.IPv6 = ipv6_;

  // This branch reads no answer, so the force_relogin check below acts only on the REST path.
  if (streamClient_->IsConnected()) {
    // Over the stream or not at all: a failed stream heartbeat does not fall back to REST.
    if (auto st = streamClient_->SendHeartbeat(ctx, std::chrono::seconds(req.Uptime),
                                               req.TotalAttacks, req.BansActive, req.BansTotal,
                                               req.PortsNo, req.InternalIP, req.IPv6);
        !st) {
      core::Logf("WebSocket heartbeat failed: {}", st.error().text());
    }
    return;
  }

  // Without the stream the heartbeat goes over REST whatever the failover state: on a fallback
  // receiver it reaches that receiver, and offline it goes to the last one in use, whose answer
  // brings the manager back online. Skipping it there left the platform taking the agent for
  // gone while it captured and banned, and a force_relogin unheard.
  auto answer = cloudClient_->Heartbeat(ctx, req);
  if (!answer) {
    core::Logf("HTTP heartbeat failed: {}", answer.error().text());
    return;
  }
  // A requested relogin runs registerAgent inline, and its failure is only logged.
  if (answer->ForceRelogin) {
    if (auto st = registerAgent(ctx); !st) {
      core::Logf("Failed to re-register after force relogin: {}", st.error().text());
    }
  }
}

nlohmann::json Agent::onFirewallStatusRequest(const std::string& requestID) {
  return getFirewallStatus(requestID);
}

nlohmann::json Agent::getFirewallStatus(const std::string& requestID) {
  json status = json::object();
  status["request_id"] = requestID;
  status["timestamp"] = core::FormatRFC3339(clock_.Now(), /*utc=*/true);
  status["backend"] = banManager_->BackendName();

  auto bans = banManager_->ListBannedFromBackendWithInfo();
  // When the backend cannot be listed, the ban manager's cache is reported instead, so the list
  // can differ from what the firewall holds.
  const std::vector<ban::BanEntry> entries = bans ? std::move(*bans) : banManager_->cache().List();
  json banned = json::array();
  for (const auto& e : entries) {
    banned.push_back({
        {"ip", e.IP},
        {"reason", e.Reason.empty() ? std::string("Mirelock honeypot") : e.Reason},
        {"banned_at", core::FormatRFC3339(e.BannedAt)},
        {"expires_at", core::FormatRFC3339(e.ExpiresAt)},
    });
  }
  // Counted before banned is moved into the report.
  status["banned_count"] = banned.size();
  status["banned_ips"] = std::move(banned);

  json rules = json::array();
  for (const auto& r : firewallManager_->GetRules()) {
    rules.push_back({
        {"id", r.ID},
        {"action", r.Action},
        {"protocol", r.Protocol},
        {"source_ip", r.SourceIP},
        {"destination_ip", r.DestinationIP},
        {"remote_port", r.RemotePort},
        {"local_port", r.LocalPort},
        {"comment", r.Comment},
        {"source", r.Source.empty() ? std::string("manual") : r.Source},
    });
  }
  status["rules"] = std::move(rules);
  // Always an empty array.
  status["chains"] = json::array();

  json ports = json::array();
  if (auto engine = Engine()) {
    for (int p : engine->ActivePortList()) ports.push_back(p);
  }
  status["active_ports"] = std::move(ports);
  status["uptime_seconds"] = wholeSecondsSince(clock_.Now(), startTime_);
  status["total_bans"] = totalBans_.load();
  status["os"] = OSName();
  status["arch"] = ArchName();
  status["os_version"] = getOSVersion();

  // options_.Interfaces, when set, replaces the system's interfaces.
  const auto ips = options_.Interfaces ? getInternalIPs(options_.Interfaces) : getInternalIPs();
  // No address gives null rather than an empty array.
  status["internal_ips"] = ips.empty() ? json(nullptr) : json(ips);
  return status;
}

std::string getOSVersion() {
  std::string v = platform::OSVersion();
  // Falls back to the OS and architecture names joined by a slash, the same pair the report also
  // sends as os and arch.
  if (v.empty() || v == "unknown") return OSName() + "/" + ArchName();
  return v;
}

std::vector<std::string> getInternalIPs() { return getInternalIPs(hostaddr::SystemInterfaces()); }

std::vector<std::string> getInternalIPs(const hostaddr::InterfaceSource& interfaces) {
  std::vector<std::string> out;
  auto list = interfaces();
  if (!list) return out;
  for (const auto& iface : *list) {
    if (!iface.Up || iface.Loopback) continue;
    if (!iface.Addresses) continue;
    for (const auto& addr : *iface.Addresses) {
      const core::IPAddress& ip = addr.IP;
      if (ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsLinkLocalMulticast()) continue;
      if (!ip.Is4() && !ip.Is4In6()) continue;
      out.push_back(ip.Unmap().String());
    }
  }
  return out;
}

}  // namespace mirelock::agent
