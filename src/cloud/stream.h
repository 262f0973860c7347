// The agent's stream to the active receiver: one WebSocket connection on which the agent sends
// attacks, heartbeats, bans, status and answers, and the platform pushes commands that Listen
// dispatches to the command handler the agent installed.
//
// Connect dials <receiver>/v1/agent/stream (https -> wss, http -> ws) with the bearer secret,
// then challenges the platform to prove itself: it sends a fresh nonce and expects an
// auth_response signed by a "platform" certificate of the CA within the challenge time. When a
// CA key is in effect (the build's, or StreamSettings::ca_public_key), platform commands are
// acted on only after a valid answer on the current connection; until then, and after a failed
// check or a timeout, each command is refused with a log line and, when it carries a
// request_id, a failed command_response "platform not authenticated". Without a CA key (a
// development build) the outcome is only logged.
//
// Threads: the send operations, IsConnected and Close may be called from any thread at once;
// messages go out one at a time, in call order. Listen runs on one task thread of its own and
// calls the command handler there, except onUpgrade, onRunTest and onReconnect, which run on
// background tasks that the client owns (its destructor waits for them). Install the handler
// before Listen.
//
// Failures: the send operations return "not connected" while disconnected; otherwise they
// return once the message is queued on the connection, or the failure of an earlier write
// that closed it (a write that makes no progress for write_timeout closes it too); Connect returns
// ErrAuthFailed itself when the receiver refuses the handshake with 401, "failed to connect to
// WebSocket: <cause>" otherwise. A received message larger than MaxMessageBytes (after
// inflation) is refused like a read failure: the connection is dropped and dialled again. When
// a connection closes with messages still queued on it, one log line says how many of each
// type were never sent. Messages in log lines are cut to their first 4 KiB and their size; the
// secret never appears in a log line or an error text.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "attack/attack.h"
#include "cloud/client.h"
#include "cloud/failover.h"
#include "cloud/records.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/task_group.h"
#include "token/token.h"

namespace mirelock::net {
class IoRuntime;
class WebSocket;
}  // namespace mirelock::net

namespace mirelock::cloud {

inline constexpr std::string_view kStreamPath = "/v1/agent/stream";
inline constexpr int kReconnectAttempts = 5;

// The waits of the product; tests shorten them.
struct StreamSettings {
  core::Duration HandshakeTimeout = std::chrono::seconds(10);
  // Time the platform has to answer the authentication challenge.
  core::Duration AuthTimeout = std::chrono::seconds(10);
  // Read deadline set before every read, and how far each ping moves it.
  core::Duration ReadTimeout = std::chrono::seconds(30);
  core::Duration PongWriteTimeout = std::chrono::seconds(10);
  // Limit on one message write, so that a peer that stopped reading cannot hold a sender.
  core::Duration WriteTimeout = std::chrono::seconds(10);
  // reconnect waits (n - 1) * reconnect_step before attempt n.
  core::Duration ReconnectStep = std::chrono::seconds(2);
  // Listen's wait after a failed reconnect: starts here, doubles, never above backoff_max.
  core::Duration BackoffInitial = std::chrono::seconds(1);
  core::Duration BackoffMax = std::chrono::minutes(5);
  // Largest message taken from the platform, counted after decompression: room for the
  // longest whitelist, ban or rule list. A larger one is refused and the connection dropped.
  std::uint64_t MaxMessageBytes = std::uint64_t{4} << 20;
  // The time of the reconnect waits, the back-off and the challenge timer; null:
  // core::SystemClock(). Outlives the client. Read and write deadlines stay on real time: they
  // bound socket I/O.
  const core::Clock* Clock = nullptr;
  // CA certificates (PEM) trusted for wss:// instead of the system store.
  std::string TLSCAPEM;
  // Hexadecimal CA public key that checks auth_response; unset: the build's CA key.
  std::optional<std::string> CAPublicKey;
};

// Payloads of platform commands. Members a message lacks stay empty or zero.
struct FleetBanMessage {
  std::string Action;       // action
  std::string IP;           // ip
  std::string Reason;       // reason
  std::string Duration;     // duration
  std::string SourceAgent;  // source_agent
  std::string RequestID;    // request_id (optional)
};

struct FleetSyncBan {
  std::string IP;          // ip
  std::string Reason;      // reason
  bool Permanent = false;  // permanent
};

struct FleetSyncMessage {
  std::string FleetID;                    // fleet_id
  std::string FleetName;                  // fleet_name
  std::vector<FleetSyncBan> Bans;         // bans
  std::vector<WhitelistEntry> Whitelist;  // whitelist
};

struct FirewallRuleMessage {
  std::string ID;        // id
  std::string Action;    // action
  std::string Protocol;  // protocol
  // Optional members.
  std::string SourceIP;       // source_ip
  std::string DestinationIP;  // destination_ip
  int RemotePort = 0;         // remote_port
  int LocalPort = 0;          // local_port
  std::string Comment;        // comment
  bool IsActive = false;      // is_active
  std::string Source;         // source
};

struct RunTestRequest {
  std::vector<std::string> IPs;  // ips
  int Count = 0;                 // count
  int DurationSecs = 0;          // duration_secs
};

// What onPortsUpdate did, for its answer (members "ports", "listening", "failed").
struct PortsUpdated {
  int Ports = 0;      // ports of the new set (each once, every one a real port number)
  int Listening = 0;  // ports with a listener afterwards
  int Failed = 0;     // ports that could not be opened
};

// What onReportPorts returns; an absent list or map is sent as null.
struct PortsReport {
  std::optional<std::vector<int>> Active;            // trap_started
  std::optional<std::map<int, std::string>> Failed;  // trap_refused
};

// What the platform's commands do on the host; the agent implements every one. The stream
// client calls them on its listen task, except onUpgrade, onRunTest and onReconnect, which it
// runs on background tasks of its own. With a CA key in effect a command arrives only once the
// platform has proved itself on the current connection.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;

  virtual void onWhitelistUpdate(const std::vector<WhitelistEntry>& entries) = 0;
  virtual void onFleetBan(const FleetBanMessage& message) = 0;
  virtual void onConfigUpdate(const nlohmann::json& object) = 0;
  // The status report; also asked with "" after a successful unban or clear-all, for the push.
  virtual nlohmann::json onFirewallStatusRequest(const std::string& requestID) = 0;
  virtual void onFleetSync(const FleetSyncMessage& message) = 0;
  virtual core::Status onFirewallRuleAdd(const FirewallRuleMessage& rule) = 0;
  virtual core::Status onFirewallRuleModify(const FirewallRuleMessage& rule) = 0;
  virtual core::Status onFirewallRuleRemove(const std::string& ruleID) = 0;
  // How many duplicate rules went.
  virtual core::Result<int> onFirewallDeduplicate() = 0;
  virtual core::Status onUnban(const std::string& ip) = 0;
  // How many bans went.
  virtual core::Result<int> onClearAllBans() = 0;
  // An error is the answer's error text: the set was refused, or applied but not saved.
  virtual core::Result<PortsUpdated> onPortsUpdate(const std::vector<int>& ports) = 0;
  virtual void onRunTest(const RunTestRequest& request) = 0;
  virtual PortsReport onReportPorts() = 0;
  virtual void onBannersUpdate(const std::vector<CustomBanner>& banners) = 0;
  virtual std::optional<std::vector<CustomBanner>> onReportBanners() = 0;
  // Called once the answer is written; the agent shuts itself down.
  virtual void onExit(const std::string& reason) = 0;
  virtual void onUpgrade() = 0;
  virtual void onAttackAck(const std::vector<std::string>& ids) = 0;
  // After a reconnect: what the platform may have changed meanwhile is fetched again.
  virtual void onReconnect() = 0;
};

// A message type the platform sends, and whether it waits for the platform to have proved
// itself (when a CA key is in effect).
struct MessageType {
  std::string_view Type;
  bool NeedsAuthentication = true;
};

class StreamClient {
 public:
  // `runtime` must outlive the client.
  StreamClient(net::IoRuntime& runtime, token::Token token, StreamSettings settings = {});
  // Closes the connection and waits for the challenge timer and the background handlers.
  ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // May be null; then the token's receiver, fallback or API address is dialled.
  void SetFailoverManager(std::shared_ptr<FailoverManager> fm);
  void SetAgentID(std::string id);

  // The handler of the platform's commands; install it before Listen. `handler` must outlive
  // the client. Without one (null, the default) no command is carried out: most that carry a
  // request identifier are answered "<type> handler not registered", and exit closes the
  // connection.
  void SetCommandHandler(CommandHandler* handler);

  // Dials and starts the authentication challenge (whose failure is only logged).
  core::Status Connect(const core::Context& ctx);
  bool IsConnected() const;
  // Marks the client disconnected and closes the connection at once (no closing handshake).
  core::Status Close();
  // True once the platform answered this connection's challenge with a valid auth_response.
  bool PlatformAuthenticated() const;

  // Outbound messages: "not connected" while disconnected, else the result of queueing.
  core::Status SendAttack(const core::Context& ctx, const attack::Attack& attack);
  core::Status SendHeartbeat(const core::Context& ctx, core::Duration uptime, std::int64_t attacks,
                             std::int64_t bansActive, std::int64_t bansTotal, int portsNo,
                             const std::string& internalIP, const std::string& ipv6);
  core::Status SendVersionReport(const core::Context& ctx, const std::string& version);
  core::Status SendBan(const core::Context& ctx, const std::string& ip, const std::string& reason,
                       const std::string& duration, int port, const std::string& service);
  core::Status SendFirewallStatusPush(const core::Context& ctx, const nlohmann::json& status);

  // Reads and dispatches until ctx is done, reconnecting (with back-off) whenever the
  // connection is lost. Call after the first Connect, on a task thread of its own.
  void Listen(const core::Context& ctx);

  // One message as Listen handles it: decoded, then dispatched to the handler on the calling
  // thread. A message that is not a JSON object with a text `type`, or that is nested deeper
  // than 64 levels, is not dispatched; its decode error comes back (Listen logs it and drops
  // the connection).
  core::Status DispatchRaw(const std::string& raw);

  // Every message type that has a row in the dispatch table. Any other type is logged as
  // "Unknown message type: <type>" and not acted on.
  static std::vector<MessageType> MessageTypes();

  // Up to five Connect attempts, (n - 1) * reconnect_step apart; used by Listen. Returns ctx's
  // error when it ends during a wait, "failed to reconnect after 5 attempts" after five
  // failures.
  core::Status reconnect(const core::Context& ctx);

 private:
  // The dispatch table and its rows' handlers (dispatch.cpp).
  struct Dispatch;

  std::string baseURL() const;
  core::Status authenticateServer();
  void authTimerLoop(std::stop_token stop);
  // Replaces the challenge timer's deadline (none: stopped) and wakes its thread; mu_ held.
  void setAuthDeadlineLocked(std::optional<core::Clock::SteadyTime> deadline);
  // Writes one envelope on the current connection; requireConnected: the `connected` flag must
  // be set too (the public sends), else a connection object suffices (answers).
  // waitWritten: return once the message has been handed to the connection (answers to
  // commands, which the agent may follow by exiting), not once it is queued.
  core::Status writeMessage(const core::Context& ctx, std::string_view type,
                            const nlohmann::ordered_json& data, bool requireConnected,
                            bool waitWritten = false);
  // The same for an envelope already written out.
  core::Status writeText(const core::Context& ctx, std::string text, bool requireConnected,
                         bool waitWritten = false);
  void handleMessage(const std::string& type, const nlohmann::json* data, const std::string& raw);
  void handleAuthResponse(const nlohmann::json* data);
  void sendCommandResponse(const std::string& requestID, bool success,
                           const nlohmann::ordered_json& data, const std::string& errMsg);
  void sendFirewallRuleAck(const std::string& ruleID, const std::string& status,
                           const std::string& errorMsg);
  void spawn(std::function<void()> fn);
  // "[WS] " + line, with the secret masked should it ever appear.
  void wsLog(std::string line) const;
  // The same for head + a message's text, cut to its first kLogExcerptBytes and its size.
  void wsLog(std::string_view head, std::string_view text) const;
  void logLine(std::string line) const;
  // What a log line shows of a text that came from outside or may be long: the whole text up
  // to kLogExcerptBytes, else its first kLogExcerptBytes (never half a character), "..." and
  // the total size.
  static std::string logExcerpt(std::string_view text) { return logExcerpt(text, text.size()); }
  // The same for a text that stands for one of `size` bytes (the secret masked in it).
  static std::string logExcerpt(std::string_view text, std::size_t size);
  static constexpr std::size_t kLogExcerptBytes = 4096;
  // Logs, once, which queued messages the closed connection `conn` never sent.
  void reportUnsent(net::WebSocket& conn) const;

  net::IoRuntime& runtime_;
  const token::Token token_;
  const StreamSettings settings_;
  const core::Clock& clock_;
  const std::string caKeyText_;  // empty: development build, outcomes only logged

  mutable std::mutex mu_;
  std::shared_ptr<FailoverManager> failoverMgr_;  // guarded by mu_
  std::shared_ptr<net::WebSocket> conn_;          // guarded by mu_
  bool connected_ = false;                        // guarded by mu_
  std::string agentID_;                           // guarded by mu_
  std::string pendingAuthNonce_;                  // guarded by mu_
  // The challenge timer: its deadline, or none when stopped.
  std::optional<core::Clock::SteadyTime> authDeadline_;  // guarded by mu_
  bool authenticated_ = false;                           // guarded by mu_
  std::condition_variable_any authCv_;  // wakes the timer thread while it has no deadline
  // Ends the timer thread's sleep on the clock when the deadline changes; guarded by mu_.
  core::CancelSource* authWake_ = nullptr;

  std::atomic<std::uint32_t> reconnecting_{0};
  CommandHandler* commands_ = nullptr;  // written before Listen starts, then only read by it

  // Background handler tasks; joined by the destructor before the fields they use go away.
  core::TaskGroup background_;
  std::jthread authTimerThread_;
};

}  // namespace mirelock::cloud
