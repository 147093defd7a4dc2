#pragma once

#include <memory>

#include "vpn/vpn_engine.h"

namespace kivaro {

// The engine of this platform, set up from the running app's environment.
std::shared_ptr<VpnEngine> createPlatformVpnEngine();

}  // namespace kivaro
