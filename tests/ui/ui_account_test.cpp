/*
 * Tests for the account tab of the main shell: what it shows for a given account record, and what
 * its buttons, rows, switches and dialogs do, checked in English and Spanish. AccountView puts a
 * HomeRig at a fixed moment with an active account 30 days from expiry, then open() signs in,
 * builds a shell in a 1280x720 window and selects tab 2, the Account tab. Tests change what the
 * screen sees in two ways: edit() changes the backend's record and waits for the refresh, while
 * serveMe() forces the next /api/me answer even when it disagrees with the backend. They then read
 * labels, accessible names, the keyring, the router's path and the backend's request log. AppView
 * wraps the whole KivaroApp instead, for sign-out and deletion, which leave the shell for the
 * welcome route.
 */
#include <gtest/gtest.h>

#include <gtkmm/clipboard.h>
#include <unicode/timezone.h>
#include <filesystem>

#include "app.h"
#include "core/config.h"
#include "core/input_formatters.h"
#include "core/links.h"
#include "screens/account.h"
#include "screens/account_dialogs.h"
#include "screens/main_shell.h"
#include "ui/ui_backend_rig.h"
#include "ui/ui_home_rig.h"
#include "widgets/confirm_dialog.h"
#include "widgets/dialog_layer.h"
#include "widgets/redeem_sheet.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;

namespace {

// Dates in these tests are local to a zone without daylight saving time, five hours behind UTC.
const bool kZonePinned = [] {
  // The lambda runs during static initialization, before any test, so the C library's local time
  // and ICU's default zone are the same fixed zone. With no daylight saving shift, adding whole
  // hours to kNow moves the local clock by exactly those hours, which the status cases rely on.
  setenv("TZ", "America/Bogota", 1);
  icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("America/Bogota"));
  return true;
}();

// Tuesday, March 5, 2030, noon in Bogotá: the "now" of every test here.
const WallTime kNow = WallTime(std::chrono::seconds(1898960400));

// Formats as UTC with a trailing Z and whole seconds, the form the backend's records use. kNow is
// noon at five hours behind UTC, so iso(kNow + 23h) gives 16:00Z on March 6, which is 11:00 local
// on March 6.
std::string iso(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Needs both the visible flag and mapped, because a widget set visible stays unmapped while an
// ancestor is hidden or the window is not shown.
bool shown(Gtk::Widget& w) {
  return w.get_visible() && w.get_mapped();
}

// A signed-in account on the local backend at kNow, and the shell with its Account tab shown.
struct AccountView {
  // The clock move and the account edit happen here, before open(), so the sign-in already sees
  // the active account expiring at kNow + 30 days. With storedNumber false, the keyring loses its
  // saved number, and the session starts without one.
  explicit AccountView(const std::string& language = "en", bool storedNumber = true)
      : rig(language) {
    EXPECT_TRUE(kZonePinned);
    rig.moveTimeTo(kNow);
    rig.backend.editAccount(rig.account.number,
                            {{"status", "ACTIVE"}, {"expireAt", iso(kNow + 24h * 30)}});
    if (!storedNumber) rig.keyring->values.erase("kivaro_account_number");
  }
  // Call once, after any edits that should be in place at sign-in. Index 2 is the Account tab. One
  // test does not use this and builds the shell by hand, because its sign-in has to end without an
  // account record.
  void open() {
    rig.signIn();
    shell = rig.makeShell();
    host = std::make_unique<Host>(*shell, 1280, 720);
    shell->select(2);
    pump();
  }
  AccountScreen& screen() { return shell->account(); }
  OverlayHost& overlay() { return shell->overlay(); }
  const AppLocalizations& l10n() { return rig.start().locale.localizations(); }
  // Waits for the locale change to finish, then pumps, so every label has been redrawn in the new
  // language before the caller reads it.
  void setLanguage(const std::string& language) {
    runUntilDone(rig.start().locale.set(language));
    pump();
  }
  // Edits the account at the backend and waits until the screen shows it.
  void edit(const Json& fields) { rig.editAndRefresh(fields); }
  // The next account record comes as given, whatever the backend holds.
  void serveMe(const Json& me) {
    // Forces the body of the next /api/me answer and refreshes the session against it. This can
    // show records the backend would never hold, such as a free plan flagged active whose period
    // has already ended.
    rig.backend.force("/api/me", {{"body", me}});
    runUntilDone(rig.session().refresh());
    pump();
  }
  // Throws instead of returning null, so a missing confirmation stops the test at once rather than
  // crashing on a null reference. The returned reference is only good while the dialog is shown.
  ConfirmDialog& confirmation() {
    ConfirmDialog* dialog = ConfirmDialog::shownOver(screen());
    if (!dialog) throw std::runtime_error("no confirmation shown");
    return *dialog;
  }
  void answer(Gtk::Button& button) {
    button.clicked();
    pump();
  }
  // Returns an empty string when no message is on show, so a comparison with the expected text
  // fails with a readable value.
  std::string message() { return overlay().messageShown() ? overlay().messageText() : ""; }
  // The dialog shown over the screen, once it has been laid out.
  DialogLayer* dialog() {
    // The waitFor result is ignored. Whatever shownOver returns after the wait comes back,
    // possibly nullptr, and callers assert on it. Being wider than one pixel is taken as the sign
    // that the dialog has been laid out.
    waitFor([&] {
      DialogLayer* d = DialogLayer::shownOver(screen());
      return d && d->get_allocated_width() > 1;
    });
    return DialogLayer::shownOver(screen());
  }

  // Owns the backend, the clock and the keyring the screen talks to. It is declared first, so it
  // is destroyed last.
  HomeRig rig;
  // Stays empty until open(), or until a test builds it by hand.
  std::unique_ptr<MainShell> shell;
  // Declared after shell, so it is destroyed before the shell it shows (members are destroyed in
  // reverse order).
  std::unique_ptr<Host> host;
};

}  // namespace

TEST(AccountScreenTest, StatusLineAndDaysLeftFollowTheTableInBothLanguages) {
  AccountView view;
  view.open();
  Tile& tile = view.screen().statusTile();
  struct Case {
    const char* what;
    Json me;  // served as the account record
    const char* en;
    const char* enNote;  // nullptr: no note
    const char* es;
    const char* esNote;
  };
  // Gives times relative to kNow. For example, at(-25h) is 16:00Z on March 4, which is 11:00 local
  // on March 4.
  auto at = [](std::chrono::hours h) { return iso(kNow + h); };
  // The 47 h and 49 h cases both end on March 7 (11:00 and 13:00 local) but expect different day
  // counts. So the note depends on the hours left, not on the calendar date alone. 04:00Z on March
  // 5 is 23:00 local on March 4, so expiry dates are read in local time. A date never matters for
  // DISABLED, NONE or an unknown status such as PAUSED: all of them read as inactive.
  const Case cases[] = {
      {"active, 23 h left",
       {{"status", "ACTIVE"}, {"expireAt", at(23h)}},
       "Active until March 6, 2030",
       "Expires today",
       "Activa hasta el 6 de marzo de 2030",
       "Vence hoy"},
      {"active, 47 h left",
       {{"status", "ACTIVE"}, {"expireAt", at(47h)}},
       "Active until March 7, 2030",
       "1 day left",
       "Activa hasta el 7 de marzo de 2030",
       "1 día restante"},
      {"active, 49 h left",
       {{"status", "ACTIVE"}, {"expireAt", at(49h)}},
       "Active until March 7, 2030",
       "2 days left",
       "Activa hasta el 7 de marzo de 2030",
       "2 días restantes"},
      {"expired earlier today",
       {{"status", "EXPIRED"}, {"expireAt", at(-2h)}},
       "Expired today",
       nullptr,
       "Expiró hoy",
       nullptr},
      // 11:00 yesterday, local time; 04:00 UTC today would still be yesterday here.
      {"expired yesterday",
       {{"status", "EXPIRED"}, {"expireAt", at(-25h)}},
       "Expired since March 4, 2030",
       nullptr,
       "Expirada desde el 4 de marzo de 2030",
       nullptr},
      {"expired late last night",
       {{"status", "EXPIRED"}, {"expireAt", "2030-03-05T04:00:00Z"}},
       "Expired since March 4, 2030",
       nullptr,
       "Expirada desde el 4 de marzo de 2030",
       nullptr},
      {"disabled with a date",
       {{"status", "DISABLED"}, {"expireAt", at(24h * 10)}},
       "Inactive",
       nullptr,
       "Inactiva",
       nullptr},
      {"active without a date", {{"status", "ACTIVE"}}, "Active", nullptr, "Activa", nullptr},
      {"expired without a date", {{"status", "EXPIRED"}}, "Expired", nullptr, "Expirada", nullptr},
      {"none", {{"status", "NONE"}}, "Inactive", nullptr, "Inactiva", nullptr},
      {"unknown with a date",
       {{"status", "PAUSED"}, {"expireAt", at(5h)}},
       "Inactive",
       nullptr,
       "Inactiva",
       nullptr},
  };
  // Each case is served, read in English, then in Spanish, and the language is switched back, so
  // the next case starts in English again. The Spanish note's presence is not checked, only its
  // text when one is expected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view.serveMe(c.me);
    ASSERT_TRUE(shown(view.screen().statusCard()));
    EXPECT_EQ(tile.label().get_text(), "Status");
    EXPECT_EQ(tile.value().get_text(), c.en);
    EXPECT_EQ(tile.hasNote(), c.enNote != nullptr);
    if (c.enNote) {
      EXPECT_EQ(tile.note().get_text(), c.enNote);
    }
    view.setLanguage("es");
    EXPECT_EQ(tile.label().get_text(), "Estado");
    EXPECT_EQ(tile.value().get_text(), c.es);
    if (c.esNote) {
      EXPECT_EQ(tile.note().get_text(), c.esNote);
    }
    view.setLanguage("en");
  }
}

TEST(AccountScreenTest, FreePlanRowBarDetailAndRenewByThePlansState) {
  AccountView view;
  view.open();
  AccountScreen& s = view.screen();
  const ColorScheme& scheme = homeScheme();
  // 2^30 bytes. A quarter of it shows as 256 MB and a half as 512 MB, so the sizes are shown in
  // binary units.
  const int64_t gb = 1LL << 30;
  // An expired account with no plan in its record gets the offer button and no plan row.
  view.edit({{"status", "EXPIRED"}});
  EXPECT_FALSE(shown(s.freePlanRow()));
  ASSERT_TRUE(shown(s.freePlanButton()));  // no plan, not active: offered
  EXPECT_EQ(accessibleName(s.freePlanButton()), "Get 1 GB free with Telegram");

  struct Case {
    const char* what;
    Json plan;
    bool active, bar;
    double fill;
    const char* detail;
    bool renew;
  };
  // Here "active" is the row's state, not the plan's flag. "Used up" sends active true but expects
  // the inactive colour. A byteLimit of 0 reads like a used-up plan: full bar, renew date, no
  // Renew button. gb + 5 bytes used still fills the bar to exactly 1.0.
  const Case cases[] = {
      {"running",
       {{"active", true},
        {"periodEnd", iso(kNow + 24h * 10)},
        {"byteLimit", gb},
        {"bytesUsed", gb / 4}},
       true,
       true,
       0.25,
       "256 MB of 1.0 GB · until Mar 15, 2030",
       false},
      {"used up",
       {{"active", true},
        {"periodEnd", iso(kNow + 24h * 10)},
        {"byteLimit", gb},
        {"bytesUsed", gb + 5}},
       false,
       true,
       1.0,
       "Data used up · you can renew on Mar 15, 2030",
       false},
      {"byte limit 0, period running",
       {{"active", true}, {"periodEnd", iso(kNow + 24h * 3)}, {"byteLimit", 0}, {"bytesUsed", 0}},
       false,
       true,
       1.0,
       "Data used up · you can renew on Mar 8, 2030",
       false},
      {"period over",
       {{"active", false}, {"periodEnd", iso(kNow - 24h)}, {"byteLimit", gb}, {"bytesUsed", 0}},
       false,
       false,
       0,
       "Period over · renew any time",
       true},
  };
  // Each edit replaces only the freePlan field, so the status stays EXPIRED from the earlier edit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view.edit({{"freePlan", c.plan}});
    ASSERT_TRUE(shown(s.freePlanRow()));
    EXPECT_EQ(s.freePlanLabel().get_text(), "Free plan");
    EXPECT_EQ(s.freePlanDetail().get_text(), c.detail);
    EXPECT_EQ(shown(s.freePlanBar()), c.bar);
    if (c.bar) {
      EXPECT_NEAR(s.freePlanBar().get_fraction(), c.fill, 1e-9);
    }
    EXPECT_EQ(shown(s.renewButton()), c.renew);
    // Primary colour while the plan can still be used, tertiary otherwise.
    EXPECT_EQ(s.freePlanIcon().color(), c.active ? scheme.primary : scheme.tertiary);
    EXPECT_FALSE(shown(s.freePlanButton()));  // a plan, whatever its state: not offered
  }
  EXPECT_EQ(accessibleName(s.renewButton()), "Renew");

  // A period that has ended shows Renew and no bar, whatever the active flag says.
  view.serveMe(
      {{"status", "EXPIRED"},
       {"freePlan",
        {{"active", true}, {"periodEnd", iso(kNow - 1h)}, {"byteLimit", gb}, {"bytesUsed", 1}}}});
  EXPECT_TRUE(shown(s.renewButton()));
  EXPECT_FALSE(shown(s.freePlanBar()));

  // Active accounts are not offered the plan.
  view.edit({{"status", "ACTIVE"}, {"expireAt", iso(kNow + 24h)}, {"freePlan", nullptr}});
  EXPECT_FALSE(shown(s.freePlanButton()));

  // The language is switched before the edit, so the Spanish detail is built from a fresh record.
  // The date takes the Spanish short form, "15 mar 2030".
  view.setLanguage("es");
  view.edit({{"status", "EXPIRED"},
             {"freePlan",
              {{"active", true},
               {"periodEnd", iso(kNow + 24h * 10)},
               {"byteLimit", gb},
               {"bytesUsed", gb / 2}}}});
  EXPECT_EQ(s.freePlanLabel().get_text(), "Plan gratis");
  EXPECT_EQ(s.freePlanDetail().get_text(), "512 MB de 1.0 GB · hasta el 15 mar 2030");
}

TEST(AccountScreenTest, NumberMaskedUntilRevealedCopiedWithoutSpacesAndShownAsQr) {
  for (const std::string language : {"en", "es"}) {
    SCOPED_TRACE(language);
    AccountView view(language);
    view.open();
    AccountScreen& s = view.screen();
    const std::string number = view.rig.account.number;
    const bool en = language == "en";
    ASSERT_TRUE(s.showsNumberCard());
    EXPECT_EQ(s.title().get_text(), en ? "Account" : "Cuenta");
    EXPECT_EQ(s.numberLabel().get_text(), en ? "Account number" : "Número de cuenta");
    // The mask is four groups of four bullets, whatever the digits.
    EXPECT_EQ(s.numberValue().get_text(), "•••• •••• •••• ••••");
    EXPECT_EQ(s.revealIcon().name(), "visibility");
    EXPECT_EQ(accessibleName(s.revealButton()), en ? "Show number" : "Mostrar número");
    EXPECT_EQ(s.qrButton().get_tooltip_text(), en ? "Show QR" : "Ver QR");
    saveShot(*view.host, "account-masked-" + language, view.rig.clock.get());

    // Copy works while masked: the 16 digits, no spaces.
    s.copyButton().clicked();
    EXPECT_EQ(Gtk::Clipboard::get()->wait_for_text(), number);
    EXPECT_EQ(view.message(), en ? "Copied" : "Copiado");

    s.revealButton().clicked();
    // Once revealed, the digits show grouped, as groupDigits gives them. The icon and the button's
    // accessible name switch to the hide form.
    EXPECT_EQ(s.numberValue().get_text(), groupDigits(number));
    EXPECT_EQ(s.revealIcon().name(), "visibility_off");
    EXPECT_EQ(accessibleName(s.revealButton()), en ? "Hide number" : "Ocultar número");
    // The Copied message is cleared so the screenshot shows the revealed card alone.
    view.overlay().hideMessage();
    saveShot(*view.host, "account-revealed-" + language, view.rig.clock.get());

    // The QR dialog: the digits, on a 200-pixel square with its tile around it.
    s.qrButton().clicked();
    // Waits for the dialog layer to be laid out before asserting that it exists.
    DialogLayer* dialog = view.dialog();
    ASSERT_TRUE(dialog);
    auto* content = dynamic_cast<QrDialogContent*>(&dialog->content());
    ASSERT_TRUE(content);
    EXPECT_EQ(content->title().get_text(), en ? "Your number as a QR code" : "Tu número como QR");
    EXPECT_EQ(content->hint().get_text(),
              en ? "Scan it from another device after picking \"I already have an account\"."
                 : "Escanéalo desde otro dispositivo al elegir «Ya tengo cuenta».");
    EXPECT_EQ(content->qr().text(), number);
    // The tile is 20 pixels wider than the square. The widget is allocated at the tile's width,
    // not the square's.
    EXPECT_EQ(content->qr().square(), 200);
    EXPECT_EQ(content->qr().tile(), 220);
    EXPECT_EQ(content->qr().get_allocated_width(), 220);
    EXPECT_EQ(accessibleName(*dialog), en ? "Your number as a QR code" : "Tu número como QR");
    saveShot(*view.host, "account-qr-dialog-" + language, view.rig.clock.get());
    // A click on the card keeps it; one outside closes it.
    sendButton(dialog->surface(), GDK_BUTTON_PRESS, 5, 5);
    sendButton(dialog->surface(), GDK_BUTTON_RELEASE, 5, 5);
    pump();
    EXPECT_EQ(DialogLayer::shownOver(s), dialog);
    sendButton(*dialog, GDK_BUTTON_PRESS, 3, 3);
    sendButton(*dialog, GDK_BUTTON_RELEASE, 3, 3);
    pump();
    EXPECT_EQ(DialogLayer::shownOver(s), nullptr);
    EXPECT_TRUE(s.qrButton().is_focus());

    // Escape closes it too.
    s.qrButton().clicked();
    ASSERT_TRUE(view.dialog());
    sendKey(view.host->window(), GDK_KEY_Escape);
    pump();
    EXPECT_EQ(DialogLayer::shownOver(s), nullptr);

    // The flag survives tab switches; a new shell starts masked.
    view.shell->select(0);
    view.shell->select(2);
    EXPECT_TRUE(s.revealed());
    EXPECT_EQ(s.numberValue().get_text(), groupDigits(number));
    auto again = view.rig.makeShell();
    EXPECT_FALSE(again->account().revealed());
    EXPECT_EQ(again->account().numberValue().get_text(), "•••• •••• •••• ••••");
  }
}

TEST(AccountScreenTest, WithoutAStoredNumberRecoveryIsOfferedOnlyWithARecoveryEmail) {
  for (const std::string language : {"en", "es"}) {
    SCOPED_TRACE(language);
    AccountView view(language, false);
    view.open();
    AccountScreen& s = view.screen();
    const bool en = language == "en";
    // The constructor erased the stored number, so the session has none, and the number card gives
    // way to the missing text.
    ASSERT_FALSE(view.rig.session().state().accountNumber);
    EXPECT_FALSE(s.showsNumberCard());
    EXPECT_EQ(s.missingText().get_text(),
              en ? "This device doesn't have your account number saved."
                 : "Este dispositivo no tiene guardado tu número de cuenta.");
    // Recovery is offered only once the record has a recovery email.
    EXPECT_FALSE(shown(s.recoverButton()));

    view.edit({{"email", "me@example.com"}});
    ASSERT_TRUE(shown(s.recoverButton()));
    EXPECT_EQ(accessibleName(s.recoverButton()),
              en ? "Recover it by email" : "Recuperarlo por correo");
    saveShot(*view.host, "account-number-missing-" + language, view.rig.clock.get());
    // Pushes /recovery over the shell, so the stack holds two entries and Back returns to the
    // account.
    s.recoverButton().clicked();
    EXPECT_EQ(view.rig.router().state().current().path, "/recovery");
    EXPECT_EQ(view.rig.router().state().stack.size(), 2u);
  }
}

TEST(AccountScreenTest, WithoutTheAccountRecordTheActionsStillWork) {
  AccountView view;
  // Two forced 500 answers to /api/me, so the session ends up signed in with no record at all.
  view.rig.backend.force("/api/me", {{"status", 500}, {"times", 2}});
  view.rig.router();
  ASSERT_TRUE(waitFor([&] { return !view.rig.session().state().loading; }));
  ASSERT_TRUE(view.rig.session().state().authenticated);
  ASSERT_FALSE(view.rig.session().state().me);
  // Built by hand, not through open(), because signIn would fetch the record that this test must
  // not have.
  view.shell = view.rig.makeShell();
  view.host = std::make_unique<Host>(*view.shell, 1280, 720);
  view.shell->select(2);
  pump();
  AccountScreen& s = view.screen();

  // Without a record, the status card and the free plan offer are hidden, but the number card
  // still comes from the stored number.
  EXPECT_FALSE(shown(s.statusCard()));
  EXPECT_FALSE(shown(s.freePlanButton()));
  EXPECT_TRUE(s.showsNumberCard());
  // Not known to be linked: the warning look, and the row opens the linking page.
  EXPECT_EQ(s.recoveryRow().icon().name(), "warning");
  EXPECT_EQ(s.recoveryRow().subtitle().get_text(),
            "No recovery email: if you lose your number, nobody — not even us — can give it back");
  // Without a record there is no device count, so the devices row has no subtitle.
  EXPECT_FALSE(s.devicesRow().hasSubtitle());

  // The top-up page gets the account number in the URL fragment. It comes from the session, not
  // the missing record.
  s.topUpButton().clicked();
  ASSERT_TRUE(waitFor([&] { return !view.rig.opener->opened.empty(); }));
  EXPECT_EQ(view.rig.opener->opened.back(),
            std::string(AppConfig::bffBaseUrl) + "/topup#account=" + view.rig.account.number);
  s.redeemButton().clicked();
  pump();
  EXPECT_TRUE(dynamic_cast<RedeemSheet*>(view.overlay().shownSheet()));
  view.overlay().closeSheet();
  pump();

  // A row without a known linked email opens the linking page.
  s.recoveryRow().activate();
  pump();
  EXPECT_EQ(view.rig.router().state().current().path, "/app/email");
}

TEST(AccountScreenTest, RecoveryEmailRowMenuAndUnlinkConfirmation) {
  AccountView view;
  view.edit({{"email", "me@example.com"}});
  view.open();
  AccountScreen& s = view.screen();
  Router& router = view.rig.router();
  SettingsRow& row = s.recoveryRow();
  // The edit before open() means the sign-in already sees a linked recovery email.
  ASSERT_TRUE(view.rig.session().state().me->hasRecoveryEmail);
  EXPECT_EQ(row.title().get_text(), "Recovery email");
  EXPECT_EQ(row.subtitle().get_text(), "Linked");
  EXPECT_EQ(row.icon().name(), "mark_email_read");
  EXPECT_EQ(row.icon().color(), homeScheme().primary);
  EXPECT_TRUE(shown(s.recoveryMenuButton()));
  EXPECT_EQ(accessibleName(s.recoveryMenuButton()), "Recovery email");
  EXPECT_EQ(accessibleName(s.changeEmailItem()), "Change");
  EXPECT_EQ(accessibleName(s.removeEmailItem()), "Remove");

  // Linked: the row itself does nothing.
  row.activate();
  pump();
  EXPECT_EQ(router.state().current().path, "/app");

  s.changeEmailItem().activate();
  pump();
  EXPECT_EQ(router.state().current().path, "/app/email");
  // Popped so that later checks start again from /app.
  router.pop();

  // Remove asks first; Cancel and a click outside keep the address.
  s.removeEmailItem().activate();
  pump();
  ConfirmDialog& first = view.confirmation();
  EXPECT_EQ(first.title().get_text(), "Remove the recovery email?");
  EXPECT_EQ(
      first.body().get_text(),
      "We also delete our encrypted copy of your number: if you lose it, there will be no way "
      "to recover it.");
  EXPECT_EQ(first.cancelButton().get_label(), "Cancel");
  EXPECT_EQ(first.confirmButton().get_label(), "Remove");
  EXPECT_FALSE(first.options().destructive);
  view.answer(first.cancelButton());
  s.removeEmailItem().activate();
  pump();
  ConfirmDialog& second = view.confirmation();
  // (3, 3) on the dialog lies outside its card. A click there closes it like Cancel, and no
  // request reaches /api/account/email.
  sendButton(second, GDK_BUTTON_PRESS, 3, 3);
  sendButton(second, GDK_BUTTON_RELEASE, 3, 3);
  pump();
  EXPECT_EQ(ConfirmDialog::shownOver(s), nullptr);
  EXPECT_EQ(view.rig.requestCount("/api/account/email"), 0u);

  s.removeEmailItem().activate();
  pump();
  // Confirming sends DELETE. The row then reads from the refreshed record: warning icon in the
  // tertiary colour, no menu button, and no message on success.
  view.answer(view.confirmation().confirmButton());
  ASSERT_TRUE(waitFor([&] { return !view.rig.session().state().me->hasRecoveryEmail; }));
  pump();
  EXPECT_EQ(view.rig.backend.requests("/api/account/email").back()["method"], "DELETE");
  EXPECT_EQ(row.subtitle().get_text(),
            "No recovery email: if you lose your number, nobody — not even us — can give it back");
  EXPECT_EQ(row.icon().name(), "warning");
  EXPECT_EQ(row.icon().color(), homeScheme().tertiary);
  EXPECT_FALSE(shown(s.recoveryMenuButton()));
  EXPECT_FALSE(view.overlay().messageShown());  // nothing is said on success
  // Unlinked again, so the row once more opens the linking page.
  row.activate();
  pump();
  EXPECT_EQ(router.state().current().path, "/app/email");
}

TEST(AccountScreenTest, DevicesAndSplitTunnelRowsWithTheReconnectHintOnlyWhileUp) {
  AccountView view;
  // A limit of 3 devices, so the subtitle reads as a count out of 3.
  view.edit({{"deviceLimit", 3}});
  view.open();
  AccountScreen& s = view.screen();
  Router& router = view.rig.router();
  VpnNotifier& vpn = view.rig.vpn();
  // This device's registration must finish and the record must be fetched again, or the count
  // would miss it. That count is the "1" in "1 of 3 in use".
  ASSERT_TRUE(waitFor([&] { return !view.rig.session().registering(); }));
  runUntilDone(view.rig.session().refresh());
  pump();
  EXPECT_EQ(s.devicesRow().title().get_text(), "Devices");
  EXPECT_EQ(s.devicesRow().subtitle().get_text(), "1 of 3 in use");
  s.devicesRow().activate();
  pump();
  EXPECT_EQ(router.state().current().path, "/app/devices");
  router.pop();

  SettingsRow& split = s.splitTunnelRow();
  EXPECT_EQ(split.title().get_text(), "Split tunneling");
  EXPECT_TRUE(s.splitTunnelSwitch().get_active());
  EXPECT_EQ(split.subtitle().get_text(), "Domains that connect without the VPN");
  // Three domains, one of them turned off, give "2 of 3" in the subtitle.
  for (const char* domain : {"a.example", "b.example", "c.example"})
    runUntilDone(vpn.addSplitTunnelDomain(domain));
  runUntilDone(vpn.setSplitTunnelDomain("b.example", false));
  pump();
  EXPECT_EQ(split.subtitle().get_text(), "On · 2 of 3 domains");

  // Disconnected: the switch stores the choice and says nothing.
  s.splitTunnelSwitch().set_active(false);
  pump();
  EXPECT_FALSE(vpn.state().splitTunnelEnabled);
  EXPECT_EQ(view.rig.keyring->values["split_tunnel_on"], "0");
  EXPECT_EQ(split.subtitle().get_text(), "Off");
  EXPECT_FALSE(view.overlay().messageShown());

  // Up: the hint follows any message already on show.
  runUntilDone(vpn.connect());
  ASSERT_TRUE(waitFor([&] { return vpn.state().stage == VpnStage::connected; }));
  pump();
  {
    // Test time stands still while the messages are read.
    const Millis usual = view.rig.clock->holdLimit();
    view.rig.clock->setHoldLimit(1h);
    TimerHandle hold = view.rig.clock->hold();
    view.overlay().showMessage("Earlier message");
    s.splitTunnelSwitch().set_active(true);
    pump();
    EXPECT_EQ(view.rig.keyring->values["split_tunnel_on"], "1");
    EXPECT_EQ(view.message(), "Earlier message");
    view.rig.clock->setHoldLimit(usual);
  }
  // Once time runs again, the earlier message expires and the queued hint takes its place.
  EXPECT_TRUE(waitFor([&] { return view.message() == "Reconnect to apply the change."; }));

  split.activate();
  pump();
  EXPECT_EQ(router.state().current().path, "/app/split-tunnel");
  router.pop();

  view.setLanguage("es");
  // The subtitle keeps its counts across the language switch and only changes its words.
  EXPECT_EQ(split.subtitle().get_text(), "Activado · 2 de 3 dominios");
  EXPECT_EQ(s.devicesRow().subtitle().get_text(), "1 de 3 en uso");
}

// The block's two rows sit after the split tunnel and before the language, follow the
// controller, store what is flipped (by the switch or by the row's action, as Enter and screen
// readers do), and hint at reconnecting only when the block is turned on under a running tunnel:
// it arms with the next connection, while turning it off ends it at once.
TEST(AccountScreenTest, BlockAndLocalNetworkRowsDriveTheControllerAndHintOnlyWhenTurnedOnWhileUp) {
  AccountView view;
  view.open();
  AccountScreen& s = view.screen();
  VpnNotifier& vpn = view.rig.vpn();
  FakeKeyringStore& keyring = *view.rig.keyring;
  SettingsRow& block = s.blockOutsideRow();
  SettingsRow& lan = s.allowLanRow();
  // Row order in the settings list: split tunnel, block, local network, launch at login.
  EXPECT_EQ(block.get_index(), s.splitTunnelRow().get_index() + 1);
  EXPECT_EQ(lan.get_index(), block.get_index() + 1);
  EXPECT_EQ(s.launchAtLoginRow().get_index(), lan.get_index() + 1);
  EXPECT_EQ(block.title().get_text(), "Block traffic outside the tunnel");
  EXPECT_EQ(block.subtitle().get_text(),
            "Nothing leaves this device outside the VPN from Connect until you disconnect, even "
            "while it reconnects");
  EXPECT_EQ(lan.title().get_text(), "Allow local network");
  EXPECT_EQ(lan.subtitle().get_text(), "Printers, the router's page and other devices nearby");
  EXPECT_EQ(accessibleName(block), "Block traffic outside the tunnel");
  EXPECT_EQ(accessibleName(s.blockOutsideSwitch()), "Block traffic outside the tunnel");
  EXPECT_EQ(accessibleName(s.allowLanSwitch()), "Allow local network");
  // Off and on by default; what the block lets through means nothing without a block.
  EXPECT_FALSE(s.blockOutsideSwitch().get_active());
  EXPECT_TRUE(s.allowLanSwitch().get_active());
  EXPECT_FALSE(lan.is_sensitive());

  // Disconnected: the row's action flips the switch, which stores the choice silently.
  block.activate();
  pump();
  EXPECT_TRUE(s.blockOutsideSwitch().get_active());
  EXPECT_TRUE(vpn.state().blockOutside);
  EXPECT_TRUE(waitFor([&] { return keyring.values["block_outside_tunnel"] == "1"; }));
  EXPECT_TRUE(lan.is_sensitive());
  lan.activate();
  pump();
  EXPECT_FALSE(vpn.state().allowLan);
  EXPECT_TRUE(waitFor([&] { return keyring.values["allow_local_network"] == "0"; }));
  s.allowLanSwitch().set_active(true);
  pump();
  EXPECT_TRUE(waitFor([&] { return keyring.values["allow_local_network"] == "1"; }));
  EXPECT_FALSE(view.overlay().messageShown());

  // A change made elsewhere shows here.
  runUntilDone(vpn.setAllowLan(false));
  pump();
  EXPECT_FALSE(s.allowLanSwitch().get_active());

  // Up, with the block armed: turning it off ends it at once, so nothing is said; turning it
  // on again waits for the next connection, and the hint says so.
  runUntilDone(vpn.connect());
  ASSERT_TRUE(waitFor([&] { return vpn.state().stage == VpnStage::connected; }));
  ASSERT_EQ(vpn.state().block, BlockState::armed);
  EXPECT_FALSE(view.rig.guard->armed.back().allowLan);
  pump();
  {
    const Millis usual = view.rig.clock->holdLimit();
    view.rig.clock->setHoldLimit(1h);
    TimerHandle hold = view.rig.clock->hold();
    // Held time, as in the split tunnel test. Turning the block off disarms the guard at once and
    // says nothing. Turning it on again leaves the state off until the next connection and shows
    // the hint.
    s.blockOutsideSwitch().set_active(false);
    pump();
    EXPECT_EQ(vpn.state().block, BlockState::off);
    EXPECT_FALSE(view.rig.guard->isArmed());
    EXPECT_FALSE(lan.is_sensitive());
    EXPECT_FALSE(view.overlay().messageShown());
    s.blockOutsideSwitch().set_active(true);
    pump();
    EXPECT_EQ(view.message(), "Reconnect to apply the change.");
    EXPECT_EQ(vpn.state().block, BlockState::off);
    view.rig.clock->setHoldLimit(usual);
  }
  EXPECT_TRUE(waitFor([&] { return keyring.values["block_outside_tunnel"] == "1"; }));
  runUntilDone(vpn.setAllowLan(true));
  pump();
  EXPECT_TRUE(s.allowLanSwitch().get_active());

  // The rows as a person sees them, the whole settings card scrolled into view.
  auto showRows = [&] {
    int x = 0, y = 0;
    ASSERT_TRUE(waitFor([&] { return block.get_allocated_height() > 1; }));
    block.translate_coordinates(s.scroller(), 0, 0, x, y);
    auto adjustment = s.scroller().get_vadjustment();
    adjustment->set_value(adjustment->get_value() + y - 230);
    pump();
  };
  showRows();
  saveShot(*view.host, "account-kill-switch-en", view.rig.clock.get());

  view.setLanguage("es");
  EXPECT_EQ(block.title().get_text(), "Bloquear el tráfico fuera del túnel");
  EXPECT_EQ(block.subtitle().get_text(),
            "Nada sale de este dispositivo fuera de la VPN desde que conectas hasta que "
            "desconectas, ni siquiera mientras se reconecta");
  EXPECT_EQ(lan.title().get_text(), "Permitir la red local");
  EXPECT_EQ(lan.subtitle().get_text(),
            "Impresoras, la página del router y otros dispositivos cercanos");
  EXPECT_EQ(accessibleName(s.blockOutsideSwitch()), "Bloquear el tráfico fuera del túnel");
  EXPECT_EQ(accessibleName(s.allowLanSwitch()), "Permitir la red local");
  showRows();
  saveShot(*view.host, "account-kill-switch-es", view.rig.clock.get());
}

// The start-up rows follow the block's, both off by default: flipping one (by the switch or by
// the row's action, as Enter and screen readers do) stores it, and "Launch at login" keeps the
// autostart entry in step.
TEST(AccountScreenTest, StartUpRowsStoreTheChoiceAndKeepTheAutostartEntry) {
  AccountView view;
  view.open();
  AccountScreen& s = view.screen();
  FakeKeyringStore& keyring = *view.rig.keyring;
  SettingsRow& login = s.launchAtLoginRow();
  SettingsRow& start = s.connectOnStartRow();
  EXPECT_EQ(login.get_index(), s.allowLanRow().get_index() + 1);
  EXPECT_EQ(start.get_index(), login.get_index() + 1);
  EXPECT_EQ(s.languageRow().get_index(), start.get_index() + 1);
  EXPECT_EQ(login.title().get_text(), "Launch at login");
  EXPECT_EQ(login.subtitle().get_text(), "Starts quietly in the tray");
  EXPECT_EQ(start.title().get_text(), "Connect when Kivaro starts");
  EXPECT_EQ(accessibleName(login), "Launch at login");
  EXPECT_EQ(accessibleName(s.launchAtLoginSwitch()), "Launch at login");
  EXPECT_EQ(accessibleName(s.connectOnStartSwitch()), "Connect when Kivaro starts");
  EXPECT_TRUE(login.accessibleHasAction());
  EXPECT_TRUE(start.accessibleHasAction());
  EXPECT_FALSE(s.launchAtLoginSwitch().get_active());
  EXPECT_FALSE(s.connectOnStartSwitch().get_active());

  // The autostart entry sits under the rig's temporary config home, so the test never touches the
  // user's real one.
  const std::filesystem::path entry =
      view.rig.configHome.path() / ".config/autostart/com.kivarovpn.kivaro.desktop";
  // Activating the row turns the switch on, stores "1", and writes an entry that starts the
  // bundled binary with --hidden. Both the path and the argument are quoted.
  login.activate();
  pump();
  EXPECT_TRUE(s.launchAtLoginSwitch().get_active());
  EXPECT_TRUE(waitFor([&] { return keyring.values["launch_at_login"] == "1"; }));
  EXPECT_NE(readFile(entry).find("Exec=\"/opt/kivaro/bundle/kivaro\" \"--hidden\"\n"),
            std::string::npos);
  s.connectOnStartSwitch().set_active(true);
  pump();
  EXPECT_TRUE(waitFor([&] { return keyring.values["connect_on_start"] == "1"; }));
  EXPECT_FALSE(view.overlay().messageShown());

  // The rows as a person sees them, the settings card scrolled into view.
  auto showRows = [&] {
    int x = 0, y = 0;
    ASSERT_TRUE(waitFor([&] { return login.get_allocated_height() > 1; }));
    login.translate_coordinates(s.scroller(), 0, 0, x, y);
    auto adjustment = s.scroller().get_vadjustment();
    adjustment->set_value(adjustment->get_value() + y - 300);
    pump();
  };
  showRows();
  saveShot(*view.host, "account-start-up-en", view.rig.clock.get());

  view.setLanguage("es");
  EXPECT_EQ(login.title().get_text(), "Abrir al iniciar sesión");
  EXPECT_EQ(start.title().get_text(), "Conectar cuando Kivaro se inicie");
  EXPECT_EQ(accessibleName(s.launchAtLoginSwitch()), "Abrir al iniciar sesión");
  showRows();
  saveShot(*view.host, "account-start-up-es", view.rig.clock.get());

  // Off removes the entry: no desktop starts a disabled one by mistake.
  s.launchAtLoginSwitch().set_active(false);
  pump();
  EXPECT_TRUE(waitFor([&] { return keyring.values["launch_at_login"] == "0"; }));
  EXPECT_FALSE(std::filesystem::exists(entry));
  // The switch was turned on above, so activating the row turns it back off.
  start.activate();
  pump();
  EXPECT_TRUE(waitFor([&] { return keyring.values["connect_on_start"] == "0"; }));
}

TEST(AccountScreenTest, LanguageDialogSwitchesEveryTextAndStoresTheChoice) {
  AccountView view("en");
  // Two days before kNow is noon local on March 3. The Spanish status checked after the switch
  // names that date.
  view.edit({{"status", "EXPIRED"}, {"expireAt", iso(kNow - 24h * 2)}});
  view.open();
  AccountScreen& s = view.screen();
  LocaleController& locale = view.rig.start().locale;
  SettingsRow& row = s.languageRow();
  EXPECT_EQ(row.title().get_text(), "Language");
  EXPECT_EQ(row.subtitle().get_text(), "English");

  // Activates the row and waits for the dialog. The dynamic_cast to a reference throws
  // std::bad_cast if the layer holds any other content.
  auto open = [&]() -> LanguageDialogContent& {
    row.activate();
    DialogLayer* dialog = view.dialog();
    if (!dialog) throw std::runtime_error("no language dialog");
    return dynamic_cast<LanguageDialogContent&>(dialog->content());
  };
  LanguageDialogContent& dialog = open();
  EXPECT_EQ(dialog.title().get_text(), "Language");
  // The option order is system default, Spanish, English. Index 2 is checked and focused because
  // the view was built with the "en" override.
  const char* names[3] = {"System default", "Español", "English"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(dialog.optionText(i), names[i]);
    EXPECT_EQ(accessibleName(dialog.option(i)), names[i]);
    EXPECT_EQ(dialog.checked(i), i == 2);
  }
  EXPECT_TRUE(dialog.option(2).is_focus());
  saveShot(*view.host, "account-language-dialog-en", view.rig.clock.get());

  // Escape changes nothing.
  sendKey(view.host->window(), GDK_KEY_Escape);
  pump();
  EXPECT_EQ(DialogLayer::shownOver(s), nullptr);
  EXPECT_EQ(locale.state().override, "en");

  // Picking an option closes the dialog, sets the override, and stores it in the keyring. The
  // stored value is written later, so it is waited for.
  open().option(1).clicked();
  pump();
  EXPECT_EQ(DialogLayer::shownOver(s), nullptr);
  EXPECT_EQ(locale.state().override, "es");
  ASSERT_TRUE(waitFor([&] { return view.rig.keyring->values["locale_override"] == "es"; }));
  // Every text on the screen follows at once.
  EXPECT_EQ(s.title().get_text(), "Cuenta");
  EXPECT_EQ(s.numberLabel().get_text(), "Número de cuenta");
  EXPECT_EQ(s.statusTile().label().get_text(), "Estado");
  EXPECT_EQ(s.statusTile().value().get_text(), "Expirada desde el 3 de marzo de 2030");
  EXPECT_EQ(accessibleName(s.topUpButton()), "Recargar");
  EXPECT_EQ(accessibleName(s.redeemButton()), "Canjear código");
  EXPECT_EQ(accessibleName(s.freePlanButton()), "Consigue 1 GB gratis con Telegram");
  EXPECT_EQ(s.recoveryRow().title().get_text(), "Correo de recuperación");
  EXPECT_EQ(s.devicesRow().title().get_text(), "Dispositivos");
  EXPECT_EQ(s.splitTunnelRow().title().get_text(), "Túnel dividido");
  EXPECT_EQ(s.splitTunnelRow().subtitle().get_text(), "Dominios que se conectan sin VPN");
  EXPECT_EQ(row.title().get_text(), "Idioma");
  EXPECT_EQ(row.subtitle().get_text(), "Español");
  EXPECT_EQ(s.aboutHeading().get_text(), "Acerca de");
  EXPECT_EQ(s.channelRow().title().get_text(), "Canal de Telegram");
  EXPECT_EQ(s.channelRow().subtitle().get_text(),
            "Anuncios de versiones nuevas y avisos del servicio.");
  EXPECT_EQ(s.websiteRow().title().get_text(), "Sitio web");
  EXPECT_EQ(s.privacyRow().title().get_text(), "Política de privacidad");
  EXPECT_EQ(s.termsRow().title().get_text(), "Términos de servicio");
  EXPECT_EQ(s.versionTile().label().get_text(), "Versión");
  EXPECT_EQ(accessibleName(s.signOutButton()), "Cerrar sesión");
  EXPECT_EQ(accessibleName(s.deleteButton()), "Eliminar cuenta");
  EXPECT_EQ(view.shell->destinationLabel(2).get_text(), "Cuenta");

  LanguageDialogContent& spanish = open();
  EXPECT_EQ(spanish.title().get_text(), "Idioma");
  EXPECT_EQ(spanish.optionText(0), "Sistema");
  EXPECT_TRUE(spanish.checked(1));
  saveShot(*view.host, "account-language-dialog-es", view.rig.clock.get());

  // System default clears the override: the texts follow the desktop's language again.
  spanish.option(0).clicked();
  pump();
  EXPECT_FALSE(locale.state().override);
  ASSERT_TRUE(waitFor([&] { return !view.rig.keyring->values.count("locale_override"); }));
  const std::string system = locale.state().systemLanguage;
  EXPECT_EQ(s.title().get_text(), system == "es" ? "Cuenta" : "Account");
  EXPECT_EQ(row.subtitle().get_text(), system == "es" ? "Sistema" : "System default");
  EXPECT_TRUE(open().checked(0));
}

TEST(AccountScreenTest, AboutLinksOpenInTheBrowserEachWithItsOwnFailureMessage) {
  for (const std::string language : {"en", "es"}) {
    SCOPED_TRACE(language);
    AccountView view(language);
    view.open();
    AccountScreen& s = view.screen();
    RecordingUrlOpener& opener = *view.rig.opener;
    const bool en = language == "en";
    // Spanish pages live under /es of the same base URL, so every link except the channel changes
    // with the language.
    const std::string site = std::string(AppConfig::bffBaseUrl) + (en ? "" : "/es");
    struct Case {
      std::function<void()> press;
      std::string uri;
      std::string failure;
    };
    // The top-up button and the channel row each have their own failure message. The three site
    // links share one.
    const std::vector<Case> cases = {
        {[&] { s.topUpButton().clicked(); }, site + "/topup#account=" + view.rig.account.number,
         en ? "Couldn't open the browser." : "No se pudo abrir el navegador."},
        {[&] { s.channelRow().activate(); }, telegramChannelUri(),
         en ? "Couldn't open the channel." : "No se pudo abrir el canal."},
        {[&] { s.websiteRow().activate(); }, site,
         en ? "Couldn't open the link." : "No se pudo abrir el enlace."},
        {[&] { s.privacyRow().activate(); }, site + "/privacy",
         en ? "Couldn't open the link." : "No se pudo abrir el enlace."},
        {[&] { s.termsRow().activate(); }, site + "/terms",
         en ? "Couldn't open the link." : "No se pudo abrir el enlace."},
    };
    // Each case runs three opener modes in turn: opened (no message), refused (the row's message),
    // and failing outright (the URL is still recorded, but no message shows).
    for (const Case& c : cases) {
      SCOPED_TRACE(c.uri);
      // Opened: nothing to say.
      opener.answer = true;
      opener.fails = false;
      // Cleared before each press, so the wait sees only this press's URL. The old message is
      // hidden so the silence can be checked.
      opener.opened.clear();
      view.overlay().hideMessage();
      c.press();
      ASSERT_TRUE(waitFor([&] { return !opener.opened.empty(); }));
      pump();
      EXPECT_EQ(opener.opened, std::vector<std::string>{c.uri});
      EXPECT_FALSE(view.overlay().messageShown());
      // Not opened: the row's own message.
      opener.answer = false;
      // opened is not cleared here, so the wait is on the message instead.
      c.press();
      ASSERT_TRUE(waitFor([&] { return view.overlay().messageShown(); }));
      EXPECT_EQ(view.message(), c.failure);
      // An opener that fails instead of answering: no message.
      view.overlay().hideMessage();
      opener.fails = true;
      opener.opened.clear();
      c.press();
      ASSERT_TRUE(waitFor([&] { return !opener.opened.empty(); }));
      pump();
      EXPECT_FALSE(view.overlay().messageShown());
    }
  }
}

TEST(AccountScreenTest, VersionRowAppearsLastInAboutOnceTheVersionIsKnown) {
  AccountView view;
  view.rig.signIn();
  Latch known;
  // The provider's coroutine stays suspended on the latch, so the version is unknown until
  // known.set().
  AsyncValueProvider<std::string> version([&known]() -> Task<std::string> {
    co_await known.wait();
    co_return "2.4.0 (240)";
  });
  AppContext& c = view.rig.start();
  OverlayHost host(c.clock(), homeScheme());
  // The screen is built directly with this version provider instead of the shell's. The function
  // argument is a no-op.
  AccountScreen screen(AccountScreenServices{c.session, c.vpn, c.locale, c.clock(), c.urlOpener(),
                                             [](const std::string&) {}, version, c.startup},
                       homeScheme());
  host.setContent(screen);
  Host window(host, 1280, 720);
  // While the version is unknown, the row stays hidden.
  EXPECT_FALSE(shown(screen.versionRow()));
  known.set();
  pump();
  ASSERT_TRUE(shown(screen.versionRow()));
  EXPECT_EQ(screen.versionTile().label().get_text(), "Version");
  EXPECT_EQ(screen.versionTile().value().get_text(), "2.4.0 (240)");
  // The row only shows the version. It cannot be activated, and it is the last child of its list
  // box.
  EXPECT_FALSE(screen.versionRow().get_activatable());
  auto rows = dynamic_cast<Gtk::ListBox*>(screen.versionRow().get_parent())->get_children();
  EXPECT_EQ(rows.back(), &screen.versionRow());
}

namespace {

// The whole app on the signed-in account, showing the shell with its Account tab.
struct AppView {
  // view is constructed first with the language, then signed in. The app is started on its rig and
  // put in a window. The router's first screen must be the shell, or the constructor throws.
  explicit AppView(const std::string& language) : view(language) {
    view.rig.signIn();
    app = std::make_unique<KivaroApp>(view.rig.start());
    host = std::make_unique<Host>(*app, 1280, 720);
    pump();
    shell = dynamic_cast<MainShell*>(app->routerView().currentScreen());
    if (!shell) throw std::runtime_error("the shell is not shown");
    shell->select(2);
    pump();
  }
  AccountScreen& screen() { return shell->account(); }
  std::string path() { return app->routerView().shownPath(); }
  // Connects and waits until the tunnel is up, asserting on the way.
  void connect() {
    runUntilDone(view.rig.vpn().connect());
    ASSERT_TRUE(waitFor([&] { return view.rig.vpn().state().stage == VpnStage::connected; }));
    pump();
  }

  // Declared first, so it outlives the app and the window built on its rig. host is destroyed
  // before app.
  AccountView view;
  std::unique_ptr<KivaroApp> app;
  std::unique_ptr<Host> host;
  MainShell* shell = nullptr;
};

}  // namespace

TEST(AccountScreenTest, SignOutAsksFirstThenForgetsTheAccountAndLandsOnWelcome) {
  for (const std::string language : {"en", "es"}) {
    SCOPED_TRACE(language);
    AppView app(language);
    HomeRig& rig = app.view.rig;
    const bool en = language == "en";
    app.connect();
    // Read while signed in, so the test can check later that sign-out leaves the device id alone.
    const std::string deviceId = rig.keyring->values["kivaro_device_id"];
    ASSERT_FALSE(deviceId.empty());

    app.screen().signOutButton().clicked();
    pump();
    ConfirmDialog* dialog = ConfirmDialog::shownOver(app.screen());
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->title().get_text(), en ? "Sign out?" : "¿Cerrar sesión?");
    EXPECT_EQ(dialog->body().get_text(),
              en ? "This device will forget your account number. Make sure you have it saved: "
                   "it's the only way back in."
                 : "Este dispositivo olvidará tu número de cuenta. Asegúrate de tenerlo guardado: "
                   "es la única forma de volver a entrar.");
    EXPECT_EQ(dialog->cancelButton().get_label(), en ? "Cancel" : "Cancelar");
    EXPECT_EQ(dialog->confirmButton().get_label(), en ? "Sign out" : "Cerrar sesión");
    EXPECT_FALSE(dialog->options().destructive);
    saveShot(*app.host, "account-sign-out-confirm-" + language, rig.clock.get());

    // A click outside: nothing happens.
    sendButton(*dialog, GDK_BUTTON_PRESS, 3, 3);
    sendButton(*dialog, GDK_BUTTON_RELEASE, 3, 3);
    pump();
    EXPECT_EQ(ConfirmDialog::shownOver(app.screen()), nullptr);
    EXPECT_TRUE(rig.session().state().authenticated);
    EXPECT_EQ(rig.vpn().state().stage, VpnStage::connected);

    app.screen().signOutButton().clicked();
    pump();
    // Confirming stops the tunnel once, clears the session and the stored number (but not the
    // device id), and lands on welcome with no back control.
    ConfirmDialog::shownOver(app.screen())->confirmButton().clicked();
    ASSERT_TRUE(waitFor([&] { return app.path() == "/welcome"; }));
    EXPECT_FALSE(rig.session().state().authenticated);
    EXPECT_EQ(rig.engine->stops, 1);  // the tunnel came down first
    EXPECT_EQ(rig.vpn().state().stage, VpnStage::disconnected);
    EXPECT_FALSE(rig.keyring->values.count("kivaro_session"));
    EXPECT_FALSE(rig.keyring->values.count("kivaro_account_number"));
    EXPECT_EQ(rig.keyring->values["kivaro_device_id"], deviceId);
    EXPECT_FALSE(app.app->routerView().hasBackControl());
    // Only the token is forgotten: the account still exists at the backend.
    for (const auto& r : rig.backend.requests("/api/account")) EXPECT_NE(r["method"], "DELETE");
  }
}

TEST(AccountScreenTest, DeletionAsksInTheDestructiveStyleAndARefusalKeepsTheUserSignedIn) {
  for (const std::string language : {"en", "es"}) {
    SCOPED_TRACE(language);
    AppView app(language);
    HomeRig& rig = app.view.rig;
    const bool en = language == "en";
    app.connect();

    // Refused by the backend: still signed in, the tunnel already down, the failure said.
    rig.backend.force("/api/account", {{"method", "DELETE"}, {"status", 500}});
    app.screen().deleteButton().clicked();
    pump();
    ConfirmDialog* dialog = ConfirmDialog::shownOver(app.screen());
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->title().get_text(), en ? "Delete your account?" : "¿Eliminar tu cuenta?");
    EXPECT_EQ(dialog->body().get_text(),
              en ? "Everything is erased immediately: the number, the time left, the recovery "
                   "email, and the usage counters. This cannot be undone. If your free plan is "
                   "running, its 30 days stay with your Telegram account — a new account can't "
                   "claim it again until they end."
                 : "Se borra todo de inmediato: el número, el tiempo restante, el correo de "
                   "recuperación y los contadores de uso. No se puede deshacer. Si tienes el plan "
                   "gratis en curso, sus 30 días quedan atados a tu cuenta de Telegram: una "
                   "cuenta nueva no podrá reclamarlo hasta que terminen.");
    EXPECT_EQ(dialog->confirmButton().get_label(), en ? "Delete forever" : "Eliminar para siempre");
    EXPECT_TRUE(dialog->options().destructive);
    saveShot(*app.host, "account-delete-confirm-" + language, rig.clock.get());
    dialog->confirmButton().clicked();
    // Waits for both: the shell back at /app and a message on show.
    ASSERT_TRUE(waitFor([&] {
      return app.app->routerView().shownPath() == "/app" &&
             OverlayHost::of(app.screen())->messageShown();
    }));
    EXPECT_EQ(
        OverlayHost::of(app.screen())->messageText(),
        en ? "Something went wrong. Please try again." : "Algo salió mal. Inténtalo de nuevo.");
    EXPECT_TRUE(rig.session().state().authenticated);
    EXPECT_EQ(rig.vpn().state().stage, VpnStage::disconnected);
    EXPECT_EQ(rig.engine->stops, 1);
    EXPECT_TRUE(rig.keyring->values.count("kivaro_session"));
    EXPECT_TRUE(app.screen().deleteButton().get_sensitive());

    // Accepted: the account is gone at the backend and here.
    app.screen().deleteButton().clicked();
    pump();
    ConfirmDialog::shownOver(app.screen())->confirmButton().clicked();
    ASSERT_TRUE(waitFor([&] { return app.path() == "/welcome"; }));
    EXPECT_FALSE(rig.session().state().authenticated);
    EXPECT_FALSE(rig.keyring->values.count("kivaro_session"));
    EXPECT_FALSE(rig.keyring->values.count("kivaro_account_number"));
    EXPECT_EQ(rig.backend.requests("/api/account").back()["status"], 204);
    auto accounts = rig.backend.control("GET", "accounts")["accounts"];
    for (const auto& a : accounts) EXPECT_NE(a["number"], rig.account.number);
  }
}
