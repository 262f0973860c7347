// JSON helpers shared by the cloud sources (not part of the public interface).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cloud/records.h"
#include "core/error.h"
#include "core/log.h"

namespace mirelock::cloud::detail {

using nlohmann::json;
using nlohmann::ordered_json;

// Compact text; invalid UTF-8 becomes U+FFFD instead of failing the dump.
inline std::string Dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// err with the secret masked in its text: decode errors may quote what an answer carried, and
// an answer may echo the credential. Used on decode errors only, which carry no identity that
// the rebuild would lose.
inline core::Error Redact(const core::Error& err, std::string_view secret) {
  if (secret.empty() || err.text().find(secret) == std::string::npos) return err;
  return core::Error(core::MaskSecret(err.text(), secret));
}

// The members of a whitelist entry's object (the REST answer and the stream's whitelist
// messages carry the same record); throws core::json::Mismatch.
WhitelistEntry ReadWhitelistEntry(const json& object);

}  // namespace mirelock::cloud::detail
