// Synthetic test attacks: records that look like captures from random sources, ports and
// attack types, marked as tests and handed one by one, spread over a requested time, to a
// sending function the caller supplies. They never pass through the listener engine.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "attack/attack.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/time.h"

namespace mirelock::testgen {

struct TestRequest {
  std::vector<std::string> IPs;  // source addresses to pick from
  int Count = 0;                 // number of records
  int DurationSecs = 0;          // time over which to spread them; 0 or less means 10
};

using SendFunc = std::function<void(attack::Attack)>;

// Sends Count records (none when IPs is empty or Count is not positive), the first at once,
// then one every max(DurationSecs × 1000 / Count ms, 50 ms); no sleep after the last. Blocks
// the calling thread for the whole run; send's own failures are its business. The waits are
// clock's and end early when ctx is done (the remaining records are still offered to send,
// which decides whether to drop them); record times are clock's wall time.
void Run(const core::Context& ctx, const TestRequest& req, const SendFunc& send,
         const core::Clock& clock = core::SystemClock());

// The ports and attack types the records are drawn from.
const std::vector<int>& testPorts();
const std::vector<std::string>& testAttackTypes();

}  // namespace mirelock::testgen
