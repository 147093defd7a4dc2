#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/listboxrow.h>

#include <functional>
#include <optional>
#include <string>

#include "core/theme.h"
#include "widgets/accessible.h"
#include "widgets/symbol_icon.h"

namespace kivaro {

// The account screen's value row: a leading icon in the primary colour, a muted label, the value
// under it in semi-bold, and an optional muted note at the end.
class Tile : public Gtk::Box {
 public:
  Tile(const std::string& icon, const ColorScheme& scheme);
  void set(const std::string& label, const std::string& value,
           const std::optional<std::string>& note = std::nullopt);

  Gtk::Label& label() { return label_; }
  Gtk::Label& value() { return value_; }
  Gtk::Label& note() { return note_; }
  bool hasNote() const { return note_.get_visible(); }

 private:
  SymbolIcon icon_;
  Gtk::Box texts_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label label_, value_, note_;
};

// One row of the settings and About cards: icon, title, optional subtitle and a trailing slot.
// Activating it (a click, Enter or Space while focused) runs `onActivate`; a row without an
// action is not activatable.
class SettingsRow : public Gtk::ListBoxRow, public AccessibleControl {
 public:
  SettingsRow(const std::string& icon, Argb iconColor);

  void setIcon(const std::string& icon, Argb color);
  void setTitle(const std::string& title);
  void setSubtitle(const std::optional<std::string>& subtitle);
  // Replaces the action; none makes the row inert.
  void setAction(std::function<void()> action);
  // Runs the row's action as a click would.
  void trigger();

  // Screen readers press the row through its action, as a click would.
  bool accessibleHasAction() const override { return bool(action_); }
  bool accessibleActivate() override;
  const char* accessibleActionName() const override { return "activate"; }

  SymbolIcon& icon() { return icon_; }
  Gtk::Label& title() { return title_; }
  Gtk::Label& subtitle() { return subtitle_; }
  bool hasSubtitle() const { return subtitle_.get_visible(); }
  Gtk::Box& trailing() { return trailing_; }

 private:
  std::function<void()> action_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 16};
  SymbolIcon icon_;
  Gtk::Box texts_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label title_, subtitle_;
  Gtk::Box trailing_{Gtk::ORIENTATION_HORIZONTAL, 4};
};

// A card of SettingsRows: a list that runs the activated row's action.
class SettingsCard : public Gtk::ListBox {
 public:
  SettingsCard();
  void addRow(SettingsRow& row);
};

}  // namespace kivaro
