#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>

#include <string>

#include "core/theme.h"
#include "widgets/accessible.h"

namespace kivaro {

// The message strip at the bottom of the window.
class MessageBar : public Gtk::EventBox {
 public:
  explicit MessageBar(const ColorScheme& scheme);
  Gtk::Label& text() { return text_; }
  Gtk::Button& action() { return action_; }
  // The action button is in the bar only while it has a label: a hidden button without a name
  // would still be listed to screen readers.
  void showAction(const std::string& label);
  void hideAction();

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  ColorScheme scheme_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 12};
  LiveLabel text_;
  Gtk::Button action_;
};

}  // namespace kivaro
