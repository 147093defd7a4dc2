#pragma once

#include <gtk/gtk.h>
#include <gtkmm/container.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/main.h>
#include <gtkmm/offscreenwindow.h>
#include <gtkmm/settings.h>
#include <gtkmm/window.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/observable/state_holder.h"
#include "core/theme.h"
#include "state/locale.h"
#include "state/session_state.h"
#include "widgets/frame_ticker.h"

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
    // As the app does: the toolkit's own parts come in their dark variant underneath.
    Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() = true;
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

// Where screenshots go when a person asks for them (KIVARO_SCREENSHOT_DIR), else empty.
inline std::string screenshotDir() {
  const char* dir = g_getenv("KIVARO_SCREENSHOT_DIR");
  return dir ? dir : "";
}

// Holds a widget in a shown toplevel so it is realized, mapped and drawn. By default the toplevel
// is offscreen; `Keyboard::focused` (and every host while screenshots are taken) puts it in a
// real window on the display that has the keyboard, as the app's window has when a person uses
// it, so focused controls look and draw as focused.
class Host {
 public:
  enum class Keyboard { none, focused };

  Host(Gtk::Widget& child, int width = -1, int height = -1, Keyboard keyboard = Keyboard::none) {
    if (keyboard == Keyboard::focused || !screenshotDir().empty())
      window_ = std::make_unique<Gtk::Window>();
    else
      window_ = std::make_unique<Gtk::OffscreenWindow>();
    if (width > 0) window_->set_size_request(width, height);
    window_->add(child);
    window_->show_all();
    if (!offscreen()) {
      window_->move(0, 0);
      window_->present();
      // The display's answer (focus in) arrives as an event; without a window manager it comes
      // at once.
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!window_->is_active() && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
      }
    }
    pump();
  }
  ~Host() { window_->remove(); }
  Gtk::Window& window() { return *window_; }
  bool offscreen() const { return dynamic_cast<Gtk::OffscreenWindow*>(window_.get()) != nullptr; }
  // What the window shows now, drawn at once rather than on the next frame.
  Cairo::RefPtr<Cairo::ImageSurface> draw() {
    layOut(*window_);
    const int w = window_->get_allocated_width(), h = window_->get_allocated_height();
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
    auto cr = Cairo::Context::create(surface);
    gtk_widget_draw(GTK_WIDGET(window_->gobj()), cr->cobj());
    surface->flush();
    return surface;
  }
  // What the window shows now; a real window is read back from the display once its next
  // frame has been painted there.
  Glib::RefPtr<Gdk::Pixbuf> pixbuf() {
    if (offscreen()) {
      auto surface = draw();
      return Glib::wrap(gdk_pixbuf_get_from_surface(surface->cobj(), 0, 0, surface->get_width(),
                                                    surface->get_height()));
    }
    layOut(*window_);
    window_->queue_draw();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < end) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(2000);
    }
    gdk_display_sync(gdk_display_get_default());
    auto gdk = window_->get_window();
    return Gdk::Pixbuf::create(gdk, 0, 0, gdk->get_width(), gdk->get_height());
  }
  // Writes what the window shows now to a PNG.
  void save(const std::string& path) {
    if (offscreen())
      draw()->write_to_png(path);
    else
      pixbuf()->save(path, "png");
  }

 private:
  std::unique_ptr<Gtk::Window> window_;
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

// Keys go to the window that has the keyboard. Other test programs' windows on the shared display
// take the display's focus whenever they appear, and GTK does not move focus on Tab past a
// focused control in a window it believes unfocused. So the window is told it has the keyboard,
// as the display tells the app's window while a person types in it.
// Offscreen windows are never on the display and need no such word.
inline void giveKeyboardTo(GtkWidget* window) {
  if (GTK_IS_OFFSCREEN_WINDOW(window) || gtk_window_has_toplevel_focus(GTK_WINDOW(window))) return;
  GdkEvent* e = gdk_event_new(GDK_FOCUS_CHANGE);
  e->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  e->focus_change.send_event = TRUE;
  e->focus_change.in = TRUE;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
  gdk_event_set_device(e, gdk_seat_get_keyboard(seat));
  gtk_widget_send_focus_change(window, e);
  gdk_event_free(e);
}

// Presses and releases a key on `window` as the keyboard would: the window's focused control
// sees it first, then the window's own bindings (Tab moves focus, Escape closes).
inline void pressKey(GtkWidget* window, guint keyval,
                     GdkModifierType modifiers = GdkModifierType(0)) {
  giveKeyboardTo(window);
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    e->key.keyval = keyval;
    e->key.state = modifiers;
    e->key.hardware_keycode = n > 0 ? guint16(keys[0].keycode) : 0;
    e->key.group = n > 0 ? guint8(keys[0].group) : 0;
    e->key.time = GDK_CURRENT_TIME;
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
  g_free(keys);
  pump();
}

// The first widget of type T at or below `root` (depth first), or nullptr.
template <typename T>
T* findDescendant(Gtk::Widget& root) {
  if (auto* hit = dynamic_cast<T*>(&root)) return hit;
  auto* container = dynamic_cast<Gtk::Container*>(&root);
  if (!container) return nullptr;
  for (Gtk::Widget* child : container->get_children())
    if (T* hit = findDescendant<T>(*child)) return hit;
  return nullptr;
}

}  // namespace kivaro::test
