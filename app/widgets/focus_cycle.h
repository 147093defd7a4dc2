#pragma once

#include <gtkmm/widget.h>

namespace kivaro {

// For a Tab key: moves the keyboard focus one step within `area`, wrapping around at its ends,
// so a layer on top keeps the keyboard to itself. False when nothing in `area` takes it.
bool cycleFocusWithin(Gtk::Widget& area, const GdkEventKey* event);

}  // namespace kivaro
