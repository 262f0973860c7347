// Receiver failover: which receiver URL the attack batches, heartbeats and the stream use.
// The manager starts on the credential's primary receiver, moves to the secondary and then to
// receivers of its list when requests fail (one failure is enough), goes offline when nothing
// is left to try, and comes back to the primary when its health probe answers. It keeps the
// newest 100 transitions and can report one to the platform.
//
// Threads: every method may be called from any task thread at once; state is behind a
// reader/writer lock that is never held across a network request or a callback. Callbacks run
// on the thread whose report caused the transition. Network methods block; never call them
// from a reactor thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/time.h"
#include "net/http.h"
#include "token/token.h"

namespace mirelock::cloud {

enum class FailoverState : int {
  StateOnPrimary = 0,
  StateOnSecondary = 1,
  StateOnFallback = 2,
  StateOffline = 3,
};

// "primary", "secondary", "fallback", "offline"; "unknown" for any other value.
std::string_view String(FailoverState s);

struct ReceiverInfo {
  std::string ID;
  std::string URL;  // base URL, no trailing slash
  std::string Hostname;
  std::string Region;
  bool Healthy = false;

  bool operator==(const ReceiverInfo&) const = default;
};

// The platform's built-in receivers eu02, us-east and asia, all healthy, with the addresses of
// config::PlatformEndpoints() (so MIRELOCK_PLATFORM_URL moves them too).
std::vector<ReceiverInfo> DefaultReceivers();

struct FailoverEvent {
  core::Time Timestamp{};
  FailoverState FromState = FailoverState::StateOnPrimary;
  FailoverState ToState = FailoverState::StateOnPrimary;
  std::string Reason;
  std::string ReceiverURL;  // left out of the JSON when empty

  bool operator==(const FailoverEvent&) const = default;
};

// {"timestamp":RFC 3339 with fraction and offset,"from_state":n,"to_state":n,"reason":..,
// "receiver_url":..}.
std::string EncodeFailoverEvent(const FailoverEvent& e);
core::Result<std::vector<ReceiverInfo>> DecodeReceivers(std::string_view body);

// The fixed periods of the product; tests shorten them.
struct FailoverSettings {
  core::Duration FetchTimeout = std::chrono::seconds(10);  // receiver list
  core::Duration ProbeTimeout = std::chrono::seconds(5);   // primary health probe
  core::Duration ReportTimeout = std::chrono::seconds(5);  // failover event report
  core::Duration RecoveryInterval = std::chrono::minutes(5);
  core::Duration RecoveryMinGap = std::chrono::seconds(60);
  // The starting receiver list; DefaultReceivers() when unset.
  std::optional<std::vector<ReceiverInfo>> Receivers;
  // Wall time of events, the probe gap and the random pick, and the recovery loop's schedule;
  // core::SystemClock() when null. Outlives the manager.
  const core::Clock* Clock = nullptr;
};

inline constexpr std::size_t kMaxFailoverEvents = 100;

class FailoverManager {
 public:
  using StateChangeFn = std::function<void(FailoverState, const std::string& activeURL)>;
  using FailoverEventFn = std::function<void(const FailoverEvent&)>;
  using ReceiversFetchFn = std::function<void(const std::vector<ReceiverInfo>&)>;

  // On the primary with activeReceiverURL = token.ReceiverURL (possibly empty).
  FailoverManager(token::Token token, std::shared_ptr<net::Transport> transport,
                  FailoverSettings settings = {});
  FailoverManager(const FailoverManager&) = delete;
  FailoverManager& operator=(const FailoverManager&) = delete;

  // Any callback may be empty.
  void SetCallbacks(StateChangeFn onStateChange, FailoverEventFn onFailoverEvent,
                    ReceiversFetchFn onReceiversFetch);

  FailoverState GetState() const;
  // The URL in use, or the credential's APIURL while none is known.
  std::string GetActiveReceiverURL() const;
  // Oldest first, at most kMaxFailoverEvents.
  std::vector<FailoverEvent> GetFailoverEvents() const;
  std::vector<ReceiverInfo> GetReceivers() const;

  // Outcome reports of the receiver clients; they never fail.
  void RecordFailure(std::string_view reason);
  void RecordSuccess();

  // GET APIURL/v1/agent/receivers; on success the list replaces the current one (even when
  // empty). Errors: "failed to create request: <cause>", "failed to fetch receivers: <cause>",
  // "failed to fetch receivers with status: <status>", "failed to decode receivers: <cause>".
  core::Status FetchReceivers(const core::Context& ctx);

  // Probes the primary's /health (no credential) when off the primary and the last probe is
  // at least recovery_min_gap old; true when on the primary afterwards.
  bool TryPrimaryRecovery(const core::Context& ctx);
  // Calls TryPrimaryRecovery every recovery_interval (the first after one interval) until ctx
  // is done. Blocks; run it on a task of its own.
  void StartPrimaryRecoveryLoop(const core::Context& ctx);

  // POSTs the event to APIURL/v1/agent/failover-event. A request that cannot be built is an
  // error; a transport failure is only written to the debug log; any answer is success.
  core::Status ReportFailoverEvent(const core::Context& ctx, const FailoverEvent& event);

 private:
  struct Callbacks {
    StateChangeFn OnStateChange;
    FailoverEventFn OnFailoverEvent;
    ReceiversFetchFn OnReceiversFetch;
  };
  Callbacks callbacks() const;
  core::Time now() const { return core::OrSystem(settings_.Clock).Now(); }
  // Both run under mu_.
  std::string selectRandomReceiver() const;
  std::string selectAlternateReceiver(const std::string& current) const;
  void appendEvent(FailoverEvent event);  // under mu_

  const token::Token token_;
  const std::shared_ptr<net::Transport> transport_;
  const FailoverSettings settings_;
  const net::Client httpClient_;

  mutable std::shared_mutex mu_;
  FailoverState state_ = FailoverState::StateOnPrimary;  // guarded by mu_
  std::string activeReceiverURL_;                        // guarded by mu_
  std::vector<ReceiverInfo> receivers_;                  // guarded by mu_
  std::vector<FailoverEvent> failoverEvents_;            // guarded by mu_
  core::Time lastPrimaryAttempt_{};                      // guarded by mu_

  mutable std::mutex callbacksMu_;
  Callbacks callbacks_;  // guarded by callbacksMu_
};

}  // namespace mirelock::cloud
