#pragma once

#include <functional>
#include <memory>

#include <gio/gio.h>

#include "core/observable/signal.h"

namespace kivaro {

// Moments after which what was true of the network may no longer be.
enum class ConnectivityEvent {
  resumed,         // the machine woke from sleep
  networkChanged,  // an interface, an address or a route came or went
};

// Tells its listeners, on the loop, when the machine resumes or its network changes.
class ConnectivityEvents {
 public:
  virtual ~ConnectivityEvents() = default;
  [[nodiscard]] virtual Subscription listen(std::function<void(ConnectivityEvent)> fn) = 0;
};

// From logind's PrepareForSleep(false) on the system bus and from `monitor`'s network-changed
// (none: GIO's default monitor). Without a system bus or a logind there are no resumes; nothing
// fails.
std::shared_ptr<ConnectivityEvents> gioConnectivityEvents(GNetworkMonitor* monitor = nullptr);

}  // namespace kivaro
