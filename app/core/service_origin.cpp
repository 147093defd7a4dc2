/*
 * Picks the backend origin and egress probe URL for this run. These are the build's own, unless it
 * is a non-release build with a loopback origin, which may take a loopback origin from the
 * environment; serviceOrigin caches the result on first use.
 */
#include "core/service_origin.h"

#include <glib.h>

#include <regex>

#include "core/config.h"
#include "core/log.h"

namespace kivaro {

namespace {
void ignored(const char* why) {
  logDebug(std::string(kApiOriginVariable) + " ignored: " + why);
}
}  // namespace

bool isLoopbackOrigin(std::string_view origin) {
  static const std::regex pattern(R"(http://(127\.0\.0\.1|localhost|\[::1\])(:([0-9]{1,5}))?)");
  std::match_results<std::string_view::const_iterator> match;
  // regex_match must consume the whole string, so a trailing slash or path fails.
  if (!std::regex_match(origin.begin(), origin.end(), match, pattern)) return false;
  if (!match[3].matched) return true;
  // At most five digits, so stoi cannot overflow; the range check rejects 0 and values such as
  // 99999.
  int port = std::stoi(match[3].str());
  return port >= 1 && port <= 65535;
}

ServiceOrigin resolveServiceOrigin(std::string_view buildOrigin, std::string_view buildProbeUrl,
                                   bool releaseBuild, const Environment& environment) {
  ServiceOrigin built{std::string(buildOrigin), std::string(buildProbeUrl)};
  std::optional<std::string> wanted = environment(kApiOriginVariable);
  if (!wanted) return built;
  if (releaseBuild || !isLoopbackOrigin(buildOrigin)) {
    ignored("this build talks to its own service");
    return built;
  }
  if (!isLoopbackOrigin(*wanted)) {
    ignored("not a loopback http origin");
    return built;
  }
  ServiceOrigin local{*wanted, built.egressProbeUrl};
  if (buildProbeUrl.starts_with(buildOrigin) &&
      (buildProbeUrl.size() == buildOrigin.size() || buildProbeUrl[buildOrigin.size()] == '/'))
    local.egressProbeUrl = *wanted + std::string(buildProbeUrl.substr(buildOrigin.size()));
  return local;
}

const ServiceOrigin& serviceOrigin() {
  static const ServiceOrigin origin =
      resolveServiceOrigin(AppConfig::bffBaseUrl, AppConfig::egressProbeUrl,
                           AppConfig::releaseBuild, processEnvironment());
  return origin;
}

}  // namespace kivaro
