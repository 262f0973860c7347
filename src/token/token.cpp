#include "token/token.h"

#include <nlohmann/json.hpp>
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
    auto get = [&](const char* key, auto& field) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) {
        it->get_to(field);
      }
    };
    get("v", t.Version);
    get("cid", t.CompanyID);
    get("uid", t.UserID);
    get("tid", t.TokenID);
    get("gid", t.GroupID);
    get("api", t.APIURL);
    get("secret", t.Secret);
    get("rurl", t.ReceiverURL);
    get("furl", t.FallbackURL);
    get("exp", t.ExpiresAt);
    get("iat", t.IssuedAt);
    return t;
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(core::Error::Wrap("invalid token", core::Error(e.what())));
  }
}

}  // namespace mirelock::token
