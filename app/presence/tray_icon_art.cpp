/*
 * Paints the panel indicator icons with cairo. Each icon is a rounded tile in the scheme's surface
 * colour with the brand mark inset on it in the stage colour. Busy and alert also get a badge in
 * the lower right. trayIconColor reuses the status pill's stage colours, so the icon and the pill
 * agree.
 */
#include "presence/tray_icon_art.h"

#include <cmath>

#include "splash/face_drawing.h"
#include "widgets/status_pill.h"

namespace kivaro {

namespace {
// Sets the cairo source from an Argb colour, with the extra opacity applied by toRgba.
void setColor(cairo_t* cr, Argb c, double opacity = 1.0) {
  Rgba v = toRgba(c, opacity);
  cairo_set_source_rgba(cr, v.r, v.g, v.b, v.a);
}

// Traces a square of side `side` at (x, y) with corners of radius r, clockwise from the top right.
// The new sub-path keeps it from joining any path already begun.
void roundedSquare(cairo_t* cr, double x, double y, double side, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + side - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + side - r, y + side - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + side - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}
}  // namespace

Argb trayIconColor(TrayIcon icon, const ColorScheme& scheme) {
  switch (icon) {
    case TrayIcon::busy:
      return statusPillColor(VpnStage::connecting, scheme);
    case TrayIcon::connected:
      return statusPillColor(VpnStage::connected, scheme);
    case TrayIcon::alert:
      return statusPillColor(VpnStage::error, scheme);
    case TrayIcon::disconnected:
    default:
      return statusPillColor(VpnStage::disconnected, scheme);
  }
}

void paintTrayIcon(cairo_t* cr, double size, TrayIcon icon, const ColorScheme& scheme) {
  cairo_save(cr);
  const Argb color = trayIconColor(icon, scheme);
  // m is the margin: at size 32 the tile is 30 wide at (1, 1) with a corner radius of 7.04.
  const double m = size / 32.0;
  roundedSquare(cr, m, m, size - 2 * m, size * 0.22);
  setColor(cr, scheme.surfaceContainer);
  cairo_fill(cr);
  // The mark fills a box inset by 16% on every side: 5.12 at size 32, which leaves a 21.76 square.
  const double inset = size * 0.16;
  cairo_save(cr);
  cairo_translate(cr, inset, inset);
  paintKivaroMark(cr, size - 2 * inset, color);
  cairo_restore(cr);

  // The badge sits on the lower right corner with a ring of the tile around it.
  if (icon == TrayIcon::busy || icon == TrayIcon::alert) {
    // At size 32, r is 6.4 and the centre sits at (24.6, 24.6). The first circle, 1.6 wider, cuts
    // a ring of tile out of the mark.
    const double r = size * 0.2, cx = size - r - m, cy = size - r - m;
    cairo_arc(cr, cx, cy, r + size * 0.05, 0, 2 * M_PI);
    setColor(cr, scheme.surfaceContainer);
    cairo_fill(cr);
    cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
    setColor(cr, color);
    cairo_fill(cr);
    setColor(cr, scheme.surfaceContainer);
    if (icon == TrayIcon::alert) {
      // "!": a bar and a dot.
      const double w = r * 0.34;
      cairo_rectangle(cr, cx - w / 2, cy - r * 0.62, w, r * 0.78);
      cairo_fill(cr);
      cairo_arc(cr, cx, cy + r * 0.45, w * 0.6, 0, 2 * M_PI);
      cairo_fill(cr);
    } else {
      // Three dots: under way.
      const double d = r * 0.17;
      // Dots sit at cx - r/2, cx and cx + r/2 on the badge's middle line.
      for (int i = -1; i <= 1; ++i) {
        cairo_arc(cr, cx + i * r * 0.5, cy, d, 0, 2 * M_PI);
        cairo_fill(cr);
      }
    }
  }
  cairo_restore(cr);
}

}  // namespace kivaro
