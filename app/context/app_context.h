#pragma once

#include <memory>

#include "router.h"
#include "state/providers.h"

namespace kivaro {

// The app's objects, built once and in this order: the session (its bootstrap starts), the
// tunnel controller (it subscribes to the engine, restores the tunnel preferences and looks at
// what an earlier run left), the updater, the router (it follows the session), the language
// (its stored choice starts loading), then the start-up preferences (they start loading) and
// the connect on start. The app core's start (`kivaro_core_start`) and the tests build the
// same graph; screens receive the pieces they use, never this whole.
class AppContext {
 public:
  explicit AppContext(AppServices services);
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  Providers& providers() { return providers_; }
  Clock& clock() { return providers_.clock(); }
  const std::shared_ptr<UrlOpener>& urlOpener() const { return providers_.urlOpener(); }

 private:
  Providers providers_;

 public:
  SessionNotifier& session;
  VpnNotifier& vpn;
  UpdateNotifier& updates;
  Router router;
  LocaleController& locale;
  StartupSettings& startup;
  // Connects once at start when the user chose so.
  ConnectOnStart& connectOnStart;
};

}  // namespace kivaro
