// Median time of Client::SendBatch with 100 realistic attacks against a loopback receiver that
// accepts them (202), and, as the baseline, a bare POST of the same body through the same
// transport. The two are interleaved so that both see the same machine load.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "attack/attack_json.h"
#include "cloud/client.h"
#include "core/context.h"
#include "net/http.h"
#include "realistic_attack.h"
#include "support/http_server.h"
#include "token/token.h"

namespace {

using namespace std::chrono_literals;
using mirelock::cloud::Attack;
using mirelock::testing::HttpServer;
using Clock = std::chrono::steady_clock;

using mirelock::bench::realisticAttack;

// The vector is taken by value, so sorting leaves the caller's vector unchanged. For an even count
// this returns the upper middle: 300 values give index 150. v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
// Nearest rank without interpolation: p = 0.9 over 300 values gives index 270. The min keeps p =
// 1.0 on the last element.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 300;
  HttpServer server;
  // Both paths answer 202, which is the status that the loop's failure check expects.
  server.Reply("POST", "/v1/agent/attacks", 202);
  server.Reply("POST", "/baseline", 202);

  auto transport = mirelock::net::NewCurlTransport();
  mirelock::cloud::ClientSettings settings;
  settings.Debug = false;
  settings.Failover.Receivers = std::vector<mirelock::cloud::ReceiverInfo>{};
  // The token carries the same secret that the baseline request sends as its bearer header, so
  // both requests present the same credential.
  mirelock::cloud::Client client(
      mirelock::token::NewFromSecret("bench-secret", server.url(), server.url()), transport,
      settings);
  client.SetAgentID("bench-agent");
  // It shares the transport with the cloud client, so the gap between the two timings is the
  // client's own work.
  mirelock::net::Client bare(30s, transport);

  std::vector<Attack> batch;
  // Indexes 0 to 99 give the records different source addresses and ports.
  for (int i = 0; i < 100; ++i) batch.push_back(realisticAttack(i));
  // The baseline body: what SendBatch encodes, built once outside the timing.
  nlohmann::ordered_json j;
  // ordered_json keeps agent_id before attacks, in insertion order.
  j["agent_id"] = "bench-agent";
  j["attacks"] = nlohmann::ordered_json::array();
  for (const auto& a : batch) j["attacks"].push_back(mirelock::attack::AttackToJSON(a));
  const std::string body = j.dump();

  const mirelock::core::Context ctx;
  std::vector<double> batchUs, bareUs;
  // Ten extra rounds warm up connections and caches and are discarded.
  for (int i = 0; i < iterations + 10; ++i) {
    auto t0 = Clock::now();
    auto st = client.SendBatch(ctx, batch);
    auto t1 = Clock::now();
    auto resp = bare.Post(ctx, server.url() + "/baseline", "application/json", body,
                          {{"Authorization", "Bearer bench-secret"}});
    auto t2 = Clock::now();
    // A failure aborts the whole run with exit code 1, even during warm-up.
    if (!st || !resp || resp->Status != 202) {
      std::fprintf(stderr, "request failed\n");
      return 1;
    }
    if (i < 10) continue;  // warm-up
    batchUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bareUs.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const double mb = median(batchUs), mr = median(bareUs);
  std::printf("100-attack batch, body %zu bytes, %d iterations over loopback\n", body.size(),
              iterations);
  std::printf("  SendBatch (encode + POST + 202):  median %8.1f us  p90 %8.1f us\n", mb,
              percentile(batchUs, 0.9));
  std::printf("  baseline bare POST of same body:  median %8.1f us  p90 %8.1f us\n", mr,
              percentile(bareUs, 0.9));
  // Above 1 means SendBatch is slower. For example, medians of 900 and 600 µs print 1.50.
  std::printf("  ratio SendBatch / baseline:       %.2f\n", mb / mr);
  return 0;
}
