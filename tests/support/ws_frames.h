// Raw WebSocket frames a hostile server sends (written with WsServer::Session::SendRaw), for
// tests of what the client does with messages it must not take whole.
#pragma once

#include <cstdint>
#include <string>

namespace mirelock::testing {

// One server-to-client text frame, final and compressed (permessage-deflate, RSV1 set), whose
// payload inflates to `inflated` zero bytes while it is about a thousandth of that on the wire.
// Valid only on a connection where the server agreed to permessage-deflate.
std::string DeflatedZerosFrame(std::uint64_t inflated);

}  // namespace mirelock::testing
