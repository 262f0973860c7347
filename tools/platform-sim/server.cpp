// The simulator's network side, the only file with Asio and Beast: one listener that serves
// HTTP/1.1 and WebSocket openings on the same port, plain or TLS, and the WebSocket sessions
// whose writes may come from any thread (pushes, delayed acknowledgements).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

#include "platform_sim.h"
#include "state.h"
#include "tls_cert.h"

namespace mirelock::platformsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
// Completion token that makes each awaited operation return its error code inside a tuple instead
// of throwing, so every failure below is handled by checking the returned code.
constexpr auto kTuple = asio::as_tuple(use_awaitable);

namespace {

// Caps that keep a runaway client from exhausting memory; real requests are far smaller.
constexpr std::uint64_t kMaxRequestBody = std::uint64_t{64} << 20;
// Largest WebSocket message accepted: 16 << 20 bytes, that is 16 MiB; a bigger message fails the
// read and ends the session.
constexpr std::uint64_t kMaxMessage = std::uint64_t{16} << 20;
// Deadline renewed before each HTTP read and write, so a keep-alive connection that stays silent
// for 120 seconds has its read fail and is closed.
constexpr auto kIdleLimit = std::chrono::seconds(120);
// Applies only to the TLS handshake in serve; serveHttp replaces it with kIdleLimit before the
// first request is read.
constexpr auto kTlsHandshakeLimit = std::chrono::seconds(30);

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Type-erased handle, so that Impl can keep plain and TLS sessions in one map and push to them or
// drop them without knowing the stream type.
class WsSessionBase {
 public:
  virtual ~WsSessionBase() = default;
  // Queues one text message, after `delay`; from any thread.
  virtual void Send(std::string text, std::chrono::milliseconds delay) = 0;
  // Closes the TCP connection at once; from any thread.
  virtual void Drop() = 0;
};

// Every member is used on the connection's strand only; Send and Drop post there.
template <class Next>
class WsSession : public WsSessionBase, public std::enable_shared_from_this<WsSession<Next>> {
 public:
  // The ping timer shares the stream's executor, which acceptLoop made a per-connection strand, so
  // timer handlers never run at the same time as reads or writes.
  explicit WsSession(Next next) : WS(std::move(next)), pingTimer_(WS.get_executor()) {}

  void Send(std::string text, std::chrono::milliseconds delay) override {
    auto self = this->shared_from_this();
    // A delayed message uses a heap timer that its own handler captures, keeping the timer alive
    // until it fires. If the wait is cancelled or fails, the message is dropped.
    if (delay.count() > 0) {
      auto timer = std::make_shared<asio::steady_timer>(WS.get_executor(), delay);
      timer->async_wait([self, timer, text = std::move(text)](beast::error_code ec) mutable {
        if (!ec) self->enqueue(std::move(text));
      });
      return;
    }
    // A message without delay is still posted, because the caller may be on any thread and queue_
    // is touched only on the strand.
    asio::post(WS.get_executor(),
               [self, text = std::move(text)]() mutable { self->enqueue(std::move(text)); });
  }

  // Acknowledges attack `id` with the next write: ids that arrive while a write is under way
  // go out together in one attack_ack when it ends.
  void SendAck(std::string id) {
    asio::post(WS.get_executor(), [self = this->shared_from_this(), id = std::move(id)]() mutable {
      // Once the session is closed, further ids are discarded.
      if (self->Closed) return;
      self->acks_.push_back(std::move(id));
      // While a write is under way, the id waits in acks_, and that write's completion handler
      // calls writeNext to send it.
      if (!self->writing_) self->writeNext();
    });
  }

  // Pings every `interval` until the connection ends, whatever else is sent: the agent's
  // read deadline is renewed by what arrives, and a platform with nothing to say must still
  // say something. On the strand.
  void StartPings(std::chrono::milliseconds interval) {
    // An interval of zero or less turns pings off.
    if (interval.count() <= 0 || Closed) return;
    pingTimer_.expires_after(interval);
    pingTimer_.async_wait([self = this->shared_from_this(), interval](beast::error_code ec) {
      if (ec || self->Closed) return;
      // The next round is scheduled only after this ping succeeds, so a failed ping ends the loop
      // for good.
      self->WS.async_ping({}, [self, interval](beast::error_code pec) {
        if (!pec) self->StartPings(interval);
      });
    });
  }

  // On the strand, when the connection has ended.
  void StopPings() { pingTimer_.cancel(); }

  // Shutting down and closing the socket makes the pending read in serveWebSocket fail. That
  // read's own cleanup then runs removeStream and OnClose.
  void Drop() override {
    asio::post(WS.get_executor(), [self = this->shared_from_this()] {
      self->Closed = true;
      self->pingTimer_.cancel();
      beast::error_code ec;
      auto& socket = beast::get_lowest_layer(self->WS).socket();
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    });
  }

  // WS is public so that serveWebSocket can configure it and read from it. Closed is set by
  // serveWebSocket and by Drop, and it is checked before anything is queued.
  websocket::stream<Next> WS;
  bool Closed = false;

 private:
  void enqueue(std::string text) {
    if (Closed) return;
    queue_.push_back(std::move(text));
    if (!writing_) writeNext();
  }

  // Requires queue_ or acks_ to be non-empty. Queued texts go out first, and acks are folded into
  // a single message only when no text is waiting. For example, ids "a" and "b" that arrive during
  // a write leave together in one attack_ack after it.
  void writeNext() {
    if (queue_.empty()) {
      queue_.push_back(AckMessage(acks_));
      acks_.clear();
    }
    writing_ = true;
    // The buffer points into queue_.front(), which stays in place until the handler pops it.
    // Appending to a deque does not move its existing elements.
    WS.async_write(asio::buffer(queue_.front()),
                   [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                     self->queue_.pop_front();
                     // After a write error, everything pending is discarded and writing_ is
                     // cleared, so a later enqueue starts a new write attempt.
                     if (ec) {
                       self->queue_.clear();
                       self->acks_.clear();
                       self->writing_ = false;
                       return;
                     }
                     if (self->queue_.empty() && self->acks_.empty()) {
                       self->writing_ = false;
                     } else {
                       self->writeNext();
                     }
                   });
  }

  std::deque<std::string> queue_;
  std::vector<std::string> acks_;  // attack ids for the next attack_ack
  bool writing_ = false;
  asio::steady_timer pingTimer_;
};

// Copies method, target, every header in order, the body and the peer address into the simulator's
// own request type, which holds no Beast types.
HttpIn toHttpIn(const http::request<http::string_body>& req, const std::string& peer) {
  HttpIn in;
  in.Method = std::string(req.method_string());
  in.Target = std::string(req.target());
  for (const auto& f : req) in.Headers.emplace_back(f.name_string(), f.value());
  in.Body = req.body();
  in.PeerIP = peer;
  return in;
}

// For TLS, sends close_notify within two seconds and ignores the result. Then the TCP socket is
// shut down and closed, with errors swallowed either way.
template <class Stream>
asio::awaitable<void> closeStream(Stream& stream) {
  beast::error_code ec;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(kTuple);
  }
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(stream).socket().close(ec);
}

}  // namespace

// Passed to State as its StreamControl, so State can push to, drop and count streams through the
// same methods the public Simulator calls use.
struct Simulator::Impl : StreamControl {
  explicit Impl(platformsim::Options o) : Options(std::move(o)) {
    auto signer = Signer::Create(Options.CAPrivateKey);
    // A signer failure is stored rather than thrown, and Start reports it. State is then built
    // without a signer.
    if (!signer) SignerError = signer.error();
    State = std::make_unique<platformsim::State>(Options, signer ? std::move(*signer) : nullptr);
    State->SetControl(this);
  }

  // Declared first so that it is destroyed last, after everything holding its sockets. Stop
  // destroys it early, which closes every connection that is still open.
  std::unique_ptr<asio::io_context> Ioc = std::make_unique<asio::io_context>();
  platformsim::Options Options;
  std::unique_ptr<platformsim::State> State;
  std::optional<core::Error> SignerError;
  std::optional<asio::ssl::context> TLS;
  std::string TLSCAPEM;
  std::optional<tcp::acceptor> Acceptor;
  std::vector<std::thread> Threads;
  std::uint16_t Port = 0;
  bool Started = false;
  bool Stopped = false;

  mutable std::mutex Mu;
  mutable std::condition_variable StreamsChanged;
  std::map<std::uint64_t, std::shared_ptr<WsSessionBase>> Streams;  // guarded by Mu

  // Copies the sessions under the lock and sends outside it, so no Send runs while Mu is held.
  // Returns how many streams the message was queued for, not how many received it.
  std::size_t Push(std::string message) override {
    std::vector<std::shared_ptr<WsSessionBase>> to;
    {
      std::lock_guard lock(Mu);
      for (auto& [id, s] : Streams) to.push_back(s);
    }
    for (auto& s : to) s->Send(message, std::chrono::milliseconds(0));
    return to.size();
  }

  // Swaps the whole map out under the lock, so the returned count covers exactly the sessions
  // dropped here. Waiters in WaitForOpenStreams are woken.
  std::size_t Drop() override {
    std::map<std::uint64_t, std::shared_ptr<WsSessionBase>> gone;
    {
      std::lock_guard lock(Mu);
      gone.swap(Streams);
    }
    StreamsChanged.notify_all();
    for (auto& [id, s] : gone) s->Drop();
    return gone.size();
  }

  std::size_t Open() const override {
    std::lock_guard lock(Mu);
    return Streams.size();
  }

  // Each change to Streams wakes WaitForOpenStreams, which checks the size again.
  void addStream(std::uint64_t id, std::shared_ptr<WsSessionBase> s) {
    {
      std::lock_guard lock(Mu);
      Streams[id] = std::move(s);
    }
    StreamsChanged.notify_all();
  }

  void removeStream(std::uint64_t id) {
    {
      std::lock_guard lock(Mu);
      Streams.erase(id);
    }
    StreamsChanged.notify_all();
  }

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(tcp::socket socket);
  template <class Stream>
  asio::awaitable<void> serveHttp(Stream stream, std::string peer);
  template <class Stream>
  asio::awaitable<void> serveWebSocket(Stream stream, http::request<http::string_body> req,
                                       HttpIn in);
};

// Every connection gets its own strand as its executor, so its coroutine and its session handlers
// never overlap, even when several threads run the context.
asio::awaitable<void> Simulator::Impl::acceptLoop() {
  for (;;) {
    asio::any_io_executor exec = asio::make_strand(*Ioc);
    auto [ec, socket] = co_await Acceptor->async_accept(exec, kTuple);
    if (ec) {
      // Closing the acceptor (Stop) ends the loop.
      if (ec == asio::error::operation_aborted || !Acceptor->is_open()) co_return;
      // Out of descriptors and the like: pause briefly instead of spinning.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    // An exception thrown while serving a connection is printed to stderr and ends only that
    // connection.
    asio::co_spawn(exec, serve(std::move(socket)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "platform-sim: connection ended by exception: %s\n", ex.what());
      }
    });
  }
}

asio::awaitable<void> Simulator::Impl::serve(tcp::socket socket) {
  std::string peer;
  beast::error_code ec;
  // If the remote endpoint cannot be read, peer stays empty.
  if (auto ep = socket.remote_endpoint(ec); !ec) peer = ep.address().to_string();
  beast::tcp_stream stream(std::move(socket));
  if (!TLS) {
    co_await serveHttp(std::move(stream), std::move(peer));
    co_return;
  }
  TlsStream secure(std::move(stream), *TLS);
  beast::get_lowest_layer(secure).expires_after(kTlsHandshakeLimit);
  auto [hec] = co_await secure.async_handshake(asio::ssl::stream_base::server, kTuple);
  // A failed or timed-out handshake ends the connection when the stream is destroyed, with no
  // response.
  if (hec) co_return;
  co_await serveHttp(std::move(secure), std::move(peer));
}

template <class Stream>
asio::awaitable<void> Simulator::Impl::serveHttp(Stream stream, std::string peer) {
  // The buffer outlives each request, so bytes of a pipelined next request that were read early
  // are not lost. The parser is new for each request.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // A body larger than 64 MiB fails the read and closes the connection.
    parser.body_limit(kMaxRequestBody);
    beast::get_lowest_layer(stream).expires_after(kIdleLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) break;
    http::request<http::string_body> req = parser.release();
    HttpIn in = toHttpIn(req, peer);
    // An upgrade request hands the stream to the WebSocket path. The loop cannot go on afterwards,
    // since the stream has been moved.
    if (websocket::is_upgrade(req)) {
      co_await serveWebSocket(std::move(stream), std::move(req), std::move(in));
      co_return;
    }
    HttpOut out = State->HandleHttp(in);
    // A Silent answer sends nothing. It reads and discards input with no deadline until the peer
    // closes or the read fails.
    if (out.Silent) {
      // Keep the connection without answering until the client gives up.
      beast::get_lowest_layer(stream).expires_never();
      char sink[1024];
      for (;;) {
        auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
        if (rec) break;
      }
      co_return;
    }
    http::response<http::string_body> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(out.Status));
    res.set(http::field::server, "mirelock-platform-sim");
    res.set(http::field::content_type, out.ContentType);
    // The response copies the request's keep-alive. A request that asks to close ends the loop
    // after this write.
    res.keep_alive(req.keep_alive());
    res.body() = std::move(out.Body);
    res.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(kIdleLimit);
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec || !res.keep_alive()) break;
  }
  co_await closeStream(stream);
}

template <class Stream>
asio::awaitable<void> Simulator::Impl::serveWebSocket(Stream stream,
                                                      http::request<http::string_body> req,
                                                      HttpIn in) {
  // State decides whether to open the socket. A non-zero RefuseStatus is sent as a JSON error with
  // that status, and the connection is then closed without upgrading.
  const WsDecision d = State->OpenWebSocket(in);
  if (d.RefuseStatus != 0) {
    http::response<http::string_body> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(d.RefuseStatus));
    res.set(http::field::server, "mirelock-platform-sim");
    res.set(http::field::content_type, "application/json");
    res.keep_alive(false);
    res.body() = R"({"error":"refused"})";
    res.prepare_payload();
    co_await http::async_write(stream, res, kTuple);
    co_await closeStream(stream);
    co_return;
  }
  // Once the socket is upgraded, the WebSocket stream's own timeout option set below governs
  // deadlines instead of the TCP stream's timer.
  beast::get_lowest_layer(stream).expires_never();
  auto session = std::make_shared<WsSession<Stream>>(std::move(stream));
  auto& ws = session->WS;
  // The library's own keep-alive pings only after half of its idle time without a frame
  // from the agent, which sends heartbeats: the agent, which hears nothing meanwhile, would
  // give up first. The pings below take their place; the idle limit stays, for agents that
  // vanished without a word.
  websocket::stream_base::timeout limits =
      websocket::stream_base::timeout::suggested(beast::role_type::server);
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  websocket::permessage_deflate pmd;
  pmd.server_enable = true;
  // The fastest level: what it sends is small, and its CPU would count against the agent's in
  // every measurement made beside it.
  pmd.compLevel = 1;
  ws.set_option(pmd);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& r) { r.set(http::field::server, "mirelock-platform-sim"); }));
  ws.read_message_max(kMaxMessage);
  // Outgoing frames are sent as text messages.
  ws.text(true);
  auto [aec] = co_await ws.async_accept(req, kTuple);
  if (aec) {
    // A failed handshake still reports OnClose, so State sees the end of the connection it
    // accepted in OpenWebSocket.
    State->OnClose(d.Kind, d.Connection);
    co_return;
  }
  // Only connections of kind kStream are registered for Push and Drop and get pings. Other kinds
  // are read and answered here only.
  if (d.Kind == WsKind::kStream) {
    addStream(d.Connection, session);
    session->StartPings(Options.PingInterval);
  }
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buffer, kTuple);
    if (rec) break;
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    // An Outbound that carries an AckID joins the batched attack_ack. Any other Outbound is sent
    // as its text after its delay.
    for (Outbound& o : State->OnMessage(d.Kind, d.Connection, text)) {
      if (!o.AckID.empty()) {
        session->SendAck(std::move(o.AckID));
      } else {
        session->Send(std::move(o.Text), o.Delay);
      }
    }
  }
  // Closed is set first, so delayed sends and acks that reach the strand later are ignored.
  session->Closed = true;
  session->StopPings();
  if (d.Kind == WsKind::kStream) removeStream(d.Connection);
  State->OnClose(d.Kind, d.Connection);
}

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() { Stop(); }

// Fails if called twice, if the host is not a loopback address, or if the signer could not be
// made. Nothing listens until every check has passed.
core::Status Simulator::Start() {
  Impl& s = *impl_;
  if (s.Started) return core::Fail("platform simulator already started");
  std::string host = s.Options.Host == "localhost" ? "127.0.0.1" : s.Options.Host;
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec || !address.is_loopback()) {
    return core::Fail(
        core::Errorf("platform simulator listens on loopback only, not {:?}", s.Options.Host));
  }
  if (s.SignerError) {
    return core::Fail(core::Error::Wrap("failed to create signing keys", *s.SignerError));
  }

  // Each start gets a fresh certificate. Its PEM is kept so that TlsCaPem can give it to clients
  // that must trust it.
  if (s.Options.TLS) {
    auto identity = MakeLoopbackTlsIdentity();
    if (!identity) return core::Fail(identity.error());
    s.TLS.emplace(asio::ssl::context::tls_server);
    s.TLS->use_certificate_chain(asio::buffer(identity->CertPEM), ec);
    if (!ec) s.TLS->use_private_key(asio::buffer(identity->KeyPEM), asio::ssl::context::pem, ec);
    if (ec) return core::Fail(core::Errorf("failed to load TLS certificate: {}", ec.message()));
    s.TLSCAPEM = identity->CertPEM;
  }

  s.Acceptor.emplace(*s.Ioc);
  const tcp::endpoint endpoint(address, s.Options.Port);
  s.Acceptor->open(endpoint.protocol(), ec);
  if (!ec) s.Acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.Acceptor->bind(endpoint, ec);
  if (!ec) s.Acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return core::Fail(
        core::Errorf("failed to listen on {}:{}: {}", host, s.Options.Port, ec.message()));
  }
  // Port 0 in the options lets the system pick a port, and the real port is read back here.
  s.Port = s.Acceptor->local_endpoint().port();
  const std::string hostText = address.is_v6() ? "[" + host + "]" : host;
  s.State->SetBaseURL(std::string(s.Options.TLS ? "https://" : "http://") + hostText + ":" +
                      std::to_string(s.Port));
  s.Started = true;

  // The accept loop is spawned before any thread runs the context, and it starts once the first
  // thread calls run.
  asio::co_spawn(s.Acceptor->get_executor(), s.acceptLoop(), asio::detached);
  // At least one thread runs the context, even when Options.Threads is zero or negative.
  const int n = std::max(1, s.Options.Threads);
  for (int i = 0; i < n; ++i) s.Threads.emplace_back([&s] { s.Ioc->run(); });
  return {};
}

// Does nothing before Start or on a second call; the destructor calls it as well.
void Simulator::Stop() {
  Impl& s = *impl_;
  if (!s.Started || s.Stopped) return;
  s.Stopped = true;
  // The acceptor is closed on a context thread, the same place where the accept loop uses it.
  asio::post(*s.Ioc, [&s] {
    beast::error_code ec;
    s.Acceptor->close(ec);
  });
  s.Drop();
  s.Ioc->stop();
  for (auto& t : s.Threads) t.join();
  s.Threads.clear();
  // Nothing runs now, but what the stop cut short (the posted closes, connections being served,
  // the accept loop) still holds its socket: a stopped platform would keep its port and leave
  // peers waiting on connections nobody serves. Destroying the pending work closes them all.
  {
    // Releasing the map's references lets sessions be destroyed together with the context below.
    std::lock_guard lock(s.Mu);
    s.Streams.clear();
  }
  s.StreamsChanged.notify_all();
  s.Acceptor.reset();
  s.Ioc.reset();
}

std::uint16_t Simulator::port() const { return impl_->Port; }
std::string Simulator::BaseURL() const { return impl_->State->BaseURL(); }
std::string Simulator::ReceiverURL(std::string_view id) const {
  return impl_->State->ReceiverURL(id);
}
std::string Simulator::CAPublicKeyHex() const { return impl_->State->CAPublicKeyHex(); }
std::string Simulator::TlsCaPem() const { return impl_->TLSCAPEM; }
std::string Simulator::ReleaseBytes(ReleaseKind kind) const {
  return impl_->State->ReleaseBytes(kind);
}

void Simulator::SetResponse(std::string method, std::string path, Override answer) {
  impl_->State->SetResponse(std::move(method), std::move(path), std::move(answer));
}
void Simulator::SetReceiverStatus(std::string_view id, int status) {
  Override o;
  o.Status = status;
  o.Body = R"({"error":"receiver unavailable"})";
  impl_->State->SetResponse("", "/receivers/" + std::string(id) + "/*", o);
}
void Simulator::ClearResponses() { impl_->State->ClearResponses(); }
void Simulator::SetAuthMode(AuthMode mode) { impl_->State->SetAuthMode(mode); }
void Simulator::SetAckMode(AckMode mode, std::chrono::milliseconds delay) {
  impl_->State->SetAckMode(mode, delay);
}
void Simulator::SetRelease(ReleaseKind kind) { impl_->State->SetRelease(kind); }
void Simulator::SetVersion(std::string version) { impl_->State->SetVersion(std::move(version)); }

std::size_t Simulator::Push(std::string_view message) { return impl_->Push(std::string(message)); }
std::size_t Simulator::Push(std::string_view type, const nlohmann::json& data) {
  // Wraps the data as {"type": type, "data": data} before pushing it.
  return impl_->Push(nlohmann::json{{"type", type}, {"data", data}}.dump());
}
std::size_t Simulator::DropStreams() { return impl_->Drop(); }
std::size_t Simulator::OpenStreams() const { return impl_->Open(); }
// Returns true at once if n or more streams are already open. Otherwise it waits until a change
// notification shows enough streams, or returns false when the timeout passes first.
bool Simulator::WaitForOpenStreams(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->Mu);
  return impl_->StreamsChanged.wait_for(lock, timeout, [&] { return impl_->Streams.size() >= n; });
}

std::vector<Arrival> Simulator::Arrivals() const { return impl_->State->Arrivals(); }
std::optional<Arrival> Simulator::WaitFor(const std::function<bool(const Arrival&)>& match,
                                          std::chrono::milliseconds timeout,
                                          std::uint64_t after_seq) const {
  return impl_->State->WaitFor(match, timeout, after_seq);
}
std::optional<Arrival> Simulator::WaitForMessage(std::string_view type,
                                                 std::chrono::milliseconds timeout,
                                                 std::uint64_t after_seq) const {
  // Matches only stream-channel arrivals of the given type whose sequence comes after after_seq.
  return WaitFor([&](const Arrival& a) { return a.Channel == "stream" && a.Type == type; }, timeout,
                 after_seq);
}
std::optional<Arrival> Simulator::WaitForRequest(std::string_view method, std::string_view endpoint,
                                                 std::chrono::milliseconds timeout,
                                                 std::uint64_t after_seq) const {
  return WaitFor(
      [&](const Arrival& a) {
        // An empty method matches a request to the endpoint with any method.
        return a.Channel == "http" && a.Endpoint == endpoint &&
               (method.empty() || a.Method == method);
      },
      timeout, after_seq);
}
std::uint64_t Simulator::LastSeq() const { return impl_->State->LastSeq(); }
void Simulator::ClearArrivals() { impl_->State->ClearArrivals(); }

struct TerminationSignals::Impl {
  asio::io_context Io;
  asio::signal_set Signals{Io, SIGINT, SIGTERM};
};

TerminationSignals::TerminationSignals() : impl_(std::make_unique<Impl>()) {}
TerminationSignals::~TerminationSignals() = default;

// Blocks the caller on a private io_context until SIGINT or SIGTERM arrives, and returns that
// signal number, or 0 if the wait ended with an error. Restarting the context lets Wait be called
// again.
int TerminationSignals::Wait() {
  int caught = 0;
  impl_->Signals.async_wait([&](beast::error_code ec, int sig) {
    if (!ec) caught = sig;
  });
  impl_->Io.run();
  impl_->Io.restart();
  return caught;
}

}  // namespace mirelock::platformsim
