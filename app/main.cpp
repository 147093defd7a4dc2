#include "main.h"

#include <glibmm/main.h>
#include <gtkmm/main.h>
#include <gtkmm/offscreenwindow.h>
#include <gtkmm/window.h>

#include <string>
#include <vector>

#include "app.h"
#include "app_context.h"
#include "core/async/spawn.h"
#include "platform/desktop_notifications.h"
#include "platform/platform_services.h"
#include "state/tunnel_alerts.h"
#include "update/appimage_integration.h"
#include "widgets/tray_indicator.h"

namespace kivaro {

namespace {
// What the launcher's plugins hand over, read once when the app core starts.
PlatformServices& handedOver() {
  static PlatformServices services;
  return services;
}
}  // namespace

void registerKeyringStorePlugin(std::shared_ptr<KeyringStore> store) {
  handedOver().keyring = std::move(store);
}

void registerUrlOpenerPlugin(std::shared_ptr<UrlOpener> opener) {
  handedOver().urlOpener = std::move(opener);
}

namespace {

// The AppImage desktop integration runs alongside start-up; it swallows its own failures and
// touches nothing but files, so nothing waits for it.
void startDesktopIntegration() {
  spawn(installAppImageDesktopEntry());
}

// The release check the main shell starts once per creation; the controller owns it.
void startUpdateCheck(AppContext& context) {
  context.updates.startCheck();
}

// Arguments from the command line, kept for the run (the app core does not use them).
std::vector<std::string>& entryArguments() {
  static std::vector<std::string> args;
  return args;
}

// Draws the root once offscreen at the window's size, then moves it into the launcher's view
// and reports the first frame, so the window never appears empty.
void presentFirstFrame(KivaroApp* root, GtkContainer* view, KivaroFirstFrameCallback done,
                       void* data) {
  int width = 1280, height = 720;
  if (GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view)); GTK_IS_WINDOW(top))
    gtk_window_get_default_size(GTK_WINDOW(top), &width, &height);
  auto* offscreen = new Gtk::OffscreenWindow();
  offscreen->set_default_size(width > 0 ? width : 1280, height > 0 ? height : 720);
  offscreen->add(*root);
  offscreen->show_all();
  {
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
    auto cr = Cairo::Context::create(surface);
    gtk_widget_draw(GTK_WIDGET(root->gobj()), cr->cobj());
  }
  root->reference();
  offscreen->remove();
  gtk_container_add(view, GTK_WIDGET(root->gobj()));
  root->unreference();
  delete offscreen;
  if (done) done(data);
}

// Beyond the window: the panel indicator and the desktop notifications, both kept until the
// process ends (never torn down after GTK, like the context).
// A press on a notification or on "Show Kivaro VPN" raises the window through one action.
void startDesktopPresence(AppContext& context, GtkContainer* view) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!GTK_IS_WINDOW(top)) return;
  GtkWindow* window = GTK_WINDOW(top);
  auto show = [window] { gtk_window_present(window); };
  if (GtkApplication* application = gtk_window_get_application(window)) {
    GSimpleAction* action = g_simple_action_new("show-window", nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer w) {
                       gtk_window_present(GTK_WINDOW(w));
                     }),
                     window);
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
    g_object_unref(action);
    static TunnelAlerts* alerts =
        new TunnelAlerts(context.vpn, context.session, context.locale,
                         gioDesktopNotifications(G_APPLICATION(application), "app.show-window"));
    (void)alerts;
  }
  static TrayIndicator* tray =
      new TrayIndicator(context.vpn, context.session, context.locale, bundledIconThemePath(),
                        {show, [window] { gtk_window_close(window); }});
  (void)tray;
}

}  // namespace
}  // namespace kivaro

extern "C" void kivaro_app_main(int argc, char** argv, GtkContainer* view,
                                KivaroFirstFrameCallback on_first_frame, void* data) {
  using namespace kivaro;
  // The launcher initialised GTK; the C++ wrappers need their own tables.
  Gtk::Main::init_gtkmm_internals();
  for (int i = 0; i < argc; ++i) entryArguments().emplace_back(argv[i] ? argv[i] : "");
  startDesktopIntegration();
  // The app's objects, kept until the process ends.
  static AppContext* context = new AppContext(AppServices::production(handedOver()));
  auto* root = Gtk::make_managed<KivaroApp>(*context, AppHooks{[] { startUpdateCheck(*context); }});
  startDesktopPresence(*context, view);
  // The first frame is drawn on the loop's next turn, after this entry has returned.
  g_object_ref(view);
  Glib::signal_idle().connect_once(
      [root, view, on_first_frame, data] {
        presentFirstFrame(root, view, on_first_frame, data);
        g_object_unref(view);
      },
      Glib::PRIORITY_HIGH_IDLE);
}
