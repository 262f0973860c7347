// `mirelock threats sync` of a 100,000-entry feed, timed as a whole process (start, fetch,
// decode, one firewall transaction, status file, exit). Everything happens inside a fresh
// network namespace that is removed at the end: the simulator listens on its loopback and the
// nftables sets are its own, so the host's firewall is never touched.
//
// Target: under 3 s. Baselines measured in the same run: `nft -f` of the same elements (the
// kernel's and libnftables' share alone), and one nft process per address, timed over a sample
// and scaled to the feed.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "platform_sim.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mirelock::testing::NetNs;

constexpr std::size_t kEntries = 100000;
constexpr int kRuns = 3;
constexpr int kPerProcessSample = 200;

// Distinct addresses as a feed lists them: nine in ten IPv4 (never loopback), one in ten IPv6.
std::vector<std::string> feedAddresses(std::size_t n) {
  std::mt19937 rng(7);
  std::vector<std::string> out;
  out.reserve(n);
  std::uint32_t v4 = rng() | 0x01000000u;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 10 == 9) {
      out.push_back(fmt::format("2001:db8:{:x}::{:x}:{:x}", rng() & 0xffff, i >> 16, i & 0xffff));
      continue;
    }
    v4 += 2654435761u;  // full period: no repeats
    std::uint32_t a = v4;
    if ((a >> 24) == 127 || (a >> 24) == 0) a ^= 0x40000000u;
    out.push_back(fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255));
  }
  return out;
}

// Every entry passes the feed's limits, with the spread of scores and flags a real feed has.
std::string feedBody(const std::vector<std::string>& ips) {
  std::mt19937 rng(11);
  nlohmann::json feed = nlohmann::json::array();
  const char* types[] = {"ssh_bruteforce", "scanner", "exploit", "credential_stuffing"};
  for (const auto& ip : ips) {
    feed.push_back({{"ip", ip},
                    {"threat_score", 50 + static_cast<double>(rng() % 500) / 10},
                    {"confidence", 0.7 + static_cast<double>(rng() % 30) / 100},
                    {"attack_types", nlohmann::json::array({types[rng() % 4]})},
                    {"is_botnet", rng() % 3 == 0},
                    {"is_scanner", rng() % 2 == 0}});
  }
  return feed.dump();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool flush(NetNs& ns) {
  auto r = ns.Exec("nft", {"flush set inet mirelock ban4; flush set inet mirelock ban6"});
  return r && r->Ok();
}

int run() {
  if (!NetNs::Available()) {
    std::printf("bench_threats: skipped: %s\n", NetNs::UnavailableReason().c_str());
    return 0;
  }
  auto made = NetNs::Create();
  if (!made) {
    std::printf("bench_threats: cannot create a namespace: %s\n", made.error().what());
    return 1;
  }
  NetNs& ns = **made;

  const auto ips = feedAddresses(kEntries);
  const std::string body = feedBody(ips);
  mirelock::platformsim::Simulator sim;
  const auto started = ns.Run([&] { return sim.Start(); });
  if (!started) {
    std::printf("bench_threats: simulator: %s\n", started.error().what());
    return 1;
  }
  sim.SetResponse("GET", "/v1/agent/threat-feed", {.Status = 200, .Body = body});

  mirelock::testing::TempDir home;
  std::filesystem::create_directories(home.path() / "mirelock");
  std::ofstream(home.path() / "mirelock" / "config.yaml")
      << "cloud:\n    api_url: " << sim.BaseURL() << "\nban:\n    backend: nftables\n";
  std::ofstream(home.path() / "mirelock" / "secret") << "sim-secret";
  mirelock::testing::ScopedEnv xdg("XDG_CONFIG_HOME", home.path().string());
  mirelock::testing::ScopedEnv url("MIRELOCK_PLATFORM_URL", sim.BaseURL());

  std::printf("threats sync of %zu feed entries (%.1f MB body), nftables in namespace %s\n",
              kEntries, body.size() / 1e6, ns.name().c_str());
  std::vector<double> syncs;
  const std::string expected =
      fmt::format("Synced {} threat feed entries ({} applied, 0 failed)", kEntries, kEntries);
  for (int i = 0; i < kRuns; ++i) {
    if (i > 0 && !flush(ns)) {
      std::printf("bench_threats: cannot flush the sets\n");
      return 1;
    }
    const auto t0 = Clock::now();
    auto r = ns.Exec(MIRELOCK_BINARY, {"threats", "sync"});
    const double s = seconds(Clock::now() - t0);
    if (!r || !r->Ok() || r->Output.find(expected) == std::string::npos) {
      std::printf("bench_threats: threats sync failed: %s%s\n", r ? r->Output.c_str() : "",
                  r ? r->ErrorOutput.c_str() : made.error().what());
      return 1;
    }
    syncs.push_back(s);
    std::printf("  run %d: %.3f s\n", i + 1, s);
  }

  // The same elements through one nft process reading one file.
  mirelock::testing::TempDir dir;
  const std::string file = (dir / "elements.nft").string();
  {
    std::string v4, v6;
    for (const auto& ip : ips) {
      std::string& list = ip.find(':') == std::string::npos ? v4 : v6;
      if (!list.empty()) list += ", ";
      list += ip + " timeout 7d";
    }
    std::ofstream(file) << "add element inet mirelock ban4 { " << v4 << " }\n"
                        << "add element inet mirelock ban6 { " << v6 << " }\n";
  }
  std::vector<double> nftFile;
  for (int i = 0; i < kRuns; ++i) {
    if (!flush(ns)) return 1;
    const auto t0 = Clock::now();
    auto r = ns.Exec("nft", {"-f", file});
    const double s = seconds(Clock::now() - t0);
    if (!r || !r->Ok()) {
      std::printf("bench_threats: nft -f failed: %s\n", r ? r->ErrorOutput.c_str() : "");
      return 1;
    }
    nftFile.push_back(s);
  }

  // One process per address, over a sample.
  if (!flush(ns)) return 1;
  const auto t0 = Clock::now();
  for (int i = 0; i < kPerProcessSample; ++i) {
    const char* set = ips[i].find(':') == std::string::npos ? "ban4" : "ban6";
    auto r = ns.Exec(
        "nft", {fmt::format("add element inet mirelock {} {{ {} timeout 7d }}", set, ips[i])});
    if (!r || !r->Ok()) {
      std::printf("bench_threats: nft add element failed\n");
      return 1;
    }
  }
  const double perProcess = seconds(Clock::now() - t0) / kPerProcessSample;

  const double best = *std::min_element(syncs.begin(), syncs.end());
  const double bestNft = *std::min_element(nftFile.begin(), nftFile.end());
  std::printf("threats sync (whole process), best of %d: %.3f s (target < 3 s: %s)\n", kRuns, best,
              best < 3.0 ? "met" : "MISSED");
  std::printf("baseline nft -f of the same elements, best of %d: %.3f s; ratio %.2f\n", kRuns,
              bestNft, best / bestNft);
  std::printf(
      "baseline one nft process per address: %.2f ms each, %.0f s for the feed; "
      "ratio %.4f\n",
      perProcess * 1e3, perProcess * kEntries, best / (perProcess * kEntries));
  sim.Stop();
  return best < 3.0 ? 0 : 1;
}

}  // namespace

int main() { return run(); }
