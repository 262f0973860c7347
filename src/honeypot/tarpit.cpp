/*
 * Conn adds a deadline and cancellation to an accepted socket. ReadSome and WriteAll arm its one
 * timer only while their operation is pending, cancel it afterwards, and use Classify to turn an
 * abort caused by the deadline into timed_out. The slow read is a callback chain rather than a
 * coroutine: SlowReadState's constructor fixes the deadline and makes the socket non-blocking,
 * armWait sets the next wake-up, and afterWait takes at most one byte. sendBanner and readPayload
 * are the plain coroutine paths.
 */
#include "honeypot/tarpit.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <limits>
#include <stop_token>

#include "honeypot/banners.h"
#include "honeypot/engine.h"

namespace mirelock::honeypot {

namespace {

using boost::system::error_code;
// With as_tuple, an awaited operation yields its error_code instead of throwing.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

}  // namespace

Conn::Conn(tcp::socket socket, const core::Clock& clock)
    : socket_(std::move(socket)), timer_(socket_.get_executor(), clock) {}

void Conn::SetReadDeadline(Clock::time_point deadline) { deadline_ = deadline; }

void Conn::armDeadline() {
  if (deadline_ == Clock::time_point::max()) return;
  // While the operation is pending the timer watches the deadline: when it fires, the socket's
  // pending operation is cancelled and Classify() turns that into a timeout.
  timer_.expires_at(deadline_);
  // The callback holds the connection only weakly, so a pending timer does not keep it alive. Once
  // the operation completes, the timer is cancelled, and the callback then sees an error and does
  // nothing.
  timer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    // Cancels the socket only when the current deadline_ has passed by the connection's clock.
    if (!self || self->now() < self->deadline_) return;
    error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void Conn::Cancel() {
  // Posting to the strand keeps cancelled_ and the socket touched only on the strand, which is
  // what lets Cancel be called from any thread.
  asio::post(socket_.get_executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->cancelNow();
  });
}

void Conn::cancelNow() {
  // The flag is set before the socket is cancelled, so Classify reports the aborted operation as
  // operation_aborted even when the deadline has passed too.
  cancelled_ = true;
  error_code ignored;
  socket_.cancel(ignored);
  timer_.cancel();
}

error_code Conn::CheckRead() const {
  if (cancelled_) return asio::error::operation_aborted;
  if (now() >= deadline_) return asio::error::timed_out;
  return {};
}

error_code Conn::Classify(error_code ec) const {
  // An abort without Cancel at or after the deadline can only come from the deadline timer.
  if (ec == asio::error::operation_aborted && !cancelled_ && now() >= deadline_) {
    return asio::error::timed_out;
  }
  return ec;
}

asio::awaitable<std::pair<error_code, std::size_t>> Conn::ReadSome(asio::mutable_buffer buf) {
  if (auto ec = CheckRead()) co_return std::pair{ec, std::size_t{0}};
  armDeadline();
  auto [ec, n] = co_await socket_.async_read_some(buf, kAwait);
  // Stopping the watcher here keeps it from cancelling a later operation on the same socket.
  timer_.cancel();
  co_return std::pair{Classify(ec), n};
}

asio::awaitable<error_code> Conn::WriteAll(asio::const_buffer buf) {
  if (cancelled_) co_return error_code(asio::error::operation_aborted);
  if (now() >= deadline_) co_return error_code(asio::error::timed_out);
  armDeadline();
  auto [ec, n] = co_await asio::async_write(socket_, buf, kAwait);
  (void)n;
  timer_.cancel();
  co_return Classify(ec);
}

asio::awaitable<bool> Conn::Wait(core::Duration d) {
  if (cancelled_) co_return false;
  timer_.expires_after(d);
  // A wait ended early by cancelNow is told apart from a full one by cancelled_. Wait does not
  // look at the deadline.
  auto [ec] = co_await timer_.async_wait(kAwait);
  (void)ec;
  co_return !cancelled_;
}

void Conn::Close() {
  error_code ignored;
  timer_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// With a 1 s delay and 4096 bytes, the deadline is now + 8192 s. The limits below keep maxBytes ×
// 2 and delay × factor from overflowing; beyond them, total stays at kMax.
Conn::Clock::time_point slowReadDeadline(Conn::Clock::time_point now, core::Duration delay,
                                         std::size_t maxBytes) {
  using Rep = core::Duration::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  // A zero delay or zero bytes gives a deadline of now, so every read fails at once.
  if (delay.count() <= 0 || maxBytes == 0) return now;
  Rep total = kMax;
  const Rep factor = static_cast<Rep>(maxBytes) * 2;
  if (maxBytes <= static_cast<std::size_t>(kMax / 4) && delay.count() <= kMax / factor) {
    total = delay.count() * factor;
  }
  const auto headroom = Conn::Clock::time_point::max() - now;
  // Stops one tick short of max, because SetReadDeadline takes max to mean no deadline.
  if (core::Duration(total) >= headroom)
    return Conn::Clock::time_point::max() - Conn::Clock::duration(1);
  return now + std::chrono::duration_cast<Conn::Clock::duration>(core::Duration(total));
}

asio::awaitable<std::string> sendBanner(std::shared_ptr<Conn> conn, const BannerManager& banners,
                                        int port) {
  std::string banner = banners.Banner(port);
  if (banner.empty()) co_return std::string();
  error_code ec = co_await conn->WriteAll(asio::buffer(banner));
  // A failed write is reported as empty, the same as no banner.
  if (ec) co_return std::string();
  co_return banner;
}

namespace detail {

// The stop links are declared last, so they are destroyed before conn_. This is what lets
// CancelOnStop hold a raw pointer.
SlowReadState::SlowReadState(core::Context ctx, std::stop_token alsoStop,
                             std::shared_ptr<Conn> conn, core::Duration delayPerByte,
                             std::size_t maxBytes)
    : ctx_(std::move(ctx)),
      conn_(std::move(conn)),
      delay_(delayPerByte),
      deadline_(slowReadDeadline(conn_->now(), delayPerByte, maxBytes)),
      maxBytes_(maxBytes),
      ctxLink_(ctx_.token(), CancelOnStop{conn_.get()}),
      alsoLink_(std::move(alsoStop), CancelOnStop{conn_.get()}) {
  // No pending read and no deadline timer per held connection (each costs memory a thousand
  // times over): after each delay the socket is read without waiting, and the deadline is
  // checked at every wake-up instead; the last wait ends at it.
  conn_->SetReadDeadline(deadline_);
  error_code ignored;
  // A non-blocking socket lets afterWait's read_some return would_block instead of blocking the
  // strand's thread.
  conn_->socket().non_blocking(true, ignored);
}

bool SlowReadState::over() const {
  return payload_.size() >= maxBytes_ || ctx_.Done() || conn_->Cancelled();
}

bool SlowReadState::overAtStart() const { return over(); }

void SlowReadState::armWait() {
  // Wakes after one delay or at the deadline, whichever comes first. SaturatedAdd keeps a huge
  // delay from wrapping. With a 1 s delay and 0.4 s left, the wake-up is at the deadline, where
  // CheckRead then ends the read.
  conn_->timer().expires_at(std::min(core::SaturatedAdd(conn_->now(), delay_), deadline_));
}

bool SlowReadState::afterWait() noexcept {
  if (over() || conn_->CheckRead()) return false;
  char byte = 0;
  error_code ec;
  // No byte yet gives n of 0 with would_block; the chain then simply waits again.
  const std::size_t n = conn_->socket().read_some(asio::buffer(&byte, 1), ec);
  if (n == 1) {
    try {
      payload_.push_back(byte);
    } catch (...) {
      return false;  // out of memory: the record keeps what was read
    }
  }
  // End of stream, reset and any other real error end the hold with the bytes taken so far.
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return false;
  return payload_.size() < maxBytes_;
}

}  // namespace detail

asio::awaitable<std::string> slowReadPayload(core::Context ctx, std::shared_ptr<Conn> conn,
                                             core::Duration delayPerByte, std::size_t maxBytes) {
  // async_initiate turns the callback chain into an awaitable that resumes once, with the payload.
  // A default stop_token has no stop state, so only ctx and the connection can end the read early.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::string)>(
      [&](auto handler) {
        startSlowRead(std::move(ctx), std::stop_token(), std::move(conn), delayPerByte, maxBytes,
                      std::move(handler));
      },
      asio::use_awaitable);
}

asio::awaitable<std::string> readPayload(std::shared_ptr<Conn> conn) {
  std::string payload(Honeypot::kReadLimit, '\0');
  auto [ec, n] = co_await conn->ReadSome(asio::buffer(payload));
  if (ec && ec != asio::error::eof) co_return std::string();
  // At end of stream, n counts only the bytes received, so a peer that closed without sending
  // yields an empty payload.
  payload.resize(n);
  co_return payload;
}

}  // namespace mirelock::honeypot
