#pragma once

#include "platform/platform_services.h"

// Registers the native adapters in `registry`, which the launcher hands to the app core, in a
// fixed order: the keyring store, then the URL opener.
void register_plugins(kivaro::PlatformServices& registry);
