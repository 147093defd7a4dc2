#pragma once

#include <gio/gio.h>

namespace kivaro::test {

// A GNetworkMonitor that says the network is up and changes only when a test emits its
// "network-changed". The caller owns the returned reference.
GNetworkMonitor* newTestNetworkMonitor();

}  // namespace kivaro::test
