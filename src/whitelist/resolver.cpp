/*
 * Gives host-name lookups a time limit and cancellation by running a blocking lookup function on a
 * detached thread and waiting for its answer. systemLookup is the default blocking function: it
 * asks the operating system through Boost.Asio and turns each result into a core::IPAddress,
 * dropping repeats. threadedResolver::LookupIP gives the worker a shared Pending slot, then waits
 * on its condition variable until the answer arrives, the stop token fires or the deadline of a
 * Context bounded by limit_ passes.
 */
#include "whitelist/resolver.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace mirelock::whitelist {
namespace {

namespace asio = boost::asio;

// Resolves with an empty service, so only the addresses count; a resolve error becomes a failure
// naming the host.
core::Result<std::vector<core::IPAddress>> systemLookup(const std::string& host) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  // No flags: every address family, also those without a configured interface here.
  auto results = resolver.resolve(host, "", asio::ip::resolver_base::flags(), ec);
  if (ec) return core::Fail(core::Errorf("lookup {}: {}", host, ec.message()));
  std::vector<core::IPAddress> out;
  for (const auto& r : results) {
    const auto a = r.endpoint().address();
    std::optional<core::IPAddress> ip;
    if (a.is_v4()) {
      ip = core::IPAddress::FromV4(a.to_v4().to_bytes());
    } else {
      ip = core::IPAddress::FromV6(a.to_v6().to_bytes());
    }
    // The linear search keeps each address at its first position and drops later repeats, so the
    // resolver's order holds.
    if (std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  if (out.empty()) return core::Fail(core::Errorf("lookup {}: no such host", host));
  return out;
}

class threadedResolver : public Resolver {
 public:
  threadedResolver(BlockingLookup lookup, core::Duration limit)
      : lookup_(std::move(lookup)), limit_(limit) {}

  core::Result<std::vector<core::IPAddress>> LookupIP(const core::Context& ctx,
                                                      const std::string& host) override {
    const core::Context bounded = ctx.WithTimeout(limit_);
    // An already cancelled or expired context fails here, before any worker thread is started.
    if (auto st = bounded.Err(); !st) {
      return core::Fail(core::Error::Wrap(fmt::format("lookup {}", host), st.error()));
    }
    // Shared with the worker, which may outlive this call.
    struct Pending {
      std::mutex Mu;
      std::condition_variable_any Cv;
      std::optional<core::Result<std::vector<core::IPAddress>>> Answer;  // guarded by Mu
    };
    // Both the worker and this call hold the slot, so it lives until the later of the two
    // finishes.
    auto pending = std::make_shared<Pending>();
    // The lookup function and the host are copied into the thread, which may still run after this
    // call has returned.
    std::thread([pending, lookup = lookup_, host] {
      auto answer = lookup(host);
      {
        std::lock_guard lock(pending->Mu);
        pending->Answer = std::move(answer);
      }
      pending->Cv.notify_all();
    }).detach();

    std::unique_lock lock(pending->Mu);
    auto ready = [&] { return pending->Answer.has_value(); };
    // Present whenever limit_ is finite; a limit too large to add gives no deadline at all.
    if (auto deadline = bounded.Deadline()) {
      pending->Cv.wait_until(lock, bounded.token(), *deadline, ready);
    } else {
      pending->Cv.wait(lock, bounded.token(), ready);
    }
    // An answer that lands as the wait ends is returned even if the context was cancelled or
    // expired meanwhile.
    if (pending->Answer) return std::move(*pending->Answer);
    const core::Error& why = bounded.Cancelled() ? core::ErrCanceled : core::ErrDeadlineExceeded;
    return core::Fail(core::Error::Wrap(fmt::format("lookup {}", host), why));
  }

 private:
  BlockingLookup lookup_;
  core::Duration limit_;
};

}  // namespace

std::shared_ptr<Resolver> NewThreadedResolver(BlockingLookup lookup, core::Duration limit) {
  return std::make_shared<threadedResolver>(std::move(lookup), limit);
}

std::shared_ptr<Resolver> SystemResolver() {
  return NewThreadedResolver(systemLookup, kLookupTimeout);
}

}  // namespace mirelock::whitelist
