// Engine benchmarks on loopback, each printing its figures:
//   tarpit   1000 connections held by the tarpit (1 s delay), each trickling one byte a
//            second: resident memory added per held connection, CPU use of the engine.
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "net/io_runtime.h"
#include "platform/resource.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace hp = mirelock::honeypot;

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

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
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
  int toChild[2];
  int toParent[2];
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
  int port() const { return hp_.ListenAddresses().front().localPort; }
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

void silenceConsole() {
  int keep = ::dup(STDOUT_FILENO);
  report = ::fdopen(keep, "w");
  std::fflush(stdout);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
}

// ---- tarpit capacity -----------------------------------------------------------------------

void tarpitClient(Channel& ch, int connections) {
  const int port = ch.recv(ch.toChild[0]);
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) {
    int fd = connectLoopback(port);
    if (fd < 0) {
      std::fprintf(stderr, "client: connect %d failed: %s\n", i, std::strerror(errno));
      break;
    }
    fds.push_back(fd);
  }
  ch.send(ch.toParent[1], static_cast<int>(fds.size()));
  // One byte a second on every connection until the parent says stop.
  for (;;) {
    for (int fd : fds) (void)!::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    pollfd p{ch.toChild[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) break;
  }
  for (int fd : fds) ::close(fd);
}

int runTarpit(int connections, int seconds) {
  Channel ch{};
  if (::pipe(ch.toChild) != 0 || ::pipe(ch.toParent) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    tarpitClient(ch, connections);
    std::_Exit(0);
  }

  Engine engine(true, [](std::unique_ptr<mirelock::attack::Attack>) {});
  std::this_thread::sleep_for(200ms);
  const long rss0 = rssKiB();
  const auto heap0 = mallinfo2().uordblks;
  ch.send(ch.toChild[1], engine.port());
  const int connected = ch.recv(ch.toParent[0]);
  auto& h = engine.honeypot();
  auto until = Clock::now() + 30s;
  while (h.Stats().ConnectionsNow < connected && Clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  const long held = h.Stats().ConnectionsNow;
  std::this_thread::sleep_for(3s);  // settle: every connection is in its per-byte cycle

  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = cpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const long rss1 = rssKiB();
  const auto heap1 = mallinfo2().uordblks;
  const long stillHeld = h.Stats().ConnectionsNow;

  ch.send(ch.toChild[1], 0);
  ::waitpid(child, nullptr, 0);

  const double perConn = held > 0 ? static_cast<double>(rss1 - rss0) * 1024 / held : 0;
  std::fprintf(report, "tarpit capacity (delay 1s, one byte per second per connection)\n");
  std::fprintf(report, "  connections held:        %ld (still held after %ds: %ld)\n", held,
               seconds, stillHeld);
  std::fprintf(report, "  resident memory added:   %ld KiB (%ld -> %ld KiB)\n", rss1 - rss0, rss0,
               rss1);
  std::fprintf(report, "  per held connection:     %.0f bytes (target <= 8192)\n", perConn);
  std::fprintf(report, "  heap in use per conn.:   %.0f bytes\n",
               held > 0 ? static_cast<double>(heap1 - heap0) / held : 0);
  std::fprintf(report, "  CPU over %.1fs:           %.2f%% of one core (target < 5%%)\n", wall,
               100.0 * cpu / wall);
  return held == connections ? 0 : 1;
}

// ---- capture throughput --------------------------------------------------------------------

constexpr long kAhead = 512;

// `handled` lives in memory shared with the engine's process.
void captureClient(Channel& ch, int total, int threads, const std::atomic<long>* handled) {
  const int port = ch.recv(ch.toChild[0]);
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
        int fd = connectLoopback(port);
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
  ch.send(ch.toParent[1], sent.load());
}

int runCapture(int total, int threads) {
  Channel ch{};
  if (::pipe(ch.toChild) != 0 || ::pipe(ch.toParent) != 0) return 1;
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
  ch.send(ch.toChild[1], engine.port());
  const int sent = ch.recv(ch.toParent[0]);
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
    return runTarpit(argInt(argc, argv, "--connections", 1000),
                     argInt(argc, argv, "--seconds", 10));
  }
  return runCapture(argInt(argc, argv, "--connections", 20000), argInt(argc, argv, "--threads", 2));
}
