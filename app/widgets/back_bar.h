#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>

#include <functional>
#include <string>

namespace kivaro {

// A title-less top bar with a back arrow, for a screen reached by replacing the location that
// still has an obvious way back. The arrow and Escape anywhere in `screen` run `onBack`.
class BackBar : public Gtk::Box {
 public:
  BackBar(Gtk::Widget& screen, std::function<void()> onBack);
  Gtk::Button& button() { return back_; }
  // The arrow's accessible name and tooltip, in the language shown.
  void setLabel(const std::string& name);

 private:
  Gtk::Button back_;
  std::function<void()> onBack_;
};

}  // namespace kivaro
