// A Transport wrapper that writes every exchange to the log, for debugging a platform
// connection (MIRELOCK_DEBUG=1). Lines carry the "[WS] " prefix of the platform client's
// debug log:
//
//   HTTP >>> <method> <url>            then one "HTTP >>> <name>: <value>" per header
//   HTTP REQ BODY: <body>              when the request has a body
//   HTTP <<< <code> <status line> (<elapsed>)   then one "HTTP <<< <name>: <value>" per header
//   HTTP <<< BODY: <body>              when the answer has a body
//   HTTP ERR [<method> <url>] after <elapsed>: <error>
//
// Bodies are cut to kMaxDebugBody bytes, followed by "...(truncated)" when longer. The
// credential never reaches the log: the Authorization value is written masked, and any
// occurrence of its secret elsewhere (an echoed body, a header, the URL) is replaced by the
// same mask. Requests and answers pass through unchanged. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/log.h"
#include "net/http.h"

namespace mirelock::net {

inline constexpr std::size_t kMaxDebugBody = 4096;
// What the log shows in place of a secret.
inline constexpr std::string_view kDebugMask = core::kSecretMask;

std::shared_ptr<Transport> NewDebugTransport(std::shared_ptr<Transport> inner);

// text cut to max bytes plus "...(truncated)" when it was longer; unchanged otherwise.
std::string TruncateForDebug(std::string_view text, std::size_t max = kMaxDebugBody);

}  // namespace mirelock::net
