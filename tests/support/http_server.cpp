#include "support/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace mirelock::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Requests of tests are small; the cap only keeps a runaway client from exhausting memory.
constexpr std::uint64_t kMaxRequestBody = std::uint64_t{64} << 20;

}  // namespace

std::optional<std::string> HttpServer::Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

struct HttpServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::stop_source stop;
  std::atomic<bool> stopped{false};
  std::thread accept_thread;

  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::map<std::pair<std::string, std::string>, Handler> handlers;  // guarded by mu
  Handler fallback;                                                 // guarded by mu
  std::vector<Request> received;                                    // guarded by mu

  struct Conn {
    int fd = -1;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex conns_mu;
  std::map<std::uint64_t, Conn> conns;  // guarded by conns_mu
  std::uint64_t next_id = 0;            // guarded by conns_mu

  Handler handlerFor(const Request& req) {
    std::lock_guard lock(mu);
    auto it = handlers.find({req.method, req.path});
    if (it != handlers.end()) return it->second;
    return fallback;
  }

  void acceptLoop() {
    for (;;) {
      tcp::socket socket(ioc);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (stopped) return;
      if (ec) continue;
      reapFinished();
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::lock_guard lock(conns_mu);
      const std::uint64_t id = next_id++;
      Conn& conn = conns[id];
      conn.fd = socket.native_handle();
      conn.done = done;
      conn.thread = std::thread([this, s = std::move(socket), id, done]() mutable {
        serve(s);
        {
          // Deregistered before the close, so Stop never shuts down a reused descriptor.
          std::lock_guard l(conns_mu);
          conns[id].fd = -1;
        }
        boost::system::error_code ignored;
        s.close(ignored);
        *done = true;
      });
    }
  }

  void reapFinished() {
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(conns_mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if (*it->second.done) {
          finished.push_back(std::move(it->second.thread));
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& t : finished) t.join();
  }

  void serve(tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      boost::system::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec) return;
      const auto& msg = parser.get();

      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      std::string_view path = req.target;
      if (auto scheme = path.find("://"); scheme != std::string_view::npos && path[0] != '/') {
        // Absolute form, as a client sends it to a proxy.
        auto slash = path.find('/', scheme + 3);
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
      }
      if (auto q = path.find('?'); q != std::string_view::npos) {
        req.query = std::string(path.substr(q + 1));
        path = path.substr(0, q);
      }
      req.path = std::string(path);
      for (const auto& field : msg) {
        req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      req.body = msg.body();
      req.stopping = stop.get_token();
      {
        std::lock_guard lock(mu);
        received.push_back(req);
      }
      arrived.notify_all();

      Response reply;
      Handler handler = handlerFor(req);
      if (handler) {
        try {
          reply = handler(req);
        } catch (const std::exception& e) {
          reply = Response{.status = 500, .body = std::string("handler threw: ") + e.what()};
        }
      } else {
        reply = Response{.status = 404, .body = "not found"};
      }
      if (stopped) return;

      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(reply.status));
      for (const auto& [name, value] : reply.headers) res.insert(name, value);
      res.body() = std::move(reply.body);
      res.keep_alive(msg.keep_alive());
      if (reply.chunked) {
        res.chunked(true);
      } else {
        res.prepare_payload();
      }
      http::write(socket, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  d.acceptor.open(ep.protocol());
  d.acceptor.bind(ep);
  d.acceptor.listen(asio::socket_base::max_listen_connections);
  d.port = d.acceptor.local_endpoint().port();
  d.accept_thread = std::thread([&d] { d.acceptLoop(); });
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Stop() {
  Impl& d = *impl_;
  if (d.stopped.exchange(true)) return;
  d.stop.request_stop();
  {
    // A connection of our own wakes the blocking accept, which then sees `stopped`.
    boost::system::error_code ec;
    tcp::socket waker(d.ioc);
    waker.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), d.port), ec);
    d.accept_thread.join();
    d.acceptor.close(ec);
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(d.conns_mu);
    for (auto& [id, conn] : d.conns) {
      // Wakes a thread blocked reading the next request.
      if (conn.fd >= 0) ::shutdown(conn.fd, SHUT_RDWR);
      threads.push_back(std::move(conn.thread));
    }
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(d.conns_mu);
  d.conns.clear();
}

void HttpServer::Handle(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpServer::Reply(std::string method, std::string path, int status, std::string body,
                       std::vector<std::pair<std::string, std::string>> headers) {
  Response r{.status = status, .headers = std::move(headers), .body = std::move(body)};
  Handle(std::move(method), std::move(path), [r](const Request&) { return r; });
}

void HttpServer::HandleDefault(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

HttpServer::Handler HttpServer::Delayed(std::chrono::milliseconds delay, Response response) {
  return [delay, response](const Request& req) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, req.stopping, delay, [] { return false; });
    return response;
  };
}

std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::uint16_t HttpServer::port() const { return impl_->port; }

std::vector<HttpServer::Request> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received.size();
}

bool HttpServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->received.size() >= n; });
}

}  // namespace mirelock::testing
