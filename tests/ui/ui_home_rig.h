#pragma once

// A signed-in app container wired to a local backend and a fake tunnel engine, with the
// virtual clock, for driving the home screen and its sheets.

#include <gtest/gtest.h>
#include <gtkmm/cssprovider.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "root/screen_deps.h"
#include "support/devbackend_process.h"
#include "support/fake_keyring_store.h"
#include "support/fake_tunnel_guard.h"
#include "support/fake_vpn_engine.h"
#include "support/run_loop.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"
#include "ui/ui_support.h"
#include "widgets/overlay_host.h"

namespace kivaro::test {

// Answers every URI with `answer`, remembering them.
class RecordingUrlOpener : public UrlOpener {
 public:
  Task<bool> open(std::string uri) override {
    opened.push_back(uri);
    if (fails) throw std::runtime_error("no handler for the link");
    co_return answer;
  }
  std::vector<std::string> opened;
  bool answer = true;
  bool fails = false;
};

inline const ColorScheme& homeScheme() {
  static ColorScheme scheme = KivaroTheme::dark().scheme;
  return scheme;
}

class HomeRig {
 public:
  // `status` is the account's subscription status at the backend ("ACTIVE", "EXPIRED", ...);
  // `backendArgs` go to the local backend, and `customize` may change the app's services.
  explicit HomeRig(const std::string& language = "en", const std::string& status = "ACTIVE",
                   std::vector<std::string> backendArgs = {},
                   const std::function<void(AppServices&)>& customize = {})
      : backend(std::move(backendArgs)) {
    ensureGtk();
    applyDarkTheme();
    account = backend.createAccount();
    if (status == "ACTIVE")
      backend.editAccount(account.number,
                          {{"status", "ACTIVE"}, {"expireAt", "2027-12-31T00:00:00Z"}});
    else
      backend.editAccount(account.number,
                          {{"status", status}, {"expireAt", "2025-06-01T00:00:00Z"}});
    keyring->values["kivaro_session"] = account.token;
    keyring->values["kivaro_account_number"] = account.number;
    keyring->values["locale_override"] = language;
    AppServices s;
    s.clock = clock;
    s.keyring = keyring;
    s.urlOpener = opener;
    s.bffBaseUrl = backend.url();
    s.createEngine = [this] { return engine; };
    s.createGuard = [this] { return guard; };
    s.appVersion = []() -> Task<std::string> { co_return "1.0.0 (1)"; };
    s.urlOpener = opener;
    s.buildNumber = "1";
    // The autostart entry goes to a home of the test's own, and starts a build's bundle.
    s.autostart = {[home = configHome.str()](std::string_view name) -> std::optional<std::string> {
                     if (name == "HOME") return home;
                     return std::nullopt;
                   },
                   "/opt/kivaro/bundle/kivaro"};
    if (customize) customize(s);
    services = std::move(s);
  }
  ~HomeRig() {
    // Let work still on the wire (a background device registration, a refresh) finish while
    // the backend and the container still exist, so nothing resumes into a later test.
    if (app) runUntil([&] { return !session().registering(); }, std::chrono::seconds(2));
    pumpFor(std::chrono::milliseconds(30));
    app.reset();
    pumpFor(std::chrono::milliseconds(10));
  }

  // Builds the app's objects; the session starts its bootstrap.
  AppContext& start() {
    if (!app) app = std::make_unique<AppContext>(services);
    return *app;
  }

  // Waits for the bootstrap to sign in and the language override to load.
  void signIn() {
    auto& session = start().session;
    auto& locale = start().locale;
    ASSERT_TRUE(runUntil([&] {
      return !session.state().loading && session.state().me.has_value() && locale.loaded();
    }));
    ASSERT_TRUE(session.state().authenticated);
  }

  SessionNotifier& session() { return start().session; }
  VpnNotifier& vpn() { return start().vpn; }
  Router& router() { return start().router; }
  // What the screens receive, built as the root builds it.
  HomeScreen::Deps homeDeps() { return kivaro::homeDeps(start()); }
  AccountScreenServices accountServices() { return kivaro::accountServices(start()); }
  // The signed-in frame with the home, servers and account tabs.
  std::unique_ptr<MainShell> makeShell() {
    return std::make_unique<MainShell>(mainShellDeps(start()), homeScheme());
  }
  // Moves the app's clock and the backend's to `at` (later than both), so that a date set at the
  // backend means the same to both. Before signIn().
  void moveTimeTo(WallTime at) {
    auto backendNow = parseIso8601(backend.control("GET", "clock")["now"].get<std::string>());
    ASSERT_TRUE(backendNow && *backendNow < at && clock->now() < at);
    backend.advanceClock(
        int(std::chrono::duration_cast<std::chrono::seconds>(at - *backendNow).count()));
    clock->advance(std::chrono::duration_cast<Millis>(at - clock->now()));
  }
  // Sets the account at the backend and waits for the session to see it.
  void editAndRefresh(const Json& fields) {
    backend.editAccount(account.number, fields);
    runUntilDone(session().refresh());
    pump();
  }
  size_t requestCount(const std::string& path) { return backend.requests(path).size(); }

  DevBackendProcess backend;
  DevBackendProcess::Account account;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<FakeKeyringStore> keyring = std::make_shared<FakeKeyringStore>();
  std::shared_ptr<FakeVpnEngine> engine = std::make_shared<FakeVpnEngine>();
  std::shared_ptr<FakeTunnelGuard> guard = std::make_shared<FakeTunnelGuard>();
  std::shared_ptr<RecordingUrlOpener> opener = std::make_shared<RecordingUrlOpener>();
  TempDir configHome;
  AppServices services;
  std::unique_ptr<AppContext> app;
};

// Runs the loop (and with it the virtual clock) until `pred` holds, or `limit` of real time
// passes: a scenario of many requests asks for more on a slow, loaded machine.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return runUntil(pred, limit);
}

// Saves what the window shows once animations have settled; virtual time stands still
// meanwhile, so the picture changes nothing the test looks at.
inline void saveShot(Host& host, const std::string& name, VirtualClock* clock = nullptr) {
  if (screenshotDir().empty()) return;
  TimerHandle hold;
  const Millis usual = clock ? clock->holdLimit() : Millis(0);
  if (clock) {
    clock->setHoldLimit(std::chrono::hours(1));
    hold = clock->hold();
  }
  runAnimations(std::chrono::milliseconds(500));
  host.save(screenshotDir() + "/" + name + ".png");
  if (clock) clock->setHoldLimit(usual);
}

}  // namespace kivaro::test
