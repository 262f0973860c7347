// JSON forms of the signing records, for messages that carry them (the stream's auth_response
// carries a Certificate) and for the trailer itself. Member order on output is the records'
// field order; on input absent or null members stay empty and unknown members are ignored.
#pragma once

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "signing/signing.h"

namespace mirelock::signing {

// {"key_id", "public_key", "purpose", "not_after", "ca_signature"}.
nlohmann::ordered_json CertificateToJSON(const Certificate& cert);
// Fails naming the member whose type is wrong; `value` must be an object or null.
core::Result<Certificate> CertificateFromJSON(const nlohmann::json& value);

// {"certificate", "signature"}.
nlohmann::ordered_json TrailerToJSON(const BinaryTrailer& trailer);
core::Result<BinaryTrailer> TrailerFromJSON(const nlohmann::json& value);

}  // namespace mirelock::signing
