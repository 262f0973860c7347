// Banner write, plain read and tarpit read on one real loopback connection each.
#include "honeypot/tarpit.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "honeypot/banners.h"
#include "honeypot/loopback_client.h"
#include "net/io_runtime.h"

namespace mirelock::honeypot {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackClient;
using Clock = std::chrono::steady_clock;

// The engine's side of a connection and the peer's.
struct Pair {
  std::shared_ptr<Conn> conn;
  LoopbackClient peer;
};

// The reactor of this test binary, made here rather than borrowed from the library.
net::IoRuntime& Runtime() {
  static net::IoRuntime runtime;
  return runtime;
}

Pair Connect() {
  auto& ioc = Runtime().context();
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto peer = LoopbackClient::Connect(acceptor.local_endpoint().port());
  tcp::socket socket(asio::make_strand(ioc));
  acceptor.accept(socket);
  return Pair{std::make_shared<Conn>(std::move(socket)), std::move(*peer)};
}

template <typename T>
std::future<T> Spawn(const std::shared_ptr<Conn>& conn, asio::awaitable<T> op) {
  return asio::co_spawn(conn->socket().get_executor(), std::move(op), asio::use_future);
}

TEST(SlowReadTest, SilentPeerIsHeldUntilTheDeadline) {
  // Deadline = delay × maxBytes × 2 = 1 ms × 64 × 2 = 128 ms after the start of the read.
  auto [conn, peer] = Connect();
  ASSERT_TRUE(peer.Send("abc"));
  auto t0 = Clock::now();
  auto got = Spawn(conn, slowReadPayload({}, conn, 1ms, 64)).get();
  auto took = Clock::now() - t0;
  EXPECT_EQ(got, "abc");
  EXPECT_GE(took, 125ms);
  EXPECT_LT(took, 2s);
}

TEST(SlowReadTest, EachByteCostsOneDelay) {
  auto [conn, peer] = Connect();
  ASSERT_TRUE(peer.Send("abcde"));
  peer.Close();
  auto t0 = Clock::now();
  auto got = Spawn(conn, slowReadPayload({}, conn, 20ms, 4096)).get();
  // Five bytes and the end of stream: six delays.
  EXPECT_EQ(got, "abcde");
  EXPECT_GE(Clock::now() - t0, 120ms);
}

TEST(SlowReadTest, StopsAtMaxBytes) {
  auto [conn, peer] = Connect();
  ASSERT_TRUE(peer.Send("0123456789"));
  // Four reads of 20 ms within a deadline of 160 ms.
  EXPECT_EQ(Spawn(conn, slowReadPayload({}, conn, 20ms, 4)).get(), "0123");
}

TEST(SlowReadTest, ResetKeepsWhatWasRead) {
  auto [conn, peer] = Connect();
  ASSERT_TRUE(peer.Send("xy"));
  auto result = Spawn(conn, slowReadPayload({}, conn, 1ms, 4096));
  std::this_thread::sleep_for(100ms);  // both bytes are read by now
  peer.Reset();
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(result.get(), "xy");
}

TEST(SlowReadTest, CancellationEndsItWithinOneDelay) {
  auto [conn, peer] = Connect();
  ASSERT_TRUE(peer.Send("ab"));
  core::CancelSource cancel;
  auto result = Spawn(conn, slowReadPayload(cancel.context(), conn, 50ms, 4096));
  std::this_thread::sleep_for(300ms);  // "ab" read, then a read pending on a silent peer
  auto t0 = Clock::now();
  cancel.Cancel();
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
  EXPECT_LT(Clock::now() - t0, 500ms);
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
    const char* name;
    std::function<void(LoopbackClient&)> peer;
    std::function<void(const std::string&)> check;
  };
  const std::vector<Row> rows = {
      {"single segment", [](LoopbackClient& p) { p.Send("hello"); },
       [](const std::string& got) { EXPECT_EQ(got, "hello"); }},
      {"end of stream without data", [](LoopbackClient& p) { p.Close(); },
       [](const std::string& got) { EXPECT_EQ(got, ""); }},
      {"data then end of stream",
       [](LoopbackClient& p) {
         p.Send("bye");
         p.Close();
       },
       [](const std::string& got) { EXPECT_EQ(got, "bye"); }},
      {"reset", [](LoopbackClient& p) { p.Reset(); },
       [](const std::string& got) { EXPECT_EQ(got, ""); }},
      {"100 KB", [](LoopbackClient& p) { p.Send(std::string(100 * 1024, 'A')); },
       [](const std::string& got) {
         EXPECT_FALSE(got.empty());
         EXPECT_LE(got.size(), 4096u);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto [conn, peer] = Connect();
    conn->SetReadDeadline(Clock::now() + 5s);
    r.peer(peer);
    std::this_thread::sleep_for(20ms);  // let the peer's bytes arrive in one segment
    r.check(Spawn(conn, readPayload(conn)).get());
  }
}

TEST(ReadPayloadTest, LaterSegmentsAreNotRead) {
  auto [conn, peer] = Connect();
  conn->SetReadDeadline(Clock::now() + 5s);
  ASSERT_TRUE(peer.Send("ab"));
  std::this_thread::sleep_for(20ms);
  auto got = Spawn(conn, readPayload(conn)).get();
  ASSERT_TRUE(peer.Send("cd"));
  EXPECT_EQ(got, "ab");
}

TEST(ReadPayloadTest, DeadlineGivesEmpty) {
  auto [conn, peer] = Connect();
  conn->SetReadDeadline(Clock::now() + 50ms);
  auto t0 = Clock::now();
  EXPECT_EQ(Spawn(conn, readPayload(conn)).get(), "");
  EXPECT_GE(Clock::now() - t0, 45ms);
  EXPECT_LT(Clock::now() - t0, 2s);
  // Once passed, the deadline fails every further read at once.
  ASSERT_TRUE(peer.Send("late"));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Spawn(conn, readPayload(conn)).get(), "");
}

class SendBannerTest : public ::testing::Test {
 protected:
  void TearDown() override { SetCustomBanners({}); }
};

TEST_F(SendBannerTest, WritesTheBannerOfThePort) {
  SetCustomBanners({{22, "ssh", ""}, {2222, "ssh", "custom\n"}});
  struct Row {
    int port;
    std::string bytes;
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
    SCOPED_TRACE(r.port);
    auto [conn, peer] = Connect();
    EXPECT_EQ(Spawn(conn, sendBanner(conn, r.port)).get(), r.bytes);
    conn->Close();
    EXPECT_EQ(peer.Read(1 << 16, 1s), r.bytes);
  }
}

TEST_F(SendBannerTest, FailedWriteSendsNothing) {
  auto [conn, peer] = Connect();
  conn->Cancel();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Spawn(conn, sendBanner(conn, 3306)).get(), "");
}

}  // namespace
}  // namespace mirelock::honeypot
