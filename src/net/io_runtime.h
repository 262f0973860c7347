// The process's network reactor: one Asio io_context driven by a small pool of threads. The
// honeypot's listeners and connections and the stream client run on it, so that a thousand
// held connections cost coroutine frames and buffers rather than threads. Whoever composes
// the program (a command, the agent) creates the one runtime and hands it to the components
// that need it; it must outlive them.
//
// Handlers that run here must never block (no firewall, SQLite, HTTP, DNS or process calls);
// blocking work belongs on task threads. The io_context is reachable through context() for
// code that includes Asio itself; this header stays free of Asio.
#pragma once

#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace mirelock::net {

class IoRuntime {
 public:
  // Starts `threads` reactor threads (at least one).
  explicit IoRuntime(int threads = kDefaultThreads);
  // Stops the io_context and joins its threads; pending handlers are destroyed, not run.
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  boost::asio::io_context& context();
  // True when called from one of this runtime's reactor threads.
  bool OnReactorThread() const;

  static constexpr int kDefaultThreads = 2;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirelock::net
