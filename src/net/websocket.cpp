// The one translation unit with Beast's WebSocket stream. Everything that touches the stream
// runs on one strand of the reactor; the blocking calls post there and wait on a Waiter.
#include "net/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <stop_token>

#include "core/log.h"
#include "net/io_runtime.h"

namespace mirelock::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using core::Error;
using core::Fail;
using core::Result;
using core::Status;

const Error ErrTimeout = Error::Sentinel("i/o timeout");
const Error ErrClosed = Error::Sentinel("use of closed connection");
const Error ErrHandshakeUnauthorized = Error::Sentinel("HTTP status 401");

namespace {

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

// The one conversion of a Boost/Beast/OpenSSL error code: its own message.
Error fromErrorCode(const error_code& ec) { return Error(ec.message()); }

// The TCP socket under the WebSocket (and TLS) layers, watching its writes so that a pong
// stuck behind a peer that stopped reading can be noticed: it knows whether a write is pending
// and since when.
class WatchedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  template <typename Executor>
  explicit WatchedSocket(Executor ex) : socket_(std::move(ex)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }

  bool writing() const { return writing_; }
  Clock::time_point write_started() const { return write_started_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          writing_ = true;
          write_started_ = Clock::now();
          auto ex = asio::get_associated_executor(handler, socket_.get_executor());
          socket_.async_write_some(
              b, asio::bind_executor(
                     ex, [this, h = std::move(handler)](error_code ec, std::size_t n) mutable {
                       writing_ = false;
                       std::move(h)(ec, n);
                     }));
        },
        token, buffers);
  }

 private:
  tcp::socket socket_;
  bool writing_ = false;
  Clock::time_point write_started_{};
};

// Closing handshakes are never sent by this client, but the stream's templates need them.
template <typename Handler>
void async_teardown(beast::role_type role, WatchedSocket& s, Handler&& handler) {
  websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}
inline void teardown(beast::role_type role, WatchedSocket& s, error_code& ec) {
  websocket::teardown(role, s.next_layer(), ec);
}

using PlainWs = websocket::stream<WatchedSocket>;
using TlsWs = websocket::stream<ssl::stream<WatchedSocket>>;

// Where a blocking call waits for its operation on the reactor.
template <typename T>
struct Waiter {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Result<T>> result;  // guarded by mu
  bool started = false;             // guarded by mu: the operation touched the connection
  bool abandoned = false;           // guarded by mu: the caller gave up before it started

  void Complete(Result<T> r) {
    {
      std::lock_guard lock(mu);
      if (result) return;
      result = std::move(r);
    }
    cv.notify_all();
  }

  // The result, or nullopt once ctx is done first.
  std::optional<Result<T>> Wait(const core::Context& ctx) {
    std::unique_lock lock(mu);
    auto ready = [&] { return result.has_value(); };
    std::stop_token token = ctx.token();
    for (;;) {
      if (auto deadline = ctx.Deadline()) {
        cv.wait_until(lock, token, *deadline, ready);
      } else {
        cv.wait(lock, token, ready);
      }
      if (result) return std::move(*result);
      if (ctx.Done()) return std::nullopt;
    }
  }
};

struct Target {
  bool tls = false;
  std::string host;         // without brackets: for the resolver, SNI and verification
  std::string port;         // numeric or service name
  std::string host_header;  // as in the URL, with the port when it has one
  std::string path;         // path and query, "/" when empty
};

Result<Target> parseTarget(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail(core::Errorf("malformed ws or wss URL: {}", parsed.error().message()));
  const auto& u = *parsed;
  Target t;
  const std::string scheme = u.scheme();
  std::string lower(scheme.size(), '\0');
  std::transform(scheme.begin(), scheme.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "wss") {
    t.tls = true;
  } else if (lower != "ws") {
    return Fail(core::Errorf("malformed ws or wss URL: scheme {} is not ws or wss", scheme));
  }
  t.host = u.host_address();
  if (t.host.empty()) return Fail(Error("malformed ws or wss URL: no host"));
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = std::string(u.encoded_target());
  if (t.path.empty() || t.path[0] != '/') t.path.insert(0, "/");
  return t;
}

bool validHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

struct WebSocket::Impl : std::enable_shared_from_this<Impl> {
  // Why the connection was closed by this side; decides what pending operations report.
  enum class Reason {
    kNone,
    kClosed,
    kAborted,
    kFailed,
    kHandshakeTimeout,
    kReadTimeout,
    kPongTimeout
  };

  struct PendingWrite {
    std::string data;
    bool binary = false;
    std::shared_ptr<Waiter<std::monostate>> waiter;
  };

  Impl(asio::io_context& ioc, WebSocketOptions opts)
      : strand(asio::make_strand(ioc)),
        options(std::move(opts)),
        resolver(strand),
        handshake_timer(strand),
        read_timer(strand),
        pong_timer(strand) {}

  Strand strand;
  const WebSocketOptions options;

  std::atomic<bool> dial_called{false};
  std::atomic<bool> open{false};
  std::atomic<int> handshake_status{0};
  std::atomic<bool> compressed{false};

  // Everything below is touched on the strand only.
  std::optional<ssl::context> tls_context;
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
  tcp::resolver resolver;
  asio::steady_timer handshake_timer;
  asio::steady_timer read_timer;
  asio::steady_timer pong_timer;
  Reason reason = Reason::kNone;
  bool dialing = false;
  bool reading = false;
  std::uint64_t read_timer_generation = 0;
  // The read deadline and the expiry the read timer is armed for, as steady-clock ticks (kNoTime:
  // none). The deadline is set from any thread; the timer is armed on the strand only, and only
  // when it would otherwise fire too late: moving the deadline later (every read of the stream
  // does) costs no timer operation, since an early expiry re-arms the timer for what is due.
  static constexpr Clock::rep kNoTime = std::numeric_limits<Clock::rep>::max();
  std::atomic<Clock::rep> read_deadline{kNoTime};
  std::atomic<Clock::rep> read_timer_armed{kNoTime};
  std::shared_ptr<Waiter<WebSocketMessage>> read_waiter;
  beast::flat_buffer read_buffer;
  std::deque<PendingWrite> writes;
  bool writing = false;

  template <typename F>
  void visitWs(F&& f) {
    if (tls) {
      f(*tls);
    } else if (plain) {
      f(*plain);
    }
  }

  WatchedSocket* watched() {
    if (tls) return &tls->next_layer().next_layer();
    if (plain) return &plain->next_layer();
    return nullptr;
  }

  // What an operation that failed with ec reports, given why the connection may have been
  // closed underneath it.
  Error failure(std::string_view stage, const error_code& ec) const {
    switch (reason) {
      case Reason::kNone:
        return Error::Wrap(stage, fromErrorCode(ec));
      case Reason::kHandshakeTimeout:
      case Reason::kReadTimeout:
      case Reason::kPongTimeout:
        return Error::Wrap(stage, ErrTimeout);
      default:
        return ErrClosed;
    }
  }

  Status closeSocket(Reason why) {
    if (reason == Reason::kNone) reason = why;
    open = false;
    error_code ec;
    if (WatchedSocket* s = watched(); s != nullptr && s->next_layer().is_open()) {
      s->next_layer().close(ec);
    }
    resolver.cancel();
    handshake_timer.cancel();
    read_timer.cancel();
    pong_timer.cancel();
    while (!writes.empty()) {
      writes.front().waiter->Complete(Fail(ErrClosed));
      writes.pop_front();
    }
    if (ec) return Fail(Error::Wrap("close", fromErrorCode(ec)));
    return {};
  }

  // --- dial ---

  static asio::awaitable<Status> dial(std::shared_ptr<Impl> self, Target t) {
    auto token = asio::as_tuple(asio::use_awaitable);
    self->dialing = true;
    if (self->options.handshake_timeout > core::Duration::zero()) {
      self->handshake_timer.expires_after(self->options.handshake_timeout);
      self->handshake_timer.async_wait([self](error_code ec) {
        if (!ec && self->dialing) self->closeSocket(Reason::kHandshakeTimeout);
      });
    }
    Status st = co_await self->dialSteps(std::move(t), token);
    self->dialing = false;
    self->handshake_timer.cancel();
    if (!st) {
      self->closeSocket(Reason::kFailed);
    } else {
      self->open = true;
    }
    co_return st;
  }

  template <typename Token>
  asio::awaitable<Status> dialSteps(Target t, Token token) {
    auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, token);
    if (rec || reason != Reason::kNone) co_return Fail(failure("lookup " + t.host, rec));

    if (t.tls) {
      tls_context.emplace(ssl::context::tls_client);
      error_code ec;
      tls_context->set_verify_mode(ssl::verify_peer, ec);
      if (!options.ca_pem.empty()) {
        tls_context->add_certificate_authority(asio::buffer(options.ca_pem), ec);
      } else if (!options.ca_file.empty()) {
        tls_context->load_verify_file(options.ca_file, ec);
      } else {
        tls_context->set_default_verify_paths(ec);
      }
      if (ec) co_return Fail(Error::Wrap("trusted certificates", fromErrorCode(ec)));
      tls = std::make_unique<TlsWs>(strand, *tls_context);
    } else {
      plain = std::make_unique<PlainWs>(strand);
    }

    auto& socket = watched()->next_layer();
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, token);
    if (cec || reason != Reason::kNone) {
      co_return Fail(failure("dial tcp " + t.host_header, cec));
    }
    // Messages are small and often follow each other (an attack, then its ban): without this
    // the second waits for the peer's delayed acknowledgement, tens of milliseconds.
    error_code nodelay;
    socket.set_option(asio::ip::tcp::no_delay(true), nodelay);

    if (tls) {
      SSL* h = tls->next_layer().native_handle();
      static const unsigned char kAlpn[] = "\x08http/1.1";
      error_code not_ip;
      asio::ip::make_address(t.host, not_ip);
      bool ok = SSL_set_alpn_protos(h, kAlpn, sizeof kAlpn - 1) == 0;
      if (not_ip) {
        // SNI carries host names only; the certificate must name the host either way.
        ok = ok && SSL_set_tlsext_host_name(h, t.host.c_str()) == 1 &&
             SSL_set1_host(h, t.host.c_str()) == 1;
      } else {
        ok = ok && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), t.host.c_str()) == 1;
      }
      if (!ok) co_return Fail(Error("tls: cannot set up the connection"));
      auto [hec] = co_await tls->next_layer().async_handshake(ssl::stream_base::client, token);
      if (hec || reason != Reason::kNone) co_return Fail(failure("tls handshake", hec));
    }

    Status st;
    if (tls) {
      st = co_await upgrade(*tls, std::move(t), token);
    } else {
      st = co_await upgrade(*plain, std::move(t), token);
    }
    co_return st;
  }

  template <typename Ws, typename Token>
  asio::awaitable<Status> upgrade(Ws& ws, Target t, Token token) {
    websocket::permessage_deflate pmd;
    pmd.client_enable = options.compression;
    pmd.server_enable = false;
    pmd.compLevel = std::clamp(options.compression_level, 1, 9);
    ws.set_option(pmd);
    ws.write_buffer_bytes(std::max<std::size_t>(options.write_buffer_bytes, 8));
    ws.read_message_max(options.max_message_bytes);
    ws.set_option(websocket::stream_base::decorator(
        [headers = options.headers](websocket::request_type& req) {
          // The library's own product token says nothing the server needs.
          req.erase(http::field::user_agent);
          for (const auto& h : headers) req.insert(h.name, h.value);
        }));
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping)
        onPing(std::string_view(payload.data(), payload.size()));
    });

    websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, t.host_header, t.path, token);
    // Only an answer that was read has a status worth reporting.
    if (!ec || ec == websocket::error::upgrade_declined) {
      handshake_status = static_cast<int>(res.result_int());
    }
    if (ec == websocket::error::upgrade_declined && reason == Reason::kNone) {
      const int status = static_cast<int>(res.result_int());
      co_return Fail(Error::Wrap(
          "websocket: bad handshake",
          status == 401 ? ErrHandshakeUnauthorized : core::Errorf("HTTP status {}", status)));
    }
    if (ec || reason != Reason::kNone) co_return Fail(failure("websocket handshake", ec));
    const auto ext = res[http::field::sec_websocket_extensions];
    compressed = options.compression &&
                 std::string_view(ext.data(), ext.size()).find("permessage-deflate") !=
                     std::string_view::npos;
    co_return Status{};
  }

  // --- read ---

  void startRead(std::shared_ptr<Waiter<WebSocketMessage>> w) {
    if (!open) return w->Complete(Fail(ErrClosed));
    if (reading) return w->Complete(Fail(Error("websocket read: another read is pending")));
    reading = true;
    read_waiter = std::move(w);
    read_buffer.clear();
    armReadTimer();
    readSome();
  }

  void readSome() {
    visitWs([&](auto& ws) {
      ws.async_read_some(
          read_buffer, std::max<std::size_t>(options.read_buffer_bytes, 1),
          [self = shared_from_this()](error_code ec, std::size_t) { self->onReadSome(ec); });
    });
  }

  void onReadSome(error_code ec) {
    bool done = true;
    bool binary = false;
    if (!ec) {
      visitWs([&](auto& ws) {
        done = ws.is_message_done();
        binary = ws.got_binary();
      });
    }
    if (!ec && !done) return readSome();
    reading = false;
    auto w = std::move(read_waiter);
    if (ec) {
      Error err = failure("websocket read", ec);
      // The stream cannot be read again after a failure.
      closeSocket(Reason::kFailed);
      return w->Complete(Fail(std::move(err)));
    }
    w->Complete(WebSocketMessage{beast::buffers_to_string(read_buffer.data()), binary});
    read_buffer.clear();
  }

  void armReadTimer() {
    const Clock::rep deadline = read_deadline.load();
    if (!reading || deadline == kNoTime || read_timer_armed.load() <= deadline) return;
    read_timer_armed.store(deadline);
    const std::uint64_t gen = ++read_timer_generation;
    read_timer.expires_at(Clock::time_point(Clock::duration(deadline)));
    read_timer.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (gen != self->read_timer_generation) return;  // replaced by an earlier expiry
      self->read_timer_armed.store(kNoTime);
      if (ec || !self->reading) return;
      const Clock::rep due = self->read_deadline.load();
      if (due != kNoTime && Clock::now().time_since_epoch().count() >= due) {
        self->closeSocket(Reason::kReadTimeout);
      } else {
        self->armReadTimer();
      }
    });
  }

  void onPing(std::string_view payload) {
    if (options.ping_read_extension) {
      read_deadline.store((Clock::now() + *options.ping_read_extension).time_since_epoch().count());
      armReadTimer();
    }
    pong_timer.expires_after(options.pong_write_timeout);
    pong_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->checkPong();
    });
    if (options.on_ping) {
      try {
        options.on_ping(payload);
      } catch (const std::exception& e) {
        core::Logf("Warning: ping callback failed: {}", e.what());
      }
    }
  }

  // The pong goes out after whatever write is in progress; a socket write that has made no
  // progress for the pong's whole time limit means the peer stopped reading.
  void checkPong() {
    WatchedSocket* s = watched();
    if (s == nullptr || !open || !s->writing()) return;
    const auto stuck_until = s->write_started() + options.pong_write_timeout;
    if (Clock::now() >= stuck_until) {
      closeSocket(Reason::kPongTimeout);
      return;
    }
    pong_timer.expires_at(stuck_until);
    pong_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->checkPong();
    });
  }

  // --- write ---

  void enqueueWrite(PendingWrite w) {
    if (!open) return w.waiter->Complete(Fail(ErrClosed));
    writes.push_back(std::move(w));
    if (!writing) startNextWrite();
  }

  void startNextWrite() {
    while (!writes.empty()) {
      PendingWrite w = std::move(writes.front());
      writes.pop_front();
      {
        std::lock_guard lock(w.waiter->mu);
        if (w.waiter->abandoned) continue;
        w.waiter->started = true;
      }
      writing = true;
      auto pending = std::make_shared<PendingWrite>(std::move(w));
      visitWs([&](auto& ws) {
        ws.text(!pending->binary);
        ws.async_write(asio::buffer(pending->data),
                       [self = shared_from_this(), pending](error_code ec, std::size_t) {
                         self->writing = false;
                         if (ec) {
                           Error err = self->failure("websocket write", ec);
                           self->closeSocket(Reason::kFailed);
                           pending->waiter->Complete(Fail(std::move(err)));
                           return;
                         }
                         pending->waiter->Complete(std::monostate{});
                         self->startNextWrite();
                       });
      });
      return;
    }
  }

  void abort() {
    asio::post(strand, [self = shared_from_this()] { self->closeSocket(Reason::kAborted); });
  }
};

WebSocket::WebSocket(IoRuntime& runtime, WebSocketOptions options)
    : impl_(std::make_shared<Impl>(runtime.context(), std::move(options))) {}

WebSocket::~WebSocket() { Close(); }

Status WebSocket::Dial(const core::Context& ctx, std::string_view url) {
  if (impl_->dial_called.exchange(true)) return Fail(Error("websocket: already dialled"));
  auto target = parseTarget(url);
  if (!target) return Fail(target.error());
  for (const auto& h : impl_->options.headers) {
    if (h.name.empty() || !validHeaderText(h.name) || !validHeaderText(h.value)) {
      return Fail(core::Errorf("websocket: invalid header field {:?}", h.name));
    }
  }
  if (auto st = ctx.Err(); !st) return st;
  auto w = std::make_shared<Waiter<std::monostate>>();
  asio::co_spawn(impl_->strand, Impl::dial(impl_, std::move(*target)),
                 [w](std::exception_ptr e, Status st) {
                   if (e) return w->Complete(Fail(Error("websocket: internal error in dial")));
                   if (!st) return w->Complete(Fail(st.error()));
                   w->Complete(std::monostate{});
                 });
  auto r = w->Wait(ctx);
  if (!r) {
    impl_->abort();
    return Fail(ctx.Err().error());
  }
  if (!*r) return Fail(r->error());
  return {};
}

int WebSocket::HandshakeStatus() const { return impl_->handshake_status; }

bool WebSocket::CompressionNegotiated() const { return impl_->compressed; }

bool WebSocket::IsOpen() const { return impl_->open; }

void WebSocket::SetReadDeadline(std::optional<SteadyTime> deadline) {
  const Clock::rep ticks = deadline ? deadline->time_since_epoch().count() : Impl::kNoTime;
  impl_->read_deadline.store(ticks);
  // Only an expiry earlier than the armed one needs the strand; a later one is picked up when
  // the timer fires.
  if (ticks < impl_->read_timer_armed.load()) {
    asio::post(impl_->strand, [self = impl_] { self->armReadTimer(); });
  }
}

Result<WebSocketMessage> WebSocket::Read(const core::Context& ctx) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  auto w = std::make_shared<Waiter<WebSocketMessage>>();
  asio::post(impl_->strand, [self = impl_, w] { self->startRead(w); });
  auto r = w->Wait(ctx);
  if (!r) {
    impl_->abort();
    return Fail(ctx.Err().error());
  }
  return std::move(*r);
}

Status WebSocket::Write(const core::Context& ctx, std::string_view data, bool binary) {
  return WriteOwned(ctx, std::string(data), binary);
}

Status WebSocket::WriteOwned(const core::Context& ctx, std::string data, bool binary) {
  if (auto st = ctx.Err(); !st) return st;
  auto w = std::make_shared<Waiter<std::monostate>>();
  Impl::PendingWrite pending{std::move(data), binary, w};
  asio::post(impl_->strand, [self = impl_, p = std::move(pending)]() mutable {
    self->enqueueWrite(std::move(p));
  });
  auto r = w->Wait(ctx);
  if (!r) {
    bool started = false;
    {
      std::lock_guard lock(w->mu);
      if (w->result) return *w->result ? Status{} : Fail(w->result->error());
      if (!w->started) w->abandoned = true;
      started = w->started;
    }
    // A message cut off mid-frame leaves nothing the peer could parse after it.
    if (started) impl_->abort();
    return Fail(ctx.Err().error());
  }
  if (!*r) return Fail(r->error());
  return {};
}

Status WebSocket::Close() {
  if (impl_->strand.running_in_this_thread()) return impl_->closeSocket(Impl::Reason::kClosed);
  std::promise<Status> done;
  auto result = done.get_future();
  asio::post(impl_->strand,
             [self = impl_, &done] { done.set_value(self->closeSocket(Impl::Reason::kClosed)); });
  return result.get();
}

}  // namespace mirelock::net
