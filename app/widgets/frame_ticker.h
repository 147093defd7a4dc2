#pragma once

#include <gtkmm/widget.h>

#include <cstdint>
#include <functional>

namespace kivaro {

// Runs `onFrame(frameTimeMicros)` on every frame of the widget's frame clock while started.
// The callback is removed when stopped or when the ticker is destroyed, so nothing ticks while
// no animation needs it.
//
// Tests may take animation time into their own hands (`useManualTime`): tickers then tick only
// when `advanceManualTime` moves that time on, so an animation runs to its end at once and the
// same way on any machine.
class FrameTicker {
 public:
  FrameTicker(Gtk::Widget& widget, std::function<void(int64_t)> onFrame);
  ~FrameTicker();
  FrameTicker(const FrameTicker&) = delete;
  FrameTicker& operator=(const FrameTicker&) = delete;

  void start();
  void stop();
  bool running() const { return active_; }
  // At most one frame per `intervalUs` (0: every frame). A slow animation then wakes the app
  // that often and no more; between its frames nothing ticks. Set from inside a frame, it is
  // the pause after that frame, so an animation can pace each of its frames. Frames still come
  // from the frame clock, so a window that is not shown (minimised, say) gets none and waits for
  // nothing.
  void setInterval(int64_t intervalUs);
  int64_t interval() const { return intervalUs_; }

  // Test hooks: switch every ticker to manual time (from now on), and move that time on by
  // `stepUs`, giving each running ticker one frame.
  static void useManualTime(bool on);
  static bool manualTime();
  static void advanceManualTime(int64_t stepUs);

 private:
  static gboolean tick(GtkWidget*, GdkFrameClock* clock, gpointer self);
  static gboolean pacedTick(GtkWidget*, GdkFrameClock* clock, gpointer self);
  static gboolean nextPacedFrame(gpointer self);
  void arm();
  void disarm();
  Gtk::Widget& widget_;
  std::function<void(int64_t)> onFrame_;
  bool active_ = false;
  int64_t intervalUs_ = 0;
  guint id_ = 0;     // tick callback
  guint timer_ = 0;  // the pause before the next paced frame
  bool manual_ = false;
  bool inPacedFrame_ = false;
};

}  // namespace kivaro
