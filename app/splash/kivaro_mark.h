#pragma once

#include <cairo.h>
#include <gtkmm/drawingarea.h>

#include "core/theme.h"

namespace kivaro {

// Adds the mark's three closed shapes (left block, top-right bar, bottom-right block) to the
// current path, on the 240 x 240 design grid.
void appendKivaroMarkPath(cairo_t* cr);
// Fills the mark at `size` x `size` with its origin at the current user-space origin.
void paintKivaroMark(cairo_t* cr, double size, Argb color);

// The brand mark as a widget of `size` x `size` pixels.
class KivaroMark : public Gtk::DrawingArea {
 public:
  KivaroMark(double size, Argb color);
  // Repaints only when the colour actually changes.
  void setColor(Argb color);
  Argb color() const { return color_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  double size_;
  Argb color_;
};

}  // namespace kivaro
