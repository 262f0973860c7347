// The JSON form of a custom banner, for the platform's banner commands.
#pragma once

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "honeypot/banners.h"

namespace mirelock::honeypot {

// {"port", "service_name", "banner_text"}; text that is not valid UTF-8 is written as U+FFFD.
nlohmann::ordered_json CustomBannerToJSON(const CustomBanner& banner);
// Missing keys leave their fields empty; a value of the wrong type is an error.
core::Result<CustomBanner> CustomBannerFromJSON(const nlohmann::json& value);

}  // namespace mirelock::honeypot
