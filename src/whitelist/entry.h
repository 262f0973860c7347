// One whitelist entry: what the checker holds and what the platform sends (its whitelist answer
// and its whitelist and fleet messages). JSON: {"ip_network", "description"}. Plain data.
#pragma once

#include <string>

namespace mirelock::whitelist {

struct Entry {
  // A network in prefix notation (10.0.0.0/8, 2001:db8::/32) or a single address.
  std::string IPNetwork;  // JSON "ip_network"
  // Free text, used only in log lines.
  std::string Description;  // JSON "description"

  bool operator==(const Entry&) const = default;
};

}  // namespace mirelock::whitelist
