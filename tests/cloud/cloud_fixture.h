// Shared pieces of the cloud tests: a token against loopback servers, attack records, a
// refused loopback URL and a log capture.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/client.h"
#include "core/log.h"
#include "net/http.h"
#include "support/tcp_probe.h"
#include "token/token.h"

namespace mirelock::cloud::testsupport {

// The credential every token here carries. Tests search headers and error texts for this exact
// text.
inline constexpr char kSecret[] = "s3cret-Tok3n";

// The API URL and the optional receiver go to NewFromSecret; the fallback URL is set on the token
// afterwards.
inline token::Token TokenFor(std::string api, std::string receiver = {},
                             std::string fallback = {}) {
  token::Token t = token::NewFromSecret(kSecret, std::move(api), std::move(receiver));
  t.FallbackURL = std::move(fallback);
  return t;
}

// A loopback URL where nothing listens: connections are refused.
inline std::string RefusedURL() {
  return "http://127.0.0.1:" + std::to_string(mirelock::testing::FreePort());
}

// Each n gives a distinct ID and source port (40000 + n). The source host runs from 1 to 250 via n
// % 250 + 1, so n = 250 wraps to .1. PayloadSize 4 matches the four characters of PayloadASCII.
inline Attack MakeAttack(int n) {
  Attack a;
  a.ID = "00000000-0000-4000-8000-" + std::to_string(100000000000 + n);
  a.Timestamp = core::Now();
  a.SourceIP = "203.0.113." + std::to_string(n % 250 + 1);
  a.SourcePort = 40000 + n;
  a.TargetPort = 22;
  a.Service = "SSH";
  a.AttackType = "brute_force";
  a.PayloadHex = "726f6f74";
  a.PayloadASCII = "root";
  a.PayloadSize = 4;
  a.Duration = 1.5;
  return a;
}

// Every log line while alive.
class LogCapture {
 public:
  // Installs one process-wide callback; the destructor clears it. Notifying under the lock wakes
  // any WaitFor call.
  LogCapture() {
    core::SetLogCapture([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() { core::SetLogCapture({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }
  // Checks every line captured so far, so a line logged before the call also counts. Returns false
  // only when the timeout runs out.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        if (l.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  // Mutable so that the const lines() can take the lock.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace mirelock::cloud::testsupport
