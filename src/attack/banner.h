// A custom banner: the text a fake service sends first on one port, set by the platform's banner
// commands and reported back to it. JSON: {"port", "service_name", "banner_text"}. Plain data.
#pragma once

#include <string>

namespace mirelock::attack {

struct CustomBanner {
  int Port = 0;             // port
  std::string ServiceName;  // service_name: kept and reported back, never used for naming
  std::string BannerText;   // banner_text: exact bytes to send, no terminator added

  friend bool operator==(const CustomBanner&, const CustomBanner&) = default;
};

}  // namespace mirelock::attack
