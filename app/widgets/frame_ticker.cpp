#include "widgets/frame_ticker.h"

#include <algorithm>
#include <vector>

namespace kivaro {

namespace {
struct ManualTime {
  bool on = false;
  int64_t nowUs = 1'000'000;
  std::vector<FrameTicker*> running;
};
ManualTime& manual() {
  static ManualTime m;
  return m;
}
}  // namespace

void FrameTicker::useManualTime(bool on) {
  manual().on = on;
}

bool FrameTicker::manualTime() {
  return manual().on;
}

void FrameTicker::advanceManualTime(int64_t stepUs) {
  auto& m = manual();
  m.nowUs += stepUs;
  // A frame may start or stop tickers: give one frame to those running when it began.
  std::vector<FrameTicker*> due = m.running;
  for (FrameTicker* t : due)
    if (std::find(m.running.begin(), m.running.end(), t) != m.running.end()) t->onFrame_(m.nowUs);
}

FrameTicker::FrameTicker(Gtk::Widget& widget, std::function<void(int64_t)> onFrame)
    : widget_(widget), onFrame_(std::move(onFrame)) {}

FrameTicker::~FrameTicker() {
  stop();
}

void FrameTicker::start() {
  if (active_) return;
  active_ = true;
  if (manual().on) {
    manual_ = true;
    manual().running.push_back(this);
    return;
  }
  arm();
}

void FrameTicker::stop() {
  active_ = false;
  if (manual_) {
    std::erase(manual().running, this);
    manual_ = false;
  }
  disarm();
}

void FrameTicker::setInterval(int64_t intervalUs) {
  if (intervalUs == intervalUs_) return;
  intervalUs_ = intervalUs;
  // Inside a paced frame the new pace starts with the pause that follows it.
  if (!active_ || manual_ || inPacedFrame_) return;
  disarm();
  arm();
}

void FrameTicker::arm() {
  id_ = gtk_widget_add_tick_callback(widget_.gobj(),
                                     intervalUs_ > 0 ? &FrameTicker::pacedTick : &FrameTicker::tick,
                                     this, nullptr);
}

void FrameTicker::disarm() {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
  if (!id_) return;
  // A widget GTK has already destroyed (a managed one, say) took its callbacks with it.
  if (GtkWidget* widget = widget_.gobj(); widget && GTK_IS_WIDGET(widget))
    gtk_widget_remove_tick_callback(widget, id_);
  id_ = 0;
}

gboolean FrameTicker::tick(GtkWidget*, GdkFrameClock* clock, gpointer self) {
  auto* ticker = static_cast<FrameTicker*>(self);
  ticker->onFrame_(gdk_frame_clock_get_frame_time(clock));
  // A stop() from inside onFrame_ has already removed this callback.
  return G_SOURCE_CONTINUE;
}

gboolean FrameTicker::pacedTick(GtkWidget*, GdkFrameClock* clock, gpointer self) {
  auto* ticker = static_cast<FrameTicker*>(self);
  ticker->id_ = 0;  // this frame's callback ends here; the pause asks for the next one
  ticker->inPacedFrame_ = true;
  ticker->onFrame_(gdk_frame_clock_get_frame_time(clock));
  ticker->inPacedFrame_ = false;
  // onFrame_ may have stopped the ticker, or stopped and started it (which armed it anew).
  if (ticker->active_ && !ticker->id_ && !ticker->timer_) {
    if (ticker->intervalUs_ > 0)
      ticker->timer_ = g_timeout_add(static_cast<guint>(ticker->intervalUs_ / 1000),
                                     &FrameTicker::nextPacedFrame, ticker);
    else
      ticker->arm();
  }
  return G_SOURCE_REMOVE;
}

gboolean FrameTicker::nextPacedFrame(gpointer self) {
  auto* ticker = static_cast<FrameTicker*>(self);
  ticker->timer_ = 0;
  ticker->arm();
  return G_SOURCE_REMOVE;
}

}  // namespace kivaro
