/*
 * Supplies the Linux engine, created with default options, as the platform engine.
 */
#include "vpn/vpn_engine_factory_io.h"

#include "vpn/vpn_engine_linux.h"

namespace kivaro {

std::shared_ptr<VpnEngine> createPlatformVpnEngine() {
  return LinuxVpnEngine::create();
}

}  // namespace kivaro
