/*
 * Builds the app's object graph once, reading each controller from its provider.
 */
#include "context/app_context.h"

namespace kivaro {

// providers_ is declared before every reference member, so it exists when each is read.
AppContext::AppContext(AppServices services)
    : providers_(std::move(services)),
      session(providers_.sessionProvider.read()),
      vpn(providers_.vpnProvider.read()),
      updates(providers_.updateProvider.read()),
      router(session),
      locale(providers_.localeProvider.read()),
      startup(providers_.startupProvider.read()),
      connectOnStart(providers_.connectOnStartProvider.read()) {}

}  // namespace kivaro
