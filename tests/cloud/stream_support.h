// Pieces of the stream tests: a scripted platform on a loopback WebSocket server, throwaway
// signing keys for its challenge answers, a timed log capture and a TCP gate that can refuse
// connections to a server and later let them through again.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "signing/issue.h"
#include "signing/json.h"
#include "signing/signing.h"
#include "support/ws_server.h"

namespace mirelock::cloud::streamtest {

using nlohmann::json;
using testing::WsServer;
using Clock = std::chrono::steady_clock;

// The platform side: every accepted connection is handed to the test as a Session and kept open
// until the client goes or the server stops.
class Platform {
 public:
  explicit Platform(WsServer::Options options = {})
      : server_(std::move(options), [this](WsServer::Session& s) {
          {
            std::lock_guard lock(mu_);
            sessions_.push_back(s);
          }
          cv_.notify_all();
          s.WaitClosed(std::chrono::minutes(10));
        }) {}

  std::optional<WsServer::Session> NextSession(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !sessions_.empty(); })) return std::nullopt;
    WsServer::Session s = sessions_.front();
    sessions_.pop_front();
    return s;
  }

  WsServer& server() { return server_; }
  std::string base() const {
    std::string u = server_.url("");
    return u.replace(0, 2, "http");  // ws://... -> http://..., wss://... -> https://...
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WsServer::Session> sessions_;  // guarded by mu_
  WsServer server_;                         // last: stopped before the queue goes
};

// The next message as JSON; null when none arrived in time or it was not JSON.
inline json ReceiveJSON(WsServer::Session& s, std::chrono::milliseconds timeout) {
  auto m = s.Receive(timeout);
  if (!m) return nullptr;
  return json::parse(*m, nullptr, false);
}

// A CA and a platform key certified by it, made for one test.
struct PlatformKeys {
  signing::KeyPair CA;
  signing::KeyPair Platform;
  signing::Certificate Cert;
  std::string CAHex;

  explicit PlatformKeys(std::string_view purpose = "platform") {
    CA = *signing::GenerateKeyPair();
    Platform = *signing::GenerateKeyPair();
    Cert = *signing::IssueCertificate("platform-test", Platform.PublicKey, purpose,
                                      signing::UnixNow() + 3600, CA.PrivateKey);
    CAHex = signing::EncodeHex(CA.PublicKey);
  }

  // An auth_response for nonce, signed by `key` (the platform key unless given).
  std::string Response(const std::string& nonce, const std::string& agentID = "agent-1",
                       std::int64_t ts = 1700000000, const signing::Key* key = nullptr) const {
    auto sig = *signing::SignChallenge(nonce, agentID, ts, key ? *key : Platform.PrivateKey);
    json data = {{"certificate", json::parse(signing::CertificateToJSON(Cert).dump())},
                 {"signature", sig},
                 {"agent_id", agentID},
                 {"timestamp", ts}};
    return json{{"type", "auth_response"}, {"data", data}}.dump();
  }
};

// Every log line, with the time it was written.
class TimedLog {
 public:
  struct Line {
    std::string Text;
    Clock::time_point At;
  };
  TimedLog() {
    core::SetLogCapture([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back({line, Clock::now()});
      cv_.notify_all();
    });
  }
  ~TimedLog() { core::SetLogCapture({}); }

  std::vector<Line> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines containing needle, in order.
  std::vector<Line> Matching(const std::string& needle) const {
    std::vector<Line> out;
    for (auto& l : lines()) {
      if (l.Text.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::size_t Count(const std::string& needle) const { return Matching(needle).size(); }
  // Waits until at least n lines contain needle.
  bool WaitFor(const std::string& needle, std::size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t k = 0;
      for (const auto& l : lines_) k += l.Text.find(needle) != std::string::npos;
      return k >= n;
    });
  }
  // Forgets the lines so far (all() still has them).
  void Clear() {
    std::lock_guard lock(mu_);
    for (auto& l : lines_) archive_ += l.Text + "\n";
    lines_.clear();
  }
  // Every line since the start, cleared ones too.
  std::string all() const {
    std::lock_guard lock(mu_);
    std::string out = archive_;
    for (const auto& l : lines_) out += l.Text + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;  // guarded by mu_
  std::string archive_;      // guarded by mu_
};

// A loopback TCP port in front of another: while closed it accepts and drops every connection
// (the client's opening handshake fails), while open it forwards bytes both ways.
class Gate {
 public:
  explicit Gate(int upstreamPort) : upstream_(upstreamPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  }
  ~Gate() {
    acceptor_.request_stop();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mu_);
    for (auto& p : pumps_) p.request_stop();
    pumps_.clear();
  }

  int port() const { return port_; }
  void SetOpen(bool open) { open_ = open; }

 private:
  void acceptLoop(std::stop_token st) {
    while (!st.stop_requested()) {
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      if (!open_) {
        ::close(c);
        continue;
      }
      int u = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(upstream_));
      if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(u);
        ::close(c);
        continue;
      }
      std::lock_guard lock(mu_);
      pumps_.emplace_back([c, u](std::stop_token pst) { pump(pst, c, u); });
    }
  }
  static void pump(std::stop_token st, int a, int b) {
    char buf[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!st.stop_requested()) {
      if (::poll(fds, 2, 50) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(fds[1 - i].fd, buf + off, static_cast<std::size_t>(n - off));
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    ::close(a);
    ::close(b);
  }

  int upstream_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> open_{true};
  std::mutex mu_;
  std::vector<std::jthread> pumps_;  // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace mirelock::cloud::streamtest
