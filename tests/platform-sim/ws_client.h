// The project's WebSocket client, wrapped for the simulator's tests: dial with headers, read
// with a time limit, write. One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "net/io_runtime.h"
#include "net/websocket.h"

namespace mirelock::testing {

class TestWs {
 public:
  using HeaderList = std::vector<std::pair<std::string, std::string>>;

  // ws://127.0.0.1:port + target. False when refused; status() is then the refusing status.
  bool Dial(std::uint16_t port, const std::string& target, const HeaderList& headers = {}) {
    return DialURL("ws://127.0.0.1:" + std::to_string(port) + target, headers);
  }
  // Any ws:// or wss:// URL; `ca_pem` is trusted for wss://.
  bool DialURL(const std::string& url, const HeaderList& headers, std::string ca_pem = {}) {
    net::WebSocketOptions o;
    for (const auto& [n, v] : headers) o.Headers.Add(n, v);
    o.CAPEM = std::move(ca_pem);
    ws_.emplace(runtime_, std::move(o));
    return static_cast<bool>(ws_->Dial(core::Context().WithTimeout(std::chrono::seconds(20)), url));
  }
  int status() const { return ws_ ? ws_->HandshakeStatus() : 0; }
  bool compressed() const { return ws_ && ws_->CompressionNegotiated(); }

  // The next message, or nullopt when the connection ended or `timeout` passed.
  std::optional<std::string> Read(std::chrono::milliseconds timeout) {
    ws_->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
    auto m = ws_->Read(core::Context());
    if (!m) return std::nullopt;
    return m->Data;
  }
  bool Write(const std::string& text) {
    return static_cast<bool>(
        ws_->Write(core::Context().WithTimeout(std::chrono::seconds(20)), text));
  }

 private:
  // Declared first: the connection must go before its reactor.
  net::IoRuntime runtime_{1};
  std::optional<net::WebSocket> ws_;
};

}  // namespace mirelock::testing
