#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/bff_client.h"
#include "core/async/clock.h"
#include "core/process/process_runner.h"
#include "core/url_opener.h"
#include "platform/keyring_store.h"
#include "platform/platform_services.h"
#include "state/connect_on_start.h"
#include "state/locale.h"
#include "state/provider.h"
#include "state/query.h"
#include "state/session.h"
#include "state/startup.h"
#include "state/update.h"
#include "state/vpn.h"
#include "vpn/vpn_engine.h"

namespace kivaro {

// What the container builds the shared objects from; production() uses the real ones.
struct AppServices {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<KeyringStore> keyring;
  // Hands links to the desktop; none answers every link with "not opened".
  std::shared_ptr<UrlOpener> urlOpener;
  std::string bffBaseUrl;
  std::function<std::shared_ptr<VpnEngine>()> createEngine;
  // The kill switch's guard; none leaves the switch unable to arm.
  std::function<std::shared_ptr<TunnelGuard>()> createGuard;
  // "{version} ({buildNumber})" of the running release.
  std::function<Task<std::string>()> appVersion;
  // The running release's build number, the one in the version text; the updater compares it.
  std::string buildNumber;
  // The AppImage self-updater; none builds one on the process's own environment.
  std::function<std::shared_ptr<AppImageUpdater>()> createAppImageUpdater;
  // Runs the outside programs of the updater; none: a plain ProcessRunner.
  std::shared_ptr<ProcessRunner> processRunner;
  // Resumes and network changes; the engine re-probes on them, the connect on start waits for
  // them. None: no such events.
  std::shared_ptr<ConnectivityEvents> connectivity;
  // Where the autostart entry goes and what it starts.
  AutostartPlace autostart;

  // The real clock, engine and configuration, with the launcher's platform services.
  static AppServices production(const PlatformServices& platform);
};

// The app-wide container: every shared object, created on first read and kept for the run.
class Providers {
 public:
  explicit Providers(AppServices services);
  Providers(const Providers&) = delete;
  Providers& operator=(const Providers&) = delete;

  Clock& clock() { return *services_.clock; }
  KeyringStore& keyring() { return *services_.keyring; }
  const std::shared_ptr<UrlOpener>& urlOpener() const { return services_.urlOpener; }

 private:
  AppServices services_;

 public:
  Provider<BffClient> bffClientProvider;
  Provider<VpnEngine> vpnEngineProvider;
  Provider<SessionNotifier> sessionProvider;
  Provider<VpnNotifier> vpnProvider;
  Provider<UpdateNotifier> updateProvider;
  Provider<LocaleController> localeProvider;
  Provider<StartupSettings> startupProvider;
  Provider<ConnectOnStart> connectOnStartProvider;
  AsyncValueProvider<std::string> appVersionProvider;
  // Fetched once, when the main shell creates its tabs, and kept for the run.
  Provider<ServersQuery> serversProvider;
  // Lives only while a screen shows it, so every visit fetches anew.
  AutoDisposeProvider<DevicesQuery> devicesProvider;
};

}  // namespace kivaro
