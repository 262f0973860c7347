// Ban throughput with the real kernel firewall: the whole run happens on a thread inside a
// fresh network namespace (removed at the end), so the host's own firewall is never touched.
//
//   Bulk ban:    100,000 distinct addresses (threat-feed style, 7-day timeout) through
//                BanManyWithDuration. Target: under 1 s.
//   Single bans: distinct addresses through Manager::Ban, one after another, on an empty set and
//                on one that already holds 100,000 elements. Target: at least 5,000 per second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ban/manager.h"
#include "platform/nftables.h"
#include "support/netns.h"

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
    const auto results = m->BanManyWithDuration(ips, DurationThreatFeed, "threat feed");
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
    const auto results = (*b)->BanMany(ips, DurationThreatFeed, "threat feed");
    benchmark::DoNotOptimize(results.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_BulkBanBackendOnly)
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
  return 0;
}
