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
  explicit Impl(int threads) : Ioc(threads), Work(asio::make_work_guard(Ioc)) {}

  asio::io_context Ioc;
  asio::executor_work_guard<asio::io_context::executor_type> Work;
  std::vector<std::thread> Threads;
};

IoRuntime::IoRuntime(int threads) : impl_(std::make_unique<Impl>(threads < 1 ? 1 : threads)) {
  int n = threads < 1 ? 1 : threads;
  impl_->Threads.reserve(n);
  for (int i = 0; i < n; ++i) {
    impl_->Threads.emplace_back([this] {
      // A handler that throws is a fault of ours; log it and keep the reactor alive rather
      // than taking every connection of the process down with it.
      for (;;) {
        try {
          impl_->Ioc.run();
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
  impl_->Work.reset();
  impl_->Ioc.stop();
  for (auto& t : impl_->Threads) {
    if (t.joinable()) t.join();
  }
}

asio::io_context& IoRuntime::context() { return impl_->Ioc; }

bool IoRuntime::OnReactorThread() const {
  return impl_->Ioc.get_executor().running_in_this_thread();
}

}  // namespace mirelock::net
