/*
 * Exercises the failover manager, which decides where an agent sends its traffic. It starts on the
 * primary receiver, moves to the secondary, then to a receiver from a fallback list, and goes
 * offline when none remain. Most tests call RecordFailure and RecordSuccess against a settable
 * clock and a fake transport, then check the state, the active URL, the capped event log and the
 * three callbacks. Others use a local HTTP server or a refused URL to drive the primary health
 * probe and its timed loop, fetching the receiver list, reporting events, and the default receiver
 * list.
 */
#include "cloud/failover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cloud_fixture.h"
#include "core/context.h"
#include "support/fake_transport.h"
#include "support/http_server.h"
#include "support/manual_clock.h"

namespace mirelock::cloud {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpServer;
using ::testing::StartsWith;
using namespace testsupport;
using enum FailoverState;

// Upper bound for each wait on the recovery-loop thread or on the HTTP server, so a broken loop
// fails the test instead of hanging it.
constexpr auto kWait = 20s;

// Uses the URL as the ID as well, so the expected lists in the tests can be written from URLs
// alone; hostname and region are fixed placeholders.
ReceiverInfo rcv(std::string url, bool healthy = true) {
  return {.ID = url, .URL = url, .Hostname = "h", .Region = "r", .Healthy = healthy};
}

// A settable clock whose wall time starts at the epoch.
struct FakeClock : testing::ManualClock {
  // Starting at the epoch makes the wall time equal to whatever Set is given, so a test can choose
  // the exact nanosecond value the manager reads.
  FakeClock() : ManualClock(core::Time{}) {}
  void Set(core::Duration d) { SetWall(core::Time(d)); }
};

// Only the clock's address is stored in the settings, so the clock must outlive any manager built
// from them.
FailoverSettings with(std::vector<ReceiverInfo> list, const FakeClock& clock) {
  FailoverSettings s;
  s.Receivers = std::move(list);
  s.Clock = &clock;
  return s;
}

// A value outside the four states must map to "unknown" rather than index out of range.
TEST(FailoverStateTest, Names) {
  EXPECT_EQ(String(StateOnPrimary), "primary");
  EXPECT_EQ(String(StateOnSecondary), "secondary");
  EXPECT_EQ(String(StateOnFallback), "fallback");
  EXPECT_EQ(String(StateOffline), "offline");
  EXPECT_EQ(String(static_cast<FailoverState>(7)), "unknown");
}

// A token with only an API URL has no primary, so the active URL falls back to the API URL. With
// an empty list the first failure goes straight to offline, and the recovery probe returns false
// without sending any request.
TEST(FailoverTest, StartsOnThePrimaryAndAnswersAPIURLWithoutOne) {
  auto fake = std::make_shared<testing::FakeTransport>();
  FakeClock clock;
  FailoverManager withPrimary(TokenFor("https://api", "https://p"), fake, with({}, clock));
  EXPECT_EQ(withPrimary.GetState(), StateOnPrimary);
  EXPECT_EQ(withPrimary.GetActiveReceiverURL(), "https://p");
  FailoverManager without(TokenFor("https://api"), fake, with({}, clock));
  EXPECT_EQ(without.GetActiveReceiverURL(), "https://api");
  // No primary: the probe does nothing and never returns to the primary.
  without.RecordFailure("x");
  EXPECT_EQ(without.GetState(), StateOffline);
  EXPECT_FALSE(without.TryPrimaryRecovery(core::Context()));
  EXPECT_EQ(fake->request_count(), 0u);
}

// Each row runs Failures failures on a fresh manager. The rows pin down which fallback is chosen:
// with three healthy receivers, clock values of 0, 4 and 5 ns select A, B and C. Entries that
// match the primary URL are skipped unless they are the only ones. Healthy entries win over
// unhealthy ones, but an unhealthy one is still used rather than going offline. A failure while on
// a fallback moves to the first other healthy entry.
TEST(FailoverTest, TransitionTable) {
  const std::string P = "https://p", S = "https://s", A = "https://a", B = "https://b",
                    C = "https://c";
  struct Case {
    std::string Name;
    std::string Secondary;
    std::vector<ReceiverInfo> List;
    std::int64_t ClockNs;
    int Failures;
    FailoverState State;
    std::string URL;
    std::size_t Events;
  } cases[] = {
      {"primary to secondary", S, {rcv(A)}, 0, 1, StateOnSecondary, S, 1},
      {"primary to fallback, pick 0", "", {rcv(A), rcv(B), rcv(C)}, 0, 1, StateOnFallback, A, 1},
      {"primary to fallback, pick 1", "", {rcv(A), rcv(B), rcv(C)}, 4, 1, StateOnFallback, B, 1},
      {"primary to fallback, pick 2", "", {rcv(A), rcv(B), rcv(C)}, 5, 1, StateOnFallback, C, 1},
      {"pick avoids the primary", "", {rcv(P), rcv(A)}, 0, 1, StateOnFallback, A, 1},
      {"pick prefers healthy", "", {rcv(A, false), rcv(B)}, 0, 1, StateOnFallback, B, 1},
      {"all unhealthy: still not the primary",
       "",
       {rcv(P), rcv(A, false), rcv(B, false)},
       1,
       1,
       StateOnFallback,
       B,
       1},
      {"every URL the primary's: healthy ones",
       "",
       {rcv(P, false), rcv(P)},
       0,
       1,
       StateOnFallback,
       P,
       1},
      {"primary, empty list: offline, URL kept", "", {}, 0, 1, StateOffline, P, 1},
      {"secondary to fallback", S, {rcv(S), rcv(A)}, 0, 2, StateOnFallback, A, 2},
      {"secondary, empty list: offline", S, {}, 0, 2, StateOffline, S, 2},
      {"fallback to first other healthy",
       "",
       {rcv(A), rcv(B, false), rcv(C)},
       0,
       2,
       StateOnFallback,
       C,
       2},
      {"fallback back and forth", "", {rcv(A), rcv(B), rcv(C)}, 0, 3, StateOnFallback, A, 3},
      {"fallback, only unhealthy others", "", {rcv(A), rcv(B, false)}, 0, 2, StateOnFallback, B, 2},
      {"fallback, no alternate: offline", "", {rcv(A)}, 0, 2, StateOffline, A, 2},
      {"offline stays, no event", "", {}, 0, 5, StateOffline, P, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeClock clock;
    // The clock is set before the manager is built so the first pick sees the row's nanosecond
    // value.
    clock.Set(core::Duration(c.ClockNs));
    FailoverManager m(TokenFor("https://api", P, c.Secondary),
                      std::make_shared<testing::FakeTransport>(), with(c.List, clock));
    int changes = 0;
    int events = 0;
    // The third callback, for receiver-list updates, is left empty because no row fetches a list.
    m.SetCallbacks([&](FailoverState, const std::string&) { ++changes; },
                   [&](const FailoverEvent&) { ++events; }, {});
    for (int i = 0; i < c.Failures; ++i) m.RecordFailure("reason " + std::to_string(i));
    EXPECT_EQ(m.GetState(), c.State);
    EXPECT_EQ(m.GetActiveReceiverURL(), c.URL);
    EXPECT_EQ(m.GetFailoverEvents().size(), c.Events);
    // Each transition must fire both callbacks exactly once. In the last row, failures while
    // already offline fire neither, so five failures still give one event.
    EXPECT_EQ(changes, static_cast<int>(c.Events));
    EXPECT_EQ(events, static_cast<int>(c.Events));
  }
}

// With primary p and list {a, b}, the first failure moves to fallback a and each later failure
// alternates between b and a.
TEST(FailoverTest, EventsRecordTransitionsAndKeepTheNewest100) {
  FakeClock clock;
  clock.Set(1'700'000'000s);
  FailoverManager m(TokenFor("https://api", "https://p"),
                    std::make_shared<testing::FakeTransport>(),
                    with({rcv("https://a"), rcv("https://b")}, clock));
  std::vector<FailoverEvent> seen;
  m.SetCallbacks({}, [&](const FailoverEvent& e) { seen.push_back(e); }, {});
  for (int i = 0; i < 150; ++i) {
    m.RecordFailure("failure " + std::to_string(i));
    // Advancing one second per failure gives every event a distinct timestamp taken from the
    // clock's wall time.
    clock.Advance(1s);
  }
  const auto events = m.GetFailoverEvents();
  // The stored log keeps only the newest 100 events (failures 50 to 149), while the event callback
  // still saw all 150.
  ASSERT_EQ(events.size(), 100u);
  EXPECT_EQ(events.front().Reason, "failure 50");
  EXPECT_EQ(events.back().Reason, "failure 149");
  EXPECT_EQ(seen.size(), 150u);
  EXPECT_EQ(seen[0], (FailoverEvent{core::Time(1'700'000'000s), StateOnPrimary, StateOnFallback,
                                    "failure 0", "https://a"}));
  EXPECT_EQ(seen[1].FromState, StateOnFallback);
  EXPECT_EQ(seen[1].ReceiverURL, "https://b");
}

// A success while on the primary changes nothing. After going offline, a success returns to
// StateOnFallback on the last active URL (here still the primary) and records no event.
TEST(FailoverTest, SuccessOnlyBringsOfflineBackViaTheLastURL) {
  FakeClock clock;
  FailoverManager m(TokenFor("https://api", "https://p"),
                    std::make_shared<testing::FakeTransport>(), with({}, clock));
  m.RecordSuccess();
  EXPECT_EQ(m.GetState(), StateOnPrimary);
  LogCapture log;
  m.RecordFailure("down");
  ASSERT_EQ(m.GetState(), StateOffline);
  m.RecordSuccess();
  EXPECT_EQ(m.GetState(), StateOnFallback);
  EXPECT_EQ(m.GetActiveReceiverURL(), "https://p");
  EXPECT_EQ(m.GetFailoverEvents().size(), 1u) << "success records no event";
  EXPECT_THAT(log.all(), HasSubstr("Failover: all receivers unavailable, going offline"));
  EXPECT_THAT(log.all(), HasSubstr("Back online via https://p"));
}

// The callback reads the manager's state and URL. This can only complete if callbacks run after
// the lock is released, and it shows the new state is already committed when they run.
TEST(FailoverTest, CallbacksRunWithoutTheLock) {
  FakeClock clock;
  FailoverManager m(TokenFor("https://api", "https://p", "https://s"),
                    std::make_shared<testing::FakeTransport>(), with({rcv("https://a")}, clock));
  std::string seenFromCallback;
  m.SetCallbacks(
      [&](FailoverState s, const std::string& url) {
        // The agent's callback calls back into the manager (and closes the stream).
        seenFromCallback = std::string(String(m.GetState())) + " " + m.GetActiveReceiverURL() +
                           " " + std::string(String(s)) + " " + url;
      },
      {}, {});
  m.RecordFailure("x");
  EXPECT_EQ(seenFromCallback, "secondary https://s secondary https://s");
}

// The primary answers /health with 503 at first. While on the primary the probe returns true and
// sends nothing. After a failure each probe is a GET without an Authorization header, and probes
// closer together than 60 s are skipped.
TEST(FailoverTest, PrimaryRecoveryProbesHealthWithoutCredential) {
  HttpServer primary;
  primary.Reply("GET", "/health", 503);
  FakeClock clock;
  clock.Set(1'700'000'000s);
  FailoverManager m(TokenFor("https://api.invalid", primary.url()), net::NewCurlTransport(),
                    with({rcv("https://a")}, clock));
  const core::Context ctx;
  EXPECT_TRUE(m.TryPrimaryRecovery(ctx)) << "on the primary: true at once";
  EXPECT_EQ(primary.request_count(), 0u);

  m.RecordFailure("down");
  ASSERT_EQ(m.GetState(), StateOnFallback);
  EXPECT_FALSE(m.TryPrimaryRecovery(ctx));
  ASSERT_EQ(primary.request_count(), 1u);
  EXPECT_FALSE(primary.requests()[0].HasHeader("Authorization"));

  // Not again within 60 s.
  primary.Reply("GET", "/health", 200);
  // 59 s after the first probe is still inside the gap, so the 200 reply just set up is not seen
  // yet.
  clock.Advance(59s);
  EXPECT_FALSE(m.TryPrimaryRecovery(ctx));
  EXPECT_EQ(primary.request_count(), 1u);

  // Reaching 60 s lets the probe run, and the 200 switches back to the primary. The event is
  // stamped 1'700'000'060 s with reason "primary_recovered".
  clock.Advance(1s);
  std::vector<std::pair<FailoverState, std::string>> changes;
  m.SetCallbacks([&](FailoverState s, const std::string& u) { changes.emplace_back(s, u); }, {},
                 {});
  LogCapture log;
  EXPECT_TRUE(m.TryPrimaryRecovery(ctx));
  EXPECT_EQ(primary.request_count(), 2u);
  EXPECT_EQ(m.GetState(), StateOnPrimary);
  EXPECT_EQ(m.GetActiveReceiverURL(), primary.url());
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], std::make_pair(StateOnPrimary, primary.url()));
  const auto last = m.GetFailoverEvents().back();
  EXPECT_EQ(last, (FailoverEvent{core::Time(1'700'000'060s), StateOnFallback, StateOnPrimary,
                                 "primary_recovered", primary.url()}));
  EXPECT_THAT(log.all(),
              HasSubstr("Primary receiver recovered, switching back to " + primary.url()));
}

// A connection error on the probe leaves the state unchanged and is logged with the request method
// and URL.
TEST(FailoverTest, FailedProbeGoesToTheDebugLog) {
  FakeClock clock;
  clock.Set(1'700'000'000s);
  const std::string primary = RefusedURL();
  FailoverManager m(TokenFor("https://api.invalid", primary), net::NewCurlTransport(),
                    with({}, clock));
  m.RecordFailure("down");
  LogCapture log;
  EXPECT_FALSE(m.TryPrimaryRecovery(core::Context()));
  EXPECT_EQ(m.GetState(), StateOffline);
  EXPECT_THAT(log.all(), HasSubstr("[WS] Primary recovery check failed: GET \"" + primary));
}

// A zero minimum gap leaves the five-minute interval as the only limit on how often the loop
// probes.
TEST(FailoverTest, RecoveryLoopProbesEachIntervalUntilCancelled) {
  HttpServer primary;
  primary.Reply("GET", "/health", 503);
  FailoverSettings s;
  s.Receivers = std::vector<ReceiverInfo>{rcv("https://a")};
  s.RecoveryInterval = 5min;
  s.RecoveryMinGap = 0s;
  testing::ManualClock clock;
  s.Clock = &clock;
  FailoverManager m(TokenFor("https://api.invalid", primary.url()), net::NewCurlTransport(), s);
  m.RecordFailure("down");
  core::CancelSource cancel;
  std::jthread loop([&] { m.StartPrimaryRecoveryLoop(cancel.context()); });
  // Waiting until the loop thread is blocked on the clock keeps the clock advance from racing
  // ahead of the loop's first sleep.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // One second short of the interval must not wake the loop, so no probe may have reached the
  // server.
  clock.Advance(5min - 1s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(primary.request_count(), 0u) << "probed before the first interval had passed";
  for (std::size_t probes = 1; probes <= 2; ++probes) {
    ASSERT_TRUE(clock.AdvanceToNextWake());
    ASSERT_TRUE(primary.WaitForRequests(probes, kWait));
    // Waiting for the loop to sleep again means the probe for this tick has finished before the
    // count is checked.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(primary.request_count(), probes) << "one probe per tick";
  }
  ASSERT_TRUE(primary.WaitForRequests(2, kWait)) << "a probe per tick while the primary is down";
  std::promise<void> back;
  auto backed = back.get_future();
  std::atomic<bool> once{false};
  m.SetCallbacks(
      [&](FailoverState st, const std::string&) {
        // The exchange makes sure set_value runs only once, since a second call on the same
        // promise would throw.
        if (st == StateOnPrimary && !once.exchange(true)) back.set_value();
      },
      {}, {});
  primary.Reply("GET", "/health", 200);
  ASSERT_TRUE(clock.AdvanceToNextWake());
  ASSERT_EQ(backed.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(m.GetState(), StateOnPrimary);
  // Cancelling the context wakes the sleeping loop, and the join checks that
  // StartPrimaryRecoveryLoop returns.
  cancel.Cancel();
  loop.join();  // returns once cancelled
}

TEST(FailoverTest, FetchReceivers) {
  HttpServer api;
  FakeClock clock;
  FailoverManager m(TokenFor(api.url(), "https://p"), net::NewCurlTransport(),
                    with({rcv("https://a")}, clock));
  std::vector<ReceiverInfo> fetched;
  m.SetCallbacks({}, {}, [&](const std::vector<ReceiverInfo>& l) { fetched = l; });
  const core::Context ctx;

  // Each failure row must leave the receiver list unchanged. A non-200 status reports the status,
  // and a body that is not a JSON array reports a decode error. The error text must never contain
  // kSecret, whatever the body holds.
  struct Case {
    int Status;
    std::string Body;
    std::string Error;  // "" = success
  } failures[] = {
      {500, "[]", "failed to fetch receivers with status: 500"},
      {401, "[]", "failed to fetch receivers with status: 401"},
      {200, R"({"id":"x"})", "failed to decode receivers: "},
      {200, "garbage s3cret-Tok3n", "failed to decode receivers: "},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(std::to_string(c.Status) + " " + c.Body);
    api.Reply("GET", "/v1/agent/receivers", c.Status, c.Body);
    auto st = m.FetchReceivers(ctx);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), StartsWith(c.Error));
    EXPECT_THAT(st.error().text(), ::testing::Not(HasSubstr(kSecret)));
    EXPECT_EQ(m.GetReceivers(), std::vector<ReceiverInfo>{rcv("https://a")}) << "list kept";
  }

  api.Reply("GET", "/v1/agent/receivers", 200,
            R"([{"id":"eu02","url":"https://r1","hostname":"r1","region":"eu-west","healthy":true},
                {"id":"asia","url":"https://r2","region":"asia-southeast","healthy":false}])");
  LogCapture log;
  ASSERT_TRUE(m.FetchReceivers(ctx));
  // A missing "hostname" decodes as an empty string. A successful fetch replaces the list, passes
  // the same list to the receivers callback and sends the token as a Bearer header.
  const std::vector<ReceiverInfo> want{{"eu02", "https://r1", "r1", "eu-west", true},
                                       {"asia", "https://r2", "", "asia-southeast", false}};
  EXPECT_EQ(m.GetReceivers(), want);
  EXPECT_EQ(fetched, want);
  EXPECT_THAT(log.all(), HasSubstr("Fetched 2 receivers from platform"));
  EXPECT_EQ(api.requests().back().Header("Authorization"), std::string("Bearer ") + kSecret);

  // An empty list replaces the list too; the next failure then goes offline.
  api.Reply("GET", "/v1/agent/receivers", 200, "[]");
  ASSERT_TRUE(m.FetchReceivers(ctx));
  EXPECT_TRUE(m.GetReceivers().empty());
  m.RecordFailure("x");
  EXPECT_EQ(m.GetState(), StateOffline);

  // A transport error is reported differently from a bad status, with the method and URL after
  // "failed to fetch receivers: ".
  FailoverManager refused(TokenFor(RefusedURL()), net::NewCurlTransport(), with({}, clock));
  auto st = refused.FetchReceivers(ctx);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("failed to fetch receivers: GET \""));
}

// The server answers 500, yet the report still returns true, so an HTTP error status is not
// treated as a failure.
TEST(FailoverTest, ReportFailoverEvent) {
  HttpServer api;
  api.Reply("POST", "/v1/agent/failover-event", 500);
  FakeClock clock;
  FailoverManager m(TokenFor(api.url(), "https://p"), net::NewCurlTransport(), with({}, clock));
  const FailoverEvent ev{*core::ParseRFC3339("2026-12-15T18:16:08.25Z"), StateOnPrimary,
                         StateOnFallback, "connection error: x", ""};
  ASSERT_TRUE(m.ReportFailoverEvent(core::Context(), ev)) << "the status is not examined";
  ASSERT_EQ(api.request_count(), 1u);
  const auto r = api.requests()[0];
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kSecret);
  const auto j = nlohmann::json::parse(r.Body);
  // States are sent as integers, so this checks 0 for StateOnPrimary and 2 for StateOnFallback.
  EXPECT_EQ(j.at("from_state"), 0);
  EXPECT_EQ(j.at("to_state"), 2);
  EXPECT_EQ(j.at("reason"), "connection error: x");
  EXPECT_FALSE(j.contains("receiver_url")) << "left out when empty";
  // The timestamp round-trips through RFC 3339, including the quarter second.
  EXPECT_EQ(*core::ParseRFC3339(j.at("timestamp").get<std::string>()), ev.Timestamp);

  LogCapture log;
  FailoverManager refused(TokenFor(RefusedURL()), net::NewCurlTransport(), with({}, clock));
  // A refused connection is only logged, and the call still returns true.
  EXPECT_TRUE(refused.ReportFailoverEvent(core::Context(), ev));
  EXPECT_THAT(log.all(), HasSubstr("[WS] Failed to report failover event: POST \""));

  // An API URL such as "no url" makes the call return false, unlike a status or connection
  // failure.
  FailoverManager bad(TokenFor("no url"), net::NewCurlTransport(), with({}, clock));
  EXPECT_FALSE(bad.ReportFailoverEvent(core::Context(), ev));
}

TEST(FailoverTest, DefaultReceiversFollowThePlatformOverride) {
  // The environment variable is process-wide, so it is removed right after the call to keep other
  // tests on the default URL.
  setenv("MIRELOCK_PLATFORM_URL", "http://127.0.0.1:9", 1);
  const auto list = DefaultReceivers();
  unsetenv("MIRELOCK_PLATFORM_URL");
  ASSERT_EQ(list.size(), 3u);
  const std::pair<const char*, const char*> want[] = {
      {"eu02", "eu-west"}, {"us-east", "us-east"}, {"asia", "asia-southeast"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i].ID, want[i].first);
    EXPECT_EQ(list[i].Region, want[i].second);
    EXPECT_TRUE(list[i].Healthy);
    // Each URL is the override base with "/receivers/" and the receiver ID appended.
    EXPECT_EQ(list[i].URL, std::string("http://127.0.0.1:9/receivers/") + want[i].first);
  }
}

}  // namespace
}  // namespace mirelock::cloud
