/*
 * Builds Count synthetic attack records: a source address drawn from the request, and a port and
 * attack type drawn from fixed tables. Each record is handed to the caller's send function, paced
 * by the injected clock. The random generator is local to each run.
 */
#include "testgen/testgen.h"

#include <algorithm>
#include <random>

#include "attack/service.h"

namespace mirelock::testgen {

namespace {

// Floor on the pacing: Count 1000 over 10 s would give 10 ms, raised to 50 ms, so the run takes
// about 50 s.
constexpr auto kMinInterval = std::chrono::milliseconds(50);

}  // namespace

const std::vector<int>& testPorts() {
  static const std::vector<int> ports = {21,   22,   23,   25,   80,   110,   143,  443,
                                         445,  993,  995,  1433, 1521, 3306,  3389, 5432,
                                         5900, 6379, 8080, 8443, 9200, 11211, 27017};
  return ports;
}

const std::vector<std::string>& testAttackTypes() {
  static const std::vector<std::string> types = {"scan", "bruteforce", "exploit", "sqli", "rce"};
  return types;
}

void Run(const core::Context& ctx, const TestRequest& req, const SendFunc& send,
         const core::Clock& clock) {
  if (req.IPs.empty() || req.Count <= 0) return;
  const long long durationSecs = req.DurationSecs <= 0 ? 10 : req.DurationSecs;
  // Integer division: 10 s and 3 records give 10000 / 3 = 3333 ms.
  const auto interval =
      std::max(std::chrono::milliseconds(durationSecs * 1000 / req.Count), kMinInterval);

  // Seeded differently in each run.
  std::mt19937_64 rng(std::random_device{}());
  // Uniform over 0..n-1; n is never zero here, since the early return guarantees IPs is non-empty
  // and both tables are fixed and non-empty.
  auto pick = [&rng](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const auto& ports = testPorts();
  const auto& types = testAttackTypes();

  for (int i = 0; i < req.Count; ++i) {
    const std::string& ip = req.IPs[pick(req.IPs.size())];
    const int port = ports[pick(ports.size())];
    const std::string& type = types[pick(types.size())];

    attack::Attack a;
    a.ID = attack::NewUUID();
    a.Timestamp = clock.Now();
    a.SourceIP = ip;
    // pick(20000) gives 0..19999, so source ports fall in 40000..59999.
    a.SourcePort = 40000 + static_cast<int>(pick(20000));
    a.TargetPort = port;
    a.Service = attack::GetServiceName(port);
    a.AttackType = type;
    // One of 0.5, 1.5, 2.5, 3.5 or 4.5.
    a.Duration = static_cast<double>(pick(5)) + 0.5;
    a.WasBanned = false;
    a.IsTest = true;
    send(std::move(a));

    if (i + 1 < req.Count) (void)clock.SleepFor(ctx, interval);
  }
}

}  // namespace mirelock::testgen
