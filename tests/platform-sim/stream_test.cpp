// The simulator's WebSocket side: the agent stream (handshake, challenge answers, attack
// acknowledgements, pushes, drops) and the enrolment conversation.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform_sim.h"
#include "ws_client.h"

namespace mirelock::platformsim {
namespace {

using nlohmann::json;
using testing::TestWs;
using namespace std::chrono_literals;

// Upper bound for every wait in these tests. Tests that expect a close compare the elapsed time
// with it to tell a real close from a timeout.
constexpr auto kWait = std::chrono::seconds(20);

// Builds the {"type", "data"} envelope that every stream message uses.
std::string msg(std::string_view type, const json& data) {
  return json{{"type", type}, {"data", data}}.dump();
}

class SimStream : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.Start()); }

  // Dials with the valid secret. A failed dial is recorded with its HTTP status, and the socket is
  // returned anyway.
  std::unique_ptr<TestWs> Connect(const std::string& target = "/v1/agent/stream") {
    auto ws = std::make_unique<TestWs>();
    EXPECT_TRUE(ws->Dial(sim_.port(), target, {{"Authorization", "Bearer sim-secret"}}))
        << target << " status " << ws->status();
    return ws;
  }

  // Reads one message and parses it with exceptions off. A missing message gives a null json, so
  // the caller's field comparisons fail instead of throwing.
  static json Next(TestWs& ws) {
    auto m = ws.Read(kWait);
    EXPECT_TRUE(m) << "no message";
    return m ? json::parse(*m, nullptr, false) : json();
  }

  Simulator sim_;
};

TEST_F(SimStream, HandshakeNeedsTheSecretAndAgreesToCompression) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Target;
    int Status;
  };
  // A missing or wrong secret gets 401. An unknown receiver or path gets 404, and both the root
  // and the receiver stream paths upgrade with 101.
  const std::vector<Case> cases = {
      {{}, "/v1/agent/stream", 401},
      {{{"Authorization", "Bearer wrong"}}, "/v1/agent/stream", 401},
      {{{"Authorization", "Bearer sim-secret"}}, "/receivers/mars/v1/agent/stream", 404},
      {{{"Authorization", "Bearer sim-secret"}}, "/v1/agent/nothing", 404},
      {{{"Authorization", "Bearer sim-secret"}}, "/v1/agent/stream", 101},
      {{{"Authorization", "Bearer sim-secret"}}, "/receivers/asia/v1/agent/stream", 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Target);
    TestWs ws;
    EXPECT_EQ(ws.Dial(sim_.port(), c.Target, c.Headers), c.Status == 101);
    EXPECT_EQ(ws.status(), c.Status);
    if (c.Status == 101) {
      EXPECT_TRUE(ws.compressed());
    }
    // Every handshake, refused or not, is recorded as a connect arrival with its status. Clearing
    // after each case keeps a repeated target from matching an earlier case's arrival.
    auto opened = sim_.WaitFor(
        [&](const Arrival& a) { return a.Type == "connect" && a.Path == c.Target; }, kWait);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->Status, c.Status);
    sim_.ClearArrivals();
  }
}

TEST_F(SimStream, ChallengeAnswerFollowsTheAuthMode) {
  // Answers come in order, so a heartbeat sent after the challenge shows whether anything
  // answered the challenge first.
  struct Case {
    AuthMode Mode;
    std::string First;
  };
  // kNotSupported answers the challenge before the heartbeat_ack. kSilent sends nothing, so the
  // heartbeat_ack comes first.
  for (const Case& c : {Case{AuthMode::kNotSupported, "auth_not_supported"},
                        Case{AuthMode::kSilent, "heartbeat_ack"}}) {
    SCOPED_TRACE(std::string(Name(c.Mode)));
    sim_.SetAuthMode(c.Mode);
    auto ws = Connect();
    ASSERT_TRUE(ws->Write(msg("auth_challenge", {{"nonce", std::string(64, 'a')}})));
    ASSERT_TRUE(ws->Write(msg("heartbeat", {{"agent_id", "x"}, {"uptime", 1}})));
    EXPECT_EQ(Next(*ws)["type"], c.First);
  }
}

TEST_F(SimStream, AttacksAreAcknowledgedAtOnceLateOrNever) {
  // Builds an attack message carrying the given id.
  const auto attack = [](std::string id) {
    return msg("attack", {{"agent_id", "x"}, {"id", id}, {"source_ip", "203.0.113.5"}});
  };
  {
    auto ws = Connect();
    ASSERT_TRUE(ws->Write(attack("at-1")));
    const json ack = Next(*ws);
    EXPECT_EQ(ack["type"], "attack_ack");
    EXPECT_EQ(ack["data"]["ids"], json::array({"at-1"}));
    // Without an id there is nothing to acknowledge.
    ASSERT_TRUE(ws->Write(msg("attack", {{"source_ip", "203.0.113.5"}})));
    ASSERT_TRUE(ws->Write(msg("heartbeat", {})));
    EXPECT_EQ(Next(*ws)["type"], "heartbeat_ack");
  }
  {
    // With a 300 ms delay the heartbeat_ack overtakes the attack_ack even though the attack was
    // sent first.
    sim_.SetAckMode(AckMode::kDelayed, 300ms);
    auto ws = Connect();
    ASSERT_TRUE(ws->Write(attack("at-2")));
    ASSERT_TRUE(ws->Write(msg("heartbeat", {})));
    EXPECT_EQ(Next(*ws)["type"], "heartbeat_ack");
    const json ack = Next(*ws);
    EXPECT_EQ(ack["type"], "attack_ack");
    EXPECT_EQ(ack["data"]["ids"], json::array({"at-2"}));
  }
  {
    sim_.SetAckMode(AckMode::kNever);
    auto ws = Connect();
    ASSERT_TRUE(ws->Write(attack("at-3")));
    ASSERT_TRUE(ws->Write(msg("heartbeat", {})));
    EXPECT_EQ(Next(*ws)["type"], "heartbeat_ack");
    // A push after both shows that no acknowledgement was queued before it.
    ASSERT_TRUE(sim_.WaitForMessage("heartbeat", kWait));
    sim_.Push("revoked", json::object());
    EXPECT_EQ(Next(*ws)["type"], "revoked");
  }
}

TEST_F(SimStream, PushReachesEveryConnectedStream) {
  // With no stream open, Push delivers to nobody and returns 0.
  EXPECT_EQ(sim_.Push("revoked", json::object()), 0u);
  auto a = Connect();
  auto b = Connect("/receivers/eu02/v1/agent/stream");
  // Both streams must be registered before the push, or the delivered count could fall short of 2.
  ASSERT_TRUE(sim_.WaitForOpenStreams(2, kWait));
  const json unban = {{"request_id", "r-1"}, {"ip_address", "203.0.113.7"}};
  EXPECT_EQ(sim_.Push("unban", unban), 2u);
  for (TestWs* ws : {a.get(), b.get()}) {
    const json got = Next(*ws);
    EXPECT_EQ(got["type"], "unban");
    EXPECT_EQ(got["data"], unban);
  }
  // Raw text goes out as it is.
  EXPECT_EQ(sim_.Push(R"({"type":"exit","data":{"reason":"demo"}})"), 2u);
  EXPECT_EQ(Next(*a)["data"]["reason"], "demo");
}

TEST_F(SimStream, DropClosesTheStreamAndIsRecorded) {
  auto ws = Connect();
  ASSERT_TRUE(sim_.WaitForOpenStreams(1, kWait));
  const auto connect = sim_.WaitFor([](const Arrival& a) { return a.Type == "connect"; }, kWait);
  ASSERT_TRUE(connect);
  // DropStreams returns how many streams it closed, and OpenStreams is 0 right after.
  EXPECT_EQ(sim_.DropStreams(), 1u);
  EXPECT_EQ(sim_.OpenStreams(), 0u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ws->Read(kWait));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWait) << "ended by the drop, not a timeout";
  // The disconnect arrival carries the same Connection id as the connect it ends.
  auto gone = sim_.WaitFor(
      [&](const Arrival& a) {
        return a.Type == "disconnect" && a.Connection == connect->Connection;
      },
      kWait);
  EXPECT_TRUE(gone);
  // A second drop finds nothing to close.
  EXPECT_EQ(sim_.DropStreams(), 0u);
}

// A stopped platform is gone: its connections end and its port is free for the next one.
TEST_F(SimStream, StopEndsConnectionsAndFreesThePort) {
  auto ws = Connect();
  ASSERT_TRUE(sim_.WaitForOpenStreams(1, kWait));
  const auto port = sim_.port();
  // Stop must close the client's connection, and not just stop accepting new ones.
  sim_.Stop();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ws->Read(kWait));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWait) << "ended by the stop, not a timeout";

  Options again;
  again.Port = port;
  // A new simulator can bind the same port straight after Stop.
  Simulator next(again);
  ASSERT_TRUE(next.Start());
  auto ws2 = std::make_unique<TestWs>();
  EXPECT_TRUE(ws2->Dial(port, "/v1/agent/stream", {{"Authorization", "Bearer sim-secret"}}));
}

TEST_F(SimStream, ArrivalsKeepEveryMessageInOrder) {
  sim_.SetAuthMode(AuthMode::kNotSupported);
  auto ws = Connect("/receivers/asia/v1/agent/stream");
  const std::vector<std::string> sent = {
      msg("auth_challenge", {{"nonce", std::string(64, 'b')}}),
      msg("attack", {{"agent_id", "x"}, {"id", "o-1"}}),
      msg("heartbeat", {{"agent_id", "x"}, {"uptime", 3}}),
      msg("version_report", {{"agent_id", "x"}, {"version", "1.87"}}),
      msg("ban", {{"ip", "203.0.113.8"}, {"reason", "honeypot"}, {"duration", "24h0m0s"}}),
      "not json at all",
  };
  for (const auto& m : sent) ASSERT_TRUE(ws->Write(m));
  // The last message sent is awaited, so every earlier one has been recorded by then.
  ASSERT_TRUE(sim_.WaitFor([](const Arrival& a) { return a.Body == "not json at all"; }, kWait));
  std::vector<Arrival> got;
  for (const Arrival& a : sim_.Arrivals()) {
    if (a.Channel == "stream") got.push_back(a);
  }
  // The arrivals are the connect plus one per message sent, in order, all sharing the connect's
  // Connection id.
  ASSERT_EQ(got.size(), sent.size() + 1);
  EXPECT_EQ(got[0].Type, "connect");
  EXPECT_EQ(got[0].Receiver, "asia");
  EXPECT_EQ(got[0].Endpoint, "/v1/agent/stream");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer sim-secret");
  const std::vector<std::string> types = {"auth_challenge", "attack", "heartbeat",
                                          "version_report", "ban",    ""};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i + 1].Type, types[i]) << i;
    EXPECT_EQ(got[i + 1].Body, sent[i]) << i;
    EXPECT_EQ(got[i + 1].Connection, got[0].Connection) << i;
    EXPECT_GT(got[i + 1].Seq, got[i].Seq) << i;
  }
  EXPECT_TRUE(got.back().JSON.is_null());
  // Stream attacks show up in the platform's attack list too.
  EXPECT_TRUE(sim_.WaitForMessage("attack", kWait));
}

TEST_F(SimStream, ReceiverStatusRefusesItsStreamOnly) {
  // The receiver status refuses only that receiver's stream handshake, with that HTTP status.
  sim_.SetReceiverStatus("us-east", 503);
  TestWs refused;
  EXPECT_FALSE(refused.Dial(sim_.port(), "/receivers/us-east/v1/agent/stream",
                            {{"Authorization", "Bearer sim-secret"}}));
  EXPECT_EQ(refused.status(), 503);
  auto ok = Connect("/receivers/eu02/v1/agent/stream");
  EXPECT_EQ(ok->status(), 101);
}

// Enrolment runs over /v1/register without a bearer token. The configured code contains hyphens,
// yet the tests' requests omit them and are still accepted.
class SimEnrol : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.Start()); }

  // Dials, sends one message and returns the first reply parsed, or null json when no reply came
  // or it was not JSON.
  json Register(const json& message) {
    TestWs ws;
    EXPECT_TRUE(ws.Dial(sim_.port(), "/v1/register"));
    EXPECT_TRUE(ws.Write(message.dump()));
    auto reply = ws.Read(kWait);
    EXPECT_TRUE(reply);
    return reply ? json::parse(*reply, nullptr, false) : json();
  }

  // A complete register request carrying the given code; only the code differs between cases.
  static json Request(std::string code) {
    return {{"type", "register"},
            {"data",
             {{"os", "linux"},
              {"arch", "amd64"},
              {"registration_code", code},
              {"hostname", "web-1"},
              {"os_version", "Linux 6.1"},
              {"version", "1.87"},
              {"public_ip", "203.0.113.4"},
              {"internal_ip", ""},
              {"ipv6", ""}}}};
  }

  Simulator sim_{Options{.RegistrationCode = "ABCD-EFGH-2345"}};
};

TEST_F(SimEnrol, AcceptedCodeGetsSecretAndReceiver) {
  const json reply = Register(Request("ABCDEFGH2345"));
  EXPECT_EQ(reply["type"], "register_response");
  const json& d = reply["data"];
  EXPECT_EQ(d["success"], true);
  EXPECT_EQ(d["agent_token"], "sim-secret");
  EXPECT_EQ(d["server_id"], "sim-server-0001");
  EXPECT_EQ(d["company_id"], "sim-company");
  EXPECT_EQ(d["receiver_url"], sim_.ReceiverURL("eu02"));
  auto got = sim_.WaitFor(
      [](const Arrival& a) { return a.Channel == "register" && a.Type == "register"; }, kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->JSON["data"]["public_ip"], "203.0.113.4");
}

TEST_F(SimEnrol, RefusalsAndOtherReplies) {
  struct Case {
    json Request;
    std::string Type;
    json Success;
    // The field holding the text varies by reply, so the check reads message first and falls back
    // to error.
    std::string Text;  // message, or error when message is empty
  };
  const std::vector<Case> cases = {
      {Request("WRONG-CODE-0000"), "register_response", false,
       "Invalid or expired registration code"},
      {Request(""), "register_response", false, "registration_code is required"},
      {json{{"type", "hello"}, {"data", json::object()}}, "error", nullptr,
       "expected a register message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Request.dump());
    const json reply = Register(c.Request);
    EXPECT_EQ(reply["type"], c.Type);
    const json& d = reply["data"];
    // A null Success marks a reply without a success flag, and the flag is not checked.
    if (!c.Success.is_null()) {
      EXPECT_EQ(d["success"], c.Success);
    }
    const std::string message = d.value("message", "");
    EXPECT_EQ(message.empty() ? d.value("error", "") : message, c.Text);
  }
}

TEST_F(SimEnrol, OverriddenReplyStatusOrSilence) {
  // A body override replaces the whole reply for one enrolment.
  sim_.SetResponse("", "/v1/register",
                   Override{.Body = R"({"type":"register_response","data":{"success":false,)"
                                    R"("error":"quota","message":""}})",
                            .Times = 1});
  const json reply = Register(Request("ABCDEFGH2345"));
  EXPECT_EQ(reply["data"]["error"], "quota");

  // A status override refuses the WebSocket handshake itself with that status.
  sim_.SetResponse("", "/v1/register", Override{.Status = 503, .Times = 1});
  TestWs refused;
  EXPECT_FALSE(refused.Dial(sim_.port(), "/v1/register"));
  EXPECT_EQ(refused.status(), 503);

  // A silent override lets the handshake succeed and records the message but never replies.
  sim_.SetResponse("", "/v1/register", Override{.Silent = true, .Times = 1});
  TestWs silent;
  ASSERT_TRUE(silent.Dial(sim_.port(), "/v1/register"));
  ASSERT_TRUE(silent.Write(Request("ABCDEFGH2345").dump()));
  // after = LastSeq() - 1 keeps the newest arrival in range whether or not the register message
  // has been recorded yet, and excludes the earlier enrolment's register arrival.
  ASSERT_TRUE(sim_.WaitFor([](const Arrival& a) { return a.Type == "register"; }, kWait,
                           sim_.LastSeq() - 1));
  // The silent override must leave the read unanswered for the full 300 ms.
  EXPECT_FALSE(silent.Read(300ms));

  // Used up: the next enrolment is answered normally.
  EXPECT_EQ(Register(Request("ABCDEFGH2345"))["data"]["success"], true);
}

}  // namespace
}  // namespace mirelock::platformsim
