// Welcome, number sign-in and number reveal screens against the local backend.
#include <gtest/gtest.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/settings.h>

#include "app.h"
#include "core/input_formatters.h"
#include "core/links.h"
#include "core/theme.h"
#include "screens/number_login.h"
#include "screens/number_reveal.h"
#include "screens/welcome.h"
#include "state/providers.h"
#include "support/devbackend_process.h"
#include "support/fake_keyring_store.h"
#include "support/fake_vpn_engine.h"
#include "support/held_answer.h"
#include "support/run_loop.h"
#include "ui/ui_backend_rig.h"
#include "ui/ui_home_rig.h"
#include "ui/ui_support.h"
#include "widgets/overlay_host.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;

// ---- Welcome -------------------------------------------------------------------------------

TEST(WelcomeScreenTest, CreatingAnAccountIsBusyThenLandsOnTheReveal) {
  // The rig supplies the session, router, locale, backend and message list that every check below
  // reads.
  SignedOutRig rig;
  // The router starts on /welcome, so the later /reveal path can only come from the screen's own
  // navigation after creation.
  rig.router().go("/welcome");
  WelcomeScreen screen(rig.session(), rig.router(), rig.locale, KivaroTheme::dark().scheme,
                       rig.messageSink());
  // Hosting at a fixed 1280x720 keeps the saved screenshot the same size on every run.
  Host host(screen, 1280, 720);
  EXPECT_EQ(screen.title().get_text(), "Kivaro VPN");
  EXPECT_EQ(screen.tagline().get_text(), "Connect. Simple and secure.");
  EXPECT_EQ(screen.createButton().text(), "Create new account");
  EXPECT_EQ(screen.haveAccountButton().text(), "I already have an account");
  EXPECT_EQ(screen.channelButton().text(), "Telegram channel");
  EXPECT_EQ(accessibleName(screen.createButton()), "Create new account");
  EXPECT_TRUE(screen.createButton().is_focus());
  shot(host, "welcome-en.png");

  // HeldAnswer keeps the /api/account reply back until release(), which leaves the screen busy
  // long enough to inspect it and press again.
  HeldAnswer created(rig.backend, rig.clock(), "/api/account");
  screen.createButton().clicked();
  EXPECT_TRUE(screen.busy());
  EXPECT_TRUE(screen.createButton().showsSpinner());
  EXPECT_FALSE(screen.createButton().is_sensitive());
  EXPECT_FALSE(screen.haveAccountButton().is_sensitive());
  // Only the channel button stays usable while busy, because opening the channel does not depend
  // on the pending account request.
  EXPECT_TRUE(screen.channelButton().is_sensitive());
  // A second press while busy starts nothing.
  ASSERT_TRUE(created.arrived());
  // This press happens after the first request has reached the backend, so a second request would
  // show up in the count checked below.
  screen.createButton().clicked();
  pump();
  EXPECT_TRUE(screen.busy());
  created.release();

  // Once the reply is released, it flows through the session and the screen clears busy; the wait
  // allows up to 20 seconds.
  ASSERT_TRUE(runUntil([&] { return !screen.busy(); }, 20s));
  EXPECT_EQ(rig.path(), "/reveal");
  EXPECT_TRUE(rig.session().state().authenticated);
  ASSERT_TRUE(rig.session().state().accountNumber);
  // A new account number has 16 characters, the count the reveal screen later splits into four
  // groups.
  EXPECT_EQ(rig.session().state().accountNumber->size(), 16u);
  // Exactly one request proves that the press during busy was dropped, not queued.
  EXPECT_EQ(rig.backend.requests("/api/account").size(), 1u);
  // A successful creation reports nothing to the message sink.
  EXPECT_TRUE(rig.messages.empty());
  EXPECT_FALSE(screen.createButton().showsSpinner());
}

TEST(WelcomeScreenTest, FailedCreationShowsAMessageAndStays) {
  // Each case pairs a UI language with an answer forced on /api/account and the single message
  // expected in the sink.
  struct Case {
    const char* language;
    kivaro::Json answer;
    const char* message;
  };
  // Status 429 quotes retryAfterSec in the message, so 30 becomes "Wait 30s". Status 500, status
  // 503 and a dropped connection all give the generic text, whatever body they carry.
  const Case cases[] = {
      {"en", {{"status", 429}, {"body", {{"retryAfterSec", 30}}}}, "Wait 30s and try again."},
      {"es",
       {{"status", 429}, {"body", {{"retryAfterSec", 30}}}},
       "Espera 30 s e inténtalo de nuevo."},
      {"en",
       {{"status", 500}, {"body", {{"error", "boom"}}}},
       "Something went wrong. Please try again."},
      {"es", {{"status", 503}}, "Algo salió mal. Inténtalo de nuevo."},
      {"en", {{"drop", true}}, "Something went wrong. Please try again."},
  };
  // One rig serves every case, so each pass clears the messages and resets the router to /welcome;
  // the screen and host are rebuilt each time.
  SignedOutRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    rig.locale.choose(std::string(c.language));
    rig.messages.clear();
    rig.router().go("/welcome");
    WelcomeScreen screen(rig.session(), rig.router(), rig.locale, KivaroTheme::dark().scheme,
                         rig.messageSink());
    Host host(screen, 1280, 720);
    // Forcing the answer makes this creation fail in the way the case describes, before the click
    // sends the request.
    rig.backend.force("/api/account", c.answer);
    screen.createButton().clicked();
    ASSERT_TRUE(runUntil([&] { return !screen.busy(); }, 20s));
    // Each failure puts exactly one message, in the chosen language, into the sink.
    EXPECT_EQ(rig.messages, std::vector<std::string>{c.message});
    EXPECT_EQ(rig.path(), "/welcome");
    EXPECT_FALSE(rig.session().state().authenticated);
    // Both buttons become usable again so the user can retry.
    EXPECT_TRUE(screen.createButton().is_sensitive());
    EXPECT_TRUE(screen.haveAccountButton().is_sensitive());
    // Only the Spanish rate-limit case is saved as a screenshot.
    if (std::string(c.language) == "es" && c.answer.contains("body") &&
        c.answer["body"].contains("retryAfterSec"))
      shot(host, "welcome-es.png");
  }
}

TEST(WelcomeScreenTest, ChannelAndSignInLinks) {
  SignedOutRig rig;
  rig.router().go("/welcome");
  // The open lambda reads answer by reference, so each case changes what the next click gets
  // without rebuilding the screen.
  std::optional<bool> answer = false;
  auto open = [&]() -> Task<bool> {
    // An empty answer makes the opener throw; the cases check that a throw is reported like a
    // refusal.
    if (!answer) throw std::runtime_error("no handler");
    co_return *answer;
  };
  WelcomeScreen screen(rig.session(), rig.router(), rig.locale, KivaroTheme::dark().scheme,
                       rig.messageSink(), open);
  Host host(screen);
  struct Case {
    std::optional<bool> answer;
    const char* language;
    std::vector<std::string> messages;
  };
  // Both false and a throw give the failure message in the current language, while true gives no
  // message.
  const Case cases[] = {
      {false, "en", {"Couldn't open the channel."}},
      {false, "es", {"No se pudo abrir el canal."}},
      {std::nullopt, "en", {"Couldn't open the channel."}},
      {true, "en", {}},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    rig.locale.choose(std::string(c.language));
    rig.messages.clear();
    screen.channelButton().clicked();
    // pump lets the opener's task finish before the messages are read.
    pump();
    EXPECT_EQ(rig.messages, c.messages) << c.language;
  }
  rig.locale.choose(std::string("es"));
  // The label of an already built screen follows the locale change.
  EXPECT_EQ(screen.haveAccountButton().text(), "Ya tengo cuenta");
  screen.haveAccountButton().clicked();
  EXPECT_EQ(rig.path(), "/login");
}

// GTK's own dark variant, whose theme takes long to read, comes once the welcome screen is up:
// the splash and the welcome screen show nothing of it. Any other screen has it before it is
// built.
TEST(WelcomeScreenTest, GtksDarkVariantComesAfterTheWelcomeScreenAndBeforeAnyOther) {
  // The default settings are fetched on each call, so every check reads the live value.
  auto settings = [] { return Gtk::Settings::get_default(); };
  auto prefersDark = [&] { return bool(settings()->property_gtk_application_prefer_dark_theme()); };
  {
    SignedOutRig rig;
    // The preference is forced off before the app is built, so the test sees the app turn it on
    // itself.
    settings()->property_gtk_application_prefer_dark_theme() = false;
    KivaroApp root(*rig.app);
    // Building the app does not set the preference yet.
    EXPECT_FALSE(prefersDark());
    Host host(root, 1280, 720);
    ASSERT_TRUE(runUntil([&] { return root.routerView().shownPath() == "/welcome"; }, 10s));
    // The preference turns on only after /welcome is shown, within 10 seconds.
    EXPECT_TRUE(runUntil(prefersDark, 10s));
  }
  {
    HomeRig rig;
    // This reset happens after the rig is set up and before the app is built, so any setting made
    // before that point cannot count.
    settings()->property_gtk_application_prefer_dark_theme() = false;
    KivaroApp root(rig.start());
    Host host(root, 1280, 720);
    ASSERT_TRUE(runUntil([&] { return root.routerView().shownPath() == "/app"; }, 10s));
    // With a signed-in start, the preference is already on by the time /app is shown, with no
    // further wait.
    EXPECT_TRUE(prefersDark());
  }
  // Leaves the preference on, the state the app itself reaches, for the tests that follow.
  settings()->property_gtk_application_prefer_dark_theme() = true;
}

TEST(WelcomeScreenTest, InTheAppItsMessagesAppearAtTheBottomAndGoAway) {
  // This opener records each URI it is given and refuses every one, so the channel click always
  // fails.
  struct RefusingOpener : UrlOpener {
    Task<bool> open(std::string uri) override {
      uris.push_back(uri);
      co_return false;
    }
    std::vector<std::string> uris;
  };
  auto opener = std::make_shared<RefusingOpener>();
  {
    SignedOutRig rig(opener);
    KivaroApp root(*rig.app);
    Host host(root, 1280, 720);
    ASSERT_TRUE(runUntil([&] { return root.routerView().shownPath() == "/welcome"; }, 10s));
    // The routed screen is an OverlayHost that wraps the welcome screen; the message is shown by
    // that layer.
    auto* layer = dynamic_cast<OverlayHost*>(root.routerView().currentScreen());
    ASSERT_TRUE(layer);
    auto* welcome = dynamic_cast<WelcomeScreen*>(layer->get_child());
    ASSERT_TRUE(welcome);
    // Test time stands still until the message has been read, however long drawing it takes.
    TimerHandle still = rig.clock().hold();
    welcome->channelButton().clicked();
    pump();
    // Exactly one open attempt is made, with the channel URI.
    EXPECT_EQ(opener->uris, std::vector<std::string>{telegramChannelUri()});
    EXPECT_TRUE(layer->messageShown());
    EXPECT_EQ(layer->messageText(), "Couldn't open the channel.");
    // Releasing the hold lets the virtual clock move again; advancing by exactly kMessageDuration
    // is enough for the message to go.
    still.reset();
    rig.clock().advance(OverlayHost::kMessageDuration);
    pump();
    EXPECT_FALSE(layer->messageShown());
  }
}

// ---- Number sign-in ------------------------------------------------------------------------

TEST(NumberLoginScreenTest, TheButtonFollowsTheCountOfDigits) {
  SignedOutRig rig;
  rig.router().go("/login");
  NumberLoginScreen screen(rig.session(), rig.router(), rig.locale);
  Host host(screen, 1280, 720);
  EXPECT_EQ(screen.heading().get_text(), "Enter your account number");
  // The placeholder shows the grouping the field applies to typed digits.
  EXPECT_EQ(screen.field().get_placeholder_text(), "0000 0000 0000 0000");
  EXPECT_EQ(accessibleName(screen.field()), "Enter your account number");
  EXPECT_TRUE(screen.field().is_focus());
  EXPECT_FALSE(screen.signInButton().is_sensitive());

  // Typed text passes through a formatter that drops letters, dashes and spaces and regroups the
  // digits in fours. The 15 digits here show as three full groups and a group of three.
  type(screen.field(), "12a34-5678 9012x345");
  EXPECT_EQ(screen.field().get_text(), "1234 5678 9012 345");  // letters never appear
  EXPECT_EQ(screen.digits(), "123456789012345");
  EXPECT_FALSE(screen.signInButton().is_sensitive());
  // Enter with 15 digits does nothing.
  pressEnter(screen.field());
  pump();
  // The screen is not busy, which shows that Enter with too few digits sent nothing.
  EXPECT_FALSE(screen.busy());

  // The 16th digit completes the number and enables the button.
  type(screen.field(), "6");
  EXPECT_EQ(screen.field().get_text(), "1234 5678 9012 3456");
  EXPECT_TRUE(screen.signInButton().is_sensitive());
  type(screen.field(), "7");  // a 17th digit is dropped
  EXPECT_EQ(screen.field().get_text(), "1234 5678 9012 3456");
  // Erasing one character removes the last digit, which brings the count back to 15 and disables
  // the button.
  erase(screen.field());
  EXPECT_EQ(screen.field().get_text(), "1234 5678 9012 345");
  EXPECT_FALSE(screen.signInButton().is_sensitive());
  // No sign-in request was sent at any point while typing.
  EXPECT_TRUE(rig.backend.requests("/api/auth/account").empty());

  rig.locale.choose(std::string("es"));
  EXPECT_EQ(screen.heading().get_text(), "Ingresa tu número de cuenta");
  EXPECT_EQ(screen.lostNumberButton().text(), "¿Perdiste tu número?");
  screen.lostNumberButton().clicked();
  // The lost-number button navigates to /recovery.
  EXPECT_EQ(rig.path(), "/recovery");
}

TEST(NumberLoginScreenTest, EnterSignsInAndTheGuardMovesOnToTheApp) {
  SignedOutRig rig;
  // The backend creates a real account whose number it will accept.
  auto account = rig.backend.createAccount();
  rig.router().go("/login");
  NumberLoginScreen screen(rig.session(), rig.router(), rig.locale);
  Host host(screen);
  // The raw digits are typed and the field formats them.
  type(screen.field(), account.number);
  HeldAnswer signIn(rig.backend, rig.clock(), "/api/auth/account");
  pressEnter(screen.field());
  EXPECT_TRUE(screen.busy());
  EXPECT_TRUE(screen.signInButton().showsSpinner());
  EXPECT_FALSE(screen.signInButton().is_sensitive());
  EXPECT_FALSE(screen.lostNumberButton().is_sensitive());
  // The field stays editable while the request is pending; only the buttons are locked.
  EXPECT_TRUE(screen.field().is_sensitive());
  // Enter again while the first attempt is on the wire sends nothing more.
  ASSERT_TRUE(signIn.arrived());
  pressEnter(screen.field());
  pump();
  signIn.release();
  // The wait is on the path rather than on busy, because reaching /app follows from the session
  // becoming authenticated.
  ASSERT_TRUE(runUntil([&] { return rig.path() == "/app"; }, 20s));
  EXPECT_EQ(rig.session().state().accountNumber, account.number);
  // One request proves that the second Enter sent nothing.
  EXPECT_EQ(rig.backend.requests("/api/auth/account").size(), 1u);
}

TEST(NumberLoginScreenTest, RefusalsShowTheirTextUnderTheField) {
  struct Case {
    const char* language;
    kivaro::Json answer;
    const char* text;
  };
  // Status 400 gives the invalid-number text with or without a body naming the error. Status 429
  // quotes retryAfterSec unchanged in seconds, so 1200 gives "1200 s". Status 500 and a malformed
  // reply give the generic text.
  const Case cases[] = {
      {"en", {{"status", 400}, {"body", {{"error", "invalid_account"}}}}, "Invalid account number"},
      {"es", {{"status", 400}}, "Número de cuenta no válido"},
      {"en", {{"status", 429}, {"body", {{"retryAfterSec", 30}}}}, "Wait 30s and try again."},
      {"es",
       {{"status", 429}, {"body", {{"retryAfterSec", 1200}}}},
       "Espera 1200 s e inténtalo de nuevo."},
      {"en", {{"status", 500}}, "Something went wrong. Please try again."},
      {"es", {{"malformed", true}}, "Algo salió mal. Inténtalo de nuevo."},
  };
  // The router is set once while the session is shared; each case builds its own screen.
  SignedOutRig rig;
  rig.router().go("/login");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    rig.locale.choose(std::string(c.language));
    NumberLoginScreen screen(rig.session(), rig.router(), rig.locale);
    Host host(screen, 1280, 720);
    type(screen.field(), "1111222233334444");
    rig.backend.force("/api/auth/account", c.answer);
    screen.signInButton().clicked();
    // Right after the click the error is still hidden; it appears only once the reply is handled.
    EXPECT_FALSE(screen.error().get_visible());
    ASSERT_TRUE(runUntil([&] { return !screen.busy(); }, 20s));
    EXPECT_TRUE(screen.error().get_visible());
    EXPECT_EQ(screen.error().get_text(), c.text);
    // A refusal keeps the number the user typed.
    EXPECT_EQ(screen.field().get_text(), "1111 2222 3333 4444");
    EXPECT_TRUE(screen.signInButton().is_sensitive());
    EXPECT_EQ(rig.path(), "/login");
    // Only the 400 cases are saved as screenshots.
    if (c.answer.value("status", 0) == 400)
      shot(host, std::string("login-error-") + c.language + ".png");

    // The error stays while the user edits the number ...
    erase(screen.field());
    // Editing the number does not clear the shown error.
    EXPECT_EQ(screen.error().get_text(), c.text);
    EXPECT_TRUE(screen.error().get_visible());
    // ... and goes away when the next attempt starts.
    type(screen.field(), "4");
    // The follow-up attempt is forced to fail and is held, so the error is checked as hidden while
    // the request is in flight, before a new error replaces it.
    rig.backend.force("/api/auth/account", {{"status", 500}});
    HeldAnswer next(rig.backend, rig.clock(), "/api/auth/account");
    pressEnter(screen.field());
    ASSERT_TRUE(next.arrived());
    EXPECT_FALSE(screen.error().get_visible());
    next.release();
    // Waiting for the held attempt to finish keeps its reply from reaching the next case's screen.
    ASSERT_TRUE(runUntil([&] { return !screen.busy(); }, 20s));
  }
}

TEST(NumberLoginScreenTest, TheErrorFollowsALanguageChange) {
  SignedOutRig rig;
  rig.router().go("/login");
  NumberLoginScreen screen(rig.session(), rig.router(), rig.locale);
  Host host(screen);
  type(screen.field(), "1111222233334444");
  rig.backend.force("/api/auth/account", {{"status", 400}});
  pressEnter(screen.field());
  ASSERT_TRUE(runUntil([&] { return !screen.busy(); }, 20s));
  EXPECT_EQ(screen.error().get_text(), "Invalid account number");
  rig.locale.choose(std::string("es"));
  // The shown error follows the locale change without a new attempt.
  EXPECT_EQ(screen.error().get_text(), "Número de cuenta no válido");
}

TEST(NumberLoginScreenTest, AScreenLeftDuringTheWaitIsNotTouched) {
  SignedOutRig rig;
  auto account = rig.backend.createAccount();
  rig.router().go("/login");
  auto screen = std::make_unique<NumberLoginScreen>(rig.session(), rig.router(), rig.locale);
  auto host = std::make_unique<Host>(*screen);
  type(screen->field(), account.number);
  HeldAnswer signIn(rig.backend, rig.clock(), "/api/auth/account");
  screen->signInButton().clicked();
  ASSERT_TRUE(screen->busy());
  ASSERT_TRUE(signIn.arrived());
  // The host was built from *screen, so it is destroyed before the screen it refers to.
  host.reset();
  screen.reset();
  // The reply arrives only after both widgets are gone, so handling it must not touch the
  // destroyed screen.
  signIn.release();
  // The sign-in itself still completes in the session.
  ASSERT_TRUE(runUntil([&] { return rig.session().state().authenticated; }, 20s));
  // The router still reaches /app even though no screen remains to trigger the move.
  EXPECT_EQ(rig.path(), "/app");
}

// ---- Number reveal -------------------------------------------------------------------------

namespace {
// Colour of a pixel of the widget as drawn.
struct Pixels {
  // Draws the widget onto a new RGB24 image of its allocated size that is first painted red, so
  // any pixel the widget leaves unpainted reads back as red.
  explicit Pixels(Gtk::Widget& w) {
    int width = w.get_allocated_width(), height = w.get_allocated_height();
    surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, width, height);
    auto cr = Cairo::Context::create(surface);
    cr->set_source_rgb(1, 0, 0);  // red shows what the tile leaves unpainted
    cr->paint();
    gtk_widget_draw(w.gobj(), cr->cobj());
    surface->flush();
  }
  // Rows are found through the surface stride. RGB24 keeps each pixel in 32 bits with an unused
  // top byte, which the mask drops, so white reads 0xFFFFFF and black reads 0.
  uint32_t at(int x, int y) const {
    return reinterpret_cast<const uint32_t*>(surface->get_data() + y * surface->get_stride())[x] &
           0xFFFFFF;
  }
  Cairo::RefPtr<Cairo::ImageSurface> surface;
};
}  // namespace

TEST(NumberRevealScreenTest, GroupedNumberCopyQrAndSaved) {
  SignedOutRig rig;
  // The account is created through the session before the screen exists, so the screen shows a
  // number that is already in the state.
  auto created = runUntilDone(rig.session().createAccount());
  const std::string number = *rig.session().state().accountNumber;
  rig.router().go("/reveal");
  NumberRevealScreen screen(rig.session(), rig.router(), rig.locale, rig.messageSink());
  Host host(screen, 1280, 720);
  EXPECT_EQ(screen.heading().get_text(), "Your account number");
  EXPECT_EQ(screen.number().get_text(), groupDigits(number));
  // 16 digits plus the three spaces between the groups make 19 characters.
  EXPECT_EQ(screen.number().get_text().size(), 19u);  // four groups of four
  EXPECT_EQ(screen.onlyKey().get_text(),
            "It's your only key — we ask for no name or email, so nobody can remind you of it. "
            "Keep it somewhere safe.");
  EXPECT_EQ(screen.savedButton().text(), "I saved it");
  EXPECT_EQ(accessibleName(screen.copyButton()), "Copy");
  shot(host, "reveal-en.png");

  screen.copyButton().clicked();
  // The clipboard gets the bare 16 digits, without the grouping spaces.
  EXPECT_EQ(Gtk::Clipboard::get()->wait_for_text(), number);
  EXPECT_EQ(rig.messages, std::vector<std::string>{"Copied"});

  // The QR code holds the 16 digits, and the tile shows exactly its modules.
  EXPECT_EQ(screen.qr().text(), number);
  const QrMatrix& m = screen.qr().matrix();
  ASSERT_EQ(m.size, 21);  // 16 bytes at level L fit the smallest symbol
  // In a 21-module symbol, finder patterns sit in three corners; these points lie on their dark
  // outer rings and centres, while (1,1) falls on the light ring.
  for (auto [x, y] : {std::pair{0, 0}, {6, 6}, {20, 0}, {0, 20}, {2, 2}})
    EXPECT_TRUE(m.at(x, y)) << x << "," << y;  // finder patterns
  EXPECT_FALSE(m.at(1, 1));
  Pixels px(screen.qr());
  // The tile is centred in the widget's allocation; ox and oy give its top-left corner.
  int ox = (screen.qr().get_allocated_width() - screen.qr().tile()) / 2;
  int oy = (screen.qr().get_allocated_height() - screen.qr().tile()) / 2;
  // The module size is the square minus the quiet margin on both sides, split over the modules.
  // For example, a square of 252 with a margin of 21 gives 210/21 = 10 pixels.
  double module = (screen.qr().square() - 2.0 * QrTile::kQuiet) / m.size;
  int wrong = 0;
  for (int y = 0; y < m.size; ++y) {
    for (int x = 0; x < m.size; ++x) {
      // Each module is sampled at its centre, past the inset and the quiet margin, so rounding at
      // module edges cannot flip the result.
      int px_ = ox + QrTile::kInset + QrTile::kQuiet + int((x + 0.5) * module);
      int py_ = oy + QrTile::kInset + QrTile::kQuiet + int((y + 0.5) * module);
      wrong += px.at(px_, py_) != (m.at(x, y) ? 0x000000u : 0xFFFFFFu);
    }
  }
  // Every set module must draw black and every clear module white.
  EXPECT_EQ(wrong, 0);
  // White quiet margin and tile, rounded corners.
  EXPECT_EQ(px.at(ox + QrTile::kInset + 2, oy + screen.qr().tile() / 2), 0xFFFFFFu);
  EXPECT_EQ(px.at(ox + screen.qr().tile() / 2, oy + 3), 0xFFFFFFu);
  // The tile's corner is rounded, so its extreme corner stays unpainted and shows the red
  // background.
  EXPECT_EQ(px.at(ox, oy), 0xFF0000u);

  rig.locale.choose(std::string("es"));
  EXPECT_EQ(screen.heading().get_text(), "Tu número de cuenta");
  EXPECT_EQ(screen.savedButton().text(), "Ya lo guardé");
  EXPECT_EQ(screen.copyButton().text(), "Copiar");
  shot(host, "reveal-es.png");
  screen.copyButton().clicked();
  // The copy confirmation follows the locale too.
  EXPECT_EQ(rig.messages.back(), "Copiado");

  screen.savedButton().clicked();
  // Confirming that the number is saved moves on to /app.
  EXPECT_EQ(rig.path(), "/app");
  (void)created;
}

TEST(NumberRevealScreenTest, WithoutANumberAnEmptyFrameThenTheApp) {
  ensureGtk();
  FakeSession session;
  // The session is signed in but holds no account number, the case in which the reveal screen has
  // nothing to show.
  session.set(SessionState::signedIn(std::nullopt, std::nullopt));
  Router router(session);
  router.go("/reveal");
  FakeLocale locale;
  // No message sink is given; nothing on this path sends a message.
  NumberRevealScreen screen(session, router, locale, nullptr);
  EXPECT_EQ(router.state().current().path, "/reveal");  // not before the frame
  Host host(screen, 800, 600);
  // Pumping for 100ms lets the first frame be drawn, after which the screen, with no number to
  // show, moves the router to /app.
  pumpFor(100ms);
  EXPECT_FALSE(screen.showsNumber());
  EXPECT_EQ(router.state().current().path, "/app");
}
