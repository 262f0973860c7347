// Ban throughput with the real kernel firewall: the whole run happens on a thread inside a
// fresh network namespace (removed at the end), so the host's own firewall is never touched.
//
//   Bulk ban:    100,000 distinct addresses (threat-feed style, 7-day timeout) through
//                BanManyWithDuration. Target: under 1 s, and the manager's cost on top of the
//                backend's own BanMany of the same kind of list (measured in the same run) at
//                most 25 %. One `nft -f` of the same elements is the outside baseline.
//   Single bans: distinct addresses through Manager::Ban, one after another, on an empty set and
//                on one that already holds 100,000 elements. Target: at least 5,000 per second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ban/manager.h"
#include "platform/nftables.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace mirelock::ban {
namespace {

using namespace std::chrono_literals;

// Distinct addresses spread over the whole space as a feed would list them: nine in ten IPv4
// (never loopback, which the manager would skip), one in ten IPv6.
std::vector<std::string> feedAddresses(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  out.reserve(n);
  std::uint32_t v4 = rng() | 0x01000000u;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 10 == 9) {
      out.push_back(fmt::format("2001:db8:{:x}:{:x}:{:x}::{:x}", rng() & 0xffff, rng() & 0xffff,
                                i >> 16, i & 0xffff));
      continue;
    }
    v4 += 2654435761u;  // a full-period step: never repeats within 2^32
    std::uint32_t a = v4;
    if ((a >> 24) == 127 || (a >> 24) == 0) a ^= 0x40000000u;
    out.push_back(fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255));
  }
  return out;
}

// The best time of each bulk benchmark's iterations (the least disturbed on a shared machine),
// for the ratios printed at the end.
std::map<std::string, double> bestSeconds;
void record(const std::string& name, std::chrono::steady_clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  auto [it, inserted] = bestSeconds.emplace(name, s);
  if (!inserted) it->second = std::min(it->second, s);
}

void flushSets() {
  auto nft = platform::NftSession::Open();
  if (nft) (void)(*nft)->Run("flush set inet mirelock ban4\nflush set inet mirelock ban6");
}

std::unique_ptr<Manager> newManager(benchmark::State& state) {
  auto m = Manager::NewManagerWithBackend(24h, "nftables");
  if (!m) {
    state.SkipWithError(m.error().what());
    return nullptr;
  }
  return std::move(*m);
}

void BM_BulkBan(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::uint32_t seed = 1;
  for (auto _ : state) {
    state.PauseTiming();
    flushSets();
    auto m = newManager(state);
    if (!m) return;
    const auto ips = feedAddresses(n, seed++);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const auto results = m->BanManyWithDuration(ips, DurationThreatFeed, "threat feed");
    record("manager", std::chrono::steady_clock::now() - t0);
    state.PauseTiming();
    for (const auto& r : results) {
      if (!r) {
        state.SkipWithError(r.error().what());
        return;
      }
    }
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_BulkBan)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The backend alone, without the manager's checks and cache: what the firewall side costs.
void BM_BulkBanBackendOnly(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::uint32_t seed = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    flushSets();
    auto b = NewNftablesBackend();
    if (!b) {
      state.SkipWithError(b.error().what());
      return;
    }
    const auto ips = feedAddresses(n, seed++);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const auto results = (*b)->BanMany(ips, DurationThreatFeed, "threat feed");
    record("backend", std::chrono::steady_clock::now() - t0);
    benchmark::DoNotOptimize(results.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_BulkBanBackendOnly)
    ->Arg(100000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The manager's own work for the same kind of list, on a backend that accepts everything at
// once: what BM_BulkBan costs beyond BM_BulkBanBackendOnly, without the firewall's noise.
class AcceptAllBackend final : public Backend {
 public:
  core::Status Ban(const std::string&, Duration, const std::string&) override { return {}; }
  std::vector<core::Status> BanMany(std::span<const std::string> ips, Duration,
                                    const std::string&) override {
    return std::vector<core::Status>(ips.size());
  }
  core::Result<bool> IsBanned(const std::string&) override { return false; }
  core::Result<std::vector<std::string>> ListBanned() override {
    return std::vector<std::string>{};
  }
  core::Status Unban(const std::string&) override { return {}; }
  std::string Name() const override { return "accept-all"; }
};

void BM_BulkBanManagerOnly(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::uint32_t seed = 3000;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = Manager::New(24h, std::make_unique<AcceptAllBackend>(), Cache::NewCacheWithPath(""));
    const auto ips = feedAddresses(n, seed++);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const auto results = m->BanManyWithDuration(ips, DurationThreatFeed, "threat feed");
    record("manager only", std::chrono::steady_clock::now() - t0);
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_BulkBanManagerOnly)
    ->Arg(100000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same elements through the nft program reading one file: the kernel's and libnftables'
// share, without our process.
void BM_BulkBanNftFile(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::uint32_t seed = 2000;
  mirelock::testing::TempDir dir;
  const std::string file = (dir / "elements.nft").string();
  for (auto _ : state) {
    state.PauseTiming();
    flushSets();
    {
      auto b = NewNftablesBackend();  // the table, as the first ban would make it
      if (!b || !(*b)->Ban("192.0.2.1", 1h, "setup") || !(*b)->Unban("192.0.2.1")) {
        state.SkipWithError("cannot set up the table");
        return;
      }
    }
    const auto ips = feedAddresses(n, seed++);
    std::string v4, v6;
    for (const auto& ip : ips) {
      std::string& list = ip.find(':') == std::string::npos ? v4 : v6;
      if (!list.empty()) list += ", ";
      list += ip + " timeout 7d";
    }
    std::ofstream(file) << "create element inet mirelock ban4 { " << v4 << " }\n"
                        << "create element inet mirelock ban6 { " << v6 << " }\n";
    const std::string cmd = "nft -f " + file;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    record("nft", std::chrono::steady_clock::now() - t0);
    if (rc != 0) {
      state.SkipWithError("nft -f failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_BulkBanNftFile)
    ->Arg(100000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SingleBans(benchmark::State& state) {
  flushSets();
  auto m = newManager(state);
  if (!m) return;
  if (state.range(0) > 0) {
    const auto prefill = feedAddresses(static_cast<std::size_t>(state.range(0)), 99);
    (void)m->BanManyWithDuration(prefill, DurationThreatFeed, "prefill");
  }
  // Addresses disjoint from the prefill (a different stream).
  const auto ips = feedAddresses(200000, 7);
  std::size_t i = 0;
  for (auto _ : state) {
    if (auto s = m->Ban(ips[i++ % ips.size()], "honeypot"); !s) {
      state.SkipWithError(s.error().what());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  m.reset();
  flushSets();
}
BENCHMARK(BM_SingleBans)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace mirelock::ban

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  using mirelock::testing::NetNs;
  if (!NetNs::Available()) {
    std::fprintf(stderr, "bench_ban skipped: %s\n", NetNs::UnavailableReason().c_str());
    return 0;
  }
  auto ns = NetNs::Create();
  if (!ns) {
    std::fprintf(stderr, "bench_ban: %s\n", ns.error().what());
    return 1;
  }
  (*ns)->Run([] { benchmark::RunSpecifiedBenchmarks(); });
  benchmark::Shutdown();
  using mirelock::ban::bestSeconds;
  if (bestSeconds.contains("manager") && bestSeconds.contains("backend")) {
    const double m = bestSeconds["manager"], b = bestSeconds["backend"];
    std::printf(
        "bulk ban of 100,000: manager %.3f s, backend alone %.3f s: manager's cost %+.1f %%\n", m,
        b, (m / b - 1) * 100);
    if (bestSeconds.contains("manager only")) {
      std::printf(
          "the manager's own work on a backend that does nothing: %.3f s, %.1f %% of the "
          "backend alone\n",
          bestSeconds["manager only"], bestSeconds["manager only"] / b * 100);
    }
    if (bestSeconds.contains("nft")) {
      const double n = bestSeconds["nft"];
      std::printf("nft -f of the same elements %.3f s: manager / nft %.2f, backend / nft %.2f\n", n,
                  m / n, b / n);
    }
  }
  return 0;
}
