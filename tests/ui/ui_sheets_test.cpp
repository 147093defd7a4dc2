/*
 * Tests the two sheets an expired account opens from its home screen: the prepaid-code redeem
 * sheet and the free-plan claim with its waiting sheet. ExpiredHome signs in with "EXPIRED" and
 * builds the shell and an offscreen host. Its openRedeem clicks the home button and takes the
 * sheet from the overlay, throwing when that sheet is not a RedeemSheet. The redeem tests cover
 * how the typed code is reshaped, the Enter guard, each failure's text, a single request while one
 * is in flight, and three ways to close. The free-plan tests move the fake clock through polls to
 * the done and timed-out phases, cancel, and claim failures that only show a message.
 */
#include <gtest/gtest.h>

#include <atk/atk.h>

#include "screens/home.h"
#include "screens/main_shell.h"
#include "support/held_answer.h"
#include "ui/ui_home_rig.h"
#include "widgets/free_plan_sheet.h"
#include "widgets/redeem_sheet.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;

namespace {

// Visible and mapped both, so a widget whose parent is hidden does not count as shown.
bool shown(Gtk::Widget& w) {
  return w.get_visible() && w.get_mapped();
}

// An expired account's home screen in the shell, ready to open the sheets.
struct ExpiredHome {
  explicit ExpiredHome(const std::string& language) : rig(language, "EXPIRED") {
    rig.signIn();
    shell = rig.makeShell();
    host = std::make_unique<Host>(*shell, 1280, 720);
  }
  HomeScreen& home() { return shell->home(); }
  OverlayHost& overlay() { return shell->overlay(); }

  RedeemSheet& openRedeem() {
    home().redeemButton().clicked();
    pump();
    // dynamic_cast gives null when no sheet or another kind of sheet is shown. Throwing turns that
    // into a test error instead of a null dereference.
    auto* sheet = dynamic_cast<RedeemSheet*>(overlay().shownSheet());
    if (!sheet) throw std::runtime_error("no redeem sheet");
    return *sheet;
  }
  // Null until the wait sheet is shown, so tests poll it through waitFor.
  FreePlanWaitSheet* waitSheet() {
    return dynamic_cast<FreePlanWaitSheet*>(overlay().shownSheet());
  }
  // Types one character at a time at the end of the field, as a keyboard would.
  static void type(Gtk::Entry& field, const std::string& text) {
    // Each character is inserted at the current end, so the field's insert handling sees them one
    // at a time. This lets the field upper-case and group the text as it arrives.
    for (char ch : text) {
      int pos = field.get_text_length();
      field.insert_text(std::string(1, ch), 1, pos);
    }
  }

  HomeRig rig;
  std::unique_ptr<MainShell> shell;
  std::unique_ptr<Host> host;
};

std::string lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string bare(std::string s) {
  // Drops every dash, so a code "XXXX-XXXX-XXXX-XXXX" becomes 16 characters.
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  return s;
}

}  // namespace

// ---- Redeem sheet --------------------------------------------------------------------------

TEST(RedeemSheetTest, ALowerCaseCodeIsSentGroupedAndAddsMonths) {
  struct Case {
    std::string language;
    int months;
    std::string message;
  };
  // Pairs cover both singular and plural: 1 gives "month"/"mes agregado", while 3 and 6 give
  // "months"/"meses agregados".
  const Case cases[] = {{"en", 3, "3 months added to your account"},
                        {"en", 1, "1 month added to your account"},
                        {"es", 1, "1 mes agregado a tu cuenta"},
                        {"es", 6, "6 meses agregados a tu cuenta"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language + " " + std::to_string(c.months));
    ExpiredHome view(c.language);
    std::string code = view.rig.backend.addPrepaidCode(c.months);  // "XXXX-XXXX-XXXX-XXXX"
    RedeemSheet& sheet = view.openRedeem();
    EXPECT_EQ(sheet.title().get_text(),
              c.language == "en" ? "Redeem prepaid code" : "Canjear código prepagado");
    EXPECT_EQ(sheet.field().get_placeholder_text(), "XXXX-XXXX-XXXX-XXXX");
    EXPECT_TRUE(sheet.field().is_focus());
    EXPECT_FALSE(sheet.button().is_sensitive());

    // The user types the code lower-cased and without dashes; the field must give back the dashed
    // upper-case code.
    std::string typed = lower(bare(code));
    ExpiredHome::type(sheet.field(), typed.substr(0, 15));
    EXPECT_FALSE(sheet.button().is_sensitive());  // 15 characters
    ExpiredHome::type(sheet.field(), typed.substr(15));
    // 16 typed characters plus 3 inserted dashes give 19, and the cursor ends at 19, after the
    // last group.
    EXPECT_EQ(sheet.field().get_text(), code);
    pump();
    EXPECT_EQ(sheet.field().get_position(), 19);
    EXPECT_TRUE(sheet.button().is_sensitive());
    if (c.months == 3 || c.months == 6)
      saveShot(*view.host, "redeem-sheet-" + c.language, view.rig.clock.get());

    sheet.field().activate();  // Enter
    // Busy, progress and a disabled button all hold straight after Enter, before any reply.
    EXPECT_TRUE(sheet.busy());
    EXPECT_TRUE(sheet.showsProgress());
    EXPECT_FALSE(sheet.button().is_sensitive());
    // Success closes the sheet. Exactly one request carries the grouped upper-case code, not the
    // lower-case text that was typed.
    ASSERT_TRUE(waitFor([&] { return !view.overlay().sheetShown(); }));
    auto sent = view.rig.backend.requests("/api/redeem");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["json"]["code"], code);
    // The message outlives the sheet, and the screen follows the account.
    EXPECT_TRUE(view.overlay().messageShown());
    EXPECT_EQ(view.overlay().messageText(), c.message);
    pump();
    // After a pump, the home screen drops its expired state because the reply's account is
    // entitled.
    EXPECT_FALSE(view.home().showsExpired());
  }
}

TEST(RedeemSheetTest, ZeroMonthsUsesThePluralText) {
  ExpiredHome view("en");
  Json me = {{"status", "ACTIVE"}, {"expireAt", "2027-01-01T00:00:00Z"}};
  // The forced reply reports 0 months with an active account. 0 takes the plural "months" rather
  // than the singular.
  view.rig.backend.force("/api/redeem", {{"status", 200}, {"body", {{"months", 0}, {"me", me}}}});
  RedeemSheet& sheet = view.openRedeem();
  // Any 16 letters or digits enable the button; the forced reply means the code's validity does
  // not matter here.
  ExpiredHome::type(sheet.field(), "abcd1234abcd1234");
  sheet.button().clicked();
  ASSERT_TRUE(waitFor([&] { return !view.overlay().sheetShown(); }));
  EXPECT_EQ(view.overlay().messageText(), "0 months added to your account");
}

TEST(RedeemSheetTest, EachFailureStaysOpenWithItsTextUnderTheFieldAndTheCodeKept) {
  struct Case {
    const char* name;
    Json answer;  // forced answer of /api/redeem; null: a real redemption of a used code
    std::string en, es;
  };
  const std::vector<Case> cases = {
      {"invalid",
       {{"status", 400}, {"body", {{"error", "invalid_code"}}}},
       "Invalid code. Check it was typed correctly.",
       "Código no válido. Revisa que esté bien escrito."},
      {"used", nullptr, "This code was already redeemed.", "Este código ya fue canjeado."},
      {"disabled",
       {{"status", 403}, {"body", {{"error", "account_disabled"}}}},
       "Your account is disabled. Write to us.",
       "Tu cuenta está deshabilitada. Escríbenos."},
      {"throttled",
       {{"status", 429}, {"body", {{"retryAfterSec", 30}}}},
       "Wait 30s and try again.",
       "Espera 30 s e inténtalo de nuevo."},
      {"server error",
       {{"status", 500}, {"body", {{"error", "boom"}}}},
       "Something went wrong. Please try again.",
       "Algo salió mal. Inténtalo de nuevo."},
      {"dropped",
       {{"drop", true}},
       "Something went wrong. Please try again.",
       "Algo salió mal. Inténtalo de nuevo."},
  };
  for (const std::string language : {"en", "es"}) {
    // One sheet per language is reused across all cases, so each case also shows the sheet
    // recovers from the previous case's error.
    ExpiredHome view(language);
    RedeemSheet& sheet = view.openRedeem();
    for (const Case& c : cases) {
      SCOPED_TRACE(language + " " + c.name);
      std::string code;
      // For "used", the code is redeemed once straight through the backend; the sheet's attempt
      // then meets an already redeemed code. The ASSERT makes sure that first redemption really
      // succeeded.
      if (c.answer.is_null()) {
        code = view.rig.backend.addPrepaidCode(1);
        Json body = {{"code", code}};
        auto first = view.rig.backend.send("POST", "/api/redeem", body,
                                           DevBackendProcess::authHeaders(view.rig.account, {}));
        ASSERT_EQ(first.status, 200) << first.body;
      } else {
        // A well-formed code, so only the forced reply decides the outcome.
        code = "ABCD-EFGH-2345-6789";
        view.rig.backend.force("/api/redeem", c.answer);
      }
      sheet.field().set_text(code);
      sheet.submit();
      // Once busy ends, the sheet stays open with the localized error, the same code and an
      // enabled button. No overlay message is shown.
      ASSERT_TRUE(waitFor([&] { return !sheet.busy(); }));
      pump();
      EXPECT_TRUE(view.overlay().sheetShown());
      EXPECT_TRUE(shown(sheet.error()));
      EXPECT_EQ(sheet.error().get_text(), language == "en" ? c.en : c.es);
      EXPECT_EQ(sheet.field().get_text(), code);
      EXPECT_TRUE(sheet.button().is_sensitive());
      EXPECT_FALSE(view.overlay().messageShown());
      if (std::string(c.name) == "invalid")
        saveShot(*view.host, "redeem-sheet-error-" + language, view.rig.clock.get());
      // Editing keeps the text under the field until the next attempt.
      sheet.field().set_text(code.substr(0, 4));
      EXPECT_EQ(sheet.error().get_text(), language == "en" ? c.en : c.es);
    }
  }
}

TEST(RedeemSheetTest, EnterWhileARedemptionIsUnderWaySendsNothingMore) {
  ExpiredHome view("en");
  std::string code = view.rig.backend.addPrepaidCode(2);
  // HeldAnswer keeps /api/redeem unanswered until release(), so the second Enter and the click
  // below happen while the first request is still in flight.
  HeldAnswer redeem(view.rig.backend, *view.rig.clock, "/api/redeem");
  RedeemSheet& sheet = view.openRedeem();
  sheet.field().set_text(code);
  sheet.field().activate();
  ASSERT_TRUE(redeem.arrived());
  sheet.field().activate();
  sheet.button().clicked();
  pump();
  redeem.release();
  ASSERT_TRUE(waitFor([&] { return !view.overlay().sheetShown(); }));
  // Only the first submission reached the backend, and its 2-month reply gives the message.
  EXPECT_EQ(view.rig.backend.requests("/api/redeem").size(), 1u);
  EXPECT_EQ(view.overlay().messageText(), "2 months added to your account");
}

TEST(RedeemSheetTest, ShortCodesAreNotSubmittedByEnter) {
  ExpiredHome view("en");
  RedeemSheet& sheet = view.openRedeem();
  // Only letters and digits are kept, upper-cased and grouped by four: "AB-cd/12 34" becomes
  // "ABCD-1234". These 8 characters are too short, so Enter neither sets busy nor sends anything.
  ExpiredHome::type(sheet.field(), "AB-cd/12 34");
  EXPECT_EQ(sheet.field().get_text(), "ABCD-1234");
  sheet.field().activate();
  EXPECT_FALSE(sheet.busy());
  pump();
  EXPECT_TRUE(view.rig.backend.requests("/api/redeem").empty());
}

TEST(RedeemSheetTest, ScrimClickEscapeAndDragDownCloseTheSheet) {
  ExpiredHome view("en");
  {
    view.openRedeem();
    SheetLayer* layer = view.overlay().sheetLayer();
    ASSERT_TRUE(layer);
    // A press and release on the scrim close the sheet at once, before any pump.
    sendButton(layer->scrim(), GDK_BUTTON_PRESS, 10, 10);
    sendButton(layer->scrim(), GDK_BUTTON_RELEASE, 10, 10);
    EXPECT_FALSE(view.overlay().sheetShown());
    pump();
  }
  {
    RedeemSheet& sheet = view.openRedeem();
    ASSERT_TRUE(sheet.field().is_focus());
    // Escape closes the sheet even while the entry has the focus.
    pressKey(GTK_WIDGET(view.host->window().gobj()), GDK_KEY_Escape);
    EXPECT_FALSE(view.overlay().sheetShown());
    pump();
  }
  {
    view.openRedeem();
    pumpFor(50ms);  // laid out
    SheetLayer* layer = view.overlay().sheetLayer();
    // Checks that the panel has a real height before the drag is tried.
    ASSERT_GT(layer->panel().get_allocated_height(), 100);
    // From 500 to 520 the offset is 20, and releasing there snaps the panel back to 0 with the
    // sheet open. A drag from 500 to 700 closes it.
    layer->dragBegin(500);
    layer->dragMove(520);
    EXPECT_EQ(layer->dragOffset(), 20);
    layer->dragEnd();  // not far enough: back in place
    EXPECT_TRUE(view.overlay().sheetShown());
    EXPECT_EQ(layer->dragOffset(), 0);
    layer->dragBegin(500);
    layer->dragMove(700);
    layer->dragEnd();
    EXPECT_FALSE(view.overlay().sheetShown());
    pump();
  }
}

// ---- Free plan claim and wait sheet --------------------------------------------------------

namespace {
// Plays the browser: following the claim link activates the free plan at the backend.
void followClaimLink(HomeRig& rig) {
  // The opener records every link it was asked to open. The last link must begin with the
  // backend's URL; rfind with position 0 tests for that prefix.
  ASSERT_FALSE(rig.opener->opened.empty());
  std::string link = rig.opener->opened.back();
  ASSERT_EQ(link.rfind(rig.backend.url(), 0), 0u) << link;
  // Sends the rest of the link as a GET, and accepts any 2xx status.
  auto reply = rig.backend.send("GET", link.substr(rig.backend.url().size()));
  ASSERT_EQ(reply.status / 100, 2) << reply.body;
}
}  // namespace

TEST(FreePlanSheetTest, DoneWhenAPollFindsThePlanActiveThenClosesAfterAMoment) {
  for (const std::string language : {"en", "es"}) {
    SCOPED_TRACE(language);
    ExpiredHome view(language);
    bool en = language == "en";
    // The click makes exactly one claim request to /api/me/free-plan and then shows the wait sheet
    // in its waiting phase.
    view.home().freePlanButton().clicked();
    ASSERT_TRUE(waitFor([&] { return view.waitSheet() != nullptr; }));
    WallTime opened = view.rig.clock->now();
    FreePlanWaitSheet* sheet = view.waitSheet();
    EXPECT_EQ(sheet->phase(), FreePlanWaitSheet::Phase::waiting);
    EXPECT_EQ(sheet->title().get_text(), en ? "Waiting for the bot…" : "Esperando al bot…");
    EXPECT_EQ(sheet->hint().get_text(),
              en ? "Tap Start in the Telegram chat. This screen updates by itself once the bot "
                   "confirms."
                 : "Toca Iniciar en el chat de Telegram. Cuando el bot confirme, esta pantalla "
                   "se actualiza sola.");
    EXPECT_TRUE(shown(sheet->cancelButton()));
    EXPECT_EQ(sheet->cancelButton().get_label(), en ? "Cancel" : "Cancelar");
    EXPECT_EQ(view.rig.requestCount("/api/me/free-plan"), 1u);
    saveShot(*view.host, "free-plan-sheet-" + language, view.rig.clock.get());

    // The user finishes in Telegram at once; nothing is polled before the first tick.
    followClaimLink(view.rig);
    ASSERT_TRUE(waitFor([&] { return sheet->phase() == FreePlanWaitSheet::Phase::done; }));
    WallTime done = view.rig.clock->now();
    // With the plan already active at the first poll, done comes after one poll at the 3 s mark.
    EXPECT_EQ(done - opened, 3s);
    EXPECT_EQ(sheet->polls(), 1);
    EXPECT_EQ(sheet->title().get_text(), en ? "Free plan active!" : "¡Plan gratis activo!");
    EXPECT_FALSE(sheet->cancelButton().get_visible());
    EXPECT_FALSE(shown(sheet->hint()));
    EXPECT_FALSE(sheet->polling());
    saveShot(*view.host, "free-plan-sheet-done-" + language, view.rig.clock.get());

    // The sheet closes itself 1400 ms after reaching done, by the fake clock.
    ASSERT_TRUE(waitFor([&] { return !view.overlay().sheetShown(); }));
    EXPECT_EQ(view.rig.clock->now() - done, 1400ms);
    pump();
    EXPECT_FALSE(view.home().showsExpired());  // the plan made the account entitled
  }
}

TEST(FreePlanSheetTest, TimesOutAfterTheFirstPollBeyond180SecondsAndPollsNoMore) {
  ExpiredHome view("en");
  view.home().freePlanButton().clicked();
  ASSERT_TRUE(waitFor([&] { return view.waitSheet() != nullptr; }));
  WallTime opened = view.rig.clock->now();
  FreePlanWaitSheet* sheet = view.waitSheet();
  // Three minutes of polls, 61 requests.
  ASSERT_TRUE(waitFor([&] { return sheet->phase() == FreePlanWaitSheet::Phase::timedOut; },
                      std::chrono::minutes(2)));
  // The poll at exactly 180 s is not "more than 180 s"; the one at 183 s is.
  EXPECT_EQ(view.rig.clock->now() - opened, 183s);
  // At one poll every 3 s from the 3 s mark, 61 polls reach 183 s.
  EXPECT_EQ(sheet->polls(), 61);
  EXPECT_EQ(sheet->title().get_text(),
            "The bot hasn't confirmed yet. Come back once you finish in Telegram.");
  EXPECT_FALSE(shown(sheet->hint()));
  EXPECT_TRUE(shown(sheet->cancelButton()));
  EXPECT_FALSE(sheet->polling());
  saveShot(*view.host, "free-plan-sheet-timed-out-en", view.rig.clock.get());

  // Once timed out, 30 more seconds bring no /api/me request, and the sheet stays open.
  size_t meRequests = view.rig.requestCount("/api/me");
  view.rig.clock->advance(30s);
  pump();
  EXPECT_EQ(view.rig.requestCount("/api/me"), meRequests);
  EXPECT_TRUE(view.overlay().sheetShown());  // stays until the user closes it

  // Cancel closes the timed-out sheet at once.
  sheet->cancelButton().clicked();
  EXPECT_FALSE(view.overlay().sheetShown());
}

TEST(FreePlanSheetTest, CancellingStopsThePolling) {
  ExpiredHome view("es");
  view.home().freePlanButton().clicked();
  ASSERT_TRUE(waitFor([&] { return view.waitSheet() != nullptr; }));
  FreePlanWaitSheet* sheet = view.waitSheet();
  size_t before = view.rig.requestCount("/api/me");
  ASSERT_TRUE(waitFor([&] { return sheet->polls() == 1; }));
  // The first poll has reached the backend.
  ASSERT_TRUE(waitFor([&] { return view.rig.requestCount("/api/me") > before; }));
  sheet->cancelButton().clicked();
  EXPECT_FALSE(view.overlay().sheetShown());
  // The short pumps let the first poll's reply settle before counting. After 30 s no further
  // request comes, and the home screen stays expired because the plan was never activated.
  pumpFor(50ms);
  size_t meRequests = view.rig.requestCount("/api/me");
  view.rig.clock->advance(30s);
  pumpFor(50ms);
  EXPECT_EQ(view.rig.requestCount("/api/me"), meRequests);
  EXPECT_TRUE(view.home().showsExpired());
}

TEST(FreePlanSheetTest, ClaimFailuresAreTransientMessagesWithoutASheet) {
  struct Case {
    const char* name;
    Json answer;  // forced answer of /api/me/free-plan; null: the plan is switched off
    bool openerAnswer;
    std::string en, es;
    bool openerFails = false;
  };
  const std::vector<Case> cases = {
      {"unavailable", nullptr, true, "The free plan isn't available right now.",
       "El plan gratis no está disponible por ahora."},
      {"throttled",
       {{"status", 429}, {"body", {{"retryAfterSec", 90}}}},
       true,
       "Wait 90s and try again.",
       "Espera 90 s e inténtalo de nuevo."},
      {"server error",
       {{"status", 500}, {"body", {{"error", "boom"}}}},
       true,
       "Couldn't start the free plan. Try again.",
       "No se pudo iniciar el plan gratis. Inténtalo de nuevo."},
      {"link not opened",
       {{"delayMs", 1}},
       false,
       "Couldn't open the channel.",
       "No se pudo abrir el canal."},
  };
  for (const std::string language : {"en", "es"}) {
    ExpiredHome view(language);
    for (const Case& c : cases) {
      SCOPED_TRACE(language + " " + c.name);
      // Hides the previous case's message, so the wait below only passes on this case's own
      // message.
      view.overlay().hideMessage();
      // With a null answer, the free plan is switched off at the backend and its real reply is
      // used; every other case forces the reply.
      view.rig.backend.setFreePlanAvailable(!c.answer.is_null());
      if (!c.answer.is_null()) view.rig.backend.force("/api/me/free-plan", c.answer);
      // openerAnswer is what the opener reports back for a link. false stands for a link the
      // system did not open.
      view.rig.opener->answer = c.openerAnswer;
      view.rig.opener->fails = c.openerFails;
      size_t opened = view.rig.opener->opened.size();
      view.home().freePlanButton().clicked();
      ASSERT_TRUE(waitFor([&] { return view.overlay().messageShown(); }));
      EXPECT_EQ(view.overlay().messageText(), language == "en" ? c.en : c.es);
      EXPECT_FALSE(view.overlay().sheetShown());
      // A link is recorded only in the "link not opened" case. The three failing claims end before
      // any link is handed to the opener.
      EXPECT_EQ(view.rig.opener->opened.size(), opened + (c.openerAnswer ? 0 : 1));
    }
  }
}
