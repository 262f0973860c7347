// Pieces shared by the HTTP client and its transports; not for use outside src/net.
#pragma once

#include <string_view>

#include "core/error.h"
#include "net/http.h"

namespace mirelock::net::internal {

// Checks what must hold before anything is sent: method token, absolute http(s) URL with a
// host, header names that are tokens and header values without CR, LF or NUL. Header values
// never appear in the error text, since they may be secrets.
core::Status ValidateRequest(const Request& req);

// "GET \"http://host/path\"": the prefix of every error about req.
std::string Describe(const Request& req);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace mirelock::net::internal
