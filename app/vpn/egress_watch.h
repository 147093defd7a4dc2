#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/clock.h"
#include "core/async/latch.h"
#include "core/async/task.h"
#include "vpn/vpn_engine.h"

namespace kivaro {

// One probe's limits: connection and header/read silence, the whole exchange (a body that
// trickles in forever must not hold the watch), the body size.
struct EgressProbeLimits {
  Millis ioTimeout{8000};
  Millis totalLimit{20000};
  size_t maxBodyBytes = 4096;
};

// One question to the IP echo service at `url`, on a client of its own that is closed when the
// question ends, whichever way: the exit address it answers, or none for any failure (no
// answer in time, an error, a body that is not text).
Task<std::optional<std::string>> probeEgressIp(Clock& clock, std::string url,
                                               EgressProbeLimits limits);

// The waits of one egress watch, each a single timer that also ends early: end() ends them for
// good (the tunnel stopped or its child was replaced), recheck() ends the pause between two
// probes (the machine woke up or the network changed: look at the exit now).
class EgressWake {
 public:
  EgressWake() = default;
  EgressWake(const EgressWake&) = delete;
  EgressWake& operator=(const EgressWake&) = delete;

  void end();
  // A recheck asked while a probe is on the wire cuts the pause after it short, since that
  // probe may have gone out before the change. One asked while sing-box settles changes
  // nothing: the first probe comes after it anyway.
  void recheck();
  bool ended() const { return ended_; }

  // Until `d` has passed or end().
  Task<void> settle(Clock& clock, Millis d);
  // Until `d` has passed, end() or recheck(); a recheck within kRecheckSpacing of the last one
  // waits out the rest of that spacing.
  Task<void> pause(Clock& clock, Millis d);
  static constexpr Millis kRecheckSpacing{5000};

 private:
  // True when woken early by a recheck.
  Task<bool> sleep(Clock& clock, Millis d, bool rechecks);

  std::shared_ptr<Latch> pending_;
  bool pendingRechecks_ = false;
  bool settling_ = false;
  bool recheckAsked_ = false;
  bool ended_ = false;
  std::optional<WallTime> lastRecheck_;
};

// Proves the tunnel carries traffic until `wake` ends: lets a fresh sing-box settle, says
// verifying, then asks for the exit address again and again, saying connected (with the
// address) or no internet, re-asking sooner while it fails. Says nothing once `wake` ended.
Task<void> watchEgress(std::shared_ptr<Clock> clock, std::string url, EgressProbeLimits limits,
                       std::function<void(VpnStatus)> emit, std::shared_ptr<EgressWake> wake);

}  // namespace kivaro
