// Baseline for the start-up benchmark: a bare gtkmm window that reports its first frame and
// quits right after it.
#include <glib.h>
#include <gtkmm.h>

#include <cstdio>

int main(int argc, char** argv) {
  auto app =
      Gtk::Application::create(argc, argv, "com.kivarovpn.bench.bare", Gio::APPLICATION_NON_UNIQUE);
  Gtk::Window window;
  window.set_default_size(1280, 720);
  window.set_title("bare");
  // The frame clock belongs to the GdkWindow, which exists only once the widget is realized, so
  // the paint handler is attached here, before any frame is drawn.
  window.signal_realize().connect([&window] {
    GdkFrameClock* clock = gdk_window_get_frame_clock(window.get_window()->gobj());
    g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer w) {
                       // Removes every handler on this clock whose data is the window pointer, so
                       // the message is printed for the first painted frame only.
                       g_signal_handlers_disconnect_matched(c, G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                                            nullptr, w);
                       // Hiding is deferred to an idle callback so it runs after the paint has
                       // finished; hiding the application's only window lets app->run() return.
                       g_idle_add(
                           +[](gpointer w) -> gboolean {
                             std::fprintf(stderr, "kivaro: first-frame\n");
                             static_cast<Gtk::Window*>(w)->hide();
                             return G_SOURCE_REMOVE;
                           },
                           w);
                     }),
                     &window);
  });
  return app->run(window);
}
