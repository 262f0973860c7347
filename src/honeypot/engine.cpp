#include "honeypot/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "core/bounded_queue.h"
#include "core/log.h"
#include "honeypot/analysis.h"
#include "honeypot/source_share.h"
#include "honeypot/tarpit.h"
#include "net/io_runtime.h"
#include "platform/resource.h"
#include "platform/socket.h"

namespace mirelock::honeypot {

namespace {

using boost::system::error_code;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kConnectionDeadline = std::chrono::seconds(30);
// A source that keeps connecting beyond its share gets one record per interval: enough to ban
// it at once, too few to crowd other sources out of the record queue.
constexpr auto kOverShareRecordInterval = std::chrono::seconds(1);

// Console lines of the engine go to standard output, whole and at once.
void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Peer address text: dotted IPv4, or IPv6 in its shortest form without a zone.
std::string addressText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    v6.scope_id(0);
    return v6.to_string();
  }
  return addr.to_string();
}

std::string timeOfDay(core::Time t) {
  auto c = core::ToCivil(t, core::LocalOffsetSeconds(t));
  return fmt::format("{:02d}:{:02d}:{:02d}", c.Hour, c.Minute, c.Second);
}

// Errors after which accepting can go on once the pressure is gone (descriptors or memory
// running out); anything else means the socket is finished.
bool transientAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE;
}

// One listening socket. Its acceptor lives on a strand of its own, where the accept loop runs
// and where closing is posted from other threads.
struct Listener : std::enable_shared_from_this<Listener> {
  Listener(asio::io_context& ioc, int port, bool ipv6)
      : Port(port), IPv6(ipv6), Acceptor(asio::make_strand(ioc)) {}

  // Closes the acceptor on its strand. With `wait` it returns once the socket is closed (so the
  // port can be bound again at once); a reactor thread must not wait, as the strand may need it.
  void Close(bool wait = false) {
    auto closed = wait ? std::make_shared<std::promise<void>>() : nullptr;
    auto done = closed ? closed->get_future() : std::future<void>();
    asio::post(Acceptor.get_executor(), [self = shared_from_this(), closed] {
      error_code ignored;
      self->Acceptor.close(ignored);
      if (closed) closed->set_value();
    });
    // Bounded: a reactor that no longer runs would never close it.
    if (closed) done.wait_for(std::chrono::seconds(2));
  }

  const int Port;
  const bool IPv6;
  int LocalPort = 0;
  tcp::acceptor Acceptor;
};

}  // namespace

struct EngineState : std::enable_shared_from_this<EngineState> {
  EngineState(honeypot::Config cfg, net::IoRuntime& rt, Stores stores)
      : Runtime(rt),
        Clock(core::OrSystem(cfg.Clock)),
        Banners(stores.Banners ? std::move(stores.Banners) : std::make_shared<BannerManager>()),
        Signatures(stores.Signatures ? std::move(stores.Signatures)
                                     : std::make_shared<CVESignatures>()),
        Config(std::move(cfg)),
        Attacks(Honeypot::kQueueCapacity),
        ConnSem(Honeypot::kMaxConnections),
        Shares(Honeypot::kMaxConnectionsPerSource, kOverShareRecordInterval) {
    Stats.StartTime = core::Now();
    Stats.ActivePorts = static_cast<int>(Config.Ports.size());
  }

  core::Status startListener(const core::Context& ctx, int port);
  void stopListenerForPort(int port);
  void handleAttacks(std::stop_token threadStop, core::Context ctx);
  void recordFailure(int port, const core::Error& err);
  void stop();

  net::IoRuntime& Runtime;
  const core::Clock& Clock;
  // Read by every connection; replaced whole by their owners' Set.
  const std::shared_ptr<BannerManager> Banners;
  const std::shared_ptr<CVESignatures> Signatures;

  mutable std::shared_mutex Mu;
  honeypot::Config Config;                              // guarded by Mu
  std::map<int, std::shared_ptr<Listener>> Listeners;   // guarded by Mu
  std::vector<std::shared_ptr<Listener>> AllListeners;  // guarded by Mu
  std::map<int, std::string> FailedPorts;               // guarded by Mu
  honeypot::AttackHandler AttackHandler;                // guarded by Mu
  bool Stopped = false;                                 // guarded by Mu

  mutable std::shared_mutex StatsMu;
  honeypot::Stats Stats;  // guarded by StatsMu
  // Cancelled when the last connection lets go of its slot, while the destructor waits for
  // that; guarded by StatsMu.
  core::CancelSource* Drained = nullptr;

  core::BoundedQueue<std::unique_ptr<attack::Attack>> Attacks;
  std::counting_semaphore<Honeypot::kMaxConnections> ConnSem;
  // Which source holds how many of ConnSem's slots.
  SourceShares Shares;

  // Count of running accept loops; Stop waits for zero.
  std::mutex WgMu;
  std::condition_variable WgCv;
  int AcceptLoops = 0;  // guarded by WgMu

  std::once_flag StopOnce;
  // Wakes Start when Stop is called.
  std::mutex StartMu;
  std::condition_variable_any StartCv;
  bool StopCalled = false;  // guarded by StartMu

  // Fired when the engine is destroyed: ends the connections it still holds.
  std::stop_source Closing;
  std::jthread Dispatcher;
  bool Started = false;  // guarded by Mu
};

namespace {

// One of the kMaxConnections slots and of its source's share, counted in the statistics; given
// back when the last part of the connection's handling lets go of it.
struct ConnSlot {
  ConnSlot(std::shared_ptr<EngineState> s, asio::ip::address source)
      : Self(std::move(s)), Source(source) {}
  ~ConnSlot();
  ConnSlot(const ConnSlot&) = delete;
  ConnSlot& operator=(const ConnSlot&) = delete;
  std::shared_ptr<EngineState> Self;
  const asio::ip::address Source;
};

void queueRecord(EngineState& self, const tcp::endpoint& peer, int port,
                 const std::string& bannerSent, AcceptTime startTime, const std::string& payload);

asio::awaitable<void> handleConnection(std::shared_ptr<ConnSlot> slot, core::Context ctx,
                                       tcp::socket socket, tcp::endpoint peer, int port);

void logEscaped(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    core::Logf("Warning: honeypot connection failed: {}", ex.what());
  } catch (...) {
    core::Log("Warning: honeypot connection failed");
  }
}

asio::awaitable<void> acceptConnections(std::shared_ptr<EngineState> self, core::Context ctx,
                                        std::shared_ptr<Listener> listener) {
  auto onCancel = [listener] { listener->Close(); };
  std::stop_callback<decltype(onCancel)> cancelLink(ctx.token(), onCancel);
  auto& ioc = self->Runtime.context();
  ClockTimer backoff(listener->Acceptor.get_executor(), self->Clock);
  auto pause = std::chrono::milliseconds(5);

  for (;;) {
    if (ctx.Cancelled()) break;
    tcp::endpoint peer;
    asio::any_io_executor connExecutor = asio::make_strand(ioc);
    auto [ec, socket] = co_await listener->Acceptor.async_accept(connExecutor, peer, kAwait);
    if (ec) {
      if (!listener->Acceptor.is_open() || !transientAcceptError(ec)) break;
      // Out of descriptors or memory: the listener is still good, so wait and try again
      // instead of leaving the port silently dead.
      backoff.expires_after(pause);
      co_await backoff.async_wait(kAwait);
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    const auto verdict = self->Shares.Admit(peer.address(), self->Clock.Steady(),
                                            [&] { return self->ConnSem.try_acquire(); });
    if (verdict != SourceShares::Verdict::Admitted) {
      const AcceptTime acceptedAt = AcceptTime::Now(self->Clock);
      error_code ignored;
      socket.close(ignored);
      if (verdict == SourceShares::Verdict::OverShare) {
        // Holding its whole share is reason enough to ban the source now, not hours later
        // when its held connections end.
        try {
          queueRecord(*self, peer, listener->Port, "", acceptedAt, "");
        } catch (...) {
          logEscaped(std::current_exception());
        }
      }
      continue;
    }
    {
      std::unique_lock lock(self->StatsMu);
      ++self->Stats.ConnectionsNow;
    }
    auto slot = std::make_shared<ConnSlot>(self, peer.address());
    asio::co_spawn(connExecutor,
                   handleConnection(std::move(slot), ctx, std::move(socket), peer, listener->Port),
                   logEscaped);
  }
}

// Kept out of the coroutine: every local of a coroutine lives in its frame, which a held
// connection keeps for hours, and the record is large.
void queueRecord(EngineState& self, const tcp::endpoint& peer, int port,
                 const std::string& bannerSent, AcceptTime startTime, const std::string& payload) {
  auto attack = std::make_unique<attack::Attack>(
      buildAttackRecord(addressText(peer), peer.port(), port, bannerSent, startTime, payload,
                        *self.Signatures, self.Clock));
  if (self.Attacks.TryPut(std::move(attack))) {
    std::unique_lock lock(self.StatsMu);
    ++self.Stats.TotalAttacks;
  }
}

struct TarpitSettings {
  bool On = false;
  core::Duration Delay{0};
};

TarpitSettings tarpitSettings(EngineState& self) {
  std::shared_lock lock(self.Mu);
  return {self.Config.TarpitEnabled && self.Config.TarpitDelay > core::Duration::zero(),
          self.Config.TarpitDelay};
}

ConnSlot::~ConnSlot() {
  Self->Shares.Release(Source);
  Self->ConnSem.release();
  std::unique_lock lock(Self->StatsMu);
  if (--Self->Stats.ConnectionsNow == 0 && Self->Drained != nullptr) Self->Drained->Cancel();
}

asio::awaitable<void> handleConnection(std::shared_ptr<ConnSlot> slot, core::Context ctx,
                                       tcp::socket socket, tcp::endpoint peer, int port) {
  const AcceptTime startTime = AcceptTime::Now(slot->Self->Clock);
  auto conn = std::make_shared<Conn>(std::move(socket), slot->Self->Clock);
  auto onCancel = [conn] { conn->Cancel(); };
  std::stop_callback<decltype(onCancel)> runLink(ctx.token(), onCancel);
  std::stop_callback<decltype(onCancel)> closingLink(slot->Self->Closing.get_token(), onCancel);

  conn->SetReadDeadline(conn->now() + kConnectionDeadline);
  std::string bannerSent = co_await sendBanner(conn, *slot->Self->Banners, port);

  const TarpitSettings tarpit = tarpitSettings(*slot->Self);
  if (tarpit.On) {
    // The hold can last hours: it goes on without this coroutine, whose frame goes away, so
    // that a held connection keeps only the hold's state. The slow read follows `ctx` and the
    // engine's closing itself.
    startSlowRead(ctx, slot->Self->Closing.get_token(), conn, tarpit.Delay, Honeypot::kReadLimit,
                  [slot, conn, peer, port, bannerSent = std::move(bannerSent),
                   startTime](std::string payload) noexcept {
                    // A completion handler must not throw: the record is lost instead.
                    try {
                      queueRecord(*slot->Self, peer, port, bannerSent, startTime, payload);
                    } catch (...) {
                      logEscaped(std::current_exception());
                    }
                    conn->Close();
                  });
    co_return;
  }
  const std::string payload = co_await readPayload(conn);
  queueRecord(*slot->Self, peer, port, bannerSent, startTime, payload);
  conn->Close();
}

struct Opened {
  std::shared_ptr<honeypot::Listener> Listener;
  core::Error Error;
};

Opened openListener(asio::io_context& ioc, int port, bool ipv6) {
  auto l = std::make_shared<Listener>(ioc, port, ipv6);
  const std::string where =
      ipv6 ? fmt::format("listen tcp6 [::]:{}", port) : fmt::format("listen tcp4 0.0.0.0:{}", port);
  error_code ec;
  auto fail = [&](const char* op) {
    error_code ignored;
    l->Acceptor.close(ignored);
    return Opened{nullptr, core::Errorf("{}: {}: {}", where, op, ec.message())};
  };
  const tcp::endpoint ep(ipv6 ? tcp::v6() : tcp::v4(), static_cast<unsigned short>(port));
  if (port < 0 || port > 65535) {
    return Opened{nullptr, core::Errorf("{}: invalid port", where)};
  }
  if (l->Acceptor.open(ep.protocol(), ec)) return fail("socket");
  if (ipv6 && l->Acceptor.set_option(asio::ip::v6_only(true), ec)) return fail("setsockopt");
  if (auto st = platform::SetExclusiveListenAddress(
          static_cast<platform::NativeSocket>(l->Acceptor.native_handle()));
      !st) {
    error_code ignored;
    l->Acceptor.close(ignored);
    return Opened{nullptr, core::Errorf("{}: setsockopt: {}", where, st.error().text())};
  }
  if (l->Acceptor.bind(ep, ec)) return fail("bind");
  if (l->Acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");
  l->LocalPort = l->Acceptor.local_endpoint(ec).port();
  return Opened{l, {}};
}

}  // namespace

core::Status EngineState::startListener(const core::Context& ctx, int port) {
  auto& ioc = Runtime.context();
  Opened v4 = openListener(ioc, port, false);
  Opened v6 = openListener(ioc, port, true);
  if (!v4.Listener && !v6.Listener) return core::Fail(v4.Error);

  std::vector<std::shared_ptr<Listener>> opened;
  if (v4.Listener) opened.push_back(v4.Listener);
  if (v6.Listener) opened.push_back(v6.Listener);
  {
    std::unique_lock lock(Mu);
    if (Stopped) {
      // Stop has run meanwhile: nothing may stay open behind its back.
      for (auto& l : opened) {
        error_code ignored;
        l->Acceptor.close(ignored);
      }
      return core::Fail("honeypot stopped");
    }
    Listeners[port] = opened.front();
    for (auto& l : opened) AllListeners.push_back(l);
  }
  auto self = shared_from_this();
  for (auto& l : opened) {
    {
      std::lock_guard lock(WgMu);
      ++AcceptLoops;
    }
    asio::co_spawn(l->Acceptor.get_executor(), acceptConnections(self, ctx, l),
                   [self](std::exception_ptr e) {
                     if (e) core::Log("Warning: honeypot accept loop failed");
                     {
                       std::lock_guard lock(self->WgMu);
                       --self->AcceptLoops;
                     }
                     self->WgCv.notify_all();
                   });
  }
  return {};
}

void EngineState::stopListenerForPort(int port) {
  std::vector<std::shared_ptr<Listener>> closing;
  {
    std::unique_lock lock(Mu);
    auto it = Listeners.find(port);
    if (it == Listeners.end()) return;
    Listeners.erase(it);
    std::vector<std::shared_ptr<Listener>> keep;
    for (auto& l : AllListeners) (l->Port == port ? closing : keep).push_back(l);
    AllListeners = std::move(keep);
  }
  // Closed outside the lock: connection tasks on the reactor threads take it, and the close
  // needs one of those threads.
  const bool wait = !Runtime.OnReactorThread();
  for (auto& l : closing) l->Close(wait);
}

void EngineState::recordFailure(int port, const core::Error& err) {
  printLine(fmt::format("Warning: Failed to listen on port {}: {}\n", port, err.text()));
  std::unique_lock lock(Mu);
  FailedPorts[port] = err.text();
}

void EngineState::handleAttacks(std::stop_token threadStop, core::Context ctx) {
  std::stop_source end;
  auto endNow = [&end] { end.request_stop(); };
  std::stop_callback<decltype(endNow)> onThreadStop(threadStop, endNow);
  std::stop_callback<decltype(endNow)> onCancel(ctx.token(), endNow);

  while (auto attack = Attacks.Take(end.get_token())) {
    const attack::Attack& a = **attack;
    printLine(fmt::format("[{}] Attack from {} on port {} ({})\n", timeOfDay(a.Timestamp),
                          a.SourceIP, a.TargetPort, a.Service));
    honeypot::AttackHandler handler;
    {
      std::shared_lock lock(Mu);
      handler = AttackHandler;
    }
    if (!handler) continue;
    try {
      handler(std::move(*attack));
    } catch (const std::exception& e) {
      core::Logf("Warning: attack handler failed: {}", e.what());
    } catch (...) {
      core::Log("Warning: attack handler failed");
    }
  }
}

void EngineState::stop() {
  std::call_once(StopOnce, [this] {
    {
      std::unique_lock lock(Mu);
      Stopped = true;
      for (auto& l : AllListeners) l->Close();
      AllListeners.clear();
      Listeners.clear();
    }
    // On a network thread the loops could need this very thread to finish; they end on their
    // own once their sockets are closed.
    if (!Runtime.OnReactorThread()) {
      std::unique_lock lock(WgMu);
      WgCv.wait(lock, [this] { return AcceptLoops == 0; });
    }
    Attacks.Close();
    {
      std::lock_guard lock(StartMu);
      StopCalled = true;
    }
    StartCv.notify_all();
  });
}

Honeypot::Honeypot(Config config, net::IoRuntime& runtime, Stores stores)
    : impl_(std::make_shared<EngineState>(std::move(config), runtime, std::move(stores))) {}

BannerManager& Honeypot::Banners() const { return *impl_->Banners; }
CVESignatures& Honeypot::Signatures() const { return *impl_->Signatures; }

Honeypot::~Honeypot() {
  impl_->stop();
  impl_->Closing.request_stop();
  // Closed connections finish within microseconds; wait for them so no engine work is left
  // on the shared reactor to run into process exit (and the statics it uses going away).
  if (!impl_->Runtime.OnReactorThread()) {
    core::CancelSource drained;
    bool wait = false;
    {
      std::unique_lock lock(impl_->StatsMu);
      wait = impl_->Stats.ConnectionsNow != 0;
      if (wait) impl_->Drained = &drained;
    }
    if (wait) {
      (void)impl_->Clock.SleepFor(drained.context(), std::chrono::seconds(2));
      std::unique_lock lock(impl_->StatsMu);
      impl_->Drained = nullptr;
    }
  }
  if (impl_->Dispatcher.joinable()) {
    impl_->Dispatcher.request_stop();
    impl_->Dispatcher.join();
  }
}

core::Status Honeypot::Start(const core::Context& ctx) {
  (void)platform::RaiseOpenFileLimit();
  // The random source sets itself up on first use (it reads its configuration file): do that
  // here rather than on a reactor thread at the first connection's record.
  (void)attack::NewUUID();
  std::vector<int> ports;
  {
    std::unique_lock lock(impl_->Mu);
    if (impl_->Started) return core::Fail("honeypot already started");
    impl_->Started = true;
    ports = impl_->Config.Ports;
  }
  {
    std::unique_lock lock(impl_->StatsMu);
    impl_->Stats.StartTime = core::Now();
  }
  EngineState* impl = impl_.get();  // the destructor joins the dispatcher before impl_ goes
  impl_->Dispatcher =
      std::jthread([impl, ctx](std::stop_token st) { impl->handleAttacks(std::move(st), ctx); });

  int opened = 0;
  for (int port : ports) {
    if (auto st = impl_->startListener(ctx, port); !st) {
      impl_->recordFailure(port, st.error());
    } else {
      ++opened;
    }
  }
  if (opened == 0) return core::Fail("failed to start any listeners");

  printLine(fmt::format("Listening on {} ports\n", opened));
  {
    std::unique_lock lock(impl_->StatsMu);
    impl_->Stats.ActivePorts = opened;
  }

  {
    std::unique_lock lock(impl_->StartMu);
    auto stopCalled = [this] { return impl_->StopCalled; };
    if (auto deadline = ctx.Deadline()) {
      impl_->StartCv.wait_until(lock, ctx.token(), *deadline, stopCalled);
    } else {
      impl_->StartCv.wait(lock, ctx.token(), stopCalled);
    }
  }
  Stop();
  // Whoever ran Start may release what the handler uses as soon as it returns: let the
  // dispatcher finish the record in hand and drop the rest before returning.
  impl_->Dispatcher.request_stop();
  if (impl_->Dispatcher.joinable() && impl_->Dispatcher.get_id() != std::this_thread::get_id()) {
    impl_->Dispatcher.join();
  }
  return {};
}

void Honeypot::Stop() { impl_->stop(); }

void Honeypot::SetAttackHandler(AttackHandler handler) {
  std::unique_lock lock(impl_->Mu);
  impl_->AttackHandler = std::move(handler);
}

void Honeypot::SetTarpitDelay(core::Duration delay) {
  std::unique_lock lock(impl_->Mu);
  impl_->Config.TarpitDelay = delay;
  impl_->Config.TarpitEnabled = delay > core::Duration::zero();
}

void Honeypot::UpdatePorts(const core::Context& ctx, const std::vector<int>& newPorts) {
  std::vector<int> portsToStop;
  std::vector<int> portsToStart;
  {
    std::unique_lock lock(impl_->Mu);
    const std::set<int> wanted(newPorts.begin(), newPorts.end());
    for (const auto& [port, l] : impl_->Listeners) {
      if (!wanted.contains(port)) portsToStop.push_back(port);
    }
    for (int port : wanted) {
      if (!impl_->Listeners.contains(port)) {
        portsToStart.push_back(port);
        impl_->FailedPorts.erase(port);
      }
    }
    std::erase_if(impl_->FailedPorts, [&](const auto& e) { return !wanted.contains(e.first); });
  }

  for (int port : portsToStop) impl_->stopListenerForPort(port);
  int started = 0;
  for (int port : portsToStart) {
    if (auto st = impl_->startListener(ctx, port); !st) {
      impl_->recordFailure(port, st.error());
    } else {
      ++started;
    }
  }

  int active = 0;
  {
    std::shared_lock lock(impl_->Mu);
    active = static_cast<int>(impl_->Listeners.size());
  }
  {
    std::unique_lock lock(impl_->StatsMu);
    impl_->Stats.ActivePorts = active;
  }
  printLine(fmt::format("Ports updated: stopped {}, started {}, now listening on {} ports\n",
                        portsToStop.size(), started, active));
}

honeypot::Stats Honeypot::Stats() const {
  std::shared_lock lock(impl_->StatsMu);
  return impl_->Stats;
}

std::vector<int> Honeypot::ActivePortList() const {
  std::shared_lock lock(impl_->Mu);
  std::vector<int> ports;
  ports.reserve(impl_->Listeners.size());
  for (const auto& [port, l] : impl_->Listeners) ports.push_back(port);
  return ports;  // std::map keeps them ascending
}

std::map<int, std::string> Honeypot::FailedPortList() const {
  std::shared_lock lock(impl_->Mu);
  return impl_->FailedPorts;
}

std::vector<ListenAddress> Honeypot::ListenAddresses() const {
  std::shared_lock lock(impl_->Mu);
  std::vector<ListenAddress> out;
  for (const auto& l : impl_->AllListeners) out.push_back({l->Port, l->IPv6, l->LocalPort});
  return out;
}

}  // namespace mirelock::honeypot
