#include "main.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "core/start_arguments.h"
#include "core/theme.h"
#include "splash/first_frame_face.h"

namespace kivaro {

namespace {

// The first stage of the start: from the entry's call until the rest of the app core runs.
struct Start {
  AppStart handOver;
  GtkCssProvider* css = nullptr;
  // Whichever comes first starts the core: the first painted frame, or the fallback below.
  GdkFrameClock* clock = nullptr;
  guint fallback = 0;
  // The launcher's word that the first frame is ready to be shown.
  KivaroFirstFrameCallback firstFrame = nullptr;
  void* firstFrameData = nullptr;
};

// A window that starts minimised is not painted until it is restored; the app (its tray icon,
// its connection) must not wait for that.
constexpr guint kUnpaintedStartMs = 2000;

// libkivaro_core.so sits beside this library (the bundle's lib/, or the build tree).
std::string coreLibraryPath() {
  static const char anchor = 0;
  Dl_info info{};
  if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return kKivaroCoreLibrary;
  g_autofree gchar* dir = g_path_get_dirname(info.dli_fname);
  g_autofree gchar* path = g_build_filename(dir, kKivaroCoreLibrary, nullptr);
  return path;
}

// Loads the rest of the app core and hands over; the splash face then makes way for the root,
// whose own splash screen looks the same.
gboolean startCore(gpointer data) {
  auto* start = static_cast<Start*>(data);
  GtkWidget* view = GTK_WIDGET(start->handOver.view);
  // The window went with its first frame (KIVARO_QUIT_AFTER_FIRST_FRAME): nothing to start.
  if (gtk_widget_is_toplevel(gtk_widget_get_toplevel(view))) {
    // The stored account and settings come in while the app core loads.
    if (start->handOver.platform.keyring) start->handOver.platform.keyring->readAhead();
    std::string path = coreLibraryPath();
    // Kept for the rest of the process, like the app's objects it builds.
    void* core = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    auto* entry =
        core ? reinterpret_cast<decltype(&kivaro_core_start)>(dlsym(core, kKivaroCoreStartSymbol))
             : nullptr;
    if (entry == nullptr) {
      // An incomplete installation: say so and fail rather than wait on the splash for ever.
      g_printerr("kivaro: cannot load the app core %s: %s\n", path.c_str(), dlerror());
      std::exit(EXIT_FAILURE);
    }
    entry(start->handOver);
    // The root brought its own copy of the theme.
    if (GdkScreen* screen = gdk_screen_get_default())
      gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(start->css));
  }
  g_object_unref(start->css);
  g_object_unref(view);
  delete start;
  return G_SOURCE_REMOVE;
}

void onAfterFirstPaint(GdkFrameClock* clock, gpointer data);

// Stops waiting for either start signal.
void stopWaiting(Start* start) {
  if (start->clock) {
    g_signal_handlers_disconnect_by_func(start->clock,
                                         reinterpret_cast<gpointer>(onAfterFirstPaint), start);
    g_object_unref(start->clock);
  }
  start->clock = nullptr;
  if (start->fallback) g_source_remove(start->fallback);
  start->fallback = 0;
}

void onAfterFirstPaint(GdkFrameClock*, gpointer data) {
  stopWaiting(static_cast<Start*>(data));
  g_idle_add(startCore, data);
}

gboolean onNotPainted(gpointer data) {
  auto* start = static_cast<Start*>(data);
  start->fallback = 0;  // this source ends by returning
  stopWaiting(start);
  return startCore(data);
}

// The first frame: the splash face on the theme's background, nothing else. The window appears
// with it; once it has been painted, the rest of the app core is loaded.
gboolean presentSplash(gpointer data) {
  auto* start = static_cast<Start*>(data);
  GtkContainer* view = start->handOver.view;
  GtkWidget* background = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(background), "kivaro-root");
  gtk_box_pack_start(GTK_BOX(background), newFirstFrameFace(KivaroTheme::dark().scheme), TRUE, TRUE,
                     0);
  gtk_widget_show_all(background);
  gtk_container_add(view, background);
  start->handOver.splash = background;
  // Started hidden: the window waits for the tray (the app core decides); nothing is painted,
  // so the core starts at once.
  bool hidden = false;
  for (const std::string& argument : start->handOver.arguments)
    hidden = hidden || argument == kHiddenArgument;
  if (hidden) {
    g_idle_add(startCore, start);
    return G_SOURCE_REMOVE;
  }
  if (start->firstFrame) start->firstFrame(start->firstFrameData);
  GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  GdkFrameClock* clock = window ? gdk_window_get_frame_clock(window) : nullptr;
  if (clock) {
    start->clock = GDK_FRAME_CLOCK(g_object_ref(clock));
    g_signal_connect(clock, "after-paint", G_CALLBACK(onAfterFirstPaint), start);
    start->fallback = g_timeout_add(kUnpaintedStartMs, onNotPainted, start);
  } else {
    g_idle_add(startCore, start);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace
}  // namespace kivaro

extern "C" void kivaro_app_main(int argc, char** argv, const kivaro::PlatformServices& platform,
                                GtkContainer* view, KivaroFirstFrameCallback on_first_frame,
                                void* data) {
  using namespace kivaro;
  auto* start = new Start;
  for (int i = 0; i < argc; ++i) start->handOver.arguments.emplace_back(argv[i] ? argv[i] : "");
  start->handOver.platform = platform;
  start->handOver.view = GTK_CONTAINER(g_object_ref(view));
  // The app's dark theme, as the root uses it. GTK's own dark variant waits for the root: asking
  // for it re-reads the whole GTK theme, which alone costs about a quarter of a bare window's
  // start, and the splash face shows nothing that variant draws.
  start->css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(start->css, KivaroTheme::dark().css().c_str(), -1, nullptr);
  if (GdkScreen* screen = gdk_screen_get_default()) {
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(start->css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  start->firstFrame = on_first_frame;
  start->firstFrameData = data;
  // The first frame is drawn on the loop's next turn, after this entry has returned.
  g_idle_add_full(G_PRIORITY_HIGH_IDLE, presentSplash, start, nullptr);
}
