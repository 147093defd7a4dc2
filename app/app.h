#pragma once

#include <gtkmm/box.h>
#include <gtkmm/cssprovider.h>

#include <functional>
#include <memory>

#include "context/app_context.h"
#include "core/theme.h"
#include "root/router_view.h"
#include "screens/home.h"

namespace kivaro {

// Tells a return to the foreground apart from the first activation: true when the window
// becomes active again after it had been active and then inactive.
class ForegroundWatch {
 public:
  bool update(bool active) {
    if (!active) {
      if (wasActive_) wentInactive_ = true;
      return false;
    }
    bool resumed = wasActive_ && wentInactive_;
    wasActive_ = true;
    wentInactive_ = false;
    return resumed;
  }

 private:
  bool wasActive_ = false, wentInactive_ = false;
};

// The root of the user interface: title, theme, language and the router's screens. It also
// refreshes the session whenever the window comes back to the foreground.
class KivaroApp : public Gtk::Box {
 public:
  static constexpr const char* kTitle = "Kivaro VPN";

  explicit KivaroApp(AppContext& context);
  ~KivaroApp() override;

  RouterView& routerView() { return *view_; }
  const KivaroTheme& theme() const { return dark_; }

  // Lifecycle input: the window became active (foreground) or inactive.
  void onWindowActive(bool active);
  // A transient message on the screen shown now, where it has a message layer.
  void showMessage(const std::string& text);

 protected:
  void on_hierarchy_changed(Gtk::Widget* previousToplevel) override;

 private:
  std::map<std::string, PageBuilder> routes();
  void shown(const std::string& path);
  void useDarkVariant();

  AppContext& context_;
  KivaroTheme dark_ = KivaroTheme::dark();
  Glib::RefPtr<Gtk::CssProvider> css_;
  std::unique_ptr<RouterView> view_;
  sigc::connection activeConn_;
  ForegroundWatch foreground_;
  bool debugRoutes_ = false;
  bool darkVariant_ = false;
};

}  // namespace kivaro
