#pragma once

#include <gtk/gtk.h>

#include "core/theme.h"

namespace kivaro {

// The splash face of the window's first frame, in GTK's own API: the brand mark above a
// progress ring, centred, drawn like the app core's SplashFace (the same drawing and measures)
// without loading any C++ widget library before the first frame. A floating reference.
GtkWidget* newFirstFrameFace(const ColorScheme& scheme);

}  // namespace kivaro
