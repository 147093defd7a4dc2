#pragma once

#include <gtk/gtk.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/main.h>
#include <gtkmm/offscreenwindow.h>

#include <chrono>
#include <string>

#include "core/observable/state_holder.h"
#include "core/theme.h"
#include "state/locale.h"
#include "state/session_state.h"
#include "widgets/animation.h"

namespace kivaro::test {

// GTK for in-process widget tests; the test session provides DISPLAY. Animations run on
// manual time: they move only when a test calls runAnimations.
inline void ensureGtk() {
  static bool ready = [] {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    Gtk::Main::init_gtkmm_internals();
    FrameTicker::useManualTime(true);
    return true;
  }();
  if (!ready) throw std::runtime_error("no display for GTK tests");
}

// The app's dark theme on the default screen, once per test program.
inline void applyDarkTheme() {
  static auto css = [] {
    auto p = Gtk::CssProvider::create();
    p->load_from_data(KivaroTheme::dark().css());
    Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), p,
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return p;
  }();
  (void)css;
}

// Runs the loop until it has nothing left to do right now.
inline void pump() {
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// Plays `d` of animation time in 60 Hz frames, running the loop after each.
inline void runAnimations(std::chrono::milliseconds d) {
  constexpr int64_t kFrameUs = 16'667;
  for (int64_t played = 0; played < d.count() * 1000; played += kFrameUs) {
    FrameTicker::advanceManualTime(kFrameUs);
    pump();
  }
}

// Lays out a toplevel now rather than on its next frame.
inline void layOut(Gtk::Window& window) {
  pump();
  gtk_container_check_resize(GTK_CONTAINER(window.gobj()));
  pump();
}

// Runs the loop for a stretch of real time, for checks that nothing late arrives.
inline void pumpFor(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
}

// Holds a widget in a shown offscreen toplevel so it is realized, mapped and drawn.
class Host {
 public:
  Host(Gtk::Widget& child, int width = -1, int height = -1) {
    if (width > 0) window_.set_size_request(width, height);
    window_.add(child);
    window_.show_all();
    pump();
  }
  ~Host() { window_.remove(); }
  Gtk::OffscreenWindow& window() { return window_; }
  // Writes what the window shows now to a PNG, drawn at once rather than on the next frame.
  void save(const std::string& path) {
    layOut(window_);
    const int w = window_.get_allocated_width(), h = window_.get_allocated_height();
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
    auto cr = Cairo::Context::create(surface);
    gtk_widget_draw(GTK_WIDGET(window_.gobj()), cr->cobj());
    surface->write_to_png(path);
  }

 private:
  Gtk::OffscreenWindow window_;
};

class FakeSession : public StateHolder<SessionState> {
 public:
  FakeSession() : StateHolder(SessionState::restoring()) {}
  using StateHolder::set;
};

class FakeLocale : public StateHolder<LocaleState> {
 public:
  explicit FakeLocale(std::string system = "en") : StateHolder(LocaleState{std::nullopt, system}) {}
  void choose(std::optional<std::string> language) {
    set(state().copyWith(language, !language.has_value()));
  }
};

// A synthesized primary-button event at (x, y) in the widget's own window.
inline bool sendButton(Gtk::Widget& widget, GdkEventType type, double x, double y) {
  GdkEvent* e = gdk_event_new(type);
  e->button.window = GDK_WINDOW(g_object_ref(widget.get_window()->gobj()));
  e->button.button = 1;
  e->button.x = x;
  e->button.y = y;
  e->button.time = GDK_CURRENT_TIME;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  gdk_event_set_device(e, gdk_seat_get_pointer(seat));
  bool handled = gtk_widget_event(widget.gobj(), e);
  gdk_event_free(e);
  return handled;
}

inline bool sendCrossing(Gtk::Widget& widget, GdkEventType type) {
  GdkEvent* e = gdk_event_new(type);
  e->crossing.window = GDK_WINDOW(g_object_ref(widget.get_window()->gobj()));
  e->crossing.mode = GDK_CROSSING_NORMAL;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  gdk_event_set_device(e, gdk_seat_get_pointer(seat));
  bool handled = gtk_widget_event(widget.gobj(), e);
  gdk_event_free(e);
  return handled;
}

// Where screenshots go when a person asks for them (KIVARO_SCREENSHOT_DIR), else empty.
inline std::string screenshotDir() {
  const char* dir = g_getenv("KIVARO_SCREENSHOT_DIR");
  return dir ? dir : "";
}

}  // namespace kivaro::test
