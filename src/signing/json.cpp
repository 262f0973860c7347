#include "signing/json.h"

#include <cstdint>
#include <limits>
#include <string>

namespace mirelock::signing {
namespace {

using nlohmann::json;

// A SAX handler that builds nothing and stops the parse at the first bracket beyond the bound.
// Every other event, malformed text included, is left to the real parse.
struct DepthCheck {
  int Depth = 0;
  bool TooDeep = false;

  bool open() {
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
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

// A member of `object` read into `out`; absent and null leave `out` as it is.
core::Status readText(const json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return core::Fail(
        core::Errorf("member \"{}\": expected a string, got {}", key, it->type_name()));
  }
  out = it->get<std::string>();
  return {};
}

core::Status readInt64(const json& object, const char* key, std::int64_t& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return core::Fail(core::Errorf("member \"{}\": integer out of range", key));
    }
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return {};
  }
  if (!it->is_number_integer()) {
    const char* got =
        it->is_number_float() ? "a number with a fraction or exponent" : it->type_name();
    return core::Fail(core::Errorf("member \"{}\": expected an integer, got {}", key, got));
  }
  out = it->get<std::int64_t>();
  return {};
}

core::Status requireObject(const json& value, std::string_view what) {
  if (value.is_object() || value.is_null()) return {};
  return core::Fail(core::Errorf("{} is not a JSON object (got {})", what, value.type_name()));
}

}  // namespace

nlohmann::ordered_json CertificateToJSON(const Certificate& cert) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["key_id"] = cert.KeyID;
  j["public_key"] = cert.PublicKey;
  j["purpose"] = cert.Purpose;
  j["not_after"] = cert.NotAfter;
  j["ca_signature"] = cert.CASignature;
  return j;
}

core::Result<Certificate> CertificateFromJSON(const json& value) {
  Certificate cert;
  if (auto st = requireObject(value, "certificate"); !st) return core::Fail(st.error());
  if (value.is_null()) return cert;
  for (auto st :
       {readText(value, "key_id", cert.KeyID), readText(value, "public_key", cert.PublicKey),
        readText(value, "purpose", cert.Purpose), readInt64(value, "not_after", cert.NotAfter),
        readText(value, "ca_signature", cert.CASignature)}) {
    if (!st) return core::Fail(core::Error::Wrap("certificate", st.error()));
  }
  return cert;
}

nlohmann::ordered_json TrailerToJSON(const BinaryTrailer& trailer) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["certificate"] = CertificateToJSON(trailer.Certificate);
  j["signature"] = trailer.Signature;
  return j;
}

core::Result<BinaryTrailer> TrailerFromJSON(const json& value) {
  BinaryTrailer trailer;
  if (auto st = requireObject(value, "trailer"); !st) return core::Fail(st.error());
  if (value.is_null()) return trailer;
  if (auto it = value.find("certificate"); it != value.end()) {
    auto cert = CertificateFromJSON(*it);
    if (!cert) return core::Fail(cert.error());
    trailer.Certificate = std::move(*cert);
  }
  if (auto st = readText(value, "signature", trailer.Signature); !st) return core::Fail(st.error());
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
