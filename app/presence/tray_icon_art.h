#pragma once

#include <cairo.h>

#include "core/theme.h"
#include "state/presence/tray_status.h"

namespace kivaro {

// The colour of the mark in each look of the panel indicator: the status pill's stage colours.
Argb trayIconColor(TrayIcon icon, const ColorScheme& scheme);

// Draws one panel icon at `size` x `size` from the current origin: the brand mark in the
// look's colour on the dark rounded tile of the window icon, so it reads on light and dark
// panels alike. Busy and alert add a small badge, so the looks differ in shape as well.
void paintTrayIcon(cairo_t* cr, double size, TrayIcon icon, const ColorScheme& scheme);

}  // namespace kivaro
