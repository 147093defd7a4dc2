#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/async/task.h"
#include "core/observable/signal.h"

namespace kivaro {

// What the block lets out besides loopback, DHCP and neighbour discovery.
struct GuardRules {
  std::string interface;  // the tunnel's interface, as the configuration names it
  uint32_t mark = 0;      // sing-box's own packets carry it
  bool allowLan = true;   // the local network's prefixes (never its DNS)

  bool operator==(const GuardRules&) const = default;
};

struct GuardStatus {
  bool armed = false;
  GuardRules rules;       // what it holds, when armed
  uint64_t rejected = 0;  // packets the block has turned away

  bool operator==(const GuardStatus&) const = default;
};

// The guard could not be started or reached, or refused a command.
struct GuardError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The kill switch: a small process of the user's that owns the block and outlives the app. The
// block ends with it (disarm, a kill, the end of the session), never later.
class TunnelGuard {
 public:
  virtual ~TunnelGuard() = default;

  // What the running guard holds; none when no guard answers.
  virtual Task<std::optional<GuardStatus>> status() = 0;
  // Starts the guard when none runs, then arms it with these rules; a guard already armed
  // takes the new rules without a gap. Throws GuardError.
  virtual Task<void> arm(GuardRules rules) = 0;
  // Ends the guard and with it the block; nothing to do when none runs. Throws GuardError when
  // one answers but does not end.
  virtual Task<void> disarm() = 0;
  // Called when a guard this object armed or found armed goes away without a disarm (killed,
  // crashed): the block has ended behind the user's back.
  [[nodiscard]] virtual Subscription onLost(std::function<void()> fn) = 0;
};

}  // namespace kivaro
