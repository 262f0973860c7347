#include "whitelist/resolver.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace mirelock::whitelist {
namespace {

namespace asio = boost::asio;

class systemResolver : public Resolver {
 public:
  core::Result<std::vector<core::IPAddress>> LookupIP(const std::string& host) override {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    // No flags: every address family, also those without a configured interface here.
    auto results = resolver.resolve(host, "", asio::ip::resolver_base::flags(), ec);
    if (ec) return core::Fail(core::Errorf("lookup {}: {}", host, ec.message()));
    std::vector<core::IPAddress> out;
    for (const auto& r : results) {
      const auto a = r.endpoint().address();
      std::optional<core::IPAddress> ip;
      if (a.is_v4()) {
        ip = core::IPAddress::FromV4(a.to_v4().to_bytes());
      } else {
        ip = core::IPAddress::FromV6(a.to_v6().to_bytes());
      }
      if (std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
    }
    if (out.empty()) return core::Fail(core::Errorf("lookup {}: no such host", host));
    return out;
  }
};

}  // namespace

std::shared_ptr<Resolver> SystemResolver() {
  static const auto resolver = std::make_shared<systemResolver>();
  return resolver;
}

}  // namespace mirelock::whitelist
