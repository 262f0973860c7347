#include "support/http_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"

namespace mirelock::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Lengths must match before any character is compared, so "Host" and "HOST" are equal while "Host"
// and "Hosts" fail at once.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast to unsigned char matters because std::tolower on a negative char (a byte
           // above 0x7F where char is signed) is undefined.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Requests of tests are small; the cap only keeps a runaway client from exhausting memory.
constexpr std::uint64_t kMaxRequestBody = std::uint64_t{64} << 20;

// Both PEM texts stay in memory: the constructor loads them into the SSL context and also writes
// the certificate to a file for clients.
struct KeyAndCert {
  std::string KeyPEM;
  std::string CertPEM;
};

// The pointer from BIO_get_mem_data points into the BIO's own storage, so the bytes are copied out
// before the caller frees the BIO.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A P-256 key and a self-signed certificate for IP 127.0.0.1, valid from an hour ago for a
// day. It is its own CA, so trusting the certificate file is enough for a client.
KeyAndCert selfSignedLoopbackCert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Version value 2 means X.509 v3, which the extensions added below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Backdating by 3600 s lets a client whose clock is slightly behind still accept the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("mirelock test server"), -1, -1,
                             0);
  // Issuer equals subject, and the certificate is signed below with its own key, so it is
  // self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Certificate is passed as both issuer and subject, so extension values that refer to either
  // resolve against the certificate itself.
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  const std::pair<int, const char*> exts[] = {{NID_basic_constraints, "critical,CA:TRUE"},
                                              {NID_subject_alt_name, "IP:127.0.0.1"}};
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signed last, after all fields and extensions, because any later change would not be covered by
  // the signature.
  X509_sign(cert, key, EVP_sha256());

  KeyAndCert out;
  BIO* bio = BIO_new(BIO_s_mem());
  // Written with no cipher and no passphrase, so the SSL context can load the key without a
  // password callback.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.KeyPEM = bioText(bio);
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  out.CertPEM = bioText(bio);
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

// Scans in arrival order, so when a header repeats, the first value wins.
std::optional<std::string> HttpServer::Request::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

// Holds all server state; the accept and connection threads capture references to it, so every
// thread must be joined (Stop does this) before it is destroyed.
struct HttpServer::Impl {
  testing::HttpServer::Options Options;
  asio::io_context Ioc;
  asio::ssl::context Ssl{asio::ssl::context::tls_server};
  // Holds the certificate file clients trust; it stays empty without TLS.
  std::optional<TempDir> CertDir;
  std::string CAFile;
  tcp::acceptor Acceptor{Ioc};
  std::uint16_t Port = 0;
  std::stop_source Stop;
  // Set once by Stop; the accept loop and each connection test it to quit instead of serving after
  // shutdown.
  std::atomic<bool> Stopped{false};
  std::thread AcceptThread;

  mutable std::mutex Mu;
  mutable std::condition_variable Arrived;
  std::map<std::pair<std::string, std::string>, Handler> Handlers;  // guarded by Mu
  Handler Fallback;                                                 // guarded by Mu
  std::vector<Request> Received;                                    // guarded by Mu

  // Fd duplicates the descriptor owned by the connection thread so Stop can shutdown() it; -1
  // means the thread has stopped using it. Done is shared so the accept loop can tell which
  // threads are ready to join.
  struct Conn {
    int Fd = -1;
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  std::mutex ConnsMu;
  std::map<std::uint64_t, Conn> Conns;  // guarded by ConnsMu
  std::uint64_t NextID = 0;             // guarded by ConnsMu

  // Returns a copy so the handler runs outside Mu; a blocking handler then holds up neither Handle
  // calls nor other connections.
  Handler handlerFor(const Request& req) {
    std::lock_guard lock(Mu);
    auto it = Handlers.find({req.Method, req.Path});
    if (it != Handlers.end()) return it->second;
    return Fallback;
  }

  void acceptLoop() {
    for (;;) {
      tcp::socket socket(Ioc);
      boost::system::error_code ec;
      Acceptor.accept(socket, ec);
      // Checked before ec, because Stop's shutdown or its waking connection makes accept return
      // either with an error or with the waker's socket.
      if (Stopped) return;
      if (ec) {
        // Out of descriptors and the like: do not spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // Joins finished connection threads so a long test does not pile up dead threads.
      reapFinished();
      auto done = std::make_shared<std::atomic<bool>>(false);
      // Held until the thread is stored, so Stop never sees an entry without its Thread; the new
      // thread also waits on this lock before clearing its Fd.
      std::lock_guard lock(ConnsMu);
      const std::uint64_t id = NextID++;
      Conn& conn = Conns[id];
      conn.Fd = socket.native_handle();
      conn.Done = done;
      // The socket moves into the thread; id finds its entry again, and done marks it joinable for
      // reapFinished.
      conn.Thread = std::thread([this, s = std::move(socket), id, done]() mutable {
        serve(s);
        {
          // Deregistered before the close, so Stop never shuts down a reused descriptor.
          std::lock_guard l(ConnsMu);
          Conns[id].Fd = -1;
        }
        boost::system::error_code ignored;
        s.close(ignored);
        *done = true;
      });
    }
  }

  // Threads are moved out under ConnsMu and joined after the lock is released, so the lock is not
  // held while waiting.
  void reapFinished() {
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(ConnsMu);
      for (auto it = Conns.begin(); it != Conns.end();) {
        if (*it->second.Done) {
          finished.push_back(std::move(it->second.Thread));
          it = Conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& t : finished) t.join();
  }

  void serve(tcp::socket& socket) {
    // The TLS stream wraps the same socket by reference, so the thread's socket still owns the
    // connection and closes it.
    if (!Options.TLS) return serveStream(socket);
    asio::ssl::stream<tcp::socket&> stream(socket, Ssl);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;  // e.g. a client that refused the certificate
    serveStream(stream);
  }

  template <typename Stream>
  void serveStream(Stream& socket) {
    // Lives across requests so bytes already read past one message, such as a pipelined request,
    // are kept for the next parse.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Raises Beast's default request body limit to 64 MiB (64 << 20).
      parser.body_limit(kMaxRequestBody);
      boost::system::error_code ec;
      http::read(socket, buffer, parser, ec);
      // Any read error, including the client closing or Stop's shutdown, ends the connection.
      if (ec) return;
      const auto& msg = parser.get();

      Request req;
      req.Method = std::string(msg.method_string());
      req.Target = std::string(msg.target());
      std::string_view path = req.Target;
      if (auto scheme = path.find("://"); scheme != std::string_view::npos && path[0] != '/') {
        // Absolute form, as a client sends it to a proxy.
        auto slash = path.find('/', scheme + 3);
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
      }
      if (auto q = path.find('?'); q != std::string_view::npos) {
        req.Query = std::string(path.substr(q + 1));
        path = path.substr(0, q);
      }
      req.Path = std::string(path);
      for (const auto& field : msg) {
        req.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      req.Body = msg.body();
      req.Stopping = Stop.get_token();
      {
        // Recorded before the handler runs, so WaitForRequests is satisfied even while the handler
        // blocks.
        std::lock_guard lock(Mu);
        Received.push_back(req);
      }
      Arrived.notify_all();

      Response reply;
      Handler handler = handlerFor(req);
      if (handler) {
        try {
          reply = handler(req);
        } catch (const std::exception& e) {
          // Turning the exception into a 500 keeps it from escaping the thread function, which
          // would call std::terminate.
          reply = Response{.Status = 500, .Body = std::string("handler threw: ") + e.what()};
        }
      } else {
        reply = Response{.Status = 404, .Body = "not found"};
      }
      // Once stopped, the reply is dropped instead of written, since Stop may already have shut
      // the socket down.
      if (Stopped) return;

      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(reply.Status));
      for (const auto& [name, value] : reply.Headers) res.insert(name, value);
      res.body() = std::move(reply.Body);
      // Keep-alive follows the request: the HTTP/1.1 default or its Connection header.
      res.keep_alive(msg.keep_alive());
      if (reply.Chunked) {
        res.chunked(true);
      } else {
        // prepare_payload sets Content-Length from the body; the chunked branch uses
        // Transfer-Encoding instead.
        res.prepare_payload();
      }
      if (msg.method() == http::verb::head) {
        // Headers as for GET (Content-Length included), no body.
        http::response_serializer<http::string_body> sr(res);
        http::write_header(socket, sr, ec);
      } else {
        http::write(socket, res, ec);
      }
      // Otherwise the loop reads the next request from the same connection.
      if (ec || !res.keep_alive()) return;
    }
  }
};

// TLS material exists before the listener opens. The certificate file goes into a fresh temporary
// directory owned by Impl, so it lasts as long as the server.
HttpServer::HttpServer(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.Options = options;
  if (options.TLS) {
    const KeyAndCert kc = selfSignedLoopbackCert();
    d.Ssl.use_certificate_chain(asio::buffer(kc.CertPEM));
    d.Ssl.use_private_key(asio::buffer(kc.KeyPEM), asio::ssl::context::pem);
    d.CertDir.emplace();
    d.CAFile = (*d.CertDir / "server.pem").string();
    std::ofstream(d.CAFile) << kc.CertPEM;
  }
  // Port 0 makes the kernel choose a free port, which is read back from local_endpoint after bind.
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  d.Acceptor.open(ep.protocol());
  d.Acceptor.bind(ep);
  d.Acceptor.listen(asio::socket_base::max_listen_connections);
  d.Port = d.Acceptor.local_endpoint().port();
  // Impl is on the heap, so the captured reference stays valid until the destructor's Stop joins
  // this thread.
  d.AcceptThread = std::thread([&d] { d.acceptLoop(); });
}

// Stop runs before impl_ is released, so no thread still touches Impl.
HttpServer::~HttpServer() { Stop(); }

void HttpServer::Stop() {
  Impl& d = *impl_;
  // exchange makes a second call, such as the destructor after an explicit Stop, return at once.
  if (d.Stopped.exchange(true)) return;
  // Wakes Delayed handlers waiting on req.Stopping.
  d.Stop.request_stop();
  {
    // Wakes the blocking accept, which then sees `stopped`: shutting the listening socket down
    // does on Linux; a connection of our own does everywhere.
    boost::system::error_code ec;
    ::shutdown(d.Acceptor.native_handle(), SHUT_RDWR);
    tcp::socket waker(d.Ioc);
    waker.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), d.Port), ec);
    // Joined before the acceptor is closed, so the accept thread is no longer using it.
    d.AcceptThread.join();
    d.Acceptor.close(ec);
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(d.ConnsMu);
    for (auto& [id, conn] : d.Conns) {
      // Wakes a thread blocked reading the next request.
      if (conn.Fd >= 0) ::shutdown(conn.Fd, SHUT_RDWR);
      // Threads are joined after ConnsMu is released, because each finishing thread takes ConnsMu
      // to clear its Fd; joining under the lock would deadlock.
      threads.push_back(std::move(conn.Thread));
    }
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(d.ConnsMu);
  // Cleared only after every join, since each thread writes its own entry before exiting.
  d.Conns.clear();
}

void HttpServer::Handle(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->Mu);
  // operator[] assignment replaces any earlier handler for the same pair.
  impl_->Handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpServer::Reply(std::string method, std::string path, int status, std::string body,
                       std::vector<std::pair<std::string, std::string>> headers) {
  Response r{.Status = status, .Headers = std::move(headers), .Body = std::move(body)};
  // r is captured by value, so each matching request gets its own copy of the same response.
  Handle(std::move(method), std::move(path), [r](const Request&) { return r; });
}

void HttpServer::HandleDefault(Handler handler) {
  std::lock_guard lock(impl_->Mu);
  impl_->Fallback = std::move(handler);
}

HttpServer::Handler HttpServer::Delayed(std::chrono::milliseconds delay, Response response) {
  // Waits on a private condition variable whose predicate is never true, so wait_for returns only
  // when the delay passes or req.Stopping fires; the response is returned either way.
  return [delay, response](const Request& req) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, req.Stopping, delay, [] { return false; });
    return response;
  };
}

std::string HttpServer::url() const {
  return (impl_->Options.TLS ? "https://127.0.0.1:" : "http://127.0.0.1:") +
         std::to_string(impl_->Port);
}

std::string HttpServer::ca_file() const { return impl_->CAFile; }

std::uint16_t HttpServer::port() const { return impl_->Port; }

std::vector<HttpServer::Request> HttpServer::requests() const {
  std::lock_guard lock(impl_->Mu);
  // Returns a copy taken under Mu, so the caller's vector is unaffected by later requests.
  return impl_->Received;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(impl_->Mu);
  return impl_->Received.size();
}

void HttpServer::ClearRequests() {
  std::lock_guard lock(impl_->Mu);
  impl_->Received.clear();
}

bool HttpServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->Mu);
  // Arrived is notified after each recording, so the count is rechecked per request; ClearRequests
  // resets what it counts.
  return impl_->Arrived.wait_for(lock, timeout, [&] { return impl_->Received.size() >= n; });
}

}  // namespace mirelock::testing
