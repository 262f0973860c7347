// One RDP brute-force record of realistic size and content, shared by the platform-client
// benchmarks so that their figures describe the same bytes.
#pragma once

#include <string>

#include "attack/attack.h"
#include "core/time.h"

namespace mirelock::bench {

inline attack::Attack realisticAttack(int n) {
  using attack::Attack;
  Attack a;
  a.ID = attack::NewUUID();
  a.Timestamp = core::Now();
  a.SourceIP = "203.0.113." + std::to_string(n % 250 + 1);
  a.SourcePort = 40000 + n % 20000;
  a.TargetPort = 3389;
  a.Service = "RDP";
  a.AttackType = "brute_force";
  using namespace std::string_literals;
  // The s suffix makes std::string literals that keep their embedded zero bytes, which a plain C
  // string would cut off at the first one.
  const std::string payload =
      "\x03\x00\x00\x2f\x2a\xe0\x00\x00\x00\x00\x00"s + "Cookie: mstshash=administrator\r\n" +
      "\x01\x00\x08\x00\x03\x00\x00\x00"s + " USER root PASS toor GET /cgi-bin/luci;stok=/locale";
  // Each byte becomes two lowercase hex digits, high nibble first: 0xA7 gives "a7", so PayloadHex
  // is twice the payload's length.
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : payload) {
    a.PayloadHex += hex[c >> 4];
    a.PayloadHex += hex[c & 15];
  }
  a.PayloadASCII = attack::ToValidUTF8(payload);
  // The size counts raw payload bytes, not the hex or UTF-8 forms.
  a.PayloadSize = static_cast<int>(payload.size());
  a.Credentials = attack::Credentials{"administrator", "P@ssw0rd!"};
  a.Commands = {"USER root", "PASS toor"};
  a.Exploits = {"rdp_cookie_probe"};
  a.BannerSent = attack::ToValidUTF8("\x03\x00\x00\x13\x0e\xd0\x00\x00\x12"s);
  a.CVEMatches = {{"CVE-2019-0708", "BlueKeep", "(?i)mstshash", "critical", 9.8}};
  a.Duration = 2.75;
  return a;
}

}  // namespace mirelock::bench
