/*
 * Lays out the app core's splash face: mark, 28-pixel gap and ring, stacked and centred, with the
 * same measures the first frame's face uses.
 */
#include "splash/splash_face.h"

namespace kivaro {

SplashFace::SplashFace(const ColorScheme& scheme)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      mark_(64, scheme.primary),
      ring_(24, 2.5, scheme.primary) {
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  set_vexpand(true);
  pack_start(mark_, Gtk::PACK_SHRINK);
  gap_.set_size_request(-1, 28);
  pack_start(gap_, Gtk::PACK_SHRINK);
  pack_start(ring_, Gtk::PACK_SHRINK);
}

}  // namespace kivaro
