// The one translation unit with Beast's WebSocket stream. Everything that touches the stream
// runs on one strand of the reactor; the blocking calls post there and wait on a Waiter.
#include "net/websocket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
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
#include "platform/trust.h"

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
const Error ErrMessageTooLarge = Error::Sentinel("message too large");

namespace {

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

// Adds the system root store's certificates to ctx's trust store (on Windows the store that
// OpenSSL's default paths do not reach).
void trustSystemRoots(ssl::context& ctx, const std::vector<std::string>& roots) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  for (const std::string& der : roots) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) {
      ERR_clear_error();
      continue;
    }
    // One the store already holds is not an error worth failing the dial for.
    if (X509_STORE_add_cert(store, cert) != 1) ERR_clear_error();
    X509_free(cert);
  }
}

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
  std::mutex Mu;
  std::condition_variable_any Cv;
  std::optional<core::Result<T>> Result;  // guarded by Mu
  bool Started = false;                   // guarded by Mu: the operation touched the connection
  bool Abandoned = false;                 // guarded by Mu: the caller gave up before it started

  void Complete(core::Result<T> r) {
    {
      std::lock_guard lock(Mu);
      if (Result) return;
      Result = std::move(r);
    }
    Cv.notify_all();
  }

  // The result, or nullopt once ctx is done first.
  std::optional<core::Result<T>> Wait(const core::Context& ctx) {
    std::unique_lock lock(Mu);
    auto ready = [&] { return Result.has_value(); };
    std::stop_token token = ctx.token();
    for (;;) {
      if (auto deadline = ctx.Deadline()) {
        Cv.wait_until(lock, token, *deadline, ready);
      } else {
        Cv.wait(lock, token, ready);
      }
      if (Result) return std::move(*Result);
      if (ctx.Done()) return std::nullopt;
    }
  }
};

struct Target {
  bool TLS = false;
  std::string Host;        // without brackets: for the resolver, SNI and verification
  std::string Port;        // numeric or service name
  std::string HostHeader;  // as in the URL, with the port when it has one
  std::string Path;        // path and query, "/" when empty
  // wss:// without a CA of the caller's: the system root store's certificates (DER), read
  // before the dial goes to the reactor, since the store may take a while.
  std::vector<std::string> SystemRoots;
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
    t.TLS = true;
  } else if (lower != "ws") {
    return Fail(core::Errorf("malformed ws or wss URL: scheme {} is not ws or wss", scheme));
  }
  t.Host = u.host_address();
  if (t.Host.empty()) return Fail(Error("malformed ws or wss URL: no host"));
  t.Port = u.has_port() ? std::string(u.port()) : (t.TLS ? "443" : "80");
  t.HostHeader = std::string(u.encoded_host_and_port());
  t.Path = std::string(u.encoded_target());
  if (t.Path.empty() || t.Path[0] != '/') t.Path.insert(0, "/");
  return t;
}

bool validHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

struct WebSocket::Impl : std::enable_shared_from_this<Impl> {
  // Why the connection was closed by this side; decides what pending operations report.
  enum class CloseReason {
    kNone,
    kClosed,
    kAborted,
    kFailed,
    kHandshakeTimeout,
    kReadTimeout,
    kPongTimeout,
    kWriteTimeout
  };

  struct PendingWrite {
    std::string Data;
    bool Binary = false;
    // Set for a blocking Write, which waits for this message; null for a Send.
    std::shared_ptr<net::Waiter<std::monostate>> Waiter;
  };

  Impl(asio::io_context& ioc, WebSocketOptions opts)
      : Strand(asio::make_strand(ioc)),
        Options(std::move(opts)),
        Resolver(Strand),
        HandshakeTimer(Strand),
        ReadTimer(Strand),
        PongTimer(Strand),
        StallTimer(Strand) {}

  net::Strand Strand;
  const WebSocketOptions Options;

  std::atomic<bool> DialCalled{false};
  std::atomic<bool> Open{false};
  std::atomic<int> HandshakeStatus{0};
  std::atomic<bool> Compressed{false};

  // Everything below is touched on the strand only.
  std::optional<ssl::context> TLSContext;
  std::unique_ptr<PlainWs> Plain;
  std::unique_ptr<TlsWs> TLS;
  tcp::resolver Resolver;
  asio::steady_timer HandshakeTimer;
  asio::steady_timer ReadTimer;
  asio::steady_timer PongTimer;
  asio::steady_timer StallTimer;
  bool StallTimerArmed = false;
  CloseReason Reason = CloseReason::kNone;
  bool Dialing = false;
  bool Reading = false;
  std::uint64_t ReadTimerGeneration = 0;
  // The read deadline and the expiry the read timer is armed for, as steady-clock ticks (kNoTime:
  // none). The deadline is set from any thread; the timer is armed on the strand only, and only
  // when it would otherwise fire too late: moving the deadline later (every read of the stream
  // does) costs no timer operation, since an early expiry re-arms the timer for what is due.
  static constexpr Clock::rep kNoTime = std::numeric_limits<Clock::rep>::max();
  std::atomic<Clock::rep> ReadDeadline{kNoTime};
  std::atomic<Clock::rep> ReadTimerArmed{kNoTime};
  std::shared_ptr<Waiter<WebSocketMessage>> ReadWaiter;
  beast::flat_buffer ReadBuffer;
  // Taken from Queue, written one after another; the front is being written while Writing.
  std::deque<PendingWrite> Writes;
  bool Writing = false;

  // Handed over from the writing threads. A sender posts to the strand only when no drain is
  // pending, so a burst of messages costs one wake-up of the reactor, not one per message.
  std::mutex QueueMu;
  std::condition_variable_any QueueCv;  // room in the queue, or the connection failed
  std::vector<PendingWrite> Queue;      // guarded by QueueMu
  std::size_t Unwritten = 0;            // guarded by QueueMu: in Queue or in Writes
  std::size_t RoomWaiters = 0;          // guarded by QueueMu
  bool DrainPending = false;            // guarded by QueueMu: the strand will take Queue
  std::optional<Error> WriteFailure;    // guarded by QueueMu: what writes report once closed
  // Messages of Send that the connection closed before they were written whole; nobody else
  // learns of them. Filled once, at the close; emptied by TakeUnsent.
  std::vector<std::string> Unsent;  // guarded by QueueMu

  template <typename F>
  void visitWs(F&& f) {
    if (TLS) {
      f(*TLS);
    } else if (Plain) {
      f(*Plain);
    }
  }

  WatchedSocket* watched() {
    if (TLS) return &TLS->next_layer().next_layer();
    if (Plain) return &Plain->next_layer();
    return nullptr;
  }

  // What an operation that failed with ec reports, given why the connection may have been
  // closed underneath it.
  Error failure(std::string_view stage, const error_code& ec) const {
    switch (Reason) {
      case CloseReason::kNone:
        return Error::Wrap(stage, fromErrorCode(ec));
      case CloseReason::kHandshakeTimeout:
      case CloseReason::kReadTimeout:
      case CloseReason::kPongTimeout:
      case CloseReason::kWriteTimeout:
        return Error::Wrap(stage, ErrTimeout);
      default:
        return ErrClosed;
    }
  }

  Status closeSocket(CloseReason why) {
    if (Reason == CloseReason::kNone) Reason = why;
    // First, so that a sender that finds the connection closed also finds why.
    failWrites(Reason == CloseReason::kWriteTimeout || Reason == CloseReason::kPongTimeout
                   ? Error::Wrap("websocket write", ErrTimeout)
                   : ErrClosed);
    error_code ec;
    if (WatchedSocket* s = watched(); s != nullptr && s->next_layer().is_open()) {
      s->next_layer().close(ec);
    }
    Resolver.cancel();
    HandshakeTimer.cancel();
    ReadTimer.cancel();
    PongTimer.cancel();
    StallTimer.cancel();
    if (ec) return Fail(Error::Wrap("close", fromErrorCode(ec)));
    return {};
  }

  // Marks the connection closed. Every queued write fails with `why` (unless an earlier failure
  // was recorded), and so does every later one: both change under the queue's lock, which
  // senders check them under.
  void failWrites(Error why) {
    std::vector<PendingWrite> queued;
    bool first = false;
    {
      std::lock_guard lock(QueueMu);
      first = Open.exchange(false);
      if (!WriteFailure) WriteFailure = std::move(why);
      queued.swap(Queue);
      Unwritten = 0;
      DrainPending = false;
      why = *WriteFailure;
    }
    QueueCv.notify_all();
    // Oldest first: the one being written (completed by its own handler, but cut off now),
    // then those taken from the queue, then those still queued.
    std::vector<std::string> unsent;
    if (first && Writing && !Writes.empty() && !Writes.front().Waiter) {
      unsent.push_back(Writes.front().Data);
    }
    const std::size_t keep = Writing ? 1 : 0;
    for (std::size_t i = keep; i < Writes.size(); ++i) {
      PendingWrite& w = Writes[i];
      if (w.Waiter) {
        w.Waiter->Complete(Fail(why));
      } else {
        unsent.push_back(std::move(w.Data));
      }
    }
    if (Writes.size() > keep)
      Writes.erase(Writes.begin() + static_cast<std::ptrdiff_t>(keep), Writes.end());
    for (auto& w : queued) {
      if (w.Waiter) {
        w.Waiter->Complete(Fail(why));
      } else {
        unsent.push_back(std::move(w.Data));
      }
    }
    if (!unsent.empty()) {
      std::lock_guard lock(QueueMu);
      for (auto& text : unsent) Unsent.push_back(std::move(text));
    }
  }

  // --- dial ---

  static asio::awaitable<Status> dial(std::shared_ptr<Impl> self, Target t) {
    auto token = asio::as_tuple(asio::use_awaitable);
    self->Dialing = true;
    if (self->Options.HandshakeTimeout > core::Duration::zero()) {
      self->HandshakeTimer.expires_after(self->Options.HandshakeTimeout);
      self->HandshakeTimer.async_wait([self](error_code ec) {
        if (!ec && self->Dialing) self->closeSocket(CloseReason::kHandshakeTimeout);
      });
    }
    Status st = co_await self->dialSteps(std::move(t), token);
    self->Dialing = false;
    self->HandshakeTimer.cancel();
    if (!st) {
      self->closeSocket(CloseReason::kFailed);
    } else {
      self->Open = true;
    }
    co_return st;
  }

  template <typename Token>
  asio::awaitable<Status> dialSteps(Target t, Token token) {
    auto [rec, endpoints] = co_await Resolver.async_resolve(t.Host, t.Port, token);
    if (rec || Reason != CloseReason::kNone) co_return Fail(failure("lookup " + t.Host, rec));

    if (t.TLS) {
      TLSContext.emplace(ssl::context::tls_client);
      error_code ec;
      TLSContext->set_verify_mode(ssl::verify_peer, ec);
      if (!Options.CAPEM.empty()) {
        TLSContext->add_certificate_authority(asio::buffer(Options.CAPEM), ec);
      } else if (!Options.CAFile.empty()) {
        TLSContext->load_verify_file(Options.CAFile, ec);
      } else {
        TLSContext->set_default_verify_paths(ec);
        if (!ec) trustSystemRoots(*TLSContext, t.SystemRoots);
      }
      if (ec) co_return Fail(Error::Wrap("trusted certificates", fromErrorCode(ec)));
      TLS = std::make_unique<TlsWs>(Strand, *TLSContext);
    } else {
      Plain = std::make_unique<PlainWs>(Strand);
    }

    auto& socket = watched()->next_layer();
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, token);
    if (cec || Reason != CloseReason::kNone) {
      co_return Fail(failure("dial tcp " + t.HostHeader, cec));
    }
    // Messages are small and often follow each other (an attack, then its ban): without this
    // the second waits for the peer's delayed acknowledgement, tens of milliseconds.
    error_code nodelay;
    socket.set_option(asio::ip::tcp::no_delay(true), nodelay);

    if (TLS) {
      SSL* h = TLS->next_layer().native_handle();
      static const unsigned char kAlpn[] = "\x08http/1.1";
      error_code not_ip;
      asio::ip::make_address(t.Host, not_ip);
      bool ok = SSL_set_alpn_protos(h, kAlpn, sizeof kAlpn - 1) == 0;
      if (not_ip) {
        // SNI carries host names only; the certificate must name the host either way.
        ok = ok && SSL_set_tlsext_host_name(h, t.Host.c_str()) == 1 &&
             SSL_set1_host(h, t.Host.c_str()) == 1;
      } else {
        ok = ok && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), t.Host.c_str()) == 1;
      }
      if (!ok) co_return Fail(Error("tls: cannot set up the connection"));
      // Asio lets OpenSSL free its record buffers whenever they drain; on a stream of small
      // messages that is two large allocations and frees per message for two buffers.
      SSL_clear_mode(h, SSL_MODE_RELEASE_BUFFERS);
      auto [hec] = co_await TLS->next_layer().async_handshake(ssl::stream_base::client, token);
      if (hec || Reason != CloseReason::kNone) co_return Fail(failure("tls handshake", hec));
    }

    Status st;
    if (TLS) {
      st = co_await upgrade(*TLS, std::move(t), token);
    } else {
      st = co_await upgrade(*Plain, std::move(t), token);
    }
    co_return st;
  }

  template <typename Ws, typename Token>
  asio::awaitable<Status> upgrade(Ws& ws, Target t, Token token) {
    websocket::permessage_deflate pmd;
    pmd.client_enable = Options.Compression;
    pmd.server_enable = false;
    pmd.compLevel = std::clamp(Options.CompressionLevel, 1, 9);
    ws.set_option(pmd);
    ws.write_buffer_bytes(std::max<std::size_t>(Options.WriteBufferBytes, 8));
    // The size limit is kept by the reads themselves (readSome): the library's own refusal
    // would first attempt a closing handshake with a peer that need not take part.
    ws.read_message_max(0);
    ws.set_option(websocket::stream_base::decorator(
        [headers = Options.Headers](websocket::request_type& req) {
          // The library's own product token says nothing the server needs.
          req.erase(http::field::user_agent);
          for (const auto& h : headers) req.insert(h.Name, h.Value);
        }));
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping)
        onPing(std::string_view(payload.data(), payload.size()));
    });

    websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, t.HostHeader, t.Path, token);
    // Only an answer that was read has a status worth reporting.
    if (!ec || ec == websocket::error::upgrade_declined) {
      HandshakeStatus = static_cast<int>(res.result_int());
    }
    if (ec == websocket::error::upgrade_declined && Reason == CloseReason::kNone) {
      const int status = static_cast<int>(res.result_int());
      co_return Fail(Error::Wrap(
          "websocket: bad handshake",
          status == 401 ? ErrHandshakeUnauthorized : core::Errorf("HTTP status {}", status)));
    }
    if (ec || Reason != CloseReason::kNone) co_return Fail(failure("websocket handshake", ec));
    const auto ext = res[http::field::sec_websocket_extensions];
    Compressed = Options.Compression &&
                 std::string_view(ext.data(), ext.size()).find("permessage-deflate") !=
                     std::string_view::npos;
    co_return Status{};
  }

  // --- read ---

  void startRead(std::shared_ptr<Waiter<WebSocketMessage>> w) {
    if (!Open) return w->Complete(Fail(ErrClosed));
    if (Reading) return w->Complete(Fail(Error("websocket read: another read is pending")));
    Reading = true;
    ReadWaiter = std::move(w);
    ReadBuffer.clear();
    armReadTimer();
    readSome();
  }

  void readSome() {
    std::size_t limit = std::max<std::size_t>(Options.ReadBufferBytes, 1);
    // Never more than one byte past the limit: a small compressed frame can inflate to
    // gigabytes, and only the limit is ever held of it.
    if (const std::uint64_t max = Options.MaxMessageBytes; max > 0) {
      limit = static_cast<std::size_t>(std::min<std::uint64_t>(
          limit, max + 1 - std::min<std::uint64_t>(max, ReadBuffer.size())));
    }
    visitWs([&](auto& ws) {
      ws.async_read_some(
          ReadBuffer, limit,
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
    const bool tooLarge =
        !ec && Options.MaxMessageBytes > 0 && ReadBuffer.size() > Options.MaxMessageBytes;
    if (!ec && !done && !tooLarge) return readSome();
    Reading = false;
    auto w = std::move(ReadWaiter);
    if (tooLarge) {
      ReadBuffer = beast::flat_buffer();
      // The rest of the message is not worth reading: the connection goes at once, without
      // the closing handshake that would wait for the peer.
      closeSocket(CloseReason::kFailed);
      return w->Complete(Fail(
          Error::Wrap("websocket read",
                      Error::WithDetail(ErrMessageTooLarge,
                                        fmt::format("over {} bytes", Options.MaxMessageBytes)))));
    }
    if (ec) {
      Error err = failure("websocket read", ec);
      // The stream cannot be read again after a failure.
      closeSocket(CloseReason::kFailed);
      return w->Complete(Fail(std::move(err)));
    }
    w->Complete(WebSocketMessage{beast::buffers_to_string(ReadBuffer.data()), binary});
    ReadBuffer.clear();
  }

  void armReadTimer() {
    const Clock::rep deadline = ReadDeadline.load();
    if (!Reading || deadline == kNoTime || ReadTimerArmed.load() <= deadline) return;
    ReadTimerArmed.store(deadline);
    const std::uint64_t gen = ++ReadTimerGeneration;
    ReadTimer.expires_at(Clock::time_point(Clock::duration(deadline)));
    ReadTimer.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (gen != self->ReadTimerGeneration) return;  // replaced by an earlier expiry
      self->ReadTimerArmed.store(kNoTime);
      if (ec || !self->Reading) return;
      const Clock::rep due = self->ReadDeadline.load();
      if (due != kNoTime && Clock::now().time_since_epoch().count() >= due) {
        self->closeSocket(CloseReason::kReadTimeout);
      } else {
        self->armReadTimer();
      }
    });
  }

  void onPing(std::string_view payload) {
    if (Options.PingReadExtension) {
      ReadDeadline.store((Clock::now() + *Options.PingReadExtension).time_since_epoch().count());
      armReadTimer();
    }
    PongTimer.expires_after(Options.PongWriteTimeout);
    PongTimer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->checkPong();
    });
    if (Options.OnPing) {
      try {
        Options.OnPing(payload);
      } catch (const std::exception& e) {
        core::Logf("Warning: ping callback failed: {}", e.what());
      }
    }
  }

  // The pong goes out after whatever write is in progress; a socket write that has made no
  // progress for the pong's whole time limit means the peer stopped reading.
  void checkPong() {
    WatchedSocket* s = watched();
    if (s == nullptr || !Open || !s->writing()) return;
    const auto stuck_until = s->write_started() + Options.PongWriteTimeout;
    if (Clock::now() >= stuck_until) {
      closeSocket(CloseReason::kPongTimeout);
      return;
    }
    PongTimer.expires_at(stuck_until);
    PongTimer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->checkPong();
    });
  }

  // --- write ---

  // Runs on any thread: queues w, waiting within ctx for room. Fails once the connection has
  // failed or closed, with the recorded failure.
  Status queueWrite(const core::Context& ctx, PendingWrite w) {
    bool post = false;
    {
      std::unique_lock lock(QueueMu);
      const std::size_t limit = std::max<std::size_t>(Options.MaxQueuedWrites, 1);
      if (!WriteFailure && Unwritten >= limit) {
        ++RoomWaiters;
        auto room = [&] { return WriteFailure.has_value() || Unwritten < limit; };
        if (auto deadline = ctx.Deadline()) {
          QueueCv.wait_until(lock, ctx.token(), *deadline, room);
        } else {
          QueueCv.wait(lock, ctx.token(), room);
        }
        --RoomWaiters;
        if (!room()) return Fail(ctx.Err().error());
      }
      if (WriteFailure) return Fail(*WriteFailure);
      if (!Open) return Fail(ErrClosed);
      Queue.push_back(std::move(w));
      ++Unwritten;
      post = !std::exchange(DrainPending, true);
    }
    if (post) asio::post(Strand, [self = shared_from_this()] { self->drain(); });
    return {};
  }

  // On the strand: takes what the writing threads queued.
  void drain() {
    if (!takeQueued()) return;
    if (!Writing) startNextWrite();
  }

  // Moves Queue into Writes; false (and no drain pending any more) when there was nothing.
  bool takeQueued() {
    std::lock_guard lock(QueueMu);
    if (Queue.empty()) {
      DrainPending = false;
      return false;
    }
    for (auto& w : Queue) Writes.push_back(std::move(w));
    Queue.clear();
    return true;
  }

  void written() {
    bool notify = false;
    {
      std::lock_guard lock(QueueMu);
      if (Unwritten > 0) --Unwritten;
      notify = RoomWaiters > 0;
    }
    if (notify) QueueCv.notify_all();
  }

  void startNextWrite() {
    for (;;) {
      if (Writes.empty() && !takeQueued()) return;
      PendingWrite& w = Writes.front();
      if (w.Waiter) {
        std::lock_guard lock(w.Waiter->Mu);
        if (w.Waiter->Abandoned) {
          Writes.pop_front();
          written();
          continue;
        }
        w.Waiter->Started = true;
      }
      break;
    }
    Writing = true;
    armStallTimer();
    PendingWrite& w = Writes.front();
    visitWs([&](auto& ws) {
      ws.text(!w.Binary);
      // Writes is a deque: pushing behind the front leaves the bytes being written in place.
      ws.async_write(asio::buffer(w.Data), [self = shared_from_this()](error_code ec, std::size_t) {
        self->onWritten(ec);
      });
    });
  }

  void onWritten(error_code ec) {
    Writing = false;
    PendingWrite w = std::move(Writes.front());
    Writes.pop_front();
    written();
    if (ec) {
      Error err = failure("websocket write", ec);
      {
        std::lock_guard lock(QueueMu);
        // A close that cut this write off has already counted it.
        if (Reason == CloseReason::kNone && !w.Waiter) Unsent.push_back(std::move(w.Data));
        if (!WriteFailure) WriteFailure = err;
      }
      closeSocket(CloseReason::kFailed);
      if (w.Waiter) w.Waiter->Complete(Fail(std::move(err)));
      return;
    }
    if (w.Waiter) w.Waiter->Complete(std::monostate{});
    if (Open) startNextWrite();
  }

  // A socket write that has made no progress for the stall limit means the peer stopped
  // reading. The timer is re-armed lazily, from its own expiry, not for every message.
  void armStallTimer() {
    if (Options.WriteStallTimeout <= core::Duration::zero() || StallTimerArmed) return;
    StallTimerArmed = true;
    StallTimer.expires_after(Options.WriteStallTimeout);
    StallTimer.async_wait([self = shared_from_this()](error_code ec) {
      self->StallTimerArmed = false;
      if (!ec) self->checkStall();
    });
  }

  void checkStall() {
    WatchedSocket* s = watched();
    if (s == nullptr || !Open || !Writing) return;
    if (s->writing() && Clock::now() >= s->write_started() + Options.WriteStallTimeout) {
      closeSocket(CloseReason::kWriteTimeout);
      return;
    }
    armStallTimer();
  }

  void abort() {
    asio::post(Strand, [self = shared_from_this()] { self->closeSocket(CloseReason::kAborted); });
  }
};

WebSocket::WebSocket(IoRuntime& runtime, WebSocketOptions options)
    : impl_(std::make_shared<Impl>(runtime.context(), std::move(options))) {}

WebSocket::~WebSocket() { Close(); }

Status WebSocket::Dial(const core::Context& ctx, std::string_view url) {
  if (impl_->DialCalled.exchange(true)) return Fail(Error("websocket: already dialled"));
  auto target = parseTarget(url);
  if (!target) return Fail(target.error());
  for (const auto& h : impl_->Options.Headers) {
    if (h.Name.empty() || !validHeaderText(h.Name) || !validHeaderText(h.Value)) {
      return Fail(core::Errorf("websocket: invalid header field {:?}", h.Name));
    }
  }
  const auto& opts = impl_->Options;
  if (target->TLS && opts.CAPEM.empty() && opts.CAFile.empty()) {
    auto roots = opts.SystemRoots ? opts.SystemRoots() : platform::SystemRootCertificates();
    if (!roots) return Fail(Error::Wrap("trusted certificates", roots.error()));
    target->SystemRoots = std::move(*roots);
  }
  if (auto st = ctx.Err(); !st) return st;
  auto w = std::make_shared<Waiter<std::monostate>>();
  asio::co_spawn(impl_->Strand, Impl::dial(impl_, std::move(*target)),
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

int WebSocket::HandshakeStatus() const { return impl_->HandshakeStatus; }

bool WebSocket::CompressionNegotiated() const { return impl_->Compressed; }

bool WebSocket::IsOpen() const { return impl_->Open; }

std::vector<std::string> WebSocket::TakeUnsent() {
  std::lock_guard lock(impl_->QueueMu);
  return std::exchange(impl_->Unsent, {});
}

void WebSocket::SetReadDeadline(std::optional<SteadyTime> deadline) {
  const Clock::rep ticks = deadline ? deadline->time_since_epoch().count() : Impl::kNoTime;
  impl_->ReadDeadline.store(ticks);
  // Only an expiry earlier than the armed one needs the strand; a later one is picked up when
  // the timer fires.
  if (ticks < impl_->ReadTimerArmed.load()) {
    asio::post(impl_->Strand, [self = impl_] { self->armReadTimer(); });
  }
}

Result<WebSocketMessage> WebSocket::Read(const core::Context& ctx) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  auto w = std::make_shared<Waiter<WebSocketMessage>>();
  asio::post(impl_->Strand, [self = impl_, w] { self->startRead(w); });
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

Status WebSocket::Send(const core::Context& ctx, std::string data, bool binary) {
  if (auto st = ctx.Err(); !st) return st;
  return impl_->queueWrite(ctx, Impl::PendingWrite{std::move(data), binary, nullptr});
}

Status WebSocket::WriteOwned(const core::Context& ctx, std::string data, bool binary) {
  if (auto st = ctx.Err(); !st) return st;
  auto w = std::make_shared<Waiter<std::monostate>>();
  if (auto st = impl_->queueWrite(ctx, Impl::PendingWrite{std::move(data), binary, w}); !st) {
    return st;
  }
  auto r = w->Wait(ctx);
  if (!r) {
    bool started = false;
    {
      std::lock_guard lock(w->Mu);
      if (w->Result) return *w->Result ? Status{} : Fail(w->Result->error());
      if (!w->Started) w->Abandoned = true;
      started = w->Started;
    }
    // A message cut off mid-frame leaves nothing the peer could parse after it.
    if (started) impl_->abort();
    return Fail(ctx.Err().error());
  }
  if (!*r) return Fail(r->error());
  return {};
}

Status WebSocket::Close() {
  if (impl_->Strand.running_in_this_thread()) return impl_->closeSocket(Impl::CloseReason::kClosed);
  std::promise<Status> done;
  auto result = done.get_future();
  asio::post(impl_->Strand, [self = impl_, &done] {
    done.set_value(self->closeSocket(Impl::CloseReason::kClosed));
  });
  return result.get();
}

}  // namespace mirelock::net
