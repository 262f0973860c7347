/*
 * Checks that the debug transport, wrapped around the curl transport, writes each HTTP exchange to
 * the log while passing requests, responses and errors through exactly as the inner transport
 * gives them. The fixture's constructor routes core log lines into lines_, and its destructor
 * removes that hook, so each test sees only its own lines. mu_ guards lines_ between the capture
 * callback and lines(). The tests require bearer credentials to be masked in both directions,
 * request bodies to be cut at 4096 bytes, and a failed attempt to log an error line carrying the
 * inner transport's text.
 */
#include "net/debug_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "support/http_server.h"
#include "support/tcp_probe.h"

namespace mirelock::net {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::HttpServer;
using ::testing::Not;
using ::testing::StartsWith;

// A value with no reason to appear in any log line, so its absence from each line shows that
// masking happened.
constexpr char kSecret[] = "Zq9-secret-value";

class DebugTransportTest : public ::testing::Test {
 protected:
  DebugTransportTest() {
    core::SetLogCapture([this](const std::string& line) {
      std::lock_guard lock(mu_);
      // Without the time prefix "YYYY/MM/DD HH:MM:SS ".
      lines_.push_back(line.size() > 20 ? line.substr(20) : line);
    });
  }
  // Clears the hook so later log calls no longer reach this fixture's members after they are
  // destroyed.
  ~DebugTransportTest() override { core::SetLogCapture({}); }
  // Returns a copy, so callers can iterate without holding mu_ while new lines arrive.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(DebugTransportTest, LogsTheExchangeWithTheSecretMaskedAndBodiesCut) {
  HttpServer server;
  // A server that echoes the credential back must not put it in the log either.
  server.Handle("POST", "/v1/agent/attacks", [](const HttpServer::Request& r) {
    return HttpServer::Response{.Status = 202,
                                .Headers = {{"X-Echo", r.Header("Authorization").value_or("")}},
                                .Body = "accepted for " + r.Header("Authorization").value_or("")};
  });
  auto transport = NewDebugTransport(NewCurlTransport());
  // 5000 bytes exceeds the 4096-byte log limit, so the log must show a cut while the server still
  // receives all 5000.
  Request req = *NewRequest("POST", server.url() + "/v1/agent/attacks", std::string(5000, 'a'));
  req.Headers.Set("Authorization", std::string("Bearer ") + kSecret);
  req.Headers.Set("Content-Type", "application/json");
  auto resp = transport->RoundTrip(core::Context(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  // Passed through unchanged.
  EXPECT_EQ(resp->Status, 202);
  EXPECT_EQ(resp->Body, std::string("accepted for Bearer ") + kSecret);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].Body, std::string(5000, 'a'));

  const auto log = lines();
  for (const auto& l : log) {
    // Every captured line, in both directions, must carry the transport's prefix and must not
    // contain the secret.
    EXPECT_THAT(l, StartsWith("[WS] HTTP "));
    EXPECT_THAT(l, Not(HasSubstr(kSecret)));
  }
  EXPECT_THAT(log, Contains("[WS] HTTP >>> POST " + server.url() + "/v1/agent/attacks"));
  EXPECT_THAT(log, Contains("[WS] HTTP >>> Authorization: Bearer [masked]"));
  EXPECT_THAT(log, Contains("[WS] HTTP >>> Content-Type: application/json"));
  EXPECT_THAT(log, Contains("[WS] HTTP REQ BODY: " + std::string(4096, 'a') + "...(truncated)"));
  // Only the frame of the status line is fixed; the text inside the parentheses is not checked.
  EXPECT_THAT(log, Contains(AllOf(StartsWith("[WS] HTTP <<< 202 202 Accepted ("),
                                  ::testing::EndsWith(")"))));
  EXPECT_THAT(log, Contains("[WS] HTTP <<< X-Echo: Bearer [masked]"));
  EXPECT_THAT(log, Contains("[WS] HTTP <<< BODY: accepted for Bearer [masked]"));
}

TEST_F(DebugTransportTest, FailuresAreLoggedAndReturnedUnchanged) {
  // FreePort gives a port with nothing listening, so the attempt fails quickly.
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/health";
  Request req = *NewRequest("GET", url);
  // The same request through a bare transport provides the reference error that the debug
  // transport must return unchanged.
  auto plain = NewCurlTransport()->RoundTrip(core::Context(), req);
  auto resp = NewDebugTransport(NewCurlTransport())->RoundTrip(core::Context(), req);
  ASSERT_FALSE(resp);
  ASSERT_FALSE(plain);
  // curl's text carries the time the attempt took ("... after 0 ms: ..."), which may differ.
  const auto untimed = [](const std::string& text) {
    return std::regex_replace(text, std::regex(R"(after [0-9]+ ms)"), "after N ms");
  };
  EXPECT_EQ(untimed(resp.error().text()), untimed(plain.error().text()));
  const auto log = lines();
  EXPECT_THAT(log, Contains(AllOf(StartsWith("[WS] HTTP ERR [GET " + url + "] after "),
                                  HasSubstr(": " + resp.error().text()))));
  // A GET with no body logs no request body line.
  EXPECT_THAT(log, Not(Contains(StartsWith("[WS] HTTP REQ BODY"))));
}

// The cut happens above 4096 bytes: 4096 stays whole, while 4097 becomes the first 4096 bytes plus
// the marker. Empty input stays empty.
TEST(TruncateForDebugTest, CutsAtTheLimit) {
  struct Case {
    std::size_t Size;
    std::string Want;
  } cases[] = {{0, ""},
               {4095, std::string(4095, 'x')},
               {4096, std::string(4096, 'x')},
               {4097, std::string(4096, 'x') + "...(truncated)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    EXPECT_EQ(TruncateForDebug(std::string(c.Size, 'x')), c.Want);
  }
}

}  // namespace
}  // namespace mirelock::net
