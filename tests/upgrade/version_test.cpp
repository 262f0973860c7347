/*
 * Tests version parsing and comparison, release file naming, and the latest-version query in the
 * upgrade module. parseVersion reads up to three dot-separated leading numbers, and IsUpToDate
 * compares two such versions component by component. GetLatestVersion is tested against a local
 * HttpServer through a RecordingTransport for its status, body, transport, cancellation and
 * endpoint-override cases. The last test sets the platform URL environment variable, then checks
 * that the query endpoint and DefaultOptions' URLs are both built from that base.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/endpoints.h"
#include "core/context.h"
#include "net/http.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "upgrade/fixtures.h"
#include "upgrade/upgrade.h"

namespace mirelock::upgrade {
namespace {

using mirelock::testing::HttpServer;
using testing::RecordingTransport;
using ::testing::StartsWith;

// Largest uint64 value; a component too large to store saturates to this.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Parsing stops at the first character that is not a digit or a separating dot. Components not
// reached stay 0, so "1.2x.3" keeps 1 and 2 and drops 3. Leading zeros are ignored, and a sign,
// space or "v" at the start gives 0.0.0.
TEST(ParseVersionTest, ReadsUpToThreeNumbersFromTheStart) {
  struct Case {
    std::string Text;
    Version Want;
  } cases[] = {
      {"1.87", {1, 87, 0}},
      {"1.87.0", {1, 87, 0}},
      {"2", {2, 0, 0}},
      {"1.87-beta", {1, 87, 0}},
      {"1.2.3.4", {1, 2, 3}},
      {"1.2.3-rc1", {1, 2, 3}},
      {"01.002.0003", {1, 2, 3}},
      {"1.", {1, 0, 0}},
      {"1..2", {1, 0, 0}},
      {"1.x.3", {1, 0, 0}},
      {"1.2x.3", {1, 2, 0}},
      {"0.0.0", {0, 0, 0}},
      {"", {0, 0, 0}},
      {"v1.2.3", {0, 0, 0}},  // the "v" is IsUpToDate's business
      {"x", {0, 0, 0}},
      {".1", {0, 0, 0}},
      {" 1.2", {0, 0, 0}},
      {"-1.2", {0, 0, 0}},
      {"+1.2", {0, 0, 0}},
      {"1.-2", {1, 0, 0}},
      // Too large for the type: the largest value, never 0.
      {"1.99999999999999999999.3", {1, kMax, 3}},
      {"99999999999.0.0", {99999999999, 0, 0}},
      {"18446744073709551615.1", {kMax, 1, 0}},
      {"18446744073709551616.1", {kMax, 1, 0}},
      {"2147483647.0.1", {2147483647, 0, 1}},
  };
  // Each case is parsed on its own, and the message prints the parsed components so a mismatch
  // shows every field.
  for (const auto& c : cases) {
    const Version got = parseVersion(c.Text);
    EXPECT_EQ(got, c.Want) << '"' << c.Text << "\" gave " << got.Major << '.' << got.Minor << '.'
                           << got.Patch;
  }
}

// IsUpToDate is true when current is at least latest, compared as Major, then Minor, then Patch
// numbers. For example, "1.87" against "1.9" compares 87 with 9 and is up to date. Two unparsable
// texts both become 0.0.0, which counts as equal.
TEST(IsUpToDateTest, ComparesComponentsAsNumbers) {
  struct Case {
    std::string Current;
    std::string Latest;
    bool Want;
  } cases[] = {
      {"1.87", "v1.87.0", true},
      {"v1.87.0", "1.87", true},
      {"1.87", "1.88", false},
      {"1.87", "1.9", true},  // 87 > 9
      {"2.0.0", "1.99.99", true},
      {"1.99.99", "2.0.0", false},
      {"1.87.1", "1.87", true},
      {"1.87", "1.87.1", false},
      {"1.87.2", "1.87.10", false},
      {"1.87", "1.87", true},
      {"dev", "1.0.0", false},  // an unparsable current version is 0.0.0
      {"dev", "garbage", true},
      {"0.0.0", "0.0.0", true},
      {"vv1.0", "0.1", false},  // only one "v" is dropped
      {"V2.0", "1.0", false},   // and only a lower-case one
      {"1.87-beta", "1.87", true},
      // Components beyond 32 and 64 bits are still newer than any that fit.
      {"1.87", "99999999999.0.0", false},
      {"99999999999.0.0", "1.87", true},
      {"1.87", "1.99999999999999999999999", false},
      {"1.99999999999999999999999", "1.87", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUpToDate(c.Current, c.Latest), c.Want) << c.Current << " vs " << c.Latest;
  }
}

// On x86_64 and aarch64 builds the platform name is checked. On other builds only the
// three-argument form is checked, which joins "mirelock-", OS, "-", architecture and extension.
TEST(ReleaseFileNameTest, NamesTheBuildsPlatform) {
#if defined(__x86_64__)
  EXPECT_EQ(ReleaseFileName(), "mirelock-linux-amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(ReleaseFileName(), "mirelock-linux-arm64");
#endif
  EXPECT_EQ(releaseFileName("windows", "amd64", ".exe"), "mirelock-windows-amd64.exe");
  EXPECT_EQ(releaseFileName("linux", "arm64", ""), "mirelock-linux-arm64");
}

// A status other than 200 fails whatever the body holds, which is why 503 with a valid version
// still errors. A missing, null or empty version gives one shared error, and the version text is
// returned as sent, including a leading "v".
TEST(GetLatestVersionTest, AnswersAndErrors) {
  struct Case {
    std::string Name;
    int Status;
    std::string Body;
    std::string Want;   // the version, when ok
    std::string Error;  // exact text, or the start of it when prefixOnly
    bool PrefixOnly = false;
  } cases[] = {
      {"plain", 200, R"({"version":"1.88"})", "1.88", ""},
      {"leading v stays", 200, R"({"version":"v1.88.0","release_date":"2026-12-01"})", "v1.88.0",
       ""},
      {"extra members", 200,
       R"({"changelog_url":"https://example.com/c","version":"2.0.0","size":12})", "2.0.0", ""},
      {"service unavailable", 503, R"({"version":"9.9.9"})", "", "failed to get version: HTTP 503"},
      {"not found", 404, "", "", "failed to get version: HTTP 404"},
      {"empty version", 200, R"({"version": ""})", "", "empty version in response"},
      {"missing version", 200, R"({"release_date":"2026-12-01"})", "", "empty version in response"},
      {"null version", 200, R"({"version":null})", "", "empty version in response"},
      {"not JSON", 200, "<html>", "", "failed to parse version response: ", true},
      {"not an object", 200, R"(["1.88"])", "", "failed to parse version response: ", true},
      {"number version", 200, R"({"version":1.88})", "",
       "failed to parse version response: ", true},
  };
  HttpServer server;
  // RecordingTransport wraps the curl transport so the requested timeouts can be checked after the
  // loop.
  auto transport = std::make_shared<RecordingTransport>(net::NewCurlTransport());
  for (const auto& c : cases) {
    // The same server is re-armed for each case, so every query sees only this case's status and
    // body.
    server.Reply("GET", "/v1/agent/version", c.Status, c.Body,
                 {{"Content-Type", "application/json"}});
    auto got = GetLatestVersion(core::Context(), transport, server.url() + "/v1/agent/version");
    if (c.Error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.Name << ": " << got.error().text();
      EXPECT_EQ(*got, c.Want) << c.Name;
    } else if (c.PrefixOnly) {
      ASSERT_FALSE(got.has_value()) << c.Name;
      EXPECT_THAT(got.error().text(), StartsWith(c.Error)) << c.Name;
      // Parse failures must carry the underlying cause after the fixed prefix, not the prefix
      // alone.
      EXPECT_GT(got.error().text().size(), c.Error.size()) << c.Name << ": no cause";
    } else {
      ASSERT_FALSE(got.has_value()) << c.Name;
      EXPECT_EQ(got.error().text(), c.Error) << c.Name;
    }
  }
  // No query may use a method other than GET or send an Authorization header.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.Method, "GET");
    EXPECT_FALSE(r.HasHeader("Authorization"));
  }
  // Every version query must use kVersionTimeout.
  for (const auto& r : transport->requests()) EXPECT_EQ(r.Timeout, kVersionTimeout);
}

TEST(GetLatestVersionTest, TransportFailureWrapsTheCause) {
  std::string url;
  {
    // The server exists only in this scope, so the URL points at a port that nothing serves
    // afterwards.
    HttpServer gone;
    url = gone.url() + "/v1/agent/version";
  }  // stopped: the port now refuses connections
  auto got = GetLatestVersion(core::Context(), net::NewCurlTransport(), url);
  ASSERT_FALSE(got.has_value());
  // A transport failure is reported with the method and the quoted URL ahead of the cause.
  EXPECT_THAT(got.error().text(), StartsWith("failed to connect to API: GET \"" + url + "\""));
}

TEST(GetLatestVersionTest, CancelledContextStopsTheQuery) {
  HttpServer server;
  // The reply waits 60 seconds, so only cancellation can end the query within the test.
  server.Handle("GET", "/v1/agent/version",
                HttpServer::Delayed(std::chrono::seconds(60), {.Status = 200, .Body = "{}"}));
  core::CancelSource cancel;
  // Cancels only after the server has seen the request, so the cancellation hits a query in
  // flight. The jthread joins when the test ends.
  std::jthread canceller([&] {
    server.WaitForRequests(1, std::chrono::seconds(30));
    cancel.Cancel();
  });
  auto got = GetLatestVersion(cancel.context(), net::NewCurlTransport(),
                              server.url() + "/v1/agent/version");
  ASSERT_FALSE(got.has_value());
  // The cancellation stays detectable as ErrCanceled through the "failed to connect" wrapping.
  EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled)) << got.error().text();
  EXPECT_THAT(got.error().text(), StartsWith("failed to connect to API: "));
}

TEST(GetLatestVersionTest, PlatformOverrideGivesTheEndpoint) {
  HttpServer server;
  server.Reply("GET", "/v1/agent/version", 200, R"({"version":"3.1.4"})");
  // The base is given with a trailing slash. The checks below show that no double slash reaches
  // the request target or the derived URLs.
  mirelock::testing::ScopedEnv env(std::string(config::kPlatformURLEnv), server.url() + "/");
  auto got = GetLatestVersion(core::Context(), net::NewCurlTransport());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "3.1.4");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].Target, "/v1/agent/version");

  const Options o = DefaultOptions();
  // The release and download-page URLs come from the same overridden base as the version endpoint.
  EXPECT_EQ(o.ReleaseURL, server.url() + "/releases");
  EXPECT_EQ(o.DownloadPageURL, server.url() + "/download");
  EXPECT_EQ(o.DownloadTimeout, kDownloadTimeout);
  EXPECT_TRUE(static_cast<bool>(o.ExecutablePath));
}

}  // namespace
}  // namespace mirelock::upgrade
