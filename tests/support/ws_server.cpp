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

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Where a connection's Handshake record hangs off its SSL object (app data belongs to Asio).
int handshakeIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Records the client's ALPN offer and picks http/1.1 when it is there.
int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  auto* hs = static_cast<WsServer::Handshake*>(SSL_get_ex_data(ssl, handshakeIndex()));
  int chosen = -1;
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    std::string proto(reinterpret_cast<const char*>(in + i + 1), n);
    if (proto == "http/1.1") chosen = static_cast<int>(i);
    if (hs != nullptr) hs->alpn_offered.push_back(std::move(proto));
    i += 1 + n;
  }
  if (chosen < 0) return SSL_TLSEXT_ERR_NOACK;
  *out = in + chosen + 1;
  *outlen = in[chosen];
  return SSL_TLSEXT_ERR_OK;
}

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::optional<std::string> WsServer::Handshake::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

struct WsServer::Session::State {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::string> inbox;   // guarded by mu
  std::vector<std::string> pongs;  // guarded by mu
  bool closed = false;             // guarded by mu
  Handshake handshake;             // written on the server thread before the handler starts
  std::stop_token stopping;
  asio::io_context* ioc = nullptr;
  // Run on the server thread only.
  std::function<void(std::string, std::function<void(bool)>)> send;
  std::function<void(std::string, std::function<void(bool)>)> ping;
  std::function<void()> drop;
  // While the connection is kept open without reading: cancelled to end it.
  asio::steady_timer* park = nullptr;

  bool call(std::function<void(std::string, std::function<void(bool)>)> State::*fn,
            std::string arg) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    asio::post(*ioc, [this, fn, arg = std::move(arg), done]() mutable {
      (this->*fn)(std::move(arg), [done](bool ok) { done->set_value(ok); });
    });
    return result.get();
  }
};

std::optional<std::string> WsServer::Session::Receive(std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  std::stop_token stop = s.stopping;
  s.cv.wait_for(lock, stop, timeout, [&] { return !s.inbox.empty() || s.closed; });
  if (s.inbox.empty()) return std::nullopt;
  std::string msg = std::move(s.inbox.front());
  s.inbox.pop_front();
  return msg;
}

bool WsServer::Session::Send(std::string_view text) {
  return state_->call(&State::send, std::string(text));
}

bool WsServer::Session::Ping(std::string_view payload) {
  return state_->call(&State::ping, std::string(payload));
}

bool WsServer::Session::WaitForPong(std::string_view payload, std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  std::stop_token stop = s.stopping;
  return s.cv.wait_for(lock, stop, timeout, [&] {
    return std::find(s.pongs.begin(), s.pongs.end(), payload) != s.pongs.end();
  });
}

bool WsServer::Session::WaitClosed(std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  std::stop_token stop = s.stopping;
  return s.cv.wait_for(lock, stop, timeout, [&] { return s.closed; });
}

void WsServer::Session::Drop() {
  std::promise<void> done;
  asio::post(*state_->ioc, [&] {
    state_->drop();
    done.set_value();
  });
  done.get_future().wait();
}

const WsServer::Handshake& WsServer::Session::handshake() const { return state_->handshake; }

std::stop_token WsServer::Session::stopping() const { return state_->stopping; }

void WsServer::Echo(Session& s) {
  while (auto msg = s.Receive(std::chrono::minutes(5))) {
    if (!s.Send(*msg)) return;
  }
}

struct WsServer::Impl {
  Options options;
  Handler handler;
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  ssl::context ssl_ctx{ssl::context::tls_server};
  std::unique_ptr<TestCa> own_ca;
  std::string ca_pem;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::stop_source stop;
  std::atomic<bool> stopped{false};
  std::thread io_thread;

  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::vector<Handshake> handshakes;  // guarded by mu
  std::vector<std::thread> handlers;  // guarded by mu

  // Server thread only: how to drop each open connection.
  std::map<std::uint64_t, std::function<void()>> closers;
  std::uint64_t next_id = 0;

  void record(const Handshake& hs) {
    {
      std::lock_guard lock(mu);
      handshakes.push_back(hs);
    }
    arrived.notify_all();
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kToken);
      if (stopped || ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      if (options.tls) {
        asio::co_spawn(
            ioc, serve(websocket::stream<ssl::stream<tcp::socket>>(std::move(socket), ssl_ctx)),
            [](std::exception_ptr) {});
      } else {
        asio::co_spawn(ioc, serve(websocket::stream<tcp::socket>(std::move(socket))),
                       [](std::exception_ptr) {});
      }
    }
  }

  template <typename Ws>
  asio::awaitable<void> serve(Ws ws) {
    auto state = std::make_shared<Session::State>();
    state->stopping = stop.get_token();
    state->ioc = &ioc;
    auto& lowest = beast::get_lowest_layer(ws);
    const std::uint64_t id = next_id++;
    closers[id] = [&lowest, state] {
      error_code ignored;
      lowest.close(ignored);
      if (state->park != nullptr) state->park->cancel();
    };
    co_await converse(ws, state);
    closers.erase(id);
    error_code ignored;
    lowest.close(ignored);
    // The handler may still ask for sends; they fail from now on.
    state->send = [](std::string, std::function<void(bool)> done) { done(false); };
    state->ping = state->send;
    state->drop = [] {};
    {
      std::lock_guard lock(state->mu);
      state->closed = true;
    }
    state->cv.notify_all();
  }

  template <typename Ws>
  asio::awaitable<void> converse(Ws& ws, std::shared_ptr<Session::State> state) {
    Handshake& hs = state->handshake;
    auto& stream = ws.next_layer();
    if constexpr (!std::is_same_v<std::decay_t<decltype(stream)>, tcp::socket>) {
      SSL_set_ex_data(stream.native_handle(), handshakeIndex(), &hs);
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kToken);
      if (ec) co_return;
      const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
      hs.sni = sni != nullptr ? sni : "";
    }
    beast::flat_buffer buffer;
    if (options.never_answer) {
      for (;;) {
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kToken);
        if (ec) co_return;
        buffer.consume(n);
      }
    }
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(stream, buffer, req, kToken);
    if (rec) co_return;
    hs.target = std::string(req.target());
    for (const auto& field : req) {
      hs.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (options.refuse_status != 0) {
      http::response<http::string_body> res{static_cast<http::status>(options.refuse_status), 11};
      res.body() = "refused";
      res.prepare_payload();
      record(hs);
      co_await http::async_write(stream, res, kToken);
      co_return;
    }
    websocket::permessage_deflate pmd;
    pmd.server_enable = options.compression;
    ws.set_option(pmd);
    ws.read_message_max(std::uint64_t{64} << 20);
    // Recorded before the answer leaves, so a client whose dial returned sees it.
    ws.set_option(websocket::stream_base::decorator([this, &hs](websocket::response_type& res) {
      hs.agreed_extensions = std::string(res[http::field::sec_websocket_extensions]);
      record(hs);
    }));
    ws.control_callback([state](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      {
        std::lock_guard lock(state->mu);
        state->pongs.emplace_back(payload);
      }
      state->cv.notify_all();
    });
    auto [aec] = co_await ws.async_accept(req, kToken);
    if (aec) co_return;

    state->send = [&ws](std::string text, std::function<void(bool)> done) {
      auto owned = std::make_shared<std::string>(std::move(text));
      ws.text(true);
      ws.async_write(asio::buffer(*owned),
                     [owned, done](error_code ec, std::size_t) { done(!ec); });
    };
    state->ping = [&ws](std::string payload, std::function<void(bool)> done) {
      ws.async_ping(
          websocket::ping_data(payload.c_str(), std::min<std::size_t>(payload.size(), 125)),
          [done](error_code ec) { done(!ec); });
    };
    // A plain pointer: the state owns this function, and a shared one would keep the state
    // alive for good when the server stops with this coroutine still suspended.
    state->drop = [&ws, self = state.get()] {
      error_code ignored;
      beast::get_lowest_layer(ws).close(ignored);
      if (self->park != nullptr) self->park->cancel();
    };
    if (!stopped) {
      std::lock_guard lock(mu);
      handlers.emplace_back([this, state] {
        Session session(state);
        handler(session);
      });
    }
    if (!options.read_messages) {
      asio::steady_timer park(ioc, asio::steady_timer::time_point::max());
      state->park = &park;
      co_await park.async_wait(kToken);
      state->park = nullptr;
      co_return;
    }
    for (;;) {
      beast::flat_buffer msg;
      auto [ec, n] = co_await ws.async_read(msg, kToken);
      if (ec) break;
      {
        std::lock_guard lock(state->mu);
        state->inbox.push_back(beast::buffers_to_string(msg.data()));
      }
      state->cv.notify_all();
    }
  }
};

WsServer::WsServer(Options options, Handler handler) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.options = std::move(options);
  d.handler = std::move(handler);
  if (d.options.tls) {
    const TestCa* ca = d.options.ca;
    if (ca == nullptr) {
      d.own_ca = std::make_unique<TestCa>();
      ca = d.own_ca.get();
    }
    d.ca_pem = ca->cert_pem();
    const KeyAndCertPem kc = ca->Issue(d.options.cert_dns, d.options.cert_ips);
    d.ssl_ctx.use_certificate_chain(asio::buffer(kc.cert_pem));
    d.ssl_ctx.use_private_key(asio::buffer(kc.key_pem), ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(d.ssl_ctx.native_handle(), selectAlpn, nullptr);
  }
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  d.acceptor.open(ep.protocol());
  d.acceptor.set_option(asio::socket_base::reuse_address(true));
  d.acceptor.bind(ep);
  d.acceptor.listen(asio::socket_base::max_listen_connections);
  d.port = d.acceptor.local_endpoint().port();
  asio::co_spawn(d.ioc, d.acceptLoop(), [](std::exception_ptr) {});
  d.io_thread = std::thread([&d] { d.ioc.run(); });
}

WsServer::~WsServer() { Stop(); }

void WsServer::Stop() {
  Impl& d = *impl_;
  if (d.stopped.exchange(true)) return;
  d.stop.request_stop();
  {
    std::promise<void> closed;
    asio::post(d.ioc, [&d, &closed] {
      error_code ignored;
      d.acceptor.close(ignored);
      for (auto& [id, close] : d.closers) close();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  // The server thread keeps running meanwhile, so a handler's last sends complete (failing).
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(d.mu);
      threads.swap(d.handlers);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
  }
  d.work.reset();
  d.ioc.stop();
  d.io_thread.join();
}

std::string WsServer::url(std::string_view path) const {
  return (impl_->options.tls ? "wss://localhost:" : "ws://127.0.0.1:") +
         std::to_string(impl_->port) + std::string(path);
}

std::uint16_t WsServer::port() const { return impl_->port; }

std::string WsServer::ca_pem() const { return impl_->ca_pem; }

std::vector<WsServer::Handshake> WsServer::handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

bool WsServer::WaitForHandshakes(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->handshakes.size() >= n; });
}

}  // namespace mirelock::testing
