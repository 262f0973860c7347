/*
 * Names a port by binary search over the ascending service table, falling back to "tcp-<port>",
 * and exposes the table's ports as a vector built once.
 */
#include "attack/service.h"

#include <fmt/format.h>

#include <algorithm>

namespace mirelock::attack {

std::string GetServiceName(int port) {
  // lower_bound relies on the table being sorted; for example, 8080 finds "http-proxy", while
  // 12345 finds no match and becomes "tcp-12345".
  auto it = std::lower_bound(kServiceNames.begin(), kServiceNames.end(), port,
                             [](const ServiceName& s, int p) { return s.Port < p; });
  if (it != kServiceNames.end() && it->Port == port) return std::string(it->Name);
  return fmt::format("tcp-{}", port);
}

const std::vector<int>& ServiceNamePorts() {
  static const std::vector<int> ports(kServicePorts.begin(), kServicePorts.end());
  return ports;
}

}  // namespace mirelock::attack
