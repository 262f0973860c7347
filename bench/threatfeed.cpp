// The platform's threat feed applied by the agent with the real kernel firewall: a 100,000-entry
// feed served by the platform simulator on loopback, fetched, decoded and filtered by
// Agent::fetchAndApplyThreatFeed and banned through the ban manager into nftables inside a
// network namespace the benchmark creates and removes (the host's own firewall is never
// touched). Target: under 3 s per feed.
//
// Baseline, measured in the same run and the same namespace: one `nft -f` of exactly the
// addresses the agent banned, with the same 7-day timeout. Rounds alternate agent and baseline,
// each on emptied sets and (for the agent) an empty ban cache, so both see the same load.
//
//   bench_threatfeed [entries = 100000] [rounds = 3]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "ban/backend.h"
#include "ban/manager.h"
#include "config/config.h"
#include "config/endpoints.h"
#include "config/shared.h"
#include "core/context.h"
#include "core/log.h"
#include "firewall/backend.h"
#include "hostaddr/hostaddr.h"
#include "net/http.h"
#include "platform/nftables.h"
#include "platform_sim.h"
#include "support/netns.h"
#include "support/temp_dir.h"
#include "token/token.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace ml = mirelock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Feed {
  std::string Body;
  std::vector<std::string> V4, V6;  // the entries that pass the agent's limits
};

// A feed as the platform lists one: distinct addresses over the whole space (one in ten IPv6),
// scores and confidences spread so that reasons differ, and roughly one entry in six below a
// limit (confidence under 0.7 or score under 50).
Feed makeFeed(std::size_t n) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> score(45, 100), conf(0.67, 1.0);
  Feed f;
  json list = json::array();
  std::uint32_t v4 = 0x0b000001u;
  for (std::size_t i = 0; i < n; ++i) {
    std::string ip;
    const bool six = i % 10 == 9;
    if (six) {
      ip = fmt::format("2001:db8:{:x}:{:x}::{:x}", rng() & 0xffff, i >> 16, i & 0xffff);
    } else {
      v4 += 2654435761u;  // a full-period step: no repeats
      std::uint32_t a = v4;
      if ((a >> 24) == 127 || (a >> 24) == 0) a ^= 0x40000000u;
      ip = fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    }
    const double s = std::round(score(rng) * 10) / 10, c = std::round(conf(rng) * 100) / 100;
    list.push_back({{"ip", ip},
                    {"threat_score", s},
                    {"confidence", c},
                    {"attack_types", {"ssh_bruteforce", "port_scan"}},
                    {"is_botnet", rng() % 3 == 0},
                    {"is_scanner", rng() % 2 == 0}});
    if (s >= 50 && c >= 0.7) (six ? f.V6 : f.V4).push_back(ip);
  }
  f.Body = list.dump();
  return f;
}

// Minimal rules backend: the benchmark adds no managed rules.
class NoRules final : public ml::firewall::Backend {
 public:
  ml::core::Status AddRule(const ml::firewall::Rule&) override { return {}; }
  ml::core::Status Cleanup() override { return {}; }
  ml::core::Result<int> DeduplicateRules() override { return 0; }
  ml::core::Status Init() override { return {}; }
  ml::core::Result<std::vector<ml::firewall::Rule>> ListRules() override {
    return std::vector<ml::firewall::Rule>{};
  }
  ml::core::Status RemoveRule(const std::string&) override { return {}; }
  ml::core::Status UpdateRule(const ml::firewall::Rule&) override { return {}; }
};

void flushSets(ml::testing::NetNs& ns) {
  ns.Run([] {
    if (auto nft = ml::platform::NftSession::Open()) {
      (void)(*nft)->Run("flush set inet mirelock ban4");
      (void)(*nft)->Run("flush set inet mirelock ban6");
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t entries = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (!ml::testing::NetNs::Available()) {
    std::printf("bench_threatfeed: skipped: %s\n", ml::testing::NetNs::UnavailableReason().c_str());
    return 0;
  }
  auto ns = ml::testing::NetNs::Create();
  if (!ns) {
    std::fprintf(stderr, "bench_threatfeed: %s\n", ns.error().what());
    return 1;
  }
  ml::testing::TempConfigDir configDir;

  ml::platformsim::Simulator sim;
  if (auto st = sim.Start(); !st) {
    std::fprintf(stderr, "bench_threatfeed: simulator: %s\n", st.error().what());
    return 1;
  }
  const std::string base = sim.BaseURL();
  ml::testing::ScopedEnv platformEnv(std::string(ml::config::kPlatformURLEnv), base);
  const Feed feed = makeFeed(entries);
  const std::size_t eligible = feed.V4.size() + feed.V6.size();
  sim.SetResponse("GET", "/v1/agent/threat-feed",
                  ml::platformsim::Override{.Status = 200, .Body = feed.Body});
  std::printf("threat feed: %zu entries (%.1f MB of JSON), %zu pass the limits\n", entries,
              feed.Body.size() / 1e6, eligible);

  // The baseline's input: the same addresses and timeout as one nft script.
  ml::testing::TempDir work;
  const auto script = work / "feed.nft";
  {
    std::ofstream out(script);
    for (const auto* set : {&feed.V4, &feed.V6}) {
      if (set->empty()) continue;
      out << "add element inet mirelock " << (set == &feed.V4 ? "ban4" : "ban6") << " { ";
      for (std::size_t i = 0; i < set->size(); ++i) {
        out << (i ? ", " : "") << (*set)[i] << " timeout 7d";
      }
      out << " }\n";
    }
  }

  std::vector<double> agentMs, fetchMs, nftMs;
  bool allBanned = true;
  for (int r = 0; r < rounds; ++r) {
    flushSets(**ns);
    ml::testing::TempDir data;
    auto backend = (*ns)->Run([] { return ml::ban::NewNftablesBackend(); });
    if (!backend) {
      std::fprintf(stderr, "bench_threatfeed: %s\n", backend.error().what());
      return 1;
    }
    auto holder = std::make_shared<std::unique_ptr<ml::ban::Backend>>(std::move(*backend));

    ml::config::Config c = ml::config::Default();
    c.Ban.Backend = "nftables";
    c.Cloud.APIURL = base;
    ml::agent::Config cfg;
    cfg.Version = "1.87";
    cfg.Token = ml::token::NewFromSecret("sim-secret", base, base + "/receivers/eu02");
    cfg.AppConfig = std::make_shared<ml::config::Shared>(
        c, [](const ml::core::Context&, const std::function<void(ml::config::Config&)>&) {
          return ml::core::Status{};
        });
    cfg.DataDir = (data / "data").string();
    ml::agent::Options o;
    o.Transport = ml::net::NewCurlTransport();
    o.EchoServices = ml::hostaddr::EchoServices(ml::config::EndpointsForBase(base));
    o.BanBackend = [holder] { return std::move(*holder); };
    o.FirewallBackend = [] { return std::make_unique<NoRules>(); };
    auto made = ml::agent::Agent::New(std::move(cfg), std::move(o));
    if (!made) {
      std::fprintf(stderr, "bench_threatfeed: %s\n", made.error().what());
      return 1;
    }
    auto& agent = **made;

    const auto f0 = Clock::now();
    auto fetched = agent.CloudClient().GetThreatFeed(ml::core::Context(), {});
    const auto f1 = Clock::now();
    if (!fetched || fetched->size() != entries) {
      std::fprintf(stderr, "bench_threatfeed: fetch failed\n");
      return 1;
    }
    fetchMs.push_back(ms(f1 - f0));

    const auto t0 = Clock::now();
    agent.fetchAndApplyThreatFeed(ml::core::Context());
    const auto t1 = Clock::now();
    agentMs.push_back(ms(t1 - t0));
    auto listed = agent.Bans().ListBanned();
    const std::size_t inKernel = listed ? listed->size() : 0;
    allBanned = allBanned && agent.TotalBans() == static_cast<std::int64_t>(eligible) &&
                inKernel == eligible;
    made->reset();

    flushSets(**ns);
    const auto b0 = Clock::now();
    auto ran = (*ns)->Exec("nft", {"-f", script.string()});
    const auto b1 = Clock::now();
    if (!ran || ran->ExitStatus != 0) {
      std::fprintf(stderr, "bench_threatfeed: nft -f failed\n");
      return 1;
    }
    nftMs.push_back(ms(b1 - b0));
    std::printf(
        "round %d: agent %.0f ms (fetch and decode alone %.0f ms), %zu in the kernel sets; "
        "nft -f baseline %.0f ms; ratio %.2f\n",
        r + 1, agentMs.back(), fetchMs.back(), inKernel, nftMs.back(),
        agentMs.back() / nftMs.back());
  }
  const double bestAgent = *std::min_element(agentMs.begin(), agentMs.end());
  const double bestNft = *std::min_element(nftMs.begin(), nftMs.end());
  const double bestFetch = *std::min_element(fetchMs.begin(), fetchMs.end());
  std::printf(
      "best: agent %.0f ms (fetch and decode %.0f ms), nft -f baseline %.0f ms, ratio %.2f\n",
      bestAgent, bestFetch, bestNft, bestAgent / bestNft);
  std::printf("target: under 3000 ms per %zu-entry feed: %s%s\n", entries,
              bestAgent < 3000 ? "met" : "NOT met",
              allBanned ? "" : " (but not every eligible address was banned)");
  return allBanned ? 0 : 1;
}
