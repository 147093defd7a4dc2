// The first frame (GTK's C API, before the app core is loaded) and the splash screen's face (the
// app core's widgets) are two hosts of one drawing: if they drift apart, the hand-over from one
// to the other shows as a jump.
#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/main.h>
#include <gtkmm/offscreenwindow.h>
#include <gtkmm/stylecontext.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "core/theme.h"
#include "splash/first_frame_face.h"
#include "support/run_loop.h"
#include "widgets/splash_face.h"

using namespace kivaro;

namespace {

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
};

// The window as drawn, once it has its size.
Picture draw(Gtk::OffscreenWindow& window) {
  EXPECT_TRUE(runUntil([&] { return window.get_allocated_width() == 360; }));
  Picture p{window.get_allocated_width(), window.get_allocated_height(), {}};
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, p.width, p.height);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(GTK_WIDGET(window.gobj()), cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  p.pixels.assign(data, data + stride * p.height);
  cairo_surface_destroy(surface);
  return p;
}

void hold(Gtk::OffscreenWindow& window, Gtk::Widget& background) {
  background.get_style_context()->add_class("kivaro-root");
  window.set_size_request(360, 300);
  window.add(background);
  window.show_all();
}

}  // namespace

TEST(SplashFace, TheFirstFrameDrawsWhatTheSplashScreenDraws) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs the test session's display";
  Gtk::Main::init_gtkmm_internals();
  const KivaroTheme& theme = KivaroTheme::dark();
  auto css = Gtk::CssProvider::create();
  css->load_from_data(theme.css());
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  // The rings move with real frames: both draw through paintProgressRing, so here they are
  // hidden and only their places are compared, with the mark and the layout pixel by pixel.
  Gtk::OffscreenWindow first, screen;
  Gtk::Box* firstBackground = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  GtkWidget* firstFace = newFirstFrameFace(theme.scheme);
  gtk_box_pack_start(GTK_BOX(firstBackground->gobj()), firstFace, TRUE, TRUE, 0);
  hold(first, *firstBackground);
  Gtk::Box screenBackground(Gtk::ORIENTATION_VERTICAL);
  SplashFace face(theme.scheme);
  screenBackground.pack_start(face, Gtk::PACK_EXPAND_WIDGET);
  hold(screen, screenBackground);

  g_autoptr(GList) parts = gtk_container_get_children(GTK_CONTAINER(firstFace));
  ASSERT_EQ(g_list_length(parts), 3u);
  GtkWidget* firstRing = GTK_WIDGET(g_list_last(parts)->data);
  for (GtkWidget* ring : {firstRing, GTK_WIDGET(face.ring().gobj())})
    gtk_widget_set_opacity(ring, 0.0);

  const Picture a = draw(first), b = draw(screen);
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  EXPECT_TRUE(a.pixels == b.pixels) << "the mark or the layout differs";
  // Something was drawn: not two empty pictures alike.
  EXPECT_NE(std::count(a.pixels.begin(), a.pixels.end(), a.pixels[0]), long(a.pixels.size()));

  GtkAllocation ringA, ringB;
  gtk_widget_get_allocation(firstRing, &ringA);
  gtk_widget_get_allocation(GTK_WIDGET(face.ring().gobj()), &ringB);
  EXPECT_EQ(std::tie(ringA.x, ringA.y, ringA.width, ringA.height),
            std::tie(ringB.x, ringB.y, ringB.width, ringB.height));
  Gtk::StyleContext::remove_provider_for_screen(Gdk::Screen::get_default(), css);
}
