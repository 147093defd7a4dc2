/*
 * Keeps a panel indicator in step with the tunnel, session and locale state. Each notifier's
 * change recomputes a TrayStatus, and only the parts that differ from the one on screen go to the
 * indicator and its menu. Menu presses go to toggle and unblock, which check the current status
 * again, or to the Actions callbacks for showing the window and quitting. The indicator subclass
 * drops the library's fallback, and its connection-changed signal is passed on through
 * hostChanged_.
 */
#include "presence/tray_indicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <limits.h>
#include <stdlib.h>

// The library's stand-in for a missing panel is an XEmbed tray icon, which GNOME no longer
// shows either; this subclass turns it off so that no panel means nothing at all.
struct KivaroIndicator {
  AppIndicator parent_instance;
};
struct KivaroIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(KivaroIndicator, kivaro_indicator, APP_INDICATOR_TYPE)
static void kivaro_indicator_class_init(KivaroIndicatorClass* klass) {
  // With both hooks null, nothing runs in place of a missing panel, and there is nothing to undo
  // when one returns.
  APP_INDICATOR_CLASS(klass)->fallback = nullptr;
  APP_INDICATOR_CLASS(klass)->unfallback = nullptr;
}
static void kivaro_indicator_init(KivaroIndicator*) {}

namespace kivaro {

namespace {
constexpr char kIndicatorId[] = "com.kivarovpn.kivaro";

// Appends an item with an empty label and binds its activate signal to `data`; the labels are set
// from the status afterwards.
GtkWidget* addItem(GtkWidget* menu, void (*onActivate)(GtkMenuItem*, gpointer), gpointer data) {
  GtkWidget* item = gtk_menu_item_new_with_label("");
  g_signal_connect(item, "activate", G_CALLBACK(onActivate), data);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}
}  // namespace

TrayIndicator::TrayIndicator(VpnNotifier& vpn, SessionNotifier& session, LocaleController& locale,
                             const std::string& iconThemePath, Actions actions)
    : vpn_(vpn), session_(session), locale_(locale), actions_(std::move(actions)) {
  // shown_ is set before the indicator exists, so the icon name and every label below come from
  // one snapshot.
  shown_ = current();
  indicator_ = APP_INDICATOR(g_object_new(kivaro_indicator_get_type(), "id", kIndicatorId,
                                          "category", "ApplicationStatus", "icon-name",
                                          std::string(trayIconName(shown_.icon)).c_str(), nullptr));
  // An empty path, as bundledIconThemePath returns when it finds no directory, leaves the icons to
  // the desktop's own theme lookup.
  if (!iconThemePath.empty()) app_indicator_set_icon_theme_path(indicator_, iconThemePath.c_str());

  menu_ = gtk_menu_new();
  // Sinking the floating reference makes the menu held here; the destructor destroys it and then
  // drops this reference.
  g_object_ref_sink(menu_);
  // The lambdas capture nothing, so they convert to plain function pointers; `this` goes in as the
  // signal's data.
  toggleItem_ = addItem(
      menu_, [](GtkMenuItem*, gpointer self) { static_cast<TrayIndicator*>(self)->toggle(); },
      this);
  unblockItem_ = addItem(
      menu_, [](GtkMenuItem*, gpointer self) { static_cast<TrayIndicator*>(self)->unblock(); },
      this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
  showItem_ = addItem(
      menu_,
      [](GtkMenuItem*, gpointer self) {
        auto* tray = static_cast<TrayIndicator*>(self);
        // An unset action makes the item do nothing.
        if (tray->actions_.showWindow) tray->actions_.showWindow();
      },
      this);
  quitItem_ = addItem(
      menu_,
      [](GtkMenuItem*, gpointer self) {
        auto* tray = static_cast<TrayIndicator*>(self);
        if (tray->actions_.quit) tray->actions_.quit();
      },
      this);
  gtk_menu_item_set_label(GTK_MENU_ITEM(toggleItem_), shown_.toggleLabel.c_str());
  gtk_widget_set_sensitive(toggleItem_, shown_.toggleEnabled);
  gtk_menu_item_set_label(GTK_MENU_ITEM(unblockItem_), shown_.unblockLabel.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(showItem_), shown_.showLabel.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(quitItem_), shown_.quitLabel.c_str());
  gtk_widget_show_all(menu_);
  // Visibility is set after show_all, which would otherwise show the unblock item whatever the
  // status says.
  gtk_widget_set_visible(unblockItem_, shown_.unblockShown);

  app_indicator_set_title(indicator_, shown_.title.c_str());
  app_indicator_set_icon_full(indicator_, std::string(trayIconName(shown_.icon)).c_str(),
                              shown_.title.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  g_signal_connect(indicator_, "connection-changed",
                   G_CALLBACK(+[](AppIndicator*, gboolean hosted, gpointer self) {
                     static_cast<TrayIndicator*>(self)->hostChanged_.emit(hosted);
                   }),
                   this);

  // The subscriptions come last, so no update runs before the items exist. The payloads are
  // ignored because update reads all three states again through current.
  tunnelSubscription_ = vpn_.listen([this](const VpnUiState&) { update(); });
  sessionSubscription_ = session_.listen([this](const SessionState&) { update(); });
  localeSubscription_ = locale_.listen([this](const LocaleState&) { update(); });
}

bool TrayIndicator::hosted() const {
  gboolean connected = FALSE;
  // Reads the indicator's connected property: whether a panel hosts it at this moment.
  g_object_get(indicator_, "connected", &connected, nullptr);
  return connected;
}

TrayIndicator::~TrayIndicator() {
  // Handlers carrying `this` are removed first, so no host change reaches a half-destroyed object.
  // The subscriptions are dropped before the indicator and menu they update.
  g_signal_handlers_disconnect_by_data(indicator_, this);
  tunnelSubscription_.reset();
  sessionSubscription_.reset();
  localeSubscription_.reset();
  g_object_unref(indicator_);
  // Destroying takes the menu out of use; the unref then drops the reference sunk in the
  // constructor.
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

TrayStatus TrayIndicator::current() const {
  return trayStatus(vpn_.state(), session_.state(), locale_.localizations());
}

// Only what changed goes out: most tunnel updates (the exit address every minute, preference
// edits) change nothing here and must not cost the panel a message.
void TrayIndicator::update() {
  TrayStatus next = current();
  if (next == shown_) return;
  // The icon call also carries the title as its description, so a change of title alone sends the
  // icon again too.
  if (next.title != shown_.title) app_indicator_set_title(indicator_, next.title.c_str());
  if (next.icon != shown_.icon || next.title != shown_.title)
    app_indicator_set_icon_full(indicator_, std::string(trayIconName(next.icon)).c_str(),
                                next.title.c_str());
  if (next.toggleLabel != shown_.toggleLabel)
    gtk_menu_item_set_label(GTK_MENU_ITEM(toggleItem_), next.toggleLabel.c_str());
  if (next.toggleEnabled != shown_.toggleEnabled)
    gtk_widget_set_sensitive(toggleItem_, next.toggleEnabled);
  if (next.unblockLabel != shown_.unblockLabel)
    gtk_menu_item_set_label(GTK_MENU_ITEM(unblockItem_), next.unblockLabel.c_str());
  if (next.unblockShown != shown_.unblockShown)
    gtk_widget_set_visible(unblockItem_, next.unblockShown);
  if (next.showLabel != shown_.showLabel)
    gtk_menu_item_set_label(GTK_MENU_ITEM(showItem_), next.showLabel.c_str());
  if (next.quitLabel != shown_.quitLabel)
    gtk_menu_item_set_label(GTK_MENU_ITEM(quitItem_), next.quitLabel.c_str());
  // From here on shown_ matches what the panel was last told.
  shown_ = std::move(next);
}

void TrayIndicator::toggle() {
  // A press can arrive from a menu the panel drew before the stage moved on.
  TrayStatus now = current();
  if (!now.toggleEnabled) return;
  // There is no default case. A TrayToggle value outside the three cases does nothing.
  switch (now.toggle) {
    case TrayToggle::connect:
      vpn_.startConnect();
      break;
    case TrayToggle::disconnect:
      vpn_.startDisconnect();
      break;
    case TrayToggle::reconnect:
      vpn_.startReconnect();
      break;
  }
}

void TrayIndicator::unblock() {
  // As for the tunnel item: the menu may be older than the state.
  if (!current().unblockShown) return;
  // Starting the unblock is left to the notifier; the tray does not wait for the result.
  vpn_.startUnblock();
}

// Looks for an icons directory beside the running executable, found through /proc/self/exe with
// links resolved. It returns an empty string when the path cannot be resolved or no such directory
// exists.
std::string bundledIconThemePath() {
  char resolved[PATH_MAX];
  if (realpath("/proc/self/exe", resolved) == nullptr) return {};
  g_autofree gchar* dir = g_path_get_dirname(resolved);
  g_autofree gchar* icons = g_build_filename(dir, "icons", nullptr);
  return g_file_test(icons, G_FILE_TEST_IS_DIR) ? std::string(icons) : std::string();
}

}  // namespace kivaro
