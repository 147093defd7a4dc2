#pragma once

#include <string>
#include <string_view>

#include "core/environment.h"

namespace kivaro {

// Where a local build finds its backend at run time.
inline constexpr std::string_view kApiOriginVariable = "KIVARO_API_ORIGIN";

// "http://" and 127.0.0.1, localhost or [::1], with an optional port and nothing after it.
bool isLoopbackOrigin(std::string_view origin);

struct ServiceOrigin {
  std::string origin;          // the backend and its web pages
  std::string egressProbeUrl;  // the IP echo service
};

// The addresses this run uses. A local build (loopback origin, not a release) takes a loopback
// origin from KIVARO_API_ORIGIN, so two people's backends on one machine stay apart; an egress
// probe on the build's origin moves with it. Anything else keeps the build's settings.
ServiceOrigin resolveServiceOrigin(std::string_view buildOrigin, std::string_view buildProbeUrl,
                                   bool releaseBuild, const Environment& environment);

// The app's, resolved once from the build settings and the process environment.
const ServiceOrigin& serviceOrigin();

}  // namespace kivaro
