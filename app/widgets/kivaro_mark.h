#pragma once

#include <gtkmm/drawingarea.h>

#include "core/theme.h"
#include "splash/face_drawing.h"

namespace kivaro {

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
