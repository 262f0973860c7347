/*
 * Exercises the HTTP layer: the Headers container, NewRequest's checks, how Client fills each
 * Request from its own time limit, and the curl transport end to end against local HttpServer
 * instances. Most tests use HttpClientTest, which gives each one a fresh plain-HTTP server, a
 * Client with a 10 s limit over curl, and a plain context. Tests that need TLS, a proxy, several
 * servers or a different client limit build their own. The transport cases cover statuses, methods
 * and bodies, redirect rules, time limits and cancellation, body caps, header and URL checks,
 * proxies, certificate checks and use of one client from many threads.
 */
#include "net/http.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "support/fake_transport.h"
#include "support/http_server.h"
#include "support/tcp_probe.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace mirelock::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpServer;
using ::testing::Not;

using Clock = std::chrono::steady_clock;

class HttpClientTest : public ::testing::Test {
 protected:
  // Declared before client_, so it is built first and destroyed last, outliving the client that
  // talks to it.
  HttpServer server_;
  Client client_{10s, NewCurlTransport()};
  core::Context ctx_;
};

TEST(HeadersTest, LookupIgnoresCaseAndKeepsOrder) {
  // Lookup ignores case. Add under a differently cased name appends a second value, and Values
  // returns all of them in insertion order. Get gives nullopt for a missing name, while Value
  // gives an empty string.
  Headers h{{"Content-Type", "application/json"}, {"Set-Cookie", "a=1"}};
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Get("content-type"), "application/json");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.Get("Accept"), std::nullopt);
  EXPECT_EQ(h.Value("Accept"), "");

  // Set replaces every value of a name. After Remove, only the single c=3 entry is left, so size
  // is 1.
  h.Set("SET-COOKIE", "c=3");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"c=3"}));
  h.Remove("content-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.size(), 1u);
}

TEST(NewRequestTest, ChecksMethodAndURL) {
  struct Case {
    // Listed errors are matched as substrings. The first shows that a message starts with the
    // method and the quoted URL, and the last shows that control characters in the method are
    // quoted escaped.
    std::string Method, URL, Error;  // error "" = valid
  } cases[] = {
      {"GET", "http://127.0.0.1:8080/v1/agent/whitelist", ""},
      {"POST", "https://api.example.com/v1/agent/register?x=1", ""},
      {"GET", "HTTPS://Example.com", ""},
      {"GET", "", "GET \"\": invalid URL"},
      {"GET", "/v1/agent/whitelist", "invalid URL"},
      {"GET", "ftp://example.com/file", "invalid URL: unsupported scheme \"ftp\""},
      {"GET", "file:///etc/passwd", "invalid URL"},
      {"GET", "http:///path", "invalid URL: no host"},
      {"GET", "http://exa mple.com/", "invalid URL"},
      {"GET", "http://example.com/\r\nX-Injected: 1", "invalid URL"},
      {"", "http://example.com/", "invalid method \"\""},
      {"GET /x HTTP/1.1\r\n", "http://example.com/", "invalid method \"GET /x HTTP/1.1\\r\\n\""},
  };
  for (const auto& c : cases) {
    auto req = NewRequest(c.Method, c.URL);
    if (c.Error.empty()) {
      ASSERT_TRUE(req.has_value()) << c.Method << " " << c.URL << ": " << req.error().text();
      // A valid URL is stored exactly as given, uppercase scheme and host included.
      EXPECT_EQ(req->URL, c.URL);
    } else {
      ASSERT_FALSE(req.has_value()) << c.Method << " " << c.URL;
      EXPECT_THAT(req.error().text(), HasSubstr(c.Error)) << c.Method << " " << c.URL;
    }
  }
}

TEST(ClientTest, GivesRequestsItsTimeLimitAndContentType) {
  auto fake = std::make_shared<testing::FakeTransport>();
  // A fake transport records each Request as the Client built it, so the client's defaults can be
  // checked without a network.
  Client client(30s, fake);
  const core::Context ctx;
  ASSERT_TRUE(client.Get(ctx, "http://127.0.0.1/a"));
  Request own;
  own.URL = "http://127.0.0.1/b";
  own.Timeout = 120s;
  own.MaxBodyBytes = 1u << 30;
  ASSERT_TRUE(client.Do(ctx, own));
  // The explicit content type replaces the lowercase content-type entry in the extra headers
  // instead of adding a second value. Other extra headers such as Authorization pass through.
  ASSERT_TRUE(client.Post(ctx, "http://127.0.0.1/c", "application/json", "{}",
                          {{"content-type", "text/plain"}, {"Authorization", "Bearer x"}}));
  // An empty content type sets nothing, so the Content-Type from the extra headers survives.
  ASSERT_TRUE(client.Post(ctx, "http://127.0.0.1/d", "", "raw", {{"Content-Type", "text/plain"}}));

  auto got = fake->requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Method, "GET");
  EXPECT_EQ(got[0].Timeout, core::Duration(30s));
  // The client leaves the body cap unset and applies no value of its own here; the transport's
  // default cap is tested further down.
  EXPECT_EQ(got[0].MaxBodyBytes, std::nullopt);
  EXPECT_EQ(got[1].Timeout, core::Duration(120s));
  // A request's own limit and cap take precedence over the client's 30 s.
  EXPECT_EQ(got[1].MaxBodyBytes, 1u << 30);
  EXPECT_EQ(got[2].Method, "POST");
  EXPECT_EQ(got[2].Body, "{}");
  EXPECT_EQ(got[2].Headers.Values("Content-Type"), (std::vector<std::string>{"application/json"}));
  EXPECT_EQ(got[2].Headers.Get("Authorization"), "Bearer x");
  EXPECT_EQ(got[3].Headers.Get("Content-Type"), "text/plain");
}

// Error statuses still come back as responses, not failures, with the reason phrase parsed from
// the status line. 204 has no body, so none is scripted.
TEST_F(HttpClientTest, ReturnsEveryStatusAsAnAnswer) {
  struct Case {
    int Status;
    std::string Reason;
  } cases[] = {{200, "OK"},
               {201, "Created"},
               {202, "Accepted"},
               {204, "No Content"},
               {400, "Bad Request"},
               {401, "Unauthorized"},
               {403, "Forbidden"},
               {404, "Not Found"},
               {500, "Internal Server Error"},
               {503, "Service Unavailable"}};
  for (const auto& c : cases) {
    const std::string path = "/status/" + std::to_string(c.Status);
    server_.Reply("GET", path, c.Status, c.Status == 204 ? "" : "body " + path);
    auto resp = client_.Get(ctx_, server_.url() + path);
    ASSERT_TRUE(resp.has_value()) << c.Status << ": " << resp.error().text();
    EXPECT_EQ(resp->Status, c.Status);
    EXPECT_EQ(resp->Reason, c.Reason);
    EXPECT_EQ(resp->StatusLine(), std::to_string(c.Status) + " " + c.Reason);
    EXPECT_EQ(resp->Body, c.Status == 204 ? "" : "body " + path);
  }
}

// The test server answers unscripted paths with 404, and the request is still counted.
TEST_F(HttpClientTest, UnscriptedPathIsNotFound) {
  auto resp = client_.Get(ctx_, server_.url() + "/nothing/here");
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->Status, 404);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(HttpClientTest, SendsMethodTargetHeadersAndBody) {
  server_.Reply("POST", "/v1/agent/register", 201, R"({"agent_id":"a-1"})");
  Headers headers{{"Authorization", "Bearer s3cret"}, {"Accept", "application/json"}};
  auto resp = client_.Post(ctx_, server_.url() + "/v1/agent/register", "application/json",
                           R"({"hostname":"web-1"})", headers);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->Status, 201);
  EXPECT_EQ(resp->Body, R"({"agent_id":"a-1"})");

  auto got = server_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Method, "POST");
  EXPECT_EQ(got[0].Target, "/v1/agent/register");
  EXPECT_EQ(got[0].Body, R"({"hostname":"web-1"})");
  EXPECT_EQ(got[0].Header("authorization"), "Bearer s3cret");
  EXPECT_EQ(got[0].Header("Accept"), "application/json");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  // 20 is the byte length of {"hostname":"web-1"}. The server's Header lookup ignores case, as the
  // lowercase "authorization" shows.
  EXPECT_EQ(got[0].Header("Content-Length"), "20");
}

TEST_F(HttpClientTest, QueryTextReachesTheServerUnchanged) {
  server_.Reply("GET", "/v1/agent/fleet-bans", 200, "[]");
  // The colons in the query are sent as typed, not percent-encoded.
  auto resp = client_.Get(ctx_, server_.url() + "/v1/agent/fleet-bans?since=0001-01-01T00:00:00Z");
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  auto got = server_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, "/v1/agent/fleet-bans");
  EXPECT_EQ(got[0].Query, "since=0001-01-01T00:00:00Z");
}

TEST_F(HttpClientTest, AddsNoContentTypeOrExpectOfItsOwn) {
  // A body large enough that curl would otherwise ask "Expect: 100-continue" and stall.
  server_.Reply("POST", "/upload", 202);
  // 2 << 20 is 2 MiB. An empty content type must leave the request without any Content-Type
  // header.
  const std::string big(2 << 20, 'x');
  auto resp = client_.Post(ctx_, server_.url() + "/upload", "", big);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->Status, 202);
  auto got = server_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Body.size(), big.size());
  EXPECT_FALSE(got[0].HasHeader("Content-Type"));
  EXPECT_FALSE(got[0].HasHeader("Expect"));
}

TEST_F(HttpClientTest, EveryMethodArrivesAsSent) {
  struct Case {
    std::string Method, Body;
  } cases[] = {{"GET", ""},    {"POST", ""},       {"POST", "{}"}, {"PUT", "{\"a\":1}"},
               {"DELETE", ""}, {"PATCH", "patch"}, {"HEAD", ""}};
  for (const auto& c : cases) {
    server_.Reply(c.Method, "/m", 200, "ok");
    Request req;
    req.Method = c.Method;
    req.URL = server_.url() + "/m";
    req.Body = c.Body;
    // Counting before and after each request checks that exactly one request arrives per method,
    // whatever earlier iterations left in the log.
    const std::size_t before = server_.request_count();
    auto resp = client_.Do(ctx_, req);
    ASSERT_TRUE(resp.has_value()) << c.Method << ": " << resp.error().text();
    EXPECT_EQ(resp->Status, 200) << c.Method;
    auto got = server_.requests();
    ASSERT_EQ(got.size(), before + 1) << c.Method;
    EXPECT_EQ(got.back().Method, c.Method);
    EXPECT_EQ(got.back().Body, c.Body) << c.Method;
    // A HEAD answer carries no body, even though the handler scripted "ok".
    EXPECT_EQ(resp->Body, c.Method == "HEAD" ? "" : "ok") << c.Method;
  }
}

TEST_F(HttpClientTest, ResponseHeadersAndChunkedBody) {
  server_.Handle("GET", "/h", [](const HttpServer::Request&) {
    return HttpServer::Response{.Status = 200,
                                .Headers = {{"Content-Type", "application/json"},
                                            {"X-Multi", "one"},
                                            {"X-Multi", "two"},
                                            {"X-Empty", ""}},
                                .Body = std::string(100000, 'b'),
                                .Chunked = true};
  });
  auto resp = client_.Get(ctx_, server_.url() + "/h");
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  // A repeated header keeps both values in order. A header with an empty value is present with ""
  // rather than nullopt, and the 100000-byte chunked body arrives reassembled.
  EXPECT_EQ(resp->Headers.Get("content-type"), "application/json");
  EXPECT_EQ(resp->Headers.Values("x-multi"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(resp->Headers.Get("X-Empty"), "");
  EXPECT_EQ(resp->Headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(resp->Body, std::string(100000, 'b'));
}

TEST_F(HttpClientTest, FollowsRedirectsAndKeepsOnlyTheFinalHeaders) {
  server_.Reply("GET", "/old", 302, "", {{"Location", "/new"}, {"X-Hop", "first"}});
  server_.Reply("GET", "/new", 200, "arrived", {{"X-Final", "yes"}});
  auto resp = client_.Get(ctx_, server_.url() + "/old");
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->Body, "arrived");
  // Headers from the 302 hop are dropped; only the final response's headers are returned.
  EXPECT_EQ(resp->Headers.Get("X-Final"), "yes");
  EXPECT_FALSE(resp->Headers.Has("X-Hop"));
}

TEST_F(HttpClientTest, BearerIsNotForwardedToAnotherServerOnRedirect) {
  HttpServer other;
  other.Reply("GET", "/file", 200, "payload");
  server_.Reply("GET", "/download", 302, "", {{"Location", other.url() + "/file"}});
  auto resp = client_.Get(ctx_, server_.url() + "/download", {{"Authorization", "Bearer s3cret"}});
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->Body, "payload");
  // The credential reaches the first server, but the follow-up request to the other server arrives
  // without it.
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].Header("Authorization"), "Bearer s3cret");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].HasHeader("Authorization"));
}

// An answer from another host, or one that came in the clear after https, would be taken for
// the platform's: such redirects fail the request, and the target hears nothing.
TEST(HttpTransportTest, RedirectsAreFollowedOnlyOnTheSameHostAndNeverDownFromHttps) {
  HttpServer plain;
  HttpServer otherPort;
  HttpServer tls(HttpServer::Options{.TLS = true});
  for (HttpServer* s : {&plain, &otherPort, &tls}) s->Reply("GET", "/target", 200, "arrived");
  // The same server as plain, named as localhost instead of by its address, which counts as
  // another host.
  const std::string byName = "http://localhost:" + std::to_string(plain.port());
  struct Case {
    std::string Name;
    HttpServer* From;
    std::string Location;
    HttpServer* To;       // where the redirect leads; null for nowhere we serve
    std::string Refusal;  // "" when followed
    // Only the relative redirect on the same server keeps the header; a different port or scheme
    // drops it.
    bool KeepsAuthorization;
  };
  const std::vector<Case> cases = {
      {"same server, relative", &plain, "/target", &plain, "", true},
      {"same host, another port", &plain, otherPort.url() + "/target", &otherPort, "", false},
      {"same host, up to https", &plain, tls.url() + "/target", &tls, "", false},
      {"another host name", &plain, byName + "/target", &plain, "it leads to another host", false},
      {"another address", &plain, "http://127.0.0.2:" + std::to_string(plain.port()) + "/target",
       nullptr, "it leads to another host", false},
      {"https down to http", &tls, plain.url() + "/target", &plain, "it leaves https", false},
      {"another scheme", &plain, "ftp://127.0.0.1/target", nullptr, "not an http or https URL",
       false},
  };
  // Trusts the TLS server's certificate so that the upward https redirect can complete.
  Client client(10s, NewCurlTransport({.CAFile = tls.ca_file()}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Counts are reset for each case so that atTarget sees only this case's requests.
    for (HttpServer* s : {&plain, &otherPort, &tls}) s->ClearRequests();
    c.From->Reply("GET", "/start", 302, "", {{"Location", c.Location}});
    auto resp =
        client.Get(core::Context(), c.From->url() + "/start", {{"Authorization", "Bearer s3cret"}});
    // The /start request is counted too when the target is the origin server, so one is
    // subtracted. For "same server, relative", plain has /start and /target, 2 - 1 = 1. For
    // "another host name", plain has only /start, 1 - 1 = 0.
    const std::size_t atTarget = c.To == nullptr ? 0 : c.To->request_count() - (c.To == c.From);
    if (c.Refusal.empty()) {
      ASSERT_TRUE(resp.has_value()) << resp.error().text();
      EXPECT_EQ(resp->Status, 200);
      EXPECT_EQ(resp->Body, "arrived");
      ASSERT_EQ(atTarget, 1u);
      const auto& last = c.To->requests().back();
      EXPECT_EQ(last.Path, "/target");
      EXPECT_EQ(last.HasHeader("Authorization"), c.KeepsAuthorization);
      continue;
    }
    ASSERT_FALSE(resp.has_value()) << "followed to " << c.Location;
    // fmt's {:?} writes both URLs quoted, matching how the client reports them.
    EXPECT_EQ(resp.error().text(), fmt::format("GET {:?}: redirect to {:?} refused: {}",
                                               c.From->url() + "/start", c.Location, c.Refusal));
    EXPECT_EQ(atTarget, 0u);
  }
}

TEST_F(HttpClientTest, RedirectsChangeTheMethodAsBrowsersDo) {
  // Every path not scripted with Reply answers with the method, path and body it received; the
  // empty body leaves the trailing space in "GET /to ".
  server_.HandleDefault([](const HttpServer::Request& r) {
    return HttpServer::Response{.Status = 200, .Body = r.Method + " " + r.Path + " " + r.Body};
  });
  struct Case {
    std::string Method;
    int Status;
    std::string Arrives;
  };
  // 301 and 302 turn only POST into a bodiless GET, while 303 does this for PUT as well. 307 and
  // 308 keep POST and its body, and PUT on 302 and DELETE on 301 keep both.
  const std::vector<Case> cases = {
      {"POST", 301, "GET /to "},           {"POST", 302, "GET /to "},
      {"POST", 303, "GET /to "},           {"PUT", 303, "GET /to "},
      {"POST", 307, "POST /to {\"a\":1}"}, {"POST", 308, "POST /to {\"a\":1}"},
      {"PUT", 302, "PUT /to {\"a\":1}"},   {"DELETE", 301, "DELETE /to {\"a\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Method + " " + std::to_string(c.Status));
    server_.Reply(c.Method, "/from", c.Status, "", {{"Location", "/to"}});
    auto req = NewRequest(c.Method, server_.url() + "/from", R"({"a":1})");
    ASSERT_TRUE(req.has_value());
    auto resp = client_.Do(ctx_, *req);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->Body, c.Arrives);
  }
}

TEST_F(HttpClientTest, ARedirectLoopEndsAfterTenRedirects) {
  // Each /n answers with a redirect to /n+1, so the chain never ends on its own.
  server_.HandleDefault([](const HttpServer::Request& r) {
    const int n = std::stoi(r.Path.substr(1));
    return HttpServer::Response{.Status = 302,
                                .Headers = {{"Location", "/" + std::to_string(n + 1)}}};
  });
  auto resp = client_.Get(ctx_, server_.url() + "/0");
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().text(), HasSubstr("stopped after 10 redirects"));
  // 11 = the first request plus 10 followed redirects; the eleventh 302 is not followed.
  EXPECT_EQ(server_.request_count(), 11u);
}

// Time limits: the client's, a request's own, and the context's deadline. The server holds its
// answer far longer than any of them.
TEST_F(HttpClientTest, TimeLimitsEndARequestThatHangs) {
  server_.Handle("GET", "/slow", HttpServer::Delayed(60s, {.Status = 200, .Body = "late"}));
  struct Case {
    std::string Name;
    core::Duration ClientTimeout;
    std::optional<core::Duration> RequestTimeout;
    std::optional<core::Duration> ContextTimeout;
    // Expected error substring. Every case must also be classed as ErrDeadlineExceeded and name
    // the method and URL.
    std::string Error;
  } cases[] = {
      {"client limit", 300ms, std::nullopt, std::nullopt, "request timed out after 300ms"},
      {"request limit overrides client", 10s, 250ms, std::nullopt, "request timed out after 250ms"},
      {"context deadline", 10s, std::nullopt, 200ms, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    Client client(c.ClientTimeout, NewCurlTransport());
    Request req;
    req.URL = server_.url() + "/slow";
    req.Timeout = c.RequestTimeout;
    // Only the context case derives a deadline; the others use the fixture's context unchanged.
    const core::Context ctx = c.ContextTimeout ? ctx_.WithTimeout(*c.ContextTimeout) : ctx_;
    const auto start = Clock::now();
    auto resp = client.Do(ctx, req);
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(resp.has_value()) << c.Name;
    EXPECT_TRUE(core::Is(resp.error(), core::ErrDeadlineExceeded)) << c.Name;
    EXPECT_THAT(resp.error().text(), HasSubstr(c.Error)) << c.Name;
    EXPECT_THAT(resp.error().text(), HasSubstr("GET \"" + req.URL + "\"")) << c.Name;
    // All limits are far below the server's 60 s hold, so ending within 10 s shows each limit
    // actually cut the request.
    EXPECT_LT(elapsed, 10s) << c.Name;
  }
}

TEST_F(HttpClientTest, RequestLimitLongerThanClientsLetsASlowAnswerThrough) {
  server_.Handle("GET", "/slowish", HttpServer::Delayed(400ms, {.Status = 200, .Body = "late"}));
  Client client(100ms, NewCurlTransport());
  Request req;
  req.URL = server_.url() + "/slowish";
  // The request's 5 s replaces the client's 100 ms rather than being combined with it, so a 400 ms
  // answer gets through.
  req.Timeout = 5s;
  auto resp = client.Do(ctx_, req);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->Body, "late");
}

TEST_F(HttpClientTest, CancellationFromAnotherThreadAbortsARequestInFlight) {
  server_.Handle("GET", "/hang", HttpServer::Delayed(30s, {.Status = 200}));
  core::CancelSource cancel;
  Client client(0s, NewCurlTransport());  // no limit: only the cancellation can end it
  auto pending = std::async(std::launch::async,
                            [&] { return client.Get(cancel.context(), server_.url() + "/hang"); });
  // Waits until the request is in flight at the server, so the cancellation aborts a live transfer
  // rather than preventing its start.
  ASSERT_TRUE(server_.WaitForRequests(1, mirelock::testing::kEventTimeout));
  const auto cancelled_at = Clock::now();
  cancel.Cancel();
  ASSERT_EQ(pending.wait_for(mirelock::testing::kEventTimeout), std::future_status::ready)
      << "request not aborted";
  const auto latency = Clock::now() - cancelled_at;
  auto resp = pending.get();
  ASSERT_FALSE(resp.has_value());
  // Cancellation is classed as ErrCanceled, which distinguishes it from the deadline errors above.
  EXPECT_TRUE(core::Is(resp.error(), core::ErrCanceled)) << resp.error().text();
  EXPECT_THAT(resp.error().text(), HasSubstr("context canceled"));
  // Woken by the cancellation itself, not by the once-a-second poll: even a loaded machine
  // wakes a thread far sooner than that.
  EXPECT_LT(latency, 500ms);
}

TEST_F(HttpClientTest, CancelledContextSendsNothing) {
  core::CancelSource cancel;
  // Already cancelled before the call, so the client must fail without connecting; the server
  // count stays 0.
  cancel.Cancel();
  auto resp = client_.Get(cancel.context(), server_.url() + "/x");
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(core::Is(resp.error(), core::ErrCanceled));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(HttpClientTest, BodyCapFailsInsteadOfTruncating) {
  server_.Reply("GET", "/sized", 200, std::string(1024, 'a'));
  server_.Handle("GET", "/chunked", [](const HttpServer::Request&) {
    return HttpServer::Response{.Body = std::string(1024, 'c'), .Chunked = true};
  });
  struct Case {
    std::string Path;
    std::optional<std::size_t> Cap;
    // A cap equal to the 1024-byte body passes, while 1023 or 0 fails; 0 is not treated as no
    // limit. The chunked body announces no length, yet 1000 still fails once the cap is passed.
    bool OK;
  } cases[] = {
      {"/sized", std::nullopt, true}, {"/sized", 1024, true},   {"/sized", 1023, false},
      {"/sized", 0, false},           {"/chunked", 1024, true}, {"/chunked", 1000, false},
  };
  for (const auto& c : cases) {
    Request req;
    req.URL = server_.url() + c.Path;
    req.MaxBodyBytes = c.Cap;
    auto resp = client_.Do(ctx_, req);
    const std::string row = c.Path + " cap " + (c.Cap ? std::to_string(*c.Cap) : "default");
    if (c.OK) {
      ASSERT_TRUE(resp.has_value()) << row << ": " << resp.error().text();
      EXPECT_EQ(resp->Body.size(), 1024u) << row;
    } else {
      ASSERT_FALSE(resp.has_value()) << row;
      // Only failing rows reach this line, and each of them sets Cap, so dereferencing it is
      // valid.
      EXPECT_THAT(resp.error().text(),
                  HasSubstr("response body exceeds " + std::to_string(*c.Cap) + " bytes"))
          << row;
    }
  }
}

TEST_F(HttpClientTest, DefaultCapAllowsLargeBodiesAndADownloadCapAllowsMore) {
  // One byte over the default cap must fail. The second request's 128 MiB cap lets it through,
  // which holds only while kDefaultMaxBodyBytes + 1 stays within 128 MiB.
  const std::string big(kDefaultMaxBodyBytes + 1, 'x');
  server_.Reply("GET", "/release", 200, big);
  auto capped = client_.Get(ctx_, server_.url() + "/release");
  ASSERT_FALSE(capped.has_value());
  EXPECT_THAT(capped.error().text(), HasSubstr("response body exceeds"));

  Request req;
  req.URL = server_.url() + "/release";
  req.MaxBodyBytes = std::size_t{128} << 20;
  auto resp = client_.Do(ctx_, req);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->Body.size(), big.size());
}

TEST_F(HttpClientTest, HeaderWithLineBreakIsRefusedBeforeSending) {
  struct Case {
    // Values with CR, LF or NUL and names with a space, a colon or no characters are refused
    // before sending, and the error must not repeat the secret value.
    std::string Name, Value, Error;
  } cases[] = {
      {"Authorization", "Bearer s3cret\n", "invalid header field value for \"Authorization\""},
      {"Authorization", "Bearer s3cret\r\nX-Injected: 1", "invalid header field value"},
      {"X-Token", std::string("a\0b", 3), "invalid header field value for \"X-Token\""},
      {"X-Bad Name", "v", "invalid header field name"},
      {"X-Bad:Name", "v", "invalid header field name"},
      {"", "v", "invalid header field name"},
  };
  for (const auto& c : cases) {
    auto resp = client_.Get(ctx_, server_.url() + "/x", {{c.Name, c.Value}});
    ASSERT_FALSE(resp.has_value()) << c.Name;
    EXPECT_THAT(resp.error().text(), HasSubstr(c.Error)) << c.Name;
    EXPECT_THAT(resp.error().text(), Not(HasSubstr("s3cret"))) << c.Name;
  }
  // A line break in the URL is caught by URL validation; the final count shows none of the seven
  // attempts reached the server.
  auto injected = client_.Get(ctx_, server_.url() + "/x\r\nX-Injected: 1");
  ASSERT_FALSE(injected.has_value());
  EXPECT_THAT(injected.error().text(), HasSubstr("invalid URL"));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST(HttpTransportTest, ConnectionRefusedNamesTheAddressAndReason) {
  const int closedPort = testing::FreePort();  // nothing listens there
  ASSERT_GT(closedPort, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort) + "/v1/agent/fleet";
  Client client(5s, NewCurlTransport());
  auto resp = client.Get(core::Context(), url);
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().text(), HasSubstr("GET \"" + url + "\": "));
  EXPECT_THAT(resp.error().text(), HasSubstr("Connection refused"));
  // A refused connection is its own error, not classed as a deadline failure.
  EXPECT_FALSE(core::Is(resp.error(), core::ErrDeadlineExceeded));
}

TEST(HttpTransportTest, UsesTheProxyFromTheEnvironmentExceptForLoopback) {
  HttpServer proxy;
  proxy.HandleDefault([](const HttpServer::Request&) {
    return HttpServer::Response{.Status = 200, .Body = "via proxy"};
  });
  testing::ScopedEnv http_proxy("http_proxy", proxy.url());
  // Both spellings of the exclusion list are unset so that whatever the test machine's environment
  // holds cannot change which requests go through the proxy.
  testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
  testing::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  Client client(5s, NewCurlTransport());

  // A name that never resolves: only a proxy can answer for it.
  auto resp = client.Get(core::Context(), "http://upstream.invalid/probe?x=1");
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->Body, "via proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  // Through a proxy, the request line carries the whole absolute URL, query included.
  EXPECT_EQ(proxy.requests()[0].Target, "http://upstream.invalid/probe?x=1");

  HttpServer direct;
  direct.Reply("GET", "/local", 200, "direct");
  auto local = client.Get(core::Context(), direct.url() + "/local");
  ASSERT_TRUE(local.has_value()) << local.error().text();
  EXPECT_EQ(local->Body, "direct");
  // The request to the local server went direct: its body came from that server and the proxy's
  // count did not change.
  EXPECT_EQ(proxy.request_count(), 1u);
}

// Verification is always on: an untrusted certificate or a certificate for another name fails
// the request; trusting the server's certificate lets it through.
TEST(HttpTransportTest, VerifiesTheServerCertificate) {
  HttpServer server(HttpServer::Options{.TLS = true});
  server.Reply("GET", "/v1/agent/version", 200, R"({"version":"1.88.0"})");
  const std::string path = "/v1/agent/version";

  // Without the CA file, the default trust store rejects the test server's certificate.
  auto untrusted = Client(5s, NewCurlTransport()).Get(core::Context(), server.url() + path);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_THAT(untrusted.error().text(), HasSubstr("SSL certificate problem"));

  Client trusting(5s, NewCurlTransport({.CAFile = server.ca_file()}));
  auto resp = trusting.Get(core::Context(), server.url() + path);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->Body, R"({"version":"1.88.0"})");

  // The certificate names 127.0.0.1 only.
  const std::string by_name = "https://localhost:" + std::to_string(server.port()) + path;
  auto wrong_name = trusting.Get(core::Context(), by_name);
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_THAT(wrong_name.error().text(), HasSubstr("certificate subject name"));

  // Only the trusted request by address completed the handshake; neither failed attempt reached
  // the handler.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpTransportTest, ConcurrentRequestsShareOneClient) {
  HttpServer server;
  server.Handle("POST", "/echo",
                [](const HttpServer::Request& r) { return HttpServer::Response{.Body = r.Body}; });
  Client client(10s, NewCurlTransport());
  std::vector<std::future<bool>> results;
  for (int t = 0; t < 6; ++t) {
    // Six threads send five requests each. Every body "t-i" is unique, so any answer delivered to
    // the wrong caller shows as a mismatch.
    results.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string body = std::to_string(t) + "-" + std::to_string(i);
        auto resp = client.Post(core::Context(), server.url() + "/echo", "text/plain", body);
        if (!resp || resp->Body != body) return false;
      }
      return true;
    }));
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
  // 6 × 5 = 30 requests, none lost or duplicated.
  EXPECT_EQ(server.request_count(), 30u);
}

TEST(HttpServerTest, StopsPromptlyWhileAHandlerIsDelaying) {
  auto server = std::make_unique<HttpServer>();
  server->Handle("GET", "/hang", HttpServer::Delayed(60s, {.Status = 200}));
  core::CancelSource cancel;
  auto pending = std::async(std::launch::async, [&] {
    // A client with no limit and a context never cancelled, so only the server's shutdown can end
    // this request.
    return Client(0s, NewCurlTransport()).Get(cancel.context(), server->url() + "/hang");
  });
  ASSERT_TRUE(server->WaitForRequests(1, mirelock::testing::kEventTimeout));
  const auto start = Clock::now();
  // Destroys the server while its handler is still inside the 60 s delay.
  server.reset();
  EXPECT_LT(Clock::now() - start, 10s);  // the handler would hold it for 60 s
  // The client sees the connection end without an answer.
  ASSERT_EQ(pending.wait_for(mirelock::testing::kEventTimeout), std::future_status::ready);
  EXPECT_FALSE(pending.get().has_value());
}

}  // namespace
}  // namespace mirelock::net
