#include "my_application.h"

#include <limits.h>
#include <stdlib.h>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "core/start_arguments.h"
#include "generated_plugin_registrant.h"
#include "main.h"

namespace {
constexpr char kApplicationId[] = "com.kivarovpn.kivaro";
constexpr char kTitle[] = "Kivaro VPN";
}  // namespace

struct _MyApplication {
  GtkApplication parent_instance;
  // The command-line arguments for the app core (without the program name).
  char** core_arguments;
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

namespace {

// "kivaro.png" beside the running executable, if it is there.
void set_icon_beside_executable(GtkWindow* window) {
  char resolved[PATH_MAX];
  if (realpath("/proc/self/exe", resolved) == nullptr) return;
  g_autofree gchar* dir = g_path_get_dirname(resolved);
  g_autofree gchar* icon = g_build_filename(dir, "kivaro.png", nullptr);
  if (g_file_test(icon, G_FILE_TEST_EXISTS)) gtk_window_set_icon_from_file(window, icon, nullptr);
}

gboolean set_icon_when_idle(gpointer data) {
  set_icon_beside_executable(GTK_WINDOW(data));
  return G_SOURCE_REMOVE;
}

// After the first frame: the optional debug output for tests and the benchmark (the moment the
// window shows its first frame, and when asked quitting right after it), then the icon.
gboolean after_first_visible_paint(gpointer data) {
  GtkWidget* window = GTK_WIDGET(data);
  if (g_getenv("KIVARO_DEBUG_FRAMES")) {
    g_printerr("kivaro: first-frame %" G_GINT64_FORMAT "\n", g_get_monotonic_time());
  }
  // The icon waits until the app is idle: decoding it would hold back the first frame and the
  // first screen.
  if (g_getenv("KIVARO_QUIT_AFTER_FIRST_FRAME")) {
    gtk_widget_destroy(window);
    g_object_unref(window);
  } else {
    g_idle_add_full(G_PRIORITY_LOW, set_icon_when_idle, window, g_object_unref);
  }
  return G_SOURCE_REMOVE;
}

void on_window_after_paint(GdkFrameClock* clock, gpointer data) {
  g_signal_handlers_disconnect_by_func(clock, reinterpret_cast<gpointer>(on_window_after_paint),
                                       data);
  g_idle_add(after_first_visible_paint, data);
}

// The app core has drawn its first frame: only now does the window appear.
void on_first_frame(void* data) {
  GtkWidget* view = GTK_WIDGET(data);
  GtkWidget* window = gtk_widget_get_toplevel(view);
  if (GdkWindow* gdk_window = gtk_widget_get_window(window)) {
    GdkFrameClock* clock = gdk_window_get_frame_clock(gdk_window);
    if (clock) {
      g_signal_connect(clock, "after-paint", G_CALLBACK(on_window_after_paint),
                       g_object_ref(window));
    }
  }
  gtk_widget_show(window);
}

// A client-side header bar, except on an X11 screen whose window manager is not GNOME Shell.
bool use_header_bar(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_window_get_screen(window);
  if (screen != nullptr && GDK_IS_X11_SCREEN(screen)) {
    const gchar* wm_name = gdk_x11_screen_get_window_manager_name(screen);
    if (g_strcmp0(wm_name, "GNOME Shell") != 0) return false;
  }
#else
  (void)window;
#endif
  return true;
}

}  // namespace

static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));

  if (use_header_bar(window)) {
    GtkHeaderBar* header_bar = GTK_HEADER_BAR(gtk_header_bar_new());
    gtk_widget_show(GTK_WIDGET(header_bar));
    gtk_header_bar_set_title(header_bar, kTitle);
    gtk_header_bar_set_show_close_button(header_bar, TRUE);
    gtk_window_set_titlebar(window, GTK_WIDGET(header_bar));
  } else {
    gtk_window_set_title(window, kTitle);
  }
  // Started hidden, no first frame is shown: the icon is set now.
  for (char** a = self->core_arguments; a && *a; ++a)
    if (kivaro::kHiddenArgument == *a) set_icon_beside_executable(window);
  gtk_window_set_default_size(window, 1280, 720);

  // The view the app core renders into, black until the app core's root covers it.
  GtkWidget* view = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "box { background-color: #000000; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(view), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_widget_show(view);
  gtk_container_add(GTK_CONTAINER(window), view);

  // Realized, not shown: the window appears from on_first_frame.
  gtk_widget_realize(view);
  kivaro::PlatformServices registry;
  register_plugins(registry);
  gtk_widget_grab_focus(view);

  int argc = self->core_arguments ? g_strv_length(self->core_arguments) : 0;
  kivaro_app_main(argc, self->core_arguments, registry, GTK_CONTAINER(view), on_first_frame, view);
}

// An instance started hidden in the tray shows its window; true when one did.
static gboolean show_hidden_instance(GApplication* application, char** arguments) {
  for (char** a = arguments; a && *a; ++a)
    if (kivaro::kHiddenArgument == *a) return FALSE;
  GDBusConnection* bus = g_application_get_dbus_connection(application);
  if (!bus) return FALSE;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, kKivaroHiddenBusName, kKivaroHiddenObjectPath, "org.gtk.Actions", "Activate",
      g_variant_new("(s@av@a{sv})", "show-window",
                    g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
  return reply != nullptr;
}

static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments,
                                                  int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  // Everything after the program name goes to the app core.
  self->core_arguments = g_strdupv(*arguments + 1);

  g_autoptr(GError) error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }
  if (show_hidden_instance(application, self->core_arguments)) {
    *exit_status = 0;
    return TRUE;
  }
  g_application_activate(application);
  *exit_status = 0;
  return TRUE;
}

static void my_application_startup(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);
}

static void my_application_shutdown(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  g_clear_pointer(&self->core_arguments, g_strfreev);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
}

static void my_application_init(MyApplication*) {}

MyApplication* my_application_new() {
  // The program name is the application id, so the desktop matches the window to its entry.
  g_set_prgname(kApplicationId);
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id", kApplicationId,
                                     "flags", G_APPLICATION_NON_UNIQUE, nullptr));
}
