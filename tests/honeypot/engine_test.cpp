// The listener engine on real loopback sockets: banners, records, shedding, queue limits, the
// tarpit switch, port updates, duplicate ports, IPv6 peers and stopping.
#include "honeypot/engine.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "attack/service.h"
#include "honeypot/banners.h"
#include "honeypot/loopback_client.h"
#include "net/io_runtime.h"
#include "platform/resource.h"
#include "support/manual_clock.h"
#include "support/wait.h"

namespace mirelock::honeypot {
namespace {

using namespace std::chrono_literals;
using testing::FreePort;
using testing::LoopbackClient;
using testing::PortBlocker;

// The reactor of this test binary, made here rather than borrowed from the library.
net::IoRuntime& Runtime() {
  static net::IoRuntime runtime;
  return runtime;
}

bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = testing::kEventTimeout) {
  return testing::WaitFor(pred, limit);
}

// Captures standard output (the engine's console lines) for the scope. gtest writes its own
// failure messages there too: on failure they are passed on to standard error, without the
// attack lines.
class ConsoleCapture {
 public:
  ConsoleCapture() { ::testing::internal::CaptureStdout(); }
  ~ConsoleCapture() { Take(); }
  std::string Take() {
    if (!active_) return text_;
    active_ = false;
    text_ = ::testing::internal::GetCapturedStdout();
    if (::testing::Test::HasFailure()) {
      static const std::regex attackLine(R"(^\[\d\d:\d\d:\d\d\] Attack from )");
      std::istringstream in(text_);
      for (std::string line; std::getline(in, line);) {
        if (!std::regex_search(line, attackLine)) std::cerr << line << "\n";
      }
    }
    return text_;
  }

 private:
  bool active_ = true;
  std::string text_;
};

// An engine running Start on a thread of its own, collecting the records it hands over.
class EngineRun {
  // Declared before hp: the engine's dispatcher, which hp's destructor joins, writes to them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<attack::Attack> records_;

 public:
  explicit EngineRun(Config cfg, Stores stores = {})
      : Hp(std::move(cfg), Runtime(), std::move(stores)) {
    Hp.SetAttackHandler([this](std::unique_ptr<attack::Attack> a) {
      std::lock_guard lock(mu_);
      records_.push_back(*a);
      cv_.notify_all();
    });
  }
  ~EngineRun() {
    Cancel.Cancel();
    if (thread_.joinable()) thread_.join();
  }

  // Starts and waits until every configured port has either opened or failed.
  void Start(size_t portsExpected) {
    thread_ = std::thread([this] {
      Result = Hp.Start(Cancel.context());
      Finished = true;
    });
    ASSERT_TRUE(WaitUntil([&] {
      return Finished || Hp.ActivePortList().size() + Hp.FailedPortList().size() >= portsExpected;
    }));
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // The local port of the first IPv4 (or IPv6) listener.
  int Port(bool ipv6 = false) const {
    for (const auto& a : Hp.ListenAddresses()) {
      if (a.IPv6 == ipv6) return a.LocalPort;
    }
    return -1;
  }

  bool WaitRecords(size_t n, std::chrono::milliseconds limit = testing::kEventTimeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return records_.size() >= n; });
  }
  std::vector<attack::Attack> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

  Honeypot Hp;
  core::CancelSource Cancel;
  core::Status Result;
  std::atomic<bool> Finished{false};

 private:
  std::thread thread_;
};

Config PlainConfig(std::vector<int> ports) {
  Config cfg;
  cfg.Ports = std::move(ports);
  return cfg;
}

Config TarpitConfig(std::vector<int> ports, core::Duration delay) {
  Config cfg = PlainConfig(std::move(ports));
  cfg.TarpitEnabled = true;
  cfg.TarpitDelay = delay;
  return cfg;
}

TEST(EngineTest, BuiltinBannerBytesPerPort) {
  struct Row {
    int Port;
    std::string Banner;
  };
  const std::vector<Row> rows = {
      {21, "220 vsFTPd 3.0.5 ready...\r\n"},
      {23, "\r\n\r\nUbuntu 22.04.3 LTS\r\nlogin: "},
      {2222, "SSH-2.0-OpenSSH_8.9p1 Ubuntu-3ubuntu0.4\r\n"},
      {3306, std::string("\x0a"
                         "8.0.35\x00",
                         8)},
      {5900, "RFB 003.008\n"},
      {6379, "-NOAUTH Authentication required.\r\n"},
      {8080, ""},
  };
  std::vector<int> ports;
  for (const auto& r : rows) ports.push_back(r.Port);
  EngineRun run(PlainConfig(ports));
  ConsoleCapture console;
  run.Start(ports.size());
  const auto active = run.Hp.ActivePortList();
  if (active.empty()) {
    console.Take();
    GTEST_SKIP() << "none of the banner ports can be opened here";
  }

  size_t expected = 0;
  for (const auto& r : rows) {
    if (std::find(active.begin(), active.end(), r.Port) == active.end()) {
      std::cout << "port " << r.Port << " is busy on this host; row skipped\n";
      continue;
    }
    auto c = LoopbackClient::Connect(r.Port);
    ASSERT_TRUE(c) << r.Port;
    // Read one byte more than the banner: nothing may follow it (no line end after the
    // telnet prompt, exactly 8 bytes for MySQL, nothing at all where the client speaks first).
    std::string got = c->Read(r.Banner.size(), testing::kEventTimeout);
    got += c->Read(1, 100ms);
    EXPECT_EQ(got, r.Banner) << "port " << r.Port;
    EXPECT_TRUE(c->Send("hello\r\n"));
    c->Close();
    ++expected;
    ASSERT_TRUE(run.WaitRecords(expected)) << r.Port;
    const attack::Attack a = run.Records().back();
    EXPECT_EQ(a.TargetPort, r.Port);
    EXPECT_EQ(a.BannerSent, r.Banner) << "port " << r.Port;
    EXPECT_EQ(a.PayloadASCII, "hello\r\n") << "port " << r.Port;
    EXPECT_EQ(a.Service, attack::GetServiceName(r.Port));
  }
  run.Cancel.Cancel();
  run.Join();
  console.Take();
}

TEST(EngineTest, EveryConnectionIsARecordOnBothFamilies) {
  EngineRun run(PlainConfig({0}));
  ConsoleCapture console;
  run.Start(1);
  ASSERT_GT(run.Port(), 0);

  struct Row {
    bool IPv6;
    std::string Payload;
    std::string SourceIP;
  };
  std::vector<Row> rows = {{false, "", "127.0.0.1"},
                           {false, "GET / HTTP/1.1\r\n\r\n", "127.0.0.1"}};
  if (testing::HaveIPv6Loopback() && run.Port(true) > 0) {
    rows.push_back({true, "", "::1"});
    rows.push_back({true, "USER root\r\n", "::1"});
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    auto c = LoopbackClient::Connect(run.Port(r.IPv6), r.IPv6);
    ASSERT_TRUE(c) << "ipv6=" << r.IPv6;
    const int clientPort = c->LocalPort();
    if (!r.Payload.empty()) {
      ASSERT_TRUE(c->Send(r.Payload));
    }
    c->Close();
    ASSERT_TRUE(run.WaitRecords(i + 1)) << "row " << i;
    const attack::Attack a = run.Records()[i];
    EXPECT_EQ(a.SourceIP, r.SourceIP) << "row " << i;
    EXPECT_EQ(a.SourcePort, clientPort) << "row " << i;
    EXPECT_EQ(a.TargetPort, 0);
    EXPECT_EQ(a.Service, "tcp-0");
    EXPECT_EQ(a.PayloadSize, static_cast<int>(r.Payload.size())) << "row " << i;
    EXPECT_EQ(a.AttackType.empty(), r.Payload.empty()) << "row " << i;
    EXPECT_TRUE(a.WasBanned);
    EXPECT_FALSE(a.IsTest);
    EXPECT_EQ(a.ID.size(), 36u);
  }
  EXPECT_TRUE(WaitUntil([&] { return run.Hp.Stats().ConnectionsNow == 0; }));
  EXPECT_EQ(run.Hp.Stats().TotalAttacks, static_cast<int64_t>(rows.size()));
  EXPECT_EQ(run.Hp.Stats().BannedIPs, 0);

  run.Cancel.Cancel();
  run.Join();
  const std::string out = console.Take();
  EXPECT_TRUE(run.Result.has_value());
  EXPECT_NE(out.find("Listening on 1 ports\n"), std::string::npos) << out;
  const std::regex line(R"(\[\d\d:\d\d:\d\d\] Attack from 127\.0\.0\.1 on port 0 \(tcp-0\)\n)");
  EXPECT_TRUE(std::regex_search(out, line)) << out;
}

TEST(EngineTest, ConnectionBeyondTheLimitIsClosedAtOnce) {
  auto limit = platform::RaiseOpenFileLimit();
  ASSERT_TRUE(limit);
  if (*limit < 2200) GTEST_SKIP() << "descriptor limit " << *limit << " is too low";

  // The tarpit holds every connection: a silent peer is kept until its deadline.
  EngineRun run(TarpitConfig({0}, 100ms));
  ConsoleCapture console;
  run.Start(1);
  const int port = run.Port();
  ASSERT_GT(port, 0);

  // Each source within its share, so that together they take every slot.
  std::vector<LoopbackClient> held;
  held.reserve(Honeypot::kMaxConnections);
  for (int i = 0; i < Honeypot::kMaxConnections; ++i) {
    auto c = LoopbackClient::ConnectFrom(
        fmt::format("127.0.0.{}", 10 + i / Honeypot::kMaxConnectionsPerSource), port);
    ASSERT_TRUE(c) << i;
    held.push_back(std::move(*c));
  }
  ASSERT_TRUE(
      WaitUntil([&] { return run.Hp.Stats().ConnectionsNow == Honeypot::kMaxConnections; }, 30s))
      << run.Hp.Stats().ConnectionsNow;

  // A source of its own, holding nothing yet: shed all the same.
  auto extra = LoopbackClient::ConnectFrom("127.0.0.200", port);
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->WaitClosed(testing::kEventTimeout)) << "the 1001st connection was not shed";
  EXPECT_EQ(run.Hp.Stats().ConnectionsNow, Honeypot::kMaxConnections);

  // Releasing the held peers gives one record each and nothing for the shed one.
  held.clear();
  ASSERT_TRUE(run.WaitRecords(Honeypot::kMaxConnections, 30s));
  ASSERT_TRUE(WaitUntil([&] { return run.Hp.Stats().ConnectionsNow == 0; }));
  EXPECT_EQ(run.Hp.Stats().TotalAttacks, Honeypot::kMaxConnections);
  EXPECT_EQ(run.Records().size(), static_cast<size_t>(Honeypot::kMaxConnections));

  // The slots are free again.
  auto after = LoopbackClient::Connect(port);
  ASSERT_TRUE(after);
  EXPECT_TRUE(WaitUntil([&] { return run.Hp.Stats().ConnectionsNow == 1; }));
  EXPECT_FALSE(after->WaitClosed(100ms));
  after->Close();
  run.Cancel.Cancel();
  run.Join();
  console.Take();
}

// Records per source address, for the tests that ban on a source's first record.
size_t RecordsFrom(EngineRun& run, const std::string& source) {
  size_t n = 0;
  for (const auto& r : run.Records()) n += r.SourceIP == source ? 1 : 0;
  return n;
}

TEST(EngineTest, OneSourceHoldsOnlyItsShareAndIsRecordedWhileHolding) {
  auto limit = platform::RaiseOpenFileLimit();
  ASSERT_TRUE(limit);
  if (*limit < 2200) GTEST_SKIP() << "descriptor limit " << *limit << " is too low";
  using Clock = std::chrono::steady_clock;
  auto msSince = [](Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
  };

  // The delay of the reported case: a silent peer would be held for hours. The clock moves only
  // when the second source's hold is to end.
  testing::ManualClock clock;
  Config cfg = TarpitConfig({0}, 3s);
  cfg.Clock = &clock;
  EngineRun run(std::move(cfg));
  ConsoleCapture console;
  run.Start(1);
  const int port = run.Port();
  ASSERT_GT(port, 0);
  const std::string holder = "127.0.0.2";
  const std::string second = "127.0.0.3";
  constexpr int kAttempts = 1000;
  constexpr int kShare = Honeypot::kMaxConnectionsPerSource;

  const auto start = Clock::now();
  std::vector<LoopbackClient> clients;
  clients.reserve(kAttempts);
  for (int i = 0; i < kAttempts; ++i) {
    auto c = LoopbackClient::ConnectFrom(holder, port);
    ASSERT_TRUE(c) << i;
    clients.push_back(std::move(*c));
  }
  const auto connected = Clock::now();

  // Everything beyond the share is closed at once; the share itself is held.
  auto closedCount = [&] {
    int n = 0;
    for (auto& c : clients) n += c.Closed() ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return closedCount() == kAttempts - kShare; }, 60s))
      << closedCount() << " closed";
  EXPECT_EQ(run.Hp.Stats().ConnectionsNow, kShare);
  // The holder is recorded (and so banned) while it holds its connections.
  ASSERT_TRUE(WaitUntil([&] { return RecordsFrom(run, holder) >= 1; }));
  const long holderRecordMs = msSince(connected);

  // A second source is served and recorded while the first still holds its share.
  auto other = LoopbackClient::ConnectFrom(second, port);
  ASSERT_TRUE(other);
  other->Close();
  // Its hold ends at its first wake-up after the close: move the clock a delay at a time (the
  // holder's deadline, 4096 × 2 delays, stays far off).
  bool recorded = false;
  for (int i = 0; i < 200 && !recorded; ++i) {
    clock.Advance(3s);
    recorded = WaitUntil([&] { return RecordsFrom(run, second) == 1; }, 50ms);
  }
  ASSERT_TRUE(recorded);
  const long secondRecordMs = msSince(connected);
  // The second source's slot is freed just after its record is handed on.
  EXPECT_TRUE(WaitUntil([&] { return run.Hp.Stats().ConnectionsNow == kShare; }))
      << run.Hp.Stats().ConnectionsNow;
  EXPECT_EQ(closedCount(), kAttempts - kShare) << "a held connection ended early";

  // One record per second of attempts at most, not one for each of the 900: the clock stood
  // still while they came, so one.
  const size_t holderRecords = RecordsFrom(run, holder);
  EXPECT_EQ(holderRecords, 1u);
  for (const auto& r : run.Records()) {
    if (r.SourceIP != holder) continue;
    EXPECT_TRUE(r.BannerSent.empty());
    EXPECT_EQ(r.PayloadSize, 0);
  }
  std::cerr << fmt::format(
      "[figures] one source holding: attempts={} held={} connect_ms={} holder_records={} "
      "holder_recorded_after_ms={} second_source_recorded_after_ms={}\n",
      kAttempts, kShare,
      std::chrono::duration_cast<std::chrono::milliseconds>(connected - start).count(),
      holderRecords, holderRecordMs, secondRecordMs);

  clients.clear();
  run.Cancel.Cancel();
  run.Join();
  console.Take();
}

TEST(EngineTest, FullQueueDropsRecordsAndHandlerRunsOneAtATime) {
  Honeypot hp(PlainConfig({0}), Runtime());
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int delivered = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> sourcePorts;
  hp.SetAttackHandler([&](std::unique_ptr<attack::Attack> a) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::unique_lock lock(mu);
    ++delivered;
    sourcePorts.push_back(a->SourcePort);
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    inside.fetch_sub(1);
  });
  core::CancelSource cancel;
  ConsoleCapture console;
  std::thread t([&] { (void)hp.Start(cancel.context()); });
  struct Finish {
    std::function<void()> F;
    ~Finish() { F(); }
  } finish{[&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    cancel.Cancel();
    t.join();
  }};
  ASSERT_TRUE(WaitUntil([&] { return !hp.ListenAddresses().empty(); }));
  const int port = hp.ListenAddresses().front().LocalPort;

  // The first record blocks the handler.
  {
    auto c = LoopbackClient::Connect(port);
    ASSERT_TRUE(c);
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, testing::kEventTimeout, [&] { return delivered == 1; }));
  }
  // Then the queue fills with 1000 more; the rest are dropped.
  std::vector<int> queuedOrder;
  const int extra = Honeypot::kQueueCapacity + 50;
  for (int i = 0; i < extra; ++i) {
    auto c = LoopbackClient::Connect(port);
    ASSERT_TRUE(c) << i;
    // One connection at a time, each finished before the next: the queue order is known.
    queuedOrder.push_back(c->LocalPort());
    c->ShutdownWrite();
    ASSERT_TRUE(c->WaitClosed(testing::kEventTimeout)) << i;
    ASSERT_TRUE(WaitUntil([&] { return hp.Stats().ConnectionsNow == 0; })) << i;
  }
  EXPECT_EQ(hp.Stats().TotalAttacks, 1 + Honeypot::kQueueCapacity);

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return delivered == 1 + Honeypot::kQueueCapacity; }));
  }
  EXPECT_FALSE(overlapped);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(sourcePorts.size(), static_cast<size_t>(1 + Honeypot::kQueueCapacity));
    // Delivered in queue order: the first 1000 of the extra connections, in connection order.
    for (int i = 0; i < Honeypot::kQueueCapacity; ++i) {
      ASSERT_EQ(sourcePorts[i + 1], queuedOrder[i]) << i;
    }
  }
}

// Moves `clock` a step at a time until the engine has handed over n records; false when that
// has not happened within 200 steps.
bool AdvanceUntilRecords(EngineRun& run, testing::ManualClock& clock, core::Duration step,
                         size_t n) {
  for (int i = 0; i < 200; ++i) {
    clock.Advance(step);
    if (run.WaitRecords(n, 20ms)) return true;
  }
  return false;
}

TEST(EngineTest, TarpitDelaySwitchesSlowReading) {
  testing::ManualClock clock;
  Config cfg = TarpitConfig({0}, 50ms);
  cfg.Clock = &clock;
  EngineRun run(std::move(cfg));
  ConsoleCapture console;
  run.Start(1);
  const int port = run.Port();

  // Tarpit on: one byte per delay, and the peer is held while it stays connected.
  {
    auto c = LoopbackClient::Connect(port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("abcdef"));
    EXPECT_FALSE(run.WaitRecords(1, 100ms)) << "a tarpitted peer was let go";
    c->Close();
    ASSERT_TRUE(AdvanceUntilRecords(run, clock, 50ms, 1));
    const attack::Attack a = run.Records()[0];
    EXPECT_EQ(a.PayloadASCII, "abcdef");
    EXPECT_GE(a.Duration, 0.3) << "six bytes cost at least six delays";
  }
  // Zero turns it off: a single read, so the record comes while the peer is still there.
  run.Hp.SetTarpitDelay(0s);
  {
    auto c = LoopbackClient::Connect(port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("xyz"));
    ASSERT_TRUE(run.WaitRecords(2));
    EXPECT_EQ(run.Records()[1].PayloadASCII, "xyz");
    EXPECT_TRUE(c->WaitClosed(testing::kEventTimeout));
  }
  // A positive value turns it on again for the next connection.
  run.Hp.SetTarpitDelay(20ms);
  {
    auto c = LoopbackClient::Connect(port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("q"));
    EXPECT_FALSE(run.WaitRecords(3, 100ms));
    c->Close();
    ASSERT_TRUE(AdvanceUntilRecords(run, clock, 20ms, 3));
    EXPECT_EQ(run.Records()[2].PayloadASCII, "q");
  }
  run.Cancel.Cancel();
  run.Join();
  console.Take();
}

TEST(EngineTest, DuplicatePortOpensOnceAndIsAlsoFailed) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  EngineRun run(PlainConfig({port, port}));
  ConsoleCapture console;
  run.Start(2);
  ASSERT_TRUE(WaitUntil([&] { return run.Hp.Stats().ActivePorts == 1; }));
  EXPECT_EQ(run.Hp.ActivePortList(), std::vector<int>{port});
  const auto failed = run.Hp.FailedPortList();
  run.Cancel.Cancel();
  run.Join();
  const std::string out = console.Take();

  ASSERT_EQ(failed.size(), 1u);
  ASSERT_TRUE(failed.contains(port));
  const std::string err = failed.at(port);
  EXPECT_NE(err.find("in use"), std::string::npos) << err;
  EXPECT_NE(
      out.find("Warning: Failed to listen on port " + std::to_string(port) + ": " + err + "\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("Listening on 1 ports\n"), std::string::npos) << out;
}

TEST(EngineTest, NoPortOpenedIsAnError) {
  const int port = FreePort();
  PortBlocker busy(port);
  ASSERT_TRUE(busy.ok());
  Honeypot hp(PlainConfig({port}), Runtime());
  core::CancelSource cancel;
  ConsoleCapture console;
  auto st = hp.Start(cancel.context());
  console.Take();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to start any listeners");
  EXPECT_TRUE(hp.FailedPortList().contains(port));
  EXPECT_TRUE(hp.ActivePortList().empty());
}

TEST(EngineTest, UpdatePorts) {
  const int p1 = FreePort();
  int p2 = FreePort();
  while (p2 == p1) p2 = FreePort();
  auto blocker = std::make_unique<PortBlocker>(p2);
  ASSERT_TRUE(blocker->ok());

  EngineRun run(PlainConfig({p1, p2}));
  ConsoleCapture console;
  run.Start(2);
  EXPECT_EQ(run.Hp.ActivePortList(), std::vector<int>{p1});
  EXPECT_TRUE(run.Hp.FailedPortList().contains(p2));
  console.Take();

  auto update = [&](std::vector<int> ports) {
    ConsoleCapture console;
    run.Hp.UpdatePorts(core::Context::Background(), ports);
    return console.Take();
  };

  // The same set: nothing changes; the failed port is tried again and still fails.
  std::string out = update({p1, p2});
  EXPECT_NE(out.find("Ports updated: stopped 0, started 0, now listening on 1 ports\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Warning: Failed to listen on port " + std::to_string(p2)), std::string::npos)
      << out;
  EXPECT_TRUE(run.Hp.FailedPortList().contains(p2));

  // Once the port is free, the retry opens it.
  blocker.reset();
  out = update({p2, p1});
  EXPECT_NE(out.find("Ports updated: stopped 0, started 1, now listening on 2 ports\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(run.Hp.ActivePortList(), (std::vector<int>{std::min(p1, p2), std::max(p1, p2)}));
  EXPECT_TRUE(run.Hp.FailedPortList().empty());
  EXPECT_EQ(run.Hp.Stats().ActivePorts, 2);
  EXPECT_TRUE(LoopbackClient::Connect(p2));

  // Dropping a port closes both of its sockets before UpdatePorts returns: the port can be
  // opened again straight away.
  out = update({p2});
  EXPECT_NE(out.find("Ports updated: stopped 1, started 0, now listening on 1 ports\n"),
            std::string::npos)
      << out;
  out = update({p2, p1});
  EXPECT_NE(out.find("Ports updated: stopped 0, started 1, now listening on 2 ports\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(run.Hp.FailedPortList().empty());
  update({p2});
  EXPECT_EQ(run.Hp.ActivePortList(), std::vector<int>{p2});
  for (const auto& a : run.Hp.ListenAddresses()) EXPECT_EQ(a.Port, p2);
  EXPECT_FALSE(LoopbackClient::Connect(p1));

  // A failed port that is no longer wanted leaves the failed list.
  const int p3 = FreePort();
  PortBlocker busy3(p3);
  update({p2, p3});
  EXPECT_TRUE(run.Hp.FailedPortList().contains(p3));
  update({p2});
  EXPECT_TRUE(run.Hp.FailedPortList().empty());
  EXPECT_EQ(run.Hp.Stats().ActivePorts, 1);
}

TEST(EngineTest, StopIsRunOnceAndLateRecordsAreDropped) {
  EngineRun run(TarpitConfig({0}, 20ms));
  ConsoleCapture console;
  run.Start(1);
  const int port = run.Port();
  auto c = LoopbackClient::Connect(port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitUntil([&] { return run.Hp.Stats().ConnectionsNow == 1; }));

  run.Hp.Stop();
  run.Hp.Stop();
  std::thread other([&] { run.Hp.Stop(); });
  other.join();
  EXPECT_TRUE(WaitUntil([&] { return run.Finished.load(); })) << "Start did not return";
  EXPECT_TRUE(run.Hp.ActivePortList().empty());
  EXPECT_TRUE(run.Hp.ListenAddresses().empty());
  EXPECT_FALSE(LoopbackClient::Connect(port));

  // The held connection finishes after the stop: its record goes nowhere, and nothing fails.
  ASSERT_TRUE(c->Send("late"));
  c->Close();
  EXPECT_TRUE(WaitUntil([&] { return run.Hp.Stats().ConnectionsNow == 0; }));
  EXPECT_EQ(run.Hp.Stats().TotalAttacks, 0);
  EXPECT_TRUE(run.Records().empty());
  run.Join();
  console.Take();
}

TEST(EngineTest, CancellationEndsAcceptLoopsPromptly) {
  EngineRun run(PlainConfig({0}));
  ConsoleCapture console;
  run.Start(1);
  const int port = run.Port();
  auto t0 = std::chrono::steady_clock::now();
  run.Cancel.Cancel();
  run.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // an accept loop left running never ends
  EXPECT_TRUE(run.Result.has_value());
  EXPECT_FALSE(LoopbackClient::Connect(port));
  console.Take();
}

// Each engine answers with its own banners and matches against its own signatures; stores
// handed in are shared, so what their owner sets later (before or after the engine exists)
// reaches the engine's next connection.
TEST(EngineTest, EachEngineHasItsOwnBannersAndSignatures) {
  auto banners = std::make_shared<BannerManager>();
  auto signatures = std::make_shared<CVESignatures>();
  banners->Set({{0, "own", "own-banner\r\n"}});
  EngineRun own(PlainConfig({0}), Stores{.Banners = banners, .Signatures = signatures});
  EngineRun other(PlainConfig({0}));
  signatures->Set({{"CVE-OWN", "own", "alpha", "HIGH", 7}});
  ConsoleCapture console;
  own.Start(1);
  other.Start(1);
  EXPECT_EQ(&own.Hp.Banners(), banners.get());
  EXPECT_EQ(&own.Hp.Signatures(), signatures.get());

  // Connects, reads the banner it expects, sends a payload; returns the record's banner.
  auto visit = [](EngineRun& run, size_t n, const std::string& banner) {
    auto c = LoopbackClient::Connect(run.Port());
    EXPECT_TRUE(c);
    if (!c) return std::string();
    if (!banner.empty()) {
      EXPECT_EQ(c->Read(banner.size(), testing::kEventTimeout), banner);
    }
    c->Send("GET /alpha");
    c->Close();
    EXPECT_TRUE(run.WaitRecords(n));
    return run.Records().empty() ? std::string() : run.Records().back().BannerSent;
  };
  EXPECT_EQ(visit(own, 1, "own-banner\r\n"), "own-banner\r\n");
  EXPECT_EQ(visit(other, 1, ""), "");  // port 0 has no built-in banner
  ASSERT_EQ(own.Records().size(), 1u);
  ASSERT_EQ(own.Records()[0].CVEMatches.size(), 1u);
  EXPECT_EQ(own.Records()[0].CVEMatches[0].CVEID, "CVE-OWN");
  ASSERT_EQ(other.Records().size(), 1u);
  EXPECT_TRUE(other.Records()[0].CVEMatches.empty());

  // A change through the engine is a change of the shared store, and of nothing else.
  own.Hp.Banners().Set({{0, "own", "second\r\n"}});
  other.Hp.Signatures().Set({{"CVE-OTHER", "other", "alpha", "LOW", 1}});
  EXPECT_EQ(banners->Banner(0), "second\r\n");
  EXPECT_EQ(visit(own, 2, "second\r\n"), "second\r\n");
  EXPECT_EQ(visit(other, 2, ""), "");
  ASSERT_EQ(own.Records()[1].CVEMatches.size(), 1u);
  EXPECT_EQ(own.Records()[1].CVEMatches[0].CVEID, "CVE-OWN");
  ASSERT_EQ(other.Records()[1].CVEMatches.size(), 1u);
  EXPECT_EQ(other.Records()[1].CVEMatches[0].CVEID, "CVE-OTHER");
  console.Take();
}

TEST(HostilePeerTest, OddPeersAreOrdinaryTraffic) {
  EngineRun run(PlainConfig({0}));
  // A banner far larger than a socket buffer, so that a reset lands in the middle of it.
  run.Hp.Banners().Set({{0, "big", std::string(1 << 20, 'B')}});
  ConsoleCapture console;
  run.Start(1);
  const int port = run.Port();

  {  // connects and vanishes
    auto c = LoopbackClient::Connect(port);
    ASSERT_TRUE(c);
  }
  {  // resets in the middle of the banner
    auto c = LoopbackClient::Connect(port);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->Read(1000, testing::kEventTimeout).empty());
    c->Reset();
  }
  {  // sends 100 KB at once
    auto c = LoopbackClient::Connect(port);
    ASSERT_TRUE(c);
    c->Send(std::string(100 * 1024, 'A'));
    c->Reset();
  }
  ASSERT_TRUE(run.WaitRecords(3));
  for (const auto& a : run.Records()) {
    EXPECT_LE(a.PayloadSize, Honeypot::kReadLimit);
  }
  // Still serving.
  run.Hp.Banners().Set({});
  auto c = LoopbackClient::Connect(port);
  ASSERT_TRUE(c);
  c->Send("x");
  c->Close();
  ASSERT_TRUE(run.WaitRecords(4));
  EXPECT_EQ(run.Records()[3].PayloadASCII, "x");
  run.Cancel.Cancel();
  run.Join();
  console.Take();
}

TEST(EngineTest, DestroyingTheEngineReleasesHeldPeers) {
  std::optional<LoopbackClient> c;
  {
    EngineRun run(TarpitConfig({0}, 1s));
    ConsoleCapture console;
    run.Start(1);
    // A port opened by UpdatePorts under no cancellation: stopping leaves its connections to
    // run to their end, destroying the engine ends them.
    const int port = FreePort();
    run.Hp.UpdatePorts(core::Context::Background(), {0, port});
    c = LoopbackClient::Connect(port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(WaitUntil([&] { return run.Hp.Stats().ConnectionsNow == 1; }));
    run.Cancel.Cancel();
    run.Join();
    EXPECT_FALSE(c->WaitClosed(200ms)) << "stop cut a connection short";
    console.Take();
  }
  EXPECT_TRUE(c->WaitClosed(testing::kEventTimeout));
}

TEST(EngineTest, PortsOpenedByUpdatePortsEndWithTheirContext) {
  EngineRun run(TarpitConfig({0}, 1s));
  ConsoleCapture console;
  run.Start(1);
  core::CancelSource portsRun;
  const int port = FreePort();
  run.Hp.UpdatePorts(portsRun.context(), {0, port});
  auto c = LoopbackClient::Connect(port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("x"));
  ASSERT_TRUE(WaitUntil([&] { return run.Hp.Stats().ConnectionsNow == 1; }));
  EXPECT_FALSE(c->WaitClosed(200ms)) << "held connection ended before the cancellation";

  const auto cancelledAt = std::chrono::steady_clock::now();
  portsRun.Cancel();
  // The tarpit would hold it for hours: only the cancellation can end it this soon.
  EXPECT_TRUE(c->WaitClosed(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 10s);
  EXPECT_TRUE(run.WaitRecords(1, 10s)) << "the ended connection left no record";
  EXPECT_TRUE(WaitUntil([&] { return !LoopbackClient::Connect(port).has_value(); }, 10s))
      << "the port's listener outlived its context";
  run.Cancel.Cancel();
  run.Join();
  console.Take();
}

TEST(EngineTest, AcceptGoesOnAfterRunningOutOfDescriptors) {
  EngineRun run(PlainConfig({0}));
  ConsoleCapture console;
  run.Start(1);
  const int port = run.Port();

  // Use up every descriptor the process may have, keeping one for the client: the engine's
  // accept then fails with "too many open files".
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (int fd = 0; fd < 65536; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  // One slot above the highest open descriptor, so there is always at least one filler to give
  // back for the client even when every lower descriptor is taken.
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 2);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(highest)) >= 0;) fillers.push_back(fd);
  if (fillers.empty()) {
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    FAIL() << "no descriptor slot could be filled";
  }
  ::close(fillers.back());
  fillers.pop_back();
  auto c = LoopbackClient::Connect(port);
  const int connectErrno = errno;
  // Not an event wait: a failed accept leaves no trace outside the engine. An engine too slow
  // to try within the hold only weakens this run (the connection is then taken normally); it
  // cannot make the test fail.
  std::this_thread::sleep_for(200ms);
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(c) << "client: " << std::strerror(connectErrno) << "; highest descriptor " << highest
                 << ", " << fillers.size() << " fillers";
  EXPECT_TRUE(run.Records().empty()) << "the accept did not run out of descriptors";

  // Once descriptors are back, the waiting connection is taken and the port still serves.
  c->Close();
  ASSERT_TRUE(run.WaitRecords(1));
  auto again = LoopbackClient::Connect(port);
  ASSERT_TRUE(again);
  again->Close();
  EXPECT_TRUE(run.WaitRecords(2));
}

TEST(EngineTest, CancellationEndsTheDispatcherWithRecordsStillQueued) {
  Honeypot hp(PlainConfig({0}), Runtime());
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int delivered = 0;
  hp.SetAttackHandler([&](std::unique_ptr<attack::Attack>) {
    std::unique_lock lock(mu);
    ++delivered;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  core::CancelSource cancel;
  ConsoleCapture console;
  std::thread t([&] { (void)hp.Start(cancel.context()); });
  auto finish = [&] {
    cancel.Cancel();
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    if (t.joinable()) t.join();
  };
  struct Finish {
    std::function<void()> F;
    ~Finish() { F(); }
  } guard{finish};
  ASSERT_TRUE(WaitUntil([&] { return !hp.ListenAddresses().empty(); }));
  const int port = hp.ListenAddresses().front().LocalPort;

  // The first record holds the handler; three more wait in the queue.
  for (int i = 0; i < 4; ++i) {
    auto c = LoopbackClient::Connect(port);
    ASSERT_TRUE(c) << i;
    c->ShutdownWrite();
    ASSERT_TRUE(c->WaitClosed(testing::kEventTimeout)) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return hp.Stats().TotalAttacks == 4; }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, testing::kEventTimeout, [&] { return delivered == 1; }));
  }

  // Once cancelled, the record in hand is finished and the queued ones never reach the handler.
  finish();
  std::lock_guard lock(mu);
  EXPECT_EQ(delivered, 1);
}

TEST(EngineTest, NewSetsCountersFromTheConfiguration) {
  Honeypot hp(PlainConfig({22, 80, 80}), Runtime());
  const auto s = hp.Stats();
  EXPECT_EQ(s.ActivePorts, 3);
  EXPECT_EQ(s.TotalAttacks, 0);
  EXPECT_EQ(s.ConnectionsNow, 0);
  EXPECT_LE(s.StartTime, core::Now());
  EXPECT_TRUE(hp.ActivePortList().empty());
}

}  // namespace
}  // namespace mirelock::honeypot
