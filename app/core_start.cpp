// The rest of the app core's start, after the first frame (see main.h).
#include <string>
#include <vector>

#include "app.h"
#include "app_context.h"
#include "core/async/spawn.h"
#include "core/log.h"
#include "main.h"
#include "platform/desktop_notifications.h"
#include "state/tunnel_alerts.h"
#include "update/appimage_integration.h"
#include "widgets/tray_indicator.h"

namespace kivaro {

namespace {

// The AppImage desktop integration runs alongside start-up; it swallows its own failures and
// touches nothing but files, so nothing waits for it.
void startDesktopIntegration() {
  spawn(installAppImageDesktopEntry(), "installing the desktop entry");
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

extern "C" void kivaro_core_start(const kivaro::AppStart& start) {
  using namespace kivaro;
  entryArguments() = start.arguments;
  logDebug("the app core started with " + std::to_string(start.arguments.size()) +
           " command-line arguments");
  startDesktopIntegration();
  // The app's objects, kept until the process ends.
  static AppContext* context = new AppContext(AppServices::production(start.platform));
  auto* root = Gtk::make_managed<KivaroApp>(*context, AppHooks{[] { startUpdateCheck(*context); }});
  startDesktopPresence(*context, start.view);
  // The root takes the splash face's place; its splash screen shows the same face.
  gtk_container_remove(start.view, start.splash);
  gtk_container_add(start.view, GTK_WIDGET(root->gobj()));
}
