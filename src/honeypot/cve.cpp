#include "honeypot/cve.h"

#include <re2/re2.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "attack/attack_json.h"
#include "attack/utf8.h"
#include "core/json.h"

namespace mirelock::honeypot {
namespace {

struct CompiledSignature {
  std::unique_ptr<RE2> Expr;
  attack::CVESignature Sig;
};

std::vector<CompiledSignature> compile(const std::vector<attack::CVESignature>& list) {
  std::vector<CompiledSignature> out;
  RE2::Options options;
  options.set_log_errors(false);
  for (const attack::CVESignature& s : list) {
    if (s.Pattern.empty()) continue;
    auto expr = std::make_unique<RE2>("(?i)" + s.Pattern, options);
    if (!expr->ok()) continue;  // platform data the engine cannot use; the rest still serve
    out.push_back(CompiledSignature{std::move(expr), s});
  }
  return out;
}

}  // namespace

// Published whole: an update compiles its set first and then swaps the pointer, so a record
// build on a reactor thread takes a snapshot and never waits for a compile.
struct CVESignatures::Compiled {
  std::vector<CompiledSignature> Signatures;
};

CVESignatures::CVESignatures() : active_(std::make_shared<const Compiled>()) {}
CVESignatures::~CVESignatures() = default;

void CVESignatures::Set(const std::vector<attack::CVESignature>& signatures) {
  active_.Store(std::make_shared<const Compiled>(Compiled{compile(signatures)}));
}

std::vector<attack::CVESignature> CVESignatures::Detect(std::string_view payload) const {
  const std::shared_ptr<const Compiled> set = active_.Load();
  std::vector<attack::CVESignature> out;
  if (set->Signatures.empty()) return out;
  // Expressions see the payload as text: a byte that is not UTF-8 is one U+FFFD character.
  std::string valid;
  std::string_view text = payload;
  if (!attack::utf8::Valid(payload)) {
    valid = attack::ToValidUTF8(payload);
    text = valid;
  }
  for (const CompiledSignature& c : set->Signatures) {
    if (RE2::PartialMatch(text, *c.Expr)) out.push_back(c.Sig);
  }
  return out;
}

std::string MarshalSignaturesFile(const SignaturesFile& file) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  nlohmann::ordered_json sigs = nlohmann::ordered_json::array();
  for (const attack::CVESignature& s : file.Signatures)
    sigs.push_back(attack::CVESignatureToJSON(s));
  j["signatures"] = std::move(sigs);
  j["updated_at"] = file.UpdatedAt == core::Time{} ? std::string(core::json::kZeroTimeText)
                                                   : core::FormatRFC3339Nano(file.UpdatedAt);
  return j.dump(2);
}

core::Result<SignaturesFile> UnmarshalSignaturesFile(std::string_view text) {
  using nlohmann::json;
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return core::Fail("invalid JSON");
  namespace cj = core::json;
  return cj::Decode([&] {
    const json& o = cj::Object(value, "signatures file");
    SignaturesFile file;
    file.Signatures = cj::List<attack::CVESignature>(o, "signatures", [](const json& e) {
      auto s = attack::CVESignatureFromJSON(e);
      if (!s) throw cj::Mismatch(core::Error::Wrap("signatures", s.error()).text());
      return std::move(*s);
    });
    cj::Field(o, "updated_at", file.UpdatedAt);
    return file;
  });
}

}  // namespace mirelock::honeypot
