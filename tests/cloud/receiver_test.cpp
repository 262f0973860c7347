// Attack batches, heartbeats and the receiver failover they drive, against loopback servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/client.h"
#include "cloud_fixture.h"
#include "core/context.h"
#include "support/http_server.h"
#include "support/manual_clock.h"

namespace mirelock::cloud {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpServer;
using ::testing::StartsWith;
using namespace testsupport;

constexpr auto kWait = 20s;

// A clock standing at the given wall time, kept for the whole test binary: clients made by
// a case may outlive it in a background task.
const core::Clock* standingClock(std::int64_t nanos) {
  // Each distinct nanos value gets one ManualClock, made on first request and never freed, so
  // every pointer handed out stays valid until the binary exits; the mutex guards the map when
  // clients are built from more than one thread.
  static std::mutex mu;
  static std::map<std::int64_t, std::unique_ptr<testing::ManualClock>> clocks;
  std::lock_guard lock(mu);
  // operator[] inserts an empty pointer on the first lookup of a value, so the next line builds
  // the clock only once; later calls with the same nanos return the same clock.
  auto& c = clocks[nanos];
  if (!c) c = std::make_unique<testing::ManualClock>(core::Time(core::Duration(nanos)));
  return c.get();
}

// Debug is forced off and the given list becomes the only fallback receivers; an empty list leaves
// the failover manager nowhere to move, which AllAttemptsFailingWrapsTheLastError depends on.
ClientSettings settingsWith(std::vector<ReceiverInfo> receivers, std::int64_t clockNanos = 0) {
  ClientSettings s;
  s.Debug = false;
  s.Failover.Receivers = std::move(receivers);
  s.Failover.Clock = standingClock(clockNanos);
  return s;
}

// Receivers built here differ only in id, URL and health; hostname and region are the same for
// all.
ReceiverInfo receiver(std::string id, std::string url, bool healthy = true) {
  return {.ID = std::move(id),
          .URL = std::move(url),
          .Hostname = "127.0.0.1",
          .Region = "test",
          .Healthy = healthy};
}

// Collects each attacks[i].id in body order; at() throws if the body lacks either key, which fails
// the calling test rather than returning a short list.
std::vector<std::string> attackIDs(const HttpServer::Request& r) {
  std::vector<std::string> ids;
  const auto body = nlohmann::json::parse(r.Body);
  for (const auto& a : body.at("attacks")) ids.push_back(a.at("id"));
  return ids;
}

// No flush call is made here: 99 queued attacks must produce no request within 50 ms, and the
// 100th must produce one request on its own carrying all 100 in queue order.
TEST(BatchTest, HundredthQueuedAttackFlushesInTheBackground) {
  HttpServer server;
  server.Reply("POST", "/v1/agent/attacks", 202);
  Client client(TokenFor(server.url(), server.url()), net::NewCurlTransport(), settingsWith({}));
  client.SetAgentID("agent-7");
  for (int i = 0; i < 99; ++i) client.QueueAttack(MakeAttack(i));
  EXPECT_FALSE(server.WaitForRequests(1, 50ms)) << "99 attacks stay in the buffer";
  client.QueueAttack(MakeAttack(99));
  ASSERT_TRUE(server.WaitForRequests(1, kWait));

  const auto reqs = server.requests();
  const auto body = nlohmann::json::parse(reqs[0].Body);
  EXPECT_EQ(body.at("agent_id"), "agent-7");
  EXPECT_EQ(body.begin().key(), "agent_id");
  const auto ids = attackIDs(reqs[0]);
  ASSERT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.front(), MakeAttack(0).ID);
  EXPECT_EQ(ids.back(), MakeAttack(99).ID);
  EXPECT_EQ(body.at("attacks")[0].at("source_ip"), "203.0.113.1");
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kSecret);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");

  // The buffer was emptied: a flush now sends nothing.
  ASSERT_TRUE(client.FlushBatch(core::Context()));
  // Still one request: the background send emptied the buffer, so the explicit flush succeeds
  // without contacting the server.
  EXPECT_EQ(server.request_count(), 1u);
}

// Four producers queue 150 attacks each with distinct ids (t * 150 + i covers 0 to 599), so
// background flushes and the final explicit flush together must deliver all 600, none lost or
// repeated.
TEST(BatchTest, ConcurrentQueueingSendsEveryAttackExactlyOnce) {
  constexpr int kThreads = 4, kEach = 150;
  std::mutex mu;
  std::condition_variable cv;
  // A multiset, so an id sent twice raises the count instead of being absorbed.
  std::multiset<std::string> seen;  // guarded by Mu
  HttpServer server;
  server.Handle("POST", "/v1/agent/attacks", [&](const HttpServer::Request& r) {
    auto ids = attackIDs(r);
    {
      std::lock_guard lock(mu);
      seen.insert(ids.begin(), ids.end());
    }
    cv.notify_all();
    return HttpServer::Response{.Status = 200};
  });
  Client client(TokenFor(server.url(), server.url()), net::NewCurlTransport(), settingsWith({}));
  {
    // The jthreads join when this block ends, so every QueueAttack call has returned before the
    // flush below.
    std::vector<std::jthread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&client, t] {
        for (int i = 0; i < kEach; ++i) client.QueueAttack(MakeAttack(t * kEach + i));
      });
    }
  }
  ASSERT_TRUE(client.FlushBatch(core::Context()));
  std::unique_lock lock(mu);
  // Background flushes may still be in flight after FlushBatch returns, hence the wait; the
  // predicate uses >= so a duplicate send also wakes it and then fails the exact count on the next
  // line.
  ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return seen.size() >= kThreads * kEach; }));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  // Equal sizes of the set and the multiset mean no id arrived twice.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}

TEST(BatchTest, EmptyBufferSendsNothing) {
  HttpServer server;
  Client client(TokenFor(server.url(), server.url()), net::NewCurlTransport(), settingsWith({}));
  EXPECT_TRUE(client.FlushBatch(core::Context()));
  EXPECT_EQ(server.request_count(), 0u);
}

// An accepted batch acknowledges exactly its records, whichever path sent it; anything else
// acknowledges nothing.
TEST(BatchTest, AcceptedBatchCallsTheAcknowledgementWithItsIds) {
  struct Case {
    int Status;
    bool Acked;
  };
  // Only 200 and 202 acknowledge; 201 counts as a failure like 400 and 503.
  for (const Case c :
       {Case{200, true}, Case{202, true}, Case{201, false}, Case{400, false}, Case{503, false}}) {
    SCOPED_TRACE(c.Status);
    HttpServer server;
    server.Reply("POST", "/v1/agent/attacks", c.Status);
    ClientSettings s = settingsWith({});
    // With BatchSize 3 the buffer flushes itself at three queued attacks, so attacks 4 to 6 go out
    // together in the background.
    s.BatchSize = 3;
    auto client =
        std::make_unique<Client>(TokenFor(server.url(), server.url()), net::NewCurlTransport(), s);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> acks;
    // The callback can run on the background flush's thread as well as the test's, so it takes the
    // mutex and wakes waiters.
    client->SetBatchAckCallback([&](const std::vector<std::string>& ids) {
      std::lock_guard lock(mu);
      acks.push_back(ids);
      cv.notify_all();
    });
    auto wantAcks = [&](std::size_t n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, kWait, [&] { return acks.size() >= n; });
    };

    (void)client->SendBatch(core::Context(), {MakeAttack(1), MakeAttack(2)});
    // Attack 3 alone goes through the explicit flush path, giving a second, one-id
    // acknowledgement.
    client->QueueAttack(MakeAttack(3));
    (void)client->FlushBatch(core::Context());
    // The third queued attack fills the buffer: a background flush.
    for (int i = 4; i <= 6; ++i) client->QueueAttack(MakeAttack(i));
    if (!c.Acked) {
      // Three batches, three attempts each; then the Client's end joins the background flush.
      ASSERT_TRUE(server.WaitForRequests(9, kWait));
      // Destroying the client joins the background flush, so any late acknowledgement would
      // already be in acks when it is checked.
      client.reset();
      std::lock_guard lock(mu);
      EXPECT_TRUE(acks.empty());
      continue;
    }
    // Acknowledgements are expected in send order: the direct batch, the explicit flush, then the
    // background flush.
    ASSERT_TRUE(wantAcks(3));
    std::lock_guard lock(mu);
    EXPECT_EQ(acks[0], (std::vector<std::string>{MakeAttack(1).ID, MakeAttack(2).ID}));
    EXPECT_EQ(acks[1], std::vector<std::string>{MakeAttack(3).ID});
    EXPECT_EQ(acks[2],
              (std::vector<std::string>{MakeAttack(4).ID, MakeAttack(5).ID, MakeAttack(6).ID}));
  }
}

// A 400 is retried on the same receiver three times and fails, yet the state stays on primary with
// no recorded events, even though a fallback receiver is configured.
TEST(BatchTest, ClientErrorsAreRetriedWithoutFailover) {
  HttpServer server;
  server.Reply("POST", "/v1/agent/attacks", 400);
  Client client(TokenFor(server.url(), server.url()), net::NewCurlTransport(),
                settingsWith({receiver("other", RefusedURL())}));
  client.QueueAttack(MakeAttack(1));
  auto st = client.FlushBatch(core::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "failed to send attacks after 3 attempts: batch submission failed with status: 400");
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(client.GetFailoverManager()->GetState(), FailoverState::StateOnPrimary);
  EXPECT_TRUE(client.GetFailoverManager()->GetFailoverEvents().empty());

  // Not put back: the store keeps the records, the buffer does not.
  server.Reply("POST", "/v1/agent/attacks", 200);
  // The failed attack is not queued again, so this flush sends nothing and the count stays at
  // three.
  ASSERT_TRUE(client.FlushBatch(core::Context()));
  EXPECT_EQ(server.request_count(), 3u);
}

// The failover order: each attempt goes to the receiver the manager names after the previous
// failure. Primary refuses connections, the next answers 503, the last takes the batch.
TEST(BatchTest, FailoverOrderAcrossThreeReceivers) {
  // api takes failover-event reports; the primary refuses connections, unavailable answers 503 and
  // healthy takes the batch, so one send needs exactly three attempts.
  HttpServer api, unavailable, healthy;
  unavailable.Reply("POST", "/v1/agent/attacks", 503);
  healthy.Reply("POST", "/v1/agent/attacks", 200);
  api.Reply("POST", "/v1/agent/failover-event", 204);
  const std::string primary = RefusedURL();

  struct Case {
    std::string Name;
    bool Secondary;  // unavailable is the credential's secondary, not in the list
    std::vector<FailoverState> States;
  } cases[] = {
      {"no secondary", false, {FailoverState::StateOnFallback, FailoverState::StateOnFallback}},
      {"with secondary", true, {FailoverState::StateOnSecondary, FailoverState::StateOnFallback}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The servers are shared by both cases, so counts are cleared to stay per case.
    unavailable.ClearRequests();
    healthy.ClearRequests();
    api.ClearRequests();
    std::vector<ReceiverInfo> list;
    // Without a credential secondary, unavailable must come first in the list to be tried second;
    // with one, the list holds only healthy.
    if (!c.Secondary) list.push_back(receiver("unavailable", unavailable.url()));
    list.push_back(receiver("healthy", healthy.url()));
    // Clock 0: the random pick takes the first candidate.
    Client client(TokenFor(api.url(), primary, c.Secondary ? unavailable.url() : ""),
                  net::NewCurlTransport(), settingsWith(list, 0));
    // Records every state change in the order the manager reports it.
    std::vector<std::pair<FailoverState, std::string>> changes;
    client.GetFailoverManager()->SetCallbacks(
        [&](FailoverState s, const std::string& url) { changes.emplace_back(s, url); }, {}, {});

    ASSERT_TRUE(client.SendBatch(core::Context(), {MakeAttack(1)}));
    EXPECT_EQ(unavailable.request_count(), 1u);
    EXPECT_EQ(healthy.request_count(), 1u);
    EXPECT_EQ(client.receiverURL(), healthy.url());
    ASSERT_EQ(changes.size(), 2u);
    // The first move goes to unavailable: as secondary when the credential names one, otherwise as
    // the first fallback.
    EXPECT_EQ(changes[0], std::make_pair(c.States[0], unavailable.url()));
    EXPECT_EQ(changes[1], std::make_pair(c.States[1], healthy.url()));

    const auto events = client.GetFailoverManager()->GetFailoverEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].FromState, FailoverState::StateOnPrimary);
    EXPECT_THAT(events[0].Reason, StartsWith("connection error: POST \"" + primary));
    EXPECT_EQ(events[1].Reason, "server error: 503");
    EXPECT_EQ(events[1].ReceiverURL, healthy.url());

    // Only the transition after the transport failure is reported, by a background task.
    ASSERT_TRUE(api.WaitForRequests(1, kWait));
    const auto report = api.requests()[0];
    EXPECT_EQ(report.Path, "/v1/agent/failover-event");
    EXPECT_EQ(report.Header("Authorization"), std::string("Bearer ") + kSecret);
    const auto ev = nlohmann::json::parse(report.Body);
    // The report's from_state matches events[0].FromState, StateOnPrimary, sent as its integer
    // value.
    EXPECT_EQ(ev.at("from_state"), 0);
    EXPECT_EQ(ev.at("to_state"), static_cast<int>(c.States[0]));
    EXPECT_EQ(ev.at("receiver_url"), unavailable.url());
    EXPECT_THAT(ev.at("reason").get<std::string>(), StartsWith("connection error: "));
    // Exactly one report: the 503 failure changes state without posting an event.
    EXPECT_FALSE(api.WaitForRequests(2, 100ms)) << "the 503 is not reported";
  }
}

TEST(BatchTest, AllAttemptsFailingWrapsTheLastError) {
  HttpServer api;
  api.Reply("POST", "/v1/agent/failover-event", 200);
  const std::string primary = RefusedURL();
  // No receivers and a refusing primary: all three attempts fail at the transport level.
  Client client(TokenFor(api.url(), primary), net::NewCurlTransport(), settingsWith({}));
  auto st = client.SendBatch(core::Context(), {MakeAttack(1)});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("failed to send attacks after 3 attempts: POST \""));
  // Empty list: the primary's failure goes offline and the URL stays.
  EXPECT_EQ(client.GetFailoverManager()->GetState(), FailoverState::StateOffline);
  EXPECT_EQ(client.receiverURL(), primary);
  // Only one event, the move offline; the later failed attempts add none.
  EXPECT_EQ(client.GetFailoverManager()->GetFailoverEvents().size(), 1u);
}

TEST(BatchTest, DestroyingTheClientCancelsABackgroundFlush) {
  HttpServer server;
  // The reply is held for 120 s, so the background request can end early only if the client
  // cancels it.
  server.Handle("POST", "/v1/agent/attacks", HttpServer::Delayed(120s, {.Status = 200}));
  const auto start = std::chrono::steady_clock::now();
  {
    Client client(TokenFor(server.url(), server.url()), net::NewCurlTransport(), settingsWith({}));
    for (int i = 0; i < 100; ++i) client.QueueAttack(MakeAttack(i));
    // Waiting for the request to arrive makes sure the flush is in flight when the client is
    // destroyed at the end of this block.
    ASSERT_TRUE(server.WaitForRequests(1, kWait));
  }
  // Well below the 30 s request limit that would end it otherwise.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(ClientRecoveryTest, RecoveryLoopRunsInTheBackgroundUntilTheClientEnds) {
  HttpServer primary;
  primary.Reply("GET", "/health", 200);
  ClientSettings s = settingsWith({receiver("fb", RefusedURL())}, 0);
  // Cleared so the manager does not run on the standing clock from settingsWith.
  s.Failover.Clock = nullptr;
  s.Failover.RecoveryInterval = 10ms;
  s.Failover.RecoveryMinGap = 0s;
  // The API URL is loopback port 1, which no server in this test serves; the second URL is the
  // primary that answers /health.
  Client client(TokenFor("http://127.0.0.1:1", primary.url()), net::NewCurlTransport(), s);
  std::promise<std::string> back;
  auto url = back.get_future();
  client.GetFailoverManager()->SetCallbacks(
      [&](FailoverState st, const std::string& u) {
        // The promise is fulfilled when the manager reports a return to primary, carrying the URL
        // it moved to.
        if (st == FailoverState::StateOnPrimary) back.set_value(u);
      },
      {}, {});
  // A single recorded failure moves the manager from primary to the fallback, as the next line
  // asserts.
  client.GetFailoverManager()->RecordFailure("down");
  ASSERT_EQ(client.GetFailoverManager()->GetState(), FailoverState::StateOnFallback);
  // The call must return so the test can wait on the future; the loop then probes the primary in
  // the background until it switches back.
  client.StartPrimaryRecoveryLoop(core::Context());
  ASSERT_EQ(url.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(url.get(), primary.url());
  EXPECT_EQ(client.receiverURL(), primary.url());
}

TEST(HeartbeatTest, AnswersAndRetries) {
  HttpServer server;
  Client client(TokenFor(server.url(), server.url()), net::NewCurlTransport(), settingsWith({}));
  const HeartbeatRequest req{.AgentID = "a-1",
                             .Uptime = 61,
                             .TotalAttacks = 5,
                             .BansActive = 2,
                             .PortsNo = 4,
                             .InternalIP = "10.0.0.5",
                             .IPv6 = ""};
  struct Case {
    std::string Name;
    int Status;
    std::string Body;
    std::optional<HeartbeatResponse> Want;  // nullopt: error
    std::string Error;
    std::size_t Requests;
  } cases[] = {
      {"decoded", 200, R"({"ok":true,"force_relogin":true})", HeartbeatResponse{true, true}, "", 1},
      {"not JSON still counts", 200, "fine", HeartbeatResponse{true, false}, "", 1},
      {"empty body still counts", 200, "", HeartbeatResponse{true, false}, "", 1},
      {"explicit not ok", 200, R"({"ok":false})", HeartbeatResponse{false, false}, "", 1},
      {"client error retried", 404, "", std::nullopt, "heartbeat failed with status: 404", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The server is reused across cases; clearing it keeps request counts per case.
    server.ClearRequests();
    server.Reply("POST", "/v1/agent/heartbeat", c.Status, c.Body);
    auto hb = client.Heartbeat(core::Context(), req);
    if (c.Want) {
      ASSERT_TRUE(hb) << hb.error().text();
      EXPECT_EQ(*hb, *c.Want);
    } else {
      ASSERT_FALSE(hb);
      EXPECT_EQ(hb.error().text(), c.Error);
    }
    EXPECT_EQ(server.request_count(), c.Requests);
  }
  // After the loop the log holds only the last case's requests; the body is the same for every
  // case since req never changes.
  const auto sent = server.requests().at(0);
  // The expected body has no IPv6 key for the empty address and names TotalAttacks
  // "attacks_total".
  EXPECT_EQ(sent.Body,
            R"({"agent_id":"a-1","uptime":61,"attacks_total":5,"bans_active":2,"ports_no":4,)"
            R"("internal_ip":"10.0.0.5"})");
  // Three failed 404 attempts still leave the manager on primary.
  EXPECT_EQ(client.GetFailoverManager()->GetState(), FailoverState::StateOnPrimary);
}

// A 500 from the primary moves the same heartbeat call to the fallback, which answers; the move is
// recorded as an event but never posted to the API server.
TEST(HeartbeatTest, ServerErrorsMoveToTheNextReceiverAndNothingIsReported) {
  HttpServer api, primary, fallback;
  primary.Reply("POST", "/v1/agent/heartbeat", 500);
  fallback.Reply("POST", "/v1/agent/heartbeat", 200, R"({"ok":true})");
  Client client(TokenFor(api.url(), primary.url()), net::NewCurlTransport(),
                settingsWith({receiver("fb", fallback.url())}));
  auto hb = client.Heartbeat(core::Context(), {});
  ASSERT_TRUE(hb) << hb.error().text();
  EXPECT_EQ(primary.request_count(), 1u);
  EXPECT_EQ(fallback.request_count(), 1u);
  const auto events = client.GetFailoverManager()->GetFailoverEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Reason, "heartbeat server error: 500");

  // Transport failures: "failed to send heartbeat: ..." after three, with the reason logged.
  Client down(TokenFor(api.url(), RefusedURL()), net::NewCurlTransport(), settingsWith({}));
  auto err = down.Heartbeat(core::Context(), {});
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().text(), StartsWith("failed to send heartbeat: POST \""));
  EXPECT_THAT(down.GetFailoverManager()->GetFailoverEvents().at(0).Reason,
              StartsWith("heartbeat connection error: "));
  // Covers both clients: neither the 500 nor the connection failures posted a failover event.
  EXPECT_FALSE(api.WaitForRequests(1, 50ms)) << "heartbeats report no failover event";
}

// Only the exact value "1" turns debug logging on; "true", a trailing space, "0" and unset all
// leave it off, and the secret must never appear in the log either way.
TEST(ClientDebugTest, OnlyExactlyOneTurnsTheDebugTransportOn) {
  HttpServer server;
  server.Reply("GET", "/v1/agent/fleet", 200, "[]");
  struct Case {
    const char* Value;
    bool On;
  } cases[] = {{"1", true}, {"true", false}, {"1 ", false}, {"0", false}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value ? c.Value : "(unset)");
    if (c.Value) {
      // Set before this iteration's Client is built, so each case sees its own value.
      setenv("MIRELOCK_DEBUG", c.Value, 1);
    } else {
      unsetenv("MIRELOCK_DEBUG");
    }
    LogCapture log;
    // Built directly rather than through settingsWith, so Debug keeps its default and only the
    // environment decides.
    ClientSettings s;
    s.Failover.Receivers = std::vector<ReceiverInfo>{};
    Client client(TokenFor(server.url()), net::NewCurlTransport(), s);
    ASSERT_TRUE(client.GetAgents(core::Context()));
    const std::string text = log.all();
    EXPECT_EQ(
        text.find("[WS] HTTP >>> GET " + server.url() + "/v1/agent/fleet") != std::string::npos,
        c.On)
        << text;
    // Checked in every case, including the one where request lines are logged.
    EXPECT_THAT(text, ::testing::Not(HasSubstr(kSecret)));
  }
  // Unset so later tests in the binary do not inherit the last value.
  unsetenv("MIRELOCK_DEBUG");
}

}  // namespace
}  // namespace mirelock::cloud
