/*
 * Draws the brand mark. The path and fill helpers place it on a 240 x 240 grid scaled to the size
 * asked for. KivaroMark wraps them in a drawing area that asks for at least that size and centres
 * the mark in whatever space it is given.
 */
#include "splash/kivaro_mark.h"

#include <cmath>

namespace kivaro {

void appendKivaroMarkPath(cairo_t* cr) {
  const double pi = M_PI;
  // Left block, with a round notch (centre 96,96) bulging into it from the gap.
  cairo_move_to(cr, 104, 24);
  cairo_line_to(cr, 72, 24);
  cairo_arc_negative(cr, 72, 72, 48, -pi / 2, -pi);
  cairo_line_to(cr, 24, 168);
  cairo_arc_negative(cr, 72, 168, 48, pi, pi / 2);
  cairo_line_to(cr, 104, 216);
  cairo_line_to(cr, 104, 112);
  cairo_line_to(cr, 96, 112);
  // From (96,112) the arc turns clockwise on screen, through (80,96) to (96,80), carving the notch
  // into the block's right edge.
  cairo_arc(cr, 96, 96, 16, pi / 2, 3 * pi / 2);
  cairo_line_to(cr, 104, 80);
  cairo_close_path(cr);
  // Top-right bar.
  cairo_move_to(cr, 136, 24);
  cairo_line_to(cr, 168, 24);
  cairo_arc(cr, 168, 72, 48, -pi / 2, 0);
  cairo_line_to(cr, 216, 80);
  cairo_line_to(cr, 136, 80);
  cairo_close_path(cr);
  // Bottom-right block.
  cairo_move_to(cr, 216, 112);
  cairo_line_to(cr, 216, 168);
  cairo_arc(cr, 168, 168, 48, 0, pi / 2);
  cairo_line_to(cr, 136, 216);
  cairo_line_to(cr, 136, 112);
  cairo_close_path(cr);
}

void paintKivaroMark(cairo_t* cr, double size, Argb color) {
  Rgba c = toRgba(color);
  cairo_save(cr);
  cairo_scale(cr, size / 240.0, size / 240.0);
  cairo_new_path(cr);
  appendKivaroMarkPath(cr);
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
  cairo_fill(cr);
  cairo_restore(cr);
}

KivaroMark::KivaroMark(double size, Argb color) : size_(size), color_(color) {
  // Rounds up so a fractional size is never clipped: 63.5 asks for 64 x 64.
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
  // Centres the mark: in a 100-pixel-wide allocation, size 64 shifts it right by 18.
  cairo_translate(c, (get_allocated_width() - size_) / 2.0, (get_allocated_height() - size_) / 2.0);
  paintKivaroMark(c, size_, color_);
  return true;
}

}  // namespace kivaro
