// Faults an operator never sees coming, on the real executable: a kill -9 in the middle of a
// flood of attacks, a platform outage that lasts many sync passes, and a connection flood far
// beyond the engine's 1000 slots. The attackers are thousands of distinct addresses of one
// IPv6 prefix in the peer namespace (a banned source cannot attack again). Each case prints its
// figures on one line.
#include <netinet/in.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "e2e_fixture.h"
#include "storage/store.h"
#include "storage/sync.h"

namespace mirelock::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSourcePrefix = "2001:db8:2::/64";
constexpr const char* kSourceLike = "2001:db8:2:%";
// Never in the agent's output: a wait on it only drains the pipes.
constexpr const char* kNever = "\x01\x02never\x02\x01";

// The i-th attacker: 2001:db8:2::<i + 1>, in the shortest form (as the agent records it).
std::string sourceAddress(int i) {
  in6_addr a{};
  inet_pton(AF_INET6, "2001:db8:2::", &a);
  const std::uint32_t v = htonl(static_cast<std::uint32_t>(i + 1));
  std::memcpy(&a.s6_addr[12], &v, sizeof v);
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a, buf, sizeof buf);
  return buf;
}

long msSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// VmRSS of a process in kB (0 when it cannot be read).
long rssKB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

bool alive(int pid) { return ::kill(pid, 0) == 0; }

// Sum of <n> over the lines "<...><before><n><after>" of a log.
long sumCounts(const std::string& log, const std::string& before, const std::string& after) {
  long sum = 0;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find(before);
    if (at == std::string::npos) continue;
    const auto num = at + before.size();
    const auto end = line.find(after, num);
    if (end == std::string::npos || end == num) continue;
    sum += std::atol(line.substr(num, end - num).c_str());
  }
  return sum;
}

// Connections from distinct sources of the prefix, a window of them in flight at once. Each is
// classified by what the agent did with it.
struct FloodPlan {
  std::string Target{};  // set by the fixture: the agent's IPv6 address
  int Port = 22;
  int FirstSource = 0;
  int Count = 0;
  int Window = 64;
  // At most this many new connections per second; 0: no pacing.
  int Rate = 0;
  // Written once connected, followed by a half-close; empty: nothing is sent.
  std::string Payload{};
  // Connections whose service spoke first are kept open and handed back in Held.
  bool HoldServed = false;
  std::chrono::milliseconds PerConnection = 15s;
  std::chrono::milliseconds Limit = 120s;
  const std::atomic<bool>* Stop = nullptr;
  // Counts the connections opened so far, for a watcher on another thread.
  std::atomic<int>* Attempts = nullptr;
};

struct FloodResult {
  int Attempted = 0;
  int SetupErrors = 0;  // socket or bind refused locally
  int Refused = 0;      // no handshake (refused, reset, timed out)
  int Served = 0;       // the service spoke (banner or answer)
  int Shed = 0;         // accepted, then closed with nothing said
  int Unfinished = 0;   // still open at the per-connection limit
  std::vector<int> Held;
  long ElapsedMs = 0;
};

FloodResult flood(const FloodPlan& plan) {
  struct Conn {
    int Fd;
    Clock::time_point Deadline;
    bool Connected;
  };
  FloodResult r;
  const auto start = Clock::now();
  const auto until = start + plan.Limit;
  std::vector<Conn> live;
  int next = 0;
  const auto stopped = [&] {
    return (plan.Stop != nullptr && plan.Stop->load()) || Clock::now() >= until;
  };
  const auto open = [&](int index) {
    ++r.Attempted;
    if (plan.Attempts != nullptr) ++*plan.Attempts;
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ++r.SetupErrors;
      return;
    }
    int one = 1;
    setsockopt(fd, SOL_IP, IP_FREEBIND, &one, sizeof one);
    sockaddr_in6 src{};
    src.sin6_family = AF_INET6;
    inet_pton(AF_INET6, sourceAddress(index).c_str(), &src.sin6_addr);
    sockaddr_in6 dst{};
    dst.sin6_family = AF_INET6;
    dst.sin6_port = htons(static_cast<std::uint16_t>(plan.Port));
    inet_pton(AF_INET6, plan.Target.c_str(), &dst.sin6_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ++r.SetupErrors;
      close(fd);
      return;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) {
      ++r.Refused;
      close(fd);
      return;
    }
    live.push_back({fd, Clock::now() + plan.PerConnection, false});
  };
  const auto end = [&](std::size_t i, int& counter) {
    close(live[i].Fd);
    ++counter;
    live[i] = live.back();
    live.pop_back();
  };

  std::vector<pollfd> fds;
  while ((next < plan.Count && !stopped()) || !live.empty()) {
    while (static_cast<int>(live.size()) < plan.Window && next < plan.Count && !stopped()) {
      if (plan.Rate > 0 && next * 1000L > static_cast<long>(plan.Rate) * msSince(start)) break;
      open(plan.FirstSource + next++);
    }
    fds.clear();
    for (const auto& c : live) {
      fds.push_back({c.Fd, static_cast<short>(c.Connected ? POLLIN : POLLOUT), 0});
    }
    poll(fds.data(), fds.size(), 20);
    // Backwards: ending a connection moves the last one into its place.
    for (std::size_t i = live.size(); i-- > 0;) {
      Conn& c = live[i];
      const short ev = fds[i].revents;
      if (ev == 0) {
        if (Clock::now() >= c.Deadline) end(i, c.Connected ? r.Unfinished : r.Refused);
        continue;
      }
      if (!c.Connected) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.Fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          end(i, r.Refused);
          continue;
        }
        c.Connected = true;
        if (!plan.Payload.empty()) {
          (void)!write(c.Fd, plan.Payload.data(), plan.Payload.size());
          shutdown(c.Fd, SHUT_WR);
        }
        continue;
      }
      char buf[4096];
      const ssize_t n = read(c.Fd, buf, sizeof buf);
      if (n > 0) {
        // Done once the service spoke: its closing FIN may never come, since the ban that
        // follows the record drops everything the agent sends to the source.
        if (!plan.HoldServed) {
          end(i, r.Served);
          continue;
        }
        r.Held.push_back(c.Fd);
        live[i] = live.back();
        live.pop_back();
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      end(i, r.Shed);
    }
  }
  r.ElapsedMs = msSince(start);
  return r;
}

std::string describe(const FloodResult& r) {
  return fmt::format(
      "attempted={} setup_errors={} refused={} served={} shed={} unfinished={} "
      "held={} elapsed_ms={}",
      r.Attempted, r.SetupErrors, r.Refused, r.Served, r.Shed, r.Unfinished, r.Held.size(),
      r.ElapsedMs);
}

// Addresses of the prefix that the agent's nftables sets hold.
std::set<std::string> bannedSources(const std::string& table) {
  std::set<std::string> out;
  std::size_t at = 0;
  while ((at = table.find("2001:db8:2:", at)) != std::string::npos) {
    std::size_t end = at;
    while (end < table.size() &&
           (std::isxdigit(static_cast<unsigned char>(table[end])) || table[end] == ':')) {
      ++end;
    }
    // The prefix itself appears in no set; anything shorter than an address is skipped.
    const std::string addr = table.substr(at, end - at);
    if (addr.size() > std::strlen("2001:db8:2::")) out.insert(addr);
    at = end;
  }
  return out;
}

struct StoredRow {
  std::string SourceIP;
  int Synced = 0;
};

class FaultFloodTest : public AgentE2EFixture {
 protected:
  void SetUp() override {
    AgentE2EFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto range = AddPeerSourceRange(kSourcePrefix);
    ASSERT_TRUE(range) << range.error().text();
  }

  // The fixture's launch with extra variables.
  std::unique_ptr<BinaryProcess> launchWith(const std::map<std::string, std::string>& env) {
    BinaryOptions o = options();
    for (const auto& [k, v] : env) o.Env[k] = v;
    return std::make_unique<BinaryProcess>(std::vector<std::string>{"start", "--foreground"}, o);
  }

  // Starts the agent (again) and waits until it reports its version to the simulator after
  // this point and its listeners answer.
  std::unique_ptr<BinaryProcess> boot(const std::map<std::string, std::string>& env = {},
                                      const std::string& tarpit = "disabled") {
    const auto after = sim_->LastSeq();
    auto agent = launchWith(env);
    EXPECT_TRUE(agent->started());
    EXPECT_TRUE(agent->WaitForOutput("✓ Starting Mirelock\n  Monitoring: 4 ports\n  Tarpit:  " +
                                         tarpit + "\n  Mode:  foreground\n\n",
                                     kAgentUp))
        << agent->out() << agent->err();
    EXPECT_TRUE(sim_->WaitForMessage("version_report", kAgentUp, after)) << agent->err();
    EXPECT_TRUE(WaitFor([&] { return listening(6379); }, kAgentUp));
    return agent;
  }

  // Waits for pred while reading the agent's output: a full pipe would stall its logging.
  template <typename Pred>
  bool waitDraining(BinaryProcess& agent, Pred&& pred, Clock::duration timeout) {
    return WaitFor(
        [&] {
          (void)agent.WaitForOutput(kNever, 20ms);
          return pred();
        },
        timeout);
  }

  // Runs a flood on a thread of the peer namespace; join() gives the result. A test that ends
  // early stops it (the destructor).
  class FloodRun {
   public:
    FloodRun(NetNs& peer, FloodPlan plan)
        : thread_([this, &peer, plan = std::move(plan)]() mutable {
            if (!peer.EnterThisThread()) std::abort();  // never flood from the host's namespace
            plan.Stop = &stop_;
            result_ = flood(plan);
            done_ = true;
          }) {}
    ~FloodRun() {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
    }
    FloodRun(const FloodRun&) = delete;
    FloodRun& operator=(const FloodRun&) = delete;
    bool done() const { return done_; }
    FloodResult join() {
      thread_.join();
      return result_;
    }

   private:
    FloodResult result_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
  };

  std::unique_ptr<FloodRun> startFlood(FloodPlan plan) {
    plan.Target = kHostV6;
    return std::make_unique<FloodRun>(peer(), std::move(plan));
  }

  FloodResult floodNow(FloodPlan plan) {
    plan.Target = kHostV6;
    return peer().Run([&] { return flood(plan); });
  }

  std::optional<storage::sqlite::Database> openStore() {
    auto db = storage::sqlite::Database::Open((configDir() / "data" / "attacks.db").string());
    if (!db) return std::nullopt;
    (void)db->SetBusyTimeout(5000);
    return std::move(*db);
  }

  // Rows of the store by id (the whole table; empty when it cannot be read).
  std::map<std::string, StoredRow> storedRows() {
    std::map<std::string, StoredRow> out;
    auto db = openStore();
    if (!db) return out;
    auto st = db->Prepare("SELECT id, source_ip, synced FROM attacks");
    if (!st) return out;
    while (true) {
      auto row = st->Step();
      if (!row || !*row) break;
      out[st->ColumnText(0)] = {st->ColumnText(1), static_cast<int>(st->ColumnInt64(2))};
    }
    return out;
  }

  std::int64_t count(const std::string& where) {
    auto db = openStore();
    if (!db) return -1;
    auto st = db->Prepare("SELECT COUNT(*) FROM attacks WHERE " + where);
    if (!st) return -1;
    auto row = st->Step();
    if (!row || !*row) return -1;
    return st->ColumnInt64(0);
  }
  std::int64_t fromPrefix() { return count(std::string("source_ip LIKE '") + kSourceLike + "'"); }

  // Attack ids the simulator received, over the stream or in REST batches.
  std::set<std::string> receivedIDs() const {
    std::set<std::string> out;
    for (const auto& a : sim_->Arrivals()) {
      if (!a.JSON.is_object()) continue;
      if (a.Channel == "stream" && a.Type == "attack" && a.JSON.contains("data") &&
          a.JSON["data"].is_object()) {
        out.insert(a.JSON["data"].value("id", ""));
      } else if (a.Channel == "http" && a.Endpoint == "/v1/agent/attacks" && a.Status / 100 == 2 &&
                 a.JSON.contains("attacks") && a.JSON["attacks"].is_array()) {
        for (const auto& x : a.JSON["attacks"]) {
          if (x.is_object()) out.insert(x.value("id", ""));
        }
      }
    }
    return out;
  }

  // The ids of `ids` that are not both marked synced in the store and received.
  std::vector<std::string> undelivered(const std::set<std::string>& ids) {
    const auto rows = storedRows();
    const auto received = receivedIDs();
    std::vector<std::string> out;
    for (const auto& id : ids) {
      const auto it = rows.find(id);
      if (it == rows.end() || it->second.Synced != 1 || !received.contains(id)) out.push_back(id);
    }
    return out;
  }
};

// kill -9 while 2,000 attackers arrive, then a restart while they keep coming: what the store
// had accepted survives the kill, reaches the platform and is acknowledged, and the kernel's bans
// outlive the process.
TEST_F(FaultFloodTest, KillDuringFloodLosesNoAcceptedRecord) {
  ASSERT_NO_FATAL_FAILURE(enrol());
  const std::map<std::string, std::string> env = {{"MIRELOCK_SYNC_INTERVAL", "1s"}};
  auto agent = boot(env);
  ASSERT_FALSE(HasFailure());

  constexpr int kAttackers = 2000;
  constexpr int kKillAt = 400;  // rows in the store; the flood lasts 20 s at its pace
  std::atomic<int> attempts{0};
  auto run = startFlood({.Count = kAttackers,
                         .Window = 32,
                         .Rate = 100,
                         .Payload = "SSH-2.0-flood\r\n",
                         .PerConnection = 5s,
                         .Attempts = &attempts});
  const auto floodStart = Clock::now();
  ASSERT_TRUE(waitDraining(
      *agent, [&] { return run->done() || fromPrefix() >= kKillAt; }, 120s));
  agent->Signal(SIGKILL);
  const auto killed = agent->Wait();
  const int attemptsAtKill = attempts.load();
  const long floodToKillMs = msSince(floodStart);
  EXPECT_EQ(killed.ExitStatus, 128 + SIGKILL);
  // In the middle of the flood, not after it.
  EXPECT_LT(attemptsAtKill, kAttackers);

  // What the store holds right after the kill: the file is sound and opens.
  {
    auto db = openStore();
    ASSERT_TRUE(db);
    auto st = db->Prepare("PRAGMA integrity_check");
    ASSERT_TRUE(st);
    auto row = st->Step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(st->ColumnText(0), "ok");
  }
  std::set<std::string> accepted;
  int unsyncedAtKill = 0;
  for (const auto& [id, row] : storedRows()) {
    if (!row.SourceIP.starts_with("2001:db8:2:")) continue;
    accepted.insert(id);
    unsyncedAtKill += row.Synced == 0;
  }
  const auto bansAtKill = bannedSources(nftTable());
  ASSERT_GE(accepted.size(), static_cast<std::size_t>(kKillAt));

  const auto restart = Clock::now();
  agent = boot(env);
  ASSERT_FALSE(HasFailure()) << agent->err();
  EXPECT_TRUE(waitDraining(
      *agent, [&] { return run->done(); }, 120s));
  const FloodResult fr = run->join();
  const auto floodEnd = Clock::now();
  EXPECT_EQ(fr.SetupErrors, 0) << describe(fr);
  EXPECT_EQ(fr.Attempted, kAttackers) << describe(fr);

  // Everything accepted before the kill, and everything after the restart, acknowledged.
  std::set<std::string> all;
  const auto waitAll = [&] {
    all = accepted;
    for (const auto& [id, row] : storedRows()) {
      if (row.SourceIP.starts_with("2001:db8:2:")) all.insert(id);
    }
    return undelivered(all).empty();
  };
  const bool delivered = waitDraining(*agent, waitAll, 180s);
  const long deliveredMs = msSince(floodEnd);
  const auto missing = undelivered(all);
  EXPECT_TRUE(delivered) << missing.size() << " of " << all.size()
                         << " not delivered, first: " << (missing.empty() ? "" : missing[0]);
  const auto after = storedRows();
  int lost = 0;
  for (const auto& id : accepted) lost += !after.contains(id);
  EXPECT_EQ(lost, 0);

  const auto bansAfter = bannedSources(nftTable());
  int bansLost = 0;
  for (const auto& ip : bansAtKill) bansLost += !bansAfter.contains(ip);
  EXPECT_EQ(bansLost, 0) << bansAtKill.size() << " banned at the kill";
  // A source banned before the kill still cannot reach the restarted agent.
  ASSERT_TRUE(bansAtKill.contains(sourceAddress(0)));
  const auto retry = floodNow({.Count = 1, .Payload = "SSH-2.0-again\r\n", .PerConnection = 2s});
  EXPECT_EQ(retry.Refused, 1) << describe(retry);

  std::printf(
      "[figures] kill-9 flood: attackers=%d attempts_at_kill=%d served=%d refused=%d shed=%d "
      "stored_at_kill=%zu unsynced_at_kill=%d bans_at_kill=%zu stored_total=%zu lost_records=%d "
      "bans_lost=%d flood_to_kill_ms=%ld restart_to_flood_end_ms=%ld "
      "all_acknowledged_after_flood_ms=%ld\n",
      fr.Attempted, attemptsAtKill, fr.Served, fr.Refused, fr.Shed, accepted.size(), unsyncedAtKill,
      bansAtKill.size(), all.size(), lost, bansLost, floodToKillMs,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(floodEnd - restart).count()),
      deliveredMs);
  RecordProperty("stored_at_kill", static_cast<int>(accepted.size()));
  RecordProperty("unsynced_at_kill", unsyncedAtKill);

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait().ExitStatus, 0);
}

// The platform gone for many sync passes while attacks arrive, and a store that the clean-up
// has to bound meanwhile: rows older than the caps go, the outage's records stay, and once the
// platform is back at the same address every one of them is delivered and acknowledged.
TEST_F(FaultFloodTest, OutageKeepsRecordsWithinCleanupCaps) {
  ASSERT_NO_FATAL_FAILURE(enrol());
  auto agent = boot({{"MIRELOCK_SYNC_INTERVAL", "1s"}, {"MIRELOCK_CLEANUP_INTERVAL", "2s"}});
  ASSERT_FALSE(HasFailure());
  const auto port = sim_->port();
  const auto outage = Clock::now();
  sim_->Stop();

  constexpr int kWave = 40;
  const auto attack = [&](int first) {
    const auto r = floodNow(
        {.FirstSource = first, .Count = kWave, .Window = 16, .Payload = "SSH-2.0-outage\r\n"});
    EXPECT_EQ(r.Served, kWave) << describe(r);
  };
  attack(0);
  ASSERT_TRUE(waitDraining(
      *agent, [&] { return fromPrefix() == kWave; }, 60s))
      << fromPrefix();
  // The first wave, and any probe of the start-up that the platform had not acknowledged yet.
  const long waiting = static_cast<long>(count("synced = 0"));

  // Seeded while the platform is away: kCap unsynced rows that turn 24 h old a little later
  // (the cap's oldest), three unsynced rows past 24 h, synced rows of 8 and 6 days.
  constexpr int kCap = static_cast<int>(storage::kMaxUnsyncedAttacks);
  constexpr auto kAgesOutIn = 30s;
  const auto now = std::chrono::system_clock::now();
  {
    auto db = openStore();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("BEGIN IMMEDIATE"));
    auto st = db->Prepare(
        "INSERT INTO attacks (id, timestamp, source_ip, source_port, target_port, service, "
        "attack_type, payload_hex, payload_ascii, payload_size, synced) "
        "VALUES (?, ?, '192.0.2.7', 4000, 22, 'ssh', '', '', '', 0, ?)");
    ASSERT_TRUE(st);
    const auto add = [&](const std::string& id, core::Time at, int synced) {
      ASSERT_TRUE(st->BindText(1, id));
      ASSERT_TRUE(st->BindText(2, storage::FormatTimestamp(at)));
      ASSERT_TRUE(st->BindInt64(3, synced));
      ASSERT_TRUE(st->Run()) << id;
      st->Reset();
    };
    for (int i = 0; i < kCap; ++i) {
      // A microsecond apart, so that "oldest" is one order.
      add(fmt::format("seed-{:05}", i),
          now - 24h + kAgesOutIn - std::chrono::microseconds(kCap - i), 0);
    }
    for (int i = 0; i < 3; ++i) add(fmt::format("stale-{}", i), now - 25h, 0);
    for (int i = 0; i < 2; ++i) add(fmt::format("old-{}", i), now - 8 * 24h, 1);
    add("recent-synced", now - 6 * 24h, 1);
    ASSERT_TRUE(db->Exec("COMMIT"));
  }
  attack(kWave);
  const long capped = waiting + kWave;
  const std::string capLine = " oldest unsynced attacks (cap exceeded)";
  ASSERT_TRUE(waitDraining(
      *agent, [&] { return sumCounts(agent->err(), "Dropped ", capLine) >= capped; }, 60s))
      << agent->err();
  EXPECT_EQ(sumCounts(agent->err(), "Dropped ", capLine), capped);
  // Held at the cap, the oldest gone first, none of the outage's records among them.
  EXPECT_EQ(count("synced = 0"), kCap);
  EXPECT_EQ(fromPrefix(), 2 * kWave);
  EXPECT_EQ(count("id LIKE 'seed-%'"), kCap - capped);
  EXPECT_EQ(count(fmt::format("id = 'seed-{:05}'", capped - 1)), 0);
  EXPECT_EQ(count(fmt::format("id = 'seed-{:05}'", capped)), 1);

  // The seeded rows age past 24 h and go; the outage's records stay.
  const std::string staleLine = " unsynced attacks older than 24h";
  ASSERT_TRUE(waitDraining(
      *agent, [&] { return sumCounts(agent->err(), "Dropped ", staleLine) >= 3 + kCap - capped; },
      kAgesOutIn + 60s))
      << agent->err();
  EXPECT_EQ(sumCounts(agent->err(), "Dropped ", staleLine), 3 + kCap - capped);
  EXPECT_EQ(sumCounts(agent->err(), "Cleaned up ", " old synced attacks"), 2);
  EXPECT_EQ(count("id = 'recent-synced'"), 1);
  EXPECT_EQ(count("synced = 0"), capped);

  std::set<std::string> outageIDs;
  for (const auto& [id, row] : storedRows()) {
    if (row.Synced == 0) outageIDs.insert(id);
  }
  EXPECT_EQ(outageIDs.size(), static_cast<std::size_t>(capped));
  EXPECT_TRUE(banned(sourceAddress(0)));
  EXPECT_TRUE(banned(sourceAddress(2 * kWave - 1)));
  const long outageMs = msSince(outage);

  ASSERT_NO_FATAL_FAILURE(restartSimulator(port));
  const auto back = Clock::now();
  EXPECT_TRUE(waitDraining(
      *agent, [&] { return undelivered(outageIDs).empty(); }, 180s))
      << undelivered(outageIDs).size() << " not delivered\n"
      << agent->err();
  const long deliveredMs = msSince(back);

  std::printf(
      "[figures] outage: outage_ms=%ld sync_period_ms=1000 records_waiting=%ld "
      "cap_drops=%ld stale_drops=%ld old_synced_drops=%ld lost=%zu "
      "delivered_after_return_ms=%ld\n",
      outageMs, capped, sumCounts(agent->err(), "Dropped ", capLine),
      sumCounts(agent->err(), "Dropped ", staleLine),
      sumCounts(agent->err(), "Cleaned up ", " old synced attacks"),
      static_cast<std::size_t>(capped) - outageIDs.size(), deliveredMs);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait().ExitStatus, 0);
}

// 20,000 connection attempts from distinct sources: 1,000 held by the tarpit fill every slot,
// the other 19,000 are shed at once while the agent's control plane and loopback still answer;
// its memory stays bounded, and once the holders leave the other ports serve again.
TEST_F(FaultFloodTest, ConnectionFloodIsShedBeyondTheSlots) {
  // Room for the attacker's 1,200 held sockets (and, inherited, the agent's 1,000).
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = std::max<rlim_t>(nofile.rlim_cur, 8192);
  nofile.rlim_max = std::max(nofile.rlim_max, nofile.rlim_cur);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &nofile), 0) << std::strerror(errno);

  ASSERT_NO_FATAL_FAILURE(enrol());
  // The tarpit holds a silent peer for hours: the slots stay taken as long as the test wants.
  {
    std::string cfg = readFile(configDir() / "config.yaml");
    const std::string off = "tarpit:\n    enabled: false\n    delay: 0s\n";
    ASSERT_NE(cfg.find(off), std::string::npos) << cfg;
    cfg.replace(cfg.find(off), off.size(), "tarpit:\n    enabled: true\n    delay: 1s\n");
    std::ofstream(configDir() / "config.yaml", std::ios::trunc) << cfg;
  }
  // Under AddressSanitizer freed memory waits in a quarantine of 256 MB: keep it small, so that
  // the resident size measures what the agent holds, not what it freed.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asanOptions = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  asanOptions += "quarantine_size_mb=16";
  auto agent = boot({{"ASAN_OPTIONS", asanOptions}}, "enabled (delay: 1s)");
  ASSERT_FALSE(HasFailure());
  const int pid = agent->pid();
  const long rssStart = rssKB(pid);

  constexpr int kSlots = 1000;
  constexpr int kHolders = kSlots + 200;
  constexpr int kAttempts = 20000;
  const auto holders = floodNow({.Count = kHolders, .Window = 256, .HoldServed = true});
  EXPECT_EQ(holders.Held.size(), static_cast<std::size_t>(kSlots)) << describe(holders);
  EXPECT_EQ(holders.Shed, kHolders - kSlots) << describe(holders);

  auto run = startFlood({.FirstSource = kHolders,
                         .Count = kAttempts - kHolders,
                         .Window = 256,
                         .Payload = "x\r\n",
                         // A starved agent may take many seconds to reach the end of its
                         // accept queue; each attempt waits for that, not only the flood.
                         .PerConnection = 60s,
                         .Limit = 180s});
  long rssPeak = rssStart;
  bool loopbackAnswered = false;
  bool controlAnswered = false;
  while (!run->done()) {
    (void)agent->WaitForOutput(kNever, 50ms);
    rssPeak = std::max(rssPeak, rssKB(pid));
    if (!loopbackAnswered) loopbackAnswered = listening(6379);
    if (!controlAnswered) {
      controlAnswered = pushForAnswer("report_ports", {{"request_id", "r-flood"}}).has_value();
    }
  }
  const FloodResult shed = run->join();
  rssPeak = std::max(rssPeak, rssKB(pid));
  EXPECT_EQ(shed.SetupErrors, 0) << describe(shed);
  EXPECT_EQ(shed.Attempted, kAttempts - kHolders) << describe(shed);
  // Every slot was taken: nothing was served, each attempt was accepted and closed at once.
  EXPECT_EQ(shed.Served, 0) << describe(shed);
  EXPECT_EQ(shed.Shed, kAttempts - kHolders) << describe(shed);
  EXPECT_TRUE(loopbackAnswered);
  EXPECT_TRUE(controlAnswered);
  EXPECT_TRUE(alive(pid));

  // The holders leave: 1,000 records, and the ports serve again.
  const auto release = Clock::now();
  for (int fd : holders.Held) close(fd);
  EXPECT_TRUE(waitDraining(
      *agent, [&] { return fromPrefix() == kSlots; }, 120s))
      << fromPrefix();
  const long drainedMs = msSince(release);
  // A source of its own, past the tarpit's first byte: the banner is what answering means here.
  auto ssh = peer().Run([&] { return exchange(kHostV4, 22, "", 1500ms); });
  ASSERT_TRUE(ssh);
  EXPECT_TRUE(ssh->starts_with("SSH-")) << *ssh;
  const long rssEnd = rssKB(pid);
  // What the flood may leave behind: buffers and caches, not a share per attempt.
  EXPECT_LT(rssEnd - rssStart, 64 * 1024) << "kB";
  EXPECT_LT(rssPeak - rssStart, 128 * 1024) << "kB";

  std::printf(
      "[figures] connection flood: attempts=%d held=%zu shed_at_cap=%d shed_in_flood=%d "
      "served_in_flood=%d refused=%d flood_ms=%ld shed_per_s=%ld records_after_release=%lld "
      "release_to_stored_ms=%ld rss_start_kb=%ld rss_peak_kb=%ld rss_end_kb=%ld\n",
      holders.Attempted + shed.Attempted, holders.Held.size(), holders.Shed, shed.Shed, shed.Served,
      holders.Refused + shed.Refused, shed.ElapsedMs,
      shed.ElapsedMs > 0 ? shed.Shed * 1000L / shed.ElapsedMs : 0L,
      static_cast<long long>(fromPrefix()), drainedMs, rssStart, rssPeak, rssEnd);
  RecordProperty("rss_start_kb", static_cast<int>(rssStart));
  RecordProperty("rss_end_kb", static_cast<int>(rssEnd));

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait().ExitStatus, 0);
}

}  // namespace
}  // namespace mirelock::testing
