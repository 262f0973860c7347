/*
 * Tracks which receiver URL the agent's clients should use, and steps it along a fixed chain as
 * failures are reported: the primary, then the credential's FallbackURL as secondary, then entries
 * of the receiver list, then offline. RecordFailure makes one step per call under the writer lock,
 * adds the transition to a bounded history, and runs the callbacks only after the lock is
 * released. TryPrimaryRecovery, run periodically by StartPrimaryRecoveryLoop, probes the primary's
 * /health and switches back when the answer is 200. FetchReceivers replaces the list that fallback
 * picks draw from. Callbacks sit behind their own mutex, so they can be replaced while transitions
 * are running.
 */
#include "cloud/failover.h"

#include <chrono>
#include <utility>

#include "cloud/json_util.h"
#include "config/endpoints.h"
#include "core/json.h"
#include "core/log.h"

namespace mirelock::cloud {

using detail::json;
using detail::ordered_json;

namespace {

// The platform client's debug log (shared with the stream client): "[WS] " lines.
void debugLog(const std::string& line) { core::Log("[WS] " + line); }

// Authorization value for the platform API calls. Only FetchReceivers and ReportFailoverEvent send
// it; the health probe goes out without a credential.
std::string bearer(const token::Token& t) { return "Bearer " + t.Secret; }

}  // namespace

std::string_view String(FailoverState s) {
  switch (s) {
    case FailoverState::StateOnPrimary:
      return "primary";
    case FailoverState::StateOnSecondary:
      return "secondary";
    case FailoverState::StateOnFallback:
      return "fallback";
    case FailoverState::StateOffline:
      return "offline";
  }
  // Reached only for a value outside the four enumerators, such as static_cast<FailoverState>(7).
  return "unknown";
}

// Every entry starts as Healthy, so the first rule of selectRandomReceiver can pick any configured
// receiver that is not the primary or the secondary.
std::vector<ReceiverInfo> DefaultReceivers() {
  std::vector<ReceiverInfo> out;
  for (const auto& r : config::PlatformEndpoints().Receivers) {
    out.push_back(
        {.ID = r.ID, .URL = r.URL, .Hostname = r.Hostname, .Region = r.Region, .Healthy = true});
  }
  return out;
}

std::string EncodeFailoverEvent(const FailoverEvent& e) {
  ordered_json j;
  j["timestamp"] = core::FormatRFC3339Nano(e.Timestamp);
  // States are written as their integer values (0 primary through 3 offline), not as the String()
  // names.
  j["from_state"] = static_cast<int>(e.FromState);
  j["to_state"] = static_cast<int>(e.ToState);
  j["reason"] = e.Reason;
  if (!e.ReceiverURL.empty()) j["receiver_url"] = e.ReceiverURL;
  return detail::Dump(j);
}

core::Result<std::vector<ReceiverInfo>> DecodeReceivers(std::string_view body) {
  namespace cj = core::json;
  // cj::Decode turns a parse error or a shape mismatch thrown inside the lambda into a failed
  // Result. Each item of the "answer" list must be an object.
  return cj::Decode([&] {
    return cj::ListOf<ReceiverInfo>(json::parse(body), "answer", [](const json& item) {
      const json& o = cj::Object(item, "ReceiverInfo");
      ReceiverInfo r;
      cj::Field(o, "id", r.ID);
      cj::Field(o, "url", r.URL);
      cj::Field(o, "hostname", r.Hostname);
      cj::Field(o, "region", r.Region);
      cj::Field(o, "healthy", r.Healthy);
      return r;
    });
  });
}

// The initializers read settings_, transport_ and token_, which the class declares before
// httpClient_, activeReceiverURL_ and receivers_, so those members are already moved in when they
// are read.
FailoverManager::FailoverManager(token::Token token, std::shared_ptr<net::Transport> transport,
                                 FailoverSettings settings)
    : token_(std::move(token)),
      transport_(std::move(transport)),
      settings_(std::move(settings)),
      httpClient_(settings_.FetchTimeout, transport_),
      activeReceiverURL_(token_.ReceiverURL),
      receivers_(settings_.Receivers ? *settings_.Receivers : DefaultReceivers()) {
  // appendEvent pushes before it trims, so the vector briefly holds 101 events. Reserving one
  // extra slot means it never reallocates.
  failoverEvents_.reserve(kMaxFailoverEvents + 1);
}

void FailoverManager::SetCallbacks(StateChangeFn onStateChange, FailoverEventFn onFailoverEvent,
                                   ReceiversFetchFn onReceiversFetch) {
  std::lock_guard lock(callbacksMu_);
  // All three callbacks are replaced together; passing an empty function clears that slot.
  callbacks_ = {std::move(onStateChange), std::move(onFailoverEvent), std::move(onReceiversFetch)};
}

// Returns a copy so that callers invoke the callbacks without holding callbacksMu_. A callback can
// therefore call SetCallbacks without deadlocking.
FailoverManager::Callbacks FailoverManager::callbacks() const {
  std::lock_guard lock(callbacksMu_);
  return callbacks_;
}

FailoverState FailoverManager::GetState() const {
  std::shared_lock lock(mu_);
  return state_;
}

std::string FailoverManager::GetActiveReceiverURL() const {
  std::shared_lock lock(mu_);
  // activeReceiverURL_ is empty only while the manager is on a primary whose token had no
  // ReceiverURL.
  return activeReceiverURL_.empty() ? token_.APIURL : activeReceiverURL_;
}

std::vector<FailoverEvent> FailoverManager::GetFailoverEvents() const {
  std::shared_lock lock(mu_);
  return failoverEvents_;
}

std::vector<ReceiverInfo> FailoverManager::GetReceivers() const {
  std::shared_lock lock(mu_);
  return receivers_;
}

void FailoverManager::appendEvent(FailoverEvent event) {
  failoverEvents_.push_back(std::move(event));
  // Keeps only the newest kMaxFailoverEvents. At 101 entries, the single oldest event is erased.
  if (failoverEvents_.size() > kMaxFailoverEvents) {
    failoverEvents_.erase(failoverEvents_.begin(),
                          failoverEvents_.end() - static_cast<std::ptrdiff_t>(kMaxFailoverEvents));
  }
}

void FailoverManager::RecordFailure(std::string_view reason) {
  FailoverEvent event;
  std::string active;
  {
    std::unique_lock lock(mu_);
    const FailoverState old = state_;
    const auto goOffline = [&] {
      state_ = FailoverState::StateOffline;
      core::Log("Failover: all receivers unavailable, going offline");
    };
    // Each call moves at most one step. For example, a primary with FallbackURL set goes to
    // secondary; without a FallbackURL, it goes straight to a random fallback receiver.
    switch (state_) {
      case FailoverState::StateOnPrimary:
        if (!token_.FallbackURL.empty()) {
          state_ = FailoverState::StateOnSecondary;
          activeReceiverURL_ = token_.FallbackURL;
          core::Logf("Failover: primary unavailable, switching to secondary ({})",
                     activeReceiverURL_);
        } else if (!receivers_.empty()) {
          state_ = FailoverState::StateOnFallback;
          activeReceiverURL_ = selectRandomReceiver();
          core::Logf("Failover: primary unavailable, switching to fallback ({})",
                     activeReceiverURL_);
        } else {
          goOffline();
        }
        break;
      case FailoverState::StateOnSecondary:
        if (!receivers_.empty()) {
          state_ = FailoverState::StateOnFallback;
          activeReceiverURL_ = selectRandomReceiver();
          core::Logf("Failover: secondary unavailable, switching to fallback ({})",
                     activeReceiverURL_);
        } else {
          goOffline();
        }
        break;
      case FailoverState::StateOnFallback:
        // On fallback, the next pick is the first other URL in list order, not a random one. A
        // list that holds only the active URL leads to offline.
        if (std::string alt = selectAlternateReceiver(activeReceiverURL_); !alt.empty()) {
          activeReceiverURL_ = std::move(alt);
          core::Logf("Failover: trying alternate fallback ({})", activeReceiverURL_);
        } else {
          goOffline();
        }
        break;
      case FailoverState::StateOffline:
        // Once offline, further failures record no event and fire no callbacks.
        return;
    }
    // An event is built on the offline path too. Its ReceiverURL then holds the last URL that was
    // tried, because going offline leaves activeReceiverURL_ unchanged.
    event = {.Timestamp = now(),
             .FromState = old,
             .ToState = state_,
             .Reason = std::string(reason),
             .ReceiverURL = activeReceiverURL_};
    appendEvent(event);
    active = activeReceiverURL_;
  }
  // The callbacks run after mu_ is released, so they may call the Get methods. They receive the
  // values captured under the lock.
  const Callbacks cb = callbacks();
  if (cb.OnStateChange) cb.OnStateChange(event.ToState, active);
  if (cb.OnFailoverEvent) cb.OnFailoverEvent(event);
}

void FailoverManager::RecordSuccess() {
  std::unique_lock lock(mu_);
  // Only the offline state reacts. It returns to fallback on the URL that was active when it went
  // offline, and records no event and fires no callbacks.
  if (state_ != FailoverState::StateOffline) return;
  state_ = FailoverState::StateOnFallback;
  core::Logf("Back online via {}", activeReceiverURL_);
}

std::string FailoverManager::selectRandomReceiver() const {
  const auto isKnown = [this](const ReceiverInfo& r) {
    return r.URL == token_.ReceiverURL || r.URL == token_.FallbackURL;
  };
  // The rules are tried in order, and the first one with any match wins. For example, with A being
  // the primary URL, B unhealthy and C healthy, rule one yields only C. If every entry is both
  // known and unhealthy, rule four picks among all of them.
  const std::function<bool(const ReceiverInfo&)> rules[] = {
      [&](const ReceiverInfo& r) { return r.Healthy && !isKnown(r); },
      [&](const ReceiverInfo& r) { return !isKnown(r); },
      [](const ReceiverInfo& r) { return r.Healthy; },
      [](const ReceiverInfo&) { return true; },
  };
  for (const auto& rule : rules) {
    std::vector<const ReceiverInfo*> candidates;
    for (const auto& r : receivers_) {
      if (rule(r)) candidates.push_back(&r);
    }
    if (candidates.empty()) continue;
    const auto ns = static_cast<std::uint64_t>(now().time_since_epoch().count());
    // The clock's tick count serves as the random source. With 3 candidates and a count of 1000,
    // index 1000 % 3 = 1 is chosen.
    return candidates[ns % candidates.size()]->URL;
  }
  // Reached only when receivers_ is empty, which both callers rule out before calling.
  return {};
}

std::string FailoverManager::selectAlternateReceiver(const std::string& current) const {
  for (const auto& r : receivers_) {
    // Healthy entries are preferred; any URL other than current is the second choice.
    if (r.Healthy && r.URL != current) return r.URL;
  }
  for (const auto& r : receivers_) {
    if (r.URL != current) return r.URL;
  }
  return {};
}

core::Status FailoverManager::FetchReceivers(const core::Context& ctx) {
  auto req = net::NewRequest("GET", token_.APIURL + "/v1/agent/receivers");
  if (!req) return core::Fail(core::Error::Wrap("failed to create request", req.error()));
  req->Headers.Set("Authorization", bearer(token_));
  auto resp = httpClient_.Do(ctx, std::move(*req));
  if (!resp) return core::Fail(core::Error::Wrap("failed to fetch receivers", resp.error()));
  if (resp->Status != 200) {
    return core::Fail(core::Errorf("failed to fetch receivers with status: {}", resp->Status));
  }
  auto list = DecodeReceivers(resp->Body);
  if (!list) {
    // The decode error may quote the body, which could echo the credential, so the secret is
    // masked first.
    return core::Fail(core::Error::Wrap("failed to decode receivers",
                                        detail::Redact(list.error(), token_.Secret)));
  }
  const std::size_t n = list->size();
  {
    std::unique_lock lock(mu_);
    // The new list is stored even when it is empty. State and the active URL stay as they are.
    receivers_ = *list;
  }
  if (const Callbacks cb = callbacks(); cb.OnReceiversFetch) cb.OnReceiversFetch(*list);
  core::Logf("Fetched {} receivers from platform", n);
  return {};
}

bool FailoverManager::TryPrimaryRecovery(const core::Context& ctx) {
  std::string primary;
  {
    std::unique_lock lock(mu_);
    if (state_ == FailoverState::StateOnPrimary) return true;
    const core::Time t = now();
    // lastPrimaryAttempt_ starts at the zero time, so the first call always passes. The stamp is
    // written before the probe, so a failed probe also blocks retries for RecoveryMinGap, and of
    // several concurrent callers only one gets through.
    if (t - lastPrimaryAttempt_ < settings_.RecoveryMinGap) return false;
    lastPrimaryAttempt_ = t;
    primary = token_.ReceiverURL;
  }
  // An empty primary still uses up the attempt slot stamped above.
  if (primary.empty()) return false;

  auto req = net::NewRequest("GET", primary + "/health");
  if (!req) return false;
  // A separate client is used so that the probe gets ProbeTimeout instead of FetchTimeout.
  const net::Client probe(settings_.ProbeTimeout, transport_);
  auto resp = probe.Do(ctx, std::move(*req));
  if (!resp) {
    debugLog("Primary recovery check failed: " + resp.error().text());
    return false;
  }
  if (resp->Status != 200) return false;

  FailoverEvent event;
  {
    std::unique_lock lock(mu_);
    // FromState is read again here because the state may have changed during the probe. Any state,
    // offline included, jumps straight to the primary.
    event = {.Timestamp = now(),
             .FromState = state_,
             .ToState = FailoverState::StateOnPrimary,
             .Reason = "primary_recovered",
             .ReceiverURL = primary};
    state_ = FailoverState::StateOnPrimary;
    activeReceiverURL_ = primary;
    appendEvent(event);
  }
  core::Logf("Primary receiver recovered, switching back to {}", primary);
  const Callbacks cb = callbacks();
  if (cb.OnStateChange) cb.OnStateChange(FailoverState::StateOnPrimary, primary);
  if (cb.OnFailoverEvent) cb.OnFailoverEvent(event);
  return true;
}

void FailoverManager::StartPrimaryRecoveryLoop(const core::Context& ctx) {
  // Stops when Wait returns false, that is, once ctx is done. The return value of
  // TryPrimaryRecovery is ignored.
  core::Ticker every(core::OrSystem(settings_.Clock), settings_.RecoveryInterval);
  while (every.Wait(ctx)) TryPrimaryRecovery(ctx);
}

core::Status FailoverManager::ReportFailoverEvent(const core::Context& ctx,
                                                  const FailoverEvent& event) {
  auto req = net::NewRequest("POST", token_.APIURL + "/v1/agent/failover-event",
                             EncodeFailoverEvent(event));
  if (!req) return core::Fail(req.error());
  req->Headers.Set("Authorization", bearer(token_));
  req->Headers.Set("Content-Type", "application/json");
  const net::Client reporter(settings_.ReportTimeout, transport_);
  // The response status is never inspected, so any answer counts as success.
  if (auto resp = reporter.Do(ctx, std::move(*req)); !resp) {
    debugLog("Failed to report failover event: " + resp.error().text());
  }
  return {};
}

}  // namespace mirelock::cloud
