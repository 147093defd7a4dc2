/*
 * Implements the account screen's rows: Tile, a non-interactive label and value with an optional
 * note, and SettingsRow, a list row that keeps one action and runs it on a click, keyboard
 * activation or a screen reader's activate request. SettingsCard is the list that holds those rows
 * and forwards each row activation to the row's trigger. Each setter updates both the visible text
 * and the accessible name or description, so assistive tools read what is shown. A row is created
 * inert and becomes activatable only once setAction gets a non-empty function.
 */
#include "screens/account_rows.h"

#include "widgets/drawing.h"
#include "widgets/form_controls.h"

namespace kivaro {

Tile::Tile(const std::string& icon, const ColorScheme& scheme)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 16), icon_(icon, 24) {
  get_style_context()->add_class("tile");
  icon_.setColor(scheme.primary);
  icon_.set_valign(Gtk::ALIGN_CENTER);
  label_.get_style_context()->add_class("muted");
  label_.get_style_context()->add_class("body-small");
  semibold(value_);
  for (Gtk::Label* l : {&label_, &value_}) {
    l->set_xalign(0);
    l->set_line_wrap(true);
  }
  note_.get_style_context()->add_class("muted");
  note_.get_style_context()->add_class("body-small");
  note_.set_valign(Gtk::ALIGN_CENTER);
  // The note stays hidden, even through a parent's show_all, until set passes one.
  note_.set_no_show_all(true);
  texts_.pack_start(label_, Gtk::PACK_SHRINK);
  texts_.pack_start(value_, Gtk::PACK_SHRINK);
  texts_.set_valign(Gtk::ALIGN_CENTER);
  pack_start(icon_, Gtk::PACK_SHRINK);
  pack_start(texts_, Gtk::PACK_EXPAND_WIDGET);
  pack_end(note_, Gtk::PACK_SHRINK);
  set_margin_top(12);
  set_margin_bottom(12);
  set_margin_start(20);
  set_margin_end(20);
}

// The accessible name joins the parts: set("Plan", "Free", "2 days left") gives "Plan: Free, 2
// days left", and without a note just "Plan: Free".
void Tile::set(const std::string& label, const std::string& value,
               const std::optional<std::string>& note) {
  label_.set_text(label);
  value_.set_text(value);
  note_.set_text(note.value_or(""));
  // No note both empties and hides the label, so hasNote reports false.
  note_.set_visible(note.has_value());
  setAccessibleName(*this, label + ": " + value + (note ? ", " + *note : ""));
}

// The named ObjectBase gives this row its own GObject type, which is then handed to
// installActionAccessible together with the list-box-row accessible type.
SettingsRow::SettingsRow(const std::string& icon, Argb iconColor)
    : Glib::ObjectBase("KivaroSettingsRow"), icon_(icon, 24) {
  installActionAccessible(*this, gtk_list_box_row_accessible_get_type());
  get_style_context()->add_class("settings-row");
  icon_.setColor(iconColor);
  icon_.set_valign(Gtk::ALIGN_CENTER);
  title_.set_xalign(0);
  title_.get_style_context()->add_class("body-large");
  subtitle_.set_xalign(0);
  subtitle_.set_line_wrap(true);
  subtitle_.set_max_width_chars(48);
  subtitle_.get_style_context()->add_class("muted");
  subtitle_.get_style_context()->add_class("body-small");
  // Hidden until setSubtitle gives text, so rows without one take no extra height.
  subtitle_.set_no_show_all(true);
  texts_.pack_start(title_, Gtk::PACK_SHRINK);
  texts_.pack_start(subtitle_, Gtk::PACK_SHRINK);
  texts_.set_valign(Gtk::ALIGN_CENTER);
  trailing_.set_valign(Gtk::ALIGN_CENTER);
  row_.pack_start(icon_, Gtk::PACK_SHRINK);
  row_.pack_start(texts_, Gtk::PACK_EXPAND_WIDGET);
  row_.pack_end(trailing_, Gtk::PACK_SHRINK);
  setMargins(row_, {.top = 12, .bottom = 12, .start = 20, .end = 16});
  row_.set_size_request(-1, 32);
  add(row_);
  // Inert until setAction supplies a non-empty function.
  set_activatable(false);
}

void SettingsRow::setIcon(const std::string& icon, Argb color) {
  icon_.setName(icon);
  icon_.setColor(color);
}

void SettingsRow::setTitle(const std::string& title) {
  title_.set_text(title);
  setAccessibleName(*this, title);
}

void SettingsRow::setSubtitle(const std::optional<std::string>& subtitle) {
  subtitle_.set_text(subtitle.value_or(""));
  subtitle_.set_visible(subtitle.has_value());
  // No subtitle also clears the accessible description rather than leaving the old one.
  get_accessible()->set_description(subtitle.value_or(""));
}

void SettingsRow::setAction(std::function<void()> action) {
  action_ = std::move(action);
  // An empty function turns activation off, so the list no longer reports this row as activated.
  set_activatable(bool(action_));
}

// Does nothing when the row has no action.
void SettingsRow::trigger() {
  if (action_) action_();
}

bool SettingsRow::accessibleActivate() {
  // Returns false when there is nothing to run; true only after the action has run.
  if (!action_) return false;
  // As a click does: the row holds the focus, so a page opened from it hands it back there.
  grab_focus();
  // The action may replace this row's action while it runs.
  auto action = action_;
  action();
  return true;
}

SettingsCard::SettingsCard() {
  get_style_context()->add_class("card");
  get_style_context()->add_class("settings-card");
  set_selection_mode(Gtk::SELECTION_NONE);
  // One click activates a row, and with no selection mode rows are never left highlighted as
  // selected.
  set_activate_on_single_click(true);
  signal_row_activated().connect([](Gtk::ListBoxRow* row) {
    // Rows of any other type are ignored.
    if (auto* settings = dynamic_cast<SettingsRow*>(row)) settings->trigger();
  });
}

// The row is added by reference, so its owner keeps it alive for as long as it sits in the card.
void SettingsCard::addRow(SettingsRow& row) {
  append(row);
}

}  // namespace kivaro
