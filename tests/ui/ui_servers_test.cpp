/*
 * Drives the servers tab of a signed-in shell against the test backend and checks what it shows
 * and does. It covers a single fetch of /api/servers per run that later shells reuse, a failed
 * view that only retries on request, and the check marks across the automatic card and the server
 * cards. It also covers the timed fade of the selected background, restoring a stored choice by
 * id, choosing by keyboard, and choosing while connected without touching the tunnel. Each test
 * builds a ServersView, which seeds the keyring and backend before sign-in and then builds the
 * shell and an offscreen host. Most tests then wait for the "list" view before using any card.
 */
#include <gtest/gtest.h>

#include <atk/atk.h>

#include "screens/home.h"
#include "screens/main_shell.h"
#include "screens/servers.h"
#include "ui/ui_backend_rig.h"
#include "ui/ui_home_rig.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;

namespace {

// Written to the keyring and registered with the backend before sign-in, so the shell runs as a
// registered installation and /api/servers answers with the list.
constexpr const char* kDeviceId = "0f3c2a9e-servers-test";

// A widget counts as on screen only when it is both visible and mapped; a widget can keep its own
// visible flag while a hidden parent leaves it unmapped.
bool shown(Gtk::Widget& w) {
  return w.get_visible() && w.get_mapped();
}

// A signed-in shell on the servers tab, this installation registered (the list is only given
// to registered devices). `stored` is the chosen server left in the keyring by an earlier run.
struct ServersView {
  // The keyring and backend are set up before signIn and makeShell, so both calls see these
  // values. A forcedAnswer such as {"status", 500} replaces the backend's real /api/servers reply.
  explicit ServersView(const std::string& language = "en",
                       std::optional<std::string> stored = std::nullopt,
                       std::optional<Json> forcedAnswer = std::nullopt)
      : rig(language) {
    rig.keyring->values["kivaro_device_id"] = kDeviceId;
    rig.backend.registerDevice(rig.account, kDeviceId);
    if (stored) rig.keyring->values["selected_server"] = *stored;
    if (forcedAnswer) rig.backend.force("/api/servers", *forcedAnswer);
    rig.signIn();
    shell = rig.makeShell();
    shell->select(1);
    // Read right after select(1) and before any pump, so it holds the view the tab opens with,
    // which the first test expects to be "loading".
    firstView = shell->servers().shownView();
    host = std::make_unique<Host>(*shell, 1280, 720);
  }
  ServersScreen& screen() { return shell->servers(); }
  // Returns waitFor's result rather than asserting, so callers can ASSERT on it or branch on it.
  bool waitForView(const std::string& name) {
    return waitFor([&] { return screen().shownView() == name; });
  }
  // The ASSERT here only leaves this helper on failure, not the calling test. The pump lets the
  // newly shown cards settle before the test reads them.
  void waitForList() {
    ASSERT_TRUE(waitForView("list"));
    pump();
  }
  // Which cards carry the check: the automatic card first, then the servers in order.
  std::vector<bool> marks() {
    // For example, with Amsterdam (the second server) chosen, this gives {false, false, true,
    // false, false, false}: index 0 is the automatic card.
    std::vector<bool> out{screen().automaticCard().selected()};
    for (ServerCard* card : screen().serverCards()) out.push_back(card->selected());
    return out;
  }
  // Pumps after sending, so the key handler has run before the test reads the state.
  void key(guint keyval) {
    sendKey(host->window(), keyval);
    pump();
  }
  Gtk::Widget* focus() { return host->window().get_focus(); }

  HomeRig rig;
  std::unique_ptr<MainShell> shell;
  std::string firstView;
  std::unique_ptr<Host> host;
};

// One entry for the automatic card plus one for each of the five servers in the default list, with
// only the automatic card checked.
const std::vector<bool> kAutomaticOnly{true, false, false, false, false, false};

}  // namespace

TEST(ServersScreenTest, LoadsOnceForTheRunAndShowsTheAutomaticCardThenEveryServer) {
  ServersView view;
  ServersScreen& screen = view.screen();
  // The tab starts in "loading", and only one request is made by the time the list is shown.
  EXPECT_EQ(view.firstView, "loading");
  EXPECT_EQ(screen.title().get_text(), "Servers");
  view.waitForList();
  EXPECT_EQ(view.rig.requestCount("/api/servers"), 1u);

  ServerCard& automatic = screen.automaticCard();
  EXPECT_EQ(automatic.symbol().get_text(), "\U0001F310");
  EXPECT_EQ(automatic.title().get_text(), "Automatic");
  // The automatic card hides its subtitle, so its accessible name is the title alone. Server cards
  // are named "city, country", e.g. "Frankfurt, DE".
  EXPECT_FALSE(automatic.subtitle().get_visible());
  EXPECT_EQ(accessibleName(automatic), "Automatic");
  EXPECT_EQ(automatic.mark().name(), "check_circle-fill");

  struct Expected {
    const char* flag;
    const char* city;
    const char* country;
  };
  const Expected expected[] = {{"\U0001F1E9\U0001F1EA", "Frankfurt", "DE"},
                               {"\U0001F1F3\U0001F1F1", "Amsterdam", "NL"},
                               {"\U0001F1FA\U0001F1F8", "New York", "US"},
                               {"\U0001F1EF\U0001F1F5", "Tokyo", "JP"},
                               {"\U0001F1F8\U0001F1EC", "Singapore", "SG"}};
  // Stops the test before indexing when the count differs, so the loop below never reads past the
  // end.
  ASSERT_EQ(screen.serverCards().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    ServerCard& card = *screen.serverCards()[i];
    SCOPED_TRACE(expected[i].city);
    EXPECT_EQ(card.symbol().get_text(), expected[i].flag);
    EXPECT_EQ(card.title().get_text(), expected[i].city);
    EXPECT_EQ(card.subtitle().get_text(), expected[i].country);
    EXPECT_TRUE(shown(card.subtitle()));
    EXPECT_EQ(accessibleName(card), std::string(expected[i].city) + ", " + expected[i].country);
    EXPECT_EQ(card.mark().name(), "radio_button_unchecked");
  }
  EXPECT_EQ(view.marks(), kAutomaticOnly);
  saveShot(*view.host, "servers-automatic-en", view.rig.clock.get());

  // Switching tabs and building another shell (a new sign-in) use the list already fetched.
  view.shell->select(0);
  view.shell->select(1);
  // The new shell shows "list" after a single pump, with no "loading" step. The request count
  // stays at 1, so the fetched list is kept for the run.
  auto secondShell = view.rig.makeShell();
  MainShell& second = *secondShell;
  pump();
  EXPECT_EQ(second.servers().shownView(), "list");
  EXPECT_EQ(second.servers().serverCards().size(), std::size(expected));
  EXPECT_EQ(view.rig.requestCount("/api/servers"), 1u);
}

TEST(ServersScreenTest, AFailedFetchShowsOnlyRetryWhichFetchesAgain) {
  for (const std::string language : {"en", "es"}) {
    SCOPED_TRACE(language);
    // A forced 500 answers the first /api/servers request; the retry below gets the real list.
    ServersView view(language, std::nullopt, Json{{"status", 500}});
    ServersScreen& screen = view.screen();
    ASSERT_TRUE(view.waitForView("failed"));
    pump();
    const char* retry = language == "en" ? "Retry" : "Reintentar";
    EXPECT_EQ(screen.retryButton().text(), retry);
    EXPECT_EQ(accessibleName(screen.retryButton()), retry);
    EXPECT_EQ(screen.title().get_text(), language == "en" ? "Servers" : "Servidores");
    EXPECT_TRUE(shown(screen.retryButton()));
    saveShot(*view.host, "servers-failed-" + language, view.rig.clock.get());
    // Nothing retries by itself.
    view.rig.clock->advance(std::chrono::minutes(5));
    pump();
    EXPECT_EQ(view.rig.requestCount("/api/servers"), 1u);

    // The click switches to "loading" at once, before any pump. The count then reaches 2: the
    // failed fetch and the retry.
    screen.retryButton().clicked();
    EXPECT_EQ(screen.shownView(), "loading");
    ASSERT_TRUE(view.waitForView("list"));
    EXPECT_EQ(view.rig.requestCount("/api/servers"), 2u);
    EXPECT_EQ(screen.automaticCard().title().get_text(),
              language == "en" ? "Automatic" : "Automático");
  }
}

TEST(ServersScreenTest, TappingACardChoosesItAtOnceAndStoresIt) {
  ServersView view;
  view.waitForList();
  ServersScreen& screen = view.screen();
  ServerCard& amsterdam = *screen.serverCards()[1];
  // The marks and the VPN state change at once on click. The keyring write lands later, so the
  // test waits for it.
  amsterdam.clicked();
  EXPECT_EQ(view.marks(), (std::vector<bool>{false, false, true, false, false, false}));
  ASSERT_TRUE(view.rig.vpn().state().server.has_value());
  EXPECT_EQ(view.rig.vpn().state().server->id, "nl-ams");
  EXPECT_EQ(amsterdam.mark().name(), "check_circle-fill");
  EXPECT_EQ(screen.automaticCard().mark().name(), "radio_button_unchecked");
  ASSERT_TRUE(waitFor([&] { return view.rig.keyring->values.count("selected_server") > 0; }));
  // The stored value is a JSON server object, and its "id" field names the choice.
  EXPECT_EQ(Json::parse(view.rig.keyring->values["selected_server"])["id"], "nl-ams");
  saveShot(*view.host, "servers-chosen-en", view.rig.clock.get());

  // Tapping the chosen card again keeps it chosen; the automatic card clears the choice.
  amsterdam.clicked();
  EXPECT_TRUE(amsterdam.selected());
  EXPECT_EQ(view.rig.vpn().state().server->id, "nl-ams");
  // The automatic card clears the VPN's server and removes the "selected_server" key entirely
  // instead of storing an empty value.
  screen.automaticCard().clicked();
  EXPECT_EQ(view.marks(), kAutomaticOnly);
  EXPECT_FALSE(view.rig.vpn().state().server.has_value());
  ASSERT_TRUE(waitFor([&] { return view.rig.keyring->values.count("selected_server") == 0; }));
}

TEST(ServersScreenTest, TheSelectedBackgroundFadesOverAQuarterSecond) {
  ServersView view;
  view.waitForList();
  ServerCard& automatic = view.screen().automaticCard();
  ServerCard& tokyo = *view.screen().serverCards()[3];
  EXPECT_DOUBLE_EQ(automatic.selectedAmount(), 1.0);
  EXPECT_DOUBLE_EQ(tokyo.selectedAmount(), 0.0);
  tokyo.clicked();
  // Right after the click, Tokyo is either animating or still at 0, so the selected background
  // never jumps straight to full.
  ASSERT_TRUE(tokyo.animating() || tokyo.selectedAmount() == 0.0);
  // Driven by hand: frame times in microseconds.
  const int64_t t0 = 1'000'000'000;
  // At the first frame, Tokyo's amount is still 0, so the fade is timed from t0.
  tokyo.frame(t0);
  automatic.frame(t0);
  EXPECT_DOUBLE_EQ(tokyo.selectedAmount(), 0.0);
  // Halfway through kFadeUs, Tokyo is between 0.2 and 0.8 and the two amounts sum to 1: the
  // automatic card fades out exactly as Tokyo fades in.
  tokyo.frame(t0 + ServerCard::kFadeUs / 2);
  automatic.frame(t0 + ServerCard::kFadeUs / 2);
  EXPECT_GT(tokyo.selectedAmount(), 0.2);
  EXPECT_LT(tokyo.selectedAmount(), 0.8);
  EXPECT_NEAR(tokyo.selectedAmount() + automatic.selectedAmount(), 1.0, 1e-9);
  // At t0 + kFadeUs, both cards reach their end values and Tokyo stops animating.
  tokyo.frame(t0 + ServerCard::kFadeUs);
  automatic.frame(t0 + ServerCard::kFadeUs);
  EXPECT_DOUBLE_EQ(tokyo.selectedAmount(), 1.0);
  EXPECT_DOUBLE_EQ(automatic.selectedAmount(), 0.0);
  EXPECT_FALSE(tokyo.animating());
}

TEST(ServersScreenTest, AStoredChoiceIsMarkedByIdAndAVanishedOneMarksNothing) {
  struct Case {
    const char* stored;
    std::vector<bool> marks;
  };
  const Case cases[] = {
      // Same id, stale city: still the one.
      {R"({"id":"us-nyc","country":"US","city":"Old York","protocols":[]})",
       {false, false, false, true, false, false}},
      {R"({"id":"xx-gone","country":"XX","city":"Atlantis","protocols":[]})",
       {false, false, false, false, false, false}},
  };
  // Even an id missing from the list is restored into the VPN state, so the wait holds for both
  // cases. The marks are compared only after that restore.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ServersView view("en", std::string(c.stored));
    view.waitForList();
    ASSERT_TRUE(waitFor([&] { return view.rig.vpn().state().server.has_value(); }));
    pump();
    // New York matches by id despite the stale city "Old York". "xx-gone" matches no card, so even
    // the automatic card stays unchecked.
    EXPECT_EQ(view.marks(), c.marks);
  }
  // A vanished choice stays unmarked until a card is tapped.
  ServersView view("en", std::string(cases[1].stored));
  view.waitForList();
  ASSERT_TRUE(waitFor([&] { return view.rig.vpn().state().server.has_value(); }));
  // Tapping Frankfurt (index 1) replaces the vanished choice and checks only that card.
  view.screen().serverCards()[0]->clicked();
  EXPECT_EQ(view.marks(), (std::vector<bool>{false, true, false, false, false, false}));
}

TEST(ServersScreenTest, AServerWithoutAnUpperCaseCountryShowsTheGlobeAndEmptyCountryNoSubtitle) {
  // Card a has no country, b has a lower-case "de", and c has "CH" plus a protocols field. Only c
  // gets a symbol different from the automatic card's.
  Json servers = Json::array(
      {Json{{"id", "a"}, {"city", "Nowhere"}},
       Json{{"id", "b"}, {"country", "de"}, {"city", "Kiel"}},
       Json{{"id", "c"}, {"country", "CH"}, {"city", "Zürich"}, {"protocols", {"vless"}}}});
  // The forced body {"servers": [...]} replaces the default five-server list, so exactly these
  // three cards are built.
  ServersView view("en", std::nullopt, Json{{"status", 200}, {"body", {{"servers", servers}}}});
  view.waitForList();
  const auto& cards = view.screen().serverCards();
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0]->symbol().get_text(), "\U0001F310");
  EXPECT_FALSE(cards[0]->subtitle().get_visible());
  // With no country, the card hides its subtitle and its accessible name is the city alone. A
  // lower-case country is still shown as given, "de".
  EXPECT_EQ(accessibleName(*cards[0]), "Nowhere");
  EXPECT_EQ(cards[1]->symbol().get_text(), "\U0001F310");
  EXPECT_EQ(cards[1]->subtitle().get_text(), "de");
  EXPECT_EQ(cards[2]->symbol().get_text(), "\U0001F1E8\U0001F1ED");
  EXPECT_EQ(cards[2]->title().get_text(), "Zürich");
}

TEST(ServersScreenTest, ChoosingWhileConnectedChangesTheMarkAndTheHomeRowNotTheTunnel) {
  ServersView view;
  view.waitForList();
  // Connects before choosing, and checks that the engine started exactly once, so the checks below
  // can show the choice caused no restart.
  runUntilDone(view.rig.vpn().connect());
  ASSERT_TRUE(waitFor([&] { return view.rig.vpn().state().stage == VpnStage::connected; }));
  ASSERT_EQ(view.rig.engine->started.size(), 1u);
  EXPECT_EQ(view.shell->home().serverValue().get_text(), "Automatic");

  view.screen().serverCards()[4]->clicked();
  pump();
  EXPECT_EQ(view.marks(), (std::vector<bool>{false, false, false, false, false, true}));
  // The home row shows the card's symbol, a space, then the city.
  EXPECT_EQ(view.shell->home().serverValue().get_text(), "\U0001F1F8\U0001F1EC Singapore");
  EXPECT_EQ(view.rig.vpn().state().stage, VpnStage::connected);
  // The same single engine start, zero stops and one subscription request show the running tunnel
  // was left as it is.
  EXPECT_EQ(view.rig.engine->started.size(), 1u);
  EXPECT_EQ(view.rig.engine->stops, 0);
  EXPECT_EQ(view.rig.requestCount("/api/subscription"), 1u);
}

TEST(ServersScreenTest, EveryCardTakesTheFocusAndIsChosenWithEnterOrSpace) {
  ServersView view;
  view.waitForList();
  ServersScreen& screen = view.screen();
  // An offscreen window never has the desktop's focus, so GTK's own Tab handling cannot be
  // driven here; what Tab needs is checked instead: every card takes the focus.
  for (ServerCard* card : screen.serverCards()) {
    EXPECT_TRUE(card->get_can_focus() && card->is_sensitive() && card->get_mapped())
        << card->title().get_text();
    EXPECT_FALSE(accessibleName(*card).empty());
  }
  // Space on the focused Singapore card chooses "sg-sin". Return on Tokyo then chooses "jp-tyo",
  // which leaves only index 4 checked.
  screen.serverCards()[4]->grab_focus();
  view.key(GDK_KEY_space);
  EXPECT_EQ(view.rig.vpn().state().server->id, "sg-sin");
  screen.serverCards()[3]->grab_focus();
  view.key(GDK_KEY_Return);
  EXPECT_EQ(view.rig.vpn().state().server->id, "jp-tyo");
  EXPECT_EQ(view.marks(), (std::vector<bool>{false, false, false, false, true, false}));
}

TEST(ServersScreenTest, SpanishTextsAndAChosenServer) {
  // The stored Frankfurt object has no protocols field yet still restores and marks the first
  // server card.
  ServersView view("es", std::string(R"({"id":"de-fra","country":"DE","city":"Frankfurt"})"));
  view.waitForList();
  ASSERT_TRUE(waitFor([&] { return view.rig.vpn().state().server.has_value(); }));
  pump();
  EXPECT_EQ(view.screen().title().get_text(), "Servidores");
  EXPECT_EQ(view.screen().automaticCard().title().get_text(), "Automático");
  EXPECT_EQ(accessibleName(view.screen().automaticCard()), "Automático");
  EXPECT_TRUE(view.screen().serverCards()[0]->selected());
  saveShot(*view.host, "servers-chosen-es", view.rig.clock.get());
  view.screen().automaticCard().clicked();
  saveShot(*view.host, "servers-automatic-es", view.rig.clock.get());
}
