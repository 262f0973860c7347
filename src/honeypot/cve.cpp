#include "honeypot/cve.h"

#include <re2/re2.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "attack/attack_json.h"
#include "attack/utf8.h"
#include "core/json.h"
#include "core/snapshot.h"

namespace mirelock::honeypot {
namespace {

struct CompiledSignature {
  std::unique_ptr<RE2> Expr;
  attack::CVESignature Sig;
};

// There are no built-in signatures; the list exists so that start-up builds the set the same
// way an update does.
const std::vector<attack::CVESignature> cveSignatures;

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

using CompiledSet = std::vector<CompiledSignature>;

// Published whole: an update compiles its set first and then swaps the pointer, so a record
// build on a reactor thread takes a snapshot and never waits for a compile.
core::Snapshot<CompiledSet>& active() {
  static core::Snapshot<CompiledSet> set{
      std::make_shared<const CompiledSet>(compile(cveSignatures))};
  return set;
}

[[maybe_unused]] const auto& startupSet = active();

}  // namespace

void SetCVESignatures(const std::vector<attack::CVESignature>& signatures) {
  auto next = std::make_shared<const CompiledSet>(compile(signatures));
  active().Store(std::move(next));
}

std::vector<attack::CVESignature> DetectCVE(std::string_view payload) {
  const std::shared_ptr<const CompiledSet> set = active().Load();
  std::vector<attack::CVESignature> out;
  if (set->empty()) return out;
  // Expressions see the payload as text: a byte that is not UTF-8 is one U+FFFD character.
  std::string valid;
  std::string_view text = payload;
  if (!attack::utf8::Valid(payload)) {
    valid = attack::ToValidUTF8(payload);
    text = valid;
  }
  for (const CompiledSignature& c : *set) {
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
