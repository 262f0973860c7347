#include "token/token.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <utility>

namespace mirelock::token {

Token NewFromSecret(std::string secret, std::string apiURL, std::string receiverURL) {
  Token t;
  t.Version = 1;
  t.Secret = std::move(secret);
  t.APIURL = std::move(apiURL);
  t.ReceiverURL = std::move(receiverURL);
  return t;
}

std::string ToJSON(const Token& t) {
  nlohmann::ordered_json j;
  j["v"] = t.Version;
  j["cid"] = t.CompanyID;
  j["uid"] = t.UserID;
  j["tid"] = t.TokenID;
  j["gid"] = t.GroupID;
  j["api"] = t.APIURL;
  j["secret"] = t.Secret;
  if (!t.ReceiverURL.empty()) j["rurl"] = t.ReceiverURL;
  if (!t.FallbackURL.empty()) j["furl"] = t.FallbackURL;
  j["exp"] = t.ExpiresAt;
  j["iat"] = t.IssuedAt;
  // The secret is opaque bytes; invalid UTF-8 is replaced rather than failing the dump.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

core::Result<Token> FromJSON(std::string_view json) {
  try {
    const auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return core::Fail("invalid token: not a JSON object");
    Token t;
    // nlohmann converts between number kinds silently; a member of the wrong kind is an error.
    auto get = [&](const char* key, auto& field) -> bool {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return true;
      using T = std::decay_t<decltype(field)>;
      if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
        field = it->template get<std::string>();
      } else {
        if (!it->is_number_integer()) return false;
        if (it->is_number_unsigned() && it->template get<uint64_t>() > INT64_MAX) return false;
        const auto v = it->template get<int64_t>();
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
        field = static_cast<T>(v);
      }
      return true;
    };
    const bool ok = get("v", t.Version) && get("cid", t.CompanyID) && get("uid", t.UserID) &&
                    get("tid", t.TokenID) && get("gid", t.GroupID) && get("api", t.APIURL) &&
                    get("secret", t.Secret) && get("rurl", t.ReceiverURL) &&
                    get("furl", t.FallbackURL) && get("exp", t.ExpiresAt) && get("iat", t.IssuedAt);
    if (!ok) return core::Fail("invalid token: a member has the wrong type");
    return t;
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(core::Error::Wrap("invalid token", core::Error(e.what())));
  }
}

}  // namespace mirelock::token
