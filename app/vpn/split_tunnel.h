#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace kivaro {

// One domain of the split tunnel and whether it currently bypasses the tunnel.
struct SplitTunnelEntry {
  std::string domain;
  bool enabled = true;

  Json toJson() const;
  // Both keys are required with their exact types; anything else throws std::invalid_argument.
  static SplitTunnelEntry fromJson(const Json& json);
  bool operator==(const SplitTunnelEntry&) const = default;
};

// Whatever the user typed or pasted (a URL, host:port, user@host) reduced to a lower-case
// domain, or none when it is not one.
std::optional<std::string> normalizeSplitTunnelDomain(const std::string& input);

// Appends a "direct" route rule for `domains` (and a DNS rule where the document has a DNS
// server tagged "local"), after everything the backend supplied. Each domain is normalised
// again and dropped when that fails; with none left the document is unchanged. Throws
// Json::type_error when "route", its "rules" or the DNS "rules" has the wrong type.
void applySplitTunnel(Json& config, const std::vector<std::string>& domains);

}  // namespace kivaro
