// The stream connection: dial, the platform's authentication challenge, outbound messages,
// reconnect attempts and the listen loop. Dispatch of what arrives is in dispatch.cpp.
#include "cloud/stream.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "attack/attack_json.h"
#include "core/json.h"
#include "core/log.h"
#include "net/websocket.h"
#include "signing/signing.h"

namespace mirelock::cloud {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// https -> wss and http -> ws on the first characters only; anything else is kept as it is.
std::string streamURL(const std::string& base) {
  std::string url;
  if (base.starts_with("https")) {
    url = "wss" + base.substr(5);
  } else if (base.starts_with("http")) {
    url = "ws" + base.substr(4);
  } else {
    url = base;
  }
  return url + std::string(kStreamPath);
}

std::string envelopeText(std::string_view type, const ordered_json& data) {
  ordered_json env = ordered_json::object();
  env["type"] = type;
  env["data"] = data;
  return env.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

StreamClient::StreamClient(net::IoRuntime& runtime, token::Token token, StreamSettings settings)
    : runtime_(runtime),
      token_(std::move(token)),
      settings_(std::move(settings)),
      clock_(core::OrSystem(settings_.Clock)),
      caKeyText_(settings_.CAPublicKey ? *settings_.CAPublicKey
                                       : std::string(signing::CAPublicKey())),
      authTimerThread_([this](std::stop_token stop) { authTimerLoop(std::move(stop)); }) {}

StreamClient::~StreamClient() {
  std::shared_ptr<net::WebSocket> conn;
  {
    std::lock_guard lock(mu_);
    connected_ = false;
    conn = conn_;
  }
  if (conn) {
    (void)conn->Close();
    reportUnsent(*conn);
  }
  background_.Stop();
  authTimerThread_.request_stop();
  {
    std::lock_guard lock(mu_);
    setAuthDeadlineLocked(std::nullopt);
  }
}

void StreamClient::SetFailoverManager(std::shared_ptr<FailoverManager> fm) {
  std::lock_guard lock(mu_);
  failoverMgr_ = std::move(fm);
}

void StreamClient::SetAgentID(std::string id) {
  std::lock_guard lock(mu_);
  agentID_ = std::move(id);
}

void StreamClient::SetCommandHandler(CommandHandler* handler) { commands_ = handler; }

void StreamClient::wsLog(std::string line) const { logLine("[WS] " + std::move(line)); }

std::string StreamClient::logExcerpt(std::string_view text, std::size_t size) {
  if (text.size() <= kLogExcerptBytes) return std::string(text);
  std::size_t cut = kLogExcerptBytes;
  // Back to the start of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", text.substr(0, cut), size);
}

void StreamClient::wsLog(std::string_view head, std::string_view text) const {
  // Masked before the cut, so that the cut cannot leave part of the secret in the clear.
  const std::size_t size = text.size();
  std::string masked;
  if (!token_.Secret.empty() && text.find(token_.Secret) != std::string_view::npos) {
    masked = core::MaskSecret(std::string(text), token_.Secret);
    text = masked;
  }
  std::string line = "[WS] ";
  line += head;
  line += logExcerpt(text, size);
  logLine(std::move(line));
}

void StreamClient::reportUnsent(net::WebSocket& conn) const {
  const std::vector<std::string> unsent = conn.TakeUnsent();
  if (unsent.empty()) return;
  // Every envelope this client writes begins with its type.
  constexpr std::string_view kHead = R"({"type":")";
  std::vector<std::pair<std::string_view, int>> counts;  // in order of first appearance
  for (const std::string& text : unsent) {
    std::string_view type = "unknown";
    if (std::string_view(text).starts_with(kHead)) {
      const std::size_t end = text.find('"', kHead.size());
      if (end != std::string::npos)
        type = std::string_view(text).substr(kHead.size(), end - kHead.size());
    }
    auto it =
        std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == type; });
    if (it == counts.end()) {
      counts.emplace_back(type, 1);
    } else {
      ++it->second;
    }
  }
  std::string kinds;
  for (const auto& [type, n] : counts) {
    if (!kinds.empty()) kinds += ", ";
    kinds += fmt::format("{} {}", n, type);
  }
  logLine(fmt::format("Warning: stream connection closed with {} queued message{} unsent ({})",
                      unsent.size(), unsent.size() == 1 ? "" : "s", kinds));
}

void StreamClient::logLine(std::string line) const {
  core::Log(core::MaskSecret(std::move(line), token_.Secret));
}

std::string StreamClient::baseURL() const {
  std::shared_ptr<FailoverManager> fm;
  {
    std::lock_guard lock(mu_);
    fm = failoverMgr_;
  }
  if (fm) return fm->GetActiveReceiverURL();
  if (!token_.ReceiverURL.empty()) return token_.ReceiverURL;
  if (!token_.FallbackURL.empty()) return token_.FallbackURL;
  return token_.APIURL;
}

core::Status StreamClient::Connect(const core::Context& ctx) {
  const std::string url = streamURL(baseURL());

  net::WebSocketOptions opts;
  opts.Headers.Add("Authorization", "Bearer " + token_.Secret);
  opts.HandshakeTimeout = settings_.HandshakeTimeout;
  opts.ReadBufferBytes = 4096;
  opts.WriteBufferBytes = 4096;
  opts.Compression = true;
  opts.CAPEM = settings_.TLSCAPEM;
  opts.MaxMessageBytes = settings_.MaxMessageBytes;
  opts.PingReadExtension = settings_.ReadTimeout;
  opts.PongWriteTimeout = settings_.PongWriteTimeout;
  // Sends return once queued, so the write limit is kept by the connection: a peer that stops
  // reading for that long loses the connection, and the next send learns of it.
  opts.WriteStallTimeout = settings_.WriteTimeout;

  wsLog("WS CONNECT dialing " + url);
  auto ws = std::make_shared<net::WebSocket>(runtime_, std::move(opts));
  if (auto st = ws->Dial(ctx, url); !st) {
    wsLog("WS CONNECT failed: " + st.error().text());
    if (core::Is(st.error(), net::ErrHandshakeUnauthorized) || ws->HandshakeStatus() == 401) {
      return core::Fail(ErrAuthFailed);
    }
    core::Error cause = st.error();
    if (!token_.Secret.empty() && cause.text().find(token_.Secret) != std::string::npos) {
      cause = core::Error(core::MaskSecret(cause.text(), token_.Secret));
    }
    return core::Fail(core::Error::Wrap("failed to connect to WebSocket", cause));
  }

  std::shared_ptr<net::WebSocket> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::move(conn_);
    conn_ = ws;
    connected_ = true;
    authenticated_ = false;
  }
  // Released outside the lock: closing waits for the reactor.
  if (previous) {
    (void)previous->Close();
    reportUnsent(*previous);
    previous.reset();
  }
  wsLog("WS CONNECT established to " + url);

  if (auto st = authenticateServer(); !st) {
    logLine("Platform authentication skipped: " + st.error().text());
  }
  return {};
}

core::Status StreamClient::authenticateServer() {
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return core::Fail(
        core::Error::Wrap("failed to generate nonce", core::Error("secure random source failed")));
  }
  const std::string nonce = signing::EncodeHex(raw);

  std::shared_ptr<net::WebSocket> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
    // Pending before the write, so that an answer racing the write finds it.
    pendingAuthNonce_ = nonce;
  }
  ordered_json data = ordered_json::object();
  data["nonce"] = nonce;
  const std::string text = envelopeText("auth_challenge", data);
  core::Status st =
      conn ? conn->Write(core::Context::Background().WithTimeout(settings_.WriteTimeout), text)
           : core::Status(core::Fail("not connected"));
  if (!st) return core::Fail(core::Error::Wrap("failed to send auth challenge", st.error()));
  wsLog("WS AUTH sent auth_challenge (nonce=" + nonce.substr(0, 16) + "...)");

  {
    std::lock_guard lock(mu_);
    // A timer still running from an earlier connection is replaced.
    setAuthDeadlineLocked(core::SaturatedAdd(clock_.Steady(), settings_.AuthTimeout));
  }
  return {};
}

void StreamClient::setAuthDeadlineLocked(std::optional<core::Clock::SteadyTime> deadline) {
  authDeadline_ = deadline;
  if (authWake_ != nullptr) authWake_->Cancel();
  authCv_.notify_all();
}

void StreamClient::authTimerLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!authDeadline_) {
      authCv_.wait(lock, stop, [&] { return authDeadline_.has_value(); });
      continue;
    }
    const auto deadline = *authDeadline_;
    // The sleep is on the client's clock, outside the lock; a new deadline (a new challenge, an
    // answer, the destructor) cancels it.
    core::CancelSource wake{core::Context(stop)};
    authWake_ = &wake;
    lock.unlock();
    const bool reached = clock_.SleepUntil(wake.context(), deadline);
    lock.lock();
    authWake_ = nullptr;
    if (!reached || stop.stop_requested() || authDeadline_ != std::optional(deadline)) {
      continue;  // stopped, or replaced by a new challenge
    }
    authDeadline_.reset();
    std::string nonce = std::exchange(pendingAuthNonce_, {});
    if (!nonce.empty()) {
      lock.unlock();
      logLine(fmt::format("Platform authentication timed out (no auth_response within {})",
                          core::FormatDuration(settings_.AuthTimeout)));
      lock.lock();
    }
  }
}

bool StreamClient::IsConnected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

bool StreamClient::PlatformAuthenticated() const {
  std::lock_guard lock(mu_);
  return authenticated_;
}

core::Status StreamClient::Close() {
  std::shared_ptr<net::WebSocket> conn;
  {
    std::lock_guard lock(mu_);
    wsLog("WS CLOSE disconnecting");
    connected_ = false;
    conn = conn_;
  }
  if (!conn) return {};
  core::Status st = conn->Close();
  reportUnsent(*conn);
  return st;
}

core::Status StreamClient::writeMessage(const core::Context& ctx, std::string_view type,
                                        const ordered_json& data, bool requireConnected,
                                        bool waitWritten) {
  return writeText(ctx, envelopeText(type, data), requireConnected, waitWritten);
}

core::Status StreamClient::writeText(const core::Context& ctx, std::string text,
                                     bool requireConnected, bool waitWritten) {
  std::shared_ptr<net::WebSocket> conn;
  {
    std::lock_guard lock(mu_);
    if ((requireConnected && !connected_) || !conn_) return core::Fail("not connected");
    conn = conn_;
  }
  wsLog(">>> SEND: ", text);
  // The connection queues concurrent writes and sends them whole, one after another, in call
  // order; the send returns once the message is queued (waiting, within the write limit, only
  // while the queue is full). A write that fails closes the connection: this send or a later
  // one reports it, and the records stay unsynced in the store until acknowledged.
  const core::Context wctx = ctx.WithTimeout(settings_.WriteTimeout);
  if (waitWritten) return conn->WriteOwned(wctx, std::move(text));
  return conn->Send(wctx, std::move(text));
}

core::Status StreamClient::SendAttack(const core::Context& ctx, const attack::Attack& attack) {
  std::string agentID;
  {
    std::lock_guard lock(mu_);
    if (!connected_ || !conn_) return core::Fail("not connected");
    agentID = agentID_;
  }
  // The envelope is built around the record in place: one object, written out once.
  ordered_json env = ordered_json::object();
  env["type"] = "attack";
  ordered_json& data = env["data"] = ordered_json::object();
  data["agent_id"] = std::move(agentID);
  attack::AppendAttackJSON(attack, data);
  return writeText(ctx, env.dump(-1, ' ', false, json::error_handler_t::replace), true);
}

core::Status StreamClient::SendHeartbeat(const core::Context& ctx, core::Duration uptime,
                                         std::int64_t attacks, std::int64_t bansActive,
                                         std::int64_t bansTotal, int portsNo,
                                         const std::string& internalIP, const std::string& ipv6) {
  std::string agentID;
  {
    std::lock_guard lock(mu_);
    agentID = agentID_;
  }
  json m = json::object();  // a key/value map: written in ascending key order
  m["agent_id"] = agentID;
  m["uptime"] = std::chrono::duration_cast<std::chrono::seconds>(uptime).count();
  m["attacks_total"] = attacks;
  m["bans_active"] = bansActive;
  m["bans_total"] = bansTotal;
  m["ports_no"] = portsNo;
  if (!internalIP.empty()) m["internal_ip"] = internalIP;
  if (!ipv6.empty()) m["ipv6"] = ipv6;
  return writeMessage(ctx, "heartbeat", ordered_json(m), true);
}

core::Status StreamClient::SendVersionReport(const core::Context& ctx, const std::string& version) {
  std::string agentID;
  {
    std::lock_guard lock(mu_);
    agentID = agentID_;
  }
  ordered_json data = ordered_json::object();
  data["agent_id"] = agentID;
  data["version"] = version;
  return writeMessage(ctx, "version_report", data, true);
}

core::Status StreamClient::SendBan(const core::Context& ctx, const std::string& ip,
                                   const std::string& reason, const std::string& duration, int port,
                                   const std::string& service) {
  json m = json::object();
  m["ip"] = ip;
  m["reason"] = reason;
  m["duration"] = duration;
  m["port"] = port;
  m["service"] = service;
  return writeMessage(ctx, "ban", ordered_json(m), true);
}

core::Status StreamClient::SendFirewallStatusPush(const core::Context& ctx, const json& status) {
  return writeMessage(ctx, "firewall_status_push", ordered_json(status), true);
}

void StreamClient::sendFirewallRuleAck(const std::string& ruleID, const std::string& status,
                                       const std::string& errorMsg) {
  json m = json::object();
  m["rule_id"] = ruleID;
  m["status"] = status;
  if (!errorMsg.empty()) m["error"] = errorMsg;
  (void)writeMessage(core::Context::Background(), "firewall_rule_ack", ordered_json(m), true, true);
}

void StreamClient::sendCommandResponse(const std::string& requestID, bool success,
                                       const ordered_json& data, const std::string& errMsg) {
  if (requestID.empty()) return;
  // The members in ascending order, as every map-built object.
  ordered_json m = ordered_json::object();
  m["data"] = data;
  m["error"] = errMsg;
  m["request_id"] = requestID;
  m["success"] = success;
  (void)writeMessage(core::Context::Background(), "command_response", m, false, true);
}

core::Status StreamClient::reconnect(const core::Context& ctx) {
  wsLog(fmt::format("WS RECONNECT starting ({} attempts)", kReconnectAttempts));
  for (int n = 1; n <= kReconnectAttempts; ++n) {
    const auto wait = settings_.ReconnectStep * (n - 1);
    if (wait > core::Duration::zero() && !clock_.SleepFor(ctx, wait)) return ctx.Err();
    if (auto st = ctx.Err(); !st) return st;
    wsLog(fmt::format("WS RECONNECT attempt {}/{}", n, kReconnectAttempts));
    auto st = Connect(ctx);
    std::shared_ptr<FailoverManager> fm;
    {
      std::lock_guard lock(mu_);
      fm = failoverMgr_;
    }
    if (st) {
      logLine("Reconnected to WebSocket");
      if (fm) fm->RecordSuccess();
      return {};
    }
    if (fm) fm->RecordFailure("websocket reconnect failed: " + st.error().text());
  }
  return core::Fail(fmt::format("failed to reconnect after {} attempts", kReconnectAttempts));
}

// The handlers take no Context; the destructor waits for them.
void StreamClient::spawn(std::function<void()> fn) {
  background_.Spawn(core::Context::Background(),
                    [fn = std::move(fn)](const core::Context&) { fn(); });
}

void StreamClient::Listen(const core::Context& ctx) {
  core::Duration backoff = settings_.BackoffInitial;
  while (!ctx.Done()) {
    if (!IsConnected()) {
      wsLog("WS LISTEN not connected, attempting reconnect (backoff: " +
            core::FormatDuration(backoff) + ")");
      if (auto st = reconnect(ctx); !st) {
        logLine(fmt::format("WebSocket reconnect failed: {} (retry in {})", st.error().text(),
                            core::FormatDuration(backoff)));
        if (!clock_.SleepFor(ctx, backoff)) return;
        backoff = std::min(backoff * 2, settings_.BackoffMax);
        continue;
      }
      logLine("WebSocket reconnected successfully");
      if (commands_ != nullptr) {
        std::uint32_t expected = 0;
        if (reconnecting_.compare_exchange_strong(expected, 1)) {
          spawn([this] {
            struct Reset {
              std::atomic<std::uint32_t>& Flag;
              ~Reset() { Flag.exchange(0); }
            } reset{reconnecting_};
            commands_->onReconnect();
          });
        } else {
          wsLog("WS LISTEN reconnect refresh still running, not started again");
        }
      }
      backoff = settings_.BackoffInitial;
    }

    std::shared_ptr<net::WebSocket> conn;
    {
      std::lock_guard lock(mu_);
      conn = conn_;
    }
    if (!conn) {
      std::lock_guard lock(mu_);
      connected_ = false;
      continue;
    }
    conn->SetReadDeadline(std::chrono::steady_clock::now() + settings_.ReadTimeout);
    auto msg = conn->Read(ctx);
    if (ctx.Done()) return;
    const core::Status st = msg ? DispatchRaw(msg->Data) : core::Status(core::Fail(msg.error()));
    if (!st) {
      logLine("WebSocket read error: " + st.error().text());
      {
        std::lock_guard lock(mu_);
        // Only the connection that failed: a Connect in between has installed a new one.
        if (conn_ == conn) connected_ = false;
      }
      // A message that did not decode leaves the connection open until the reconnect
      // replaces it; that reports what it drops.
      reportUnsent(*conn);
    }
  }
}

core::Status StreamClient::DispatchRaw(const std::string& raw) {
  // No message of the platform comes near this depth; a deeper document would exhaust the
  // stack of whatever copies or prints it, so it is refused like text that is not JSON.
  constexpr int kMaxDepth = 64;
  bool tooDeep = false;
  const json parsed = json::parse(
      raw,
      [&tooDeep](int depth, json::parse_event_t, json&) {
        if (depth <= kMaxDepth) return true;
        tooDeep = true;
        return false;  // nothing deeper is kept
      },
      /*allow_exceptions=*/false);
  if (tooDeep) return core::Fail(fmt::format("message nested deeper than {} levels", kMaxDepth));
  if (parsed.is_discarded()) return core::Fail("invalid character in message: not JSON");
  auto type = core::json::Decode(
      [&] { return core::json::Get<std::string>(core::json::Object(parsed, "message"), "type"); });
  if (!type) return core::Fail(type.error());
  auto d = parsed.find("data");
  handleMessage(*type, d == parsed.end() ? nullptr : &*d, raw);
  return {};
}

}  // namespace mirelock::cloud
