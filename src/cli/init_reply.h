// The receiver's answer to `init`'s registration request, decoded apart from the exchange so
// that it can be checked on its own.
#pragma once

#include <string>

#include "core/error.h"

namespace mirelock::cli {

// What a successful registration hands back; kept in memory only.
struct registrationResponse {
  std::string ServerID;
  std::string Secret;
  std::string CompanyID;
  std::string APIURL;  // the platform's API address in effect, not taken from the reply
  std::string ReceiverURL;
};

// The reply's text: a JSON object of type "register_response" whose data reports success and
// carries the agent token. Fails with "failed to read response: <why>" when the text or a
// member has the wrong shape, "unexpected response type: <type>", the platform's message (or
// error) when it reports no success (texts from the platform with their control characters
// escaped), "registration reply carries no agent token", and "registration reply carries an
// unusable agent token: control characters" for a token that no request header could carry.
core::Result<registrationResponse> parseRegistrationReply(const std::string& text);

}  // namespace mirelock::cli
