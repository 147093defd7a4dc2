/*
 * Tests for the confirmation dialog, driven through real GTK key and pointer events. Each test
 * opens a question over a focused button inside an overlay host and a window. It awaits the answer
 * in a coroutine spawned on a TaskScope, then checks three things: the recorded optional answer,
 * whether shownOver still finds a dialog, and where keyboard focus lands. DialogRig builds that
 * screen and cancels its scope on destruction, so no pending question outlives the widgets and the
 * answer it points into.
 */
#include <gtest/gtest.h>

#include <atk/atk.h>
#include <gtkmm/button.h>

#include <cmath>
#include <optional>

#include "core/async/task_scope.h"
#include "support/virtual_clock.h"
#include "ui/ui_backend_rig.h"
#include "widgets/confirm_dialog.h"
#include "widgets/form_controls.h"
#include "widgets/overlay_host.h"

using namespace kivaro;
using namespace kivaro::test;

namespace {

// The destructive question most tests use. With the trailing flag true, the tests below expect
// focus to start on Cancel and the confirm button to take the scheme's error colour.
const ConfirmDialogOptions kRemove{"Remove this device?", "\"Laptop\" will lose VPN access.",
                                   "Cancel", "Remove", true};

// The answer is assigned only when the await resumes, so an answer left empty means the coroutine
// never got past it, as when its scope is cancelled.
Task<void> askInto(Gtk::Widget& parent, ConfirmDialogOptions options, std::optional<bool>& answer) {
  answer = co_await confirmDialog(parent, std::move(options));
}

// A screen with one button on a message layer, in a window, the button focused.
struct GtkReady {
  // GtkReady is DialogRig's first member, so GTK and the dark theme are set up before any widget
  // member is constructed.
  GtkReady() {
    ensureGtk();
    applyDarkTheme();
  }
};

// Members are destroyed in reverse order: scope first, then the window, then the button and box,
// then the host, then the clock.
struct DialogRig {
  DialogRig() {
    host = std::make_unique<OverlayHost>(clock, KivaroTheme::dark().scheme);
    under.set_label("Underneath");
    content.pack_start(under, Gtk::PACK_SHRINK);
    host->setContent(content);
    // The window wraps the overlay host at 800 by 600, and the button is focused only once it is
    // in a window, so every question starts with focus on it.
    window = std::make_unique<Host>(*host, 800, 600);
    under.grab_focus();
  }
  // Runs before any member is destroyed, so a pending question is withdrawn while its dialog,
  // button and answer still exist.
  ~DialogRig() { scope.cancelAll(); }

  // Clears the previous answer so each question starts unanswered. A single pump lets the spawned
  // coroutine run far enough to show the dialog, and a missing dialog throws instead of returning
  // a dangling reference.
  ConfirmDialog& ask(ConfirmDialogOptions options = kRemove) {
    answer.reset();
    scope.spawn(askInto(under, std::move(options), answer), "asking");
    pump();
    ConfirmDialog* dialog = ConfirmDialog::shownOver(under);
    if (!dialog) throw std::runtime_error("no dialog shown");
    return *dialog;
  }
  // Keys go to the toplevel window, so they reach the dialog through normal focus dispatch; the
  // pump lets any answer complete.
  void key(guint keyval) {
    sendKey(window->window(), keyval);
    pump();
  }
  Gtk::Widget* focus() { return window->window().get_focus(); }

  GtkReady ready;
  VirtualClock clock;
  std::unique_ptr<OverlayHost> host;
  Gtk::Box content;
  Gtk::Button under;
  std::unique_ptr<Host> window;
  std::optional<bool> answer;
  TaskScope scope;
};

// Presses near the top-left of the widget; the "click outside" case relies on that point of the
// dialog lying on the scrim, not on its card.
void click(Gtk::Widget& widget) {
  sendButton(widget, GDK_BUTTON_PRESS, 5, 5);
  sendButton(widget, GDK_BUTTON_RELEASE, 5, 5);
  pump();
}

}  // namespace

// One rig serves all seven cases, so each pass also checks that a finished question leaves the
// screen ready for the next. Plain Enter answers false because a destructive question starts on
// Cancel, and one Tab moves focus to Remove.
TEST(ConfirmDialogTest, EveryWayOfAnsweringAnswersOnceAndClosesTheDialog) {
  DialogRig rig;
  struct Case {
    const char* how;
    std::function<void(DialogRig&, ConfirmDialog&)> act;
    bool expected;
  };
  const Case cases[] = {
      {"confirm", [](DialogRig&, ConfirmDialog& d) { d.confirmButton().clicked(); }, true},
      {"cancel", [](DialogRig&, ConfirmDialog& d) { d.cancelButton().clicked(); }, false},
      {"escape", [](DialogRig& r, ConfirmDialog&) { r.key(GDK_KEY_Escape); }, false},
      {"click outside", [](DialogRig&, ConfirmDialog& d) { click(d); }, false},
      {"enter on cancel", [](DialogRig& r, ConfirmDialog&) { r.key(GDK_KEY_Return); }, false},
      {"tab, enter",
       [](DialogRig& r, ConfirmDialog&) {
         r.key(GDK_KEY_Tab);
         r.key(GDK_KEY_Return);
       },
       true},
      {"tab, space",
       [](DialogRig& r, ConfirmDialog&) {
         r.key(GDK_KEY_Tab);
         r.key(GDK_KEY_space);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // The reference is used only while the dialog shows; after the answer, shownOver must return
    // null.
    ConfirmDialog& dialog = rig.ask();
    c.act(rig, dialog);
    pump();
    ASSERT_TRUE(rig.answer.has_value());
    EXPECT_EQ(*rig.answer, c.expected);
    EXPECT_EQ(ConfirmDialog::shownOver(rig.under), nullptr);
    // The keyboard focus is back where it was before the question.
    EXPECT_EQ(rig.focus(), &rig.under);
  }
}

TEST(ConfirmDialogTest, ClicksOnTheCardAndSecondAnswersChangeNothing) {
  DialogRig rig;
  ConfirmDialog& dialog = rig.ask();
  // A click on the card itself neither answers nor closes.
  click(dialog.surface());
  EXPECT_FALSE(rig.answer.has_value());
  EXPECT_EQ(ConfirmDialog::shownOver(rig.under), &dialog);
  // The scrim covers the screen underneath: its button gets no click.
  int underClicks = 0;
  rig.under.signal_clicked().connect([&] { ++underClicks; });
  // Two answers in one pump: the first, true, must be the one that sticks.
  dialog.confirmButton().clicked();
  dialog.cancelButton().clicked();
  pump();
  EXPECT_EQ(rig.answer, std::optional<bool>(true));
  EXPECT_EQ(underClicks, 0);
}

// Tab and Shift-Tab (ISO_Left_Tab) wrap between the two buttons only. The non-destructive question
// with an empty body hides its body label and starts on the confirm button, so Enter answers true.
TEST(ConfirmDialogTest, TabStaysBetweenTheTwoButtonsAndDestructiveStartsOnCancel) {
  DialogRig rig;
  {
    ConfirmDialog& dialog = rig.ask();
    EXPECT_EQ(rig.focus(), &dialog.cancelButton());
    rig.key(GDK_KEY_Tab);
    EXPECT_EQ(rig.focus(), &dialog.confirmButton());
    rig.key(GDK_KEY_Tab);
    EXPECT_EQ(rig.focus(), &dialog.cancelButton());
    rig.key(GDK_KEY_ISO_Left_Tab);
    EXPECT_EQ(rig.focus(), &dialog.confirmButton());
    rig.key(GDK_KEY_Escape);
  }
  {
    ConfirmDialog& dialog = rig.ask({"Sign out?", "", "Cancel", "Sign out", false});
    EXPECT_EQ(rig.focus(), &dialog.confirmButton());
    EXPECT_FALSE(dialog.body().get_visible());
    rig.key(GDK_KEY_Return);
    EXPECT_EQ(rig.answer, std::optional<bool>(true));
  }
}

TEST(ConfirmDialogTest, TextsAccessibleNamesAndTheDestructiveColour) {
  DialogRig rig;
  ConfirmDialog& dialog = rig.ask();
  EXPECT_EQ(dialog.title().get_text(), "Remove this device?");
  EXPECT_EQ(dialog.body().get_text(), "\"Laptop\" will lose VPN access.");
  EXPECT_EQ(accessibleName(dialog), "Remove this device?");
  EXPECT_EQ(atk_object_get_role(gtk_widget_get_accessible(GTK_WIDGET(dialog.gobj()))),
            ATK_ROLE_DIALOG);
  EXPECT_EQ(accessibleName(dialog.cancelButton()), "Cancel");
  EXPECT_EQ(accessibleName(dialog.confirmButton()), "Remove");

  // The foreground colour the CSS gives a button in its normal state.
  auto colourOf = [](Gtk::Widget& w) {
    return w.get_style_context()->get_color(Gtk::STATE_FLAG_NORMAL);
  };
  // Compares red, green and blue within 0.01 each and ignores alpha, which absorbs rounding
  // between 8-bit theme channels and doubles.
  auto same = [](const Gdk::RGBA& a, Argb b) {
    Rgba v = toRgba(b);
    return std::abs(a.get_red() - v.r) < 0.01 && std::abs(a.get_green() - v.g) < 0.01 &&
           std::abs(a.get_blue() - v.b) < 0.01;
  };
  const ColorScheme& scheme = KivaroTheme::dark().scheme;
  EXPECT_TRUE(same(colourOf(dialog.confirmButton()), scheme.error));
  EXPECT_TRUE(same(colourOf(dialog.cancelButton()), scheme.primary));
  // Escape closes the first dialog, so the next ask finds only the new one over the same button.
  rig.key(GDK_KEY_Escape);

  ConfirmDialog& plain = rig.ask({"Sign out?", "", "Cancel", "Sign out", false});
  EXPECT_TRUE(same(colourOf(plain.confirmButton()), scheme.primary));
  rig.key(GDK_KEY_Escape);
}

// Cancelling the waiting coroutine must take the dialog down without assigning an answer.
TEST(ConfirmDialogTest, ACallerThatStopsWaitingTakesTheDialogAwayUnanswered) {
  DialogRig rig;
  rig.ask();
  rig.scope.cancelAll();
  pump();
  EXPECT_EQ(ConfirmDialog::shownOver(rig.under), nullptr);
  EXPECT_FALSE(rig.answer.has_value());
  // The window is usable again.
  rig.under.grab_focus();
  EXPECT_EQ(rig.focus(), &rig.under);
}

// A second host and window live in an inner block. The host is taken out of its window and
// destroyed while the question is open, and the waiting coroutine must resume with false.
TEST(ConfirmDialogTest, AHostThatGoesAwayAnswersNo) {
  DialogRig rig;
  std::optional<bool> answer;
  Gtk::Button other;
  {
    auto host = std::make_unique<OverlayHost>(rig.clock, KivaroTheme::dark().scheme);
    host->setContent(other);
    Host window(*host, 400, 300);
    rig.scope.spawn(askInto(other, kRemove, answer), "asking");
    pump();
    ASSERT_TRUE(ConfirmDialog::shownOver(other));
    window.window().remove();
    host.reset();
  }
  // The answer is checked after one more pump, outside the block.
  pump();
  EXPECT_EQ(answer, std::optional<bool>(false));
}

// The button sits in no host or window, so there is nowhere to show the dialog and the question
// resolves false on the first pump.
TEST(ConfirmDialogTest, WithoutAMessageLayerItAnswersNoAtOnce) {
  ensureGtk();
  Gtk::Button loose;
  std::optional<bool> answer;
  TaskScope scope;
  scope.spawn(askInto(loose, kRemove, answer), "asking");
  pump();
  EXPECT_EQ(answer, std::optional<bool>(false));
}
