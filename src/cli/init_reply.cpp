// The receiver's answer to the enrolment request.
#include "cli/init_reply.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cli/output.h"
#include "config/endpoints.h"

namespace mirelock::cli {
namespace {

using nlohmann::json;

// A member of the reply's data: absent or null reads as empty; another type is a bad reply.
core::Result<std::string> textMember(const json& data, const char* name) {
  auto it = data.find(name);
  if (it == data.end() || it->is_null()) return std::string();
  if (!it->is_string()) return core::Fail(core::Errorf("member \"{}\" is not a text", name));
  return it->get<std::string>();
}

}  // namespace

core::Result<registrationResponse> parseRegistrationReply(const std::string& text) {
  const json reply = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded() || !reply.is_object()) {
    return core::Fail("failed to read response: the reply is not a JSON object");
  }
  std::string type;
  if (auto it = reply.find("type"); it != reply.end() && it->is_string()) {
    type = it->get<std::string>();
  } else if (it != reply.end() && !it->is_null()) {
    return core::Fail("failed to read response: member \"type\" is not a text");
  }
  if (type != "register_response") {
    return core::Fail(core::Errorf("unexpected response type: {}", escapeControls(type)));
  }
  json data = json::object();
  if (auto it = reply.find("data"); it != reply.end() && !it->is_null()) {
    if (!it->is_object())
      return core::Fail("failed to read response: member \"data\" is not an object");
    data = *it;
  }
  bool success = false;
  if (auto it = data.find("success"); it != data.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return core::Fail("failed to read response: member \"success\" is not a boolean");
    }
    success = it->get<bool>();
  }
  registrationResponse r;
  std::string error, message;
  for (auto [name, target] :
       {std::pair{"error", &error}, std::pair{"message", &message},
        std::pair{"server_id", &r.ServerID}, std::pair{"agent_token", &r.Secret},
        std::pair{"company_id", &r.CompanyID}, std::pair{"receiver_url", &r.ReceiverURL}}) {
    auto v = textMember(data, name);
    if (!v) return core::Fail(core::Error::Wrap("failed to read response", v.error()));
    *target = std::move(*v);
  }
  // The platform's own words end up on the terminal.
  if (!success) return core::Fail(escapeControls(message.empty() ? error : message));
  // A success without a secret would leave an enrolment that no platform call can use, and so
  // would one that cannot stand in a request header.
  if (r.Secret.empty()) return core::Fail("registration reply carries no agent token");
  if (std::any_of(r.Secret.begin(), r.Secret.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
      })) {
    return core::Fail("registration reply carries an unusable agent token: control characters");
  }
  r.APIURL = config::PlatformEndpoints().APIURL;
  return r;
}

}  // namespace mirelock::cli
