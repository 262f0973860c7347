// The agent's client for the management platform: the REST API (registration, whitelist,
// fleet data, analysis, permanent bans, firewall rules, banners) and the receivers (attack
// batches, heartbeats), whose URL its failover manager chooses. It also holds the batch buffer
// of captured attacks, flushed to the active receiver in the background when it fills.
//
// Every request carries "Authorization: Bearer <secret>" and has a whole-request limit of
// 30 s; cancelling the Context aborts it. Receiver requests are tried up to 3 times, each
// attempt at the receiver the failover manager names at that moment, and report their outcome
// to it; API requests are tried once and report nothing.
//
// Threads: every method may be called from any task thread at once; QueueAttack never waits
// for the network. Background tasks (flushes, failover event reports, the recovery loop) are
// owned by the Client: its destructor cancels and joins them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "attack/attack.h"
#include "cloud/failover.h"
#include "cloud/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task_group.h"
#include "core/time.h"
#include "net/http.h"
#include "token/token.h"

namespace mirelock::cloud {

using Attack = attack::Attack;

// "authentication failed: token is invalid or expired"; returned unwrapped.
extern const core::Error ErrAuthFailed;

inline constexpr std::size_t kDefaultBatchSize = 100;
inline constexpr int kReceiverAttempts = 3;

struct ClientSettings {
  core::Duration RequestTimeout = std::chrono::seconds(30);
  std::size_t BatchSize = kDefaultBatchSize;
  // Debug transport on; unset: core::DebugEnabled() at construction (MIRELOCK_DEBUG == "1").
  std::optional<bool> Debug;
  FailoverSettings Failover;
};

class Client {
 public:
  // The transport is wrapped in net::NewDebugTransport when debugging is on. Builds the
  // failover manager from the same token and transport.
  Client(token::Token token, std::shared_ptr<net::Transport> transport,
         ClientSettings settings = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetAgentID(std::string id);
  std::string AgentID() const;
  // Shared with the stream client, so REST and stream see the same receiver.
  const std::shared_ptr<FailoverManager>& GetFailoverManager() const { return failover_; }
  core::Status FetchReceivers(const core::Context& ctx);
  // Runs the failover manager's recovery loop on a background task until ctx is done or the
  // Client is destroyed.
  void StartPrimaryRecoveryLoop(const core::Context& ctx);

  // The failover manager's active receiver (the token's APIURL while none is known).
  std::string receiverURL() const;

  // Appends to the buffer; at batch_size attacks it starts a background FlushBatch.
  void QueueAttack(Attack attack);
  // Sends everything buffered as one batch (nothing when empty). A failed batch is not put
  // back: the attack store still holds its records as unsynced.
  core::Status FlushBatch(const core::Context& ctx);
  // POST receiver/v1/agent/attacks with up to 3 attempts; the buffer is not involved.
  core::Status SendBatch(const core::Context& ctx, const std::vector<Attack>& attacks);
  // Called with the ids of a batch once a receiver accepted it (200/202), after SendBatch,
  // FlushBatch and the background flush alike, on the sending thread and without any lock of
  // the Client held. The acceptance is the platform's acknowledgement of exactly those records.
  using BatchAckFn = std::function<void(const std::vector<std::string>& ids)>;
  void SetBatchAckCallback(BatchAckFn fn);

  // 200/201: the agent_id, also kept as AgentID(); 401: ErrAuthFailed itself.
  core::Result<std::string> Register(const core::Context& ctx, const AgentRegisterRequest& req);
  core::Result<HeartbeatResponse> Heartbeat(const core::Context& ctx, const HeartbeatRequest& req);

  core::Result<std::vector<WhitelistEntry>> GetWhitelist(const core::Context& ctx);
  // ?limit=<limit>, then &ip=<filter> when the filter is not empty.
  core::Result<std::vector<AttackEntry>> GetAttacks(const core::Context& ctx, int limit,
                                                    const std::string& ipFilter);
  // ?since=<time> whenever a time is given, even the zero time.
  core::Result<std::vector<FleetBan>> GetFleetBans(const core::Context& ctx,
                                                   std::optional<core::Time> since);
  // ?since=<time> unless since is the zero time.
  core::Result<std::vector<ThreatEntry>> GetThreatFeed(const core::Context& ctx, core::Time since);
  core::Result<std::vector<Agent>> GetAgents(const core::Context& ctx);
  core::Result<AIInsights> GetAIInsights(const core::Context& ctx);
  core::Status ApplyPermanentBan(const core::Context& ctx, const std::string& ip);
  // ?server_id=<id> when the id is not empty.
  core::Result<std::vector<FirewallRule>> GetFirewallRules(const core::Context& ctx,
                                                           const std::string& serverID);
  // 403 (no banners for this account) is an empty list.
  core::Result<std::vector<CustomBanner>> GetBanners(const core::Context& ctx);

 private:
  // A request with the credential (and Content-Type when it has a body); the error is the
  // request builder's.
  core::Result<net::Request> newRequest(std::string method, std::string url,
                                        std::string body) const;
  // One GET of the API, its status rule and decode: the error texts name `what`.
  template <typename T, typename Decode>
  core::Result<T> fetch(const core::Context& ctx, const std::string& url, std::string_view what,
                        Decode decode);
  void reportNewestEvent(const core::Context& ctx);

  const token::Token token_;
  const ClientSettings settings_;
  const std::shared_ptr<net::Transport> transport_;
  const net::Client httpClient_;
  const std::shared_ptr<FailoverManager> failover_;

  mutable std::mutex agentMu_;
  std::string agentID_;  // guarded by agentMu_

  std::mutex ackMu_;
  std::shared_ptr<const BatchAckFn> onBatchAck_;  // guarded by ackMu_

  std::mutex bufferMu_;
  std::vector<Attack> attackBuffer_;  // guarded by bufferMu_

  // Last: stopped first, before anything its tasks use goes away.
  core::TaskGroup tasks_;
};

}  // namespace mirelock::cloud
