/*
 * Builds the first frame's splash face from plain GTK calls: a vertical box holding the mark's
 * drawing area, a fixed gap and the ring's drawing area. The mark's draw handler gets its colour
 * packed into the pointer argument. The ring's handlers share one heap Ring that the ring widget
 * owns. A frame-clock tick, added on map and removed on unmap, stamps the frame time and queues a
 * redraw, and the draw handler turns that time into seconds for paintProgressRing.
 */
#include "splash/first_frame_face.h"

#include "splash/face_drawing.h"

namespace kivaro {

namespace {

struct Ring {
  Argb color;
  // startUs -1 marks a ring that has not ticked yet; tick 0 means no tick callback is installed.
  int64_t startUs = -1, nowUs = 0;
  guint tick = 0;
};

gboolean drawMark(GtkWidget* widget, cairo_t* cr, gpointer color) {
  const double size = kSplashMarkSize;
  cairo_translate(cr, (gtk_widget_get_allocated_width(widget) - size) / 2.0,
                  (gtk_widget_get_allocated_height(widget) - size) / 2.0);
  paintKivaroMark(cr, size, static_cast<Argb>(GPOINTER_TO_UINT(color)));
  return TRUE;
}

gboolean drawRing(GtkWidget* widget, cairo_t* cr, gpointer data) {
  const auto* ring = static_cast<const Ring*>(data);
  // Until the first tick the ring draws its start pose, at 0 seconds.
  const double seconds = ring->startUs < 0 ? 0 : double(ring->nowUs - ring->startUs) / 1e6;
  paintProgressRing(cr, gtk_widget_get_allocated_width(widget) / 2.0,
                    gtk_widget_get_allocated_height(widget) / 2.0, kSplashRingSize,
                    kSplashRingStroke, ring->color, seconds);
  return TRUE;
}

gboolean tickRing(GtkWidget* widget, GdkFrameClock* clock, gpointer data) {
  auto* ring = static_cast<Ring*>(data);
  ring->nowUs = gdk_frame_clock_get_frame_time(clock);
  // The first frame's time becomes time zero, so the motion starts from its start pose whatever
  // the clock reads.
  if (ring->startUs < 0) ring->startUs = ring->nowUs;
  gtk_widget_queue_draw(widget);
  return G_SOURCE_CONTINUE;
}

// Like the app core's ring, it moves only while mapped, so nothing ticks behind a hidden window.
void mapRing(GtkWidget* widget, gpointer data) {
  auto* ring = static_cast<Ring*>(data);
  // The guard keeps a second map from adding a second callback.
  if (!ring->tick) ring->tick = gtk_widget_add_tick_callback(widget, tickRing, ring, nullptr);
}

void unmapRing(GtkWidget* widget, gpointer data) {
  auto* ring = static_cast<Ring*>(data);
  if (ring->tick) gtk_widget_remove_tick_callback(widget, ring->tick);
  ring->tick = 0;
}

GtkWidget* centred(GtkWidget* widget, int width, int height) {
  gtk_widget_set_size_request(widget, width, height);
  gtk_widget_set_halign(widget, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(widget, GTK_ALIGN_CENTER);
  return widget;
}

}  // namespace

GtkWidget* newFirstFrameFace(const ColorScheme& scheme) {
  GtkWidget* face = centred(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0), -1, -1);
  gtk_widget_set_vexpand(face, TRUE);

  GtkWidget* mark = centred(gtk_drawing_area_new(), kSplashMarkSize, kSplashMarkSize);
  g_signal_connect(mark, "draw", G_CALLBACK(drawMark), GUINT_TO_POINTER(scheme.primary));

  GtkWidget* gap = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_size_request(gap, -1, kSplashGap);

  GtkWidget* ring = centred(gtk_drawing_area_new(), kSplashRingSize, kSplashRingSize);
  auto* state = new Ring{scheme.primary};
  // The ring widget owns the state: the destroy notify deletes it along with the widget.
  g_object_set_data_full(G_OBJECT(ring), "kivaro-ring", state,
                         [](gpointer p) { delete static_cast<Ring*>(p); });
  g_signal_connect(ring, "draw", G_CALLBACK(drawRing), state);
  g_signal_connect(ring, "map", G_CALLBACK(mapRing), state);
  g_signal_connect(ring, "unmap", G_CALLBACK(unmapRing), state);

  gtk_box_pack_start(GTK_BOX(face), mark, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(face), gap, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(face), ring, FALSE, FALSE, 0);
  return face;
}

}  // namespace kivaro
