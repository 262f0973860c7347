#include "support/ws_server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "support/test_ca.h"

namespace mirelock::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The size test comes first so std::equal never reads past b; characters go through unsigned char
// because tolower on a negative char is undefined.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Where a connection's Handshake record hangs off its SSL object (app data belongs to Asio).
int handshakeIndex() {
  // A function-local static, so the ex-data slot is allocated once per process however many
  // servers start.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Records the client's ALPN offer and picks http/1.1 when it is there.
int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // hs is null when no Handshake was attached; the offer is still parsed so http/1.1 can be
  // picked.
  auto* hs = static_cast<WsServer::Handshake*>(SSL_get_ex_data(ssl, handshakeIndex()));
  int chosen = -1;
  // The offer is length-prefixed: "\x02h2\x08http/1.1" yields h2 at i=0, then http/1.1 at i=3, so
  // chosen is 3.
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int n = in[i];
    // A length running past the end stops parsing instead of reading out of bounds.
    if (i + 1 + n > inlen) break;
    std::string proto(reinterpret_cast<const char*>(in + i + 1), n);
    if (proto == "http/1.1") chosen = static_cast<int>(i);
    if (hs != nullptr) hs->ALPNOffered.push_back(std::move(proto));
    i += 1 + n;
  }
  // NOACK lets the TLS handshake go on without any protocol agreed.
  if (chosen < 0) return SSL_TLSEXT_ERR_NOACK;
  *out = in + chosen + 1;
  *outlen = in[chosen];
  return SSL_TLSEXT_ERR_OK;
}

// as_tuple turns errors into a returned error_code instead of exceptions, so each co_await below
// checks ec itself.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Returns the first header whose name matches ignoring case; later duplicates are not seen.
std::optional<std::string> WsServer::Handshake::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

struct WsServer::Session::State {
  std::mutex Mu;
  std::condition_variable_any Cv;
  std::deque<std::string> Inbox;           // guarded by Mu
  std::vector<std::string> Pongs;          // guarded by Mu
  bool Closed = false;                     // guarded by Mu
  testing::WsServer::Handshake Handshake;  // written on the server thread before the handler starts
  std::stop_token Stopping;
  asio::io_context* Ioc = nullptr;
  // Run on the server thread only.
  std::function<void(std::string, std::function<void(bool)>)> Send;
  std::function<void(std::string, std::function<void(bool)>)> Ping;
  std::function<void(std::string, std::function<void(bool)>)> SendRaw;
  std::function<void()> Drop;
  // While the connection is kept open without reading: cancelled to end it.
  asio::steady_timer* Park = nullptr;

  // Posts the chosen function to the io thread and blocks on its completion callback, so it must
  // not be called from the io thread, which would then wait on itself forever.
  bool call(std::function<void(std::string, std::function<void(bool)>)> State::*fn,
            std::string arg) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    asio::post(*Ioc, [this, fn, arg = std::move(arg), done]() mutable {
      (this->*fn)(std::move(arg), [done](bool ok) { done->set_value(ok); });
    });
    return result.get();
  }
};

std::optional<std::string> WsServer::Session::Receive(std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock lock(s.Mu);
  std::stop_token stop = s.Stopping;
  // Wakes on a queued message, a closed connection, a server stop request or the timeout,
  // whichever comes first.
  s.Cv.wait_for(lock, stop, timeout, [&] { return !s.Inbox.empty() || s.Closed; });
  // Messages queued before the close are still returned one by one; only an empty inbox yields
  // nullopt.
  if (s.Inbox.empty()) return std::nullopt;
  std::string msg = std::move(s.Inbox.front());
  s.Inbox.pop_front();
  return msg;
}

bool WsServer::Session::Send(std::string_view text) {
  return state_->call(&State::Send, std::string(text));
}

bool WsServer::Session::Ping(std::string_view payload) {
  return state_->call(&State::Ping, std::string(payload));
}

bool WsServer::Session::SendRaw(std::string_view bytes) {
  return state_->call(&State::SendRaw, std::string(bytes));
}

bool WsServer::Session::WaitForPong(std::string_view payload, std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock lock(s.Mu);
  std::stop_token stop = s.Stopping;
  // Pongs are never removed, so a payload seen once satisfies every later wait for it.
  return s.Cv.wait_for(lock, stop, timeout, [&] {
    return std::find(s.Pongs.begin(), s.Pongs.end(), payload) != s.Pongs.end();
  });
}

bool WsServer::Session::WaitClosed(std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock lock(s.Mu);
  std::stop_token stop = s.Stopping;
  return s.Cv.wait_for(lock, stop, timeout, [&] { return s.Closed; });
}

void WsServer::Session::Drop() {
  std::promise<void> done;
  // The posted lambda captures the local promise by reference, which is why this call waits for it
  // before returning.
  asio::post(*state_->Ioc, [&] {
    state_->Drop();
    done.set_value();
  });
  done.get_future().wait();
}

const WsServer::Handshake& WsServer::Session::handshake() const { return state_->Handshake; }

std::stop_token WsServer::Session::stopping() const { return state_->Stopping; }

// Stops after five minutes without a message, when the connection closes, or at the first failed
// send.
void WsServer::Echo(Session& s) {
  while (auto msg = s.Receive(std::chrono::minutes(5))) {
    if (!s.Send(*msg)) return;
  }
}

struct WsServer::Impl {
  testing::WsServer::Options Options;
  testing::WsServer::Handler Handler;
  // Concurrency hint 1: only the single IoThread runs this context.
  asio::io_context Ioc{1};
  // Keeps run() from returning while no operation is pending; Stop resets it before stopping the
  // context.
  asio::executor_work_guard<asio::io_context::executor_type> Work{Ioc.get_executor()};
  ssl::context SslCtx{ssl::context::tls_server};
  std::unique_ptr<TestCa> OwnCA;
  std::string CAPEM;
  tcp::acceptor Acceptor{Ioc};
  std::uint16_t Port = 0;
  std::stop_source Stop;
  std::atomic<bool> Stopped{false};
  std::thread IoThread;

  mutable std::mutex Mu;
  mutable std::condition_variable Arrived;
  std::vector<Handshake> Handshakes;  // guarded by Mu
  std::vector<std::thread> Handlers;  // guarded by Mu

  // Server thread only: how to drop each open connection.
  std::map<std::uint64_t, std::function<void()>> Closers;
  // Keys Closers, so each connection's entry can be erased when that connection ends.
  std::uint64_t NextID = 0;

  // The notify comes after the lock is released, so woken waiters do not block on Mu at once.
  void record(const Handshake& hs) {
    {
      std::lock_guard lock(Mu);
      Handshakes.push_back(hs);
    }
    Arrived.notify_all();
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await Acceptor.async_accept(kToken);
      // Once Stop closes the acceptor, the pending accept fails with operation_aborted; other
      // accept errors only skip that connection.
      if (Stopped || ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      if (Options.TLS) {
        // The completion handler drops any exception escaping serve, so one failed connection does
        // not affect the rest.
        asio::co_spawn(
            Ioc, serve(websocket::stream<ssl::stream<tcp::socket>>(std::move(socket), SslCtx)),
            [](std::exception_ptr) {});
      } else {
        asio::co_spawn(Ioc, serve(websocket::stream<tcp::socket>(std::move(socket))),
                       [](std::exception_ptr) {});
      }
    }
  }

  template <typename Ws>
  asio::awaitable<void> serve(Ws ws) {
    // Shared by this coroutine, the control callback, and the handler thread's Session, which can
    // outlive the connection.
    auto state = std::make_shared<Session::State>();
    state->Stopping = Stop.get_token();
    state->Ioc = &Ioc;
    auto& lowest = beast::get_lowest_layer(ws);
    const std::uint64_t id = NextID++;
    // The closer refers to the stream inside this coroutine's frame, so it is erased below before
    // the frame can end.
    Closers[id] = [&lowest, state] {
      error_code ignored;
      lowest.close(ignored);
      if (state->Park != nullptr) state->Park->cancel();
    };
    co_await converse(ws, state);
    Closers.erase(id);
    error_code ignored;
    lowest.close(ignored);
    // The handler may still ask for sends; they fail from now on.
    state->Send = [](std::string, std::function<void(bool)> done) { done(false); };
    state->Ping = state->Send;
    state->SendRaw = state->Send;
    state->Drop = [] {};
    {
      std::lock_guard lock(state->Mu);
      // Set only after the functions are replaced, so a handler woken by Closed sees sends that
      // fail.
      state->Closed = true;
    }
    state->Cv.notify_all();
  }

  template <typename Ws>
  asio::awaitable<void> converse(Ws& ws, std::shared_ptr<Session::State> state) {
    Handshake& hs = state->Handshake;
    auto& stream = ws.next_layer();
    // The TLS steps run only when the next layer is an SSL stream rather than a bare socket.
    if constexpr (!std::is_same_v<std::decay_t<decltype(stream)>, tcp::socket>) {
      // Attached before the handshake, so selectAlpn can record the client's offer into hs.
      SSL_set_ex_data(stream.native_handle(), handshakeIndex(), &hs);
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kToken);
      if (ec) co_return;
      const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
      // SNI stays empty when the client sent no server name.
      hs.SNI = sni != nullptr ? sni : "";
    }
    beast::flat_buffer buffer;
    // Reads and discards bytes until the peer or a closer ends the connection; no Handshake is
    // ever recorded.
    if (Options.NeverAnswer) {
      for (;;) {
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kToken);
        if (ec) co_return;
        buffer.consume(n);
      }
    }
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(stream, buffer, req, kToken);
    if (rec) co_return;
    hs.Target = std::string(req.target());
    for (const auto& field : req) {
      hs.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // Answers an HTTP/1.1 error carrying the configured status and the body "refused", records the
    // handshake first, and then ends the connection.
    if (Options.RefuseStatus != 0) {
      http::response<http::string_body> res{static_cast<http::status>(Options.RefuseStatus), 11};
      res.body() = "refused";
      res.prepare_payload();
      record(hs);
      co_await http::async_write(stream, res, kToken);
      co_return;
    }
    websocket::permessage_deflate pmd;
    pmd.server_enable = Options.Compression;
    ws.set_option(pmd);
    // 64 << 20 is 67108864 bytes; a longer message makes the read fail and ends the loop below.
    ws.read_message_max(std::uint64_t{64} << 20);
    // Recorded before the answer leaves, so a client whose dial returned sees it.
    ws.set_option(websocket::stream_base::decorator([this, &hs](websocket::response_type& res) {
      // Empty when the response carries no extensions header, for example when compression is off.
      hs.AgreedExtensions = std::string(res[http::field::sec_websocket_extensions]);
      record(hs);
    }));
    // Only pongs are recorded; the callback fires while a read is in progress, so with
    // ReadMessages off no pong gets recorded.
    ws.control_callback([state](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      {
        std::lock_guard lock(state->Mu);
        state->Pongs.emplace_back(payload);
      }
      state->Cv.notify_all();
    });
    // The request already read is passed in, so accept writes the 101 answer directly, running the
    // decorator first.
    auto [aec] = co_await ws.async_accept(req, kToken);
    if (aec) co_return;

    // The shared string keeps the payload alive until the asynchronous write completes.
    state->Send = [&ws](std::string text, std::function<void(bool)> done) {
      auto owned = std::make_shared<std::string>(std::move(text));
      ws.text(true);
      ws.async_write(asio::buffer(*owned),
                     [owned, done](error_code ec, std::size_t) { done(!ec); });
    };
    // Capped at 125 bytes, the largest payload a control frame may carry and all that ping_data
    // holds.
    state->Ping = [&ws](std::string payload, std::function<void(bool)> done) {
      ws.async_ping(
          websocket::ping_data(payload.c_str(), std::min<std::size_t>(payload.size(), 125)),
          [done](error_code ec) { done(!ec); });
    };
    // Writes beneath the WebSocket layer, so the bytes, such as a hand-made frame, reach the wire
    // unframed and unchanged.
    state->SendRaw = [&ws](std::string bytes, std::function<void(bool)> done) {
      auto owned = std::make_shared<std::string>(std::move(bytes));
      asio::async_write(ws.next_layer(), asio::buffer(*owned),
                        [owned, done](error_code ec, std::size_t) { done(!ec); });
    };
    // A plain pointer: the state owns this function, and a shared one would keep the state
    // alive for good when the server stops with this coroutine still suspended.
    state->Drop = [&ws, self = state.get()] {
      // Closing the socket makes the pending read or wait fail, which ends converse.
      error_code ignored;
      beast::get_lowest_layer(ws).close(ignored);
      if (self->Park != nullptr) self->Park->cancel();
    };
    // No handler starts once Stop has begun.
    if (!Stopped) {
      std::lock_guard lock(Mu);
      Handlers.emplace_back([this, state] {
        // The Session is built on the handler thread and shares the state, keeping it alive as
        // long as the handler runs.
        Session session(state);
        Handler(session);
      });
    }
    // A timer set to the largest time point never fires; only a cancel from Drop or from Stop's
    // closer ends the park.
    if (!Options.ReadMessages) {
      asio::steady_timer park(Ioc, asio::steady_timer::time_point::max());
      // Points at a local timer, and is reset to null before that timer goes out of scope.
      state->Park = &park;
      co_await park.async_wait(kToken);
      state->Park = nullptr;
      co_return;
    }
    for (;;) {
      beast::flat_buffer msg;
      // Any read error, from a close, a drop or a stop, ends the loop; each message is queued
      // whole as a string.
      auto [ec, n] = co_await ws.async_read(msg, kToken);
      if (ec) break;
      {
        std::lock_guard lock(state->Mu);
        state->Inbox.push_back(beast::buffers_to_string(msg.data()));
      }
      state->Cv.notify_all();
    }
  }
};

// TLS setup comes before the listener opens, so the first connection already finds a certificate.
WsServer::WsServer(Options options, Handler handler) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.Options = std::move(options);
  d.Handler = std::move(handler);
  if (d.Options.TLS) {
    // Without a CA in the options the server makes its own, and ca_pem then hands that one to
    // clients.
    const TestCa* ca = d.Options.CA;
    if (ca == nullptr) {
      d.OwnCA = std::make_unique<TestCa>();
      ca = d.OwnCA.get();
    }
    d.CAPEM = ca->cert_pem();
    const KeyAndCertPem kc = ca->Issue(d.Options.CertDNS, d.Options.CertIPs);
    d.SslCtx.use_certificate_chain(asio::buffer(kc.CertPEM));
    d.SslCtx.use_private_key(asio::buffer(kc.KeyPEM), ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(d.SslCtx.native_handle(), selectAlpn, nullptr);
  }
  // Port 0 lets the kernel pick a free port, read back from local_endpoint just below.
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  d.Acceptor.open(ep.protocol());
  d.Acceptor.set_option(asio::socket_base::reuse_address(true));
  d.Acceptor.bind(ep);
  d.Acceptor.listen(asio::socket_base::max_listen_connections);
  d.Port = d.Acceptor.local_endpoint().port();
  asio::co_spawn(d.Ioc, d.acceptLoop(), [](std::exception_ptr) {});
  // The thread refers to Impl by reference; the destructor's Stop joins it before Impl is
  // destroyed.
  d.IoThread = std::thread([&d] { d.Ioc.run(); });
}

WsServer::~WsServer() { Stop(); }

void WsServer::Stop() {
  Impl& d = *impl_;
  // exchange makes repeat calls return at once, including a call made while the first one is still
  // running.
  if (d.Stopped.exchange(true)) return;
  // Wakes handler threads blocked in Receive or a wait, which watch this stop token.
  d.Stop.request_stop();
  {
    std::promise<void> closed;
    // Closers belongs to the io thread, so the closing runs there while the caller waits.
    asio::post(d.Ioc, [&d, &closed] {
      error_code ignored;
      d.Acceptor.close(ignored);
      for (auto& [id, close] : d.Closers) close();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  // The server thread keeps running meanwhile, so a handler's last sends complete (failing).
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(d.Mu);
      threads.swap(d.Handlers);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
  }
  // Stopped only after the handlers are joined, so their last posted calls still complete.
  d.Work.reset();
  d.Ioc.stop();
  d.IoThread.join();
}

std::string WsServer::url(std::string_view path) const {
  return (impl_->Options.TLS ? "wss://localhost:" : "ws://127.0.0.1:") +
         std::to_string(impl_->Port) + std::string(path);
}

std::uint16_t WsServer::port() const { return impl_->Port; }

std::string WsServer::ca_pem() const { return impl_->CAPEM; }

// Returns a copy taken under the lock, so callers never race the io thread.
std::vector<WsServer::Handshake> WsServer::handshakes() const {
  std::lock_guard lock(impl_->Mu);
  return impl_->Handshakes;
}

bool WsServer::WaitForHandshakes(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->Mu);
  // False when fewer than n handshakes were recorded before the timeout.
  return impl_->Arrived.wait_for(lock, timeout, [&] { return impl_->Handshakes.size() >= n; });
}

}  // namespace mirelock::testing
