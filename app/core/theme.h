#pragma once

#include <cstdint>
#include <string>

namespace kivaro {

// A colour as 32-bit ARGB.
using Argb = uint32_t;

// The Material 3 colour roles. The field order is the order of the generated tables.
struct ColorScheme {
  Argb primary, onPrimary, primaryContainer, onPrimaryContainer, inversePrimary;
  Argb secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  Argb tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
  Argb error, onError, errorContainer, onErrorContainer;
  Argb background, onBackground;
  Argb surface, onSurface, surfaceVariant, onSurfaceVariant, surfaceDim, surfaceBright;
  Argb surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh;
  Argb surfaceContainerHighest, inverseSurface, inverseOnSurface;
  Argb outline, outlineVariant, shadow, scrim, surfaceTint;

  // The accent for partial and in-between states: the tertiary colour (every seeded scheme has
  // one).
  Argb secondaryAccent() const { return tertiary; }
  // Muted text on surfaces.
  Argb mutedText() const { return onSurfaceVariant; }
};

namespace generated {
// The plain seeded schemes (seed 0xFF14B8A6, tonal spot), computed by tools/theme.
extern const ColorScheme kSeededLight;
extern const ColorScheme kSeededDark;
}  // namespace generated

enum class Brightness { light, dark };

// The app's look: a scheme plus the widget settings derived from it.
struct KivaroTheme {
  Brightness brightness;
  ColorScheme scheme;

  static KivaroTheme light();
  static KivaroTheme dark();

  // GTK CSS for the whole app, built from `scheme` (the same rules for both brightnesses).
  std::string css() const;
};

// Colour helpers (no display needed).
struct Rgba {
  double r, g, b, a;
};
Rgba toRgba(Argb c, double opacity = 1.0);
// `a` moved `t` (0..1) of the way toward `b`, per channel, alpha included.
Argb mix(Argb a, Argb b, double t);
// CSS text: "#rrggbb" when opaque, else "rgba(r,g,b,a)" with the opacity applied to the alpha.
std::string cssColor(Argb c, double opacity = 1.0);

}  // namespace kivaro
