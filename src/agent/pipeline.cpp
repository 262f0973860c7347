// The attack pipeline: what happens to each connection the engine captured.
#include <fmt/format.h>

#include "agent/agent.h"
#include "ban/manager.h"
#include "core/log.h"
#include "storage/sync.h"
#include "whitelist/whitelist.h"

namespace mirelock::agent {

namespace {

// Port 22 with service ssh gives "Mirelock honeypot - 22 - ssh"; an empty service gives "Mirelock
// honeypot - 22".
std::string banReason(const attack::Attack& a) {
  if (a.Service.empty()) return fmt::format("Mirelock honeypot - {}", a.TargetPort);
  return fmt::format("Mirelock honeypot - {} - {}", a.TargetPort, a.Service);
}

}  // namespace

// The clock is read before locking so mu_ is held only for the store; heartbeatLoop reads this
// time to decide whether to skip heartbeats.
void Agent::recordActivity() {
  const core::Time now = clock_.Now();
  std::unique_lock lock(mu_);
  lastActivityTime_ = now;
}

void Agent::handleAttack(std::unique_ptr<attack::Attack> attack) {
  if (!attack) return;
  const attack::Attack& a = *attack;
  core::Debugf(
      "Attack received: src={}:{} -> port={} service={} type={} payload_size={} duration={:.2f}s",
      a.SourceIP, a.SourcePort, a.TargetPort, a.Service, a.AttackType, a.PayloadSize, a.Duration);

  // Recorded before the whitelist check, so whitelisted sources also hold back heartbeats.
  recordActivity();

  if (whitelist_->IsWhitelisted(a.SourceIP)) {
    core::Debugf("Attack from {} skipped (whitelisted)", a.SourceIP);
    return;
  }

  // The ban does not depend on the store.
  {
    auto st = syncManager_->SaveAttack(a);
    std::string failure = st ? std::string() : st.error().text();
    std::unique_lock lock(saveErrorMu_);
    // Logs a save error only when it differs from the previous one. A success clears
    // lastSaveError_, so the same error after a success is logged again.
    const bool fresh = !failure.empty() && failure != lastSaveError_;
    lastSaveError_ = std::move(failure);
    lock.unlock();
    if (fresh) core::Logf("Failed to save attack: {}", st.error().text());
  }

  const std::string reason = banReason(a);
  if (auto st = banManager_->Ban(a.SourceIP, reason); !st) {
    core::Logf("Failed to ban {}: {}", a.SourceIP, st.error().text());
    return;
  }
  // Counted only after Ban succeeded.
  totalBans_.fetch_add(1);

  // The result of ReportBan is discarded; the duration sent is the configured ban length as read
  // now.
  const core::Duration banLength =
      cfg_->Read([](const config::Config& c) { return c.Ban.Duration; });
  (void)syncManager_->ReportBan(a.SourceIP, reason, core::FormatDuration(banLength), a.TargetPort,
                                a.Service);
}

}  // namespace mirelock::agent
