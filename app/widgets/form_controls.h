#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stack.h>

#include <functional>
#include <string>

namespace kivaro {

// Shows a transient message at the bottom of the window (the owner decides how).
using ShowMessage = std::function<void(const std::string&)>;

// The name screen readers (and AT-SPI clients) announce for a control.
void setAccessibleName(Gtk::Widget& widget, const std::string& name);
std::string accessibleName(Gtk::Widget& widget);

// A main (filled) button that swaps its label for a small spinning indicator while busy. Its
// accessible name stays the label, so assistive tools can still find it while it works.
class BusyButton : public Gtk::Button {
 public:
  BusyButton();
  void setText(const std::string& text);
  const std::string& text() const { return text_; }
  void setBusy(bool busy);
  bool busy() const { return busy_; }
  bool showsSpinner() const { return stack_.get_visible_child() == &spinner_; }

 private:
  Gtk::Stack stack_;
  Gtk::Label label_;
  Gtk::Spinner spinner_;
  std::string text_;
  bool busy_ = false;
};

// A plain text button (primary-coloured label, optional small line icon before it).
enum class LineIconKind { none, copy, megaphone };
class TextButton : public Gtk::Button {
 public:
  explicit TextButton(LineIconKind icon = LineIconKind::none, bool small = false);
  void setText(const std::string& text);
  std::string text() const { return label_.get_text(); }

 private:
  Gtk::Label label_;
};

// Keeps only the characters `accept` passes of anything typed or pasted into `entry`; the
// entry's own maximum length then cuts what is left.
void filterEntryInput(Gtk::Entry& entry, bool (*accept)(gunichar c));

// An empty bar of the top bar's height, for screens whose top bar carries no title.
Gtk::Widget* makeEmptyTopBar();

// Lays out a form screen's column: centred, `width` px wide, its title and the text under it
// wrapped and centred.
void styleFormColumn(Gtk::Box& column, Gtk::Label& heading, Gtk::Label& body, int width = 420);
// The small error line under a form field: error colour, wraps, hidden until it has text.
void styleFieldError(Gtk::Label& error);

}  // namespace kivaro
