#pragma once

#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>

#include "widgets/form_controls.h"

namespace kivaro {

// The column of a one-field form, centred and `width` wide: a heading, a muted text under it,
// the field (`fieldGap` below the text), the line for the field's error (its height kept while
// it is empty), the main button and a text button under it. The owner styles the field and
// fills in the texts.
class FormColumn : public Gtk::Box {
 public:
  FormColumn(int width, int fieldGap);

  Gtk::Label& heading() { return heading_; }
  Gtk::Label& body() { return body_; }
  Gtk::Entry& field() { return field_; }
  const Gtk::Entry& field() const { return field_; }
  Gtk::Label& error() { return error_; }
  BusyButton& mainButton() { return main_; }
  TextButton& textButton() { return text_; }

 private:
  Gtk::Label heading_, body_, error_;
  Gtk::Entry field_;
  BusyButton main_;
  TextButton text_;
};

}  // namespace kivaro
