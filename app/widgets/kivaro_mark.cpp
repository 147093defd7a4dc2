/*
 * Wraps paintKivaroMark in a widget that reserves a ceil(size) square, repaints only on a real
 * colour change, and draws the mark centred in whatever space it is allocated.
 */
#include "widgets/kivaro_mark.h"

#include <cmath>

namespace kivaro {

KivaroMark::KivaroMark(double size, Argb color) : size_(size), color_(color) {
  // Rounded up, so a mark of size 10.5 asks for 11 pixels and is never clipped.
  int px = static_cast<int>(std::ceil(size));
  set_size_request(px, px);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
}

void KivaroMark::setColor(Argb color) {
  if (color == color_) return;
  color_ = color;
  queue_draw();
}

bool KivaroMark::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  cairo_t* c = cr->cobj();
  cairo_translate(c, (get_allocated_width() - size_) / 2.0, (get_allocated_height() - size_) / 2.0);
  paintKivaroMark(c, size_, color_);
  return true;
}

}  // namespace kivaro
