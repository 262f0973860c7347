#include "token/token.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "core/json.h"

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
  namespace cj = core::json;
  // The text carries the secret: the reader keeps what the parser last read out of its errors.
  auto token = cj::Decode([&] {
    const auto doc = nlohmann::json::parse(json);
    const auto& j = cj::Object(doc, "token");
    Token t;
    cj::Field(j, "v", t.Version);
    cj::Field(j, "cid", t.CompanyID);
    cj::Field(j, "uid", t.UserID);
    cj::Field(j, "tid", t.TokenID);
    cj::Field(j, "gid", t.GroupID);
    cj::Field(j, "api", t.APIURL);
    cj::Field(j, "secret", t.Secret);
    cj::Field(j, "rurl", t.ReceiverURL);
    cj::Field(j, "furl", t.FallbackURL);
    cj::Field(j, "exp", t.ExpiresAt);
    cj::Field(j, "iat", t.IssuedAt);
    return t;
  });
  if (!token) return core::Fail(core::Error::Wrap("invalid token", token.error()));
  return token;
}

}  // namespace mirelock::token
