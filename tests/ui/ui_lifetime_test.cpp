// Screens that go away while their request is on the wire: the screen's follow-up never runs
// (AddressSanitizer reports any touch of a destroyed screen), while work the controller owns
// (a new account, a redemption) still completes.
#include <gtest/gtest.h>

#include "app.h"
#include "core/theme.h"
#include "screens/home.h"
#include "screens/main_shell.h"
#include "screens/recovery_code.h"
#include "screens/recovery_email.h"
#include "screens/welcome.h"
#include "support/run_loop.h"
#include "ui/ui_backend_rig.h"
#include "ui/ui_home_rig.h"
#include "ui/ui_support.h"
#include "widgets/redeem_sheet.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;

namespace {

// True once the backend has answered every request to `path` (at least one).
bool answered(DevBackendProcess& backend, const std::string& path) {
  auto sent = backend.requests(path);
  if (sent.empty()) return false;
  for (const auto& r : sent)
    if (r["status"].get<int>() == 0) return false;
  return true;
}

}  // namespace

TEST(ScreenLifetimeTest, AScreenDestroyedWithItsRequestOnTheWireIsNeverTouchedAgain) {
  struct Case {
    const char* name;
    const char* path;
    kivaro::Json answer;  // empty: the real answer
    bool sessionOwned;
    // Builds the screen and sends its request; the screen is destroyed right after.
    std::function<std::unique_ptr<Gtk::Widget>(SignedOutRig&)> start;
  };
  auto welcome = [](SignedOutRig& rig) {
    auto screen = std::make_unique<WelcomeScreen>(rig.session(), rig.router(), rig.locale,
                                                  KivaroTheme::dark().scheme, rig.messageSink());
    screen->createButton().clicked();
    EXPECT_TRUE(screen->busy());
    return std::unique_ptr<Gtk::Widget>(std::move(screen));
  };
  auto recoveryEmail = [](SignedOutRig& rig) {
    auto screen = std::make_unique<RecoveryEmailScreen>(rig.session(), rig.router(), rig.locale);
    screen->field().set_text("someone@example.com");
    screen->field().activate();
    return std::unique_ptr<Gtk::Widget>(std::move(screen));
  };
  auto recoveryCode = [](SignedOutRig& rig) {
    RecoveryCodeArgs args{"someone@example.com", OtpStart{"req-1", 30}};
    auto screen = std::make_unique<RecoveryCodeScreen>(rig.session(), rig.router(), rig.locale,
                                                       rig.clock(), args);
    screen->field().set_text("123456");
    screen->field().activate();
    return std::unique_ptr<Gtk::Widget>(std::move(screen));
  };
  const Case cases[] = {
      {"welcome, refused", "/api/account", {{"status", 500}}, true, welcome},
      {"welcome, throttled",
       "/api/account",
       {{"status", 429}, {"body", {{"retryAfterSec", 30}}}},
       true,
       welcome},
      {"welcome, created", "/api/account", {}, true, welcome},
      {"recovery e-mail, refused", "/api/recovery/email", {{"status", 500}}, false, recoveryEmail},
      {"recovery code, refused",
       "/api/recovery/verify",
       {{"status", 400}, {"body", {{"attemptsLeft", 2}}}},
       true,
       recoveryCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedOutRig rig;
    rig.router().go("/welcome");
    if (!c.answer.empty()) rig.backend.force(c.path, c.answer);
    // Destroyed before the loop has run once, so before any answer can have arrived.
    c.start(rig).reset();
    // Requests the session owns are answered; the screen's own are cancelled with it.
    if (c.sessionOwned) {
      ASSERT_TRUE(runUntil([&] { return answered(rig.backend, c.path); }, 20s));
    }
    pumpFor(200ms);
    EXPECT_TRUE(rig.messages.empty());
    if (std::string(c.name) == "welcome, created") {
      // The account is the session's work: it is kept although nobody is left to show it.
      ASSERT_TRUE(runUntil([&] { return rig.session().state().authenticated; }, 20s));
      EXPECT_TRUE(rig.session().state().accountNumber.has_value());
    } else {
      EXPECT_FALSE(rig.session().state().authenticated);
    }
  }
}

TEST(ScreenLifetimeTest, ATaskThatNavigatesAwayEndsBeforeTheRouterDropsItsScreen) {
  SignedOutRig rig;
  KivaroApp root(*rig.app);
  Host host(root, 1280, 720);
  ASSERT_TRUE(runUntil([&] { return root.routerView().shownPath() == "/welcome"; }, 10s));
  auto* layer = dynamic_cast<OverlayHost*>(root.routerView().currentScreen());
  ASSERT_TRUE(layer);
  auto* welcome = dynamic_cast<WelcomeScreen*>(layer->get_child());
  ASSERT_TRUE(welcome);
  // The creating step signs in (the guard moves on) and then goes to the reveal itself, and
  // renders afterwards: the screen must still exist for all of that.
  welcome->createButton().clicked();
  ASSERT_TRUE(runUntil([&] { return root.routerView().shownPath() == "/reveal"; }, 20s));
  EXPECT_TRUE(rig.session().state().authenticated);
}

TEST(ScreenLifetimeTest, ARedemptionOutlivesItsSheetAndTheShellShowsItsMessage) {
  HomeRig rig("en", "EXPIRED");
  rig.signIn();
  auto shell = rig.makeShell();
  auto host = std::make_unique<Host>(*shell, 1280, 720);
  std::string code = rig.backend.addPrepaidCode(2);
  shell->home().redeemButton().clicked();
  pump();
  auto* sheet = dynamic_cast<RedeemSheet*>(shell->overlay().shownSheet());
  ASSERT_TRUE(sheet);
  sheet->field().set_text(code);
  sheet->submit();
  ASSERT_TRUE(sheet->busy());
  shell->overlay().closeSheet();  // the user closes the sheet before the answer
  ASSERT_TRUE(waitFor([&] { return shell->overlay().messageShown(); }));
  EXPECT_EQ(shell->overlay().messageText(), "2 months added to your account");
  EXPECT_TRUE(rig.session().state().me->entitled());

  // Gone with a second code on the wire: the shell and its sheet go, the account still gains.
  shell->home().redeemButton().clicked();
  pump();
  sheet = dynamic_cast<RedeemSheet*>(shell->overlay().shownSheet());
  ASSERT_TRUE(sheet);
  std::string second = rig.backend.addPrepaidCode(1);
  sheet->field().set_text(second);
  sheet->submit();
  host.reset();
  shell.reset();
  ASSERT_TRUE(waitFor([&] { return answered(rig.backend, "/api/redeem"); }));
  pumpFor(50ms);
}
