// Agent figures, each with a baseline measured in the same run:
//  (a) the attack pipeline: attacks from distinct sources through handleAttack with the real
//      store, nftables and the stream to the simulator (acks on): sustained attacks/s (target
//      >= 3,000) against the nftables bans alone, and at 1,000 attacks/s the p99 from the
//      record's creation to the simulator receiving it (target < 10 ms) against the stream's
//      own SendAttack at the same pace;
//  (b) the idle footprint: the mirelock executable (`start --foreground`) with the full port
//      profile, connected to the simulator, idle for 60 s: RSS (target <= 20 MB) and CPU
//      (target < 0.5 % of one core), against the same executable idle in a command that
//      builds nothing of the agent, and against sleep.
// Everything runs in network namespaces made here (root only); nothing reaches the host's
// firewall. Sources are documentation addresses (2001:db8::/32).
//   cmake --build <build> --target bench_agent && sudo <build>/bench/bench_agent [idle seconds]
#include "agent/agent.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include <set>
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
#include "hostaddr/hostaddr.h"
#include "net/http.h"
#include "platform/nftables.h"
#include "platform_sim.h"
#include "realistic_attack.h"
#include "storage/sync.h"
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

// Distinct documentation addresses, 65,535 per /64.
std::string sourceAddress(int n) {
  return fmt::format("2001:db8:a:{:x}::{:x}", n / 0xffff, n % 0xffff + 1);
}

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
  o.EchoServices = mirelock::hostaddr::EchoServices(mirelock::config::EndpointsForBase(base));
  o.Stream.CAPublicKey = caKey;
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
    if (a.Seq <= afterSeq || a.Channel != "stream" || a.Type != "attack") continue;
    const auto id = a.JSON["data"].value("id", std::string());
    auto it = created.find(id);
    if (it == created.end()) continue;
    out.push_back(std::chrono::duration<double, std::milli>(a.Time - it->second).count());
  }
  return out;
}

std::size_t attacksArrived(const platformsim::Simulator& sim, std::uint64_t afterSeq) {
  std::size_t n = 0;
  for (const auto& a : sim.Arrivals()) {
    n += a.Seq > afterSeq && a.Channel == "stream" && a.Type == "attack";
  }
  return n;
}

// Whether `attacks` attacks arrived after `afterSeq`. The arrival count is checked first: the
// list is copied under the simulator's lock, and copying tens of thousands of arrivals every
// few milliseconds would slow down the very deliveries being waited for.
bool arrivedAtLeast(const platformsim::Simulator& sim, std::uint64_t afterSeq, std::size_t attacks,
                    std::size_t arrivals) {
  if (sim.LastSeq() - afterSeq < arrivals) return false;
  return attacksArrived(sim, afterSeq) >= attacks;
}

double processCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  return secs(u.ru_utime) + secs(u.ru_stime);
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

  // Sustained rate: rounds of kSustained attacks, each round followed by the baseline of as
  // many bans straight into an nftables backend (the same table), one at a time as the pipeline
  // makes them, without store, cache or stream. The median round is the figure: on a shared
  // machine single rounds move by a third.
  const char* roundsEnv = std::getenv("BENCH_AGENT_ROUNDS");
  const int kRounds = roundsEnv != nullptr ? std::max(1, std::atoi(roundsEnv)) : 3;
  auto backend = mirelock::ban::NewNftablesBackend();
  if (!backend) die("nftables: " + backend.error().text());
  std::vector<double> pipeRates, banRates, deliveredRates, cores, cpuPerAttack;
  std::printf("pipeline: %d rounds of %d attacks from distinct sources\n", kRounds, kSustained);
  for (int round = 0; round < kRounds; round++) {
    auto seq = sim.LastSeq();
    const double cpu0 = processCPUSeconds();
    auto t0 = Clock::now();
    for (int i = 0; i < kSustained; i++) agent->handleAttack(makeAttack());
    const double pipeSecs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double pipeCPU = processCPUSeconds() - cpu0;
    if (!waitUntil([&] { return arrivedAtLeast(sim, seq, kSustained, 2 * kSustained); }, 120s)) {
      die("not every attack reached the simulator");
    }
    const double deliveredSecs = std::chrono::duration<double>(Clock::now() - t0).count();
    // The simulator keeps every arrival; growing that list past 100,000 entries would stall
    // it for a moment in the middle of a later phase.
    sim.ClearArrivals();

    t0 = Clock::now();
    for (int i = 0; i < kSustained; i++) {
      const auto ip = fmt::format("2001:db8:b:{:x}::{:x}", round, i + 1);
      if (auto st = (*backend)->Ban(ip, 24h, "baseline"); !st) {
        die("baseline ban: " + st.error().text());
      }
    }
    const double banSecs = std::chrono::duration<double>(Clock::now() - t0).count();
    pipeRates.push_back(kSustained / pipeSecs);
    banRates.push_back(kSustained / banSecs);
    deliveredRates.push_back(kSustained / deliveredSecs);
    cores.push_back(pipeCPU / pipeSecs);
    cpuPerAttack.push_back(pipeCPU / kSustained * 1e6);
    std::printf(
        "  round %d: handleAttack %6.0f attacks/s, delivered %6.0f/s, nftables Ban alone %6.0f/s, "
        "CPU %.2f cores (%.0f us per attack, agent and simulator together)\n",
        round + 1, pipeRates.back(), deliveredRates.back(), banRates.back(), cores.back(),
        cpuPerAttack.back());
  }
  // A second baseline, once: the same kind of element through libnftables' command language
  // (what every ban cost before the direct netlink path), to show what that path saves.
  double commandRate = 0;
  {
    auto nft = mirelock::platform::NftSession::Open();
    if (!nft) die("nftables session: " + nft.error().text());
    constexpr int kCommands = 5000;
    const auto c0 = Clock::now();
    for (int i = 0; i < kCommands; i++) {
      const auto cmd =
          fmt::format("create element inet mirelock ban6 {{ 2001:db8:c::{:x} timeout 1d }}", i + 1);
      if (auto r = (*nft)->Run(cmd); !r) die("command baseline: " + r.error().text());
    }
    commandRate = kCommands / std::chrono::duration<double>(Clock::now() - c0).count();
  }
  const double pipeRate = percentile(pipeRates, 0.5);
  const double banRate = percentile(banRates, 0.5);
  std::printf("  median round:\n");
  std::printf("  handleAttack (store + nftables ban + stream)  %8.0f attacks/s  (target >= 3000)\n",
              pipeRate);
  std::printf("  delivered to the simulator                    %8.0f attacks/s\n",
              percentile(deliveredRates, 0.5));
  std::printf("  CPU per attack, agent and simulator together  %8.0f us\n",
              percentile(cpuPerAttack, 0.5));
  std::printf("  baseline: nftables Ban alone                  %8.0f bans/s\n", banRate);
  std::printf("  ratio pipeline/baseline                       %8.2f\n", pipeRate / banRate);
  std::printf(
      "  baseline: one nft command per ban (libnftables) %6.0f bans/s, ratio pipeline/it %.2f\n",
      commandRate, pipeRate / commandRate);

  // Latency at 1,000 attacks/s, once the acknowledgements of the rounds above are marked in the
  // store: a backlog of tens of thousands of updates would otherwise hold up the store writes.
  const auto handled = static_cast<std::int64_t>(200 + kRounds * kSustained);
  if (!waitUntil([&] { return agent->Sync().TotalSynced() >= handled; }, 120s)) {
    std::printf(
        "  (the acknowledgements of the rounds were not all marked: %lld of %lld; latency measured "
        "anyway)\n",
        static_cast<long long>(agent->Sync().TotalSynced()), static_cast<long long>(handled));
  }
  // Each paced phase begins with kPacedWarmUp attacks at the same pace that are not counted:
  // the phase before it ends by copying and freeing the simulator's list of tens of thousands
  // of arrivals, and the allocator's work after that would otherwise show up as the first
  // attacks' latency. `arrivalsPerAttack`: the messages each attack makes the simulator record.
  constexpr int kPacedWarmUp = 500;
  const auto paced = [&](const std::function<void(std::unique_ptr<mirelock::attack::Attack>)>& send,
                         std::size_t arrivalsPerAttack, const char* what) {
    std::map<std::string, core::Time> created;
    const auto seq = sim.LastSeq();
    const auto t0 = Clock::now();
    constexpr int kAll = kPacedWarmUp + kPaced;
    for (int i = 0; i < kAll; i++) {
      std::this_thread::sleep_until(t0 + i * kPace);
      auto a = makeAttack();
      if (i >= kPacedWarmUp) created.emplace(a->ID, a->Timestamp);
      send(std::move(a));
    }
    if (!waitUntil([&] { return arrivedAtLeast(sim, seq, kAll, arrivalsPerAttack * kAll); }, 60s)) {
      die(std::string("not every ") + what + " attack reached the simulator");
    }
    auto latencies = deliveryLatencies(sim, created, seq);
    sim.ClearArrivals();
    return latencies;
  };
  // The attack and its ban report.
  const auto pipeLat = paced([&](auto a) { agent->handleAttack(std::move(a)); }, 2, "paced");
  // Baseline: the stream's SendAttack alone at the same pace.
  const auto sendLat =
      paced([&](auto a) { (void)agent->Stream().SendAttack(core::Context(), *a); }, 1, "baseline");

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
  long RssKiB = 0;
  long anonKiB = 0;   // the process's own memory
  long fileKiB = 0;   // pages of the executable and the shared libraries
  long cpuTicks = 0;  // user + system
  long threads = 0;
};

ProcFigures readProc(pid_t pid) {
  ProcFigures f;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) f.RssKiB = std::stol(line.substr(6));
    if (line.starts_with("RssAnon:")) f.anonKiB = std::stol(line.substr(8));
    if (line.starts_with("RssFile:")) f.fileKiB = std::stol(line.substr(8));
    if (line.starts_with("Threads:")) f.threads = std::stol(line.substr(8));
  }
  std::ifstream statFile(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(statFile)), {});
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  if (fields.size() > 12) f.cpuTicks = std::stol(fields[11]) + std::stol(fields[12]);
  return f;
}

// Runs `program` with `args` in the calling thread's network namespace, with `env` added to
// this process's environment and standard output into `outFile` (when given).
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {}, const std::string& outFile = {}) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!outFile.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // The child's log lines would mix with the figures; BENCH_AGENT_CHILD_LOG=1 keeps them.
  if (std::getenv("BENCH_AGENT_CHILD_LOG") == nullptr) {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("spawn " + program + ": " + std::string(std::strerror(rc)));
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void endChild(pid_t pid) {
  ::kill(pid, SIGTERM);
  (void)waitExit(pid);
}

// Listening TCP sockets the process holds (IPv4 and IPv6), from its descriptors and the
// socket tables of its namespace.
int listeningSockets(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  int n = 0;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::vector<std::string> col{std::istream_iterator<std::string>(f), {}};
      if (col.size() > 9 && col[3] == "0A" && inodes.contains(col[9])) n++;
    }
  }
  return n;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Holds a process idle for `seconds` after a settling second and returns its figures at the
// end, with the CPU ticks spent in between.
ProcFigures idleFigures(pid_t pid, int seconds, std::chrono::seconds settle, double* secsOut) {
  std::this_thread::sleep_for(settle);
  const auto before = readProc(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto after = readProc(pid);
  if (secsOut) *secsOut = std::chrono::duration<double>(Clock::now() - t0).count();
  after.cpuTicks -= before.cpuTicks;
  return after;
}

// The real executable, enrolled with the simulator and started in the foreground with the
// full port profile, the way an operator runs it.
void idle(int idleSeconds) {
  platformsim::Simulator sim;
  if (auto st = sim.Start(); !st) die("simulator: " + st.error().text());
  mirelock::testing::TempDir dir;
  std::filesystem::create_directories(dir / "empty-path");
  const std::map<std::string, std::string> env = {
      {"XDG_CONFIG_HOME", dir.path().string()},
      {"HOME", dir.path().string()},
      {"NO_COLOR", "1"},
      {"MIRELOCK_PLATFORM_URL", sim.BaseURL()},
      // No pgrep: an agent of another run on this machine is never found.
      {"PATH", (dir / "empty-path").string()}};
  // BENCH_AGENT_BINARY=<path> measures another build of the executable (a link variant).
  const char* other = std::getenv("BENCH_AGENT_BINARY");
  const std::string binary = other != nullptr ? other : MIRELOCK_BINARY;
  if (waitExit(spawn(binary, {"init", "--code", "bench-code-0001", "--no-start"}, env,
                     (dir / "init.out").string())) != 0) {
    die("init failed: " + slurp(dir / "init.out"));
  }
  std::ofstream(dir / "mirelock" / "config.yaml", std::ios::trunc)
      << "ports:\n    profile: full\n    custom: []\n    exclude: []\n"
         "ban:\n    duration: 24h0m0s\n    backend: nftables\n"
         "cloud:\n    api_url: "
      << sim.BaseURL() << "\n    receiver_url: " << sim.ReceiverURL("eu02") << "\n";

  const auto out = dir / "start.out";
  const pid_t agentPid = spawn(binary, {"start", "--foreground"}, env, out.string());
  // Up: stream open, the first heartbeat in, every port of the profile listening.
  if (!sim.WaitForMessage("heartbeat", 60s)) {
    endChild(agentPid);
    die("the agent did not connect: " + slurp(out));
  }
  int ports = 0;
  if (!waitUntil(
          [&] {
            const auto text = slurp(out);
            const auto at = text.find("Monitoring: ");
            if (at == std::string::npos) return false;
            ports = std::atoi(text.c_str() + at + 12);
            return ports > 0 && listeningSockets(agentPid) >= ports;
          },
          60s)) {
    endChild(agentPid);
    die("the agent did not open its ports: " + slurp(out));
  }
  // Start-up work (first fetches, version report) drains before measuring.
  double secs = 0;
  const auto agent = idleFigures(agentPid, idleSeconds, 2s, &secs);
  const int listening = listeningSockets(agentPid);
  // BENCH_AGENT_SMAPS=<file> keeps the idle agent's mappings, to see where the pages go.
  if (const char* keep = std::getenv("BENCH_AGENT_SMAPS")) {
    std::ofstream(keep) << slurp(fmt::format("/proc/{}/smaps", agentPid));
  }
  endChild(agentPid);

  // Baselines: the same executable idle in a command that builds nothing of the agent
  // (following an empty log file), and a plain C program (sleep) for the floor of any process.
  mirelock::testing::TempDir floorDir;
  std::filesystem::create_directories(floorDir / "mirelock");
  std::ofstream(floorDir / "idle.log");
  std::ofstream(floorDir / "mirelock" / "config.yaml")
      << "logging:\n    file: " << (floorDir / "idle.log").string() << "\n";
  const pid_t floorPid = spawn(binary, {"logs", "-n", "0"},
                               {{"XDG_CONFIG_HOME", floorDir.path().string()},
                                {"HOME", floorDir.path().string()},
                                {"NO_COLOR", "1"}},
                               (floorDir / "logs.out").string());
  const auto floorFig = idleFigures(floorPid, std::min(idleSeconds, 5), 1s, nullptr);
  endChild(floorPid);
  const pid_t sleepPid = spawn("sleep", {"1000"});
  const auto sleepFig = idleFigures(sleepPid, 1, 1s, nullptr);
  endChild(sleepPid);

  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double cpuPct = 100.0 * static_cast<double>(agent.cpuTicks) / tick / secs;
  const auto mb = [](long kib) { return static_cast<double>(kib) / 1024.0; };
  std::printf(
      "idle footprint: mirelock start --foreground, full profile (%d ports, %d listening "
      "sockets), connected, idle %.0f s\n",
      ports, listening, secs);
  std::printf(
      "  agent RSS   %6.1f MB  (target <= 20 MB): anonymous %.1f MB, file-backed %.1f MB, "
      "%ld threads\n",
      mb(agent.RssKiB), mb(agent.anonKiB), mb(agent.fileKiB), agent.threads);
  std::printf("  agent CPU   %6.3f %% of one core  (target < 0.5 %%)\n", cpuPct);
  std::printf(
      "  baseline: the same executable idle (logs, nothing of the agent built): RSS %6.1f MB "
      "(anonymous %.1f MB, file-backed %.1f MB)\n",
      mb(floorFig.RssKiB), mb(floorFig.anonKiB), mb(floorFig.fileKiB));
  std::printf("  baseline: sleep: RSS %6.1f MB (anonymous %.1f MB, file-backed %.1f MB)\n",
              mb(sleepFig.RssKiB), mb(sleepFig.anonKiB), mb(sleepFig.fileKiB));
  std::printf("  ratio RSS agent/same-executable baseline %6.2f, agent/sleep %6.2f\n",
              floorFig.RssKiB > 0 ? double(agent.RssKiB) / double(floorFig.RssKiB) : 0.0,
              sleepFig.RssKiB > 0 ? double(agent.RssKiB) / double(sleepFig.RssKiB) : 0.0);
  sim.Stop();
}

}  // namespace

int main(int argc, char** argv) {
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
