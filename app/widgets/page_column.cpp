#include "widgets/page_column.h"

#include <algorithm>

namespace kivaro {

PageColumn::PageColumn(int spacing) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, spacing) {
  set_halign(Gtk::ALIGN_CENTER);
  set_size_request(kWidth, -1);
}

void PageColumn::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::Box::get_preferred_width_vfunc(minimum, natural);
  // A wrapping label asks for its text on one line; the column offers only its own width.
  natural = std::max(minimum, kWidth);
}

}  // namespace kivaro
