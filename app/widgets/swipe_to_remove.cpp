/*
 * Turns a horizontal pointer drag into a swipe-to-remove gesture for the row it wraps. Button-1
 * press, motion and release feed dragBegin, dragMove and dragEnd, which track offset_. Size
 * allocation shifts the child by that offset, and on_draw paints the delete band in the strip it
 * uncovers. On release, the row is either removed or springs back.
 */
#include "widgets/swipe_to_remove.h"

#include <algorithm>
#include <cmath>

#include "widgets/symbol_icon.h"

namespace kivaro {

namespace {
// Movement below this is a click, not a swipe.
constexpr int kSlop = 8;
constexpr int kIconSize = 24;
}  // namespace

SwipeToRemove::SwipeToRemove(const ColorScheme& scheme, std::function<void()> onRemove)
    : scheme_(scheme), onRemove_(std::move(onRemove)) {
  set_app_paintable(true);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::BUTTON1_MOTION_MASK);
  signal_button_press_event().connect([this](GdkEventButton* e) {
    if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return false;
    dragBegin(e->x_root);
    return true;
  });
  signal_motion_notify_event().connect([this](GdkEventMotion* e) {
    if (!pressed_) return false;
    dragMove(e->x_root);
    return true;
  });
  signal_button_release_event().connect([this](GdkEventButton* e) {
    if (e->button != 1 || !pressed_) return false;
    dragEnd();
    return true;
  });
}

void SwipeToRemove::dragBegin(double x) {
  pressed_ = true;
  startX_ = x;
  offset_ = 0;
}

void SwipeToRemove::dragMove(double x) {
  if (!pressed_) return;
  double towardsStart = rtl() ? x - startX_ : startX_ - x;
  // The offset is measured towards the start edge, so a drag the other way clamps to 0. It never
  // exceeds the row width, or 1 before the row has a width.
  int next = std::clamp(int(std::lround(towardsStart)), 0, std::max(1, get_allocated_width()));
  // The offset stays 0 until the pointer has moved kSlop pixels, so jitter during a click does not
  // move the row. After that it follows the pointer exactly.
  if (offset_ == 0 && next < kSlop) return;
  offset_ = next;
  queue_resize();
}

void SwipeToRemove::dragEnd() {
  if (!pressed_) return;
  pressed_ = false;
  int width = get_allocated_width();
  // For example, on a 300 px row an offset of 100 removes it (300 >= 300), while 99 springs back.
  bool remove = offset_ > 0 && width > 1 && offset_ * 3 >= width;
  offset_ = 0;
  queue_resize();
  // Last: the owner may destroy this row.
  if (remove && onRemove_) onRemove_();
}

void SwipeToRemove::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::EventBox::on_size_allocate(allocation);
  Gtk::Widget* child = get_child();
  // With no offset the default allocation stands, so a row at rest lays out normally.
  if (!child || offset_ == 0) return;
  // The content slides inside this row's own window, which clips it.
  Gtk::Allocation moved(rtl() ? offset_ : -offset_, 0, allocation.get_width(),
                        allocation.get_height());
  child->size_allocate(moved);
}

bool SwipeToRemove::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (offset_ > 0) {
    double w = get_allocated_width(), h = get_allocated_height();
    // The band covers only the uncovered strip at the end edge, and the icon is clipped to it, so
    // the icon is revealed gradually.
    double x = rtl() ? 0 : w - offset_;
    Rgba band = toRgba(scheme_.errorContainer);
    cr->set_source_rgba(band.r, band.g, band.b, band.a);
    cr->rectangle(x, 0, offset_, h);
    cr->fill();
    double cx = rtl() ? 24 + kIconSize / 2.0 : w - 24 - kIconSize / 2.0;
    cr->save();
    cr->rectangle(x, 0, offset_, h);
    cr->clip();
    paintSymbol(cr, "delete", kIconSize, cx, h / 2, toRgba(scheme_.onErrorContainer));
    cr->restore();
  }
  return Gtk::EventBox::on_draw(cr);
}

}  // namespace kivaro
