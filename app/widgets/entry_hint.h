#pragma once

#include <gtkmm/entry.h>

namespace kivaro {

// GTK 3 hides an entry's placeholder while the entry has the focus, and every form here gives
// its field the focus on arrival, so the hint would never be seen. This keeps the placeholder
// drawn in an empty focused entry, where and as GTK draws it without the focus.
void keepHintWhileFocused(Gtk::Entry& entry);

// Whether `entry` shows its hint now (empty, with a hint), focused or not.
bool showsHint(Gtk::Entry& entry);

}  // namespace kivaro
