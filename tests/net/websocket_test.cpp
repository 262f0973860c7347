#include "net/websocket.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "net/io_runtime.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/wait.h"
#include "support/ws_frames.h"
#include "support/ws_server.h"

namespace mirelock::net {
namespace {

using namespace std::chrono_literals;
using testing::WsServer;
using Clock = std::chrono::steady_clock;

// Far beyond what any step takes on a loaded machine; only a hang reaches it.
constexpr auto kLong = std::chrono::seconds(30);

// A handler that keeps the connection open and says nothing until the server stops.
void Silent(WsServer::Session& s) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, s.stopping(), [] { return false; });
}

// Waits for the server to stop after `delay`, less when it stops first.
void Pause(WsServer::Session& s, std::chrono::milliseconds delay) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, s.stopping(), delay, [] { return false; });
}

class WebSocketTest : public ::testing::Test {
 protected:
  IoRuntime runtime_{2};
  core::Context ctx_ = core::Context().WithTimeout(kLong);
};

TEST_F(WebSocketTest, EchoesAndSendsOnlyTheCallersHeaders) {
  WsServer server;
  WebSocketOptions opts;
  opts.Headers.Add("Authorization", "Bearer s3cret");
  WebSocket ws(runtime_, opts);
  ASSERT_TRUE(ws.Dial(ctx_, server.url("/v1/agent/stream")).has_value());
  EXPECT_EQ(ws.HandshakeStatus(), 101);
  EXPECT_TRUE(ws.IsOpen());

  ASSERT_TRUE(ws.Write(ctx_, R"({"type":"hello"})").has_value());
  auto msg = ws.Read(ctx_);
  ASSERT_TRUE(msg.has_value()) << msg.error().text();
  EXPECT_EQ(msg->Data, R"({"type":"hello"})");
  EXPECT_FALSE(msg->Binary);

  const auto hs = server.handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].Target, "/v1/agent/stream");
  EXPECT_EQ(hs[0].Header("Authorization"), "Bearer s3cret");
  EXPECT_FALSE(hs[0].Header("User-Agent").has_value());
}

TEST_F(WebSocketTest, CompressionIsNegotiatedOnlyWhenBothSidesWantIt) {
  struct Case {
    bool ClientOffers;
    bool ServerAgrees;
    bool Negotiated;
  };
  const Case cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  const std::string big(200000, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "client " << c.ClientOffers << " server " << c.ServerAgrees);
    WsServer server({.Compression = c.ServerAgrees});
    WebSocketOptions opts;
    opts.Compression = c.ClientOffers;
    WebSocket ws(runtime_, opts);
    ASSERT_TRUE(ws.Dial(ctx_, server.url()).has_value());
    EXPECT_EQ(ws.CompressionNegotiated(), c.Negotiated);
    const auto hs = server.handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].Header("Sec-WebSocket-Extensions").has_value(), c.ClientOffers);
    EXPECT_EQ(hs[0].AgreedExtensions.find("permessage-deflate") != std::string::npos, c.Negotiated);
    // A message many times the 4096-byte buffers goes through either way.
    ASSERT_TRUE(ws.Write(ctx_, big).has_value());
    auto msg = ws.Read(ctx_);
    ASSERT_TRUE(msg.has_value()) << msg.error().text();
    EXPECT_EQ(msg->Data, big);
  }
}

TEST_F(WebSocketTest, TlsVerifiesTheServerAndOffersOnlyHttp11) {
  testing::TestCa ca;
  WsServer server({.TLS = true, .CA = &ca});

  {
    WebSocketOptions opts;
    opts.CAPEM = ca.cert_pem();
    WebSocket ws(runtime_, opts);
    auto st = ws.Dial(ctx_, server.url("/v1/agent/stream"));
    ASSERT_TRUE(st.has_value()) << st.error().text();
    ASSERT_TRUE(ws.Write(ctx_, "over tls").has_value());
    auto msg = ws.Read(ctx_);
    ASSERT_TRUE(msg.has_value()) << msg.error().text();
    EXPECT_EQ(msg->Data, "over tls");
    const auto hs = server.handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].SNI, "localhost");
    EXPECT_EQ(hs[0].ALPNOffered, std::vector<std::string>{"http/1.1"});
  }
  {
    // An IP address is checked against the certificate's IP names and sent without SNI.
    WebSocketOptions opts;
    opts.CAPEM = ca.cert_pem();
    WebSocket ws(runtime_, opts);
    const std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/";
    auto st = ws.Dial(ctx_, url);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    ASSERT_TRUE(server.WaitForHandshakes(2, kLong));
    EXPECT_EQ(server.handshakes()[1].SNI, "");
  }
  {
    // The system store does not know the test CA.
    WebSocket ws(runtime_);
    auto st = ws.Dial(ctx_, server.url());
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().text().find("certificate verify failed"), std::string::npos)
        << st.error().text();
    EXPECT_FALSE(ws.IsOpen());
  }
}

// The DER form of a PEM certificate, as the system's root store hands certificates over.
std::string DerOf(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) return {};
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert.get(), &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

// Without a CA of its own, wss:// trusts what the system's root store holds (on Windows the
// ROOT store, read through the platform layer; here a stand-in for it), beside OpenSSL's
// default paths; an explicit CA, as PEM, as a file or through SSL_CERT_FILE, still works.
TEST_F(WebSocketTest, TlsTrustsTheSystemRootStoreAndAnExplicitCA) {
  testing::TestCa ca;
  testing::TestCa stranger;
  WsServer server({.TLS = true, .CA = &ca});
  const std::string der = DerOf(ca.cert_pem());
  const std::string strangerDer = DerOf(stranger.cert_pem());
  ASSERT_FALSE(der.empty());
  ASSERT_FALSE(strangerDer.empty());
  testing::TempDir dir;
  const auto caFile = dir / "ca.pem";
  std::ofstream(caFile) << ca.cert_pem();

  using Roots = core::Result<std::vector<std::string>>;
  struct Case {
    std::string Name;
    std::function<Roots()> Store;
    std::string CAFile;
    std::optional<std::string> CertFileEnv;
    std::string Failure;  // "" when the dial succeeds
  };
  const std::vector<Case> cases = {
      {"the store holds the CA among others",
       [&] {
         return Roots({strangerDer, der});
       },
       "",
       {},
       ""},
      {"an entry that is no certificate is passed over",
       [&] {
         return Roots({std::string("not a certificate"), der.substr(0, 20), der});
       },
       "",
       {},
       ""},
      {"the store lacks the CA",
       [&] { return Roots({strangerDer}); },
       "",
       {},
       "certificate verify failed"},
      {"an empty store",
       [] { return Roots(std::vector<std::string>{}); },
       "",
       {},
       "certificate verify failed"},
      {"the store cannot be read",
       [] {
         return Roots(core::Fail(core::Error("open ROOT certificate store: Access is denied")));
       },
       "",
       {},
       "trusted certificates: open ROOT certificate store: Access is denied"},
      {"SSL_CERT_FILE names the CA", [] { return Roots(std::vector<std::string>{}); }, "",
       caFile.string(), ""},
      // An explicit CA file stands instead of the store: a store that would fail is not asked.
      {"an explicit CA file",
       [] { return Roots(core::Fail(core::Error("the store was asked"))); },
       caFile.string(),
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::ScopedEnv certFile("SSL_CERT_FILE", c.CertFileEnv);
    WebSocketOptions opts;
    opts.SystemRoots = c.Store;
    opts.CAFile = c.CAFile;
    WebSocket ws(runtime_, opts);
    auto st = ws.Dial(ctx_, server.url("/v1/agent/stream"));
    if (c.Failure.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().text();
      ASSERT_TRUE(ws.Write(ctx_, "trusted").has_value());
      auto msg = ws.Read(ctx_);
      ASSERT_TRUE(msg.has_value()) << msg.error().text();
      EXPECT_EQ(msg->Data, "trusted");
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().text().find(c.Failure), std::string::npos) << st.error().text();
      EXPECT_FALSE(ws.IsOpen());
    }
  }
}

TEST_F(WebSocketTest, TlsRefusesACertificateForAnotherHost) {
  testing::TestCa ca;
  WsServer server({.TLS = true, .CA = &ca, .CertDNS = {"other.test"}, .CertIPs = {}});
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    WebSocketOptions opts;
    opts.CAPEM = ca.cert_pem();
    WebSocket ws(runtime_, opts);
    auto st = ws.Dial(ctx_, "wss://" + host + ":" + std::to_string(server.port()) + "/");
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().text().find("tls handshake"), std::string::npos) << st.error().text();
  }
  EXPECT_TRUE(server.handshakes().empty());
}

TEST_F(WebSocketTest, RefusedHandshakeReportsItsStatusAnd401IsKnown) {
  struct Case {
    int Status;
    bool Unauthorized;
  };
  for (const Case c : {Case{401, true}, Case{403, false}, Case{500, false}, Case{200, false}}) {
    SCOPED_TRACE(c.Status);
    WsServer server({.RefuseStatus = c.Status});
    WebSocket ws(runtime_);
    auto st = ws.Dial(ctx_, server.url());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(ws.HandshakeStatus(), c.Status);
    EXPECT_EQ(core::Is(st.error(), ErrHandshakeUnauthorized), c.Unauthorized);
    EXPECT_EQ(st.error().text(),
              "websocket: bad handshake: HTTP status " + std::to_string(c.Status));
    EXPECT_FALSE(ws.IsOpen());
  }
}

TEST_F(WebSocketTest, HandshakeLimitEndsADialThatIsNeverAnswered) {
  WsServer server({.NeverAnswer = true});
  WebSocketOptions opts;
  opts.HandshakeTimeout = 300ms;
  WebSocket ws(runtime_, opts);
  const auto start = Clock::now();
  auto st = ws.Dial(ctx_, server.url());
  const auto took = Clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(core::Is(st.error(), ErrTimeout)) << st.error().text();
  EXPECT_EQ(ws.HandshakeStatus(), 0);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
}

TEST_F(WebSocketTest, ContextEndsADial) {
  WsServer server({.NeverAnswer = true});
  WebSocketOptions opts;
  opts.HandshakeTimeout = core::Duration::zero();
  {
    WebSocket ws(runtime_, opts);
    auto st = ws.Dial(core::Context().WithTimeout(200ms), server.url());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(core::Is(st.error(), core::ErrDeadlineExceeded)) << st.error().text();
  }
  {
    core::CancelSource cancel;
    WebSocket ws(runtime_, opts);
    std::jthread canceller([&] {
      server.WaitForHandshakes(1, 200ms);  // nothing arrives: just a short wait
      cancel.Cancel();
    });
    auto st = ws.Dial(cancel.context(), server.url());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(core::Is(st.error(), core::ErrCanceled)) << st.error().text();
    EXPECT_FALSE(ws.IsOpen());
  }
}

TEST_F(WebSocketTest, ReadDeadlineEndsAReadFromAServerThatStopsAnswering) {
  WsServer server({}, Silent);
  WebSocket ws(runtime_);
  ASSERT_TRUE(ws.Dial(ctx_, server.url()).has_value());
  const auto start = Clock::now();
  ws.SetReadDeadline(start + 300ms);
  auto msg = ws.Read(ctx_);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(msg.has_value());
  EXPECT_TRUE(core::Is(msg.error(), ErrTimeout)) << msg.error().text();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
  // A timed-out connection is finished.
  EXPECT_FALSE(ws.IsOpen());
  auto st = ws.Write(ctx_, "late");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(core::Is(st.error(), ErrClosed));
}

TEST_F(WebSocketTest, PingFromTheServerMovesTheReadDeadline) {
  // The server pings at once, sees the pong, and sends its message only after the read
  // deadline first set has passed: the read survives only if the ping moved it.
  struct Case {
    bool Extend;
    bool ReadSucceeds;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.Extend);
    std::atomic<bool> ponged{false};
    WsServer server({}, [&](WsServer::Session& s) {
      if (!s.Ping("keep")) return;
      ponged = s.WaitForPong("keep", kLong);
      Pause(s, 2500ms);
      s.Send("late");
      Silent(s);
    });
    std::mutex m;
    std::vector<std::string> pings;
    WebSocketOptions opts;
    if (c.Extend) opts.PingReadExtension = 30s;
    opts.OnPing = [&](std::string_view payload) {
      std::lock_guard lock(m);
      pings.emplace_back(payload);
    };
    WebSocket ws(runtime_, opts);
    ASSERT_TRUE(ws.Dial(ctx_, server.url()).has_value());
    const auto start = Clock::now();
    ws.SetReadDeadline(start + 1s);
    auto msg = ws.Read(ctx_);
    EXPECT_EQ(msg.has_value(), c.ReadSucceeds) << (msg ? msg->Data : msg.error().text());
    if (msg) {
      EXPECT_EQ(msg->Data, "late");
      EXPECT_GE(Clock::now() - start, 1s);
    } else {
      EXPECT_TRUE(core::Is(msg.error(), ErrTimeout)) << msg.error().text();
    }
    server.Stop();
    EXPECT_TRUE(ponged);
    std::lock_guard lock(m);
    EXPECT_EQ(pings, std::vector<std::string>{"keep"});
  }
}

TEST_F(WebSocketTest, PongStuckBehindABackedUpWriteClosesTheConnection) {
  // The server stops reading, so a big message fills the socket buffers; the ping that comes
  // next owes a pong that cannot go out, and the pong's own limit ends the connection. The ping
  // waits for the write to begin (on a loaded machine the writer may start late, and a ping
  // answered before it would leave nothing stuck).
  std::atomic<bool> writing{false};
  WsServer server({.ReadMessages = false}, [&](WsServer::Session& s) {
    if (!testing::WaitFor([&] { return writing.load(); }, kLong)) return;
    Pause(s, 1000ms);
    s.Ping("stuck");
    Silent(s);
  });
  std::atomic<int> pings{0};
  WebSocketOptions opts;
  opts.Compression = false;  // the payload must stay as large on the wire
  opts.PongWriteTimeout = 300ms;
  opts.OnPing = [&](std::string_view) { ++pings; };
  WebSocket ws(runtime_, opts);
  ASSERT_TRUE(ws.Dial(ctx_, server.url()).has_value());
  const std::string big(std::size_t{48} << 20, 'x');
  std::promise<core::Status> write_result;
  std::jthread writer([&] {
    writing = true;
    write_result.set_value(ws.Write(ctx_, big));
  });
  auto msg = ws.Read(ctx_);
  ASSERT_FALSE(msg.has_value());
  EXPECT_TRUE(core::Is(msg.error(), ErrTimeout)) << msg.error().text();
  EXPECT_EQ(pings, 1);
  auto written = write_result.get_future();
  ASSERT_EQ(written.wait_for(kLong), std::future_status::ready);
  auto st = written.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(core::Is(st.error(), ErrTimeout)) << st.error().text();
}

TEST_F(WebSocketTest, SendsQueueWithoutWaitingAndKeepCallOrderWithWrites) {
  constexpr int kCount = 3000;
  std::vector<std::string> received;  // read once `arrived` says all are in
  std::atomic<int> arrived{0};
  WsServer server({}, [&](WsServer::Session& s) {
    while (arrived.load() < kCount + 1) {
      auto msg = s.Receive(kLong);
      if (!msg) return;
      received.push_back(std::move(*msg));
      arrived.fetch_add(1);
    }
    Silent(s);
  });
  WebSocketOptions opts;
  // Far fewer than the messages sent: the senders meet the bound and wait for room.
  opts.MaxQueuedWrites = 16;
  WebSocket ws(runtime_, opts);
  ASSERT_TRUE(ws.Dial(ctx_, server.url()).has_value());
  for (int i = 0; i < kCount; ++i) {
    auto st = ws.Send(ctx_, "m" + std::to_string(i));
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  // A blocking write after queued sends returns once everything before it went out.
  ASSERT_TRUE(ws.Write(ctx_, "last").has_value());
  ASSERT_TRUE(testing::WaitFor([&] { return arrived.load() == kCount + 1; }, kLong));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(received[i], "m" + std::to_string(i));
  EXPECT_EQ(received.back(), "last");
}

TEST_F(WebSocketTest, AFullQueueHoldsTheSenderOnlyWithinItsContext) {
  // The server never reads: the socket buffers fill, then the queue.
  WsServer server({.ReadMessages = false}, Silent);
  WebSocketOptions opts;
  opts.Compression = false;
  opts.MaxQueuedWrites = 4;
  WebSocket ws(runtime_, opts);
  ASSERT_TRUE(ws.Dial(ctx_, server.url()).has_value());
  const std::string big(std::size_t{1} << 20, 'x');
  core::Status st;
  for (int i = 0; i < 1000 && st; ++i) st = ws.Send(ctx_.WithTimeout(300ms), big);
  ASSERT_FALSE(st.has_value()) << "1000 MB queued on a connection nobody reads";
  EXPECT_TRUE(core::Is(st.error(), core::ErrDeadlineExceeded)) << st.error().text();
  // Waiting for room is not a failure of the connection.
  EXPECT_TRUE(ws.IsOpen());
}

TEST_F(WebSocketTest, AStalledWriteClosesTheConnectionAndLaterSendsReportIt) {
  WsServer server({.ReadMessages = false}, Silent);
  WebSocketOptions opts;
  opts.Compression = false;
  opts.WriteStallTimeout = 300ms;
  WebSocket ws(runtime_, opts);
  ASSERT_TRUE(ws.Dial(ctx_, server.url()).has_value());
  // Returns at once although it cannot be written whole.
  ASSERT_TRUE(ws.Send(ctx_, std::string(std::size_t{48} << 20, 'x')).has_value());
  ASSERT_TRUE(testing::WaitFor([&] { return !ws.IsOpen(); }, kLong));
  auto st = ws.Send(ctx_, "after");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(core::Is(st.error(), ErrTimeout)) << st.error().text();
  auto msg = ws.Read(ctx_);
  ASSERT_FALSE(msg.has_value());
}

// The limit counts what a message inflates to; a larger one is never held whole, however
// little of it crossed the wire, and the connection goes with it.
TEST_F(WebSocketTest, AMessageAboveTheLimitFailsTheReadAndClosesTheConnection) {
  constexpr std::uint64_t kLimit = 64 << 10;
  struct Case {
    const char* Name;
    bool Compressed;        // the server compresses what it sends
    std::uint64_t Size;     // of the message, after inflation
    bool RawDeflatedZeros;  // one frame of deflated zeros, written below the library
    bool Refused;
  };
  const Case cases[] = {
      {"plain, at the limit", false, kLimit, false, false},
      {"plain, one byte over", false, kLimit + 1, false, true},
      {"plain, 16 MiB", false, std::uint64_t{16} << 20, false, true},
      {"compressed, at the limit", true, kLimit, false, false},
      {"compressed, one byte over", true, kLimit + 1, false, true},
      {"64 KiB on the wire inflating to 64 MiB", true, std::uint64_t{64} << 20, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WsServer server({.Compression = c.Compressed}, [&c](WsServer::Session& s) {
      if (c.RawDeflatedZeros) {
        (void)s.SendRaw(testing::DeflatedZerosFrame(c.Size));
      } else {
        (void)s.Send(std::string(c.Size, 'm'));
      }
      (void)s.WaitClosed(kLong);
    });
    WebSocketOptions opts;
    opts.MaxMessageBytes = kLimit;
    WebSocket ws(runtime_, opts);
    ASSERT_TRUE(ws.Dial(ctx_, server.url()).has_value());
    ASSERT_EQ(ws.CompressionNegotiated(), c.Compressed);
    auto msg = ws.Read(ctx_);
    if (!c.Refused) {
      ASSERT_TRUE(msg.has_value()) << msg.error().text();
      EXPECT_EQ(msg->Data.size(), c.Size);
      EXPECT_TRUE(ws.IsOpen());
      continue;
    }
    ASSERT_FALSE(msg.has_value()) << "a message of " << msg->Data.size() << " bytes was taken";
    EXPECT_TRUE(core::Is(msg.error(), ErrMessageTooLarge)) << msg.error().text();
    EXPECT_EQ(msg.error().text(), "websocket read: message too large: over 65536 bytes");
    EXPECT_FALSE(ws.IsOpen());
    auto next = ws.Read(ctx_);
    ASSERT_FALSE(next.has_value());
    EXPECT_TRUE(core::Is(next.error(), ErrClosed)) << next.error().text();
  }
}

TEST_F(WebSocketTest, MessagesOfSendThatACloseCutOffAreHandedOverOnce) {
  // The server never reads: what does not fit in the socket buffers stays queued.
  WsServer server({.ReadMessages = false}, Silent);
  WebSocketOptions opts;
  opts.Compression = false;
  WebSocket ws(runtime_, opts);
  ASSERT_TRUE(ws.Dial(ctx_, server.url()).has_value());
  constexpr int kSent = 400;
  const std::string filler(64 << 10, 'x');
  for (int i = 0; i < kSent; ++i) {
    ASSERT_TRUE(ws.Send(ctx_, std::to_string(i) + ":" + filler).has_value());
  }
  // A blocking write's caller learns of its failure itself; it is not among them.
  std::thread writer([&] { (void)ws.Write(ctx_, "written"); });
  EXPECT_TRUE(ws.TakeUnsent().empty()) << "the connection is still open";
  ASSERT_TRUE(ws.Close().has_value());
  writer.join();

  const std::vector<std::string> unsent = ws.TakeUnsent();
  // 25 MB cannot have left for a peer that reads nothing: the last ones at least are here,
  // in order, up to the last one sent.
  ASSERT_FALSE(unsent.empty());
  ASSERT_LT(unsent.size(), static_cast<std::size_t>(kSent) + 1);
  const int first = kSent - static_cast<int>(unsent.size());
  for (std::size_t i = 0; i < unsent.size(); ++i) {
    EXPECT_EQ(unsent[i], std::to_string(first + static_cast<int>(i)) + ":" + filler)
        << "unsent message " << i << " begins " << unsent[i].substr(0, 8);
  }
  EXPECT_TRUE(ws.TakeUnsent().empty()) << "handed out twice";
}

TEST_F(WebSocketTest, AWriteThatFailsIsReportedByALaterSend) {
  WsServer server({}, [](WsServer::Session& s) {
    (void)s.Receive(kLong);
    s.Drop();
  });
  WebSocket ws(runtime_);
  ASSERT_TRUE(ws.Dial(ctx_, server.url()).has_value());
  ASSERT_TRUE(ws.Send(ctx_, "first").has_value());
  // The peer is gone: writes fail (reset or broken pipe) and close the connection.
  core::Status st;
  const auto until = Clock::now() + kLong;
  while (st && Clock::now() < until) {
    st = ws.Send(ctx_, std::string(64 << 10, 'y'));
    if (st) std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(ws.IsOpen());
  auto again = ws.Send(ctx_, "again");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), st.error().text());
}

TEST_F(WebSocketTest, WritersFromManyThreadsAreSentWholeBesideABlockedRead) {
  constexpr int kWriters = 4;
  constexpr int kEach = 200;
  std::vector<std::string> received;
  WsServer server({}, [&](WsServer::Session& s) {
    while (received.size() < kWriters * kEach) {
      auto msg = s.Receive(kLong);
      if (!msg) return;
      received.push_back(std::move(*msg));
    }
    s.Send("all arrived");
    Silent(s);
  });
  WebSocket ws(runtime_);
  ASSERT_TRUE(ws.Dial(ctx_, server.url()).has_value());

  std::promise<core::Result<WebSocketMessage>> read_result;
  std::jthread reader([&] { read_result.set_value(ws.Read(ctx_)); });
  auto payload = [](int w, int i) {
    // Every tenth message spans several 4096-byte frames.
    const std::size_t size = i % 10 == 0 ? 9000 : 20 + i;
    std::string text = std::to_string(w) + ":" + std::to_string(i) + ":";
    text.resize(size, static_cast<char>('a' + w));
    return text;
  };
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          auto st = ws.Write(ctx_, payload(w, i));
          ASSERT_TRUE(st.has_value()) << st.error().text();
        }
      });
    }
  }
  auto msg = read_result.get_future().get();
  ASSERT_TRUE(msg.has_value()) << msg.error().text();
  EXPECT_EQ(msg->Data, "all arrived");
  server.Stop();

  ASSERT_EQ(received.size(), static_cast<std::size_t>(kWriters * kEach));
  std::map<int, int> next;
  for (const auto& text : received) {
    const int w = std::stoi(text);
    const int i = std::stoi(text.substr(text.find(':') + 1));
    EXPECT_EQ(i, next[w]) << "writer " << w << " out of order";
    EXPECT_EQ(text, payload(w, i));
    next[w] = i + 1;
  }
}

// A Read pending on a silent server; `pinged` is set once the read is surely under way (the
// server's ping is only seen by a pending read).
struct PendingRead {
  WsServer Server{{}, [](WsServer::Session& s) {
                    s.Ping("now");
                    Silent(s);
                  }};
  std::promise<void> Pinged;
  std::atomic<bool> Once{false};
  WebSocketOptions Options() {
    WebSocketOptions opts;
    opts.OnPing = [this](std::string_view) {
      if (!Once.exchange(true)) Pinged.set_value();
    };
    return opts;
  }
};

TEST_F(WebSocketTest, CloseFromAnotherThreadEndsAPendingReadAtOnce) {
  PendingRead setup;
  WebSocket ws(runtime_, setup.Options());
  ASSERT_TRUE(ws.Dial(ctx_, setup.Server.url()).has_value());
  auto pinged = setup.Pinged.get_future();
  std::promise<core::Result<WebSocketMessage>> result;
  std::jthread reader([&] { result.set_value(ws.Read(ctx_)); });
  ASSERT_EQ(pinged.wait_for(kLong), std::future_status::ready);
  const auto start = Clock::now();
  EXPECT_TRUE(ws.Close().has_value());
  auto read = result.get_future();
  ASSERT_EQ(read.wait_for(kLong), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 5s);
  auto msg = read.get();
  ASSERT_FALSE(msg.has_value());
  EXPECT_TRUE(core::Is(msg.error(), ErrClosed)) << msg.error().text();
  EXPECT_TRUE(ws.Close().has_value());
  EXPECT_TRUE(core::Is(ws.Read(ctx_).error(), ErrClosed));
}

TEST_F(WebSocketTest, CancelledContextEndsAPendingRead) {
  PendingRead setup;
  WebSocket ws(runtime_, setup.Options());
  ASSERT_TRUE(ws.Dial(ctx_, setup.Server.url()).has_value());
  auto pinged = setup.Pinged.get_future();
  core::CancelSource cancel;
  std::promise<core::Result<WebSocketMessage>> result;
  std::jthread reader([&] { result.set_value(ws.Read(cancel.context())); });
  ASSERT_EQ(pinged.wait_for(kLong), std::future_status::ready);
  cancel.Cancel();
  auto read = result.get_future();
  ASSERT_EQ(read.wait_for(kLong), std::future_status::ready);
  auto msg = read.get();
  ASSERT_FALSE(msg.has_value());
  EXPECT_TRUE(core::Is(msg.error(), core::ErrCanceled)) << msg.error().text();
  // The connection was given up with the read.
  EXPECT_TRUE(core::Is(ws.Write(ctx_, "x").error(), ErrClosed));
}

TEST_F(WebSocketTest, ReadReportsTheServerDroppingTheConnection) {
  WsServer server({}, [](WsServer::Session& s) { s.Drop(); });
  WebSocket ws(runtime_);
  ASSERT_TRUE(ws.Dial(ctx_, server.url()).has_value());
  auto msg = ws.Read(ctx_);
  ASSERT_FALSE(msg.has_value());
  EXPECT_EQ(msg.error().text().rfind("websocket read: ", 0), 0u) << msg.error().text();
  EXPECT_FALSE(ws.IsOpen());
}

TEST_F(WebSocketTest, DialRefusesWhatItCannotUse) {
  WsServer server;
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string URL;
    std::string ErrorStarts;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/", "malformed ws or wss URL"},
      {"ws:///path", "malformed ws or wss URL"},
      {"not a url", "malformed ws or wss URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.URL);
    WebSocket ws(runtime_);
    auto st = ws.Dial(ctx_, c.URL);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text().rfind(c.ErrorStarts, 0), 0u) << st.error().text();
  }
  {
    WebSocketOptions opts;
    opts.Headers.Add("X-Bad", "a\r\nInjected: yes");
    WebSocket ws(runtime_, opts);
    EXPECT_FALSE(ws.Dial(ctx_, server.url()).has_value());
  }
  {
    WebSocket ws(runtime_);
    EXPECT_TRUE(core::Is(ws.Read(ctx_).error(), ErrClosed));
    ASSERT_TRUE(ws.Dial(ctx_, server.url()).has_value());
    EXPECT_FALSE(ws.Dial(ctx_, server.url()).has_value());
  }
  EXPECT_EQ(server.handshakes().size(), 1u);
}

}  // namespace
}  // namespace mirelock::net
