/*
 * Exercises ProtectedIPs, the set of addresses kept from being banned. Loopback and a fallback
 * list always count, a platform set is replaced whole by Update or by a fetch from
 * "<base>/v1/agent/infrastructure", and host addresses are held apart from that set. The platform
 * set is cached as a compact JSON array: Load merges a file into the set and Save writes it.
 * LoadOrFetch fetches synchronously when no usable cache exists; otherwise it uses the cache and
 * refreshes in the background. Fetches go to a local HttpServer or to a HoldingTransport that
 * blocks until its context ends, to check time limits and cancellation.
 */
#include "ban/protected.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "config/endpoints.h"
#include "core/ip.h"
#include "net/http.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace mirelock::ban {
namespace {

using namespace std::chrono_literals;
using mirelock::testing::HttpServer;
using mirelock::testing::TempDir;
namespace fs = std::filesystem;

// Four documentation-range addresses used as the fallback list, so results do not depend on the
// built-in one.
const std::vector<std::string> kFallback = {"198.51.100.1", "198.51.100.2", "198.51.100.3",
                                            "198.51.100.4"};

// Reads the whole file; a missing file gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binary and truncating, so the file holds exactly data with no newline translation.
void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Parses without exceptions. Anything but a JSON array, including unparseable text, becomes {"<not
// an array>"}, so set comparisons fail visibly.
std::set<std::string> fileAddresses(const fs::path& p) {
  auto j = nlohmann::json::parse(readFile(p), nullptr, false);
  if (!j.is_array()) return {"<not an array>"};
  return j.get<std::set<std::string>>();
}

template <typename Pred>
bool eventually(Pred pred) {
  return mirelock::testing::WaitFor(pred);
}

// Builds options from a fetch limit, a transport and a background refresh limit that defaults to
// 30 s.
ProtectedIPsOptions options(core::Duration fetchTimeout,
                            std::shared_ptr<net::Transport> transport = nullptr,
                            core::Duration refreshTimeout = 30s) {
  ProtectedIPsOptions o;
  o.Transport = std::move(transport);
  o.FetchTimeout = fetchTimeout;
  o.RefreshTimeout = refreshTimeout;
  return o;
}

class ProtectedIPsTest : public ::testing::Test {
 protected:
  // Fills FallbackIPs with kFallback only when the caller left it unset.
  std::unique_ptr<ProtectedIPs> make(std::string path = {}, ProtectedIPsOptions o = {}) {
    if (!o.FallbackIPs) o.FallbackIPs = kFallback;
    return ProtectedIPs::NewProtectedIPs(std::move(path), std::move(o));
  }
  // The cache file name the class itself chooses inside the temp directory.
  std::string cachePath() const { return ProtectedIPs::CachePathIn(dir_.path().string()); }

  TempDir dir_;
  HttpServer server_;
};

// Update installs two platform addresses. Membership compares parsed addresses, so a mapped IPv4
// form, upper case and expanded zeros match. Ranges, neighbours, padded or empty text and
// non-addresses do not.
TEST_F(ProtectedIPsTest, IsProtectedRules) {
  auto p = make();
  p->Update({"203.0.113.5", "2001:db8::5"});
  struct Case {
    std::string IP;
    bool Want;
  } cases[] = {
      {"127.0.0.1", true},            // loopback before any fetch
      {"127.10.20.30", true},         // the whole loopback network
      {"::1", true},                  //
      {"198.51.100.3", true},         // fallback, not in the set
      {"203.0.113.5", true},          // in the set
      {"2001:db8::5", true},          //
      {"::ffff:203.0.113.5", true},   // compared as addresses: the mapped form is the same
      {"2001:DB8::5", true},          // and so is another spelling
      {"2001:db8:0:0::5", true},      //
      {"::ffff:198.51.100.3", true},  // of a fallback address too
      {"203.0.113.0/24", false},      //
      {"203.0.113.6", false},         // no ranges
      {" 203.0.113.5", false},        //
      {"", false},                    //
      {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p->IsProtected(c.IP), c.Want) << c.IP;
  EXPECT_EQ(p->Count(), 2u);  // fallback addresses are not counted
}

// Why gives separate texts for host addresses, platform or fallback entries, and loopback. It
// gives an empty string for an unprotected address.
TEST_F(ProtectedIPsTest, HostAddressesStandApartFromThePlatformSet) {
  auto p = make(cachePath());
  p->Update({"203.0.113.5"});
  p->SetHostAddresses({"198.51.100.20", "2001:DB8::20", "192.0.2.255"});
  EXPECT_EQ(p->Why("198.51.100.20"), "the host's own address");
  EXPECT_EQ(p->Why("2001:db8::20"), "the host's own address");
  EXPECT_EQ(p->Why("::ffff:192.0.2.255"), "the host's own address");
  EXPECT_EQ(p->Why("203.0.113.5"), "protected infrastructure address");
  EXPECT_EQ(p->Why("198.51.100.3"), "protected infrastructure address");  // fallback
  EXPECT_EQ(p->Why("::1"), "loopback address");
  EXPECT_EQ(p->Why("198.51.100.21"), "");
  // Count covers only the platform set, not host or fallback addresses.
  EXPECT_EQ(p->Count(), 1u);
  // Neither saved nor replaced by the platform's answer.
  ASSERT_TRUE(p->Save());
  std::ifstream in(cachePath());
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, R"(["203.0.113.5"])");
  // Emptying the platform set leaves the host address protected.
  p->Update({});
  EXPECT_TRUE(p->IsProtected("198.51.100.20"));
  EXPECT_FALSE(p->IsProtected("203.0.113.5"));
}

// Without options the built-in fallback holds four IPv4 addresses, each protected while the
// platform set is empty.
TEST_F(ProtectedIPsTest, BuildFallbackListIsProtectedWithEmptySet) {
  const auto fallback = config::FallbackInfrastructureIPs();
  ASSERT_EQ(fallback.size(), 4u);
  ProtectedIPs p("");
  for (const auto& ip : fallback) {
    EXPECT_TRUE(core::IPAddress::Parse(ip).has_value() && core::IPAddress::Parse(ip)->Is4()) << ip;
    EXPECT_TRUE(p.IsProtected(ip)) << ip;
  }
  EXPECT_EQ(p.Count(), 0u);
}

TEST_F(ProtectedIPsTest, UpdateReplacesTheWholeSet) {
  auto p = make();
  // Duplicates collapse, so three entries count as two.
  p->Update({"203.0.113.1", "203.0.113.2", "203.0.113.2"});
  EXPECT_EQ(p->Count(), 2u);
  p->Update({"203.0.113.3"});
  EXPECT_FALSE(p->IsProtected("203.0.113.1"));
  EXPECT_TRUE(p->IsProtected("203.0.113.3"));
  EXPECT_EQ(p->Count(), 1u);
}

// Save creates the missing "data" directory and writes a JSON array with no spaces or newlines. It
// leaves no "<path>.tmp" file and gives the file mode 0644.
TEST_F(ProtectedIPsTest, SaveWritesCompactArrayWholeAndLoadMerges) {
  const std::string path = (dir_.path() / "data" / "protected_ips.json").string();
  auto p = make(path);
  p->Update({"203.0.113.1", "2001:db8::1"});
  ASSERT_TRUE(p->Save()) << p->Save().error().text();

  const std::string text = readFile(path);
  EXPECT_EQ(text.find(' '), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(fileAddresses(path), (std::set<std::string>{"203.0.113.1", "2001:db8::1"}));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Load adds to what is there; entries already held stay.
  auto q = make(path);
  q->Update({"203.0.113.9"});
  ASSERT_TRUE(q->Load());
  EXPECT_EQ(q->Count(), 3u);
  EXPECT_TRUE(q->IsProtected("203.0.113.9"));
  EXPECT_TRUE(q->IsProtected("2001:db8::1"));
}

// The cache lives in the data directory, beside the bans and the attack store: a directory it
// makes is owner-only like the one they make, not open to every local user.
TEST_F(ProtectedIPsTest, SaveMakesAMissingDirectoryOwnerOnly) {
  const fs::path dataDir = dir_.path() / "conf" / "data";
  const std::string path = (dataDir / "protected_ips.json").string();
  auto p = make(path);
  p->Update({"203.0.113.1"});
  // With a zero umask, the 0700 checked below comes from the mode Save requests, not from the
  // process mask. The old mask is restored before any assertion can return early.
  const mode_t oldMask = ::umask(0);
  const auto saved = p->Save();
  ::umask(oldMask);
  ASSERT_TRUE(saved) << saved.error().text();
  // Save had to create both "conf" and "data", and each must be owner-only.
  for (const fs::path& d : {dataDir, dataDir.parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  EXPECT_EQ(fileAddresses(path), (std::set<std::string>{"203.0.113.1"}));
}

// An empty path lets Load and Save succeed, and a missing file loads as success with nothing
// added.
TEST_F(ProtectedIPsTest, LoadWithoutPathOrFileSucceedsEmpty) {
  auto none = make("");
  EXPECT_TRUE(none->Load());
  EXPECT_TRUE(none->Save());
  auto missing = make(cachePath());
  EXPECT_TRUE(missing->Load());
  EXPECT_EQ(missing->Count(), 0u);
}

TEST_F(ProtectedIPsTest, LoadRejectsMalformedFiles) {
  // Rejected inputs are invalid JSON, an object instead of an array, non-string elements and a
  // truncated array. Each failed load leaves the one address already held.
  for (const std::string bad : {"not json", "{\"protected_ips\":[]}", "[1,2]", "[\"a\","}) {
    writeFile(cachePath(), bad);
    auto p = make(cachePath());
    p->Update({"203.0.113.1"});
    EXPECT_FALSE(p->Load()) << bad;
    EXPECT_EQ(p->Count(), 1u) << bad;
  }
}

TEST_F(ProtectedIPsTest, LoadReturnsReadErrors) {
  // A directory in the file's place makes reading fail, and that error is returned rather than
  // treated as a missing file.
  fs::create_directory(cachePath());  // a directory where the file should be
  auto p = make(cachePath());
  EXPECT_FALSE(p->Load());
}

TEST_F(ProtectedIPsTest, SaveFailureIsReportedAfterTheSetIsReplaced) {
  // "blocker" is a regular file, so the cache cannot be created under it. FetchAndCache reports
  // the save failure, but the fetched set is already installed.
  writeFile(dir_.path() / "blocker", "x");
  const std::string path = (dir_.path() / "blocker" / "protected_ips.json").string();
  server_.Reply("GET", "/v1/agent/infrastructure", 200, R"({"protected_ips":["203.0.113.7"]})");
  auto p = make(path);
  auto st = p->FetchAndCache(core::Context(), server_.url());
  EXPECT_FALSE(st);
  EXPECT_TRUE(p->IsProtected("203.0.113.7"));
}

// A successful fetch replaces the set and ignores extra fields. It sends a plain GET to
// /v1/agent/infrastructure with no Authorization header.
TEST_F(ProtectedIPsTest, FetchReplacesSetWithPlatformList) {
  server_.Reply("GET", "/v1/agent/infrastructure", 200,
                R"({"protected_ips":["203.0.113.1","203.0.113.2"],"other":1})");
  auto p = make();
  p->Update({"203.0.113.99"});
  ASSERT_TRUE(p->FetchFromAPI(core::Context(), server_.url()));
  EXPECT_EQ(p->Count(), 2u);
  EXPECT_TRUE(p->IsProtected("203.0.113.2"));
  EXPECT_FALSE(p->IsProtected("203.0.113.99"));  // no longer listed

  ASSERT_EQ(server_.request_count(), 1u);
  const auto req = server_.requests()[0];
  EXPECT_EQ(req.Method, "GET");
  EXPECT_EQ(req.Target, "/v1/agent/infrastructure");
  EXPECT_FALSE(req.HasHeader("Authorization"));
}

// The path is appended to the base as given, so a base ending in "/base" requests
// "/base/v1/agent/infrastructure".
TEST_F(ProtectedIPsTest, FetchAppendsPathToBaseAsGiven) {
  server_.Reply("GET", "/base/v1/agent/infrastructure", 200,
                R"({"protected_ips":["203.0.113.1"]})");
  auto p = make();
  ASSERT_TRUE(p->FetchFromAPI(core::Context(), server_.url() + "/base"));
  EXPECT_TRUE(p->IsProtected("203.0.113.1"));
}

// An empty object, a null field, an empty array and a null body each count as an answer listing
// nothing, and each empties the set.
TEST_F(ProtectedIPsTest, FetchAnswersThatEmptyTheSet) {
  for (const std::string body :
       {R"({})", R"({"protected_ips":null})", R"({"protected_ips":[]})", "null"}) {
    server_.Reply("GET", "/v1/agent/infrastructure", 200, body);
    auto p = make();
    p->Update({"203.0.113.1"});
    ASSERT_TRUE(p->FetchFromAPI(core::Context(), server_.url())) << body;
    EXPECT_EQ(p->Count(), 0u) << body;
  }
}

// Any non-200 status fails with exactly "API returned status N", whatever the body. A body that is
// not an object with a string array fails with the "failed to decode response: " prefix. Either
// way the two held addresses stay.
TEST_F(ProtectedIPsTest, FetchFailuresLeaveSetUnchanged) {
  struct Case {
    int Status;
    std::string Body;
    std::string WantPrefix;
  } cases[] = {
      {503, R"({"protected_ips":[]})", "API returned status 503"},
      {500, "", "API returned status 500"},
      {404, "", "API returned status 404"},
      {200, "{not json", "failed to decode response: "},
      {200, R"({"protected_ips":"203.0.113.1"})", "failed to decode response: "},
      {200, R"({"protected_ips":[1]})", "failed to decode response: "},
      {200, R"(["203.0.113.1"])", "failed to decode response: "},
  };
  for (const auto& c : cases) {
    server_.Reply("GET", "/v1/agent/infrastructure", c.Status, c.Body);
    auto p = make();
    p->Update({"203.0.113.1", "203.0.113.2"});
    auto st = p->FetchFromAPI(core::Context(), server_.url());
    ASSERT_FALSE(st) << c.Status << " " << c.Body;
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(st.error().text().rfind(c.WantPrefix, 0), 0u) << st.error().text();
    if (c.WantPrefix.starts_with("API")) {
      EXPECT_EQ(st.error().text(), c.WantPrefix);
    }
    EXPECT_EQ(p->Count(), 2u) << c.Body;
  }
}

// An unparseable URL fails while the request is built, and a stopped server fails while it is
// sent; each has its own prefix.
TEST_F(ProtectedIPsTest, FetchTransportErrors) {
  auto p = make();
  auto bad = p->FetchFromAPI(core::Context(), "not a url");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("failed to create request: ")) << bad.error().text();

  const std::string url = server_.url();
  server_.Stop();
  auto down = p->FetchFromAPI(core::Context(), url);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().text().starts_with("failed to fetch infrastructure IPs: "))
      << down.error().text();
}

// The server would answer after 60 s, but the 150 ms fetch limit ends the wait with a deadline
// error. The 10 s bound only catches a limit that is not applied.
TEST_F(ProtectedIPsTest, FetchTimeLimitEndsSlowAnswer) {
  server_.Handle("GET", "/v1/agent/infrastructure",
                 HttpServer::Delayed(60s, {.Status = 200, .Body = R"({"protected_ips":[]})"}));
  auto p = make("", options(150ms));
  p->Update({"203.0.113.1"});
  const auto start = std::chrono::steady_clock::now();
  auto st = p->FetchFromAPI(core::Context(), server_.url());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("failed to fetch infrastructure IPs: "));
  EXPECT_TRUE(core::Is(st.error(), core::ErrDeadlineExceeded)) << st.error().text();
  EXPECT_EQ(p->Count(), 1u);
}

// With no cache file, LoadOrFetch waits for the fetch and then writes the cache.
TEST_F(ProtectedIPsTest, LoadOrFetchFirstStartWaitsForPlatformAndCaches) {
  server_.Reply("GET", "/v1/agent/infrastructure", 200, R"({"protected_ips":["203.0.113.1"]})");
  auto p = make(cachePath());
  ASSERT_TRUE(p->LoadOrFetch(core::Context(), server_.url()));
  EXPECT_TRUE(p->IsProtected("203.0.113.1"));
  EXPECT_EQ(fileAddresses(cachePath()), (std::set<std::string>{"203.0.113.1"}));
}

// The 150 ms limit ends the 5 s delayed answer, so the first start fails. It holds no platform
// addresses and writes no cache, while loopback and fallback stay protected.
TEST_F(ProtectedIPsTest, LoadOrFetchFirstStartPlatformDownLeavesOnlyBuiltIns) {
  server_.Handle("GET", "/v1/agent/infrastructure",
                 HttpServer::Delayed(5s, {.Status = 200, .Body = R"({"protected_ips":["x"]})"}));
  auto p = make(cachePath(), options(150ms));
  auto st = p->LoadOrFetch(core::Context(), server_.url());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("failed to fetch infrastructure IPs: "));
  EXPECT_EQ(p->Count(), 0u);
  EXPECT_TRUE(p->IsProtected("127.0.0.1"));
  EXPECT_TRUE(p->IsProtected(kFallback[0]));
  EXPECT_FALSE(fs::exists(cachePath()));
}

// An unparseable cache is handled like a missing one: the fetch runs and its answer overwrites the
// file.
TEST_F(ProtectedIPsTest, LoadOrFetchMalformedCacheFetchesAndRewrites) {
  writeFile(cachePath(), "{broken");
  server_.Reply("GET", "/v1/agent/infrastructure", 200, R"({"protected_ips":["203.0.113.4"]})");
  auto p = make(cachePath());
  ASSERT_TRUE(p->LoadOrFetch(core::Context(), server_.url()));
  EXPECT_TRUE(p->IsProtected("203.0.113.4"));
  EXPECT_EQ(fileAddresses(cachePath()), (std::set<std::string>{"203.0.113.4"}));
}

// A cache holding an empty array also leads to a synchronous fetch, whose failure is returned as
// is.
TEST_F(ProtectedIPsTest, LoadOrFetchEmptyCacheFetchesSynchronously) {
  writeFile(cachePath(), "[]");
  server_.Reply("GET", "/v1/agent/infrastructure", 500);
  auto p = make(cachePath());
  auto st = p->LoadOrFetch(core::Context(), server_.url());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "API returned status 500");
}

TEST_F(ProtectedIPsTest, LoadOrFetchUsesCacheAndRefreshesInBackground) {
  writeFile(cachePath(), R"(["203.0.113.1","203.0.113.2"])");
  // The answer is held until the test lets it go, so returning first proves the load did not
  // wait for it, whatever the machine's speed. The 20 s cap only ends a load that does wait.
  struct Gate {
    std::mutex Mu;
    std::condition_variable_any Cv;
    bool Release = false;   // guarded by Mu
    bool Answered = false;  // guarded by Mu
  };
  auto gate = std::make_shared<Gate>();  // shared: the handler may outlive a failed test body
  // The handler blocks until Release is set, the server stops or 20 s pass, then answers with only
  // 203.0.113.1.
  server_.Handle("GET", "/v1/agent/infrastructure", [gate](const HttpServer::Request& r) {
    std::unique_lock lock(gate->Mu);
    // The stop-token overload of wait_for also ends the wait when r.Stopping is signalled at
    // server shutdown.
    gate->Cv.wait_for(lock, r.Stopping, 20s, [&] { return gate->Release; });
    gate->Answered = true;
    return HttpServer::Response{.Status = 200, .Body = R"({"protected_ips":["203.0.113.1"]})"};
  });
  auto p = make(cachePath());
  // A caller's deadline that has already passed must not stop the refresh.
  const auto ctx = core::Context().WithTimeout(0s);
  // LoadOrFetch returns with both cached addresses installed while the answer is still held.
  ASSERT_TRUE(p->LoadOrFetch(ctx, server_.url()));
  EXPECT_TRUE(p->IsProtected("203.0.113.2"));
  {
    std::lock_guard lock(gate->Mu);
    EXPECT_FALSE(gate->Answered) << "the load waited for the answer";
    gate->Release = true;
  }
  gate->Cv.notify_all();

  EXPECT_TRUE(eventually([&] { return !p->IsProtected("203.0.113.2"); }));
  EXPECT_TRUE(p->IsProtected("203.0.113.1"));
  EXPECT_TRUE(eventually(
      [&] { return fileAddresses(cachePath()) == std::set<std::string>{"203.0.113.1"}; }));
}

// A 503 from the refresh leaves the cache file as it was, and a second instance then loads both
// addresses from it.
TEST_F(ProtectedIPsTest, BackgroundRefreshFailureKeepsCachedSet) {
  writeFile(cachePath(), R"(["203.0.113.1","203.0.113.2"])");
  server_.Reply("GET", "/v1/agent/infrastructure", 503);
  auto p = make(cachePath());
  ASSERT_TRUE(p->LoadOrFetch(core::Context(), server_.url()));
  ASSERT_TRUE(server_.WaitForRequests(1, mirelock::testing::kEventTimeout));
  p.reset();  // joins the refresh
  auto q = make(cachePath());
  ASSERT_TRUE(q->Load());
  EXPECT_EQ(q->Count(), 2u);
}

// A transport that holds every request until its context is done and reports why it ended.
class HoldingTransport : public net::Transport {
 public:
  // Marks the call as started and sleeps on the context for up to 60 s. It then records the
  // context's error, or "still running" when the context reports none, and fails with that text.
  core::Result<net::Response> RoundTrip(const core::Context& ctx, const net::Request&) override {
    {
      std::lock_guard lock(mu_);
      started_ = true;
    }
    cv_.notify_all();
    ctx.SleepFor(60s);  // ended by the caller's cancellation or time limit
    auto err = ctx.Err();
    std::lock_guard lock(mu_);
    ended_ = err ? core::Error("still running") : err.error();
    cv_.notify_all();
    return core::Fail(ended_->text());
  }
  // Both waits are bounded by kEventTimeout; WaitEnded returns nullopt if nothing was recorded by
  // then.
  bool WaitStarted() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, mirelock::testing::kEventTimeout, [&] { return started_; });
  }
  std::optional<core::Error> WaitEnded() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, mirelock::testing::kEventTimeout, [&] { return ended_.has_value(); });
    return ended_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::optional<core::Error> ended_;
};

// With a cache present the fetch runs in the background, and the transport holds it without
// contacting the URL. Cancelling the caller's context reaches that refresh, which ends with
// ErrCanceled, and the cached address stays protected.
TEST_F(ProtectedIPsTest, BackgroundRefreshEndsOnCancellation) {
  writeFile(cachePath(), R"(["203.0.113.1"])");
  auto transport = std::make_shared<HoldingTransport>();
  auto p = make(cachePath(), options(0s, transport));
  core::CancelSource run;
  ASSERT_TRUE(p->LoadOrFetch(run.context(), "http://127.0.0.1:1"));
  ASSERT_TRUE(transport->WaitStarted());
  run.Cancel();
  auto ended = transport->WaitEnded();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(core::Is(*ended, core::ErrCanceled)) << ended->text();
  EXPECT_TRUE(p->IsProtected("203.0.113.1"));
}

// With a 50 ms refresh limit, the held refresh ends with a deadline error. Under the default 30 s
// limit, destroying the object cancels the refresh, so reset returns well before the limit and the
// transport sees ErrCanceled.
TEST_F(ProtectedIPsTest, BackgroundRefreshHasItsOwnLimitAndEndsWithTheSet) {
  writeFile(cachePath(), R"(["203.0.113.1"])");
  {
    auto transport = std::make_shared<HoldingTransport>();
    auto p = make(cachePath(), options(0s, transport, 50ms));
    ASSERT_TRUE(p->LoadOrFetch(core::Context(), "http://127.0.0.1:1"));
    auto ended = transport->WaitEnded();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(core::Is(*ended, core::ErrDeadlineExceeded)) << ended->text();
  }
  auto transport = std::make_shared<HoldingTransport>();
  auto p = make(cachePath(), options(0s, transport));
  ASSERT_TRUE(p->LoadOrFetch(core::Context(), "http://127.0.0.1:1"));
  ASSERT_TRUE(transport->WaitStarted());
  const auto start = std::chrono::steady_clock::now();
  p.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // the refresh's own limit is 30 s
  auto ended = transport->WaitEnded();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(core::Is(*ended, core::ErrCanceled)) << ended->text();
}

}  // namespace
}  // namespace mirelock::ban
