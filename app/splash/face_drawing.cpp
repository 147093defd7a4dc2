/*
 * Draws the splash face's two shapes with plain cairo calls. The brand mark is a filled path on a
 * 240 x 240 grid, scaled to the size asked for. The progress ring is a stroked arc whose length
 * and angle come from a time in seconds. Neither keeps state, and each saves and restores the
 * cairo state, so the caller's transform and source survive the call.
 */
#include "splash/face_drawing.h"

#include <cmath>

#include "splash/easing.h"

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
  // The path is laid out on the 240 grid, so a 64-pixel mark scales it by 64/240, about 0.267, and
  // the grid point 216 lands near 57.6.
  cairo_scale(cr, size / 240.0, size / 240.0);
  cairo_new_path(cr);
  appendKivaroMarkPath(cr);
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
  cairo_fill(cr);
  cairo_restore(cr);
}

void paintProgressRing(cairo_t* cr, double cx, double cy, double size, double stroke, Argb color,
                       double seconds) {
  // The head runs ahead of the tail; the sweep breathes between 10% and 75% of the circle.
  double cycle = std::fmod(seconds / 1.333, 1.0);
  // A triangle wave over the cycle: at cycle 0.25 it gives 0.5, which eases to 0.5, so the sweep
  // is 2π × 0.425, about 153°; at cycle 0.5 it peaks at 0.75 of the circle.
  double sweep = 2 * M_PI * (0.1 + 0.65 * easeInOut(cycle < 0.5 ? cycle * 2 : 2 - cycle * 2));
  double rotation = 2 * M_PI * std::fmod(seconds / 1.568, 1.0);
  double start = rotation + 2 * M_PI * cycle - M_PI / 2;
  Rgba c = toRgba(color);
  cairo_save(cr);
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
  cairo_set_line_width(cr, stroke);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_new_path(cr);
  // The radius keeps the stroke inside the box: size 24 with stroke 2.5 gives 10.75.
  cairo_arc(cr, cx, cy, (size - stroke) / 2.0, start, start + sweep);
  cairo_stroke(cr);
  cairo_restore(cr);
}

}  // namespace kivaro
