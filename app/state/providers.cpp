/*
 * Builds the app's shared objects. production() fills AppServices from the platform services and
 * the build configuration. The Providers constructor gives each holder a build function that reads
 * other holders, so an object and the objects it needs are made on its first read, in whatever
 * order the reads require. Every build function captures this and reads services_, which is
 * declared before the holders and so is initialised before any of them.
 */
#include "state/providers.h"

#include "core/config.h"
#include "core/environment.h"
#include "core/service_origin.h"
#include "platform/connectivity_events.h"
#include "vpn/linux_tunnel_guard.h"
#include "vpn/state_folder.h"
#include "vpn/vpn_engine_linux.h"

namespace kivaro {

namespace {
// Completes every open with false; the constructor puts it in place when the services carry no
// opener.
class NoUrlOpener final : public UrlOpener {
 public:
  Task<bool> open(std::string) override { co_return false; }
};
}  // namespace

AppServices AppServices::production(const PlatformServices& platform) {
  AppServices s;
  s.clock = std::make_shared<SystemClock>();
  s.keyring = platform.keyring;
  s.urlOpener = platform.urlOpener;
  s.bffBaseUrl = serviceOrigin().origin;
  s.connectivity = gioConnectivityEvents();
  // The connectivity source is captured by value, so the engine, built only on the first read of
  // vpnEngineProvider, gets the same events that production() stored for the connect on start.
  s.createEngine = [connectivity = s.connectivity]() -> std::shared_ptr<VpnEngine> {
    LinuxVpnEngineOptions options;
    options.egressProbeUrl = serviceOrigin().egressProbeUrl;
    options.connectivity = connectivity;
    return LinuxVpnEngine::create(std::move(options));
  };
  // The state folder is resolved from the process environment each time a guard is made, not when
  // production() runs.
  s.createGuard = [clock = s.clock]() -> std::shared_ptr<TunnelGuard> {
    // The engine's state folder: the guard's copy sits beside sing-box's, its socket at the top.
    const std::filesystem::path state = stateFolderPath(
        [env = processEnvironment()](const std::string& name) { return env(name); });
    LinuxTunnelGuardOptions options;
    options.clock = clock;
    options.guardPath = state / "bin" / LinuxVpnEngine::kGuardName;
    options.socketPath = state / "guard.sock";
    return LinuxTunnelGuard::create(std::move(options));
  };
  // For example, version 1.2.0 with build 45 gives "1.2.0 (45)".
  s.appVersion = []() -> Task<std::string> {
    co_return std::string(AppConfig::version) + " (" + std::string(AppConfig::buildNumber) + ")";
  };
  s.buildNumber = std::string(AppConfig::buildNumber);
  return s;
}

Providers::Providers(AppServices services)
    : services_([&services] {
        // services is a by-value parameter, so the default opener is filled in on that copy before
        // it moves into services_; urlOpener() then always has an object to hand out.
        if (!services.urlOpener) services.urlOpener = std::make_shared<NoUrlOpener>();
        return std::move(services);
      }()),
      bffClientProvider([this] {
        return std::make_shared<BffClient>(*services_.clock, services_.keyring,
                                           services_.bffBaseUrl);
      }),
      vpnEngineProvider([this] { return services_.createEngine(); }),
      sessionProvider([this] {
        // The hook checks created() before disconnecting, so signing out never builds a tunnel
        // controller and its engine just to take them down. forgetConfig() still reads the engine
        // holder and builds the engine if needed.
        return SessionNotifier::create(bffClientProvider.shared(), [this]() -> Task<void> {
          // A tunnel can only be up if this run's controller brought it up.
          if (vpnProvider.created()) co_await vpnProvider.read().disconnect();
          // The configuration left by this or an earlier run is the going account's.
          vpnEngineProvider.read().forgetConfig();
        });
      }),
      vpnProvider([this] {
        // Without createGuard the controller gets nullptr.
        return VpnNotifier::create(*services_.clock, vpnEngineProvider.shared(),
                                   bffClientProvider.shared(), services_.keyring,
                                   services_.createGuard ? services_.createGuard() : nullptr);
      }),
      updateProvider([this] {
        // When no runner is given, the default updater and the UpdateNotifier share this one
        // runner.
        auto runner =
            services_.processRunner ? services_.processRunner : std::make_shared<ProcessRunner>();
        auto appImage = services_.createAppImageUpdater
                            ? services_.createAppImageUpdater()
                            : std::make_shared<AppImageUpdater>(AppImageUpdater::Options{
                                  runner, processEnvironment(), {}, {}, services_.clock.get()});
        // This hook reads vpnProvider without checking created(), so it creates the tunnel
        // controller if none exists yet.
        return std::make_shared<UpdateNotifier>(UpdateNotifier::Services{
            bffClientProvider.shared(), std::move(appImage), runner, *services_.clock,
            services_.buildNumber,
            [this]() -> Task<void> { co_await vpnProvider.read().disconnect(); }});
      }),
      localeProvider([this] { return std::make_shared<LocaleController>(services_.keyring); }),
      startupProvider([this] {
        return std::make_shared<StartupSettings>(services_.keyring, services_.autostart);
      }),
      connectOnStartProvider([this] {
        // Reading these three holders creates the startup settings, session and tunnel controllers
        // if they do not exist yet.
        return std::make_shared<ConnectOnStart>(startupProvider.read(), sessionProvider.read(),
                                                vpnProvider.read(), *services_.clock,
                                                services_.connectivity);
      }),
      appVersionProvider([this] { return services_.appVersion(); }),
      serversProvider([this] {
        // The fetch closure holds its own pointer to the client, so the client stays alive as long
        // as the query does.
        return std::make_shared<ServersQuery>(
            [client = bffClientProvider.shared()] { return client->servers(); });
      }),
      devicesProvider([this] {
        return std::make_shared<DevicesQuery>(
            [client = bffClientProvider.shared()] { return client->listDevices(); });
      }) {}

}  // namespace kivaro
