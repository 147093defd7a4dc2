// The frame ticker on real frames. Every other test moves it by hand; here the frames come from
// GTK's frame clock and the pause between paced frames from a real GLib timer, so only lower
// bounds on the gaps are checked: a slower machine only makes them longer.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include <chrono>
#include <vector>

#include "support/run_loop.h"
#include "widgets/frame_ticker.h"

using namespace kivaro;
using namespace std::chrono_literals;

TEST(FrameTickerRealTime, PacedFramesKeepTheirPauseAndAPaceSetInAFrameIsThePauseAfterIt) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs the test session's display";
  Gtk::Main::init_gtkmm_internals();
  ASSERT_FALSE(FrameTicker::manualTime());
  Gtk::Window window;
  Gtk::DrawingArea area;
  window.add(area);
  window.set_default_size(120, 80);
  window.show_all();

  constexpr int64_t kPace = 40'000, kSlower = 120'000;
  std::vector<int64_t> at;  // monotonic time at each frame
  std::vector<int64_t> frameTimes;
  FrameTicker* self = nullptr;
  FrameTicker ticker(area, [&](int64_t frameTime) {
    at.push_back(g_get_monotonic_time());
    frameTimes.push_back(frameTime);
    if (at.size() == 4) self->setInterval(kSlower);
    if (at.size() == 6) self->stop();
  });
  self = &ticker;
  ticker.setInterval(kPace);
  ticker.start();
  ASSERT_TRUE(runUntil([&] { return at.size() >= 6; }, 60s));
  EXPECT_FALSE(ticker.running());
  for (std::size_t i = 1; i < at.size(); ++i) {
    SCOPED_TRACE(i);
    // Frame i follows frame i - 1 after that frame's pause at least; from frame 4 on the pace
    // set inside frame 4 holds.
    EXPECT_GE(at[i] - at[i - 1], i <= 3 ? kPace : kSlower);
    EXPECT_GT(frameTimes[i], frameTimes[i - 1]);
  }

  // Unpaced, it ticks on every frame the clock gives, and stops when asked.
  std::vector<int64_t> every;
  FrameTicker plain(area, [&](int64_t t) { every.push_back(t); });
  plain.start();
  ASSERT_TRUE(runUntil([&] { return every.size() >= 3; }, 60s));
  plain.stop();
  EXPECT_FALSE(plain.running());
  EXPECT_EQ(at.size(), 6u) << "the stopped paced ticker ticked again";
}
