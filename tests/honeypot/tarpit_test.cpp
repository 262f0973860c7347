// Banner write, plain read and tarpit read on one real loopback connection each.
#include "honeypot/tarpit.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "honeypot/banners.h"
#include "honeypot/loopback_client.h"
#include "net/io_runtime.h"
#include "support/manual_clock.h"
#include "support/wait.h"

namespace mirelock::honeypot {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackClient;
using Clock = std::chrono::steady_clock;

// The engine's side of a connection and the peer's.
struct Pair {
  std::shared_ptr<honeypot::Conn> Conn;
  LoopbackClient Peer;
};

// The reactor of this test binary, made here rather than borrowed from the library.
net::IoRuntime& Runtime() {
  static net::IoRuntime runtime;
  return runtime;
}

// The engine's side waits and keeps its deadline on `clock`.
Pair Connect(const core::Clock& clock = core::SystemClock()) {
  auto& ioc = Runtime().context();
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto peer = LoopbackClient::Connect(acceptor.local_endpoint().port());
  tcp::socket socket(asio::make_strand(ioc));
  acceptor.accept(socket);
  return Pair{std::make_shared<Conn>(std::move(socket), clock), std::move(*peer)};
}

// What the engine's side of the connection has received and not yet read.
struct Queued {
  int Bytes = 0;
  bool Ended = false;  // end of stream or reset
};

Queued queuedAt(Conn& conn) {
  const int fd = conn.socket().native_handle();
  Queued q;
  if (::ioctl(fd, FIONREAD, &q.Bytes) != 0) q.Bytes = -1;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  q.Ended = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  return q;
}

// Waits until the peer's bytes (and, with `ended`, its end of stream or reset) have arrived, so
// that a single read sees all of them.
bool waitArrived(Conn& conn, int bytes, bool ended = false) {
  return testing::WaitFor([&] {
    const Queued q = queuedAt(conn);
    return q.Bytes >= bytes && (!ended || q.Ended);
  });
}

// Waits until a reader has taken every queued byte.
bool waitDrained(Conn& conn) {
  return testing::WaitFor([&] { return queuedAt(conn).Bytes == 0; });
}

// Waits until exactly `bytes` are queued: a reader that takes more than it should is caught
// here, not let through by a lower count.
bool waitQueued(Conn& conn, int bytes) {
  return testing::WaitFor([&] { return queuedAt(conn).Bytes == bytes; });
}

// A slow read started on the connection's strand; the result comes once it has begun, so the
// test's clock moves only after the read has taken its start time.
std::future<std::string> StartSlowRead(const std::shared_ptr<Conn>& conn, core::Context ctx,
                                       core::Duration delay, std::size_t maxBytes) {
  auto result = std::make_shared<std::promise<std::string>>();
  auto future = result->get_future();
  std::promise<void> started;
  asio::post(conn->socket().get_executor(), [&, result] {
    startSlowRead(
        std::move(ctx), std::stop_token(), conn, delay, maxBytes,
        [result](std::string payload) noexcept { result->set_value(std::move(payload)); });
    started.set_value();
  });
  started.get_future().wait();
  return future;
}

// Whether `f` is still pending after a short real wait: enough for a wake-up on the test
// clock, which polls every few milliseconds, to have happened had the clock called for one.
template <typename T>
bool StillPending(const std::future<T>& f) {
  return f.wait_for(50ms) == std::future_status::timeout;
}

template <typename T>
std::future<T> Spawn(const std::shared_ptr<Conn>& conn, asio::awaitable<T> op) {
  return asio::co_spawn(conn->socket().get_executor(), std::move(op), asio::use_future);
}

TEST(SlowReadTest, SilentPeerIsHeldUntilTheDeadline) {
  // Deadline = delay × maxBytes × 2 = 10 ms × 64 × 2 = 1280 ms after the start of the read.
  testing::ManualClock clock;
  auto [conn, peer] = Connect(clock);
  ASSERT_TRUE(peer.Send("abc"));
  ASSERT_TRUE(waitArrived(*conn, 3));
  auto got = StartSlowRead(conn, {}, 10ms, 64);
  for (int left : {2, 1, 0}) {
    clock.Advance(10ms);
    ASSERT_TRUE(waitQueued(*conn, left));
  }
  clock.Advance(1280ms - 30ms - 1ms);
  EXPECT_TRUE(StillPending(got)) << "let go before the deadline";
  clock.Advance(1ms);
  ASSERT_EQ(got.wait_for(testing::kEventTimeout), std::future_status::ready)
      << "held past the deadline";
  EXPECT_EQ(got.get(), "abc");
}

TEST(SlowReadTest, EachByteCostsOneDelay) {
  testing::ManualClock clock;
  auto [conn, peer] = Connect(clock);
  ASSERT_TRUE(peer.Send("abcde"));
  peer.Close();
  ASSERT_TRUE(waitArrived(*conn, 5, /*ended=*/true));
  auto got = StartSlowRead(conn, {}, 20ms, 4096);
  // Five bytes, one per delay, and the end of stream after a sixth.
  clock.Advance(19ms);
  ASSERT_TRUE(StillPending(got));
  EXPECT_EQ(queuedAt(*conn).Bytes, 5) << "a byte taken before its delay";
  clock.Advance(1ms);
  for (int left = 4; left >= 0; --left) {
    ASSERT_TRUE(waitQueued(*conn, left));
    if (left > 0) clock.Advance(20ms);
  }
  clock.Advance(19ms);
  EXPECT_TRUE(StillPending(got));
  clock.Advance(1ms);
  ASSERT_EQ(got.wait_for(testing::kEventTimeout), std::future_status::ready);
  EXPECT_EQ(got.get(), "abcde");
}

TEST(SlowReadTest, StopsAtMaxBytes) {
  testing::ManualClock clock;
  auto [conn, peer] = Connect(clock);
  ASSERT_TRUE(peer.Send("0123456789"));
  ASSERT_TRUE(waitArrived(*conn, 10));
  // Four reads of 250 ms, well inside the deadline of 2 s.
  auto got = StartSlowRead(conn, {}, 250ms, 4);
  for (int left : {9, 8, 7}) {
    clock.Advance(250ms);
    ASSERT_TRUE(waitQueued(*conn, left));
  }
  EXPECT_TRUE(StillPending(got));
  clock.Advance(250ms);
  ASSERT_EQ(got.wait_for(testing::kEventTimeout), std::future_status::ready);
  EXPECT_EQ(got.get(), "0123");
  EXPECT_EQ(queuedAt(*conn).Bytes, 6);
}

TEST(SlowReadTest, ResetKeepsWhatWasRead) {
  auto [conn, peer] = Connect();
  ASSERT_TRUE(peer.Send("xy"));
  ASSERT_TRUE(waitArrived(*conn, 2));  // so that "drained" below means "read"
  auto result = Spawn(conn, slowReadPayload({}, conn, 1ms, 4096));
  ASSERT_TRUE(waitDrained(*conn));
  peer.Reset();
  ASSERT_EQ(result.wait_for(testing::kEventTimeout), std::future_status::ready);
  EXPECT_EQ(result.get(), "xy");
}

TEST(SlowReadTest, CancellationEndsItAtOnce) {
  testing::ManualClock clock;
  auto [conn, peer] = Connect(clock);
  ASSERT_TRUE(peer.Send("ab"));
  ASSERT_TRUE(waitArrived(*conn, 2));
  core::CancelSource cancel;
  auto result = StartSlowRead(conn, cancel.context(), 50ms, 4096);
  for (int left : {1, 0}) {
    clock.Advance(50ms);
    ASSERT_TRUE(waitQueued(*conn, left));
  }
  // "ab" read; now in a delay on a silent peer, which the clock no longer ends. Uncancelled,
  // the read would hold the peer for minutes (its deadline is 4096 × 2 delays).
  cancel.Cancel();
  ASSERT_EQ(result.wait_for(testing::kEventTimeout), std::future_status::ready);
  EXPECT_EQ(result.get(), "ab");
}

TEST(SlowReadTest, AlreadyCancelledReadsNothing) {
  auto [conn, peer] = Connect();
  ASSERT_TRUE(peer.Send("ab"));
  core::CancelSource cancel;
  cancel.Cancel();
  EXPECT_EQ(Spawn(conn, slowReadPayload(cancel.context(), conn, 1s, 4096)).get(), "");
}

TEST(SlowReadTest, DeadlineArithmetic) {
  const auto now = Clock::now();
  // The default 3 s delay holds a peer for 6 h 49 min 36 s.
  EXPECT_EQ(slowReadDeadline(now, 3s, 4096) - now, std::chrono::seconds(24576));
  EXPECT_EQ(slowReadDeadline(now, 1s, 4096) - now, std::chrono::seconds(8192));
  EXPECT_EQ(slowReadDeadline(now, 1s, 0), now);
  // Absurd delays saturate instead of wrapping into the past.
  EXPECT_GT(slowReadDeadline(now, core::Duration::max(), 4096), now + 24h);
  EXPECT_GT(slowReadDeadline(now, std::chrono::hours(1000000), 4096), now + 24h);
}

TEST(ReadPayloadTest, OneReadOnly) {
  struct Row {
    const char* Name;
    std::function<void(LoopbackClient&)> Peer;
    Queued Arrives;  // what must have arrived before the read
    std::function<void(const std::string&)> Check;
  };
  const std::vector<Row> rows = {
      {"single segment",
       [](LoopbackClient& p) { p.Send("hello"); },
       {5, false},
       [](const std::string& got) { EXPECT_EQ(got, "hello"); }},
      {"end of stream without data",
       [](LoopbackClient& p) { p.Close(); },
       {0, true},
       [](const std::string& got) { EXPECT_EQ(got, ""); }},
      {"data then end of stream",
       [](LoopbackClient& p) {
         p.Send("bye");
         p.Close();
       },
       {3, true},
       [](const std::string& got) { EXPECT_EQ(got, "bye"); }},
      {"reset",
       [](LoopbackClient& p) { p.Reset(); },
       {0, true},
       [](const std::string& got) { EXPECT_EQ(got, ""); }},
      {"100 KB",
       [](LoopbackClient& p) { p.Send(std::string(100 * 1024, 'A')); },
       {4096, false},
       [](const std::string& got) {
         EXPECT_FALSE(got.empty());
         EXPECT_LE(got.size(), 4096u);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    auto [conn, peer] = Connect();
    conn->SetReadDeadline(Clock::now() + 5s);
    r.Peer(peer);
    ASSERT_TRUE(waitArrived(*conn, r.Arrives.Bytes, r.Arrives.Ended));
    r.Check(Spawn(conn, readPayload(conn)).get());
  }
}

TEST(ReadPayloadTest, LaterSegmentsAreNotRead) {
  auto [conn, peer] = Connect();
  conn->SetReadDeadline(Clock::now() + 5s);
  ASSERT_TRUE(peer.Send("ab"));
  ASSERT_TRUE(waitArrived(*conn, 2));
  auto got = Spawn(conn, readPayload(conn)).get();
  ASSERT_TRUE(peer.Send("cd"));
  EXPECT_EQ(got, "ab");
}

TEST(ReadPayloadTest, DeadlineGivesEmpty) {
  testing::ManualClock clock;
  auto [conn, peer] = Connect(clock);
  conn->SetReadDeadline(clock.Steady() + 50ms);
  auto got = Spawn(conn, readPayload(conn));
  clock.Advance(49ms);
  EXPECT_TRUE(StillPending(got)) << "the read ended before its deadline";
  clock.Advance(1ms);
  ASSERT_EQ(got.wait_for(testing::kEventTimeout), std::future_status::ready);
  EXPECT_EQ(got.get(), "");
  // Once passed, the deadline fails every further read at once.
  ASSERT_TRUE(peer.Send("late"));
  ASSERT_TRUE(waitArrived(*conn, 4));
  EXPECT_EQ(Spawn(conn, readPayload(conn)).get(), "");
}

class SendBannerTest : public ::testing::Test {
 protected:
  BannerManager banners_;
};

TEST_F(SendBannerTest, WritesTheBannerOfThePort) {
  banners_.Set({{22, "ssh", ""}, {2222, "ssh", "custom\n"}});
  struct Row {
    int Port;
    std::string Bytes;
  };
  const std::vector<Row> rows = {
      {3306, std::string("\x0a"
                         "8.0.35\x00",
                         8)},
      {23, "\r\n\r\nUbuntu 22.04.3 LTS\r\nlogin: "},
      {2222, "custom\n"},
      {22, ""},  // an empty custom banner silences the port
      {80, ""},  // the client speaks first
      {12345, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Port);
    auto [conn, peer] = Connect();
    EXPECT_EQ(Spawn(conn, sendBanner(conn, banners_, r.Port)).get(), r.Bytes);
    conn->Close();
    EXPECT_EQ(peer.Read(1 << 16, testing::kEventTimeout), r.Bytes);
  }
}

TEST_F(SendBannerTest, FailedWriteSendsNothing) {
  auto [conn, peer] = Connect();
  conn->Cancel();
  // Cancel posts to the connection's strand: once this marker has run there, so has it.
  asio::post(conn->socket().get_executor(), asio::use_future).get();
  ASSERT_TRUE(conn->Cancelled());
  EXPECT_EQ(Spawn(conn, sendBanner(conn, banners_, 3306)).get(), "");
}

}  // namespace
}  // namespace mirelock::honeypot
