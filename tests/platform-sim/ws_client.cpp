#include "ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace mirelock::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// ws is built on ioc, so ioc is declared first and is destroyed after it.
struct TestWs::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  int status = 0;
  std::string extensions;
};

TestWs::TestWs() : impl_(std::make_unique<Impl>()) {}
TestWs::~TestWs() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

bool TestWs::Dial(std::uint16_t port, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  websocket::permessage_deflate pmd;
  pmd.client_enable = true;
  impl_->ws.set_option(pmd);
  // The headers are captured by value, so the caller's list can go away before the handshake. Each
  // one is set on the upgrade request.
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
    for (const auto& [n, v] : headers) r.set(n, v);
  }));
  websocket::response_type res;
  impl_->ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  // This is stored even when the handshake fails, so status() can report a refusing response.
  impl_->status = static_cast<int>(res.result_int());
  impl_->extensions = std::string(res[beast::http::field::sec_websocket_extensions]);
  impl_->ws.text(true);
  return !ec;
}

int TestWs::status() const { return impl_->status; }
std::string TestWs::extensions() const { return impl_->extensions; }

std::optional<std::string> TestWs::Read(std::chrono::milliseconds timeout) {
  beast::flat_buffer buffer;
  bool done = false;
  beast::error_code result;
  // The handler writes to locals by reference, so it must run before Read returns. That is why a
  // timed-out read is drained below.
  impl_->ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  // A context that ran out of work stays stopped until it is restarted.
  impl_->ioc.restart();
  impl_->ioc.run_for(timeout);
  if (!done) {
    beast::error_code ec;
    // Closing cancels the pending read. run() then calls its handler with an error and returns
    // once nothing is left.
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
    impl_->ioc.restart();
    impl_->ioc.run();
    return std::nullopt;
  }
  // A closed connection or a read error gives nullopt, the same as a timeout.
  if (result) return std::nullopt;
  return beast::buffers_to_string(buffer.data());
}

bool TestWs::Write(const std::string& text) {
  beast::error_code ec;
  impl_->ws.write(asio::buffer(text), ec);
  return !ec;
}

}  // namespace mirelock::testing
