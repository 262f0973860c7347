// Engine benchmarks on loopback, each printing its figures:
//   tarpit   1000 connections held by the tarpit (1 s delay), each trickling one byte a
//            second (--silent: sending nothing): memory added per held connection, CPU use of
//            the engine, and the same figures for a banner-only hold that reads nothing
//            (plain Asio, measured in the same run) as the baseline.
//   capture  tarpit off, no-op handler; clients connect, send 200 bytes and close: records
//            per second, and whether any record was lost. The clients run at most kAhead
//            connections ahead of the records handled, so the kernel's accept queue never
//            overflows (a dropped SYN waits a whole second for its retransmission, which would
//            measure the kernel's timer instead of the engine).
// The load client runs in a child process forked before the engine starts, so that its own
// memory and CPU are not counted.
#include "honeypot/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "honeypot/banners.h"
#include "net/io_runtime.h"
#include "platform/resource.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace hp = mirelock::honeypot;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

long rssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

// The i-th connection comes from 127.0.0.(2 + i % 200): the engine lets one source address hold
// only a tenth of its slots, and every address of 127.0.0.0/8 is the loopback interface's own.
int connectLoopback(int port, int i) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(i % 200));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Parent and child talk over two pipes, one small integer at a time.
struct Channel {
  int ToChild[2];
  int ToParent[2];
  void send(int fd, int v) { (void)!::write(fd, &v, sizeof v); }
  int recv(int fd) {
    int v = -1;
    if (::read(fd, &v, sizeof v) != sizeof v) return -1;
    return v;
  }
};

// The engine in this process, on port 0, with stdout (its console lines) sent to /dev/null.
class Engine {
 public:
  Engine(bool tarpit, hp::AttackHandler handler) : hp_(config(tarpit), runtime_) {
    hp_.SetAttackHandler(std::move(handler));
    thread_ = std::thread([this] { (void)hp_.Start(cancel_.context()); });
    while (hp_.ListenAddresses().empty()) std::this_thread::sleep_for(1ms);
  }
  ~Engine() {
    cancel_.Cancel();
    thread_.join();
  }
  int port() const { return hp_.ListenAddresses().front().LocalPort; }
  hp::Honeypot& honeypot() { return hp_; }

 private:
  static hp::Config config(bool tarpit) {
    hp::Config c;
    c.Ports = {0};
    c.TarpitEnabled = tarpit;
    c.TarpitDelay = tarpit ? 1s : 0s;
    return c;
  }
  mirelock::net::IoRuntime runtime_;
  hp::Honeypot hp_;
  mirelock::core::CancelSource cancel_;
  std::thread thread_;
};

FILE* report = stdout;

// What both holds write first.
constexpr std::string_view kHoldBanner = "SSH-2.0-OpenSSH_8.9p1 Ubuntu-3ubuntu0.4\r\n";

void silenceConsole() {
  int keep = ::dup(STDOUT_FILENO);
  report = ::fdopen(keep, "w");
  std::fflush(stdout);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
}

// ---- tarpit capacity -----------------------------------------------------------------------

// `trickle`: one byte a second on every connection; otherwise the peers stay silent.
void tarpitClient(Channel& ch, int connections, bool trickle) {
  const int port = ch.recv(ch.ToChild[0]);
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) {
    int fd = connectLoopback(port, i);
    if (fd < 0) {
      std::fprintf(stderr, "client: connect %d failed: %s\n", i, std::strerror(errno));
      break;
    }
    fds.push_back(fd);
  }
  ch.send(ch.ToParent[1], static_cast<int>(fds.size()));
  for (;;) {
    if (trickle) {
      for (int fd : fds) (void)!::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    pollfd p{ch.ToChild[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) break;
  }
  for (int fd : fds) ::close(fd);
}

// The baseline: what holding a connection costs with nothing of the engine in it. One
// coroutine per connection on a strand of its own writes a banner and then only waits; it
// never reads.
class BannerOnlyHold {
 public:
  BannerOnlyHold()
      : acceptor_(runtime_.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(acceptor_.get_executor(), acceptLoop(), asio::detached);
  }
  ~BannerOnlyHold() {
    std::promise<void> done;
    asio::post(acceptor_.get_executor(), [&] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto& t : timers_) t->cancel();
      done.set_value();
    });
    done.get_future().wait();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  long held() const { return held_.load(); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto strand = asio::make_strand(runtime_.context());
      auto [ec, socket] =
          co_await acceptor_.async_accept(strand, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto timer = std::make_shared<asio::steady_timer>(strand);
      timers_.push_back(timer);
      asio::co_spawn(strand, hold(std::move(socket), timer), asio::detached);
    }
  }
  asio::awaitable<void> hold(tcp::socket socket, std::shared_ptr<asio::steady_timer> timer) {
    (void)co_await asio::async_write(socket, asio::buffer(kHoldBanner),
                                     asio::as_tuple(asio::use_awaitable));
    ++held_;
    timer->expires_after(std::chrono::hours(1));
    (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    --held_;
  }

  mirelock::net::IoRuntime runtime_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<asio::steady_timer>> timers_;  // touched on the acceptor's strand
  std::atomic<long> held_{0};
};

struct HoldFigures {
  long Held = 0;
  long StillHeld = 0;
  long RssKiB = 0;
  double HeapBytes = 0;
  double CPU = 0;
  double Wall = 0;
  double perConnRss() const { return Held > 0 ? static_cast<double>(RssKiB) * 1024 / Held : 0; }
  double perConnHeap() const { return Held > 0 ? HeapBytes / Held : 0; }
};

// Starts `serve` after forking the client, holds `connections` for `seconds` and measures
// what the held connections added to this process.
template <typename Serve>
HoldFigures hold(int connections, int seconds, bool trickle, Serve serve) {
  HoldFigures f;
  Channel ch{};
  if (::pipe(ch.ToChild) != 0 || ::pipe(ch.ToParent) != 0) return f;
  pid_t child = ::fork();
  if (child == 0) {
    tarpitClient(ch, connections, trickle);
    std::_Exit(0);
  }
  serve([&](int port, auto heldNow) {
    std::this_thread::sleep_for(200ms);
    malloc_trim(0);
    const long rss0 = rssKiB();
    const auto heap0 = mallinfo2().uordblks;
    ch.send(ch.ToChild[1], port);
    const int connected = ch.recv(ch.ToParent[0]);
    auto until = Clock::now() + 30s;
    while (heldNow() < connected && Clock::now() < until) std::this_thread::sleep_for(10ms);
    f.Held = heldNow();
    std::this_thread::sleep_for(3s);  // settle: every connection is in its per-byte cycle
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    f.CPU = cpuSeconds() - cpu0;
    f.Wall = std::chrono::duration<double>(Clock::now() - t0).count();
    f.RssKiB = rssKiB() - rss0;
    f.HeapBytes = static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heap0);
    f.StillHeld = heldNow();
    ch.send(ch.ToChild[1], 0);
    ::waitpid(child, nullptr, 0);
  });
  ::close(ch.ToChild[0]);
  ::close(ch.ToChild[1]);
  ::close(ch.ToParent[0]);
  ::close(ch.ToParent[1]);
  return f;
}

int runTarpit(int connections, int seconds, bool trickle) {
  const HoldFigures engine = hold(connections, seconds, trickle, [](auto measure) {
    Engine e(true, [](std::unique_ptr<mirelock::attack::Attack>) {});
    // The same banner as the baseline's: a held connection on a real banner port keeps what
    // it sent for its record.
    auto& h = e.honeypot();
    h.Banners().Set({{e.port(), "ssh", std::string(kHoldBanner)}});
    measure(e.port(), [&h] { return static_cast<long>(h.Stats().ConnectionsNow); });
  });
  const HoldFigures base = hold(connections, seconds, trickle, [](auto measure) {
    BannerOnlyHold b;
    measure(b.port(), [&b] { return b.held(); });
  });

  std::fprintf(report, "tarpit capacity (delay 1s, peers %s)\n",
               trickle ? "sending one byte per second" : "silent");
  std::fprintf(report, "  connections held:        %ld (still held after %ds: %ld)\n", engine.Held,
               seconds, engine.StillHeld);
  std::fprintf(report, "  resident memory added:   %ld KiB\n", engine.RssKiB);
  std::fprintf(report,
               "  per held connection:     %.0f bytes resident, %.0f bytes heap (target <= 2048)\n",
               engine.perConnRss(), engine.perConnHeap());
  std::fprintf(report, "  baseline (banner-only hold that reads nothing, %ld held):\n", base.Held);
  std::fprintf(report, "                           %.0f bytes resident, %.0f bytes heap\n",
               base.perConnRss(), base.perConnHeap());
  std::fprintf(report, "  ratio to baseline:       %.1fx resident, %.1fx heap\n",
               base.perConnRss() > 0 ? engine.perConnRss() / base.perConnRss() : 0,
               base.perConnHeap() > 0 ? engine.perConnHeap() / base.perConnHeap() : 0);
  std::fprintf(report, "  CPU over %.1fs:           %.2f%% of one core (target < 5%%)\n",
               engine.Wall, engine.Wall > 0 ? 100.0 * engine.CPU / engine.Wall : 0);
  return engine.Held == connections ? 0 : 1;
}

// ---- capture throughput --------------------------------------------------------------------

constexpr long kAhead = 512;

// `handled` lives in memory shared with the engine's process.
void captureClient(Channel& ch, int total, int threads, const std::atomic<long>* handled) {
  const int port = ch.recv(ch.ToChild[0]);
  const std::string payload(200, 'P');
  std::atomic<int> next{0};
  std::atomic<int> sent{0};
  std::atomic<bool> paced{true};  // off for good if records stop coming (some were lost)
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < total;) {
        const auto giveUp = Clock::now() + 2s;
        while (paced.load() && i - handled->load(std::memory_order_relaxed) > kAhead) {
          if (Clock::now() > giveUp) paced = false;
          std::this_thread::yield();
        }
        int fd = connectLoopback(port, i);
        if (fd < 0) continue;
        if (::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(payload.size())) {
          sent.fetch_add(1);
        }
        ::close(fd);
      }
    });
  }
  for (auto& w : workers) w.join();
  ch.send(ch.ToParent[1], sent.load());
}

int runCapture(int total, int threads) {
  Channel ch{};
  if (::pipe(ch.ToChild) != 0 || ::pipe(ch.ToParent) != 0) return 1;
  void* shared = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  auto& records = *new (shared) std::atomic<long>(0);
  pid_t child = ::fork();
  if (child == 0) {
    captureClient(ch, total, threads, &records);
    std::_Exit(0);
  }

  std::atomic<long> fullPayloads{0};
  Engine engine(false, [&](std::unique_ptr<mirelock::attack::Attack> a) {
    if (a->PayloadSize == 200) fullPayloads.fetch_add(1, std::memory_order_relaxed);
    records.fetch_add(1, std::memory_order_relaxed);
  });
  const auto t0 = Clock::now();
  ch.send(ch.ToChild[1], engine.port());
  const int sent = ch.recv(ch.ToParent[0]);
  auto until = Clock::now() + 30s;
  while (records.load() < sent && Clock::now() < until) std::this_thread::sleep_for(1ms);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  ::waitpid(child, nullptr, 0);
  // Counters settle a moment after the last record reaches the handler.
  for (int i = 0; i < 100 && engine.honeypot().Stats().ConnectionsNow > 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  const auto stats = engine.honeypot().Stats();

  std::fprintf(report, "capture throughput (tarpit off, no-op handler, 200-byte payloads)\n");
  std::fprintf(report, "  connections sent:        %d (%d client threads)\n", sent, threads);
  std::fprintf(report, "  records handled:         %ld (queued %lld, full payload %ld)\n",
               records.load(), static_cast<long long>(stats.TotalAttacks), fullPayloads.load());
  std::fprintf(report, "  still handled:           %lld\n",
               static_cast<long long>(stats.ConnectionsNow));
  std::fprintf(report, "  lost:                    %ld\n", sent - records.load());
  std::fprintf(report, "  records per second:      %.0f (target >= 5000)\n", records.load() / wall);
  return records.load() == sent ? 0 : 1;
}

int argInt(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  // 1000 held connections on both ends of loopback need more than 1024 descriptors.
  (void)mirelock::platform::RaiseOpenFileLimit();
  silenceConsole();
  if (std::strcmp(MIRELOCK_BENCH_MODE, "tarpit") == 0) {
    bool silent = false;
    for (int i = 1; i < argc; ++i) silent = silent || std::strcmp(argv[i], "--silent") == 0;
    return runTarpit(argInt(argc, argv, "--connections", 1000), argInt(argc, argv, "--seconds", 10),
                     !silent);
  }
  return runCapture(argInt(argc, argv, "--connections", 20000), argInt(argc, argv, "--threads", 2));
}
