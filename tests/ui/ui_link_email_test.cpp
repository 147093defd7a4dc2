// The recovery e-mail linking page against the local backend (codes from its outbox), on test
// time: alone with stand-in callbacks, and inside the app over the main shell.
#include <gtest/gtest.h>

#include "app.h"
#include "screens/link_email.h"
#include "screens/main_shell.h"
#include "ui/ui_backend_rig.h"
#include "ui/ui_home_rig.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;

namespace {

// Adds one, mod 10, to the first digit and leaves the rest, so the result differs from the real
// code in one place and is never accepted: "123456" gives "223456", and "987654" gives "087654".
// It expects the code to start with a digit.
std::string wrongCode(const std::string& code) {
  std::string out = code;
  out[0] = char('0' + (out[0] - '0' + 1) % 10);
  return out;
}

// The page alone, with what closing and the message below would do recorded.
struct LinkView {
  // The two callbacks capture `this`: closing bumps `closed` and each message for below is
  // appended to `below`. The LinkView must therefore stay at the same address for as long as the
  // screen lives.
  explicit LinkView(HomeRig& rig) : rig(rig) {
    screen = std::make_unique<LinkEmailScreen>(
        rig.session(), rig.start().locale, *rig.clock, [this] { ++closed; },
        [this](const std::string& m) { below.push_back(m); });
    // The host needs the screen, so it is built after it.
    host = std::make_unique<Host>(*screen, 1280, 664);
  }
  // Waits until the screen is no longer busy. A failed ASSERT here returns only from this helper,
  // and the calling test goes on.
  void send(const std::string& address) {
    screen->emailField().set_text(address);
    pressEnter(screen->emailField());
    ASSERT_TRUE(waitFor([&] { return !screen->busy(); }));
  }
  // Same as send, but for the code field.
  void verify(const std::string& code) {
    screen->codeField().set_text(code);
    pressEnter(screen->codeField());
    ASSERT_TRUE(waitFor([&] { return !screen->busy(); }));
  }

  HomeRig& rig;
  std::unique_ptr<LinkEmailScreen> screen;
  // Members are destroyed in reverse order, so the host goes before the screen it shows.
  std::unique_ptr<Host> host;
  int closed = 0;
  std::vector<std::string> below;
};

// The whole app, signed in on "/app" in a 1280 × 720 window.
struct AppView {
  // The app is built and hosted before signing in, so the router's move to "/app" is what the wait
  // observes.
  explicit AppView(HomeRig& rig) : rig(rig) {
    app = std::make_unique<KivaroApp>(rig.start());
    host = std::make_unique<Host>(*app, 1280, 720);
    rig.signIn();
    EXPECT_TRUE(waitFor([&] { return app->routerView().shownPath() == "/app"; }));
    // This is null when the current screen is not a MainShell. The caller checks for that.
    shell = dynamic_cast<MainShell*>(app->routerView().currentScreen());
  }
  // Pushing over "/app" should show a back control. The result is null if the pushed screen is not
  // the linking page.
  LinkEmailScreen* open() {
    rig.router().push("/app/email");
    EXPECT_TRUE(waitFor([&] { return app->routerView().shownPath() == "/app/email"; }));
    EXPECT_TRUE(app->routerView().hasBackControl());
    return dynamic_cast<LinkEmailScreen*>(app->routerView().currentScreen());
  }

  HomeRig& rig;
  std::unique_ptr<KivaroApp> app;
  // Declared after the app, so it is destroyed first.
  std::unique_ptr<Host> host;
  MainShell* shell = nullptr;
};

}  // namespace

TEST(LinkEmailTest, AddressCodeWrongCodesExpiryAndSuccessThroughTheApp) {
  HomeRig rig("en");
  AppView view(rig);
  ASSERT_NE(view.shell, nullptr);
  LinkEmailScreen* s = view.open();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->title().get_text(), "Recovery email");
  EXPECT_EQ(s->body().get_text(),
            "If you lose your number, this email can give it back. We store only a fingerprint of "
            "the address, never the address itself.");
  EXPECT_EQ(s->emailField().get_text(), "");
  EXPECT_EQ(s->emailField().get_placeholder_text(), "name@example.com");
  EXPECT_EQ(accessibleName(s->emailField()), "Recovery email");
  EXPECT_TRUE(s->emailField().is_focus());
  EXPECT_EQ(s->mainButton().text(), "Continue");
  EXPECT_FALSE(s->resendButton().get_visible());
  saveShot(*view.host, "link-email-address-en", rig.clock.get());

  // Test time moves only by hand from here on, so the countdown can be read.
  rig.clock->setQuantum(std::chrono::hours(1));
  // With the quantum at an hour, only the explicit advances below move the countdown.
  rig.clock->advance(Millis(0));
  // The surrounding spaces are trimmed before sending, which the request body check below
  // confirms.
  type(s->emailField(), "  ana@mail.com ");
  pressEnter(s->emailField());
  EXPECT_TRUE(s->busy());
  EXPECT_TRUE(s->mainButton().showsSpinner());
  EXPECT_FALSE(s->mainButton().is_sensitive());
  ASSERT_TRUE(waitFor([&] { return !s->busy(); }));
  auto sent = rig.backend.requests("/api/account/email");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["json"]["email"], "ana@mail.com");
  EXPECT_TRUE(s->codePhase());
  EXPECT_EQ(s->body().get_text(), "We sent a 6-digit code to ana@mail.com.");
  EXPECT_FALSE(s->emailField().get_visible());
  EXPECT_TRUE(s->codeField().get_visible());
  EXPECT_TRUE(s->codeField().is_focus());
  EXPECT_EQ(s->codeField().get_placeholder_text(), "6-digit code");
  EXPECT_EQ(s->mainButton().text(), "Verify");
  // A successful send starts a 60-second countdown. After the 3s advance it reads 57.
  EXPECT_EQ(s->cooldown(), 60);
  EXPECT_EQ(s->resendButton().text(), "Resend in 60s");
  EXPECT_FALSE(s->resendButton().is_sensitive());
  rig.clock->advance(3s);
  EXPECT_EQ(s->resendButton().text(), "Resend in 57s");

  // Digits only, six at most; Verify follows the field.
  type(s->codeField(), "12a34");
  // The letter is dropped on input, leaving four digits.
  EXPECT_EQ(s->codeField().get_text(), "1234");
  type(s->codeField(), "5");
  // With five digits Verify is disabled, and Enter does nothing either.
  EXPECT_FALSE(s->mainButton().is_sensitive());
  pressEnter(s->codeField());
  EXPECT_FALSE(s->busy()) << "five digits: nothing happens";
  type(s->codeField(), "6");
  EXPECT_TRUE(s->mainButton().is_sensitive());
  saveShot(*view.host, "link-email-code-en", rig.clock.get());

  // Five wrong codes, then the request is spent.
  std::string code = rig.backend.lastCode("ana@mail.com");
  // Six texts for six attempts. The remaining count falls 4, 3, 2, 1. The fifth wrong code gets no
  // count, and the sixth attempt finds the request spent.
  const char* texts[] = {
      "Wrong code. 4 attempts left.",
      "Wrong code. 3 attempts left.",
      "Wrong code. 2 attempts left.",
      "Wrong code. 1 attempt left.",
      "Wrong code. Request a new one if the problem persists.",
      "Too many attempts. Request a new code.",
  };
  for (const char* text : texts) {
    s->codeField().set_text(wrongCode(code));
    s->mainButton().clicked();
    // The error is hidden as soon as the click starts the attempt, before any answer arrives.
    EXPECT_FALSE(s->error().get_visible()) << "cleared when the attempt starts";
    // The attempt is still busy, so Enter sends nothing. That is why exactly six verify requests
    // are counted below and not twelve.
    pressEnter(s->codeField());  // on the wire already: no second attempt
    ASSERT_TRUE(waitFor([&] { return !s->busy(); }));
    EXPECT_EQ(s->error().get_text(), text);
    EXPECT_EQ(s->codeField().get_text(), wrongCode(code)) << "kept";
    if (std::string(text) == "Wrong code. 1 attempt left.")
      saveShot(*view.host, "link-email-error-en", rig.clock.get());
  }
  EXPECT_EQ(rig.backend.requests("/api/account/email/verify").size(), 6u);
  // The clock has not moved since the 3s advance, so the countdown still reads 57.
  EXPECT_EQ(s->cooldown(), 57) << "a wrong code leaves the countdown alone";

  // A new code once the wait is over; it replaces the request.
  s->resendButton().clicked();
  // A click while counting down sends nothing.
  EXPECT_FALSE(s->busy()) << "still counting down";
  // 57s ends the screen's countdown. The backend keeps its own clock, so it is moved past its wait
  // separately.
  rig.clock->advance(57s);
  rig.backend.advanceClock(61);
  EXPECT_EQ(s->resendButton().text(), "Resend code");
  ASSERT_TRUE(s->resendButton().is_sensitive());
  s->resendButton().clicked();
  ASSERT_TRUE(waitFor([&] { return !s->busy(); }));
  EXPECT_EQ(rig.backend.requests("/api/account/email").back()["json"]["email"], "ana@mail.com");
  // A new code clears the typed code and the error, and restarts the countdown at 60.
  EXPECT_EQ(s->codeField().get_text(), "");
  EXPECT_FALSE(s->error().get_visible());
  EXPECT_EQ(s->cooldown(), 60);
  std::string second = rig.backend.lastCode("ana@mail.com");

  // Too late for it.
  rig.backend.advanceClock(601);
  type(s->codeField(), second);
  pressEnter(s->codeField());
  ASSERT_TRUE(waitFor([&] { return !s->busy(); }));
  EXPECT_EQ(s->error().get_text(), "The code expired. Request a new one.");

  // Ends the 60-second countdown that the resend started, so Resend is enabled again.
  rig.clock->advance(60s);
  s->resendButton().clicked();
  ASSERT_TRUE(waitFor([&] { return !s->busy(); }));
  std::string third = rig.backend.lastCode("ana@mail.com");
  // Checked first so that the later true value can only come from the session refresh after
  // verifying.
  ASSERT_FALSE(rig.session().state().me->hasRecoveryEmail);
  type(s->codeField(), third);
  s->mainButton().clicked();
  // The page closes, back to the shell, and the message shows there.
  ASSERT_TRUE(waitFor([&] { return view.app->routerView().shownPath() == "/app"; }));
  EXPECT_FALSE(view.app->routerView().hasBackControl());
  EXPECT_TRUE(view.shell->overlay().messageShown());
  EXPECT_EQ(view.shell->overlay().messageText(), "Recovery email linked");
  EXPECT_TRUE(rig.session().state().me->hasRecoveryEmail) << "refreshed";
  auto verify = rig.backend.requests("/api/account/email/verify");
  EXPECT_EQ(verify.back()["json"]["code"], third);

  // Opened again for a change: it starts over and shows no address.
  LinkEmailScreen* again = view.open();
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->codePhase());
  EXPECT_EQ(again->emailField().get_text(), "");
  EXPECT_EQ(again->body().get_text().raw().find("ana@mail.com"), std::string::npos);
  EXPECT_FALSE(again->error().get_visible());
}

TEST(LinkEmailTest, AddressRefusals) {
  struct Case {
    const char* language;
    // A null answer means the backend is not forced. The throttle comes from a real request sent
    // just before.
    kivaro::Json answer;  // null: throttled for real by an earlier request
    const char* text;
  };
  const Case cases[] = {
      {"en", nullptr, "Wait 60s before requesting another code."},
      {"es", nullptr, "Espera 60 s antes de pedir otro código."},
      {"en", {{"status", 500}}, "Something went wrong. Please try again."},
      {"es", {{"drop", true}}, "Algo salió mal. Inténtalo de nuevo."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HomeRig rig(c.language);
    rig.signIn();
    LinkView view(rig);
    bool en = std::string(c.language) == "en";
    // Each malformed address, including an empty one, is refused locally. The empty request list
    // checked below shows that none reached the backend.
    for (const char* bad : {"ana@mail", "ana @mail.com", "ana@@mail.com", ""}) {
      view.send(bad);
      EXPECT_EQ(view.screen->error().get_text(), en ? "Invalid email" : "Correo no válido");
    }
    EXPECT_TRUE(rig.backend.requests("/api/account/email").empty());
    if (c.answer.is_null()) {
      // Uses the rig account's auth headers, so the screen's request for the same address is then
      // throttled for real.
      auto headers = DevBackendProcess::authHeaders(rig.account, std::nullopt);
      rig.backend.send("POST", "/api/account/email", kivaro::Json{{"email", "ana@mail.com"}},
                       headers);
    } else {
      // Forces a 500 or a dropped connection. Both show the generic error in the page's language.
      rig.backend.force("/api/account/email", c.answer);
    }
    view.send("ana@mail.com");
    EXPECT_EQ(view.screen->error().get_text(), c.text);
    EXPECT_FALSE(view.screen->codePhase());
    // A refusal leaves the page in the address phase, keeps the typed address, and starts no
    // countdown.
    EXPECT_FALSE(view.screen->cooldownRunning()) << "a first request starts no countdown";
    EXPECT_EQ(view.screen->emailField().get_text(), "ana@mail.com");
    EXPECT_TRUE(view.screen->mainButton().is_sensitive());
    EXPECT_EQ(view.closed, 0);
  }
}

TEST(LinkEmailTest, AThrottledResendCountsTheWaitDownAndOtherFailuresKeepThePhase) {
  HomeRig rig("en");
  rig.signIn();
  LinkView view(rig);
  rig.clock->setQuantum(std::chrono::hours(1));
  rig.clock->advance(Millis(0));
  view.send("ana@mail.com");
  ASSERT_TRUE(view.screen->codePhase());
  rig.clock->advance(60s);
  type(view.screen->codeField(), "12");
  // With retryAfterSec 7 the error names 7s, and the resend countdown restarts at 7 instead of 60.
  rig.backend.force("/api/account/email", {{"status", 429}, {"body", {{"retryAfterSec", 7}}}});
  view.screen->resendButton().clicked();
  ASSERT_TRUE(waitFor([&] { return !view.screen->busy(); }));
  EXPECT_EQ(view.screen->error().get_text(), "Wait 7s before requesting another code.");
  EXPECT_EQ(view.screen->resendButton().text(), "Resend in 7s");
  // The failed resend leaves both the code phase and the partly typed code in place.
  EXPECT_EQ(view.screen->codeField().get_text(), "12");
  EXPECT_TRUE(view.screen->codePhase());
  rig.clock->advance(7s);
  ASSERT_TRUE(view.screen->resendButton().is_sensitive());
  // A 503 on verify gives the generic error. Neither the close callback nor the message callback
  // runs.
  rig.backend.force("/api/account/email/verify", {{"status", 503}});
  view.verify("123456");
  EXPECT_EQ(view.screen->error().get_text(), "Something went wrong. Please try again.");
  EXPECT_EQ(view.closed, 0);
  EXPECT_TRUE(view.below.empty());
}

TEST(LinkEmailTest, LeavingDuringTheCountdownStopsTheTimer) {
  HomeRig rig("en");
  rig.signIn();
  rig.clock->setQuantum(std::chrono::hours(1));
  rig.clock->advance(Millis(0));
  auto view = std::make_unique<LinkView>(rig);
  view->send("ana@mail.com");
  ASSERT_TRUE(view->screen->cooldownRunning());
  // Counted while the countdown runs, so destroying the page must remove exactly one timer.
  size_t running = rig.clock->pendingTimers();
  view.reset();
  EXPECT_EQ(rig.clock->pendingTimers(), running - 1);
  rig.clock->advance(5s);  // nothing ticks into the gone page
}

TEST(LinkEmailTest, AVerificationOutlivesThePageAndStillSaysSo) {
  HomeRig rig("en");
  rig.signIn();
  // Declared before the screen, so it outlives the message callback that captures it by reference.
  std::vector<std::string> below;
  auto screen = std::make_unique<LinkEmailScreen>(
      rig.session(), rig.start().locale, *rig.clock, [] {},
      [&below](const std::string& m) { below.push_back(m); });
  {
    // The host lives only inside this block, so it is gone before the screen is reset.
    Host host(*screen);
    type(screen->emailField(), "ana@mail.com");
    pressEnter(screen->emailField());
    ASSERT_TRUE(waitFor([&] { return screen->codePhase() && !screen->busy(); }));
    // Holds the verify request at the backend, so the screen can be destroyed while it is still
    // unanswered.
    rig.backend.hold("/api/account/email/verify");
    screen->codeField().set_text(rig.backend.lastCode("ana@mail.com"));
    screen->mainButton().clicked();
    ASSERT_TRUE(screen->busy());
  }
  // Makes sure the request really reached the backend before the screen goes.
  ASSERT_TRUE(waitFor([&] { return rig.backend.held("/api/account/email/verify") == 1; }));
  screen.reset();  // left while the answer is on its way
  rig.backend.release("/api/account/email/verify");
  ASSERT_TRUE(waitFor([&] { return rig.session().state().me->hasRecoveryEmail; }));
  // The message callback still runs after the page is gone, and it runs exactly once.
  EXPECT_EQ(below, std::vector<std::string>{"Recovery email linked"});
}

TEST(LinkEmailTest, SpanishScreenshots) {
  HomeRig rig("es");
  AppView view(rig);
  LinkEmailScreen* s = view.open();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->title().get_text(), "Correo de recuperación");
  EXPECT_EQ(s->emailField().get_placeholder_text(), "nombre@ejemplo.com");
  EXPECT_EQ(s->mainButton().text(), "Continuar");
  saveShot(*view.host, "link-email-address-es", rig.clock.get());
  rig.clock->setQuantum(std::chrono::hours(1));
  rig.clock->advance(Millis(0));
  type(s->emailField(), "ana@correo.es");
  pressEnter(s->emailField());
  ASSERT_TRUE(waitFor([&] { return !s->busy(); }));
  EXPECT_EQ(s->body().get_text(), "Enviamos un código de 6 dígitos a ana@correo.es.");
  EXPECT_EQ(s->resendButton().text(), "Reenviar en 60 s");
  EXPECT_EQ(s->mainButton().text(), "Verificar");
  // Five digits are left in the field for the screenshot. Verify stays disabled.
  type(s->codeField(), "12345");
  saveShot(*view.host, "link-email-code-es", rig.clock.get());
  s->codeField().set_text(wrongCode(rig.backend.lastCode("ana@correo.es")));
  s->mainButton().clicked();
  ASSERT_TRUE(waitFor([&] { return !s->busy(); }));
  EXPECT_EQ(s->error().get_text(), "Código incorrecto. Te quedan 4 intentos.");
  saveShot(*view.host, "link-email-error-es", rig.clock.get());
  // Both clocks move past the 60-second wait so the resend goes through, as in the English test.
  rig.clock->advance(60s);
  rig.backend.advanceClock(61);
  s->resendButton().clicked();
  ASSERT_TRUE(waitFor([&] { return !s->busy(); }));
  s->codeField().set_text(rig.backend.lastCode("ana@correo.es"));
  pressEnter(s->codeField());
  ASSERT_TRUE(waitFor([&] { return view.app->routerView().shownPath() == "/app"; }));
  EXPECT_EQ(view.shell->overlay().messageText(), "Correo de recuperación vinculado");
}
