// The split-tunnel screen over the real tunnel controller (fake engine), on test time.
#include <gtest/gtest.h>

#include "screens/split_tunnel.h"
#include "support/log_capture.h"
#include "ui/ui_backend_rig.h"
#include "ui/ui_home_rig.h"
#include "widgets/form_controls.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;

namespace {

// The screen on a message layer of its own, as the app mounts it, in a window.
struct SplitView {
  // The layer is built first because the screen takes it for its messages; the host window is
  // built last, around the layer, at 1280 by 664.
  explicit SplitView(HomeRig& rig) : rig(rig) {
    layer = std::make_unique<OverlayHost>(*rig.clock, homeScheme());
    screen =
        Gtk::make_managed<SplitTunnelScreen>(rig.vpn(), rig.start().locale, homeScheme(), *layer);
    layer->setContent(*screen);
    host = std::make_unique<Host>(*layer, 1280, 664);
  }
  // Types the text and presses Enter, as a person adding a domain would, then runs the loop so the
  // controller's update reaches the rows.
  void add(const std::string& text) {
    screen->field().set_text(text);
    pressEnter(screen->field());
    pump();
  }
  // The domains of the rows from index 0 to rowCount, top to bottom.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (size_t i = 0; i < screen->rowCount(); ++i) out.push_back(screen->rowAt(i).domain());
    return out;
  }
  // Empty when no message is shown, so a test can tell no message apart from any text.
  std::string message() { return layer->messageShown() ? layer->messageText() : ""; }
  void undo() {
    // Undo is only offered on a message that stays until acted on; a transient one fails here.
    ASSERT_TRUE(layer->messageSticky());
    layer->messageBar().action().clicked();
    pump();
  }
  // The list as saved under its keyring key, a JSON array of domain and enabled pairs.
  std::string stored() { return rig.keyring->values["split_tunnel_domains"]; }

  HomeRig& rig;
  std::unique_ptr<OverlayHost> layer;
  SplitTunnelScreen* screen = nullptr;
  std::unique_ptr<Host> host;
};

}  // namespace

TEST(SplitTunnelScreenTest, InvalidTextKeepsItsErrorUntilAValidDomainIsAdded) {
  HomeRig rig("en");
  rig.signIn();
  SplitView view(rig);
  SplitTunnelScreen& s = *view.screen;
  EXPECT_EQ(s.title().get_text(), "Split tunneling");
  EXPECT_EQ(s.switchLabel().get_text(), "Use split tunneling");
  EXPECT_EQ(accessibleName(s.masterSwitch()), "Use split tunneling");
  EXPECT_TRUE(s.masterSwitch().get_active());
  EXPECT_EQ(s.field().get_placeholder_text(), "example.com");
  EXPECT_EQ(s.addButton().get_tooltip_text(), "Add");
  EXPECT_EQ(accessibleName(s.addButton()), "Add");
  EXPECT_TRUE(s.showsEmpty());
  EXPECT_EQ(s.emptyText().get_text(),
            "No domains yet. Add a TLD, domain, or subdomain to have it connect outside the "
            "tunnel.");
  EXPECT_FALSE(s.error().get_visible());

  // Each is refused, including the empty string, a wildcard, an empty label and a non-ASCII name;
  // the text stays in the field for correcting and the list stays empty.
  for (const char* bad : {"", ".", "...", "a b.com", "*.example.com", "ex..ample.com", "ñ.es"}) {
    SCOPED_TRACE(bad);
    view.add(bad);
    EXPECT_TRUE(s.invalidInput());
    EXPECT_TRUE(s.error().get_visible());
    EXPECT_EQ(s.error().get_text(),
              "Enter a valid domain, e.g. cu, example.com or pay.example.com.");
    EXPECT_EQ(s.field().get_text(), bad);
    EXPECT_TRUE(s.showsEmpty());
  }
  saveShot(*view.host, "split-tunnel-invalid-en", rig.clock.get());
  // Typing alone does not take the error away.
  type(s.field(), "x");
  EXPECT_TRUE(s.error().get_visible());

  // Trace: the spaces are trimmed, the scheme, user and password, port, path, query and fragment
  // are dropped and the host is lowercased, leaving pay.example.com; the field is then cleared.
  view.add("  https://user:pw@Pay.Example.COM:8443/path?q=1#top ");
  EXPECT_FALSE(s.invalidInput());
  EXPECT_FALSE(s.error().get_visible());
  EXPECT_EQ(s.field().get_text(), "");
  EXPECT_EQ(view.rows(), std::vector<std::string>{"pay.example.com"});
  EXPECT_FALSE(s.showsEmpty());
  // A new domain goes first; the keyring holds the list.
  s.field().set_text("cu");
  s.addButton().clicked();
  pump();
  EXPECT_EQ(view.rows(), (std::vector<std::string>{"cu", "pay.example.com"}));
  EXPECT_EQ(view.stored(),
            R"([{"domain":"cu","enabled":true},{"domain":"pay.example.com","enabled":true}])");
  // Disconnected: no reconnect hint.
  EXPECT_EQ(view.message(), "");
}

TEST(SplitTunnelScreenTest, EditsTheKeyringRefusesEachLeaveALogLine) {
  test::capturedLog().clear();
  HomeRig rig("en");
  rig.signIn();
  SplitView view(rig);
  // Both keys refuse writes from here on, so the add, the row switch and the master switch each
  // fail to save, and each leaves its own log line.
  rig.keyring->failWrites = {"split_tunnel_domains", "split_tunnel_on"};
  view.add("a.com");
  view.screen->row("a.com")->enabledSwitch().set_active(false);
  pump();
  view.screen->masterSwitch().set_active(false);
  pump();
  for (const char* expected :
       {"adding a split-tunnel domain failed", "switching a split-tunnel domain failed",
        "saving the split-tunnel switch failed"})
    EXPECT_TRUE(test::kivaroLogHas(expected))
        << expected << " missing from " << ::testing::PrintToString(test::kivaroMessages());
}

TEST(SplitTunnelScreenTest, ReAddingASwitchedOffDomainSwitchesItOnWhereItStands) {
  HomeRig rig("en");
  rig.signIn();
  SplitView view(rig);
  view.add("a.com");
  view.add("b.com");
  view.add("c.com");
  DomainRow& a = *view.screen->row("a.com");
  a.enabledSwitch().set_active(false);
  pump();
  // Entries go newest first, so after a, b and c the list reads c, b, a and a.com sits at index 2.
  EXPECT_FALSE(rig.vpn().state().splitTunnel[2].enabled);
  // The text is lowercased and matches a.com, so the existing entry is switched on at index 2
  // rather than moved to the top.
  view.add("A.com");
  EXPECT_EQ(view.rows(), (std::vector<std::string>{"c.com", "b.com", "a.com"}));
  EXPECT_EQ(view.screen->row("a.com"), &a) << "the same row, not a second one";
  EXPECT_TRUE(a.enabledSwitch().get_active());
  EXPECT_TRUE(rig.vpn().state().splitTunnel[2].enabled);
}

TEST(SplitTunnelScreenTest, RemovingTheOnlyEntryShowsTheEmptyTextAndUndoBringsItBack) {
  HomeRig rig("en");
  rig.signIn();
  SplitView view(rig);
  view.add("only.example");
  view.screen->row("only.example")->enabledSwitch().set_active(false);
  pump();
  DomainRow& row = view.screen->rowAt(0);
  EXPECT_EQ(row.deleteButton().get_tooltip_text(), "Delete");
  EXPECT_EQ(accessibleName(row.deleteButton()), "Delete");
  row.deleteButton().clicked();
  pump();
  EXPECT_TRUE(view.screen->showsEmpty());
  EXPECT_EQ(view.message(), "Domain removed.");
  EXPECT_EQ(view.layer->messageBar().action().get_label(), "Undo");
  // The keyring already holds the list without the entry while the undo is still on offer.
  EXPECT_EQ(view.stored(), "[]");
  // It does not time out.
  rig.clock->advance(60s);
  pump();
  EXPECT_EQ(view.message(), "Domain removed.");
  // Undo restores the entry as it was, switched off, and saves it again.
  view.undo();
  EXPECT_EQ(view.rows(), std::vector<std::string>{"only.example"});
  EXPECT_FALSE(view.screen->rowAt(0).enabledSwitch().get_active()) << "as it was";
  EXPECT_EQ(view.message(), "");
  EXPECT_EQ(view.stored(), R"([{"domain":"only.example","enabled":false}])");
}

TEST(SplitTunnelScreenTest, TwoRemovalsInARowOnlyTheSecondCanBeUndone) {
  HomeRig rig("en");
  rig.signIn();
  SplitView view(rig);
  // Added newest first, the list reads a, b, c, d.
  for (const char* d : {"d.com", "c.com", "b.com", "a.com"}) view.add(d);
  view.screen->row("b.com")->deleteButton().clicked();
  pump();
  // The second removal replaces the first one's message, so only c can come back, at its place
  // between a and d; b stays gone.
  view.screen->row("c.com")->deleteButton().clicked();
  pump();
  EXPECT_EQ(view.rows(), (std::vector<std::string>{"a.com", "d.com"}));
  view.undo();
  EXPECT_EQ(view.rows(), (std::vector<std::string>{"a.com", "c.com", "d.com"}));
  EXPECT_EQ(view.message(), "");
}

TEST(SplitTunnelScreenTest, SwipeAndTheDeleteKeyRemoveTheRowTheyStartedOn) {
  HomeRig rig("en");
  rig.signIn();
  SplitView view(rig);
  for (const char* d : {"c.com", "b.com", "a.com"}) view.add(d);
  // A short drag springs back.
  SwipeToRemove& swipeB = view.screen->row("b.com")->swipe();
  ASSERT_TRUE(waitFor([&] { return swipeB.get_allocated_width() > 100; }));
  int width = swipeB.get_allocated_width();
  // Trace: a drag from 500 to 500 - width/5 goes a fifth of the row towards the start edge; the
  // offset is positive while it moves and returns to 0 on release, with all three rows kept.
  swipeB.dragBegin(500);
  swipeB.dragMove(500 - width / 5);
  EXPECT_GT(swipeB.offset(), 0);
  swipeB.dragEnd();
  pump();
  EXPECT_EQ(swipeB.offset(), 0);
  EXPECT_EQ(view.rows().size(), 3u);
  // A drag towards the start edge keeps the row it began on, even when the list changes under
  // it meanwhile.
  swipeB.dragBegin(900);
  swipeB.dragMove(850);
  // z.com goes in at the top while b's drag is under way, shifting b from index 1 to index 2.
  runUntilDone(rig.vpn().addSplitTunnelDomain("z.com"));
  pump();
  // The drag ends half a row past its start, which removes b on release rather than springing
  // back.
  swipeB.dragMove(900 - width / 2);
  saveShot(*view.host, "split-tunnel-swipe", rig.clock.get());
  swipeB.dragEnd();
  pump();
  EXPECT_EQ(view.rows(), (std::vector<std::string>{"z.com", "a.com", "c.com"}));
  EXPECT_EQ(view.message(), "Domain removed.");
  // Dragging the other way does nothing.
  SwipeToRemove& swipeA = view.screen->row("a.com")->swipe();
  swipeA.dragBegin(100);
  // Moving towards the end edge leaves the offset at 0.
  swipeA.dragMove(100 + width / 2);
  EXPECT_EQ(swipeA.offset(), 0);
  swipeA.dragEnd();
  // Delete on the focused row removes it and leaves the keyboard on the next row.
  DomainRow& a = *view.screen->row("a.com");
  a.grab_focus();
  ASSERT_TRUE(a.is_focus());
  // Delete removes a.com; the focus goes to c.com, which takes a's index.
  sendKey(a, GDK_KEY_Delete);
  pump();
  EXPECT_EQ(view.rows(), (std::vector<std::string>{"z.com", "c.com"}));
  EXPECT_TRUE(view.screen->row("c.com")->is_focus());
  // Undo puts a.com back between z.com and c.com.
  view.undo();
  EXPECT_EQ(view.rows(), (std::vector<std::string>{"z.com", "a.com", "c.com"}));
}

TEST(SplitTunnelScreenTest, WhileOffEntrySwitchesAreInertButDeletingWorks) {
  HomeRig rig("en");
  rig.signIn();
  SplitView view(rig);
  view.add("b.com");
  view.add("a.com");
  view.screen->masterSwitch().set_active(false);
  pump();
  EXPECT_FALSE(rig.vpn().state().splitTunnelEnabled);
  // The master switch is saved under its own key, apart from the list.
  EXPECT_EQ(rig.keyring->values["split_tunnel_on"], "0");
  for (size_t i = 0; i < view.screen->rowCount(); ++i) {
    DomainRow& row = view.screen->rowAt(i);
    // While the master is off, every row's switch and title are insensitive, yet its delete button
    // stays usable.
    EXPECT_FALSE(row.enabledSwitch().is_sensitive());
    EXPECT_FALSE(row.title().is_sensitive());
    EXPECT_TRUE(row.deleteButton().is_sensitive());
  }
  // A press on the inert switch changes nothing.
  DomainRow& a = *view.screen->row("a.com");
  Gtk::Switch& sw = a.enabledSwitch();
  sendButton(sw, GDK_BUTTON_PRESS, 10, 10);
  sendButton(sw, GDK_BUTTON_RELEASE, 10, 10);
  pump();
  // a.com was added last, so it is entry 0, still enabled after the press.
  EXPECT_TRUE(rig.vpn().state().splitTunnel[0].enabled);
  saveShot(*view.host, "split-tunnel-off-en", rig.clock.get());
  a.deleteButton().clicked();
  pump();
  EXPECT_EQ(view.rows(), std::vector<std::string>{"b.com"});
  view.screen->masterSwitch().set_active(true);
  pump();
  // Switching the master back on makes the remaining row's switch usable again.
  EXPECT_TRUE(view.screen->rowAt(0).enabledSwitch().is_sensitive());
}

TEST(SplitTunnelScreenTest, ReconnectHintOnlyWhileTheTunnelIsUp) {
  HomeRig rig("en");
  rig.signIn();
  SplitView view(rig);
  view.add("a.com");
  // While disconnected, turning the master off and on and switching a row give no message.
  view.screen->masterSwitch().set_active(false);
  view.screen->masterSwitch().set_active(true);
  view.screen->rowAt(0).enabledSwitch().set_active(false);
  pump();
  EXPECT_EQ(view.message(), "") << "disconnected";

  runUntilDone(rig.vpn().connect());
  ASSERT_TRUE(waitFor([&] { return rig.vpn().state().stage == VpnStage::connected; }));
  // Test time moves only by hand from here on, so a transient message stays until read.
  rig.clock->setQuantum(std::chrono::hours(1));
  rig.clock->advance(Millis(0));
  const std::string hint = "Reconnect to apply the change.";
  // While connected, an add, the master switch and a row switch each give the same transient hint;
  // each is hidden before the next edit, so every check sees a fresh one.
  view.add("b.com");
  EXPECT_EQ(view.message(), hint);
  view.layer->hideMessage();
  view.screen->masterSwitch().set_active(false);
  EXPECT_EQ(view.message(), hint);
  view.layer->hideMessage();
  view.screen->masterSwitch().set_active(true);
  view.screen->row("a.com")->enabledSwitch().set_active(true);
  EXPECT_EQ(view.message(), hint);
  EXPECT_FALSE(view.layer->messageSticky());
  // It goes by itself.
  rig.clock->advance(OverlayHost::kMessageDuration + 1s);
  pump();
  EXPECT_EQ(view.message(), "");
  // Removing gives no hint, only its own message; a hint then replaces it.
  view.screen->row("a.com")->deleteButton().clicked();
  EXPECT_EQ(view.message(), "Domain removed.");
  view.add("c.com");
  EXPECT_EQ(view.message(), hint);
  // Verifying and no internet count as up; anything else does not.
  rig.engine->emit({VpnStage::noInternet, {}, {}});
  ASSERT_TRUE(waitFor([&] { return rig.vpn().state().stage == VpnStage::noInternet; }));
  view.layer->hideMessage();
  view.add("d.com");
  EXPECT_EQ(view.message(), hint);
  // An error stage counts as down: the add that follows gives no hint.
  rig.engine->emit({VpnStage::error, {}, "boom"});
  ASSERT_TRUE(waitFor([&] { return rig.vpn().state().stage == VpnStage::error; }));
  view.layer->hideMessage();
  view.add("e.com");
  EXPECT_EQ(view.message(), "");
}

TEST(SplitTunnelScreenTest, Screenshots) {
  // Each language gets its own rig; the Spanish pass also shows the master off and an invalid
  // entry, then adds a valid domain so the error is gone before the removal shot.
  for (const char* language : {"en", "es"}) {
    std::string lang = language;
    HomeRig rig(lang);
    rig.signIn();
    SplitView view(rig);
    EXPECT_EQ(view.screen->title().get_text(), lang == "en" ? "Split tunneling" : "Túnel dividido");
    EXPECT_EQ(view.screen->field().get_placeholder_text(),
              lang == "en" ? "example.com" : "ejemplo.com");
    saveShot(*view.host, "split-tunnel-empty-" + lang, rig.clock.get());
    for (const char* d : {"netflix.com", "bank.example", "cu", "pay.example.com", "intranet.corp"})
      view.add(d);
    // cu is switched off so one row shows the off state in the shots.
    view.screen->row("cu")->enabledSwitch().set_active(false);
    pump();
    saveShot(*view.host, "split-tunnel-entries-" + lang, rig.clock.get());
    if (lang == "es") {
      view.screen->masterSwitch().set_active(false);
      pump();
      saveShot(*view.host, "split-tunnel-off-es", rig.clock.get());
      view.screen->masterSwitch().set_active(true);
      view.add("no válido");
      EXPECT_EQ(view.screen->error().get_text(),
                "Escribe un dominio válido, p. ej. cu, ejemplo.com o pago.ejemplo.com.");
      saveShot(*view.host, "split-tunnel-invalid-es", rig.clock.get());
      view.add("ejemplo.com");
    }
    view.screen->row("bank.example")->deleteButton().clicked();
    pump();
    EXPECT_EQ(view.message(), lang == "en" ? "Domain removed." : "Dominio eliminado.");
    EXPECT_EQ(view.layer->messageBar().action().get_label(), lang == "en" ? "Undo" : "Deshacer");
    saveShot(*view.host, "split-tunnel-removed-" + lang, rig.clock.get());
  }
}

TEST(SplitTunnelScreenTest, ALongListBuildsTheRowsInViewAndTheKeyboardReachesEveryEntry) {
  HomeRig rig("en");
  const size_t count = 300;
  // Entries d0 to d299 are saved before sign-in, every even index enabled, and the wait below
  // holds until the controller has all 300.
  Json stored = Json::array();
  for (size_t i = 0; i < count; ++i)
    stored.push_back(SplitTunnelEntry{"d" + std::to_string(i) + ".example", i % 2 == 0}.toJson());
  rig.keyring->values["split_tunnel_domains"] = stored.dump();
  rig.signIn();
  ASSERT_TRUE(waitFor([&] { return rig.vpn().state().splitTunnel.size() == count; }));
  SplitView view(rig);
  SplitTunnelScreen& s = *view.screen;
  Gtk::Window& window = view.host->window();
  auto adjustment = s.scroller().get_vadjustment();
  // The rows that exist are the entries at their places, in the controller's order, and the
  // keyboard, when in the list, is on one of them.
  auto consistent = [&] {
    const auto& list = rig.vpn().state().splitTunnel;
    RowRange built = s.builtRows();
    auto children = s.list().get_children();
    // The built rows sit in the list container in order: child k is the row for entry built.first
    // + k, and each shows its entry's domain.
    if (children.size() != built.last - built.first) return false;
    for (size_t i = built.first; i < built.last; ++i)
      if (s.rowAt(i).domain() != list[i].domain || children[i - built.first] != &s.rowAt(i))
        return false;
    return true;
  };
  ASSERT_TRUE(waitFor(
      [&] { return adjustment->get_page_size() > 100 && s.rowAt(0).get_allocated_height() > 1; }));
  int rowHeight = s.rowAt(0).get_allocated_height();
  EXPECT_EQ(s.rowCount(), count);
  EXPECT_EQ(s.builtRows().first, 0u);
  // Only rows near the view are built at first, starting at index 0 and fewer than 100 of the 300,
  // so d299 has no row yet.
  EXPECT_LT(s.builtRows().last, 100u);
  EXPECT_EQ(s.row("d299.example"), nullptr);
  EXPECT_TRUE(consistent());
  // The scroll range is the whole list's.
  ASSERT_TRUE(waitFor(
      [&] { return std::abs(adjustment->get_upper() - double(count * rowHeight)) < rowHeight; }));

  // End goes to the last entry, Home back to the first, wherever the rows that exist are.
  s.rowAt(0).grab_focus();
  // End builds the last row and focuses it, and lets go of the rows at the top, so d0 has no row
  // until Home.
  sendKey(window, GDK_KEY_End);
  ASSERT_NE(s.row("d299.example"), nullptr);
  EXPECT_TRUE(s.row("d299.example")->is_focus());
  EXPECT_EQ(s.row("d0.example"), nullptr) << "rows far from the view are let go";
  ASSERT_TRUE(waitFor([&] {
    return adjustment->get_value() + adjustment->get_page_size() >= adjustment->get_upper() - 1;
  }));
  EXPECT_TRUE(consistent());
  sendKey(window, GDK_KEY_Up);
  EXPECT_TRUE(s.row("d298.example")->is_focus());
  sendKey(window, GDK_KEY_Home);
  EXPECT_TRUE(s.row("d0.example")->is_focus());
  ASSERT_TRUE(waitFor([&] { return adjustment->get_value() == 0; }));
  // Page Down moves by a view's worth of rows; Down one by one keeps the row in view.
  sendKey(window, GDK_KEY_Page_Down);
  // pageRows is how many whole rows fit in a page: 600 pixels over 48-pixel rows gives 12, so Page
  // Down from d0 focuses d12.
  size_t pageRows = size_t(adjustment->get_page_size() / rowHeight);
  EXPECT_TRUE(s.row("d" + std::to_string(pageRows) + ".example")->is_focus());
  // Each Down moves the focus one row, up to 3 * pageRows, and the built rows must stay consistent
  // as the view follows.
  for (size_t i = pageRows + 1; i <= 3 * pageRows; ++i) {
    sendKey(window, GDK_KEY_Down);
    ASSERT_TRUE(waitFor([&] {
      DomainRow* row = s.row("d" + std::to_string(i) + ".example");
      return row && row->is_focus() && consistent();
    })) << i;
  }
  ASSERT_TRUE(waitFor([&] {
    // The last focused row must lie wholly in the page: its top not above the scroll value, its
    // bottom not below the page's end.
    double top = double(3 * pageRows) * rowHeight;
    return adjustment->get_value() <= top &&
           top + rowHeight <= adjustment->get_value() + adjustment->get_page_size();
  }));

  // Scrolled to the middle: the rows there are built as the split tunnel is now, and edits
  // keep every row at its entry.
  s.masterSwitch().set_active(false);
  adjustment->set_value(adjustment->get_upper() / 2);
  ASSERT_TRUE(waitFor([&] { return s.builtRows().first > 100 && consistent(); }));
  size_t middle = (s.builtRows().first + s.builtRows().last) / 2;
  EXPECT_FALSE(s.rowAt(middle).enabledSwitch().is_sensitive());
  EXPECT_FALSE(s.rowAt(middle).title().is_sensitive());
  // Each row's switch follows its entry's saved state: even indices on, odd off.
  EXPECT_EQ(s.rowAt(middle).enabledSwitch().get_active(), middle % 2 == 0);
  // The new entry takes index 0 and shifts every entry down one; consistent checks that the built
  // rows follow.
  view.add("new.example");
  EXPECT_TRUE(consistent());
  std::string removed = s.rowAt(middle).domain();
  s.rowAt(middle).grab_focus();
  // Delete on the middle row removes its entry; the next entry moves into that index and takes the
  // focus.
  sendKey(s.rowAt(middle), GDK_KEY_Delete);
  EXPECT_EQ(s.row(removed), nullptr);
  EXPECT_TRUE(consistent());
  EXPECT_TRUE(s.rowAt(middle).is_focus()) << "the keyboard stays at the removed row's place";
  view.undo();
  EXPECT_EQ(s.rowAt(middle).domain(), removed);
  EXPECT_TRUE(consistent());
  // The 300 loaded entries plus new.example, with the removed entry back.
  EXPECT_EQ(s.rowCount(), count + 1);
}
