#pragma once

#include <chrono>
#include <memory>

#include "state/session.h"
#include "state/vpn.h"
#include "support/run_loop.h"

namespace kivaro::test {

// Runs the loop until no work that runs on past its controller is still in flight (a refresh, a
// sign-in, a connection being torn down), so none of it answers after the fixture's clock and
// servers are gone. Such work holds its controller, so the fixture is the only owner once it is
// done; work in a controller's own scope ends with the controller.
inline bool runUntilControllersIdle(const std::shared_ptr<SessionNotifier>& session,
                                    const std::shared_ptr<VpnNotifier>& vpn = nullptr,
                                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return runUntil(
      [&] { return (!session || session.use_count() == 1) && (!vpn || vpn.use_count() == 1); },
      limit);
}

}  // namespace kivaro::test
