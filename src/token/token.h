// The agent's platform credential: the opaque secret the platform issued at enrolment, with
// the platform addresses it is used against. Built once per process (NewFromSecret) and
// shared by reference among every platform client of that process; its fields do not change
// after construction, so concurrent readers need no lock.
//
// The agent never decodes, validates, refreshes or checks the expiry of the secret: only the
// platform judges it. The only stored form of the credential is the secret file (config);
// the JSON form below exists for completeness and carries the secret in the clear, so it must
// never be logged or shown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mirelock::token {

struct Token {
  int Version = 0;          // "v": layout version; 1 in tokens built by the agent
  std::string CompanyID;    // "cid"
  std::string UserID;       // "uid"
  std::string TokenID;      // "tid"
  std::string GroupID;      // "gid"
  std::string APIURL;       // "api": platform API base URL, no trailing slash
  std::string Secret;       // "secret": the whole content of the secret file, unchanged
  std::string ReceiverURL;  // "rurl", left out of JSON when empty: primary receiver
  std::string FallbackURL;  // "furl", left out of JSON when empty: secondary receiver
  int64_t ExpiresAt = 0;    // "exp": Unix seconds
  int64_t IssuedAt = 0;     // "iat": Unix seconds

  bool operator==(const Token&) const = default;
};

// A token of Version 1 with Secret, APIURL and ReceiverURL from the arguments, exactly as given
// (nothing trimmed), and every other field empty or zero.
Token NewFromSecret(std::string secret, std::string apiURL, std::string receiverURL);

// Compact JSON with the keys in field order; "rurl" and "furl" are left out when empty.
std::string ToJSON(const Token& t);

// Reads the JSON form. Absent keys stay zero; a text that is not a JSON object, or a member
// of the wrong type, fails with "invalid token: <cause>".
core::Result<Token> FromJSON(std::string_view json);

}  // namespace mirelock::token
