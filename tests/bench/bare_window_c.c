// The floor of the start-up benchmarks: a bare GTK 3 window in C, with the launcher's window
// size, that reports its first frame and, like the launcher with KIVARO_QUIT_AFTER_FIRST_FRAME,
// quits right after it.
#include <gtk/gtk.h>

static gboolean quitAfterFrame(gpointer window) {
  g_printerr("kivaro: first-frame\n");
  if (g_getenv("KIVARO_QUIT_AFTER_FIRST_FRAME")) gtk_widget_destroy(GTK_WIDGET(window));
  return G_SOURCE_REMOVE;
}

static void afterPaint(GdkFrameClock* clock, gpointer window) {
  g_signal_handlers_disconnect_by_func(clock, (gpointer)afterPaint, window);
  g_idle_add(quitAfterFrame, window);
}

static void realized(GtkWidget* window, gpointer unused) {
  (void)unused;
  GdkFrameClock* clock = gdk_window_get_frame_clock(gtk_widget_get_window(window));
  g_signal_connect(clock, "after-paint", G_CALLBACK(afterPaint), window);
}

static void activate(GtkApplication* app, gpointer unused) {
  (void)unused;
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  g_signal_connect(window, "realize", G_CALLBACK(realized), NULL);
  gtk_widget_show(window);
}

int main(int argc, char** argv) {
  GtkApplication* app = gtk_application_new("com.kivarovpn.bench.barec", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
  int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
