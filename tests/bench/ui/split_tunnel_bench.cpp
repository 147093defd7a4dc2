// Prints figures for the split-tunnel screen with a long list (default 1,000 domains), in a
// 1280 × 720 window: opening the screen, then each edit and each scroll step, measured from the
// action to the end of the next painted frame (styles, layout and the whole window drawn), not
// counting the time the loop waits for the frame clock, and the longest frame that follows.
// Usage: bench_split_tunnel [domains]. Needs a display (xvfb-run -s "-extension GLX" …).
#include <gtkmm/adjustment.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "screens/split_tunnel.h"
#include "state/vpn.h"
#include "support/fake_keyring_store.h"
#include "support/fake_vpn_engine.h"
#include "support/run_loop.h"
#include "ui/ui_support.h"

using namespace kivaro;
using Steady = std::chrono::steady_clock;

namespace {

// Time the loop spent waiting in poll: the frame clock paces frames, and that wait is not work.
gint64 waitedUs = 0;
gint countingPoll(GPollFD* fds, guint n, gint timeout) {
  gint64 t0 = g_get_monotonic_time();
  gint r = g_poll(fds, n, timeout);
  waitedUs += g_get_monotonic_time() - t0;
  return r;
}

double busyMs() {
  return double(g_get_monotonic_time() - waitedUs) / 1000.0;
}

double cpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Counts the window's painted frames and how long each took, from its first phase to the end
// of its paint (styles, layout and drawing).
struct FrameWatch {
  explicit FrameWatch(Gtk::Widget& window) : clock(gtk_widget_get_frame_clock(window.gobj())) {
    auto begin = +[](FrameWatch* w) {
      if (w->start == 0) w->start = busyMs();
    };
    g_signal_connect_swapped(clock, "flush-events", G_CALLBACK(begin), this);
    g_signal_connect_swapped(clock, "before-paint", G_CALLBACK(begin), this);
    g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](FrameWatch* w) {
                               ++w->painted;
                               if (w->start != 0)
                                 w->longest = std::max(w->longest, busyMs() - w->start);
                               w->start = 0;
                             }),
                             this);
  }
  GdkFrameClock* clock;
  int painted = 0;
  double start = 0, longest = 0;
};

// Per action: the time from the action to the end of the first frame painted after it, without
// the loop's waits; the processor time over the same stretch (less disturbed by other programs
// on a busy machine); and the longest frame until the window is still again (animations
// included).
struct Figures {
  std::vector<double> ms, cpu, frame;
  void print(const char* what) {
    auto median = [](std::vector<double>& v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0 : v[v.size() / 2];
    };
    double m = median(ms), c = median(cpu);
    double p95 = ms.empty() ? 0 : ms[std::min(ms.size() - 1, size_t(0.95 * double(ms.size())))];
    double max = ms.empty() ? 0 : ms.back();
    median(frame);
    double longest = frame.empty() ? 0 : frame.back();
    std::printf(
        "%-32s n=%-4zu median %7.2f  p95 %7.2f  max %7.2f  | cpu median %7.2f | longest frame "
        "%7.2f  (ms)\n",
        what, ms.size(), m, p95, max, c, longest);
  }
};

// Runs the loop until no frame has been painted for a while.
void settle(FrameWatch& watch) {
  for (;;) {
    int before = watch.painted;
    bool quiet = false;
    g_timeout_add(
        80, [](gpointer done) { return *static_cast<bool*>(done) = true, G_SOURCE_REMOVE; },
        &quiet);
    while (!quiet) g_main_context_iteration(nullptr, TRUE);
    if (watch.painted == before) return;
  }
}

void timed(Figures& figures, FrameWatch& watch, Gtk::Widget& window,
           const std::function<void()>& action) {
  watch.longest = 0;
  int painted = watch.painted;
  double busy0 = busyMs(), cpu0 = cpuMs();
  action();
  // The whole window is drawn, as after a change that moves everything.
  window.queue_draw();
  while (watch.painted == painted) g_main_context_iteration(nullptr, TRUE);
  figures.ms.push_back(busyMs() - busy0);
  figures.cpu.push_back(cpuMs() - cpu0);
  settle(watch);
  figures.frame.push_back(watch.longest);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  test::ensureGtk();
  g_main_context_set_poll_func(nullptr, countingPoll);
  test::applyDarkTheme();
  auto clock = std::make_shared<SystemClock>();
  auto keyring = std::make_shared<test::FakeKeyringStore>();
  Json stored = Json::array();
  for (int i = 0; i < count; ++i)
    stored.push_back(
        SplitTunnelEntry{"host" + std::to_string(i) + ".example.com", i % 3 != 0}.toJson());
  keyring->values["split_tunnel_domains"] = stored.dump();
  auto engine = std::make_shared<test::FakeVpnEngine>();
  auto client = std::make_shared<BffClient>(*clock, keyring, "http://127.0.0.1:9");
  auto vpn = VpnNotifier::create(*clock, engine, client, keyring);
  runUntil([&] { return vpn->state().splitTunnel.size() == size_t(count); });
  test::FakeLocale locale("en");
  ColorScheme scheme = KivaroTheme::dark().scheme;

  std::printf("split-tunnel screen, %d domains, 1280 x 720\n", count);
  OverlayHost layer(*clock, scheme);
  SplitTunnelScreen* screen = nullptr;
  Gtk::OffscreenWindow window;
  window.set_size_request(1280, 720);
  window.show();
  FrameWatch watch(window);
  settle(watch);
  Figures open, scroll;
  timed(open, watch, window, [&] {
    screen = Gtk::make_managed<SplitTunnelScreen>(*vpn, locale, scheme, layer);
    layer.setContent(*screen);
    window.add(layer);
    window.show_all();
  });
  open.print("open the screen");

  // Down the whole list and back up, half a page at a time.
  auto adj = screen->scroller().get_vadjustment();
  double step = adj->get_page_size() / 2;
  for (double v = step; v <= adj->get_upper() - adj->get_page_size(); v += step)
    timed(scroll, watch, window, [&] { adj->set_value(v); });
  for (double v = adj->get_value() - step; v >= 0; v -= step)
    timed(scroll, watch, window, [&] { adj->set_value(v); });
  scroll.print("scroll half a page");

  Figures add, remove, undo, toggle, language;
  for (int i = 0; i < 40; ++i) {
    timed(add, watch, window, [&] {
      screen->field().set_text("new" + std::to_string(i) + ".example.org");
      screen->add();
    });
  }
  // Removing from the middle of the list, in view.
  adj->set_value((adj->get_upper() - adj->get_page_size()) / 2);
  settle(watch);
  for (int i = 0; i < 40; ++i) {
    size_t middle = size_t((adj->get_value() + adj->get_page_size() / 2) /
                           (adj->get_upper() / double(screen->rowCount())));
    std::string domain = screen->rowAt(middle).domain();
    timed(remove, watch, window, [&] { screen->remove(domain); });
    timed(undo, watch, window, [&] { layer.messageBar().action().clicked(); });
  }
  for (int i = 0; i < 10; ++i)
    timed(toggle, watch, window,
          [&] { screen->masterSwitch().set_active(!screen->masterSwitch().get_active()); });
  for (int i = 0; i < 4; ++i)
    timed(language, watch, window, [&] { locale.choose(std::string(i % 2 ? "en" : "es")); });
  add.print("add a domain (new first row)");
  remove.print("remove a row in view, mid-list");
  undo.print("undo (back at its place)");
  toggle.print("split tunnelling on/off");
  language.print("switch language");
  window.remove();
  return 0;
}
