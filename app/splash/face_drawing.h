#pragma once

#include <cairo.h>

#include "core/theme.h"

namespace kivaro {

// How the splash face is drawn, in cairo alone: the first frame draws it before any C++ widget
// library is loaded, and the app core's widgets draw the same shapes, so the hand-over does not
// show.

// The face's measures: the brand mark, the gap under it, the progress ring and its stroke.
inline constexpr int kSplashMarkSize = 64;
inline constexpr int kSplashGap = 28;
inline constexpr int kSplashRingSize = 24;
inline constexpr double kSplashRingStroke = 2.5;

// Adds the mark's three closed shapes (left block, top-right bar, bottom-right block) to the
// current path, on the 240 x 240 design grid.
void appendKivaroMarkPath(cairo_t* cr);
// Fills the mark at `size` x `size` with its origin at the current user-space origin.
void paintKivaroMark(cairo_t* cr, double size, Argb color);

// An indeterminate progress ring `seconds` into its motion, centred at (cx, cy): an arc that
// grows, shrinks and turns.
void paintProgressRing(cairo_t* cr, double cx, double cy, double size, double stroke, Argb color,
                       double seconds);

}  // namespace kivaro
