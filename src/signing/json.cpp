/*
 * Converts certificates and trailers to and from JSON, and parses untrusted text with a bound on
 * nesting. ParseJSONBounded runs a SAX pass with DepthCheck, which builds nothing, before the real
 * parse. The FromJSON functions read members through core::json, so absent or null members stay
 * empty.
 */
#include "signing/json.h"

#include <cstdint>
#include <limits>
#include <string>

#include "core/json.h"

namespace mirelock::signing {
namespace {

using nlohmann::json;
namespace cj = core::json;

// A SAX handler that builds nothing and stops the parse at the first bracket beyond the bound.
// Every other event, malformed text included, is left to the real parse.
struct DepthCheck {
  // Brackets open at this point of the SAX pass.
  int Depth = 0;
  bool TooDeep = false;

  bool open() {
    // The first bracket beyond kMaxJSONDepth sets TooDeep and returns false, ending the pass: 65
    // "[" in a row stop at the 65th.
    if (++Depth <= kMaxJSONDepth) return true;
    TooDeep = true;
    return false;
  }
  bool close() {
    --Depth;
    return true;
  }
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool key(json::string_t&) { return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  // Ends the pass quietly; malformed text leaves TooDeep false, and the real parse then reports
  // the error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

}  // namespace

nlohmann::ordered_json CertificateToJSON(const Certificate& cert) {
  // ordered_json keeps insertion order, which gives the record's field order.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["key_id"] = cert.KeyID;
  j["public_key"] = cert.PublicKey;
  j["purpose"] = cert.Purpose;
  j["not_after"] = cert.NotAfter;
  j["ca_signature"] = cert.CASignature;
  return j;
}

core::Result<Certificate> CertificateFromJSON(const json& value) {
  auto cert = cj::Decode([&] {
    const json& o = cj::ObjectOrNull(value, "certificate");
    Certificate c;
    cj::Field(o, "key_id", c.KeyID);
    cj::Field(o, "public_key", c.PublicKey);
    cj::Field(o, "purpose", c.Purpose);
    cj::Field(o, "not_after", c.NotAfter);
    cj::Field(o, "ca_signature", c.CASignature);
    return c;
  });
  // Errors inside an object get a "certificate" prefix; for a value that is not an object,
  // ObjectOrNull's error is returned unchanged.
  if (!cert && value.is_object()) return core::Fail(core::Error::Wrap("certificate", cert.error()));
  return cert;
}

nlohmann::ordered_json TrailerToJSON(const BinaryTrailer& trailer) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["certificate"] = CertificateToJSON(trailer.Certificate);
  j["signature"] = trailer.Signature;
  return j;
}

core::Result<BinaryTrailer> TrailerFromJSON(const json& value) {
  auto object = cj::Decode([&] { return &cj::ObjectOrNull(value, "trailer"); });
  if (!object) return core::Fail(object.error());
  BinaryTrailer trailer;
  // Without this member the certificate stays empty, and verifyLayout then fails it on purpose.
  if (auto it = value.find("certificate"); it != value.end()) {
    auto cert = CertificateFromJSON(*it);
    if (!cert) return core::Fail(cert.error());
    trailer.Certificate = std::move(*cert);
  }
  auto signature = cj::Decode([&] { return cj::Get<std::string>(**object, "signature"); });
  if (!signature) return core::Fail(signature.error());
  trailer.Signature = std::move(*signature);
  return trailer;
}

core::Result<json> ParseJSONBounded(std::string_view text, std::string_view what) {
  DepthCheck check;
  (void)json::sax_parse(text, &check);
  if (check.TooDeep) {
    return core::Fail(core::Errorf("{} nested deeper than {} levels", what, kMaxJSONDepth));
  }
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return core::Fail(core::Error(e.what()));
  }
}

}  // namespace mirelock::signing
