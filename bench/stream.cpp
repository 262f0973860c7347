// The stream's attack path end to end: StreamClient::SendAttack of realistic records over
// loopback TLS with permessage-deflate to the platform simulator, which answers every attack
// with an attack_ack naming it. Figures: messages/s sustained from one sender, and the time from a
// send to its attack_ack back at the client (median, p99), loaded and one at a time. Baseline,
// measured in the same run against the same server: raw net::WebSocket writes of the very same
// message bytes (no encoding, no log line) with a reader draining the acks, once with the
// transport's compression level and once with zlib level 8 (the library's default, which the
// transport used before). Rounds alternate so all see the same machine load; on a shared
// machine use many short rounds. SendAttack (and the raw Write) return once the message is
// queued on the connection, so msg/s is the sender's rate; the rate at which acks come back
// (messages / time to the last ack) is printed beside it, and is bounded by the simulator,
// which shares the machine.
//
//   bench_stream [messages per round = 50000] [rounds = 3]
#include "cloud/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "attack/attack_json.h"
#include "core/context.h"
#include "net/io_runtime.h"
#include "net/websocket.h"
#include "platform_sim.h"
#include "realistic_attack.h"
#include "support/null_commands.h"
#include "token/token.h"

namespace {

using namespace std::chrono_literals;
using mirelock::attack::Attack;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

using mirelock::bench::realisticAttack;

// The bytes SendAttack writes for `a`.
std::string envelope(const Attack& a, const std::string& agentID) {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["agent_id"] = agentID;
  mirelock::attack::AppendAttackJSON(a, data);
  nlohmann::ordered_json env = {{"type", "attack"}, {"data", data}};
  return env.dump();
}

struct Figures {
  double SendSeconds = 0;  // from the first send to the return of the last
  double AckSeconds = 0;   // from the first send to the last ack
  std::vector<double> LatencyUs;
  double perSecond() const { return LatencyUs.size() / SendSeconds; }
};

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// Send times and ack times of one run, indexed by record.
struct Run {
  explicit Run(const std::vector<Attack>& attacks) : Sent(attacks.size()), Acked(attacks.size()) {
    for (std::size_t i = 0; i < attacks.size(); ++i) Index[attacks[i].ID] = i;
  }
  void Ack(const json& ids) {
    const auto now = Clock::now();
    for (const auto& id : ids) {
      auto it = Index.find(id.get<std::string>());
      if (it != Index.end()) Acked[it->second] = now;
    }
    Count.fetch_add(ids.size(), std::memory_order_release);
  }
  bool WaitAll(std::size_t n, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Count.load(std::memory_order_acquire) < n) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(200us);
    }
    return true;
  }
  Figures Result(Clock::time_point start, Clock::time_point sendEnd) {
    Figures f;
    f.SendSeconds = std::chrono::duration<double>(sendEnd - start).count();
    Clock::time_point last = start;
    for (std::size_t i = 0; i < Sent.size(); ++i) {
      f.LatencyUs.push_back(std::chrono::duration<double, std::micro>(Acked[i] - Sent[i]).count());
      last = std::max(last, Acked[i]);
    }
    f.AckSeconds = std::chrono::duration<double>(last - start).count();
    return f;
  }
  std::unordered_map<std::string, std::size_t> Index;
  std::vector<Clock::time_point> Sent, Acked;
  std::atomic<std::size_t> Count{0};
};

void print(const char* what, const Figures& f) {
  std::printf(
      "  %-28s %9.0f msg/s  (all acked after %.3f s)  ack latency median %8.1f us  p99 %9.1f us\n",
      what, f.perSecond(), f.AckSeconds, pct(f.LatencyUs, 0.5), pct(f.LatencyUs, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  constexpr int kPaced = 2000;

  mirelock::platformsim::Options so;
  so.TLS = true;
  so.Secret = "bench-secret";
  mirelock::platformsim::Simulator server(so);
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "simulator: %s\n", st.error().text().c_str());
    return 1;
  }
  const std::string base = server.BaseURL();
  mirelock::net::IoRuntime runtime(2);

  // Every [WS] >>> SEND line is written as in the product, but to /dev/null: the figures go to
  // stdout.
  std::fflush(stderr);
  const int savedErr = ::dup(2);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 2);

  auto makeAttacks = [&](int count) {
    std::vector<Attack> v;
    v.reserve(count);
    for (int i = 0; i < count; ++i) v.push_back(realisticAttack(i));
    return v;
  };

  std::vector<Figures> streamRuns, rawRuns, streamPaced, rawPaced, rawLevel8Runs;
  std::size_t messageBytes = 0;
  bool compressed = false;

  for (int round = 0; round < rounds; ++round) {
    // The stream client.
    for (int paced = 0; paced < 2; ++paced) {
      const int count = paced ? kPaced : n;
      auto attacks = makeAttacks(count);
      Run run(attacks);
      mirelock::cloud::StreamSettings ss;
      ss.TLSCAPEM = server.TlsCaPem();
      ss.CAPublicKey = "";
      mirelock::cloud::StreamClient client(
          runtime, mirelock::token::NewFromSecret("bench-secret", base, base), ss);
      client.SetAgentID("bench-agent");
      struct Acks : mirelock::testing::NullCommands {
        Run& R;
        explicit Acks(Run& r) : R(r) {}
        void onAttackAck(const std::vector<std::string>& ids) override { R.Ack(json(ids)); }
      } acks(run);
      client.SetCommandHandler(&acks);
      if (auto st = client.Connect(mirelock::core::Context()); !st) {
        ::dup2(savedErr, 2);
        std::fprintf(stderr, "connect: %s\n", st.error().text().c_str());
        return 1;
      }
      std::jthread listen([&](std::stop_token t) { client.Listen(mirelock::core::Context(t)); });
      const mirelock::core::Context ctx;
      const auto start = Clock::now();
      for (int i = 0; i < count; ++i) {
        run.Sent[i] = Clock::now();
        if (auto st = client.SendAttack(ctx, attacks[i]); !st) {
          ::dup2(savedErr, 2);
          std::fprintf(stderr, "send: %s\n", st.error().text().c_str());
          return 1;
        }
        if (paced && !run.WaitAll(i + 1, 30s)) return 1;
      }
      const auto sendEnd = Clock::now();
      if (!run.WaitAll(count, 60s)) {
        ::dup2(savedErr, 2);
        std::fprintf(stderr, "not every attack was acknowledged\n");
        return 1;
      }
      (paced ? streamPaced : streamRuns).push_back(run.Result(start, sendEnd));
      server.ClearArrivals();  // the simulator keeps everything; the next run needs none of it
      listen.request_stop();
      (void)client.Close();
    }

    // Baseline: the same bytes through the bare WebSocket client; the third run compresses at
    // the library's default level 8, as the transport did before it chose level 1.
    for (int variant = 0; variant < 3; ++variant) {
      const bool paced = variant == 1;
      const int count = paced ? kPaced : n;
      auto attacks = makeAttacks(count);
      std::vector<std::string> texts;
      texts.reserve(count);
      for (const auto& a : attacks) texts.push_back(envelope(a, "bench-agent"));
      messageBytes = texts[0].size();
      Run run(attacks);
      mirelock::net::WebSocketOptions wo;
      wo.Headers.Add("Authorization", "Bearer bench-secret");
      wo.CAPEM = server.TlsCaPem();
      if (variant == 2) wo.CompressionLevel = 8;
      mirelock::net::WebSocket ws(runtime, wo);
      if (auto st = ws.Dial(mirelock::core::Context(), "wss" + base.substr(5) + "/v1/agent/stream");
          !st) {
        return 1;
      }
      compressed = ws.CompressionNegotiated();
      std::jthread reader([&](std::stop_token t) {
        const mirelock::core::Context rctx(t);
        while (auto m = ws.Read(rctx)) {
          json j = json::parse(m->Data, nullptr, false);
          if (j.is_object() && j.value("type", "") == "attack_ack") run.Ack(j["data"]["ids"]);
        }
      });
      const mirelock::core::Context ctx;
      const auto start = Clock::now();
      for (int i = 0; i < count; ++i) {
        run.Sent[i] = Clock::now();
        if (!ws.Write(ctx, texts[i])) return 1;
        if (paced && !run.WaitAll(i + 1, 30s)) return 1;
      }
      const auto sendEnd = Clock::now();
      if (!run.WaitAll(count, 60s)) return 1;
      (variant == 0 ? rawRuns
       : paced      ? rawPaced
                    : rawLevel8Runs)
          .push_back(run.Result(start, sendEnd));
      server.ClearArrivals();
      (void)ws.Close();
    }
  }
  ::dup2(savedErr, 2);

  std::printf(
      "stream attack path: %d realistic records per round (%zu bytes each as JSON), %d "
      "rounds, loopback TLS, permessage-deflate %s\n",
      n, messageBytes, rounds, compressed ? "negotiated" : "NOT negotiated");
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d\n", r + 1);
    print("SendAttack, one sender", streamRuns[r]);
    print("baseline raw writes", rawRuns[r]);
    print("raw writes, zlib level 8", rawLevel8Runs[r]);
    print("SendAttack, one in flight", streamPaced[r]);
    print("baseline, one in flight", rawPaced[r]);
  }
  auto mid = [](std::vector<Figures> v, auto key) {
    std::vector<double> x;
    for (auto& f : v) x.push_back(key(f));
    return pct(x, 0.5);
  };
  auto rate = [](const Figures& f) { return f.perSecond(); };
  auto p50 = [](const Figures& f) { return pct(f.LatencyUs, 0.5); };
  auto p99 = [](const Figures& f) { return pct(f.LatencyUs, 0.99); };
  const double sRate = mid(streamRuns, rate), bRate = mid(rawRuns, rate),
               b8Rate = mid(rawLevel8Runs, rate);
  std::printf("median of rounds:\n");
  std::printf(
      "  throughput: SendAttack %.0f msg/s, baseline %.0f msg/s, ratio %.2f (target >= 20000 "
      "msg/s: %s)\n",
      sRate, bRate, sRate / bRate, sRate >= 20000 ? "met" : "NOT met");
  std::printf(
      "  raw writes at zlib level 8 (the transport before): %.0f msg/s; SendAttack / that %.2f\n",
      b8Rate, sRate / b8Rate);
  auto acked = [](const Figures& f) { return f.LatencyUs.size() / f.AckSeconds; };
  std::printf("  acknowledged: SendAttack %.0f msg/s, baseline %.0f msg/s, ratio %.2f\n",
              mid(streamRuns, acked), mid(rawRuns, acked),
              mid(streamRuns, acked) / mid(rawRuns, acked));
  std::printf(
      "  ack latency under load: median %.1f us (baseline %.1f, ratio %.2f), p99 %.1f us (baseline "
      "%.1f, ratio %.2f)\n",
      mid(streamRuns, p50), mid(rawRuns, p50), mid(streamRuns, p50) / mid(rawRuns, p50),
      mid(streamRuns, p99), mid(rawRuns, p99), mid(streamRuns, p99) / mid(rawRuns, p99));
  std::printf(
      "  ack latency one in flight: median %.1f us (baseline %.1f, ratio %.2f), p99 %.1f us "
      "(baseline %.1f, ratio %.2f)\n",
      mid(streamPaced, p50), mid(rawPaced, p50), mid(streamPaced, p50) / mid(rawPaced, p50),
      mid(streamPaced, p99), mid(rawPaced, p99), mid(streamPaced, p99) / mid(rawPaced, p99));
  return 0;
}
