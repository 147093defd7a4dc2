// Prints figures for the split-tunnel screen with a long list (default 1,000 domains), in a
// 1280 × 720 window: building the screen, then each edit and each scroll step measured from the
// action to a finished frame (layout done and the whole window drawn).
// Usage: bench_split_tunnel [domains]. Needs a display (xvfb-run -s "-extension GLX" …).
#include <gtkmm/adjustment.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/async/run_loop.h"
#include "screens/split_tunnel.h"
#include "state/vpn.h"
#include "support/fake_keyring_store.h"
#include "support/fake_vpn_engine.h"
#include "ui/ui_support.h"

using namespace kivaro;
using Steady = std::chrono::steady_clock;

namespace {

struct Figures {
  std::vector<double> ms;
  void print(const char* what) {
    std::sort(ms.begin(), ms.end());
    double median = ms.empty() ? 0 : ms[ms.size() / 2];
    double p95 = ms.empty() ? 0 : ms[std::min(ms.size() - 1, size_t(0.95 * double(ms.size())))];
    double max = ms.empty() ? 0 : ms.back();
    std::printf("%-44s n=%-4zu median %7.2f ms   p95 %7.2f ms   max %7.2f ms\n", what, ms.size(),
                median, p95, max);
  }
};

// Runs the loop until it is idle, then draws the whole window once, as a frame would.
void frame(Gtk::Widget& window) {
  test::pump();
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, window.get_allocated_width(),
                                             window.get_allocated_height());
  auto cr = Cairo::Context::create(surface);
  gtk_widget_draw(window.gobj(), cr->cobj());
}

double timed(Gtk::Widget& window, const std::function<void()>& action) {
  auto t0 = Steady::now();
  action();
  frame(window);
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  test::ensureGtk();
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
  auto vpn = VpnNotifier::create(engine, client, keyring);
  runUntil([&] { return vpn->state().splitTunnel.size() == size_t(count); });
  test::FakeLocale locale("en");
  ColorScheme scheme = KivaroTheme::dark().scheme;

  std::printf("split-tunnel screen, %d domains, 1280 x 720\n", count);
  OverlayHost layer(*clock, scheme);
  SplitTunnelScreen* screen = nullptr;
  Gtk::OffscreenWindow window;
  window.set_size_request(1280, 720);
  Figures open;
  open.ms.push_back(timed(window, [&] {
    screen = Gtk::make_managed<SplitTunnelScreen>(*vpn, locale, scheme, layer);
    layer.setContent(*screen);
    window.add(layer);
    window.show_all();
  }));
  open.print("open the screen (build every row)");

  Figures scroll;
  auto adj = screen->scroller().get_vadjustment();
  for (int pass = 0; pass < 2; ++pass) {
    for (double v = 0; v <= adj->get_upper() - adj->get_page_size(); v += adj->get_page_size() / 2)
      scroll.ms.push_back(timed(window, [&] { adj->set_value(v); }));
    adj->set_value(0);
    frame(window);
  }
  scroll.print("scroll half a page");

  Figures add, remove, undo, toggle, language;
  for (int i = 0; i < 40; ++i) {
    add.ms.push_back(timed(window, [&] {
      screen->field().set_text("new" + std::to_string(i) + ".example.org");
      screen->add();
    }));
  }
  for (int i = 0; i < 40; ++i) {
    std::string domain = screen->rowAt(screen->rowCount() / 2).domain();
    remove.ms.push_back(timed(window, [&] { screen->remove(domain); }));
    undo.ms.push_back(timed(window, [&] { layer.messageBar().action().clicked(); }));
  }
  for (int i = 0; i < 10; ++i)
    toggle.ms.push_back(timed(
        window, [&] { screen->masterSwitch().set_active(!screen->masterSwitch().get_active()); }));
  for (int i = 0; i < 4; ++i)
    language.ms.push_back(timed(window, [&] { locale.choose(std::string(i % 2 ? "en" : "es")); }));
  add.print("add a domain (new first row)");
  remove.print("remove from the middle");
  undo.print("undo (back at its place)");
  toggle.print("split tunnelling on/off (every row)");
  language.print("switch language (every row)");
  window.remove();
  return 0;
}
