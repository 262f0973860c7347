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
                               [](const NetworkInterface& i) { return i.loopback; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->up);
  ASSERT_TRUE(lo->addresses.has_value());
  const InterfaceAddress v4{*core::IPAddress::Parse("127.0.0.1"), 8};
  EXPECT_THAT(*lo->addresses, ::testing::Contains(v4));
  for (const auto& i : *list) {
    EXPECT_FALSE(i.name.empty());
    EXPECT_EQ(i.name.find(':'), std::string::npos) << i.name;  // labels fold into their link
    EXPECT_EQ(std::count_if(list->begin(), list->end(),
                            [&](const NetworkInterface& j) { return j.name == i.name; }),
              1)
        << i.name;
    ASSERT_TRUE(i.addresses.has_value()) << i.name;
    for (const auto& a : *i.addresses) {
      if (a.prefix) {
        EXPECT_LE(*a.prefix, a.ip.Is4() ? 32 : 128) << a.ip.String();
      }
    }
  }
}

}  // namespace
}  // namespace mirelock::platform
