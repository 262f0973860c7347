// A plain ws:// client for the simulator's tests: connect with headers, read with a time
// limit, write, and see the server drop the connection. One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirelock::testing {

class TestWs {
 public:
  TestWs();
  ~TestWs();
  TestWs(const TestWs&) = delete;
  TestWs& operator=(const TestWs&) = delete;

  // Connects to 127.0.0.1:port and performs the opening handshake for `target`, offering
  // permessage-deflate. False when refused; status() is then the refusing status.
  bool Dial(std::uint16_t port, const std::string& target,
            const std::vector<std::pair<std::string, std::string>>& headers = {});
  int status() const;
  // The Sec-WebSocket-Extensions of the server's answer.
  std::string extensions() const;

  // The next message, or nullopt when the connection ended or `timeout` passed (the
  // connection is unusable after a timeout).
  std::optional<std::string> Read(std::chrono::milliseconds timeout);
  bool Write(const std::string& text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirelock::testing
