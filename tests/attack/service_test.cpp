/*
 * Checks the port-to-name lookup: listed ports return their table names, and any other port,
 * including the ends of the range, falls back to "tcp-" followed by its number.
 */
#include "attack/service.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace mirelock::attack {
namespace {

TEST(ServiceName, TableAndFallback) {
  const struct {
    int Port;
    const char* Name;
  } cases[] = {
      {21, "ftp"},
      {22, "ssh"},
      {2222, "ssh-alt"},
      {8080, "http-proxy"},
      {6666, "irc"},
      {6667, "irc"},
      {9300, "elasticsearch-transport"},
      {61616, "activemq"},
      {11215, "memcached"},
      {28017, "mongodb-http"},
      {12345, "tcp-12345"},
      {0, "tcp-0"},
      {65535, "tcp-65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetServiceName(c.Port), c.Name) << "port " << c.Port;
  const auto& ports = ServiceNamePorts();
  EXPECT_EQ(ports.size(), 91u);
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()));
  // Every port the table reports must resolve through it, never through the "tcp-" fallback, so
  // the sorted list and the lookup cannot drift apart.
  for (int p : ports) EXPECT_FALSE(GetServiceName(p).starts_with("tcp-")) << p;
}

}  // namespace
}  // namespace mirelock::attack
