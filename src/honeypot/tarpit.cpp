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
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

}  // namespace

Conn::Conn(tcp::socket socket) : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

void Conn::SetReadDeadline(Clock::time_point deadline) { deadline_ = deadline; }

void Conn::armDeadline() {
  if (deadline_ == Clock::time_point::max()) return;
  // While the operation is pending the timer watches the deadline: when it fires, the socket's
  // pending operation is cancelled and Classify() turns that into a timeout.
  timer_.expires_at(deadline_);
  timer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || Clock::now() < self->deadline_) return;
    error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void Conn::Cancel() {
  asio::post(socket_.get_executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->cancelNow();
  });
}

void Conn::cancelNow() {
  cancelled_ = true;
  error_code ignored;
  socket_.cancel(ignored);
  timer_.cancel();
}

error_code Conn::CheckRead() const {
  if (cancelled_) return asio::error::operation_aborted;
  if (Clock::now() >= deadline_) return asio::error::timed_out;
  return {};
}

error_code Conn::Classify(error_code ec) const {
  if (ec == asio::error::operation_aborted && !cancelled_ && Clock::now() >= deadline_) {
    return asio::error::timed_out;
  }
  return ec;
}

asio::awaitable<std::pair<error_code, std::size_t>> Conn::ReadSome(asio::mutable_buffer buf) {
  if (auto ec = CheckRead()) co_return std::pair{ec, std::size_t{0}};
  armDeadline();
  auto [ec, n] = co_await socket_.async_read_some(buf, kAwait);
  timer_.cancel();
  co_return std::pair{Classify(ec), n};
}

asio::awaitable<error_code> Conn::WriteAll(asio::const_buffer buf) {
  if (cancelled_) co_return error_code(asio::error::operation_aborted);
  if (Clock::now() >= deadline_) co_return error_code(asio::error::timed_out);
  armDeadline();
  auto [ec, n] = co_await asio::async_write(socket_, buf, kAwait);
  (void)n;
  timer_.cancel();
  co_return Classify(ec);
}

asio::awaitable<bool> Conn::Wait(core::Duration d) {
  if (cancelled_) co_return false;
  timer_.expires_after(d);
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

Conn::Clock::time_point slowReadDeadline(Conn::Clock::time_point now, core::Duration delay,
                                         std::size_t maxBytes) {
  using Rep = core::Duration::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  if (delay.count() <= 0 || maxBytes == 0) return now;
  Rep total = kMax;
  const Rep factor = static_cast<Rep>(maxBytes) * 2;
  if (maxBytes <= static_cast<std::size_t>(kMax / 4) && delay.count() <= kMax / factor) {
    total = delay.count() * factor;
  }
  const auto headroom = Conn::Clock::time_point::max() - now;
  if (core::Duration(total) >= headroom)
    return Conn::Clock::time_point::max() - Conn::Clock::duration(1);
  return now + std::chrono::duration_cast<Conn::Clock::duration>(core::Duration(total));
}

asio::awaitable<std::string> sendBanner(std::shared_ptr<Conn> conn, int port) {
  std::string banner = GetBanner(port);
  if (banner.empty()) co_return std::string();
  error_code ec = co_await conn->WriteAll(asio::buffer(banner));
  if (ec) co_return std::string();
  co_return banner;
}

asio::awaitable<std::string> slowReadPayload(core::Context ctx, std::shared_ptr<Conn> conn,
                                             core::Duration delayPerByte, std::size_t maxBytes) {
  auto onCancel = [conn] { conn->Cancel(); };
  std::stop_callback<decltype(onCancel)> cancelLink(ctx.token(), onCancel);

  // A held connection keeps only its delay timer pending: after each delay the socket is read
  // without waiting, so there is no pending read and no deadline timer per connection (each
  // costs memory a thousand times over). The deadline is checked at every wake-up instead,
  // and the last wait ends at it.
  const Conn::Clock::time_point deadline =
      slowReadDeadline(Conn::Clock::now(), delayPerByte, maxBytes);
  conn->SetReadDeadline(deadline);
  error_code ec;
  conn->socket().non_blocking(true, ec);
  // Grows with what arrives: most held peers send little or nothing, and a buffer reserved
  // for the cap up front would cost every one of them the whole cap.
  std::string payload;
  char byte = 0;
  while (!ec && payload.size() < maxBytes) {
    if (ctx.Done() || conn->Cancelled()) break;
    conn->timer().expires_at(std::min(Conn::Clock::now() + delayPerByte, deadline));
    (void)co_await conn->timer().async_wait(kAwait);
    if (ctx.Done() || conn->Cancelled()) break;
    if (conn->CheckRead()) break;
    const std::size_t n = conn->socket().read_some(asio::buffer(&byte, 1), ec);
    if (n == 1) payload.push_back(byte);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
  }
  co_return payload;
}

asio::awaitable<std::string> readPayload(std::shared_ptr<Conn> conn) {
  std::string payload(Honeypot::kReadLimit, '\0');
  auto [ec, n] = co_await conn->ReadSome(asio::buffer(payload));
  if (ec && ec != asio::error::eof) co_return std::string();
  payload.resize(n);
  co_return payload;
}

}  // namespace mirelock::honeypot
