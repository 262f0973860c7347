#include "platform/interfaces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace mirelock::platform {
namespace {

TEST(ListInterfacesTest, LoopbackIsListedWithItsPrefix) {
  auto list = ListInterfaces();
  ASSERT_TRUE(list.has_value()) << list.error().text();
  const auto lo = std::find_if(list->begin(), list->end(),
                               [](const NetworkInterface& i) { return i.Loopback; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->Up);
  ASSERT_TRUE(lo->Addresses.has_value());
  const InterfaceAddress v4{*core::IPAddress::Parse("127.0.0.1"), 8};
  EXPECT_THAT(*lo->Addresses, ::testing::Contains(v4));
  for (const auto& i : *list) {
    EXPECT_FALSE(i.Name.empty());
    EXPECT_EQ(i.Name.find(':'), std::string::npos) << i.Name;  // labels fold into their link
    // Each name must appear exactly once, so the addresses of one link are merged into a single
    // entry.
    EXPECT_EQ(std::count_if(list->begin(), list->end(),
                            [&](const NetworkInterface& j) { return j.Name == i.Name; }),
              1)
        << i.Name;
    ASSERT_TRUE(i.Addresses.has_value()) << i.Name;
    for (const auto& a : *i.Addresses) {
      // A prefix is optional. When present, it can be at most 32 for IPv4 and 128 for IPv6.
      if (a.Prefix) {
        EXPECT_LE(*a.Prefix, a.IP.Is4() ? 32 : 128) << a.IP.String();
      }
    }
  }
}

}  // namespace
}  // namespace mirelock::platform
