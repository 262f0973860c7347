// The simulator's HTTP endpoints, driven with the project's own HTTP client over loopback.
#include "net/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "config/endpoints.h"
#include "platform_sim.h"
#include "support/temp_dir.h"

namespace mirelock::platformsim {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each test gets a fresh Simulator with default options, started in SetUp, and a curl-backed
// client with a 20 s timeout.
class SimHttp : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.Start()); }

  // Sends one request to the simulator. The bearer token is added unless auth is false, and the
  // JSON content type only when there is a body. A transport failure is recorded as a test failure
  // and yields a default Response, so the caller's status checks fail instead of dereferencing an
  // empty result.
  net::Response Do(const std::string& method, const std::string& path, std::string body = {},
                   bool auth = true) {
    auto req = net::NewRequest(method, sim_.BaseURL() + path, std::move(body));
    EXPECT_TRUE(req) << path;
    if (auth) req->Headers.Set("Authorization", "Bearer sim-secret");
    if (!req->Body.empty()) req->Headers.Set("Content-Type", "application/json");
    auto res = client_.Do(core::Context(), *req);
    EXPECT_TRUE(res) << method << " " << path << ": " << (res ? "" : res.error().text());
    return res ? *res : net::Response{};
  }

  // Parsing with exceptions off turns a body that is not JSON into a discarded value instead of
  // throwing. The Check that follows then fails, and the remaining cases still run.
  static json Json(const net::Response& r) { return json::parse(r.Body, nullptr, false); }

  Simulator sim_;
  net::Client client_{std::chrono::seconds(20), net::NewCurlTransport()};
};

// Every endpoint of the platform, as the agent calls it, with what its answer must hold.
TEST_F(SimHttp, EveryEndpointAnswersInItsForm) {
  // A nullptr Check means only the status is compared.
  struct Case {
    std::string Method, Path, Body;
    bool Auth;
    int Status;
    std::function<bool(const json&)> Check;
  };
  const auto isList = [](const json& j) { return j.is_array(); };
  // All cases run in order against one simulator, so later answers depend on earlier requests. The
  // fleet case expects exactly one host, h1, because the first case registered it.
  const std::vector<Case> cases = {
      {"POST", "/v1/agent/register",
       R"({"hostname":"h1","os":"linux","arch":"amd64","version":"1.87"})", true, 200,
       [](const json& j) { return j["agent_id"] == "sim-agent-0001"; }},
      {"POST", "/v1/agent/attacks", R"({"agent_id":"a","attacks":[{"id":"x1"}]})", true, 202,
       [](const json& j) { return j["accepted"] == 1; }},
      {"POST", "/receivers/eu02/v1/agent/attacks", R"({"agent_id":"a","attacks":[]})", true, 202,
       [](const json& j) { return j["accepted"] == 0; }},
      {"POST", "/receivers/us-east/v1/agent/heartbeat", R"({"agent_id":"a","uptime":5})", true, 200,
       [](const json& j) { return j["ok"] == true && j["force_relogin"] == false; }},
      {"GET", "/receivers/asia/health", "", false, 200,
       [](const json& j) { return j["status"] == "ok"; }},
      {"GET", "/health", "", false, 200, [](const json& j) { return j["status"] == "ok"; }},
      {"GET", "/v1/agent/whitelist", "", true, 200, isList},
      {"GET", "/v1/agent/fleet-bans?since=0001-01-01T00:00:00Z", "", true, 200, isList},
      {"GET", "/v1/agent/threat-feed", "", true, 200, isList},
      {"GET", "/v1/agent/fleet", "", true, 200,
       [](const json& j) { return j.is_array() && j.size() == 1 && j[0]["hostname"] == "h1"; }},
      {"GET", "/v1/agent/ai/insights", "", true, 200,
       [](const json& j) {
         // Each insights section must be present as an array, even when the simulator has nothing
         // in it.
         return j["top_threats"].is_array() && j["permanent_ban_candidates"].is_array() &&
                j["subnet_analysis"].is_array() && j["attack_patterns"].is_array();
       }},
      {"POST", "/v1/agent/permanent-ban", R"({"ip":"203.0.113.9"})", true, 200,
       [](const json& j) { return j["ip"] == "203.0.113.9"; }},
      {"POST", "/v1/agent/permanent-ban", R"({})", true, 400, nullptr},
      {"GET", "/v1/agent/firewall/rules?server_id=s1", "", true, 200, isList},
      {"GET", "/v1/agent/banners", "", true, 200,
       [](const json& j) { return j["banners"].is_array(); }},
      {"GET", "/v1/agent/receivers", "", true, 200,
       [](const json& j) {
         // Receivers come back in a fixed order with their ids and region, and they are reported
         // healthy on the loopback host.
         return j.size() == 3 && j[0]["id"] == "eu02" && j[1]["id"] == "us-east" &&
                j[2]["id"] == "asia" && j[2]["region"] == "asia-southeast" &&
                j[0]["healthy"] == true && j[0]["hostname"] == "127.0.0.1";
       }},
      {"POST", "/v1/agent/failover-event",
       R"({"timestamp":"2026-12-16T01:00:00Z","from_state":0,"to_state":2,"reason":"x"})", true,
       200, nullptr},
      {"GET", "/v1/agent/infrastructure", "", false, 200,
       [](const json& j) { return j["protected_ips"] == json::array({"198.51.100.250"}); }},
      {"GET", "/v1/agent/cve/signatures", "", true, 200,
       [](const json& j) {
         return j["signatures"].size() >= 1 && j["signatures"][0].contains("cve_id") &&
                j["signatures"][0].contains("pattern") &&
                j["signatures"][0].contains("cvss_score") && j["updated_at"].is_string();
       }},
      {"GET", "/v1/agent/version", "", false, 200,
       [](const json& j) { return j["version"] == "1.87"; }},
      {"GET", "/echo/1/?format=json", "", false, 200,
       [](const json& j) { return j["ip"] == "127.0.0.1"; }},
      // Authenticated endpoints refuse a missing secret.
      {"GET", "/v1/agent/whitelist", "", false, 401, nullptr},
      {"POST", "/receivers/eu02/v1/agent/heartbeat", "{}", false, 401, nullptr},
      {"GET", "/v1/agent/cve/signatures", "", false, 401, nullptr},
      // Unknown places.
      {"GET", "/receivers/mars/health", "", false, 404, nullptr},
      {"GET", "/v1/agent/nothing", "", true, 404, nullptr},
      {"GET", "/v1/agent/heartbeat", "", true, 405, nullptr},
      {"GET", "/releases/other-file", "", false, 404, nullptr},
  };
  // SCOPED_TRACE tags every failure with the case's method and path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Path);
    const auto res = Do(c.Method, c.Path, c.Body, c.Auth);
    EXPECT_EQ(res.Status, c.Status) << res.Body;
    if (c.Check) {
      EXPECT_TRUE(c.Check(Json(res))) << res.Body;
    }
  }
}

// Every address the agent derives from MIRELOCK_PLATFORM_URL = the simulator's base answers.
TEST_F(SimHttp, EveryDerivedPlatformAddressAnswers) {
  // The base is passed with a trailing slash. Every derived HTTP address must still begin with
  // BaseURL, so the remainder can be sent through Do as a path.
  const config::Endpoints e = config::EndpointsForBase(sim_.BaseURL() + "/");
  // The release kind is set before the release download URL is requested.
  sim_.SetRelease(ReleaseKind::kUnsigned);
  std::vector<std::string> urls = {e.APIURL + "/v1/agent/whitelist",
                                   e.APIURL + "/v1/agent/infrastructure",
                                   e.VersionURL,
                                   e.ReleaseURL + "/mirelock-linux-amd64",
                                   e.DownloadPageURL,
                                   e.CVEUpdateURL};
  // Each receiver is checked through its health path, and each address echo URL is fetched as it
  // stands.
  for (const auto& r : e.Receivers) urls.push_back(r.URL + "/health");
  for (const auto& u : e.AddressEchoURLs) urls.push_back(u);
  ASSERT_EQ(e.Receivers.size(), 3u);
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    ASSERT_TRUE(url.starts_with(sim_.BaseURL()));
    // Every request carries the bearer token, so authenticated and open endpoints alike must
    // answer 200.
    const auto res = Do("GET", url.substr(sim_.BaseURL().size()));
    EXPECT_EQ(res.Status, 200) << res.Body;
  }
  for (const auto& ws : e.RegistrationURLs) {
    // Registration addresses use the ws scheme on the simulator's own port.
    EXPECT_TRUE(ws.starts_with("ws://127.0.0.1:" + std::to_string(sim_.port()) + "/")) << ws;
  }
}

TEST_F(SimHttp, PlainTextEchoServicesEndInANewline) {
  // The plain-text echo services answer with the caller's address followed by a single newline.
  for (const std::string path : {"/echo/2/ip", "/echo/3/", "/echo/4/ip"}) {
    const auto res = Do("GET", path, {}, false);
    EXPECT_EQ(res.Status, 200) << path;
    EXPECT_EQ(res.Body, "127.0.0.1\n") << path;
  }
}

TEST_F(SimHttp, ArrivalsRecordRequestsInOrderWithReceiverAndHeaders) {
  // LastSeq is taken before the requests, so the filter Seq > before keeps only this test's
  // arrivals.
  const auto before = sim_.LastSeq();
  Do("POST", "/receivers/us-east/v1/agent/heartbeat", R"({"uptime":1})");
  Do("GET", "/v1/agent/whitelist");
  Do("GET", "/v1/agent/fleet-bans?since=2026-01-01T00:00:00%2B01:00");
  Do("GET", "/_sim/info", {}, false);  // the control API is not an arrival
  std::vector<Arrival> got;
  for (const Arrival& a : sim_.Arrivals()) {
    if (a.Seq > before) got.push_back(a);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Receiver, "us-east");
  EXPECT_EQ(got[0].Endpoint, "/v1/agent/heartbeat");
  EXPECT_EQ(got[0].Path, "/receivers/us-east/v1/agent/heartbeat");
  EXPECT_EQ(got[0].JSON["uptime"], 1);
  // Header lookup ignores case: the name was sent as "Authorization" and is found as
  // "authorization".
  EXPECT_EQ(got[0].Header("authorization"), "Bearer sim-secret");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[1].Endpoint, "/v1/agent/whitelist");
  // Receiver is empty for a request outside any /receivers/<id> prefix, while Endpoint is the path
  // with that prefix removed.
  EXPECT_EQ(got[1].Receiver, "");
  // Query keeps the raw query string, percent-encoding included.
  EXPECT_EQ(got[2].Query, "since=2026-01-01T00:00:00%2B01:00");
  EXPECT_LT(got[0].Seq, got[1].Seq);
  EXPECT_LT(got[1].Seq, got[2].Seq);
  // WaitForRequest matches the endpoint without its query and only considers arrivals after
  // `before`. It must find the one already recorded.
  auto waited = sim_.WaitForRequest("GET", "/v1/agent/fleet-bans", 1s, before);
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->Seq, got[2].Seq);
}

TEST_F(SimHttp, OverridesReplaceStatusAndBodyCountDownAndMatchPrefixes) {
  // This override replaces both status and body for one method and path.
  sim_.SetResponse("GET", "/v1/agent/whitelist",
                   Override{.Status = 200, .Body = R"([{"ip_network":"10.0.0.0/8"}])"});
  // An empty method matches any method. Times = 1 applies the override to a single request, after
  // which the normal answer returns.
  sim_.SetResponse("", "/v1/agent/version", Override{.Status = 503, .Times = 1});
  // A receiver status applies to every path under that receiver, health included, and leaves the
  // other receivers untouched.
  sim_.SetReceiverStatus("us-east", 503);

  auto wl = Do("GET", "/v1/agent/whitelist");
  EXPECT_EQ(wl.Status, 200);
  EXPECT_EQ(Json(wl)[0]["ip_network"], "10.0.0.0/8");

  EXPECT_EQ(Do("GET", "/v1/agent/version", {}, false).Status, 503);
  EXPECT_EQ(Do("GET", "/v1/agent/version", {}, false).Status, 200) << "used up after one";

  EXPECT_EQ(Do("POST", "/receivers/us-east/v1/agent/attacks", R"({"attacks":[]})").Status, 503);
  EXPECT_EQ(Do("GET", "/receivers/us-east/health", {}, false).Status, 503);
  EXPECT_EQ(Do("POST", "/receivers/eu02/v1/agent/attacks", R"({"attacks":[]})").Status, 202);

  // A status override keeps the normal body.
  sim_.SetResponse("GET", "/v1/agent/banners", Override{.Status = 403});
  // Only the status is overridden here, so the endpoint's usual JSON body still comes back.
  auto banners = Do("GET", "/v1/agent/banners");
  EXPECT_EQ(banners.Status, 403);
  EXPECT_TRUE(Json(banners)["banners"].is_array());

  // ClearResponses also drops receiver statuses, as the us-east health check returning 200 shows.
  sim_.ClearResponses();
  EXPECT_EQ(Do("GET", "/receivers/us-east/health", {}, false).Status, 200);
}

TEST_F(SimHttp, SilentOverrideNeverAnswers) {
  // A silent override accepts the request but never answers. The client's 300 ms timeout makes the
  // request fail, yet the request is still recorded as an arrival.
  sim_.SetResponse("GET", "/echo/2/ip", Override{.Silent = true});
  auto req = net::NewRequest("GET", sim_.BaseURL() + "/echo/2/ip");
  ASSERT_TRUE(req);
  req->Timeout = std::chrono::milliseconds(300);
  auto res = client_.Do(core::Context(), *req);
  EXPECT_FALSE(res);
  ASSERT_TRUE(sim_.WaitForRequest("GET", "/echo/2/ip", 1s));
}

TEST_F(SimHttp, AttackListComesFromReceivedAttacksNewestFirst) {
  // The first post carries two attacks, the second one with a CVE match. The post after it resends
  // a1 through another receiver.
  Do("POST", "/v1/agent/attacks",
     R"({"agent_id":"a","attacks":[
          {"id":"a1","source_ip":"203.0.113.1","target_port":22,"service":"ssh",
           "attack_type":"brute_force","was_banned":true,"timestamp":"2026-12-16T01:00:00Z"},
          {"id":"a2","source_ip":"203.0.113.2","target_port":80,"service":"http",
           "attack_type":"exploit","was_banned":false,"timestamp":"2026-12-16T01:00:01Z",
           "cve_matches":[{"cve_id":"CVE-2021-44228"}]}]})");
  // A resend of a1 counts once.
  Do("POST", "/receivers/asia/v1/agent/attacks",
     R"({"agent_id":"a","attacks":[{"id":"a1","source_ip":"203.0.113.1","target_port":22}]})");

  // Each id appears once however often or through whichever receiver it arrived, with a1 ahead of
  // a2. The CVE match surfaces as a flat cve string.
  auto all = Json(Do("GET", "/v1/agent/attacks/list?limit=20"));
  ASSERT_EQ(all.size(), 2u) << all.dump();
  EXPECT_EQ(all[0]["id"], "a1");
  EXPECT_EQ(all[1]["id"], "a2");
  EXPECT_EQ(all[1]["cve"], "CVE-2021-44228");
  EXPECT_EQ(all[1]["target_port"], 80);

  // limit caps the number of entries, and ip keeps only attacks from that source address.
  auto one = Json(Do("GET", "/v1/agent/attacks/list?limit=1"));
  EXPECT_EQ(one.size(), 1u);
  auto byIp = Json(Do("GET", "/v1/agent/attacks/list?limit=20&ip=203.0.113.2"));
  ASSERT_EQ(byIp.size(), 1u);
  EXPECT_EQ(byIp[0]["id"], "a2");
}

TEST_F(SimHttp, ReleaseDownloadServesBytesOfTheChosenKind) {
  // The download returns exactly the bytes ReleaseBytes gives for the chosen kind, as an octet
  // stream. The /download page answers as well.
  sim_.SetRelease(ReleaseKind::kUnsigned);
  const auto res = Do("GET", "/releases/mirelock-linux-amd64", {}, false);
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, sim_.ReleaseBytes(ReleaseKind::kUnsigned));
  EXPECT_EQ(res.Headers.Value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(Do("GET", "/download", {}, false).Status, 200);
}

TEST_F(SimHttp, ControlApiScriptsTheSimulator) {
  // The control API sets the same kind of override as SetResponse, from JSON. The body, trailing
  // space included, and the content type are served exactly as given.
  auto set = Do("POST", "/_sim/response",
                R"({"method":"GET","path":"/echo/3/","status":200,"body":"203.0.113.20 ",
                    "content_type":"text/plain"})",
                false);
  EXPECT_EQ(set.Status, 200);
  auto echo = Do("GET", "/echo/3/", {}, false);
  EXPECT_EQ(echo.Body, "203.0.113.20 ");
  EXPECT_EQ(echo.Headers.Value("Content-Type"), "text/plain");

  // Ack mode, ack delay and the reported version can all be changed in one call. An unknown auth
  // value is rejected with 400.
  auto mode =
      Do("POST", "/_sim/mode", R"({"ack":"delayed","ack_delay_ms":250,"version":"2.0.0"})", false);
  EXPECT_EQ(mode.Status, 200);
  auto info = Json(Do("GET", "/_sim/info", {}, false));
  EXPECT_EQ(info["ack"], "delayed");
  EXPECT_EQ(info["ack_delay_ms"], 250);
  EXPECT_EQ(info["base_url"], sim_.BaseURL());
  EXPECT_EQ(Json(Do("GET", "/v1/agent/version", {}, false))["version"], "2.0.0");
  EXPECT_EQ(Do("POST", "/_sim/mode", R"({"auth":"maybe"})", false).Status, 400);

  // No stream is open: nothing to push to.
  auto push = Do("POST", "/_sim/push", R"({"type":"revoked","data":{}})", false);
  // 409 means no stream was open, with delivered counting 0. A push without a type is a 400.
  EXPECT_EQ(push.Status, 409);
  EXPECT_EQ(Json(push)["delivered"], 0);
  EXPECT_EQ(Do("POST", "/_sim/push", R"({"data":{}})", false).Status, 400);

  auto list = Json(Do("GET", "/_sim/arrivals", {}, false));
  ASSERT_TRUE(list.is_array());
  // Control calls are not recorded, so only the scripted echo and the version request are listed.
  ASSERT_EQ(list.size(), 2u) << "only the two echo/version requests, not the control calls";
  EXPECT_EQ(list[0]["path"], "/echo/3/");
  EXPECT_EQ(list[1]["path"], "/v1/agent/version");
  // dump turns the numeric seq into query text. after returns only arrivals with a larger seq.
  auto after = Json(Do("GET", "/_sim/arrivals?after=" + list[0]["seq"].dump(), {}, false));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["path"], "/v1/agent/version");

  // reset drops the scripted echo body so the default answer returns. clear empties the arrival
  // list.
  EXPECT_EQ(Do("POST", "/_sim/reset", {}, false).Status, 200);
  EXPECT_EQ(Do("GET", "/echo/3/", {}, false).Body, "127.0.0.1\n");
  EXPECT_EQ(Do("POST", "/_sim/clear", {}, false).Status, 200);
  EXPECT_TRUE(sim_.Arrivals().empty());
}

TEST_F(SimHttp, ArrivalsPageListsAttacksBansAndHeartbeatsEscaped) {
  // The attack's service field is HTML markup, so the page must escape it and never contain it
  // raw.
  Do("POST", "/v1/agent/attacks",
     R"({"attacks":[{"id":"p1","source_ip":"203.0.113.77","service":"<script>"}]})");
  Do("POST", "/v1/agent/heartbeat", R"({"uptime":42})");
  const auto page = Do("GET", "/", {}, false);
  EXPECT_EQ(page.Status, 200);
  EXPECT_NE(page.Body.find("203.0.113.77"), std::string::npos);
  EXPECT_NE(page.Body.find("&lt;script&gt;"), std::string::npos);
  EXPECT_EQ(page.Body.find("<script>"), std::string::npos);
  // The heading counts the heartbeats received, one here.
  EXPECT_NE(page.Body.find("Heartbeats (1)"), std::string::npos);
}

TEST(SimOptions, EchoAddressSecretAndLoopbackOnly) {
  // An empty Secret turns authentication off, and EchoIP replaces the address the echo services
  // report.
  Simulator sim(Options{.Secret = "", .EchoIP = "203.0.113.20"});
  ASSERT_TRUE(sim.Start());
  net::Client client(std::chrono::seconds(20), net::NewCurlTransport());
  auto echo = client.Get(core::Context(), sim.BaseURL() + "/echo/1/?format=json");
  ASSERT_TRUE(echo);
  EXPECT_EQ(json::parse(echo->Body)["ip"], "203.0.113.20");
  // Without a configured secret nothing is refused.
  auto wl = client.Get(core::Context(), sim.BaseURL() + "/v1/agent/whitelist");
  ASSERT_TRUE(wl);
  EXPECT_EQ(wl->Status, 200);

  // Each non-loopback host is refused by Start with an error containing "loopback only": the IPv4
  // wildcard, another IPv4 address, the IPv6 wildcard and a host name.
  for (const std::string host : {"0.0.0.0", "192.0.2.1", "::", "example.invalid"}) {
    Simulator wide(Options{.Host = host});
    auto st = wide.Start();
    ASSERT_FALSE(st) << host;
    EXPECT_NE(st.error().text().find("loopback only"), std::string::npos) << host;
  }
  // Calling Start a second time on a running simulator fails.
  Simulator second;
  ASSERT_TRUE(second.Start());
  EXPECT_FALSE(second.Start());
}

TEST(SimOptions, TlsWithTheCertificateItMade) {
  // With TLS the simulator makes its own CA and serves https. TlsCaPem is written to a file so the
  // client can trust it.
  Simulator sim(Options{.TLS = true});
  ASSERT_TRUE(sim.Start());
  EXPECT_TRUE(sim.BaseURL().starts_with("https://127.0.0.1:"));
  testing::TempDir dir;
  const auto caFile = dir / "ca.pem";
  std::ofstream(caFile) << sim.TlsCaPem();

  net::Client trusted(std::chrono::seconds(20), net::NewCurlTransport({.CAFile = caFile.string()}));
  auto res = trusted.Get(core::Context(), sim.ReceiverURL("eu02") + "/health");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->Status, 200);

  // The system store does not know the simulator's CA.
  net::Client untrusted(std::chrono::seconds(20), net::NewCurlTransport());
  // A client with only the system trust store must fail the handshake.
  EXPECT_FALSE(untrusted.Get(core::Context(), sim.BaseURL() + "/health"));
}

}  // namespace
}  // namespace mirelock::platformsim
