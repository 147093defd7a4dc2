// The rest of the app core's start, after the first frame (see main.h).
#include <gtkmm/main.h>

#include "app.h"
#include "context/app_context.h"
#include "core/async/spawn.h"
#include "core/log.h"
#include "main.h"
#include "platform/desktop_notifications.h"
#include "presence/tray_indicator.h"
#include "state/presence/hidden_start.h"
#include "state/presence/tunnel_alerts.h"
#include "update/appimage_integration.h"

namespace kivaro {

namespace {

// The AppImage desktop integration runs alongside start-up; it swallows its own failures and
// touches nothing but files, so nothing waits for it.
void startDesktopIntegration() {
  spawn(installAppImageDesktopEntry(), "installing the desktop entry");
}

// Beyond the window: the panel indicator and the desktop notifications, both kept until the
// process ends (never torn down after GTK, like the context).
// A press on a notification or on "Show Kivaro VPN" raises the window through one action.
// Started hidden, the window first appears when the user asks for it, or when no panel
// hosts the tray item.
void startDesktopPresence(AppContext& context, KivaroApp& root, GtkContainer* view, bool hidden) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!GTK_IS_WINDOW(top)) return;
  GtkWindow* window = GTK_WINDOW(top);
  static TrayIndicator* tray = nullptr;
  static HiddenStart* hiddenStart =
      hidden ? new HiddenStart(
                   context.clock(), [] { return tray && tray->hosted(); },
                   [window] { gtk_window_present(window); })
             : nullptr;
  auto show = [window] {
    if (hiddenStart) hiddenStart->shown();
    gtk_window_present(window);
  };
  if (GtkApplication* application = gtk_window_get_application(window)) {
    GSimpleAction* action = g_simple_action_new("show-window", nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer w) {
                       if (hiddenStart) hiddenStart->shown();
                       gtk_window_present(GTK_WINDOW(w));
                     }),
                     window);
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
    g_object_unref(action);
    // A later start finds this instance by name and shows its window.
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application));
    if (hiddenStart && bus) {
      g_dbus_connection_export_action_group(bus, kKivaroHiddenObjectPath,
                                            G_ACTION_GROUP(application), nullptr);
      g_bus_own_name_on_connection(bus, kKivaroHiddenBusName, G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                   nullptr, nullptr, nullptr);
    }
    static TunnelAlerts* alerts =
        new TunnelAlerts(context.vpn, context.session, context.locale,
                         gioDesktopNotifications(G_APPLICATION(application), "app.show-window"));
    (void)alerts;
  }
  tray = new TrayIndicator(context.vpn, context.session, context.locale, bundledIconThemePath(),
                           {show, [window] { gtk_window_close(window); }});
  // Connecting on start would have needed the administrator prompt: the window says why it
  // did not connect, rather than a prompt at login.
  static Subscription connectWatch =
      context.connectOnStart.listen([&context, &root, show](const StartConnect& outcome) {
        if (outcome != StartConnect::needsPrompt) return;
        show();
        root.showMessage(context.locale.localizations().connectOnStartNeedsPrompt());
      });
  if (hiddenStart) {
    static Subscription hostWatch =
        tray->onHostChanged([](bool hosted) { hiddenStart->hostChanged(hosted); });
  }
}

}  // namespace
}  // namespace kivaro

extern "C" void kivaro_core_start(const kivaro::AppStart& start) {
  using namespace kivaro;
  // The first frame used GTK alone; the C++ wrappers start with the app core.
  Gtk::Main::init_gtkmm_internals();
  // The command line's arguments reach the app core here; only the hidden start reads them.
  logDebug("the app core started with " + std::to_string(start.arguments.size()) +
           " command-line arguments");
  const bool hidden = startsHidden(start.arguments);
  startDesktopIntegration();
  // The app's objects, kept until the process ends.
  static AppContext* context = new AppContext(AppServices::production(start.platform));
  auto* root = Gtk::make_managed<KivaroApp>(*context);
  startDesktopPresence(*context, *root, start.view, hidden);
  // The root takes the splash face's place; its splash screen shows the same face.
  gtk_container_remove(start.view, start.splash);
  gtk_container_add(start.view, GTK_WIDGET(root->gobj()));
}
