#pragma once

// The app's controllers on a fresh local backend, signed out and on test time, and typing into
// entries as a user does, for driving the sign-in and recovery screens.

#include <gtest/gtest.h>
#include <gtkmm/entry.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "support/devbackend_process.h"
#include "support/fake_keyring_store.h"
#include "support/fake_vpn_engine.h"
#include "support/run_loop.h"
#include "support/virtual_clock.h"
#include "ui/ui_support.h"
#include "widgets/form_controls.h"
#include "widgets/overlay_host.h"

namespace kivaro::test {

// Key presses as the user types them, through the entry's own input handling.
inline void sendKey(Gtk::Widget& widget, guint keyval) {
  GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
  e->key.window = GDK_WINDOW(g_object_ref(widget.get_window()->gobj()));
  e->key.keyval = keyval;
  e->key.time = GDK_CURRENT_TIME;
  // Key bindings (Enter, BackSpace) are matched by hardware keycode.
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                        keyval, &keys, &n) &&
      n > 0) {
    e->key.hardware_keycode = guint16(keys[0].keycode);
    e->key.group = guint8(keys[0].group);
  }
  g_free(keys);
  gunichar c = gdk_keyval_to_unicode(keyval);
  char buf[8] = {0};
  if (c) g_unichar_to_utf8(c, buf);
  e->key.string = g_strdup(buf);
  e->key.length = gint(strlen(buf));
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  gdk_event_set_device(e, gdk_seat_get_keyboard(seat));
  gtk_widget_event(widget.gobj(), e);
  e->type = GDK_KEY_RELEASE;
  gtk_widget_event(widget.gobj(), e);
  gdk_event_free(e);
}

inline void type(Gtk::Entry& entry, const std::string& text) {
  entry.grab_focus_without_selecting();
  entry.set_position(-1);
  for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p))
    sendKey(entry, gdk_unicode_to_keyval(g_utf8_get_char(p)));
  pump();
}

inline void pressEnter(Gtk::Entry& entry) {
  entry.grab_focus_without_selecting();
  sendKey(entry, GDK_KEY_Return);
}

inline void erase(Gtk::Entry& entry) {
  entry.grab_focus_without_selecting();
  entry.set_position(-1);
  sendKey(entry, GDK_KEY_BackSpace);
  pump();
}

// The app's controllers wired to a fresh local backend, on test time, signed out.
class SignedOutRig {
 public:
  explicit SignedOutRig(std::shared_ptr<UrlOpener> opener = nullptr)
      : clock_(std::make_shared<VirtualClock>()) {
    ensureGtk();
    applyDarkTheme();
    AppServices s;
    s.clock = clock_;
    s.keyring = std::make_shared<FakeKeyringStore>();
    s.bffBaseUrl = backend.url();
    s.urlOpener = std::move(opener);
    s.createEngine = [] { return std::make_shared<FakeVpnEngine>(); };
    s.appVersion = []() -> Task<std::string> { co_return "1.0.0 (1)"; };
    app = std::make_unique<AppContext>(std::move(s));  // the session starts its bootstrap
    EXPECT_TRUE(runUntil([&] { return !session().state().loading; }, std::chrono::seconds(20)));
  }
  // Background work of the session (device registration after a sign-in) finishes before the
  // backend and the container go, so that nothing resumes into them in a later test.
  ~SignedOutRig() {
    runUntil([&] { return !session().registering(); }, std::chrono::seconds(10));
    pumpFor(std::chrono::milliseconds(100));
  }
  SessionNotifier& session() { return app->session; }
  Router& router() { return app->router; }
  std::string path() { return router().state().current().path; }
  VirtualClock& clock() { return *clock_; }
  ShowMessage messageSink() {
    return [this](const std::string& m) { messages.push_back(m); };
  }

  DevBackendProcess backend;
  std::shared_ptr<VirtualClock> clock_;
  std::unique_ptr<AppContext> app;
  FakeLocale locale{"en"};
  std::vector<std::string> messages;
};

// Saves what the host shows when screenshots were asked for.
inline void shot(Host& host, const std::string& name) {
  if (!screenshotDir().empty()) host.save(screenshotDir() + "/" + name);
}

}  // namespace kivaro::test
