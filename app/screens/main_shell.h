#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/stack.h>
#include <gtkmm/togglebutton.h>

#include <array>
#include <functional>
#include <memory>

#include "core/observable/state_holder.h"
#include "core/theme.h"
#include "screens/home.h"
#include "screens/servers.h"
#include "state/locale.h"
#include "widgets/overlay_host.h"
#include "widgets/symbol_icon.h"

namespace kivaro {

class AccountScreen;
struct AccountScreenServices;

// The signed-in frame: home, servers and account, all created together and kept alive in one
// stack, with a bottom navigation bar.
class MainShell : public Gtk::Box {
 public:
  static constexpr int kTabs = 3;

  // `startUpdateCheck` is called once, from the constructor, without waiting for the check.
  MainShell(StateHolder<LocaleState>& locale, const ColorScheme& scheme,
            std::function<void()> startUpdateCheck);
  // The shell with its screens: the home tab is the real home screen.
  // With `servers`, the servers tab is the real servers screen (which fetches the list once);
  // with `account`, the account tab is the real account screen.
  MainShell(HomeScreen::Deps home, const ColorScheme& scheme,
            std::function<void()> startUpdateCheck,
            std::optional<ServersScreen::Deps> servers = std::nullopt,
            const AccountScreenServices* account = nullptr);
  ~MainShell() override;

  int selectedIndex() const { return selected_; }
  void select(int index);
  // The stack's page of a tab (the tab's screen in its scroller).
  Gtk::Widget& tab(int index) { return *tabs_[index]; }
  Gtk::ToggleButton& destination(int index) { return buttons_[index]; }
  Gtk::Label& destinationLabel(int index) { return labels_[index]; }
  const SymbolIcon& destinationIcon(int index) const { return *icons_[index]; }
  Gtk::Stack& stack() { return stack_; }
  Gtk::Box& navigationBar() { return bar_; }
  // Sheets and transient messages of every tab appear here, over the whole shell.
  OverlayHost& overlay() { return *host_; }
  // Null when the shell was built without the app's container.
  HomeScreen* home() { return home_.get(); }
  ServersScreen* servers() { return servers_.get(); }
  AccountScreen* account() { return account_.get(); }

 private:
  MainShell(StateHolder<LocaleState>& locale, const ColorScheme& scheme,
            std::function<void()> startUpdateCheck, Clock& clock,
            std::optional<HomeScreen::Deps> home, std::optional<ServersScreen::Deps> servers,
            const AccountScreenServices* account);
  void render();

  StateHolder<LocaleState>& locale_;
  std::unique_ptr<OverlayHost> host_;
  Gtk::Box inner_{Gtk::ORIENTATION_VERTICAL};
  std::unique_ptr<HomeScreen> home_;
  std::unique_ptr<ServersScreen> servers_;
  std::unique_ptr<AccountScreen> account_;
  Gtk::Stack stack_;
  Gtk::Box bar_{Gtk::ORIENTATION_HORIZONTAL};
  std::array<Gtk::Widget*, kTabs> tabs_{};
  std::array<Gtk::Label*, kTabs> tabTitles_{};
  std::array<Gtk::ToggleButton, kTabs> buttons_;
  std::array<Gtk::Label, kTabs> labels_;
  std::array<SymbolIcon*, kTabs> icons_{};
  int selected_ = 0;
  bool syncing_ = false;
  Subscription localeSub_;
};

}  // namespace kivaro
