#pragma once

#include <functional>
#include <string>

#include "core/observable/signal.h"
#include "state/locale.h"
#include "state/presence/tray_status.h"
#include "state/session.h"
#include "state/vpn.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace kivaro {

// The tunnel in the desktop panel (a StatusNotifierItem): an icon and title per stage and a
// menu that drives the tunnel controller. Where no panel hosts such items nothing is shown, and
// nothing else is tried in its place: no tray icon, no timer.
class TrayIndicator {
 public:
  struct Actions {
    std::function<void()> showWindow;  // raise and focus the window
    std::function<void()> quit;        // end the program as closing the window does
  };

  // `iconThemePath` holds the themed icons ("hicolor/…"); empty leaves the desktop's own theme.
  TrayIndicator(VpnNotifier& vpn, SessionNotifier& session, LocaleController& locale,
                const std::string& iconThemePath, Actions actions);
  ~TrayIndicator();
  TrayIndicator(const TrayIndicator&) = delete;
  TrayIndicator& operator=(const TrayIndicator&) = delete;

  // What is shown now.
  const TrayStatus& status() const { return shown_; }
  // Whether a panel hosts the item now; told again on every change.
  bool hosted() const;
  [[nodiscard]] Subscription onHostChanged(std::function<void(bool)> fn) {
    return hostChanged_.connect(std::move(fn));
  }

 private:
  TrayStatus current() const;
  void update();
  void toggle();
  void unblock();

  VpnNotifier& vpn_;
  SessionNotifier& session_;
  LocaleController& locale_;
  Actions actions_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* toggleItem_ = nullptr;
  GtkWidget* unblockItem_ = nullptr;
  GtkWidget* showItem_ = nullptr;
  GtkWidget* quitItem_ = nullptr;
  TrayStatus shown_;
  Signal<bool> hostChanged_;
  Subscription tunnelSubscription_, sessionSubscription_, localeSubscription_;
};

// "icons" beside the running executable, where the bundle keeps the themed icons; empty when
// it is not there.
std::string bundledIconThemePath();

}  // namespace kivaro
