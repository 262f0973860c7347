// Agent figures, each with a baseline measured in the same run:
//  (a) the attack pipeline: attacks from distinct sources through handleAttack with the real
//      store, nftables and the stream to the simulator (acks on): sustained attacks/s (target
//      >= 3,000) against the nftables bans alone, and at 1,000 attacks/s the p99 from the
//      record's creation to the simulator receiving it (target < 10 ms) against the stream's
//      own SendAttack at the same pace;
//  (b) the idle footprint: the agent with the full port profile, connected to the simulator,
//      idle for 60 s: RSS (target <= 20 MB) and CPU (target < 0.5 % of one core), against a
//      process of the same executable that builds nothing.
// Everything runs in network namespaces made here (root only); nothing reaches the host's
// firewall. Sources are documentation addresses (2001:db8::/32).
//   cmake --build <build> --target bench_agent && sudo <build>/bench/bench_agent [idle seconds]
#include "agent/agent.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ban/backend.h"
#include "ban/manager.h"
#include "config/config.h"
#include "config/endpoints.h"
#include "config/shared.h"
#include "honeypot/engine.h"
#include "net/http.h"
#include "network/network.h"
#include "platform_sim.h"
#include "realistic_attack.h"
#include "support/netns.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using mirelock::agent::Agent;
using Clock = std::chrono::steady_clock;
namespace core = mirelock::core;
namespace platformsim = mirelock::platformsim;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_agent: %s\n", what.c_str());
  std::exit(1);
}

std::string sourceAddress(int n) { return fmt::format("2001:db8:a::{:x}", n + 1); }

std::shared_ptr<mirelock::config::Shared> agentConfig(const std::string& apiURL,
                                                      const std::string& profile,
                                                      std::vector<int> ports) {
  mirelock::config::Config c = mirelock::config::Default();
  c.Ports.Profile = profile;
  c.Ports.Custom = std::move(ports);
  c.Tarpit.Enabled = false;
  c.Ban.Duration = 24h;
  c.Ban.Backend = "nftables";
  c.Cloud.APIURL = apiURL;
  return std::make_shared<mirelock::config::Shared>(
      c, [](const core::Context&, const std::function<void(mirelock::config::Config&)>&) {
        return core::Status{};
      });
}

std::unique_ptr<Agent> buildAgent(const std::string& base, const std::string& caKey,
                                  const std::string& dataDir, const std::string& profile,
                                  std::vector<int> ports) {
  mirelock::agent::Config cfg;
  cfg.Version = "1.87";
  cfg.Token = mirelock::token::NewFromSecret("sim-secret", base, base + "/receivers/eu02");
  cfg.AppConfig = agentConfig(base, profile, std::move(ports));
  cfg.DataDir = dataDir;
  mirelock::agent::Options o;
  o.Transport = mirelock::net::NewCurlTransport();
  o.EchoServices = mirelock::network::EchoServices(mirelock::config::EndpointsForBase(base));
  o.Stream.ca_public_key = caKey;
  o.Exit = [](int) {};
  auto made = Agent::New(std::move(cfg), std::move(o));
  if (!made) die("agent: " + made.error().text());
  return std::move(*made);
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Milliseconds from each record's creation to its arrival at the simulator, for the ids given.
std::vector<double> deliveryLatencies(const platformsim::Simulator& sim,
                                      const std::map<std::string, core::Time>& created,
                                      std::uint64_t afterSeq) {
  std::vector<double> out;
  for (const auto& a : sim.Arrivals()) {
    if (a.seq <= afterSeq || a.channel != "stream" || a.type != "attack") continue;
    const auto id = a.json["data"].value("id", std::string());
    auto it = created.find(id);
    if (it == created.end()) continue;
    out.push_back(std::chrono::duration<double, std::milli>(a.time - it->second).count());
  }
  return out;
}

std::size_t attacksArrived(const platformsim::Simulator& sim, std::uint64_t afterSeq) {
  std::size_t n = 0;
  for (const auto& a : sim.Arrivals()) {
    n += a.seq > afterSeq && a.channel == "stream" && a.type == "attack";
  }
  return n;
}

// ---- (a) pipeline ------------------------------------------------------------------------

void pipeline() {
  constexpr int kSustained = 20000;
  constexpr int kPaced = 5000;
  constexpr auto kPace = 1ms;  // 1,000 attacks/s

  platformsim::Simulator sim;
  if (auto st = sim.Start(); !st) die("simulator: " + st.error().text());
  setenv("MIRELOCK_PLATFORM_URL", sim.BaseURL().c_str(), 1);
  mirelock::testing::TempDir dir;
  auto agent =
      buildAgent(sim.BaseURL(), sim.CAPublicKeyHex(), (dir / "data").string(), "custom", {20022});
  core::CancelSource cancel;
  std::thread runner([&] { (void)agent->Start(cancel.context()); });
  if (!waitUntil(
          [&] {
            auto e = agent->Engine();
            return e && !e->ActivePortList().empty() && agent->Stream().PlatformAuthenticated();
          },
          60s)) {
    die("the agent did not come up");
  }
  int next = 0;
  const auto makeAttack = [&] {
    auto a = std::make_unique<mirelock::attack::Attack>(mirelock::bench::realisticAttack(next));
    a->SourceIP = sourceAddress(next++);
    a->Timestamp = core::Now();
    return a;
  };

  // Warm-up: the nftables table and sets, the store's statements, the stream's buffers.
  for (int i = 0; i < 200; i++) agent->handleAttack(makeAttack());

  // Sustained rate.
  auto seq = sim.LastSeq();
  auto t0 = Clock::now();
  for (int i = 0; i < kSustained; i++) agent->handleAttack(makeAttack());
  const double pipeSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!waitUntil([&] { return attacksArrived(sim, seq) >= kSustained; }, 120s)) {
    die("not every attack reached the simulator");
  }
  const double deliveredSecs = std::chrono::duration<double>(Clock::now() - t0).count();

  // Baseline: the same number of distinct bans straight into an nftables backend (the same
  // table), one at a time as the pipeline makes them, without store, cache or stream.
  auto backend = mirelock::ban::NewNftablesBackend();
  if (!backend) die("nftables: " + backend.error().text());
  t0 = Clock::now();
  for (int i = 0; i < kSustained; i++) {
    if (auto st = (*backend)->Ban(fmt::format("2001:db8:b::{:x}", i + 1), 24h, "baseline"); !st) {
      die("baseline ban: " + st.error().text());
    }
  }
  const double banSecs = std::chrono::duration<double>(Clock::now() - t0).count();

  const double pipeRate = kSustained / pipeSecs;
  const double banRate = kSustained / banSecs;
  std::printf("pipeline: %d attacks from distinct sources\n", kSustained);
  std::printf("  handleAttack (store + nftables ban + stream)  %8.0f attacks/s  (target >= 3000)\n",
              pipeRate);
  std::printf("  delivered to the simulator                    %8.0f attacks/s\n",
              kSustained / deliveredSecs);
  std::printf("  baseline: nftables Ban alone                  %8.0f bans/s\n", banRate);
  std::printf("  ratio pipeline/baseline                       %8.2f\n", pipeRate / banRate);

  // Latency at 1,000 attacks/s.
  std::map<std::string, core::Time> created;
  seq = sim.LastSeq();
  t0 = Clock::now();
  for (int i = 0; i < kPaced; i++) {
    std::this_thread::sleep_until(t0 + i * kPace);
    auto a = makeAttack();
    created.emplace(a->ID, a->Timestamp);
    agent->handleAttack(std::move(a));
  }
  if (!waitUntil([&] { return attacksArrived(sim, seq) >= kPaced; }, 60s)) {
    die("not every paced attack reached the simulator");
  }
  const auto pipeLat = deliveryLatencies(sim, created, seq);

  // Baseline: the stream's SendAttack alone at the same pace.
  created.clear();
  seq = sim.LastSeq();
  t0 = Clock::now();
  for (int i = 0; i < kPaced; i++) {
    std::this_thread::sleep_until(t0 + i * kPace);
    auto a = makeAttack();
    created.emplace(a->ID, a->Timestamp);
    (void)agent->Stream().SendAttack(core::Context(), *a);
  }
  if (!waitUntil([&] { return attacksArrived(sim, seq) >= kPaced; }, 60s)) {
    die("not every baseline attack reached the simulator");
  }
  const auto sendLat = deliveryLatencies(sim, created, seq);

  const double p99 = percentile(pipeLat, 0.99);
  const double baseP99 = percentile(sendLat, 0.99);
  std::printf("latency at 1000 attacks/s, record creation -> simulator (%d attacks)\n", kPaced);
  std::printf("  handleAttack     p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms  (target p99 < 10 ms)\n",
              percentile(pipeLat, 0.5), p99, percentile(pipeLat, 1.0));
  std::printf("  baseline: SendAttack alone  p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms\n",
              percentile(sendLat, 0.5), baseP99, percentile(sendLat, 1.0));
  std::printf("  ratio p99 pipeline/baseline %6.2f\n", baseP99 > 0 ? p99 / baseP99 : 0.0);

  cancel.Cancel();
  runner.join();
  (void)agent->Stop();
  agent.reset();
  sim.Stop();
}

// ---- (b) idle footprint ------------------------------------------------------------------

struct ProcFigures {
  long rssKiB = 0;
  long anonKiB = 0;   // the process's own memory
  long fileKiB = 0;   // pages of the executable and the shared libraries
  long cpuTicks = 0;  // user + system
};

ProcFigures readProc(pid_t pid) {
  ProcFigures f;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) f.rssKiB = std::stol(line.substr(6));
    if (line.starts_with("RssAnon:")) f.anonKiB = std::stol(line.substr(8));
    if (line.starts_with("RssFile:")) f.fileKiB = std::stol(line.substr(8));
  }
  std::ifstream statFile(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(statFile)), {});
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  if (fields.size() > 12) f.cpuTicks = std::stol(fields[11]) + std::stol(fields[12]);
  return f;
}

pid_t spawnSelf(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/proc/self/exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's log lines would mix with the figures; BENCH_AGENT_CHILD_LOG=1 keeps them.
  if (std::getenv("BENCH_AGENT_CHILD_LOG") == nullptr) {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("spawn: " + std::string(std::strerror(rc)));
  return pid;
}

void endChild(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void idle(int idleSeconds) {
  platformsim::Simulator sim;
  if (auto st = sim.Start(); !st) die("simulator: " + st.error().text());
  mirelock::testing::TempDir dir;
  const pid_t agentPid =
      spawnSelf({"--idle-agent", sim.BaseURL(), sim.CAPublicKeyHex(), (dir / "data").string()});
  // Up: registered, stream open, the first heartbeat in, every port listening.
  if (!sim.WaitForMessage("heartbeat", 60s)) {
    endChild(agentPid);
    die("the idle agent did not connect");
  }
  if (!waitUntil([&] { return std::ifstream(dir / "listening").good(); }, 60s)) {
    endChild(agentPid);
    die("the idle agent did not open its ports");
  }
  std::this_thread::sleep_for(2s);  // let start-up work drain before measuring
  const auto before = readProc(agentPid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const auto after = readProc(agentPid);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::ifstream portsFile(dir / "listening");
  int ports = 0;
  portsFile >> ports;
  endChild(agentPid);

  const pid_t floorPid = spawnSelf({"--idle-floor"});
  std::this_thread::sleep_for(1s);
  const auto floorBefore = readProc(floorPid);
  std::this_thread::sleep_for(std::chrono::seconds(std::min(idleSeconds, 10)));
  const auto floorFig = readProc(floorPid);
  endChild(floorPid);

  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double cpuPct = 100.0 * static_cast<double>(after.cpuTicks - before.cpuTicks) / tick / secs;
  std::printf("idle footprint: full profile (%d ports listening), connected, idle %.0f s\n", ports,
              secs);
  std::printf("  agent RSS   %6.1f MB  (target <= 20 MB): anonymous %.1f MB, file-backed %.1f MB\n",
              after.rssKiB / 1024.0, after.anonKiB / 1024.0, after.fileKiB / 1024.0);
  std::printf("  agent CPU   %6.3f %% of one core  (target < 0.5 %%)\n", cpuPct);
  std::printf(
      "  baseline: the same executable idle, nothing built: RSS %6.1f MB (anonymous %.1f MB), "
      "CPU ticks %ld\n",
      floorFig.rssKiB / 1024.0, floorFig.anonKiB / 1024.0,
      floorFig.cpuTicks - floorBefore.cpuTicks);
  std::printf("  ratio RSS agent/baseline %6.2f\n",
              floorFig.rssKiB > 0 ? double(after.rssKiB) / double(floorFig.rssKiB) : 0.0);
  sim.Stop();
}

// The child of (b): an agent with every port of the full profile, left alone until SIGTERM.
int idleAgent(const std::string& base, const std::string& caKey, const std::string& dataDir) {
  setenv("MIRELOCK_PLATFORM_URL", base.c_str(), 1);
  auto agent = buildAgent(base, caKey, dataDir, "full", {});
  core::CancelSource cancel;
  std::thread marker([&] {
    // Tells the parent how many ports opened, once the engine has them all.
    std::size_t last = 0;
    for (;;) {
      auto e = agent->Engine();
      const std::size_t n = e ? e->ActivePortList().size() : 0;
      if (n > 0 && n == last) break;
      last = n;
      if (!cancel.context().SleepFor(200ms)) return;
    }
    std::ofstream(std::filesystem::path(dataDir).parent_path() / "listening") << last;
  });
  (void)agent->Start(cancel.context());
  marker.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--idle-agent")
    return idleAgent(argv[2], argv[3], argv[4]);
  if (argc >= 2 && std::string(argv[1]) == "--idle-floor") {
    for (;;) ::pause();
  }
  const int idleSeconds = argc >= 2 ? std::atoi(argv[1]) : 60;
  if (!mirelock::testing::NetNs::Available()) {
    std::printf("bench_agent needs network namespaces (root): %s\n",
                mirelock::testing::NetNs::UnavailableReason().c_str());
    return 0;
  }
  // Each part lives on one thread inside a namespace of its own, and so do the threads and
  // processes it starts; the idle agent must not inherit the pipeline's 40,000 bans.
  const auto inNamespace = [](const std::function<void()>& part) {
    auto ns = mirelock::testing::NetNs::Create();
    if (!ns) die("namespace: " + ns.error().text());
    std::thread inside([&] {
      if (auto st = (*ns)->EnterThisThread(); !st) die("enter namespace: " + st.error().text());
      part();
    });
    inside.join();
  };
  if (std::getenv("BENCH_AGENT_IDLE_ONLY") == nullptr) inNamespace(pipeline);
  inNamespace([&] { idle(idleSeconds); });
  return 0;
}
