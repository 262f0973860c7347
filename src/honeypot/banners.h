// What a honeypot port says first: the built-in banners and the store of custom banners that
// the platform sets. (What a port is called is attack/service.h's.) The engine owns a store
// (shared with whoever feeds it: the agent's command handlers replace it while every
// connection task reads it). All functions are safe to call from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "attack/banner.h"
#include "core/snapshot.h"

namespace mirelock::honeypot {

// A banner the platform set for one port. JSON: {"port", "service_name", "banner_text"}.
using attack::CustomBanner;

// Fake host names inside the SMTP and IRC banners.
inline constexpr std::string_view kSMTPHostName = "mail.example-corp.net";
inline constexpr std::string_view kIRCHostName = "irc.example-chat.net";

// Readers (every connection's banner write, on a reactor thread) take a snapshot of the
// current set and never wait; Set builds the new set first and then publishes it whole.
class BannerManager {
 public:
  // Replaces the whole store (an empty list removes every custom banner); a later entry for a
  // port replaces an earlier one.
  void Set(const std::vector<CustomBanner>& banners);
  // Every entry, in no particular order.
  std::vector<CustomBanner> List() const;
  // The custom banner text for a port, if one is set (it may be empty).
  bool Lookup(int port, std::string* text) const;
  // The custom banner of the port if one is set (even an empty one, which silences the port),
  // else the built-in banner, else empty.
  std::string Banner(int port) const;

 private:
  using BannerMap = std::map<int, CustomBanner>;
  core::Snapshot<BannerMap> banners_{std::make_shared<const BannerMap>()};
};

// The built-in banner of a port, ignoring custom banners; empty when it has none.
std::string_view BuiltinBanner(int port);

// Printable rendering: bytes 0x20..0x7E, tab, line feed and carriage return are kept; every
// other byte becomes '.'. One output character per input byte.
std::string sanitizeASCII(std::string_view bytes);

}  // namespace mirelock::honeypot
