#include "widgets/focus_cycle.h"

#include <gtkmm/window.h>

namespace kivaro {

bool cycleFocusWithin(Gtk::Widget& area, const GdkEventKey* event) {
  bool back = event->keyval == GDK_KEY_ISO_Left_Tab || (event->state & GDK_SHIFT_MASK);
  auto direction = back ? Gtk::DIR_TAB_BACKWARD : Gtk::DIR_TAB_FORWARD;
  if (area.child_focus(direction)) return true;
  // Past the last control: start again from the first.
  if (auto* window = dynamic_cast<Gtk::Window*>(area.get_toplevel())) window->unset_focus();
  return area.child_focus(direction);
}

}  // namespace kivaro
