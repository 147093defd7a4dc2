/*
 * A gtkmm drawing area that draws the indeterminate ring. A ticker, running only while the widget
 * is mapped, records frame times. on_draw turns the time since the first tick into the arc's sweep
 * and angle.
 */
#include "splash/progress_ring.h"

#include <cmath>

#include "splash/easing.h"

namespace kivaro {

ProgressRing::ProgressRing(int size, double stroke, Argb color)
    : size_(size), stroke_(stroke), color_(color), ticker_(*this, [this](int64_t now) {
        // The first tick sets time zero, so the motion starts at its start pose.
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
  // Ticks start once the base class has mapped and stop in on_unmap, so the ring advances only
  // while shown.
  ticker_.start();
}

void ProgressRing::on_unmap() {
  ticker_.stop();
  Gtk::DrawingArea::on_unmap();
}

bool ProgressRing::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  double t = startUs_ < 0 ? 0 : double(nowUs_ - startUs_) / 1e6;
  // The head runs ahead of the tail; the sweep breathes between 10% and 75% of the circle.
  double cycle = std::fmod(t / 1.333, 1.0);
  double sweep = 2 * M_PI * (0.1 + 0.65 * easeInOut(cycle < 0.5 ? cycle * 2 : 2 - cycle * 2));
  double rotation = 2 * M_PI * std::fmod(t / 1.568, 1.0);
  double start = rotation + 2 * M_PI * cycle - M_PI / 2;
  double cx = get_allocated_width() / 2.0, cy = get_allocated_height() / 2.0;
  double r = (size_ - stroke_) / 2.0;
  Rgba c = toRgba(color_);
  cr->set_source_rgba(c.r, c.g, c.b, c.a);
  cr->set_line_width(stroke_);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  cr->arc(cx, cy, r, start, start + sweep);
  cr->stroke();
  return true;
}

}  // namespace kivaro
