#pragma once

#include <gtkmm/box.h>

#include "core/theme.h"
#include "widgets/kivaro_mark.h"
#include "widgets/progress_ring.h"

namespace kivaro {

// The brand mark above a progress ring, centred: the whole of the window's first frame, drawn
// before the rest of the app core is loaded, and the waiting face of the splash screen, which
// must look the same so the hand-over does not show.
class SplashFace : public Gtk::Box {
 public:
  explicit SplashFace(const ColorScheme& scheme);

  ProgressRing& ring() { return ring_; }
  const ProgressRing& ring() const { return ring_; }

 private:
  KivaroMark mark_;
  Gtk::Box gap_;
  ProgressRing ring_;
};

}  // namespace kivaro
