// Recovery e-mail and code screens against the local backend, on test time.
#include <gtest/gtest.h>

#include "core/theme.h"
#include "screens/recovery_code.h"
#include "screens/recovery_email.h"
#include "state/providers.h"
#include "support/devbackend_process.h"
#include "support/fake_keyring_store.h"
#include "support/fake_vpn_engine.h"
#include "support/run_loop.h"
#include "ui/ui_backend_rig.h"
#include "ui/ui_support.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;

namespace {

// Links `email` to a new account straight at the backend, as the linking screen would.
DevBackendProcess::Account accountWithEmail(DevBackendProcess& backend, const std::string& email) {
  auto account = backend.createAccount();
  auto headers = DevBackendProcess::authHeaders(account, std::nullopt);
  auto started =
      backend.send("POST", "/api/account/email", kivaro::Json{{"email", email}}, headers);
  // Integer division by 100 accepts any 2xx status, e.g. 201 / 100 == 2, while 400 / 100 == 4
  // fails and prints the body.
  EXPECT_EQ(started.status / 100, 2) << started.body;
  // The verify call needs the requestId returned by the start call and the code the backend last
  // issued for this address, so the two posts must run in this order.
  auto verified = backend.send(
      "POST", "/api/account/email/verify",
      kivaro::Json{{"requestId", started.json()["requestId"]}, {"code", backend.lastCode(email)}},
      headers);
  EXPECT_EQ(verified.status / 100, 2) << verified.body;
  return account;
}

}  // namespace

// ---- E-mail screen -------------------------------------------------------------------------

TEST(RecoveryEmailTest, ThePatternOnTrimmedText) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Taken together, the cases accept one "@" with text before it and a dot after it that has text
  // on both sides. Any white space, including tab and no-break space, is refused. Repeated dots
  // and non-ASCII letters still pass.
  const Case cases[] = {
      {"a@b.c", true},
      {"ana.maria@mail.example.org", true},
      {"a@b.", false},      // nothing after the dot
      {"a@.c", false},      // nothing between the "@" and the dot
      {"a@bc", false},      // no dot after the "@"
      {"a.b@c", false},     // the dot is before the "@"
      {"a b@c.d", false},   // a space inside
      {"a@b@c.d", false},   // two "@"
      {"@b.c", false},      // nothing before the "@"
      {"a@b.c\td", false},  // a tab inside
      {"a@b..c", true},
      {"ñandú@correo.es", true},
      {"a@b.c\u00a0x", false},  // a no-break space inside
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looksLikeEmail(c.text), c.ok) << c.text;
  }
  // Trimming removes Unicode spaces such as no-break, em and ideographic spaces at both ends,
  // keeps inner ones, and turns all-space text into an empty string.
  EXPECT_EQ(trimWhiteSpace("  a@b.c \t\n"), "a@b.c");
  EXPECT_EQ(trimWhiteSpace("\u00a0\u2003a@b.c\u3000"), "a@b.c");
  EXPECT_EQ(trimWhiteSpace(" a b "), "a b");
  EXPECT_EQ(trimWhiteSpace("   "), "");
  // A very long paste is checked without trouble.
  EXPECT_FALSE(looksLikeEmail(std::string(1 << 20, 'a') + "@b"));
  EXPECT_TRUE(looksLikeEmail(std::string(1 << 20, 'a') + "@b.c"));
}

TEST(RecoveryEmailTest, AnInvalidAddressIsRefusedWithoutARequest) {
  SignedOutRig rig;
  rig.router().go("/recovery");
  // A fresh screen is built for each language so that the error text is read in the language
  // chosen before construction.
  for (const char* language : {"en", "es"}) {
    rig.locale.choose(std::string(language));
    RecoveryEmailScreen screen(rig.session(), rig.router(), rig.locale);
    Host host(screen);
    // The button stays enabled for any text; the address is only judged when Enter or the button
    // is pressed.
    EXPECT_TRUE(screen.continueButton().is_sensitive());  // tested on press
    for (const char* address : {"ana@mail", "ana @mail.com", "ana@@mail.com", "a@b@c.d"}) {
      screen.field().set_text(address);
      pressEnter(screen.field());
      // Running the loop gives any request the chance to go out, so the empty request list checked
      // after the loops means none was sent.
      pump();
      EXPECT_EQ(screen.error().get_text(),
                std::string(language) == "en" ? "Invalid email" : "Correo no válido")
          << address;
      EXPECT_TRUE(screen.error().get_visible());
      EXPECT_FALSE(screen.busy());
    }
  }
  // No address in the list reached the backend, and the router never left /recovery.
  EXPECT_TRUE(rig.backend.requests("/api/recovery/email").empty());
  EXPECT_EQ(rig.path(), "/recovery");
}

TEST(RecoveryEmailTest, RefusalsShowTheirText) {
  struct Case {
    const char* language;
    kivaro::Json answer;
    const char* text;
  };
  // A 429 reports its wait under either retryAfterSec or resendAfterSec, and both give the same
  // 45-second text in its language. A 500 and a dropped connection both end in the generic
  // message.
  const Case cases[] = {
      {"en",
       {{"status", 429}, {"body", {{"retryAfterSec", 45}}}},
       "Wait 45s before requesting another code."},
      {"es",
       {{"status", 429}, {"body", {{"resendAfterSec", 45}}}},
       "Espera 45 s antes de pedir otro código."},
      {"en", {{"status", 500}}, "Something went wrong. Please try again."},
      {"es", {{"drop", true}}, "Algo salió mal. Inténtalo de nuevo."},
  };
  SignedOutRig rig;
  rig.router().go("/recovery");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    rig.locale.choose(std::string(c.language));
    RecoveryEmailScreen screen(rig.session(), rig.router(), rig.locale);
    Host host(screen);
    type(screen.field(), "ana@mail.com");
    // The forced answer is set before the click, so the request the click sends gets it.
    rig.backend.force("/api/recovery/email", c.answer);
    screen.continueButton().clicked();
    // These are read right after the click, before the loop runs, so they show the busy state of a
    // request still in flight.
    EXPECT_TRUE(screen.busy());
    EXPECT_FALSE(screen.continueButton().is_sensitive());
    EXPECT_TRUE(screen.continueButton().showsSpinner());
    // 20s is only an upper bound; the loop returns as soon as the screen is no longer busy.
    ASSERT_TRUE(runUntil([&] { return !screen.busy(); }, 20s));
    EXPECT_EQ(screen.error().get_text(), c.text);
    // A refusal keeps the typed address and re-enables the button, so the user can retry without
    // typing again.
    EXPECT_EQ(screen.field().get_text(), "ana@mail.com");
    EXPECT_TRUE(screen.continueButton().is_sensitive());
    EXPECT_EQ(rig.path(), "/recovery");
  }
}

// ---- The whole recovery --------------------------------------------------------------------

TEST(RecoveryFlowTest, AddressThenCodeGivesTheNumberBack) {
  SignedOutRig rig;
  // The address must already belong to an account for the backend to issue a code that later signs
  // in.
  auto account = accountWithEmail(rig.backend, "ana@mail.com");
  rig.router().go("/recovery");
  auto first = std::make_unique<RecoveryEmailScreen>(rig.session(), rig.router(), rig.locale);
  Host host1(*first);
  EXPECT_EQ(first->heading().get_text(), "Recover your number");
  EXPECT_EQ(first->field().get_placeholder_text(), "name@example.com");
  EXPECT_EQ(accessibleName(first->field()), "Recovery email");
  EXPECT_TRUE(first->field().is_focus());
  // Typed with spaces around it; the request checked below carries the trimmed address.
  type(first->field(), "  ana@mail.com ");
  pressEnter(first->field());
  ASSERT_TRUE(runUntil([&] { return rig.path() == "/recovery/code"; }, 20s));
  auto sent = rig.backend.requests("/api/recovery/email");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["json"]["email"], "ana@mail.com");
  // Copied by value so that the page's extra data still holds after the first screen is destroyed.
  const Page page = rig.router().state().current();
  ASSERT_TRUE(page.extra);
  EXPECT_EQ(page.extra->email, "ana@mail.com");
  EXPECT_FALSE(page.extra->otp.requestId.empty());
  // The email screen is destroyed before the code screen is built, so only one screen is alive
  // during the rest of the flow.
  first.reset();

  // Test time jumps only by hand from here on, so the screenshots show the countdown.
  rig.clock().setQuantum(std::chrono::hours(1));
  rig.clock().advance(Millis(0));
  RecoveryCodeScreen screen(rig.session(), rig.router(), rig.locale, rig.clock(), *page.extra);
  Host host(screen, 1280, 720);
  EXPECT_EQ(screen.heading().get_text(), "Check your email");
  EXPECT_EQ(screen.body().get_text(),
            "If ana@mail.com is linked to an account, we sent it a 6-digit code.");
  EXPECT_EQ(screen.field().get_placeholder_text(), "6-digit code");
  // Showing the screen runs the loop, and test time may have moved a tick or two meanwhile.
  EXPECT_GE(screen.cooldown(), 55);
  EXPECT_LE(screen.cooldown(), 60);
  // Built from cooldown() at the moment of the check, so the text matches whichever second the
  // counter has reached.
  EXPECT_EQ(screen.resendButton().text(), "Resend in " + std::to_string(screen.cooldown()) + "s");
  EXPECT_FALSE(screen.resendButton().is_sensitive());
  EXPECT_EQ(screen.requestId(), page.extra->otp.requestId);
  shot(host, "recovery-code-en.png");
  // Switching language rewrites the body and button text on the live screen without rebuilding it.
  rig.locale.choose(std::string("es"));
  EXPECT_EQ(screen.body().get_text(),
            "Si ana@mail.com está vinculado a una cuenta, le enviamos un código de 6 dígitos.");
  EXPECT_EQ(screen.resendButton().text(),
            "Reenviar en " + std::to_string(screen.cooldown()) + " s");
  shot(host, "recovery-code-es.png");
  rig.locale.choose(std::string("en"));

  // The code the backend actually issued, split below into a five-digit and a remaining part.
  std::string code = rig.backend.lastCode("ana@mail.com");
  type(screen.field(), code.substr(0, 5));
  // Five digits leave Verify disabled, and Enter on the field is ignored as well.
  EXPECT_FALSE(screen.verifyButton().is_sensitive());
  pressEnter(screen.field());  // five digits: nothing happens
  pump();
  EXPECT_FALSE(screen.busy());
  type(screen.field(), code.substr(5));
  EXPECT_TRUE(screen.verifyButton().is_sensitive());
  screen.verifyButton().clicked();
  // Verify in flight also disables Resend, so the request cannot be replaced mid-check.
  EXPECT_TRUE(screen.busy());
  EXPECT_FALSE(screen.resendButton().is_sensitive());
  // Enter while the check is on the wire spends no second attempt.
  pressEnter(screen.field());
  ASSERT_TRUE(runUntil([&] { return rig.path() == "/reveal"; }, 20s));
  EXPECT_TRUE(rig.session().state().authenticated);
  EXPECT_EQ(rig.session().state().accountNumber, account.number);
  // Exactly one verify request, although Enter was also pressed while busy.
  EXPECT_EQ(rig.backend.requests("/api/recovery/verify").size(), 1u);
}

// ---- Code screen ---------------------------------------------------------------------------

namespace {
// Fixed address, a resendAfter-second cooldown and a request id that defaults to "req-1", which
// later tests compare against.
RecoveryCodeArgs args(int resendAfter, std::string requestId = "req-1") {
  return RecoveryCodeArgs{"ana@mail.com", OtpStart{std::move(requestId), resendAfter}};
}
}  // namespace

TEST(RecoveryCodeTest, TheFieldTakesSixDigitsOnly) {
  SignedOutRig rig;
  RecoveryCodeScreen screen(rig.session(), rig.router(), rig.locale, rig.clock(), args(0));
  Host host(screen);
  // Non-digits are dropped as typed: "1a2 3-4" keeps 1, 2, 3, 4.
  type(screen.field(), "1a2 3-4");
  EXPECT_EQ(screen.field().get_text(), "1234");
  // Only 5 and 6 fit before the field holds six digits; 7, 8 and 9 are dropped.
  type(screen.field(), "56789");
  EXPECT_EQ(screen.field().get_text(), "123456");  // a full field ignores further typing
  screen.field().set_text("");
  screen.field().grab_focus();
  int pos = 0;
  // Inserted in one call like a paste: "98x7654321" loses the x, leaving 987654321, which is cut
  // to its first six digits, 987654.
  screen.field().insert_text("98x7654321", -1, pos);  // a paste
  EXPECT_EQ(screen.field().get_text(), "987654");
  EXPECT_TRUE(screen.verifyButton().is_sensitive());
}

TEST(RecoveryCodeTest, TheCooldownCountsTicksDownToTheResendButton) {
  SignedOutRig rig;
  auto start = rig.clock().now();
  // Not shown in a window and the loop never runs: only the hand moves time here, one second
  // at a time.
  RecoveryCodeScreen screen(rig.session(), rig.router(), rig.locale, rig.clock(), args(60));
  // Sixty one-second steps, each checked before the advance, cover texts 60 down to 1; after the
  // last one the button shows its enabled state.
  for (int left = 60; left >= 1; --left) {
    ASSERT_EQ(screen.resendButton().text(), "Resend in " + std::to_string(left) + "s");
    ASSERT_FALSE(screen.resendButton().is_sensitive());
    rig.clock().advance(1000ms);
  }
  EXPECT_EQ(rig.clock().now() - start, std::chrono::seconds(60));
  EXPECT_EQ(screen.resendButton().text(), "Resend code");
  EXPECT_TRUE(screen.resendButton().is_sensitive());
  EXPECT_EQ(screen.cooldown(), 0);
  EXPECT_FALSE(screen.cooldownRunning());
  // The enabled text also follows a later language change.
  rig.locale.choose(std::string("es"));
  EXPECT_EQ(screen.resendButton().text(), "Reenviar código");
}

TEST(RecoveryCodeTest, ZeroCooldownEnablesAtOnceAndTheFirstTickStops) {
  SignedOutRig rig;
  RecoveryCodeScreen screen(rig.session(), rig.router(), rig.locale, rig.clock(), args(0));
  Host host(screen);
  // A zero cooldown enables Resend immediately, with no "Resend in" text.
  EXPECT_TRUE(screen.resendButton().is_sensitive());
  EXPECT_EQ(screen.resendButton().text(), "Resend code");
  rig.clock().advance(1000ms);
  // The one tick that still fires takes the counter from 0 to -1 and stops the timer instead of
  // ticking on.
  EXPECT_EQ(screen.cooldown(), -1);
  EXPECT_FALSE(screen.cooldownRunning());
  EXPECT_TRUE(screen.resendButton().is_sensitive());
}

TEST(RecoveryCodeTest, LeavingTheScreenStopsTheTimer) {
  SignedOutRig rig;
  size_t before = rig.clock().pendingTimers();
  auto screen = std::make_unique<RecoveryCodeScreen>(rig.session(), rig.router(), rig.locale,
                                                     rig.clock(), args(60));
  // Building a screen with a cooldown adds exactly one pending timer to the clock.
  EXPECT_EQ(rig.clock().pendingTimers(), before + 1);
  screen.reset();
  // Destroying the screen removes its timer again, so the advance below fires nothing.
  EXPECT_EQ(rig.clock().pendingTimers(), before);
  rig.clock().advance(5000ms);  // nothing ticks into the gone screen
}

TEST(RecoveryCodeTest, ResendReplacesTheRequestAndRestartsTheCooldown) {
  SignedOutRig rig;
  accountWithEmail(rig.backend, "ana@mail.com");
  // A real start against the backend, so the resend below replaces an existing request.
  auto first = runUntilDone(rig.session().recoveryStart("ana@mail.com"));
  RecoveryCodeScreen screen(rig.session(), rig.router(), rig.locale, rig.clock(),
                            RecoveryCodeArgs{"ana@mail.com", first});
  Host host(screen);
  std::string oldCode = rig.backend.lastCode("ana@mail.com");
  // The app clock reaches the end of the cooldown, and the backend clock moves one second further
  // so that the backend also accepts a new code.
  rig.clock().advance(std::chrono::seconds(first.resendAfterSec));
  rig.backend.advanceClock(first.resendAfterSec + 1);
  // Three digits typed before the resend, to check below that a successful resend clears them.
  type(screen.field(), "123");
  ASSERT_TRUE(screen.resendButton().is_sensitive());
  screen.resendButton().clicked();
  EXPECT_TRUE(screen.busy());
  // While the resend is in flight Verify is disabled as well.
  EXPECT_FALSE(screen.verifyButton().is_sensitive());
  ASSERT_TRUE(runUntil([&] { return !screen.busy(); }, 20s));
  // A successful resend swaps in the new request id, clears the field and any error, and starts a
  // fresh cooldown.
  EXPECT_NE(screen.requestId(), first.requestId);
  EXPECT_EQ(screen.field().get_text(), "");
  EXPECT_FALSE(screen.error().get_visible());
  EXPECT_GE(screen.cooldown(), 1);
  EXPECT_FALSE(screen.resendButton().is_sensitive());
  auto sent = rig.backend.requests("/api/recovery/email");
  EXPECT_EQ(sent.back()["json"]["email"], "ana@mail.com");

  // The new code signs in through the new request.
  std::string code = rig.backend.lastCode("ana@mail.com");
  type(screen.field(), code);
  pressEnter(screen.field());
  ASSERT_TRUE(runUntil([&] { return rig.path() == "/reveal"; }, 20s));
  auto verify = rig.backend.requests("/api/recovery/verify");
  ASSERT_EQ(verify.size(), 1u);
  // The verify request carries the replaced request id, not the first one.
  EXPECT_EQ(verify[0]["json"]["requestId"], screen.requestId());
  (void)oldCode;
}

TEST(RecoveryCodeTest, AThrottledResendCountsTheBackendsWaitDown) {
  SignedOutRig rig;
  RecoveryCodeScreen screen(rig.session(), rig.router(), rig.locale, rig.clock(), args(0));
  Host host(screen);
  type(screen.field(), "12");
  for (const char* language : {"en", "es"}) {
    rig.locale.choose(std::string(language));
    // The backend's retryAfterSec of 7 replaces the zero cooldown, and the button counts it down:
    // 7, then 6 after one second, then enabled after six more.
    rig.backend.force("/api/recovery/email",
                      {{"status", 429}, {"body", {{"error", "too_early"}, {"retryAfterSec", 7}}}});
    screen.resendButton().clicked();
    ASSERT_TRUE(runUntil([&] { return !screen.busy(); }, 20s));
    bool en = std::string(language) == "en";
    EXPECT_EQ(screen.error().get_text(), en ? "Wait 7s before requesting another code."
                                            : "Espera 7 s antes de pedir otro código.");
    EXPECT_EQ(screen.resendButton().text(), en ? "Resend in 7s" : "Reenviar en 7 s");
    EXPECT_EQ(screen.field().get_text(), "12");  // kept
    // A refused resend keeps the original request id and the typed digits.
    EXPECT_EQ(screen.requestId(), "req-1");
    rig.clock().advance(1000ms);
    EXPECT_EQ(screen.resendButton().text(), en ? "Resend in 6s" : "Reenviar en 6 s");
    rig.clock().advance(6000ms);
    EXPECT_TRUE(screen.resendButton().is_sensitive());
  }
  // The locale is still "es" from the loop's last pass, so the generic error appears in Spanish.
  rig.backend.force("/api/recovery/email", {{"status", 500}});
  screen.resendButton().clicked();
  ASSERT_TRUE(runUntil([&] { return !screen.busy(); }, 20s));
  EXPECT_EQ(screen.error().get_text(), "Algo salió mal. Inténtalo de nuevo.");
  // A failed resend with no wait leaves Resend enabled at once.
  EXPECT_TRUE(screen.resendButton().is_sensitive());
}

TEST(RecoveryCodeTest, AnswerWithoutAWaitUsesTheDefaultCooldown) {
  SignedOutRig rig;
  rig.router().go("/recovery");
  RecoveryEmailScreen email(rig.session(), rig.router(), rig.locale);
  Host host(email);
  // The forced answer has a request id but no wait field, so the code screen falls back to a
  // 60-second cooldown.
  rig.backend.force("/api/recovery/email", {{"status", 200}, {"body", {{"requestId", "r-9"}}}});
  type(email.field(), "ana@mail.com");
  pressEnter(email.field());
  ASSERT_TRUE(runUntil([&] { return rig.path() == "/recovery/code"; }, 20s));
  // Built from the arguments that the email screen placed on the router page.
  RecoveryCodeScreen screen(rig.session(), rig.router(), rig.locale, rig.clock(),
                            *rig.router().state().current().extra);
  EXPECT_EQ(screen.requestId(), "r-9");
  EXPECT_EQ(screen.resendButton().text(), "Resend in 60s");
}

TEST(RecoveryCodeTest, RefusedCodesShowTheirTextAndKeepTheField) {
  struct Case {
    const char* language;
    kivaro::Json answer;
    const char* text;
  };
  // A 400 names the attempts left, with singular and plural forms in each language and a separate
  // text for none left. 410, 429 and 5xx each have their own text.
  const Case cases[] = {
      {"en",
       {{"status", 400}, {"body", {{"attemptsLeft", 0}}}},
       "Wrong code. Request a new one if the problem persists."},
      {"es",
       {{"status", 400}, {"body", {{"attemptsLeft", 0}}}},
       "Código incorrecto. Pide uno nuevo si el problema sigue."},
      {"en", {{"status", 400}, {"body", {{"attemptsLeft", 1}}}}, "Wrong code. 1 attempt left."},
      {"es",
       {{"status", 400}, {"body", {{"attemptsLeft", 1}}}},
       "Código incorrecto. Te queda 1 intento."},
      {"en", {{"status", 400}, {"body", {{"attemptsLeft", 3}}}}, "Wrong code. 3 attempts left."},
      {"es",
       {{"status", 400}, {"body", {{"attemptsLeft", 3}}}},
       "Código incorrecto. Te quedan 3 intentos."},
      {"en", {{"status", 410}}, "The code expired. Request a new one."},
      {"es", {{"status", 410}}, "El código expiró. Pide uno nuevo."},
      {"en", {{"status", 429}}, "Too many attempts. Request a new code."},
      {"es", {{"status", 429}}, "Demasiados intentos. Pide un código nuevo."},
      {"en", {{"status", 500}}, "Something went wrong. Please try again."},
      {"es", {{"status", 502}}, "Algo salió mal. Inténtalo de nuevo."},
  };
  SignedOutRig rig;
  RecoveryCodeScreen screen(rig.session(), rig.router(), rig.locale, rig.clock(), args(30));
  Host host(screen);
  // Filled to six digits once; each refusal must keep it, so every pass sends the same code.
  type(screen.field(), "123456");
  // The cooldown of 30 drops to 25 here, the bound checked after the loop.
  rig.clock().advance(5000ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    rig.locale.choose(std::string(c.language));
    rig.backend.force("/api/recovery/verify", c.answer);
    // Enter starts the attempt, and the field's content is what gets verified.
    pressEnter(screen.field());
    EXPECT_FALSE(screen.error().get_visible());  // cleared when the attempt starts
    ASSERT_TRUE(runUntil([&] { return !screen.busy(); }, 20s));
    EXPECT_EQ(screen.error().get_text(), c.text);
    EXPECT_EQ(screen.field().get_text(), "123456");
    // Verify is enabled again after each refusal so that the next case can press Enter.
    EXPECT_TRUE(screen.verifyButton().is_sensitive());
  }
  // A wrong code leaves the cooldown alone (no resend happened). Time stood still meanwhile
  // except for what the loop's idle jumps added; it never went back up.
  EXPECT_LE(screen.cooldown(), 25);
  // No refusal signed in: the path is unchanged and the session stays unauthenticated.
  EXPECT_EQ(rig.path(), "/welcome");
  EXPECT_FALSE(rig.session().state().authenticated);
}
