#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/clock.h"
#include "core/async/task.h"
#include "vpn/vpn_engine.h"

namespace kivaro {

// One probe's limits: connection and header/read silence, the whole exchange, the body size.
struct EgressProbeLimits {
  Millis ioTimeout{8000};
  Millis totalLimit{20000};
  size_t maxBodyBytes = 4096;
};

// One question to the IP echo service at `url`: the exit address it answers, or none for any
// failure (no answer in time, an error, a body that is not text).
Task<std::optional<std::string>> probeEgressIp(std::shared_ptr<Clock> clock, std::string url,
                                               EgressProbeLimits limits);

// Proves the tunnel carries traffic, for as long as `current()` holds: lets a fresh sing-box
// settle, says verifying, then asks for the exit address again and again, saying connected
// (with the address) or no internet, re-asking sooner while it fails.
Task<void> watchEgress(std::shared_ptr<Clock> clock, std::string url, EgressProbeLimits limits,
                       std::function<bool()> current, std::function<void(VpnStatus)> emit);

}  // namespace kivaro
