/*
 * Wraps a label in a vertical box whose height requests never drop below one line of that label's
 * font plus its margins. Hiding the label therefore leaves its space in place, while wrapped text
 * can still make the box taller.
 */
#include "widgets/reserved_line.h"

#include <pangomm/layout.h>

#include <algorithm>

namespace kivaro {

ReservedLine::ReservedLine(Gtk::Label& line) : Gtk::Box(Gtk::ORIENTATION_VERTICAL), line_(line) {
  pack_start(line_, Gtk::PACK_SHRINK);
}

// The sample text has both a tall capital and a descender, so its pixel height covers a full line
// box.
int ReservedLine::reservedHeight() const {
  // One line in the label's own font (its style classes set the size), plus its margins.
  auto layout = const_cast<Gtk::Label&>(line_).create_pango_layout("Ag");
  int w = 0, h = 0;
  layout->get_pixel_size(w, h);
  return h + line_.get_margin_top() + line_.get_margin_bottom();
}

void ReservedLine::get_preferred_height_vfunc(int& minimum, int& natural) const {
  // Takes the box's own request first and then raises both values to the reserved height, so a
  // taller visible label, such as wrapped text, keeps its larger request.
  Gtk::Box::get_preferred_height_vfunc(minimum, natural);
  int reserved = reservedHeight();
  minimum = std::max(minimum, reserved);
  natural = std::max(natural, reserved);
}

void ReservedLine::get_preferred_height_for_width_vfunc(int width, int& minimum,
                                                        int& natural) const {
  // Applies the same floor to height-for-width requests, which a wrapping label uses to report its
  // real height at a given width.
  Gtk::Box::get_preferred_height_for_width_vfunc(width, minimum, natural);
  int reserved = reservedHeight();
  minimum = std::max(minimum, reserved);
  natural = std::max(natural, reserved);
}

}  // namespace kivaro
