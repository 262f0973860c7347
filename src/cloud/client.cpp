/*
 * Builds each platform request with the bearer credential in newRequest, sends it through the one
 * net::Client, and judges the result by status code. Receiver calls (SendBatch, Heartbeat) read
 * the URL from the shared failover manager on every attempt and report successes and failures to
 * it, so a failing receiver can be replaced between attempts. API calls go once to the token's
 * APIURL. Queued attacks collect under bufferMu_, and FlushBatch moves them into SendBatch, whose
 * acceptance fires the ack callback. Background work runs on tasks_, which the destructor stops
 * first.
 */
#include "cloud/client.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <utility>

#include "attack/attack_json.h"
#include "cloud/json_util.h"
#include "core/log.h"
#include "net/debug_transport.h"

namespace mirelock::cloud {

using detail::ordered_json;

// Register returns this very object on 401, so a caller can compare the error it receives against
// it.
const core::Error ErrAuthFailed =
    core::Error::Sentinel("authentication failed: token is invalid or expired");

namespace {

// Query values are percent-encoded: sent raw, the "+" of a zone offset reads as a blank.
std::string queryValue(std::string_view value) {
  // With unreserved_chars, every byte other than letters, digits and -._~ is escaped, so "+02:00"
  // is sent as "%2B02%3A00".
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

std::shared_ptr<net::Transport> maybeDebug(std::shared_ptr<net::Transport> transport,
                                           std::optional<bool> debug) {
  // An explicit Debug setting wins. Only when it is unset does the process-wide debug flag decide
  // whether the transport is wrapped.
  if (debug.value_or(core::DebugEnabled())) return net::NewDebugTransport(std::move(transport));
  return transport;
}

}  // namespace

// --- Client ---

Client::Client(token::Token token, std::shared_ptr<net::Transport> transport,
               ClientSettings settings)
    : token_(std::move(token)),
      settings_(std::move(settings)),
      transport_(maybeDebug(std::move(transport), settings_.Debug)),
      httpClient_(settings_.RequestTimeout, transport_),
      failover_(std::make_shared<FailoverManager>(token_, transport_, settings_.Failover)) {
  // The initializers read settings_ and transport_ rather than the moved-from parameters. This
  // works because members are initialized in declaration order: token_, settings_, transport_,
  // httpClient_, failover_. Reserving BatchSize up front lets the buffer reach the flush threshold
  // without reallocating.
  attackBuffer_.reserve(settings_.BatchSize);
}

// Stops background tasks before any member is destroyed, because spawned flushes capture this and
// use the buffer, the HTTP client and the failover manager.
Client::~Client() { tasks_.Stop(); }

void Client::SetAgentID(std::string id) {
  std::lock_guard lock(agentMu_);
  agentID_ = std::move(id);
}

std::string Client::AgentID() const {
  // Returns a copy taken under the lock, so callers never hold a reference into guarded state.
  std::lock_guard lock(agentMu_);
  return agentID_;
}

core::Status Client::FetchReceivers(const core::Context& ctx) {
  return failover_->FetchReceivers(ctx);
}

void Client::StartPrimaryRecoveryLoop(const core::Context& ctx) {
  // The task captures the shared_ptr to the failover manager rather than this, so the running loop
  // keeps the manager alive by itself.
  tasks_.Spawn(ctx, [fm = failover_](const core::Context& c) { fm->StartPrimaryRecoveryLoop(c); });
}

std::string Client::receiverURL() const { return failover_->GetActiveReceiverURL(); }

core::Result<net::Request> Client::newRequest(std::string method, std::string url,
                                              std::string body) const {
  // hasBody is read before body is moved into the builder. A GET passes {} and so gets no
  // Content-Type header.
  const bool hasBody = !body.empty();
  auto req = net::NewRequest(std::move(method), std::move(url), std::move(body));
  if (!req) return req;
  req->Headers.Set("Authorization", "Bearer " + token_.Secret);
  if (hasBody) req->Headers.Set("Content-Type", "application/json");
  return req;
}

// --- batch buffer and receiver requests ---

void Client::QueueAttack(Attack attack) {
  bool flush = false;
  {
    std::lock_guard lock(bufferMu_);
    attackBuffer_.push_back(std::move(attack));
    // The threshold is checked under the lock, but the spawn happens after the lock is released,
    // so no send ever runs with bufferMu_ held. Each push at or past the threshold spawns its own
    // flush, and a later flush that finds the buffer empty returns at once. With BatchSize 0,
    // every QueueAttack spawns a flush.
    flush = attackBuffer_.size() >= settings_.BatchSize;
  }
  if (flush) {
    // A fresh context: only the Client's end cancels it; the request limit still applies. A
    // failed flush loses nothing: the store still holds the records as unsynced.
    tasks_.Spawn(core::Context(), [this](const core::Context& ctx) { (void)FlushBatch(ctx); });
  }
}

void Client::SetBatchAckCallback(BatchAckFn fn) {
  // An empty function is stored as nullptr. The callback sits behind a shared_ptr to const so
  // SendBatch can copy the pointer under ackMu_ and call it after unlocking, even if the callback
  // is replaced in the meantime.
  auto next = fn ? std::make_shared<const BatchAckFn>(std::move(fn)) : nullptr;
  std::lock_guard lock(ackMu_);
  onBatchAck_ = std::move(next);
}

core::Status Client::FlushBatch(const core::Context& ctx) {
  std::vector<Attack> batch;
  {
    std::lock_guard lock(bufferMu_);
    if (attackBuffer_.empty()) return {};
    // The attacks are moved out under the lock so new ones can be queued while this batch is on
    // the network.
    batch.assign(std::make_move_iterator(attackBuffer_.begin()),
                 std::make_move_iterator(attackBuffer_.end()));
    attackBuffer_.clear();  // keeps its storage
  }
  // The send happens with no lock held.
  return SendBatch(ctx, batch);
}

void Client::reportNewestEvent(const core::Context& ctx) {
  auto events = failover_->GetFailoverEvents();
  if (events.empty()) return;
  // Only the most recent failover event is reported, on a background task, so the retry loop is
  // not delayed. The task owns its own manager reference and the moved event.
  tasks_.Spawn(ctx, [fm = failover_, event = std::move(events.back())](const core::Context& c) {
    (void)fm->ReportFailoverEvent(c, event);
  });
}

core::Status Client::SendBatch(const core::Context& ctx, const std::vector<Attack>& attacks) {
  core::Error last;
  for (int attempt = 0; attempt < kReceiverAttempts; ++attempt) {
    // The URL is read again on every attempt, so once RecordFailure makes the manager switch
    // receivers, the next attempt goes to the new one.
    const std::string url = receiverURL() + "/v1/agent/attacks";
    // The body is rebuilt on every attempt because it is moved into the request below. This also
    // picks up an agent id set since the last attempt.
    std::string body;
    try {
      ordered_json j;
      j["agent_id"] = AgentID();
      ordered_json& list = j["attacks"] = ordered_json::array();
      for (const auto& a : attacks) list.push_back(attack::AttackToJSON(a));
      body = detail::Dump(j);
    } catch (const std::exception& e) {
      // A marshalling error returns at once and is not retried.
      return core::Fail(core::Error::Wrap("failed to marshal attacks", core::Error(e.what())));
    }
    auto req = newRequest("POST", url, std::move(body));
    if (!req) return core::Fail(core::Error::Wrap("failed to create request", req.error()));
    auto resp = httpClient_.Do(ctx, std::move(*req));
    // A transport error counts as a receiver failure, and the newest failover event is reported
    // before the next attempt.
    if (!resp) {
      last = resp.error();
      failover_->RecordFailure("connection error: " + last.text());
      reportNewestEvent(ctx);
      continue;
    }
    // Both 200 and 202 mean accepted. The ack callback receives the ids in the same order as
    // attacks.
    if (resp->Status == 200 || resp->Status == 202) {
      failover_->RecordSuccess();
      std::shared_ptr<const BatchAckFn> ack;
      {
        std::lock_guard lock(ackMu_);
        ack = onBatchAck_;
      }
      if (ack && *ack) {
        std::vector<std::string> ids;
        ids.reserve(attacks.size());
        for (const auto& a : attacks) ids.push_back(a.ID);
        (*ack)(ids);
      }
      return {};
    }
    // Any other status becomes the last error and is retried. Only 5xx is reported to the failover
    // manager, so a 4xx leaves the active receiver as it is.
    last = core::Errorf("batch submission failed with status: {}", resp->Status);
    if (resp->Status >= 500)
      failover_->RecordFailure(fmt::format("server error: {}", resp->Status));
  }
  // Reached after kReceiverAttempts (3) failures. Only the error from the final attempt is kept.
  return core::Fail(
      core::Wrapf(last, "failed to send attacks after {} attempts", kReceiverAttempts));
}

core::Result<HeartbeatResponse> Client::Heartbeat(const core::Context& ctx,
                                                  const HeartbeatRequest& request) {
  // Encoded once, outside the loop, since each attempt hands newRequest its own copy of body.
  std::string body;
  try {
    body = EncodeHeartbeatRequest(request);
  } catch (const std::exception& e) {
    return core::Fail(core::Error::Wrap("failed to marshal heartbeat", core::Error(e.what())));
  }
  core::Error last;
  for (int attempt = 0; attempt < kReceiverAttempts; ++attempt) {
    auto req = newRequest("POST", receiverURL() + "/v1/agent/heartbeat", body);
    if (!req) return core::Fail(core::Error::Wrap("failed to create request", req.error()));
    auto resp = httpClient_.Do(ctx, std::move(*req));
    if (!resp) {
      // Unlike SendBatch, the transport error is wrapped here, and no failover event is reported.
      last = core::Error::Wrap("failed to send heartbeat", resp.error());
      failover_->RecordFailure("heartbeat connection error: " + resp.error().text());
      continue;
    }
    if (resp->Status == 200) {
      // The success is recorded before decoding, so even an undecodable 200 counts for the
      // receiver.
      failover_->RecordSuccess();
      // An answer that is not the record still means the receiver took the heartbeat.
      return DecodeHeartbeatResponse(resp->Body)
          .value_or(HeartbeatResponse{.OK = true, .ForceRelogin = false});
    }
    last = core::Errorf("heartbeat failed with status: {}", resp->Status);
    // As in SendBatch, only 5xx statuses count against the receiver.
    if (resp->Status >= 500) {
      failover_->RecordFailure(fmt::format("heartbeat server error: {}", resp->Status));
    }
  }
  return core::Fail(last);
}

// --- API requests ---

core::Result<std::string> Client::Register(const core::Context& ctx,
                                           const AgentRegisterRequest& request) {
  std::string body;
  try {
    body = EncodeRegisterRequest(request);
  } catch (const std::exception& e) {
    return core::Fail(core::Error::Wrap("failed to marshal request", core::Error(e.what())));
  }
  // Registration goes to the API, not the receiver, and is tried once.
  auto req = newRequest("POST", token_.APIURL + "/v1/agent/register", std::move(body));
  if (!req) return core::Fail(core::Error::Wrap("failed to create request", req.error()));
  auto resp = httpClient_.Do(ctx, std::move(*req));
  if (!resp) return core::Fail(core::Error::Wrap("failed to send request", resp.error()));
  // 401 is tested before the generic status check, so callers get ErrAuthFailed itself and not a
  // status error.
  if (resp->Status == 401) return core::Fail(ErrAuthFailed);
  if (resp->Status != 200 && resp->Status != 201) {
    return core::Fail(core::Errorf("registration failed with status: {}", resp->Status));
  }
  auto decoded = DecodeRegisterResponse(resp->Body);
  if (!decoded) {
    // The decode error is passed through detail::Redact with the token secret before it is
    // wrapped.
    return core::Fail(core::Error::Wrap("failed to decode response",
                                        detail::Redact(decoded.error(), token_.Secret)));
  }
  // Stored before returning, so later batches carry it as agent_id.
  SetAgentID(decoded->AgentID);
  return decoded->AgentID;
}

// The shared single GET for the API. Only status 200 is accepted, and a decode error is passed
// through Redact with the secret and then wrapped with the name in `what`.
template <typename T, typename Decode>
core::Result<T> Client::fetch(const core::Context& ctx, const std::string& url,
                              std::string_view what, Decode decode) {
  auto req = newRequest("GET", url, {});
  if (!req) return core::Fail(core::Error::Wrap("failed to create request", req.error()));
  auto resp = httpClient_.Do(ctx, std::move(*req));
  if (!resp) return core::Fail(core::Wrapf(resp.error(), "failed to fetch {}", what));
  if (resp->Status != 200) {
    return core::Fail(core::Errorf("failed to fetch {} with status: {}", what, resp->Status));
  }
  auto decoded = decode(resp->Body);
  if (!decoded) {
    return core::Fail(
        core::Wrapf(detail::Redact(decoded.error(), token_.Secret), "failed to decode {}", what));
  }
  return std::move(*decoded);
}

core::Result<std::vector<WhitelistEntry>> Client::GetWhitelist(const core::Context& ctx) {
  return fetch<std::vector<WhitelistEntry>>(ctx, token_.APIURL + "/v1/agent/whitelist", "whitelist",
                                            DecodeWhitelist);
}

core::Result<std::vector<AttackEntry>> Client::GetAttacks(const core::Context& ctx, int limit,
                                                          const std::string& ipFilter) {
  std::string url = token_.APIURL + "/v1/agent/attacks/list?limit=" + std::to_string(limit);
  if (!ipFilter.empty()) url += "&ip=" + queryValue(ipFilter);
  return fetch<std::vector<AttackEntry>>(ctx, url, "attacks", DecodeAttackEntries);
}

core::Result<std::vector<FleetBan>> Client::GetFleetBans(const core::Context& ctx,
                                                         std::optional<core::Time> since) {
  std::string url = token_.APIURL + "/v1/agent/fleet-bans";
  // Any time held by the optional is sent, so an optional holding the zero time still adds
  // ?since=.
  if (since) url += "?since=" + queryValue(FormatQueryTime(*since));
  return fetch<std::vector<FleetBan>>(ctx, url, "fleet bans", DecodeFleetBans);
}

core::Result<std::vector<ThreatEntry>> Client::GetThreatFeed(const core::Context& ctx,
                                                             core::Time since) {
  std::string url = token_.APIURL + "/v1/agent/threat-feed";
  // A default-constructed Time sends no since parameter, which asks for the feed without a lower
  // bound.
  if (since != core::Time{}) url += "?since=" + queryValue(FormatQueryTime(since));
  return fetch<std::vector<ThreatEntry>>(ctx, url, "threat feed", DecodeThreatFeed);
}

core::Result<std::vector<Agent>> Client::GetAgents(const core::Context& ctx) {
  return fetch<std::vector<Agent>>(ctx, token_.APIURL + "/v1/agent/fleet", "agents", DecodeAgents);
}

core::Result<AIInsights> Client::GetAIInsights(const core::Context& ctx) {
  return fetch<AIInsights>(ctx, token_.APIURL + "/v1/agent/ai/insights", "AI insights",
                           DecodeAIInsights);
}

core::Status Client::ApplyPermanentBan(const core::Context& ctx, const std::string& ip) {
  ordered_json j;
  j["ip"] = ip;
  // The body is the single-member object {"ip": ip}. Both 200 and 201 count as success.
  auto req = newRequest("POST", token_.APIURL + "/v1/agent/permanent-ban", detail::Dump(j));
  if (!req) return core::Fail(core::Error::Wrap("failed to create request", req.error()));
  auto resp = httpClient_.Do(ctx, std::move(*req));
  if (!resp) return core::Fail(core::Error::Wrap("failed to apply permanent ban", resp.error()));
  if (resp->Status != 200 && resp->Status != 201) {
    return core::Fail(core::Errorf("failed to apply permanent ban with status: {}", resp->Status));
  }
  return {};
}

core::Result<std::vector<FirewallRule>> Client::GetFirewallRules(const core::Context& ctx,
                                                                 const std::string& serverID) {
  std::string url = token_.APIURL + "/v1/agent/firewall/rules";
  if (!serverID.empty()) url += "?server_id=" + queryValue(serverID);
  return fetch<std::vector<FirewallRule>>(ctx, url, "firewall rules", DecodeFirewallRules);
}

// Written out rather than through fetch, because fetch treats every status other than 200 as an
// error and 403 must become an empty list here.
core::Result<std::vector<CustomBanner>> Client::GetBanners(const core::Context& ctx) {
  auto req = newRequest("GET", token_.APIURL + "/v1/agent/banners", {});
  if (!req) return core::Fail(core::Error::Wrap("failed to create request", req.error()));
  auto resp = httpClient_.Do(ctx, std::move(*req));
  if (!resp) return core::Fail(core::Error::Wrap("failed to fetch banners", resp.error()));
  if (resp->Status == 403) return std::vector<CustomBanner>{};
  if (resp->Status != 200) {
    return core::Fail(core::Errorf("failed to fetch banners with status: {}", resp->Status));
  }
  auto decoded = DecodeBanners(resp->Body);
  if (!decoded) {
    return core::Fail(core::Error::Wrap("failed to decode banners",
                                        detail::Redact(decoded.error(), token_.Secret)));
  }
  return std::move(*decoded);
}

}  // namespace mirelock::cloud
