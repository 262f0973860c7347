// Fuzz target: the receiver's reply to `init`'s registration request, over arbitrary bytes.
// Besides crashes, hangs and leaks it checks that a reply is accepted only when it is a JSON
// object of type "register_response" reporting success with an agent token, that the values
// accepted are the reply's own, and that the receiver address it carries, once kept in the
// configuration file, reads back unchanged and changes no other setting.
//
//   fuzz_init_reply -dict=fuzz/init_reply.dict fuzz/corpus/init_reply
#include "cli/init_reply.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "config/config.h"

namespace {

using nlohmann::json;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
  }
}

std::string textOf(const json& data, const char* key) {
  auto it = data.find(key);
  return it == data.end() || it->is_null() ? std::string() : it->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto reply = mirelock::cli::parseRegistrationReply(text);
  if (!reply) return 0;

  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  check(!doc.is_discarded() && doc.is_object(), "accepted only a JSON object");
  check(doc.value("type", json()) == "register_response", "accepted only its type");
  const json& d = doc.at("data");
  check(d.value("success", json()) == true, "accepted only a success");
  check(!reply->Secret.empty() && reply->Secret == textOf(d, "agent_token"), "the reply's token");
  check(reply->ServerID == textOf(d, "server_id"), "the reply's server id");
  check(reply->CompanyID == textOf(d, "company_id"), "the reply's company");
  check(reply->ReceiverURL == textOf(d, "receiver_url"), "the reply's receiver");

  mirelock::config::Config cfg = mirelock::config::Default();
  cfg.Cloud.APIURL = reply->APIURL;
  cfg.Cloud.ReceiverURL = reply->ReceiverURL;
  auto saved = mirelock::config::Marshal(cfg);
  if (!saved) return 0;  // not written, so nothing to read back
  auto back = mirelock::config::Parse(*saved);
  check(back.has_value(), "kept configuration parses");
  check(*back == cfg, "kept configuration reads back unchanged");
  return 0;
}
