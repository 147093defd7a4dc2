/*
 * Stacks the mark, a fixed-height spacer and the progress ring in a centred, vertically expanding
 * box, all sized from the shared splash constants.
 */
#include "widgets/splash_face.h"

#include "splash/face_drawing.h"

namespace kivaro {

SplashFace::SplashFace(const ColorScheme& scheme)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      mark_(kSplashMarkSize, scheme.primary),
      ring_(kSplashRingSize, kSplashRingStroke, scheme.primary) {
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  set_vexpand(true);
  pack_start(mark_, Gtk::PACK_SHRINK);
  gap_.set_size_request(-1, kSplashGap);
  pack_start(gap_, Gtk::PACK_SHRINK);
  pack_start(ring_, Gtk::PACK_SHRINK);
}

}  // namespace kivaro
