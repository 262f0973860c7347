// What the simulator signs with its own CA verifies with the agent's checks, and each
// deliberately broken variant fails the way the agent must tell apart.
#include "signing/signing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "net/http.h"
#include "platform_sim.h"
#include "signing/issue.h"
#include "ws_client.h"

namespace mirelock::platformsim {
namespace {

using nlohmann::json;
using testing::TestWs;
using namespace std::chrono_literals;

// Decodes the simulator's hex CA public key. On failure it records a test failure and returns
// empty bytes, so the verifications that use it fail instead of the test crashing.
signing::Bytes caKey(const Simulator& sim) {
  auto key = signing::decodeCAPublicKey(sim.CAPublicKeyHex());
  EXPECT_TRUE(key) << sim.CAPublicKeyHex();
  return key ? *key : signing::Bytes{};
}

TEST(SimSigning, ChallengeAnswersVerifyOnlyWhenSigned) {
  Simulator sim;
  ASSERT_TRUE(sim.Start());
  const std::string nonce(64, 'c');
  // Each auth mode is set before its own connection is dialled, so every challenge is answered
  // under that mode.
  for (AuthMode mode : {AuthMode::kSign, AuthMode::kBadSignature}) {
    SCOPED_TRACE(std::string(Name(mode)));
    sim.SetAuthMode(mode);
    TestWs ws;
    ASSERT_TRUE(ws.Dial(sim.port(), "/v1/agent/stream", {{"Authorization", "Bearer sim-secret"}}));
    ASSERT_TRUE(ws.Write(json{{"type", "auth_challenge"}, {"data", {{"nonce", nonce}}}}.dump()));
    auto text = ws.Read(20s);
    ASSERT_TRUE(text);
    const json m = json::parse(*text);
    ASSERT_EQ(m["type"], "auth_response");
    const json& d = m["data"];
    // The certificate object is serialised back to text and parsed the way the agent would parse
    // it.
    auto cert = signing::ParseCertificateText(d["certificate"].dump());
    ASSERT_TRUE(cert) << d.dump();
    EXPECT_EQ(cert->Purpose, "platform");
    EXPECT_EQ(cert->KeyID, "sim-platform");
    EXPECT_EQ(d["agent_id"], "sim-agent-0001");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The signed timestamp must lie within 60 s of the test's own clock.
    EXPECT_LE(std::abs(d["timestamp"].get<std::int64_t>() - now), 60);
    // The signature covers the nonce, the agent id and the timestamp. In kBadSignature mode
    // verification fails with exactly this message.
    const auto st = signing::VerifyPlatformChallengeWithCA(
        *cert, d["signature"].get<std::string>(), nonce, d["agent_id"].get<std::string>(),
        d["timestamp"].get<std::int64_t>(), caKey(sim));
    if (mode == AuthMode::kSign) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "platform signature verification failed");
    }
  }
}

TEST(SimSigning, ReleaseVariantsFailTheirOwnWay) {
  // A fixed 4096-byte content makes each variant's bytes comparable with the original.
  Simulator sim(Options{.ReleaseContent = std::string(4096, 'x')});
  ASSERT_TRUE(sim.Start());
  const auto key = caKey(sim);
  struct Case {
    ReleaseKind Kind;
    const core::Error* Want;  // nullptr: valid
  };
  // Each release kind is paired with the error that core::Is must recognise, or nullptr when the
  // release must verify.
  const Case cases[] = {{ReleaseKind::kSigned, nullptr},
                        {ReleaseKind::kUnsigned, &signing::ErrNotSigned},
                        {ReleaseKind::kTampered, &signing::ErrBinarySignature},
                        {ReleaseKind::kExpiredCertificate, &signing::ErrCertExpired},
                        {ReleaseKind::kWrongPurpose, &signing::ErrCertPurpose}};
  net::Client client(20s, net::NewCurlTransport());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.Kind)));
    sim.SetRelease(c.Kind);
    auto res = client.Get(core::Context(), sim.BaseURL() + "/releases/mirelock-linux-amd64");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->Status, 200);
    EXPECT_EQ(res->Body, sim.ReleaseBytes(c.Kind));
    // Bytes 1 through 4095 of every variant are the original content. Byte 0 is not compared.
    EXPECT_EQ(res->Body.substr(1, 4095), std::string(4095, 'x'));
    const auto st = signing::VerifyBinaryBytesWithCA(res->Body, key);
    if (c.Want == nullptr) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(core::Is(st.error(), *c.Want)) << st.error().text();
    }
  }
  // Another CA does not vouch for the simulator's release.
  auto other = signing::GenerateKeyPair();
  ASSERT_TRUE(other);
  const auto st =
      signing::VerifyBinaryBytesWithCA(sim.ReleaseBytes(ReleaseKind::kSigned), other->PublicKey);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), signing::ErrCertSignature));
}

TEST(SimSigning, StreamOverTlsWithCompression) {
  Simulator sim(Options{.TLS = true});
  ASSERT_TRUE(sim.Start());
  const std::string url = "wss://127.0.0.1:" + std::to_string(sim.port()) + "/v1/agent/stream";
  TestWs untrusted;
  // Without the simulator's CA PEM the TLS dial must fail.
  EXPECT_FALSE(untrusted.DialURL(url, {{"Authorization", "Bearer sim-secret"}}));

  TestWs ws;
  ASSERT_TRUE(ws.DialURL(url, {{"Authorization", "Bearer sim-secret"}}, sim.TlsCaPem()));
  EXPECT_TRUE(ws.compressed());
  // Waiting until the server has registered the stream ensures the push counts it as 1 delivery.
  ASSERT_TRUE(sim.WaitForOpenStreams(1, 20s));
  EXPECT_EQ(sim.Push("revoked", json::object()), 1u);
  auto m = ws.Read(20s);
  ASSERT_TRUE(m);
  EXPECT_EQ(json::parse(*m)["type"], "revoked");
  ASSERT_TRUE(ws.Write(json{{"type", "attack"}, {"data", {{"id", "t-1"}}}}.dump()));
  auto ack = ws.Read(20s);
  ASSERT_TRUE(ack);
  // Over TLS an attack is acknowledged with its id, as on a plain connection.
  EXPECT_EQ(json::parse(*ack)["data"]["ids"], json::array({"t-1"}));
}

}  // namespace
}  // namespace mirelock::platformsim
