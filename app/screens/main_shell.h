#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/stack.h>
#include <gtkmm/togglebutton.h>

#include <array>
#include <memory>

#include "core/observable/state_holder.h"
#include "core/theme.h"
#include "screens/account.h"
#include "screens/home.h"
#include "screens/servers.h"
#include "state/locale.h"
#include "widgets/overlay_host.h"
#include "widgets/symbol_icon.h"

namespace kivaro {

// The signed-in frame: home, servers and account, all created together and kept alive in one
// stack, with a bottom navigation bar.
class MainShell : public Gtk::Box {
 public:
  static constexpr int kTabs = 3;

  // What the three screens use.
  struct Deps {
    HomeScreen::Deps home;
    ServersScreen::Deps servers;
    AccountScreenServices account;
  };

  // Builds the three screens (the servers screen fetches the list, once per shell) and starts
  // one release check without waiting for it.
  MainShell(Deps deps, const ColorScheme& scheme);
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
  HomeScreen& home() { return home_; }
  ServersScreen& servers() { return servers_; }
  AccountScreen& account() { return account_; }

 private:
  void render();

  StateHolder<LocaleState>& locale_;
  std::unique_ptr<OverlayHost> host_;
  Gtk::Box inner_{Gtk::ORIENTATION_VERTICAL};
  HomeScreen home_;
  ServersScreen servers_;
  AccountScreen account_;
  Gtk::Stack stack_;
  Gtk::Box bar_{Gtk::ORIENTATION_HORIZONTAL};
  std::array<Gtk::Widget*, kTabs> tabs_{};
  std::array<Gtk::ToggleButton, kTabs> buttons_;
  std::array<Gtk::Label, kTabs> labels_;
  std::array<SymbolIcon*, kTabs> icons_{};
  int selected_ = 0;
  bool syncing_ = false;
  Subscription localeSub_;
};

}  // namespace kivaro
