#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/stack.h>
#include <gtkmm/togglebutton.h>

#include <array>
#include <functional>

#include "core/observable/state_holder.h"
#include "core/theme.h"
#include "state/locale.h"
#include "widgets/symbol_icon.h"

namespace kivaro {

// The signed-in frame: home, servers and account, all created together and kept alive in one
// stack, with a bottom navigation bar.
class MainShell : public Gtk::Box {
 public:
  static constexpr int kTabs = 3;

  // `startUpdateCheck` is called once, from the constructor, without waiting for the check.
  MainShell(StateHolder<LocaleState>& locale, const ColorScheme& scheme,
            std::function<void()> startUpdateCheck);

  int selectedIndex() const { return selected_; }
  void select(int index);
  Gtk::Widget& tab(int index) { return *tabs_[index]; }
  Gtk::ToggleButton& destination(int index) { return buttons_[index]; }
  Gtk::Label& destinationLabel(int index) { return labels_[index]; }
  const SymbolIcon& destinationIcon(int index) const { return *icons_[index]; }
  Gtk::Stack& stack() { return stack_; }

 private:
  void render();

  StateHolder<LocaleState>& locale_;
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
