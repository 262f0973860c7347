// JSON forms of the signing records, for messages that carry them (the stream's auth_response
// carries a Certificate) and for the trailer itself. Member order on output is the records'
// field order; on input absent or null members stay empty and unknown members are ignored.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "core/error.h"
#include "signing/signing.h"

namespace mirelock::signing {

// Deepest nesting of arrays and objects accepted in a trailer or certificate text; the real ones
// nest two levels.
inline constexpr int kMaxJSONDepth = 64;

// Parses `text` as one JSON document. A document nested deeper than kMaxJSONDepth is refused
// with "<what> nested deeper than 64 levels" before anything is built: a parser keeps state for
// every open bracket, and 10 MiB of "[" would otherwise cost hundreds of megabytes before the
// text proved invalid. Other failures carry the parser's message.
core::Result<nlohmann::json> ParseJSONBounded(std::string_view text, std::string_view what);

// {"key_id", "public_key", "purpose", "not_after", "ca_signature"}.
nlohmann::ordered_json CertificateToJSON(const Certificate& cert);
// Fails naming the member whose type is wrong; `value` must be an object or null.
core::Result<Certificate> CertificateFromJSON(const nlohmann::json& value);

// {"certificate", "signature"}.
nlohmann::ordered_json TrailerToJSON(const BinaryTrailer& trailer);
core::Result<BinaryTrailer> TrailerFromJSON(const nlohmann::json& value);

}  // namespace mirelock::signing
