// The stream client against a real loopback WebSocket server playing the platform.
#include "cloud/stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <thread>

#include "cloud/stream_support.h"
#include "net/io_runtime.h"
#include "platform_sim.h"
#include "support/manual_clock.h"
#include "support/null_commands.h"
#include "support/tcp_probe.h"
#include "support/wait.h"
#include "support/ws_frames.h"

namespace mirelock::cloud {
namespace {

using namespace std::chrono_literals;
using streamtest::Clock;
using streamtest::Gate;
using streamtest::Platform;
using streamtest::PlatformKeys;
using streamtest::ReceiveJSON;
using streamtest::TimedLog;
using testing::WsServer;
using json = nlohmann::json;

// The credential behind every token in these tests. TearDown fails any test whose log holds it,
// and the log-cutting test places it across the cut so that even its first 6 bytes must stay out
// of the log.
constexpr char kSecret[] = "Str3am-S3cret-Value";
// Upper bound on every wait for a session, a message or a log line. Each wait returns as soon as
// its condition holds, so a passing test never sits out the full 20 s.
constexpr auto kWait = 20s;

// Records whether an unban reached the handler.
struct UnbanWatch : testing::NullCommands {
  // Atomic because the client can set it while handling an unban on the listen thread, while the
  // test reads it on its own thread.
  std::atomic<bool> Called{false};
  core::Status onUnban(const std::string&) override {
    Called = true;
    return {};
  }
};

// Connect dials the receiver URL in preference to the API URL (see
// ConnectPrefersFailoverThenReceiverThenFallbackThenAPI), so the fixed API address here is not the
// one dialled.
token::Token TokenFor(const std::string& receiver) {
  return token::NewFromSecret(kSecret, "http://127.0.0.1:1", receiver);
}

// Short waits for tests; no CA key unless the test sets one.
StreamSettings TestSettings() {
  // A 60 s AuthTimeout keeps the challenge timer quiet in tests that never answer it. The
  // reconnect test drops sleeps of exactly this length as the challenge timer's own.
  StreamSettings s;
  s.AuthTimeout = 60s;
  // Attempt n of a round waits (n-1) steps first: with 50 ms that is 0, 50, 100, 150 and 200 ms
  // over five attempts.
  s.ReconnectStep = 50ms;
  // The back-off between rounds starts at 100 ms and doubles up to 400 ms, giving 100, 200, 400,
  // 400 and so on.
  s.BackoffInitial = 100ms;
  s.BackoffMax = 400ms;
  // With no CA key, a check of the platform's answer is logged as failed but commands still run
  // (WithoutCAKeyTheOutcomeIsOnlyLogged).
  s.CAPublicKey = "";
  return s;
}

attack::Attack SampleAttack(int n) {
  attack::Attack a;
  // A fixed prefix plus a 12-digit number, so each n gives a distinct ID of the same length. For
  // example, n = 5 ends in "100000000005". ConcurrentSendersDeliverEveryMessageWhole counts
  // distinct IDs on the strength of this.
  a.ID = "00000000-0000-4000-8000-" + std::to_string(100000000000 + n);
  a.Timestamp = core::Now();
  a.SourceIP = "203.0.113.7";
  a.SourcePort = 40000 + n;
  a.TargetPort = 22;
  a.Service = "SSH";
  a.AttackType = "brute_force";
  a.PayloadHex = "726f6f74";
  a.PayloadASCII = "root";
  a.PayloadSize = 4;
  a.Duration = 1.5;
  return a;
}

// Fixture shared by every stream test. Members are destroyed in reverse order, so runtime_ shuts
// down while log_'s capture is still installed and log_ can still record lines written during the
// shutdown.
class StreamTest : public ::testing::Test {
 protected:
  // Runs after every test, failed ones included. all() also holds lines removed by Clear(), so a
  // secret logged before a Clear is still caught.
  void TearDown() override {
    // Whatever happened, the credential never reached a log line.
    EXPECT_EQ(log_.all().find(kSecret), std::string::npos) << log_.all();
  }

  // Connects `client` and returns the platform's session with the challenge read; *nonce gets
  // the challenge's nonce.
  WsServer::Session ConnectAndChallenge(StreamClient& client, Platform& platform,
                                        std::string* nonce = nullptr) {
    // Returns the session by value, so the checks use EXPECT: gtest's ASSERT macros can only be
    // used in functions that return void.
    auto st = client.Connect(core::Context::Background());
    EXPECT_TRUE(st) << st.error().text();
    auto s = platform.NextSession(kWait);
    EXPECT_TRUE(s.has_value());
    json ch = ReceiveJSON(*s, kWait);
    // The client speaks first: its opening message challenges the platform, which must then answer
    // with a signed auth_response.
    EXPECT_EQ(ch.value("type", ""), "auth_challenge") << ch.dump();
    // The nonce is empty if the challenge lacks one, and the length and hex checks in
    // NonceIsFreshPerConnection would then fail.
    if (nonce != nullptr) *nonce = ch["data"].value("nonce", "");
    return *s;
  }

  // Captures every log line from construction on; the tests wait on and count its lines.
  TimedLog log_;
  net::IoRuntime runtime_{2};
};

// ---------------------------------------------------------------------------------------------
// Connect

TEST_F(StreamTest, ConnectRewritesTheSchemeAndSendsOnlyTheBearerHeader) {
  // Two platforms, plain and TLS. Each serves several cases, so its handshake list and session
  // queue grow from case to case.
  Platform plain;
  WsServer::Options tlsOpts;
  tlsOpts.TLS = true;
  Platform tls(tlsOpts);
  const std::string plainHostPort = plain.server().url("").substr(5);  // 127.0.0.1:<port>
  const std::string tlsHostPort = tls.server().url("").substr(6);      // localhost:<port>

  struct Case {
    std::string Base;
    streamtest::Platform* Platform;
    std::string Dialled;
    std::string Target;
  };
  // http becomes ws and https becomes wss, and a base path is kept in front of /v1/agent/stream. A
  // base that is already ws or wss is used unchanged.
  const std::vector<Case> cases = {
      {"http://" + plainHostPort, &plain, "ws://" + plainHostPort + "/v1/agent/stream",
       "/v1/agent/stream"},
      {"http://" + plainHostPort + "/base", &plain,
       "ws://" + plainHostPort + "/base/v1/agent/stream", "/base/v1/agent/stream"},
      {"https://" + tlsHostPort, &tls, "wss://" + tlsHostPort + "/v1/agent/stream",
       "/v1/agent/stream"},
      // Neither prefix: used as it stands, the path appended.
      {"ws://" + plainHostPort, &plain, "ws://" + plainHostPort + "/v1/agent/stream",
       "/v1/agent/stream"},
      {"wss://" + tlsHostPort, &tls, "wss://" + tlsHostPort + "/v1/agent/stream",
       "/v1/agent/stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Base);
    StreamSettings settings = TestSettings();
    // Set for every case so that the wss cases can verify the TLS server's certificate. Only those
    // cases reach a TLS server.
    settings.TLSCAPEM = tls.server().ca_pem();
    StreamClient client(runtime_, TokenFor(c.Base), settings);
    // Records how many handshakes the platform had seen, so that at(before) picks this case's
    // handshake. For example, the fourth case is the third on the plain server and reads at(2).
    const std::size_t before = c.Platform->server().handshakes().size();
    ASSERT_TRUE(client.Connect(core::Context::Background()));
    EXPECT_TRUE(client.IsConnected());
    EXPECT_GE(log_.Count("[WS] WS CONNECT dialing " + c.Dialled), 1u);
    EXPECT_GE(log_.Count("[WS] WS CONNECT established to " + c.Dialled), 1u);
    auto hs = c.Platform->server().handshakes().at(before);
    EXPECT_EQ(hs.Target, c.Target);
    EXPECT_EQ(hs.Header("Authorization"), std::string("Bearer ") + kSecret);
    EXPECT_NE(hs.AgreedExtensions.find("permessage-deflate"), std::string::npos);
    // Header names are lowercased before comparing, since HTTP header names are case-insensitive.
    // Anything besides the WebSocket protocol headers and Authorization fails the case.
    for (const auto& [name, value] : hs.Headers) {
      std::string n = name;
      for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const bool protocol = n == "host" || n == "upgrade" || n == "connection" ||
                            n.starts_with("sec-websocket-") || n == "authorization";
      EXPECT_TRUE(protocol) << "unexpected header " << name;
    }
    if (c.Platform == &tls) {
      EXPECT_EQ(hs.ALPNOffered, std::vector<std::string>{"http/1.1"});
    }
    // Takes this connection's session off the queue. Otherwise the next case on the same platform
    // would pop this one instead of its own.
    auto s = c.Platform->NextSession(kWait);
    ASSERT_TRUE(s);
    EXPECT_EQ(ReceiveJSON(*s, kWait).value("type", ""), "auth_challenge");
    (void)client.Close();
  }
}

TEST_F(StreamTest, ConnectPrefersFailoverThenReceiverThenFallbackThenAPI) {
  Platform platform;
  const std::string good = platform.base();
  // A port from FreePort on which nothing is served here, so a connection to it fails.
  const std::string bad = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  struct Case {
    std::string Receiver, Fallback, API;
  };
  // Each case leaves exactly one address good: the receiver (with fallback and API bad), then the
  // fallback alone, then the API alone. A success shows the preferred non-empty address was used.
  for (const auto& c : std::vector<Case>{{good, bad, bad}, {"", good, bad}, {"", "", good}}) {
    token::Token t = token::NewFromSecret(kSecret, c.API, c.Receiver);
    t.FallbackURL = c.Fallback;
    StreamClient client(runtime_, t, TestSettings());
    auto st = client.Connect(core::Context::Background());
    EXPECT_TRUE(st) << c.Receiver << "|" << c.Fallback << "|" << c.API << ": "
                    << (st ? "" : st.error().text());
  }
  // With a failover manager, its active receiver wins over the credential's addresses.
  FailoverSettings fs;
  // An empty receiver list. The manager's token has a good receiver and a bad API, while the
  // client's own token below has only bad addresses, so the second Connect can succeed only
  // through the manager.
  fs.Receivers = std::vector<ReceiverInfo>{};
  auto fm = std::make_shared<FailoverManager>(token::NewFromSecret(kSecret, bad, good),
                                              net::NewCurlTransport(), fs);
  StreamClient client(runtime_, token::NewFromSecret(kSecret, bad, bad), TestSettings());
  ASSERT_FALSE(client.Connect(core::Context::Background()));
  client.SetFailoverManager(fm);
  auto st = client.Connect(core::Context::Background());
  EXPECT_TRUE(st) << st.error().text();
}

TEST_F(StreamTest, RefusedHandshakes) {
  struct Case {
    int Status;
    bool AuthFailed;
  };
  // Only 401 maps to ErrAuthFailed, with exactly that error's text. 403 and 500 give the generic
  // connect error, whose text begins with the "failed to connect" prefix.
  for (const auto& c : std::vector<Case>{{401, true}, {403, false}, {500, false}}) {
    SCOPED_TRACE(c.Status);
    WsServer::Options o;
    o.RefuseStatus = c.Status;
    WsServer server(o);
    std::string base = server.url("");
    // Same ws to http rewrite as Platform::base, done by hand because this server is not wrapped
    // in a Platform.
    base.replace(0, 2, "http");
    StreamClient client(runtime_, TokenFor(base), TestSettings());
    auto st = client.Connect(core::Context::Background());
    ASSERT_FALSE(st);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(core::Is(st.error(), ErrAuthFailed), c.AuthFailed) << st.error().text();
    if (c.AuthFailed) {
      EXPECT_EQ(st.error().text(), ErrAuthFailed.text());
    } else {
      EXPECT_TRUE(st.error().text().starts_with("failed to connect to WebSocket: "))
          << st.error().text();
    }
    EXPECT_EQ(st.error().text().find(kSecret), std::string::npos);
    EXPECT_GE(log_.Count("[WS] WS CONNECT failed: "), 1u);
  }
}

TEST_F(StreamTest, SendsWhileDisconnectedGiveNotConnected) {
  Platform platform;
  StreamClient client(runtime_, TokenFor(platform.base()), TestSettings());
  // Runs every send kind once and returns all the statuses, so each can be checked in each of the
  // three states.
  auto all = [&] {
    const core::Context ctx;
    return std::vector<core::Status>{
        client.SendAttack(ctx, SampleAttack(1)),
        client.SendHeartbeat(ctx, 5s, 1, 2, 3, 4, "", ""),
        client.SendVersionReport(ctx, "1.87"),
        client.SendBan(ctx, "203.0.113.9", "scan", "1h", 22, "SSH"),
        client.SendFirewallStatusPush(ctx, json{{"a", 1}}),
    };
  };
  for (const auto& st : all()) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "not connected");
  }
  // Once connected, all five sends succeed even though the platform has not authenticated: the
  // authentication check governs only incoming commands.
  ConnectAndChallenge(client, platform);
  for (const auto& st : all()) EXPECT_TRUE(st);
  ASSERT_TRUE(client.Close());
  EXPECT_FALSE(client.IsConnected());
  EXPECT_GE(log_.Count("[WS] WS CLOSE disconnecting"), 1u);
  // After Close the client is back to "not connected", as it was before the first Connect.
  for (const auto& st : all()) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "not connected");
  }
}

// ---------------------------------------------------------------------------------------------
// Outbound messages

TEST_F(StreamTest, OutboundMessagesCarryExactlyTheirMembers) {
  Platform platform;
  StreamClient client(runtime_, TokenFor(platform.base()), TestSettings());
  // The quotes must come out escaped as \" in every message that carries agent_id.
  client.SetAgentID("agent-\"quoted\"");
  auto s = ConnectAndChallenge(client, platform);
  const core::Context ctx;

  // 3723500 ms gives "uptime":3723, cut to whole seconds. With both address strings empty the data
  // has six members, and the keys come out in sorted order.
  ASSERT_TRUE(client.SendHeartbeat(ctx, 3723500ms, 10, 2, 7, 12, "", ""));
  auto raw = s.Receive(kWait);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"({"type":"heartbeat","data":{"agent_id":"agent-\"quoted\"","attacks_total":10,)"
                  R"("bans_active":2,"bans_total":7,"ports_no":12,"uptime":3723}})");
  EXPECT_GE(log_.Count("[WS] >>> SEND: " + *raw), 1u);

  ASSERT_TRUE(client.SendHeartbeat(ctx, 1s, 0, 0, 0, 0, "10.0.0.5", "2001:db8::5"));
  json hb = ReceiveJSON(s, kWait);
  // Eight members: internal_ip and ipv6 appear only when non-empty, which adds two to the six
  // above.
  EXPECT_EQ(hb["data"].size(), 8u) << hb.dump();
  EXPECT_EQ(hb["data"]["internal_ip"], "10.0.0.5");
  EXPECT_EQ(hb["data"]["ipv6"], "2001:db8::5");

  ASSERT_TRUE(client.SendVersionReport(ctx, "1.87 \"beta\""));
  EXPECT_EQ(*s.Receive(kWait), R"({"type":"version_report","data":{"agent_id":"agent-\"quoted\"",)"
                               R"("version":"1.87 \"beta\""}})");

  // A ban carries no agent_id. Its data members appear in sorted key order, whatever order the
  // arguments were given in.
  ASSERT_TRUE(client.SendBan(ctx, "203.0.113.9", "port scan", "24h0m0s", 3389, "RDP"));
  EXPECT_EQ(*s.Receive(kWait), R"({"type":"ban","data":{"duration":"24h0m0s","ip":"203.0.113.9",)"
                               R"("port":3389,"reason":"port scan","service":"RDP"}})");

  // The pushed object's keys come out sorted ("backend" before "rules"), as nlohmann::json's
  // default object type keeps them.
  ASSERT_TRUE(client.SendFirewallStatusPush(ctx, json{{"rules", 3}, {"backend", "nftables"}}));
  EXPECT_EQ(*s.Receive(kWait),
            R"({"type":"firewall_status_push","data":{"backend":"nftables","rules":3}})");

  const attack::Attack a = SampleAttack(5);
  ASSERT_TRUE(client.SendAttack(ctx, a));
  raw = s.Receive(kWait);
  ASSERT_TRUE(raw);
  // The client puts agent_id first and then the record's members. substr(1) drops the record's
  // opening brace, whose closing brace then closes data, and the added "}" closes the message.
  const std::string record = attack::MarshalAttack(a);  // {"id":...}
  EXPECT_EQ(*raw,
            R"({"type":"attack","data":{"agent_id":"agent-\"quoted\"",)" + record.substr(1) + "}");
}

TEST_F(StreamTest, ConcurrentSendersDeliverEveryMessageWhole) {
  Platform platform;
  StreamClient client(runtime_, TokenFor(platform.base()), TestSettings());
  client.SetAgentID("agent-1");
  auto s = ConnectAndChallenge(client, platform);
  // 600 messages in all. i % 3 == 0 holds for 50 of each thread's 150 i values, giving 200
  // heartbeats and 400 attacks. t * 1000 + i keeps every attack ID distinct, since i < 1000.
  constexpr int kThreads = 4, kEach = 150;
  std::atomic<int> failures{0};
  {
    // The jthreads join when this block ends, so every send has returned before failures is read.
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const core::Context ctx;
          core::Status st = (i % 3 == 0) ? client.SendHeartbeat(ctx, 1s, i, 0, 0, 0, "", "")
                                         : client.SendAttack(ctx, SampleAttack(t * 1000 + i));
          if (!st) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  std::set<std::string> ids;
  int heartbeats = 0;
  for (int n = 0; n < kThreads * kEach; ++n) {
    json m = ReceiveJSON(s, kWait);
    // Interleaved frames from two senders would not parse as JSON, and ReceiveJSON would then
    // return null, so each message must be a whole object.
    ASSERT_TRUE(m.is_object()) << "message " << n;
    if (m["type"] == "attack") {
      ids.insert(m["data"]["id"].get<std::string>());
    } else {
      EXPECT_EQ(m["type"], "heartbeat");
      ++heartbeats;
    }
  }
  EXPECT_EQ(heartbeats, kThreads * 50);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * 100));
}

// ---------------------------------------------------------------------------------------------
// Authentication challenge

class ChallengeTest : public StreamTest {
 protected:
  // Trusts this test's CA, so answers are actually verified and a failed check refuses commands.
  StreamSettings WithKey() {
    StreamSettings s = TestSettings();
    s.CAPublicKey = keys_.CAHex;
    return s;
  }
  // A fresh CA and platform key for each test; Response signs with the platform key and attaches
  // its certificate.
  PlatformKeys keys_;
};

TEST_F(ChallengeTest, NonceIsFreshPerConnection) {
  Platform platform;
  StreamClient client(runtime_, TokenFor(platform.base()), WithKey());
  std::string n1, n2;
  // A second Connect on the same client opens a new connection, which gets a new challenge.
  ConnectAndChallenge(client, platform, &n1);
  ConnectAndChallenge(client, platform, &n2);
  // 64 lowercase hex characters per nonce. The log shows only the first 16, followed by "...".
  EXPECT_EQ(n1.size(), 64u);
  EXPECT_EQ(n1.find_first_not_of("0123456789abcdef"), std::string::npos) << n1;
  EXPECT_NE(n1, n2);
  EXPECT_GE(log_.Count("[WS] WS AUTH sent auth_challenge (nonce=" + n1.substr(0, 16) + "...)"), 1u);
}

TEST_F(ChallengeTest, Answers) {
  // Its certificate is signed by a CA the client was never given.
  PlatformKeys other;  // a CA the client does not trust
  struct Case {
    std::string Name;
    std::function<std::string(const std::string& nonce)> Answer;
    std::string LogLine;
    bool Authenticated;
  };
  // The other pair's platform key, which keys_.Cert does not certify, so its signature fails
  // against that certificate.
  const signing::Key wrongKey = other.Platform.PrivateKey;
  // A "release" certificate issued by the trusted CA.
  PlatformKeys wrongPurpose = keys_;
  wrongPurpose.Cert = *signing::IssueCertificate("release-key", keys_.Platform.PublicKey, "release",
                                                 signing::UnixNow() + 3600, keys_.CA.PrivateKey);
  PlatformKeys expired = keys_;
  expired.Cert = *signing::IssueCertificate("old", keys_.Platform.PublicKey, "platform",
                                            signing::UnixNow() - 10, keys_.CA.PrivateKey);
  // The "other nonce" answer signs a nonce of 64 'a' characters instead of the one sent. The
  // "undecodable" answer gives timestamp as a string, so the response cannot be parsed at all.
  const std::vector<Case> cases = {
      {"valid", [&](const std::string& n) { return keys_.Response(n); },
       "[WS] WS AUTH platform authenticated (cert=platform-test)", true},
      {"signed by another key",
       [&](const std::string& n) { return keys_.Response(n, "agent-1", 1, &wrongKey); },
       "Platform authentication failed: platform signature verification failed", false},
      {"other nonce", [&](const std::string&) { return keys_.Response(std::string(64, 'a')); },
       "Platform authentication failed: platform signature verification failed", false},
      {"untrusted CA", [&](const std::string& n) { return other.Response(n); },
       "Platform authentication failed: certificate CA signature is invalid", false},
      {"release certificate", [&](const std::string& n) { return wrongPurpose.Response(n); },
       "Platform authentication failed: certificate purpose mismatch: expected \"platform\", "
       "got \"release\"",
       false},
      {"expired", [&](const std::string& n) { return expired.Response(n); },
       "Platform authentication failed: certificate has expired", false},
      {"undecodable",
       [&](const std::string&) {
         return std::string(R"({"type":"auth_response","data":{"timestamp":"soon"}})");
       },
       "Failed to parse auth_response: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new platform and client for each case, so each case has its own pending challenge.
    Platform platform;
    StreamClient client(runtime_, TokenFor(platform.base()), WithKey());
    std::string nonce;
    auto s = ConnectAndChallenge(client, platform, &nonce);
    // Listen runs until the jthread's stop token is signalled, which is how the Context built from
    // st is cancelled.
    std::jthread listen([&](std::stop_token st) { client.Listen(core::Context(st)); });
    ASSERT_TRUE(s.Send(c.Answer(nonce)));
    ASSERT_TRUE(log_.WaitFor(c.LogLine)) << log_.all();
    EXPECT_EQ(client.PlatformAuthenticated(), c.Authenticated);
    // A second answer finds no challenge pending.
    ASSERT_TRUE(s.Send(keys_.Response(nonce)));
    ASSERT_TRUE(log_.WaitFor("Received auth_response but no pending auth challenge"));
    EXPECT_EQ(client.PlatformAuthenticated(), c.Authenticated);
    listen.request_stop();
    (void)client.Close();
    listen.join();
    // Without this, the next case's WaitFor would be satisfied at once by this case's "no pending
    // auth challenge" line.
    log_.Clear();
  }
}

TEST_F(ChallengeTest, TimeoutIsLoggedOnceAndTheConnectionKeepsWorking) {
  Platform platform;
  // The client's timers sleep on this clock, so the challenge timer moves only when the test
  // advances it.
  testing::ManualClock clock;
  StreamSettings settings = WithKey();
  settings.AuthTimeout = 100ms;
  settings.Clock = &clock;
  StreamClient client(runtime_, TokenFor(platform.base()), settings);
  std::string nonce;
  auto s = ConnectAndChallenge(client, platform, &nonce);
  std::jthread listen([&](std::stop_token st) { client.Listen(core::Context(st)); });
  // Waits until the challenge timer sleeps on the clock, so that the advances below count against
  // it.
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the challenge timer
  // 99 ms is one short of the 100 ms timeout. The extra 1 ms then reaches it exactly and fires the
  // timer.
  clock.Advance(99ms);
  EXPECT_FALSE(log_.WaitFor("Platform authentication timed out", 1, 50ms)) << "timed out early";
  clock.Advance(1ms);
  ASSERT_TRUE(log_.WaitFor("Platform authentication timed out (no auth_response within 100ms)"));
  // The timeout only marks the platform unauthenticated; the connection keeps carrying messages.
  ASSERT_TRUE(client.SendVersionReport(core::Context(), "1.87"));
  EXPECT_EQ(ReceiveJSON(s, kWait).value("type", ""), "version_report");
  // A correct answer arriving after the timeout finds no pending challenge, and the client stays
  // unauthenticated.
  ASSERT_TRUE(s.Send(keys_.Response(nonce)));
  ASSERT_TRUE(log_.WaitFor("Received auth_response but no pending auth challenge"));
  EXPECT_FALSE(client.PlatformAuthenticated());
  EXPECT_EQ(log_.Count("Platform authentication timed out"), 1u);
  listen.request_stop();
  (void)client.Close();
}

TEST_F(ChallengeTest, AnswersStopTheTimer) {
  // Both answers must cancel the challenge timer: a valid response, and the platform saying it
  // does not support the challenge.
  for (std::string answer : {"auth_response", "auth_not_supported"}) {
    SCOPED_TRACE(answer);
    Platform platform;
    testing::ManualClock clock;
    StreamSettings settings = WithKey();
    settings.AuthTimeout = 200ms;
    settings.Clock = &clock;
    StreamClient client(runtime_, TokenFor(platform.base()), settings);
    std::string nonce;
    auto s = ConnectAndChallenge(client, platform, &nonce);
    std::jthread listen([&](std::stop_token st) { client.Listen(core::Context(st)); });
    ASSERT_TRUE(s.Send(answer == "auth_response" ? keys_.Response(nonce)
                                                 : R"({"type":"auth_not_supported"})"));
    // The client has read the answer; its timer, started at t=0, would be due at t=200 ms.
    ASSERT_TRUE(log_.WaitFor("<<< RECV: "));
    // A second client challenged later and never answered: once its timer has reported, the
    // first client's (had it still been running, due a step earlier) would have too.
    Platform other;
    StreamClient control(runtime_, TokenFor(other.base()), settings);
    // Worked timeline: at t=100 the control client is challenged, due at t=300. At t=200 the first
    // timer would fire if still armed. At t=300 the control fires. So a single timeout line means
    // the first timer was stopped.
    clock.Advance(100ms);
    ConnectAndChallenge(control, other);
    clock.Advance(100ms);
    ASSERT_TRUE(clock.WaitForSleepers(1));  // the control's timer, still ahead
    clock.Advance(100ms);
    ASSERT_TRUE(log_.WaitFor("Platform authentication timed out"));
    EXPECT_EQ(log_.Count("Platform authentication timed out"), 1u) << log_.all();
    listen.request_stop();
    (void)client.Close();
    listen.join();
    log_.Clear();
  }
}

TEST_F(ChallengeTest, CommandsAreRefusedUntilThePlatformHasAuthenticated) {
  Platform platform;
  StreamClient client(runtime_, TokenFor(platform.base()), WithKey());
  std::vector<std::string> calls;
  std::mutex mu;
  auto record = [&](std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  };
  // Each call is recorded under mu, since these methods run on the listen thread while the test
  // reads calls.
  struct Commands : testing::NullCommands {
    std::function<void(std::string)> Record;
    core::Status onUnban(const std::string& ip) override {
      Record("unban " + ip);
      return {};
    }
    void onAttackAck(const std::vector<std::string>& ids) override {
      Record("ack " + std::to_string(ids.size()));
    }
    void onExit(const std::string& r) override { Record("exit " + r); }
  } commands;
  commands.Record = record;
  client.SetCommandHandler(&commands);
  std::string nonce;
  auto s = ConnectAndChallenge(client, platform, &nonce);
  std::jthread listen([&](std::stop_token st) { client.Listen(core::Context(st)); });

  // Refused before authentication: the platform gets a command_response with success false, data
  // null and the error text, echoing request_id r1.
  ASSERT_TRUE(s.Send(R"({"type":"unban","data":{"request_id":"r1","ip_address":"203.0.113.5"}})"));
  json answer = ReceiveJSON(s, kWait);
  EXPECT_EQ(answer, json::parse(R"({"type":"command_response","data":{"data":null,
      "error":"platform not authenticated","request_id":"r1","success":false}})"));
  // attack_ack gets no reply. exit is answered with its request_id r2, while the refusal is
  // logged.
  ASSERT_TRUE(s.Send(R"({"type":"attack_ack","data":{"ids":["a","b"]}})"));
  ASSERT_TRUE(s.Send(R"({"type":"exit","data":{"request_id":"r2"}})"));
  EXPECT_EQ(ReceiveJSON(s, kWait)["data"]["request_id"], "r2");
  // heartbeat_ack is not a command, so it is received without being refused.
  ASSERT_TRUE(s.Send(R"({"type":"heartbeat_ack","data":{}})"));
  ASSERT_TRUE(log_.WaitFor("Refused exit from platform: platform not authenticated"));
  EXPECT_EQ(log_.Count("Refused unban from platform: platform not authenticated"), 1u);
  EXPECT_EQ(log_.Count("Refused attack_ack from platform: platform not authenticated"), 1u);
  ASSERT_TRUE(log_.WaitFor("<<< RECV: {\"type\":\"heartbeat_ack\""));
  EXPECT_EQ(log_.Count("Refused heartbeat_ack"), 0u);
  {
    // No handler method ran for any of the refused commands.
    std::lock_guard lock(mu);
    EXPECT_TRUE(calls.empty());
  }

  // Once the platform has proved itself, the same commands are carried out.
  ASSERT_TRUE(s.Send(keys_.Response(nonce)));
  ASSERT_TRUE(s.Send(R"({"type":"attack_ack","data":{"ids":["a","b"]}})"));
  ASSERT_TRUE(s.Send(R"({"type":"unban","data":{"request_id":"r3","ip_address":"203.0.113.5"}})"));
  answer = ReceiveJSON(s, kWait);
  EXPECT_EQ(answer["data"]["success"], true) << answer.dump();
  EXPECT_TRUE(client.PlatformAuthenticated());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(calls, (std::vector<std::string>{"ack 2", "unban 203.0.113.5"}));
  }

  // A new connection must prove itself again.
  ConnectAndChallenge(client, platform);
  EXPECT_FALSE(client.PlatformAuthenticated());
  listen.request_stop();
  (void)client.Close();
}

TEST_F(ChallengeTest, FailedOrTimedOutChecksKeepRefusing) {
  for (bool timeout : {false, true}) {
    SCOPED_TRACE(timeout ? "timeout" : "bad signature");
    Platform platform;
    StreamSettings settings = WithKey();
    // 50 ms of real time, since no manual clock is set. The bad-signature case keeps the 60 s
    // timeout.
    if (timeout) settings.AuthTimeout = 50ms;
    StreamClient client(runtime_, TokenFor(platform.base()), settings);
    UnbanWatch commands;
    client.SetCommandHandler(&commands);
    std::string nonce;
    auto s = ConnectAndChallenge(client, platform, &nonce);
    std::jthread listen([&](std::stop_token st) { client.Listen(core::Context(st)); });
    if (timeout) {
      ASSERT_TRUE(log_.WaitFor("Platform authentication timed out"));
    } else {
      // Signed with the CA's private key, which is not the key the certificate certifies, so
      // verification fails.
      ASSERT_TRUE(s.Send(keys_.Response(nonce, "agent-1", 1, &keys_.CA.PrivateKey)));
      ASSERT_TRUE(log_.WaitFor("Platform authentication failed: "));
    }
    ASSERT_TRUE(
        s.Send(R"({"type":"unban","data":{"request_id":"r1","ip_address":"203.0.113.5"}})"));
    EXPECT_EQ(ReceiveJSON(s, kWait)["data"]["error"], "platform not authenticated");
    EXPECT_FALSE(commands.Called);
    listen.request_stop();
    (void)client.Close();
    listen.join();
    log_.Clear();
  }
}

// No CA key is set. The check still runs and logs the failure, but refuses nothing.
TEST_F(ChallengeTest, WithoutCAKeyTheOutcomeIsOnlyLogged) {
  Platform platform;
  StreamClient client(runtime_, TokenFor(platform.base()), TestSettings());
  UnbanWatch commands;
  client.SetCommandHandler(&commands);
  std::string nonce;
  auto s = ConnectAndChallenge(client, platform, &nonce);
  std::jthread listen([&](std::stop_token st) { client.Listen(core::Context(st)); });
  ASSERT_TRUE(s.Send(keys_.Response(nonce)));
  ASSERT_TRUE(log_.WaitFor(
      "Platform authentication failed: no CA public key embedded (development build)"));
  ASSERT_TRUE(s.Send(R"({"type":"unban","data":{"request_id":"r1","ip_address":"203.0.113.5"}})"));
  // Without a CA key the unban succeeds and reaches the handler despite the failed check.
  EXPECT_EQ(ReceiveJSON(s, kWait)["data"]["success"], true);
  EXPECT_TRUE(commands.Called);
  listen.request_stop();
  (void)client.Close();
}

// ---------------------------------------------------------------------------------------------
// Reconnect and the listen loop

TEST_F(StreamTest, ReconnectWaitsBetweenAttemptsAndGivesUpAfterFive) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  testing::ManualClock clock;
  // Every sleep returns at once and is recorded, so the five attempts run without real waiting.
  clock.SetAutoAdvance(true);
  StreamSettings settings = TestSettings();
  settings.ReconnectStep = 100ms;
  settings.Clock = &clock;
  StreamClient client(runtime_, TokenFor(refused), settings);
  auto st = client.reconnect(core::Context());
  ASSERT_FALSE(st);
  // Five attempts, each logged as n/5. The round then fails with the attempt count in its text.
  EXPECT_EQ(st.error().text(), "failed to reconnect after 5 attempts");
  EXPECT_EQ(log_.Count("[WS] WS RECONNECT starting (5 attempts)"), 1u);
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(log_.Count("[WS] WS RECONNECT attempt " + std::to_string(n) + "/5"), 1u) << n;
  }
  // (n - 1) steps before attempt n, none before the first nor after the last.
  EXPECT_EQ(clock.Sleeps(), (std::vector<core::Duration>{100ms, 200ms, 300ms, 400ms}));
}

TEST_F(StreamTest, ReconnectCancelledDuringTheWaitBeforeTheThirdAttempt) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  testing::ManualClock clock;
  StreamSettings settings = TestSettings();
  // With 2 s steps, the wait before attempt 2 is 2 s and the wait before attempt 3 is 4 s.
  settings.ReconnectStep = 2s;
  settings.Clock = &clock;
  StreamClient client(runtime_, TokenFor(refused), settings);
  core::CancelSource cancel;
  std::jthread driver([&] {
    // The wait before the second attempt passes; the one before the third is cancelled.
    if (!clock.AdvanceToNextWake()) return;
    if (log_.WaitFor("[WS] WS CONNECT failed: ", 2)) cancel.Cancel();
  });
  auto st = client.reconnect(cancel.context());
  ASSERT_FALSE(st);
  // A cancelled reconnect returns the context's own cancellation error, not the attempt-count
  // error.
  EXPECT_EQ(st.error().text(), cancel.context().Err().error().text());
  EXPECT_EQ(log_.Count("[WS] WS RECONNECT attempt "), 2u);
  // The clock never reached the end of the 4 s wait: the cancellation ended it.
  EXPECT_EQ(clock.Sleeps(), (std::vector<core::Duration>{2s, 4s}));
}

TEST_F(StreamTest, DroppedStreamIsReconnectedWithWaitsAndOnReconnectRunsOnce) {
  Platform platform;
  // Sits between the client and the platform, so new connections can be refused while the stream
  // is down without stopping the server.
  Gate gate(platform.server().port());
  // The waits pass at once and are recorded.
  testing::ManualClock clock;
  clock.SetAutoAdvance(true);
  StreamSettings settings = TestSettings();
  settings.Clock = &clock;
  StreamClient client(runtime_, TokenFor("http://127.0.0.1:" + std::to_string(gate.port())),
                      settings);
  std::atomic<int> reconnects{0};
  std::mutex mu;
  std::condition_variable_any cv;
  bool release = false;
  struct Commands : testing::NullCommands {
    std::function<void()> Fn;
    void onReconnect() override { Fn(); }
  } commands;
  // Counts each start of onReconnect, then blocks for up to 30 s until released. This lets the
  // test show a later reconnect while the handler is still running.
  commands.Fn = [&] {
    ++reconnects;
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return release; });
  };
  client.SetCommandHandler(&commands);
  auto s = ConnectAndChallenge(client, platform);
  std::jthread listen([&](std::stop_token st) { client.Listen(core::Context(st)); });

  // The stream drops while the receiver refuses: three rounds of five attempts fail.
  gate.SetOpen(false);
  // Drop ends the stream while the gate refuses, so every attempt's handshake fails.
  s.Drop();
  ASSERT_TRUE(log_.WaitFor("WebSocket read error: "));
  // Back-off lines run 100, 200, 400, 400, so a second 400 ms line means three rounds have failed
  // and a fourth has begun.
  ASSERT_TRUE(
      log_.WaitFor("[WS] WS LISTEN not connected, attempting reconnect (backoff: 400ms)", 2));
  gate.SetOpen(true);
  ASSERT_TRUE(log_.WaitFor("WebSocket reconnected successfully"));
  auto s2 = platform.NextSession(kWait);
  ASSERT_TRUE(s2);
  EXPECT_EQ(ReceiveJSON(*s2, kWait).value("type", ""), "auth_challenge");
  ASSERT_TRUE(testing::WaitFor([&] { return reconnects == 1; }));
  EXPECT_TRUE(client.IsConnected());

  // Back-off between rounds: 100ms, doubled, capped at 400ms.
  EXPECT_EQ(log_.Count("attempting reconnect (backoff: 100ms)"), 1u) << log_.all();
  EXPECT_EQ(log_.Count("attempting reconnect (backoff: 200ms)"), 1u);
  EXPECT_GE(log_.Count("attempting reconnect (backoff: 400ms)"), 2u);
  EXPECT_EQ(log_.Count("attempting reconnect (backoff: 800ms)"), 0u);
  EXPECT_EQ(log_.Count("WebSocket reconnect failed: failed to reconnect after 5 attempts (retry "
                       "in 100ms)"),
            1u);
  // Each round's attempts are spaced 0, 50, 100, 150, 200 ms, and the back-off follows the
  // round (the challenge timer's waits of a minute aside).
  std::vector<core::Duration> waits;
  for (core::Duration d : clock.Sleeps()) {
    // Sleeps equal to AuthTimeout (60 s) are the challenge timers. Dropping them leaves the
    // reconnect waits.
    if (d != settings.AuthTimeout) waits.push_back(d);
  }
  // Three rounds: within each, attempt waits of 50 to 200 ms (ReconnectStep × (n-1)), followed by
  // that round's back-off of 100, then 200, then 400 ms.
  const std::vector<core::Duration> firstRounds = {50ms, 100ms, 150ms, 200ms, 100ms,
                                                   50ms, 100ms, 150ms, 200ms, 200ms,
                                                   50ms, 100ms, 150ms, 200ms, 400ms};
  ASSERT_GE(waits.size(), firstRounds.size());
  EXPECT_EQ(std::vector(waits.begin(), waits.begin() + firstRounds.size()), firstRounds);
  EXPECT_EQ(log_.Count("Reconnected to WebSocket"), 1u);

  // A second drop while onReconnect still runs reconnects without starting it again.
  // The listen loop logs the reconnect before it decides about the handler: wait for the
  // decision, or the release below could race it.
  s2->Drop();
  // The listen loop logs the reconnect before deciding about the handler. Releasing before this
  // line could let the handler end first, and onReconnect would then start again.
  ASSERT_TRUE(log_.WaitFor("reconnect refresh still running, not started again")) << log_.all();
  auto current = platform.NextSession(kWait);
  ASSERT_TRUE(current);
  // Still one start: the second reconnect skipped the handler that was still blocked.
  EXPECT_EQ(reconnects, 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Once it has ended a later reconnect starts it again. The flag is cleared just after the
  // handler returns, so drop until a reconnect starts it: each reconnect either starts the
  // handler (which may take a while to run on a loaded machine) or logs that it is skipped.
  for (int i = 0; i < 20 && reconnects < 2; ++i) {
    const std::size_t skipped = log_.Count("not started again");
    current->Drop();
    current = platform.NextSession(kWait);
    ASSERT_TRUE(current);
    ASSERT_TRUE(testing::WaitFor(
        [&] { return reconnects >= 2 || log_.Count("not started again") > skipped; }));
  }
  // Exactly two starts, one for each reconnect that found the handler idle.
  EXPECT_EQ(reconnects, 2);
  listen.request_stop();
  (void)client.Close();
}

TEST_F(StreamTest, PingsAreAnsweredAndSilenceEndsTheRead) {
  Platform platform;
  StreamSettings settings = TestSettings();
  // Reads give up after 300 ms of silence.
  settings.ReadTimeout = 300ms;
  StreamClient client(runtime_, TokenFor(platform.base()), settings);
  auto s = ConnectAndChallenge(client, platform);
  std::jthread listen([&](std::stop_token st) { client.Listen(core::Context(st)); });
  // The client answers a ping with a pong carrying the same payload.
  ASSERT_TRUE(s.Ping("keep"));
  EXPECT_TRUE(s.WaitForPong("keep", kWait));
  // Nothing more arrives: the read deadline passes and the loop dials again.
  ASSERT_TRUE(log_.WaitFor("WebSocket read error: "));
  ASSERT_TRUE(log_.WaitFor("WebSocket reconnected successfully"));
  EXPECT_TRUE(platform.NextSession(kWait).has_value());
  listen.request_stop();
  (void)client.Close();
}

// The simulator stands in for the platform in the tests and the demo: like the platform it
// pings a quiet stream, so the agent's read deadline never passes and nothing in flight is lost
// to a needless reconnect.
TEST_F(StreamTest, TheSimulatorsPingsKeepAQuietStreamUpForSeveralReadDeadlines) {
  // With 2 s per deadline, the wait below spans 8 s.
  constexpr auto kReadTimeout = 2s;
  struct Case {
    const char* Name;
    std::chrono::milliseconds PingInterval;
    bool StaysUp;
  };
  const Case cases[] = {
      {"no pings: the deadline passes", 0ms, false},
      {"pings every 200 ms", 200ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    log_.Clear();
    platformsim::Options o;
    o.Secret = kSecret;
    // An interval of 0 ms sends no pings. 200 ms gives ten pings per deadline, each counting as
    // traffic for the reader.
    o.PingInterval = c.PingInterval;
    platformsim::Simulator sim(o);
    ASSERT_TRUE(sim.Start());
    StreamSettings settings = TestSettings();
    settings.ReadTimeout = kReadTimeout;
    StreamClient client(runtime_, TokenFor(sim.BaseURL()), settings);
    ASSERT_TRUE(client.Connect(core::Context::Background()));
    std::jthread listen([&](std::stop_token st) { client.Listen(core::Context(st)); });
    // Four read deadlines in which neither side has anything to say.
    const bool dropped = log_.WaitFor("WebSocket read error: ", 1, 4 * kReadTimeout);
    EXPECT_EQ(dropped, !c.StaysUp) << log_.all();
    listen.request_stop();
    listen.join();
    (void)client.Close();
    std::size_t opened = 0;
    // Counts stream connects the simulator saw. A stream that stayed up was opened just once.
    for (const auto& a : sim.Arrivals()) opened += a.Channel == "stream" && a.Type == "connect";
    if (c.StaysUp) {
      EXPECT_EQ(opened, 1u);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Hostile sizes

// Room for the longest real list; anything larger, however small on the wire, ends the
// connection instead of being inflated and held whole, and the loop dials again.
TEST_F(StreamTest, MessagesAboveTheLimitAreRefusedAndTheConnectionDropped) {
  Platform platform;
  StreamClient client(runtime_, TokenFor(platform.base()), TestSettings());
  // Set on the listen thread by the handler and polled by the test.
  std::atomic<std::size_t> whitelisted{0};
  struct Commands : testing::NullCommands {
    std::atomic<std::size_t>& Whitelisted;
    explicit Commands(std::atomic<std::size_t>& w) : Whitelisted(w) {}
    void onWhitelistUpdate(const std::vector<WhitelistEntry>& e) override {
      Whitelisted = e.size();
    }
  } commands(whitelisted);
  client.SetCommandHandler(&commands);
  auto s = ConnectAndChallenge(client, platform);
  std::jthread listen([&](std::stop_token st) { client.Listen(core::Context(st)); });

  // A whitelist of 40,000 networks with notes: over 3 MiB of text.
  json entries = json::array();
  // 40,000 entries of roughly 80 bytes each. The checks below keep the text between 3 MiB and 4
  // MiB, under the 4194304-byte limit.
  for (int i = 0; i < 40000; ++i) {
    entries.push_back(
        {{"ip_network", "198.51.100." + std::to_string(i % 256) + "/32"},
         {"description", "partner office " + std::to_string(i) + std::string(20, '.')}});
  }
  const std::string list = json{{"type", "whitelist_update"}, {"data", entries}}.dump();
  ASSERT_GT(list.size(), std::size_t{3} << 20);
  ASSERT_LT(list.size(), std::size_t{4} << 20);
  ASSERT_TRUE(s.Send(list));
  // The whole list arrived and reached the handler, with no read error.
  ASSERT_TRUE(testing::WaitFor([&] { return whitelisted == 40000; }, kWait));
  EXPECT_EQ(log_.Count("WebSocket read error"), 0u) << log_.all();

  const std::string refused =
      "WebSocket read error: websocket read: message too large: over "
      "4194304 bytes";
  struct Case {
    const char* Name;
    std::function<bool(WsServer::Session&)> Send;
  };
  // Two ways over the limit: a deflated frame small on the wire that would inflate to 64 MiB of
  // zeros, and a plain 5 MiB message.
  const Case cases[] = {
      {"64 KiB deflated frame of 64 MiB",
       [](WsServer::Session& x) { return x.SendRaw(testing::DeflatedZerosFrame(64 << 20)); }},
      {"plain 5 MiB", [](WsServer::Session& x) {
         return x.Send(R"({"type":"whitelist_update","data":")" + std::string(5 << 20, 'a') +
                       R"("})");
       }}};
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(c.Send(s));
    // The log is not cleared between cases, so the nth case waits for the nth refusal line.
    ASSERT_TRUE(log_.WaitFor(refused, ++n)) << log_.all();
    // Treated as a dropped connection: the platform sees it go and a new one come.
    EXPECT_TRUE(s.WaitClosed(kWait));
    auto next = platform.NextSession(kWait);
    ASSERT_TRUE(next);
    EXPECT_EQ(ReceiveJSON(*next, kWait).value("type", ""), "auth_challenge");
    s = *next;
  }
  listen.request_stop();
  (void)client.Close();
}

// Every message goes to the log, before anything is checked: a long one shows its beginning
// and its size, never more than a few KiB, and never part of the secret where it is cut.
TEST_F(StreamTest, LoggedMessagesAreCutToTheirBeginningAndSize) {
  Platform platform;
  StreamClient client(runtime_, TokenFor(platform.base()), TestSettings());
  auto s = ConnectAndChallenge(client, platform);
  std::jthread listen([&](std::stop_token st) { client.Listen(core::Context(st)); });

  // The secret starts at byte 4090, so a cut at 4096 bytes would take its first 6 bytes. The check
  // at the end fails if they appear anywhere in the log.
  const std::string head = R"({"type":"heartbeat_ack","data":")";
  // The secret begins 6 bytes before the cut.
  const std::string straddling =
      head + std::string(4090 - head.size(), 'p') + kSecret + std::string(100000, 'q') + R"("})";
  // The type alone is 100,000 bytes, so the "Unknown message type" line is cut too, and reports
  // the type's size rather than the message's.
  const std::string longType = R"({"type":")" + std::string(100000, 't') + R"("})";
  ASSERT_TRUE(s.Send(straddling));
  ASSERT_TRUE(s.Send(longType));
  // A 100,000-byte reason makes the outgoing ban's log line cut as well. Its total is not computed
  // here, so only the line's ending is checked.
  ASSERT_TRUE(client.SendBan(core::Context::Background(), "203.0.113.9", std::string(100000, 'r'),
                             "24h0m0s", 22, "SSH"));
  ASSERT_TRUE(log_.WaitFor("Unknown message type: ")) << log_.all();
  ASSERT_TRUE(log_.WaitFor(">>> SEND: {\"type\":\"ban\"")) << log_.all();

  struct Case {
    std::string Needle;
    std::size_t Total;
  };
  const Case cases[] = {
      {"[WS] <<< RECV: " + head, straddling.size()},
      {"[WS] <<< RECV: {\"type\":\"ttt", longType.size()},
      {"Unknown message type: ttt", 100000},
      {"[WS] >>> SEND: {\"type\":\"ban\"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Needle);
    auto lines = log_.Matching(c.Needle);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0].Text;
    // Each cut line stays under 4096 bytes plus room for the prefix and the size note.
    EXPECT_LT(line.size(), 4096u + 100u) << line.substr(0, 200);
    // The size note follows the last "... (", for example "... (100000 bytes)".
    const std::string tail = line.substr(line.rfind("... ("));
    if (c.Total != 0) {
      EXPECT_EQ(tail, "... (" + std::to_string(c.Total) + " bytes)");
    } else {
      EXPECT_TRUE(tail.ends_with(" bytes)")) << tail;
    }
  }
  EXPECT_EQ(log_.all().find(std::string(kSecret).substr(0, 6)), std::string::npos)
      << "part of the secret was logged";
  listen.request_stop();
  (void)client.Close();
}

// Sends return once queued; what a close then drops is said once, by type and count.
TEST_F(StreamTest, QueuedMessagesThatACloseDropsAreLoggedOnce) {
  // The platform reads nothing: messages back up behind the socket buffers.
  WsServer::Options o;
  // The server never reads, so sent data backs up in socket buffers and the client's queue.
  o.ReadMessages = false;
  Platform platform(o);
  StreamClient client(runtime_, TokenFor(platform.base()), TestSettings());
  ASSERT_TRUE(client.Connect(core::Context::Background()));
  auto s = platform.NextSession(kWait);
  ASSERT_TRUE(s);
  std::jthread listen([&](std::stop_token st) { client.Listen(core::Context(st)); });

  // Letters at random: compression takes little off them.
  std::string reason(64 << 10, 'a');
  std::mt19937 rng(7);
  for (char& ch : reason) ch = static_cast<char>('a' + rng() % 26);
  constexpr int kBans = 500;
  for (int i = 0; i < kBans; ++i) {
    ASSERT_TRUE(
        client.SendBan(core::Context::Background(), "203.0.113.9", reason, "24h0m0s", 22, "SSH"));
  }
  // Queued after the bans, so the drop report should name exactly one heartbeat.
  ASSERT_TRUE(client.SendHeartbeat(core::Context::Background(), 5s, 1, 1, 1, 10, "", ""));
  s->Drop();
  const std::string needle = "Warning: stream connection closed with ";
  ASSERT_TRUE(log_.WaitFor(needle)) << log_.all();
  ASSERT_TRUE(log_.WaitFor("WebSocket reconnected successfully")) << log_.all();
  (void)client.Close();
  listen.request_stop();
  listen.join();

  auto lines = log_.Matching(needle);
  ASSERT_EQ(lines.size(), 1u) << log_.all();
  const std::string& line = lines[0].Text;
  const auto at = line.find(needle) + needle.size();
  std::size_t total = 0, bans = 0;
  // sscanf returns 2 once both numbers are read, but does not confirm the literal text after the
  // second one, so the next line checks the ending separately.
  ASSERT_EQ(std::sscanf(line.c_str() + at, "%zu queued messages unsent (%zu ban, 1 heartbeat)",
                        &total, &bans),
            2)
      << line;
  EXPECT_TRUE(line.ends_with(" ban, 1 heartbeat)")) << line;
  // The count covers every unsent message: the unsent bans plus the one heartbeat.
  EXPECT_EQ(total, bans + 1) << line;
  // 20 MB cannot have left for a peer that reads nothing.
  EXPECT_GT(bans, 0u);
  EXPECT_LE(bans, static_cast<std::size_t>(kBans));
}

}  // namespace
}  // namespace mirelock::cloud
