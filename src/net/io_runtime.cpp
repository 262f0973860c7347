#include "net/io_runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <thread>
#include <vector>

#include "core/log.h"

namespace mirelock::net {

namespace asio = boost::asio;

struct IoRuntime::Impl {
  explicit Impl(int threads) : ioc(threads), work(asio::make_work_guard(ioc)) {}

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
};

IoRuntime::IoRuntime(int threads) : impl_(std::make_unique<Impl>(threads < 1 ? 1 : threads)) {
  int n = threads < 1 ? 1 : threads;
  impl_->threads.reserve(n);
  for (int i = 0; i < n; ++i) {
    impl_->threads.emplace_back([this] {
      // A handler that throws is a fault of ours; log it and keep the reactor alive rather
      // than taking every connection of the process down with it.
      for (;;) {
        try {
          impl_->ioc.run();
          return;
        } catch (const std::exception& e) {
          core::Logf("Warning: unhandled error on network thread: {}", e.what());
        } catch (...) {
          core::Log("Warning: unhandled error on network thread");
        }
      }
    });
  }
}

IoRuntime::~IoRuntime() {
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

asio::io_context& IoRuntime::context() { return impl_->ioc; }

bool IoRuntime::OnReactorThread() const {
  return impl_->ioc.get_executor().running_in_this_thread();
}

}  // namespace mirelock::net
