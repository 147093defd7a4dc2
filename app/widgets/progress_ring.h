#pragma once

#include <gtkmm/drawingarea.h>

#include "core/theme.h"
#include "widgets/frame_ticker.h"

namespace kivaro {

// An indeterminate circular progress indicator: an arc that grows, shrinks and turns. It ticks
// only while mapped.
class ProgressRing : public Gtk::DrawingArea {
 public:
  ProgressRing(int size, double stroke, Argb color);
  bool spinning() const { return ticker_.running(); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;
  void on_unmap() override;

 private:
  int size_;
  double stroke_;
  Argb color_;
  int64_t startUs_ = -1, nowUs_ = 0;
  FrameTicker ticker_;
};

}  // namespace kivaro
