// A local stand-in for the management platform, for tests and the demo. One server on one
// loopback port speaks the platform's side of every interface under one base address B (the
// addresses that MIRELOCK_PLATFORM_URL=B derives): the REST API at B, the receivers eu02,
// us-east and asia at B/receivers/<id> (and at B itself, where an agent without a receiver
// sends), the enrolment WebSocket B/v1/register, infrastructure addresses, CVE signatures,
// version and release download, and the four address echo services. Plain HTTP, or TLS with a
// certificate made at start.
//
// It keeps everything that arrives, in order, and lets its owner script the platform: push a
// message to the connected agent, answer an endpoint with another status or body, drop the
// stream, choose how the challenge and attacks are answered.
//
//   Simulator sim;                       // 127.0.0.1, port 0, plain HTTP
//   ASSERT_TRUE(sim.Start());
//   setenv("MIRELOCK_PLATFORM_URL", sim.BaseURL().c_str(), 1);
//   ... the agent runs ...
//   auto hb = sim.WaitForMessage("heartbeat", 10s);
//   sim.Push("unban", {{"request_id", "r1"}, {"ip_address", "203.0.113.7"}});
//   auto answer = sim.WaitForMessage("command_response", 10s);
//
// Under /_sim/ a small HTTP control API offers the same to scripts (see ControlRoutes in the
// README); "/" is a read-only page of what arrived.
//
// Threads: every method is safe from any thread; the server runs on threads of its own.
// Waits take a time limit and return nullopt when it passes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace mirelock::platformsim {

// How the stream answers the agent's auth_challenge.
enum class AuthMode {
  kSign,          // auth_response signed by the "platform" certificate of the simulator's CA
  kNotSupported,  // auth_not_supported
  kSilent,        // no answer
  kBadSignature,  // auth_response whose signature does not verify
};

// How the stream acknowledges attack messages.
enum class AckMode {
  kImmediate,  // attack_ack at once; attacks read while one is written are named together
  kDelayed,    // after Options::ack_delay
  kNever,
};

// What the release download serves.
enum class ReleaseKind {
  kSigned,              // the release content with a valid trailer
  kUnsigned,            // the content alone
  kTampered,            // a valid trailer over content that was changed afterwards
  kExpiredCertificate,  // a trailer whose release certificate expired yesterday
  kWrongPurpose,        // a trailer whose certificate has the purpose "platform"
};

std::string_view Name(AuthMode m);
std::string_view Name(AckMode m);
std::string_view Name(ReleaseKind k);
std::optional<AuthMode> ParseAuthMode(std::string_view text);
std::optional<AckMode> ParseAckMode(std::string_view text);
std::optional<ReleaseKind> ParseReleaseKind(std::string_view text);

struct Options {
  // A loopback address only ("127.0.0.1", "::1", "localhost"); anything else is refused.
  std::string Host = "127.0.0.1";
  std::uint16_t Port = 0;
  // HTTPS/WSS with a server certificate for 127.0.0.1, ::1 and localhost, issued at start by
  // a CA of the simulator's own (TlsCaPem()).
  bool TLS = false;
  // The bearer secret that authenticated endpoints accept; enrolment hands it out as
  // agent_token. Empty: any request is accepted, with or without a credential.
  std::string Secret = "sim-secret";
  // Assigned by registration and enrolment; also the agent_id of auth_response.
  std::string AgentID = "sim-agent-0001";
  std::string ServerID = "sim-server-0001";
  std::string CompanyID = "sim-company";
  // The code enrolment accepts (compared after removing "-" and upper-casing both); empty
  // accepts any non-empty code.
  std::string RegistrationCode{};
  AuthMode Auth = AuthMode::kSign;
  AckMode Ack = AckMode::kImmediate;
  std::chrono::milliseconds AckDelay{2000};
  // Every stream connection is pinged this often, as the platform does, so that an agent's
  // 30 s read deadline never passes on a quiet stream; 0: never.
  std::chrono::milliseconds PingInterval{10000};
  // The version endpoint's answer.
  std::string Version = "1.87";
  // Content of the release file (before its trailer); a short placeholder when empty.
  std::string ReleaseContent{};
  ReleaseKind Release = ReleaseKind::kSigned;
  // The CA's Ed25519 private key (its seed) as 64 hexadecimal digits, so that a test can build
  // an agent that trusts this simulator; empty: a fresh key made at start.
  std::string CAPrivateKey{};
  // The address the echo services report; empty: the caller's own address.
  std::string EchoIP{};
  // The infrastructure endpoint's protected_ips.
  std::vector<std::string> ProtectedIPs = {"198.51.100.250"};
  // Server threads.
  int Threads = 2;
};

// One thing that arrived: an HTTP request, a stream or enrolment connection opening or
// closing, or one WebSocket message from the agent.
struct Arrival {
  std::uint64_t Seq = 0;  // 1, 2, 3, ... in arrival order
  std::chrono::system_clock::time_point Time;
  // "http", "stream" (the agent's stream) or "register" (the enrolment WebSocket).
  std::string Channel;
  // "connect" and "disconnect" for a WebSocket opening and ending; a stream or enrolment
  // message's `type`; "" for plain HTTP.
  std::string Type;
  // The receiver addressed through B/receivers/<id> ("" for B itself).
  std::string Receiver;
  std::string Method;    // HTTP method ("GET" for a WebSocket opening); "" for messages
  std::string Path;      // as requested, without the query
  std::string Endpoint;  // path without the /receivers/<id> prefix
  std::string Query;     // without '?'
  // Request headers (HTTP, WebSocket opening); empty for messages.
  std::vector<std::pair<std::string, std::string>> Headers;
  // Request body or message text.
  std::string Body;
  // body parsed as JSON; null when it is not JSON.
  nlohmann::json JSON;
  // Status answered (HTTP, 101 or the refusal for a WebSocket opening); 0 for messages.
  int Status = 0;
  // Identifies the WebSocket connection ("" for plain HTTP).
  std::uint64_t Connection = 0;

  std::optional<std::string> Header(std::string_view name) const;
  nlohmann::json ToJson() const;
};

// A scripted answer for an endpoint. On HTTP endpoints the status and body replace the normal
// answer; on WebSocket endpoints a status other than 101 refuses the opening handshake with
// that status, and on the enrolment endpoint a body replaces the registration reply.
struct Override {
  int Status = 200;
  // Replaces the body (HTTP) or the registration reply; nullopt keeps the normal body.
  std::optional<std::string> Body{};
  std::string ContentType = "application/json";
  // Accept and read the request, never answer (until the client gives up or Stop()).
  bool Silent = false;
  // Used for the next `times` requests only, then removed; 0 = until cleared.
  int Times = 0;
};

class Simulator {
 public:
  explicit Simulator(Options options = {});
  // Stop().
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Makes the keys and certificates and starts listening. Fails for a host that is not
  // loopback, a port that cannot be bound, or a second call.
  core::Status Start();
  // Closes every connection and joins the server threads. Idempotent.
  void Stop();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" ("https://" with TLS; IPv6 hosts in brackets): the base B.
  std::string BaseURL() const;
  // B + "/receivers/" + id.
  std::string ReceiverURL(std::string_view id) const;
  // The simulator's Ed25519 CA public key, 64 hexadecimal digits: what a test build of the
  // agent trusts (MIRELOCK_CA_PUBLIC_KEY).
  std::string CAPublicKeyHex() const;
  // With TLS: the PEM certificate of the CA that issued the server certificate.
  std::string TlsCaPem() const;
  // The release file as served for `kind`.
  std::string ReleaseBytes(ReleaseKind kind) const;

  // Scripted answers. `method` "" matches any method; a `path` ending in "*" matches every
  // path that begins with the rest. The newest matching override wins. Paths are the full
  // request path, receiver prefix included ("/receivers/us-east/v1/agent/attacks").
  void SetResponse(std::string method, std::string path, Override answer);
  // Shorthand: answer every request under B/receivers/<id>/ with `status` (WebSocket
  // openings refused with it).
  void SetReceiverStatus(std::string_view id, int status);
  void ClearResponses();

  void SetAuthMode(AuthMode mode);
  void SetAckMode(AckMode mode, std::chrono::milliseconds delay = std::chrono::milliseconds(2000));
  void SetRelease(ReleaseKind kind);
  // The version endpoint's answer from now on.
  void SetVersion(std::string version);

  // Sends one text message to every open stream connection; returns how many got it. A
  // stream counts as open once the server has completed its opening handshake (after its
  // "connect" arrival): WaitForOpenStreams before pushing to a client that just dialled.
  std::size_t Push(std::string_view message);
  // {"type": type, "data": data}.
  std::size_t Push(std::string_view type, const nlohmann::json& data);
  // Drops every open stream connection at once (no closing handshake); returns how many.
  std::size_t DropStreams();
  std::size_t OpenStreams() const;
  bool WaitForOpenStreams(std::size_t n, std::chrono::milliseconds timeout) const;

  std::vector<Arrival> Arrivals() const;
  // The first arrival after `after_seq` that `match` accepts, waiting up to `timeout`.
  std::optional<Arrival> WaitFor(const std::function<bool(const Arrival&)>& match,
                                 std::chrono::milliseconds timeout,
                                 std::uint64_t after_seq = 0) const;
  // A stream message of this type from the agent.
  std::optional<Arrival> WaitForMessage(std::string_view type, std::chrono::milliseconds timeout,
                                        std::uint64_t after_seq = 0) const;
  // An HTTP request to `endpoint` (receiver prefix removed); `method` "" for any.
  std::optional<Arrival> WaitForRequest(std::string_view method, std::string_view endpoint,
                                        std::chrono::milliseconds timeout,
                                        std::uint64_t after_seq = 0) const;
  // The seq of the newest arrival (0 when none): a starting point for the waits.
  std::uint64_t LastSeq() const;
  void ClearArrivals();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// SIGINT and SIGTERM, caught from construction on (so that a signal sent as soon as the
// simulator has printed its address is not lost) until destruction.
class TerminationSignals {
 public:
  TerminationSignals();
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Blocks until one of the signals arrives; returns its number.
  int Wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirelock::platformsim
