/*
 * Animates the indeterminate ring. The frame ticker records the time of the first frame and of the
 * latest one. on_draw passes the seconds between them to paintProgressRing, centred in the
 * allocation.
 */
#include "widgets/progress_ring.h"

#include "splash/face_drawing.h"

namespace kivaro {

ProgressRing::ProgressRing(int size, double stroke, Argb color)
    : size_(size), stroke_(stroke), color_(color), ticker_(*this, [this](int64_t now) {
        // The first tick fixes the start, so the arc begins at t = 0 on its first frame.
        if (startUs_ < 0) startUs_ = now;
        nowUs_ = now;
        queue_draw();
      }) {
  set_size_request(size, size);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
}

void ProgressRing::on_map() {
  Gtk::DrawingArea::on_map();
  ticker_.start();
}

void ProgressRing::on_unmap() {
  ticker_.stop();
  Gtk::DrawingArea::on_unmap();
}

bool ProgressRing::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  double t = startUs_ < 0 ? 0 : double(nowUs_ - startUs_) / 1e6;
  paintProgressRing(cr->cobj(), get_allocated_width() / 2.0, get_allocated_height() / 2.0, size_,
                    stroke_, color_, t);
  return true;
}

}  // namespace kivaro
