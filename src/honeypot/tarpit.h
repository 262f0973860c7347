// Connection-level I/O of the honeypot: the banner write, the plain payload read and the
// tarpit's slow read. Internal to the engine (this header includes Asio); every routine is a
// coroutine that runs on the connection's strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/context.h"
#include "core/duration.h"
#include "honeypot/banners.h"
#include "honeypot/clock_timer.h"

namespace mirelock::honeypot {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One accepted connection with the two things the socket itself lacks: a read deadline (as a
// point in time, like a socket deadline elsewhere: once passed, every read fails at once) and
// cancellation. The socket's executor must be a strand; every method except Cancel runs on
// it. Held by shared_ptr: the deadline timer refers back to it weakly. Waits and the deadline
// are on `clock`, which outlives the connection.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Conn(tcp::socket socket, const core::Clock& clock = core::SystemClock());
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  tcp::socket& socket() { return socket_; }
  // The connection's clock's steady time.
  Clock::time_point now() const { return timer_.now(); }

  // Reads and writes fail with timed_out once `deadline` has passed; Clock::time_point::max()
  // removes the deadline.
  void SetReadDeadline(Clock::time_point deadline);
  // Reads and writes after Cancel fail with operation_aborted; Wait returns false.
  void Cancel();  // any thread
  bool Cancelled() const { return cancelled_; }

  // One read of at most buf's size. End of stream is asio::error::eof with no bytes.
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(
      asio::mutable_buffer buf);
  // Writes all of buf, bounded by the deadline.
  asio::awaitable<boost::system::error_code> WriteAll(asio::const_buffer buf);
  // Sleeps for d; false when cancelled before or during the wait.
  asio::awaitable<bool> Wait(core::Duration d);

  // Shuts the socket down and closes it; pending operations end with operation_aborted.
  void Close();

  // The pieces of Wait and of a deadline check, for loops that await the timer directly and
  // read without waiting: a nested coroutine per byte, a pending read or a second timer would
  // each cost memory per held connection. CheckRead gives the error a read would fail with at
  // once (or none), Classify turns the outcome of a read into what ReadSome reports. The timer
  // is the connection's only one: it watches the deadline only while ReadSome or WriteAll is
  // pending, so a caller awaiting it must not have one of those running.
  boost::system::error_code CheckRead() const;
  boost::system::error_code Classify(boost::system::error_code ec) const;
  ClockTimer& timer() { return timer_; }

 private:
  void cancelNow();
  void armDeadline();

  tcp::socket socket_;
  ClockTimer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool cancelled_ = false;
};

// Writes banners.Banner(port) to the connection and returns it; empty when the port has no
// banner or the write failed.
asio::awaitable<std::string> sendBanner(std::shared_ptr<Conn> conn, const BannerManager& banners,
                                        int port);

// The tarpit read. Sets the read deadline to now + delayPerByte × maxBytes × 2, then, while
// fewer than maxBytes bytes are held, waits delayPerByte and takes at most one byte of what
// has arrived (nothing yet: it waits again); stops on any read error (end of stream, reset),
// at the deadline and on cancellation of `ctx`, of `alsoStop` or of the connection, which also
// ends a wait. Then calls done(payload) once on the connection's strand with the bytes read,
// possibly none; never from within startSlowRead itself. `done` must not throw.
//
// A held connection lasts hours and a thousand are held at once, so the hold is a plain
// callback chain on the connection's one timer: one small state object and one pending wait
// per connection, where a coroutine would keep its frame, its spawn frame and a frame per
// pending wait (about 1.4 KB together).
template <typename Done>
void startSlowRead(core::Context ctx, std::stop_token alsoStop, std::shared_ptr<Conn> conn,
                   core::Duration delayPerByte, std::size_t maxBytes, Done done);

// startSlowRead as an awaitable, with no second stop token.
asio::awaitable<std::string> slowReadPayload(core::Context ctx, std::shared_ptr<Conn> conn,
                                             core::Duration delayPerByte, std::size_t maxBytes);

// One read of up to 4096 bytes under the deadline already set. Empty on any error other than
// end of stream; only the first segment is taken.
asio::awaitable<std::string> readPayload(std::shared_ptr<Conn> conn);

// now + delay × maxBytes × 2, saturating instead of wrapping for absurd delays.
Conn::Clock::time_point slowReadDeadline(Conn::Clock::time_point now, core::Duration delay,
                                         std::size_t maxBytes);

namespace detail {

// Cancels the connection when a stop token fires. A raw pointer: the hold owns the connection
// and destroys its stop callbacks first.
struct CancelOnStop {
  honeypot::Conn* Conn;
  void operator()() const { Conn->Cancel(); }
};

// The part of a slow read that does not depend on the completion handler.
class SlowReadState {
 public:
  SlowReadState(core::Context ctx, std::stop_token alsoStop, std::shared_ptr<Conn> conn,
                core::Duration delayPerByte, std::size_t maxBytes);
  SlowReadState(const SlowReadState&) = delete;
  SlowReadState& operator=(const SlowReadState&) = delete;

  // Whether the read is over before its first wait (cancelled already, nothing to read).
  bool overAtStart() const;
  // Sets the timer for the next wake-up.
  void armWait();
  // After a wake-up: false once the read is over, else true with at most one byte taken.
  bool afterWait() noexcept;

  Conn& conn() { return *conn_; }
  std::string takePayload() { return std::move(payload_); }

 private:
  bool over() const;

  core::Context ctx_;
  std::shared_ptr<Conn> conn_;
  core::Duration delay_;
  Conn::Clock::time_point deadline_;
  std::size_t maxBytes_;
  std::string payload_;  // grows with what arrives: most held peers send little or nothing
  std::stop_callback<CancelOnStop> ctxLink_;
  std::stop_callback<CancelOnStop> alsoLink_;
};

template <typename Done>
class SlowRead : public SlowReadState {
 public:
  template <typename... Args>
  explicit SlowRead(Done done, Args&&... args)
      : SlowReadState(std::forward<Args>(args)...), done_(std::move(done)) {}

  static void start(std::shared_ptr<SlowRead> self) {
    if (self->overAtStart()) {
      auto& conn = self->conn();
      asio::post(conn.socket().get_executor(), [self = std::move(self)] { self->finish(); });
      return;
    }
    wait(std::move(self));
  }

 private:
  static void wait(std::shared_ptr<SlowRead> self) {
    try {
      self->armWait();
      self->conn().timer().async_wait([self](boost::system::error_code) mutable {
        if (self->afterWait()) {
          wait(std::move(self));
        } else {
          self->finish();
        }
      });
    } catch (...) {
      // Out of memory for the wait: the hold ends with what it has, as at its deadline.
      self->finish();
    }
  }

  void finish() { std::move(done_)(takePayload()); }

  Done done_;
};

}  // namespace detail

template <typename Done>
void startSlowRead(core::Context ctx, std::stop_token alsoStop, std::shared_ptr<Conn> conn,
                   core::Duration delayPerByte, std::size_t maxBytes, Done done) {
  auto state =
      std::make_shared<detail::SlowRead<Done>>(std::move(done), std::move(ctx), std::move(alsoStop),
                                               std::move(conn), delayPerByte, maxBytes);
  detail::SlowRead<Done>::start(std::move(state));
}

}  // namespace mirelock::honeypot
