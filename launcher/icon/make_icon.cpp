// Renders the window icon: the brand mark in the primary colour on a rounded dark tile.
#include <cairo.h>

#include <cmath>
#include <cstdio>

#include "core/theme.h"
#include "splash/face_drawing.h"

int main(int argc, char** argv) {
  // Exactly one argument, the output PNG path, is accepted; anything else prints usage and exits
  // with 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  const int size = 256;
  const kivaro::ColorScheme scheme = kivaro::KivaroTheme::dark().scheme;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  // The tile is inset m = 8 px on each side of the 256 px canvas, so its edges run from 8 to e =
  // 248, with corners of radius 56.
  const double r = 56, m = 8, e = size - m;
  cairo_new_sub_path(cr);
  cairo_arc(cr, e - r, m + r, r, -M_PI / 2, 0);
  cairo_arc(cr, e - r, e - r, r, 0, M_PI / 2);
  cairo_arc(cr, m + r, e - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, m + r, m + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  kivaro::Rgba bg = kivaro::toRgba(scheme.surfaceContainer);
  cairo_set_source_rgba(cr, bg.r, bg.g, bg.b, bg.a);
  cairo_fill(cr);
  cairo_translate(cr, 28, 28);
  // The mark gets a 200 px square (256 - 56) shifted by 28 px, leaving an equal 28 px margin on
  // every side.
  kivaro::paintKivaroMark(cr, size - 56, scheme.primary);
  cairo_destroy(cr);
  cairo_status_t status = cairo_surface_write_to_png(surface, argv[1]);
  cairo_surface_destroy(surface);
  // Exits 0 only when the PNG was written.
  return status == CAIRO_STATUS_SUCCESS ? 0 : 1;
}
