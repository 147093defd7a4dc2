/*
 * Tests the overlay host's message bar and sheet layer against a virtual clock. Plain messages
 * time out, sticky ones wait for their action, and a sheet's wait ends when the sheet is closed,
 * replaced or its host is destroyed. MessagesView builds an 800×600 overlay around a label and
 * shows it in a Host. presentAndCount turns each ended sheet wait into a counter increment that
 * the tests poll after pumping the loop.
 */
#include <gtest/gtest.h>

#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include "core/async/spawn.h"
#include "support/run_loop.h"
#include "support/virtual_clock.h"
#include "ui/ui_home_rig.h"
#include "widgets/overlay_host.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;

namespace {
struct GtkReady {
  GtkReady() {
    ensureGtk();
    applyDarkTheme();
  }
};

struct MessagesView {
  MessagesView() : overlay(clock, homeScheme()) {
    content.set_size_request(800, 600);
    overlay.setContent(content);
    host = std::make_unique<Host>(overlay, 800, 600);
  }
  // Declared first so that ensureGtk and applyDarkTheme run before the clock, label and overlay
  // below are built, because members are constructed in declaration order.
  GtkReady ready;
  VirtualClock clock;
  Gtk::Label content{"screen"};
  // Constructed after clock, which it takes in its constructor, so the clock already exists when
  // the overlay uses it.
  OverlayHost overlay;
  std::unique_ptr<Host> host;
};

// Checks both flags because a widget can be set visible yet stay unmapped while its parent is not
// on screen.
bool shown(Gtk::Widget& w) {
  return w.get_visible() && w.get_mapped();
}

// The counter moves only once presentSheet's await resumes, so it counts finished waits rather
// than presentations.
Task<void> presentAndCount(OverlayHost& overlay, Gtk::Widget& sheet, int* closed) {
  co_await overlay.presentSheet(sheet);
  ++*closed;
}
}  // namespace

TEST(MessagesTest, APlainMessageGoesAwayByItselfAndANewOneRestartsTheTime) {
  MessagesView v;
  EXPECT_FALSE(v.overlay.messageShown());
  v.overlay.showMessage("First");
  EXPECT_TRUE(shown(v.overlay.messageBar()));
  EXPECT_EQ(v.overlay.messageText(), "First");
  EXPECT_FALSE(v.overlay.messageBar().action().get_visible());

  v.clock.advance(3s);
  v.overlay.showMessage("Second");  // replaces the first, with its own four seconds
  // The clock now reads 6s, past the first message's four seconds, so only the restart keeps the
  // bar up.
  v.clock.advance(3s);
  EXPECT_TRUE(v.overlay.messageShown());
  EXPECT_EQ(v.overlay.messageText(), "Second");
  // 3s + 1s after "Second" makes its full four seconds, so the bar hides exactly here.
  v.clock.advance(1s);
  EXPECT_FALSE(v.overlay.messageShown());
}

TEST(MessagesTest, AStickyMessageStaysUntilItsActionRunsOnce) {
  MessagesView v;
  int undone = 0;
  v.overlay.showMessage("plain");
  v.overlay.showStickyMessage("example.com removed", "Undo", [&] { ++undone; });
  v.clock.advance(60s);  // the plain message's timer no longer applies
  ASSERT_TRUE(v.overlay.messageShown());
  EXPECT_TRUE(v.overlay.messageSticky());
  EXPECT_EQ(v.overlay.messageText(), "example.com removed");
  ASSERT_TRUE(shown(v.overlay.messageBar().action()));
  EXPECT_EQ(v.overlay.messageBar().action().get_label(), "Undo");

  // Clicking runs the stored callback once and hides the bar, so the second click below finds no
  // action to run.
  v.overlay.messageBar().action().clicked();
  EXPECT_EQ(undone, 1);
  EXPECT_FALSE(v.overlay.messageShown());
  v.overlay.messageBar().action().clicked();  // hidden: nothing more happens
  EXPECT_EQ(undone, 1);

  // A plain message replacing a sticky one drops its action and times out again.
  v.overlay.showStickyMessage("again", "Undo", [&] { ++undone; });
  v.overlay.showMessage("plain again");
  EXPECT_FALSE(v.overlay.messageBar().action().get_visible());
  // Four seconds is the plain timeout, so the bar goes although a sticky message came just before
  // it.
  v.clock.advance(4s);
  EXPECT_FALSE(v.overlay.messageShown());
  EXPECT_EQ(undone, 1);
}

TEST(MessagesTest, ASheetWaitEndsWhenItClosesAndMessagesStayAboveIt) {
  MessagesView v;
  Gtk::Label sheetA("A"), sheetB("B");
  int closedA = 0, closedB = 0;
  spawn(presentAndCount(v.overlay, sheetA, &closedA), "presenting sheet A");
  // Running the loop lets the spawned coroutine reach presentSheet, so sheet A is in place before
  // the checks.
  pump();
  EXPECT_EQ(v.overlay.shownSheet(), &sheetA);
  EXPECT_TRUE(shown(sheetA));
  v.overlay.showMessage("over the sheet");
  pump();
  // Messages are the top layer.
  std::vector<Gtk::Widget*> children = v.overlay.get_children();
  // In a GTK overlay the last child is drawn on top, so the message bar being last means it covers
  // the sheet.
  EXPECT_EQ(children.back(), &v.overlay.messageBar());

  // Closing "B" when "A" is shown leaves "A" alone.
  v.overlay.closeSheet(&sheetB);
  EXPECT_EQ(v.overlay.shownSheet(), &sheetA);

  // A second sheet replaces the first, whose wait then ends.
  spawn(presentAndCount(v.overlay, sheetB, &closedB), "presenting sheet B");
  // Bounded at 2s so that a wait that never ends fails the test instead of hanging it.
  ASSERT_TRUE(runUntil([&] { return closedA == 1; }, 2s));
  EXPECT_EQ(v.overlay.shownSheet(), &sheetB);
  // The replaced sheet is unparented, not merely hidden.
  EXPECT_FALSE(sheetA.get_parent());
  v.overlay.closeSheet();
  EXPECT_FALSE(v.overlay.sheetShown());
  ASSERT_TRUE(runUntil([&] { return closedB == 1; }, 2s));
}

TEST(MessagesTest, DestroyingTheHostEndsAPendingSheetWait) {
  ensureGtk();
  VirtualClock clock;
  Gtk::Label sheet("sheet");
  int closed = 0;
  {
    OverlayHost overlay(clock, homeScheme());
    Gtk::Label content("c");
    overlay.setContent(content);
    spawn(presentAndCount(overlay, sheet, &closed), "presenting a sheet");
    pump();
    EXPECT_EQ(closed, 0);
    // The pending coroutine is still waiting here; the block's end then destroys the overlay with
    // sheet shown.
    overlay.remove();
  }
  // Destroying the host resumed the wait, so the counter moved without any closeSheet call.
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(sheet.get_parent());
}
