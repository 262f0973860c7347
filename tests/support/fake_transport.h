// An HTTP transport that answers from a script instead of the network, for tests of code that
// sits on net::Client (retries, failover, status handling) without a server: queued outcomes
// are used in order, then the fallback answers. Every request is recorded, including those
// refused because the Context was already done. Safe for concurrent use.
//
//   auto fake = std::make_shared<FakeTransport>();
//   fake->PushError("connection refused");
//   fake->PushResponse(503);
//   net::Client client(30s, fake);
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "net/http.h"

namespace mirelock::testing {

class FakeTransport final : public net::Transport {
 public:
  using Outcome = core::Result<net::Response>;
  using Answer = std::function<Outcome(const net::Request&)>;

  void Push(Outcome outcome) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(outcome));
  }
  void PushResponse(int status, std::string body = {}, net::Headers headers = {}) {
    net::Response r;
    r.Status = status;
    r.Body = std::move(body);
    r.Headers = std::move(headers);
    Push(std::move(r));
  }
  // A transport failure (no HTTP answer) with this text.
  void PushError(std::string text) { Push(core::Fail(std::move(text))); }
  // Answers once the script is used up; by default 200 with an empty body.
  void SetFallback(Answer answer) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(answer);
  }

  std::vector<net::Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

  Outcome RoundTrip(const core::Context& ctx, const net::Request& req) override {
    Answer fallback;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      if (auto st = ctx.Err(); !st) return core::Fail(st.error());
      if (!script_.empty()) {
        Outcome next = std::move(script_.front());
        script_.pop_front();
        return next;
      }
      fallback = fallback_;
    }
    if (fallback) return fallback(req);  // outside the lock: it may block
    net::Response ok;
    ok.Status = 200;
    return ok;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Outcome> script_;          // guarded by mu_
  Answer fallback_;                     // guarded by mu_
  std::vector<net::Request> requests_;  // guarded by mu_
};

}  // namespace mirelock::testing
