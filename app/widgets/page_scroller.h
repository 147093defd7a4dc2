#pragma once

#include <gtkmm/scrolledwindow.h>

namespace kivaro {

// Puts a whole page in a vertical scroller (managed), so that in a window shorter than the page
// every control can still be reached; the page fills the view when it is shorter. Moving the
// keyboard focus to a control below the view scrolls it into sight.
Gtk::ScrolledWindow* makeScrollable(Gtk::Widget& page);

}  // namespace kivaro
