// Shared pieces of the upgrade tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "net/http.h"

namespace mirelock::upgrade::testing {

// Records each request before handing it to the real transport, so a test can see the time
// limit and cap a request was sent with.
class RecordingTransport : public net::Transport {
 public:
  explicit RecordingTransport(std::shared_ptr<net::Transport> inner) : inner_(std::move(inner)) {}
  core::Result<net::Response> RoundTrip(const core::Context& ctx,
                                        const net::Request& req) override {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    if (OnRequest) OnRequest(req);
    return inner_->RoundTrip(ctx, req);
  }
  // Called with each request before it is sent; set before the first request.
  std::function<void(const net::Request&)> OnRequest;

  std::vector<net::Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::shared_ptr<net::Transport> inner_;
  mutable std::mutex mu_;
  std::vector<net::Request> requests_;  // guarded by mu_
};

}  // namespace mirelock::upgrade::testing
