#pragma once

#include <string_view>

#include "core/config_values.h"

namespace kivaro {

// Fixed when the app is built; there is no runtime override.
struct AppConfig {
  static constexpr std::string_view bffBaseUrl = KIVARO_BFF_BASE_URL;
  static constexpr std::string_view telegramChannelUrl = KIVARO_TELEGRAM_CHANNEL_URL;
  static constexpr std::string_view egressProbeUrl = KIVARO_EGRESS_PROBE_URL;
  static constexpr std::string_view version = KIVARO_VERSION;
  static constexpr std::string_view buildNumber = KIVARO_BUILD_NUMBER;
};

}  // namespace kivaro
