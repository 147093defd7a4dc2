#pragma once

#include <string_view>

#include "core/config_values.h"

namespace kivaro {

// Fixed when the app is built. A local build may be pointed at another local backend when it
// starts (core/service_origin); read the origin from there.
struct AppConfig {
  static constexpr std::string_view bffBaseUrl = KIVARO_BFF_BASE_URL;
  static constexpr std::string_view telegramChannelUrl = KIVARO_TELEGRAM_CHANNEL_URL;
  static constexpr std::string_view egressProbeUrl = KIVARO_EGRESS_PROBE_URL;
  static constexpr std::string_view version = KIVARO_VERSION;
  static constexpr std::string_view buildNumber = KIVARO_BUILD_NUMBER;
  static constexpr bool releaseBuild = KIVARO_RELEASE;
  // Public keys (hexadecimal, separated by ';') of which one must have signed an update.
  static constexpr std::string_view releaseKeys = KIVARO_RELEASE_KEYS;
  // What this build's code runs on; a release must be signed for it ("x86_64").
  static constexpr std::string_view architecture = KIVARO_ARCHITECTURE;
};

}  // namespace kivaro
