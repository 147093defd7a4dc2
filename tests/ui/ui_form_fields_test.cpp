// The sign-in and recovery forms: a way back to where the person came from, hints that show in
// the focused empty field, and a column that stays put when an error appears.
#include <gtest/gtest.h>

#include <gtkmm/settings.h>

#include "app.h"
#include "screens/number_login.h"
#include "screens/recovery_code.h"
#include "screens/recovery_email.h"
#include "support/run_loop.h"
#include "ui/ui_backend_rig.h"
#include "ui/ui_support.h"
#include "widgets/entry_hint.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;

namespace {
// The window-relative top of `widget`.
int topOf(Gtk::Widget& widget) {
  // Measured from the toplevel's origin, so a shift in any parent container still shows up.
  int x = 0, y = 0;
  widget.translate_coordinates(*widget.get_toplevel(), 0, 0, x, y);
  return y;
}

// The pixels of `widget` as drawn in its window now.
Glib::RefPtr<Gdk::Pixbuf> pixelsOf(Host& host, Gtk::Widget& widget) {
  // Queues a redraw and lets it run before the window is captured, so the pixels are current.
  widget.queue_draw();
  pumpFor(50ms);
  auto all = host.pixbuf();
  int x = 0, y = 0;
  widget.translate_coordinates(host.window(), 0, 0, x, y);
  // create_subpixbuf shares memory with the whole capture; copy() makes the result independent of
  // it.
  return Gdk::Pixbuf::create_subpixbuf(all, x, y, widget.get_allocated_width(),
                                       widget.get_allocated_height())
      ->copy();
}

bool samePixels(const Glib::RefPtr<Gdk::Pixbuf>& a, const Glib::RefPtr<Gdk::Pixbuf>& b) {
  // Pictures of different sizes never count as the same.
  if (a->get_width() != b->get_width() || a->get_height() != b->get_height()) return false;
  for (int row = 0; row < a->get_height(); ++row) {
    // Rows are found through the rowstride, and only width × channels bytes are compared, so any
    // row padding is ignored.
    const guint8* pa = a->get_pixels() + row * a->get_rowstride();
    const guint8* pb = b->get_pixels() + row * b->get_rowstride();
    if (std::memcmp(pa, pb, size_t(a->get_width() * a->get_n_channels())) != 0) return false;
  }
  return true;
}
}  // namespace

// Each route is left once by Escape and once by the back arrow: /login returns to /welcome and
// /recovery returns to /login.
TEST(FormBackControlTest, SignInAndRecoveryLeadBackToTheScreenBefore) {
  SignedOutRig rig;
  KivaroApp root(*rig.app);
  Host host(root, 1280, 720);
  struct Case {
    const char* from;
    const char* to;
    bool escape;
  };
  for (Case c : {Case{"/login", "/welcome", false}, Case{"/login", "/welcome", true},
                 Case{"/recovery", "/login", false}, Case{"/recovery", "/login", true}}) {
    SCOPED_TRACE(std::string(c.from) + (c.escape ? " Escape" : " back arrow"));
    // Navigates with go() rather than a push, so the router's own back control is not what the
    // test presses.
    rig.router().go(c.from);
    ASSERT_TRUE(runUntil([&] { return root.routerView().shownPath() == c.from; }, 10s));
    pump();
    Gtk::Widget* screen = root.routerView().currentScreen();
    Gtk::Button* back = nullptr;
    // /login shows a NumberLoginScreen and /recovery a RecoveryEmailScreen; whichever matches
    // supplies the back button.
    if (auto* login = dynamic_cast<NumberLoginScreen*>(screen)) back = &login->backButton();
    if (auto* recovery = dynamic_cast<RecoveryEmailScreen*>(screen)) back = &recovery->backButton();
    ASSERT_TRUE(back);
    EXPECT_EQ(accessibleName(*back), "Back");
    if (c.escape) {
      // The key goes where a person's goes: to the window, which hands it to the focused field.
      sendKey(host.window(), GDK_KEY_Escape);
    } else {
      back->clicked();
    }
    ASSERT_TRUE(runUntil([&] { return root.routerView().shownPath() == c.to; }, 10s));
    // Replaced, not popped: the screen reached has no back control of the router's.
    EXPECT_FALSE(root.routerView().hasBackControl());
  }
}

// The hint is judged by the pixels drawn: the field is captured with and without its placeholder
// text, and the two pictures must differ.
TEST(FormFieldHintTest, AnEmptyFocusedFieldShowsItsHint) {
  SignedOutRig rig;
  // A steady caret, so that two pictures of the same field are the same.
  Gtk::Settings::get_default()->property_gtk_cursor_blink() = false;
  NumberLoginScreen login(rig.session(), rig.router(), rig.locale);
  RecoveryEmailScreen recovery(rig.session(), rig.router(), rig.locale);
  RecoveryCodeScreen code(rig.session(), rig.router(), rig.locale, rig.clock(),
                          RecoveryCodeArgs{"name@example.com", OtpStart{"r1", 60}});
  struct Case {
    const char* name;
    Gtk::Widget& screen;
    Gtk::Entry& field;
  };
  for (Case c : {Case{"sign-in", login, login.field()},
                 Case{"recovery", recovery, recovery.field()}, Case{"code", code, code.field()}}) {
    SCOPED_TRACE(c.name);
    // A focused keyboard, so grab_focus() really gives the field focus in this window.
    Host host(c.screen, 1280, 720, Host::Keyboard::focused);
    c.field.grab_focus();
    pump();
    ASSERT_TRUE(c.field.has_focus());
    ASSERT_TRUE(showsHint(c.field));
    auto withHint = pixelsOf(host, c.field);
    std::string hint = c.field.get_placeholder_text();
    c.field.set_placeholder_text("");
    auto bare = pixelsOf(host, c.field);
    EXPECT_FALSE(samePixels(withHint, bare)) << "the hint is not drawn";
    // Typing hides it, as without the focus.
    c.field.set_placeholder_text(hint);
    // After one typed character the placeholder must no longer count, so removing it leaves the
    // picture unchanged.
    type(c.field, "1");
    EXPECT_FALSE(showsHint(c.field));
    auto typed = pixelsOf(host, c.field);
    c.field.set_placeholder_text("");
    EXPECT_TRUE(samePixels(typed, pixelsOf(host, c.field)));
    // Restores the hint and empties the field, since each screen outlives its loop pass.
    c.field.set_placeholder_text(hint);
    c.field.set_text("");
  }
}

// The error label must take no layout space from the controls above or below it when it appears.
TEST(FormLayoutTest, TheColumnStaysPutWhenTheErrorAppears) {
  SignedOutRig rig;
  {
    NumberLoginScreen login(rig.session(), rig.router(), rig.locale);
    Host host(login, 1280, 720);
    // An account number the backend rejects, as the error text expected below shows.
    type(login.field(), "0000000000000000");
    int before = topOf(login.signInButton()), headingBefore = topOf(login.heading());
    pressEnter(login.field());
    // Waits for the round trip to finish: the form is no longer busy and the error is visible.
    ASSERT_TRUE(runUntil([&] { return !login.busy() && login.error().get_visible(); }, 20s));
    pump();
    EXPECT_EQ(login.error().get_text(), "Invalid account number");
    EXPECT_EQ(topOf(login.signInButton()), before);
    EXPECT_EQ(topOf(login.heading()), headingBefore);
  }
  {
    RecoveryEmailScreen recovery(rig.session(), rig.router(), rig.locale);
    Host host(recovery, 1280, 720);
    // This error appears right after a single pump, with no backend round trip waited for.
    type(recovery.field(), "not-an-address");
    int before = topOf(recovery.continueButton());
    pressEnter(recovery.field());
    pump();
    ASSERT_TRUE(recovery.error().get_visible());
    EXPECT_EQ(topOf(recovery.continueButton()), before);
  }
}
