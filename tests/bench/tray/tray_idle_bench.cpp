// Prints how often the app wakes up while it sits connected with its window hidden: the whole
// app (root, home screen, controllers, the real engine running the sing-box stand-in against
// the local backend) for a stretch of real time, first as it is, then again with the panel
// indicator (registered with a stand-in panel) and the notifications added. The engine's own
// one-second sleeps are part of both figures; the difference is what the indicator costs.
// Wake-ups are counted at the main loop's poll() and as voluntary context switches.
// Usage: bench_tray_idle [seconds, default 30]. Needs a session bus and a display, e.g.
//   dbus-run-session -- xvfb-run -s "-extension GLX" build/tests/bench/tray/bench_tray_idle
#include <gtkmm/window.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app.h"
#include "context/app_context.h"
#include "core/async/spawn.h"
#include "platform/desktop_notifications.h"
#include "presence/tray_indicator.h"
#include "state/presence/tunnel_alerts.h"
#include "support/desktop_bus.h"
#include "support/devbackend_process.h"
#include "support/engine_rig.h"
#include "support/fake_keyring_store.h"
#include "support/run_loop.h"
#include "ui/ui_support.h"

using namespace kivaro;

namespace {

GPollFunc systemPoll = nullptr;
long polls = 0;

gint countingPoll(GPollFD* fds, guint n, gint timeout) {
  ++polls;
  return systemPoll(fds, n, timeout);
}

long voluntarySwitches() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

struct Figures {
  long polls, switches;
};

Figures idleFor(std::chrono::seconds d) {
  const long p0 = polls, s0 = voluntarySwitches();
  // Blocking iterations, as the app's own loop runs: only real events wake it.
  const auto end = std::chrono::steady_clock::now() + d;
  g_timeout_add_seconds(
      guint(d.count()), [](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
  while (std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  return {polls - p0, voluntarySwitches() - s0};
}

void print(const char* what, Figures f, std::chrono::seconds d) {
  std::printf("%-40s %5ld loop wake-ups (%.2f/s)   %5ld voluntary context switches\n", what,
              f.polls, double(f.polls) / double(d.count()), f.switches);
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds seconds(argc > 1 ? std::atoi(argv[1]) : 30);
  test::ensureGtk();
  test::applyDarkTheme();

  test::DevBackendProcess backend;
  auto account = backend.createAccount();
  auto clock = std::make_shared<SystemClock>();
  test::TempDir home;
  test::Standins standins;
  auto keyring = std::make_shared<test::FakeKeyringStore>();
  keyring->values["kivaro_session"] = account.token;
  keyring->values["kivaro_account_number"] = account.number;

  AppServices services;
  services.clock = clock;
  services.keyring = keyring;
  services.bffBaseUrl = backend.url();
  services.createEngine = [&]() -> std::shared_ptr<VpnEngine> {
    return LinuxVpnEngine::create(
        test::appEngineOptions(clock, home, standins, backend.url() + "/ip"));
  };
  services.appVersion = []() -> Task<std::string> { co_return "1.0.0 (1)"; };
  AppContext context(std::move(services));

  Gtk::Window window;
  window.set_default_size(1280, 720);
  auto* root = Gtk::make_managed<KivaroApp>(context);
  window.add(*root);
  window.show_all();
  if (!runUntil([&] { return context.session.state().authenticated; }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "bench_tray_idle: the session did not sign in\n");
    return 1;
  }
  context.vpn.startConnect();
  if (!runUntil([&] { return context.vpn.state().stage == VpnStage::connected; },
                std::chrono::seconds(30))) {
    std::fprintf(stderr, "bench_tray_idle: not connected (%s): %s\n",
                 toString(context.vpn.state().stage),
                 context.vpn.state().error.value_or(TunnelError{}).code().c_str());
    return 1;
  }
  window.hide();

  systemPoll = g_main_context_get_poll_func(nullptr);
  g_main_context_set_poll_func(nullptr, countingPoll);

  std::printf("connected, window hidden, %lld s each:\n", static_cast<long long>(seconds.count()));
  const Figures without = idleFor(seconds);
  print("app without indicator", without, seconds);

  test::StatusNotifierWatcherDouble panel;
  test::NotificationServerDouble notifications;
  GApplication* application = g_application_new("com.kivarovpn.kivaro", G_APPLICATION_NON_UNIQUE);
  g_application_register(application, nullptr, nullptr);
  TunnelAlerts alerts(context.vpn, context.session, context.locale,
                      gioDesktopNotifications(application, ""));
  TrayIndicator tray(context.vpn, context.session, context.locale,
                     std::string(KIVARO_BINARY_DIR) + "/launcher/icons", {});
  if (!runUntil([&] { return !panel.items().empty(); }, std::chrono::seconds(20))) {
    std::fprintf(stderr, "bench_tray_idle: the indicator did not register\n");
    return 1;
  }
  // Let the registration's own traffic settle before counting.
  idleFor(std::chrono::seconds(2));
  const Figures with = idleFor(seconds);
  print("app with indicator and notifications", with, seconds);
  std::printf("%-40s %+5ld loop wake-ups               %+5ld voluntary context switches\n",
              "indicator's share", with.polls - without.polls, with.switches - without.switches);
  std::printf("notifications sent while idle: %zu\n", notifications.notices().size());

  g_main_context_set_poll_func(nullptr, systemPoll);
  runUntilDone(context.vpn.disconnect());
  g_object_unref(application);
  return 0;
}
