/*
 * Converts a custom banner to and from JSON. CustomBannerToJSON always writes the three keys in
 * the order port, service_name, banner_text. CustomBannerFromJSON checks each key that is present
 * and not null, in that same order, and returns on the first one of the wrong type. A failure
 * carries a message naming the key and what was found.
 */
#include "honeypot/banner_json.h"

#include <fmt/format.h>

#include <climits>
#include <cstdint>

#include "attack/attack.h"

namespace mirelock::honeypot {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json CustomBannerToJSON(const CustomBanner& banner) {
  ordered_json j = ordered_json::object();
  j["port"] = banner.Port;
  j["service_name"] = attack::ToValidUTF8(banner.ServiceName);
  j["banner_text"] = attack::ToValidUTF8(banner.BannerText);
  return j;
}

core::Result<CustomBanner> CustomBannerFromJSON(const json& value) {
  if (!value.is_object())
    return core::Fail(fmt::format("expected a JSON object, got {}", value.type_name()));
  CustomBanner b;
  if (auto it = value.find("port"); it != value.end() && !it->is_null()) {
    // Strict: a boolean, a fraction or a number outside int is not a port number.
    bool fits = false;
    if (it->is_number_unsigned()) {
      // An unsigned value such as 4294967296 exceeds INT_MAX and is rejected.
      fits = it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT_MAX);
    } else if (it->is_number_integer()) {
      const std::int64_t v = it->get<std::int64_t>();
      // Negative integers down to INT_MIN pass, so a port of -1 is accepted.
      fits = v >= INT_MIN && v <= INT_MAX;
    }
    // A float such as 21.0 or a boolean reaches here with fits still false. The message shows the
    // number's text, or the type name "boolean".
    if (!fits) {
      return core::Fail(fmt::format("port: expected an integer, got {}",
                                    it->is_number() ? it->dump() : it->type_name()));
    }
    // Reading as int64_t also works for the unsigned case, since fits has already capped that
    // value at INT_MAX.
    b.Port = static_cast<int>(it->get<std::int64_t>());
  }
  for (auto [key, out] :
       {std::pair{"service_name", &b.ServiceName}, std::pair{"banner_text", &b.BannerText}}) {
    auto it = value.find(key);
    // Null is treated like a missing key, so the field keeps its empty default.
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string())
      return core::Fail(fmt::format("{}: expected a string, got {}", key, it->type_name()));
    *out = it->get<std::string>();
  }
  return b;
}

}  // namespace mirelock::honeypot
