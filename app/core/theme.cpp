/*
 * Builds the app's light and dark colour themes and turns a theme into one GTK style sheet.
 * light() uses the generated light scheme as is, while dark() copies the generated dark scheme and
 * overwrites a few roles. css() appends a fixed sequence of rules whose colours come from the
 * scheme through cssColor, which uses toRgba to choose between hex and rgba text; mix derives
 * opaque hover shades. Because rules are appended in order, a later rule with equal specificity
 * overrides an earlier one, and several hover rules below exist for that reason.
 */
#include "core/theme.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kivaro {

KivaroTheme KivaroTheme::light() {
  return {Brightness::light, generated::kSeededLight};
}

KivaroTheme KivaroTheme::dark() {
  // A local copy, so the overrides below change only this theme's scheme.
  ColorScheme s = generated::kSeededDark;
  // Brand overrides: a brighter teal and near-black green-tinted surfaces.
  s.primary = 0xFF2DD4BF;
  // onPrimary changes together with primary, because filled-button text and the checked switch
  // slider are drawn in it on a primary background.
  s.onPrimary = 0xFF04211D;
  s.surface = 0xFF0B1210;
  s.surfaceContainerLowest = 0xFF080E0C;
  s.surfaceContainerLow = 0xFF101917;
  s.surfaceContainer = 0xFF131E1B;
  s.surfaceContainerHigh = 0xFF182521;
  s.surfaceContainerHighest = 0xFF1E2E29;
  s.outlineVariant = 0xFF2A3934;
  return {Brightness::dark, s};
}

// Each 8-bit channel maps to 0..1, and the colour's own alpha is scaled by the clamped opacity;
// for example, alpha 0x80 at opacity 0.5 gives about 0.251.
Rgba toRgba(Argb c, double opacity) {
  return {((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
          ((c >> 24) & 0xFF) / 255.0 * std::clamp(opacity, 0.0, 1.0)};
}

Argb mix(Argb a, Argb b, double t) {
  // Clamping keeps t from extrapolating past either colour.
  t = std::clamp(t, 0.0, 1.0);
  Argb out = 0;
  // Each of the four 8-bit channels (blue, green, red, then alpha as shift rises) is interpolated
  // on its own and rounded; for example, a channel going from 0 toward 255 at t 0.08 gives
  // lround(20.4) = 20.
  for (int shift = 0; shift <= 24; shift += 8) {
    double ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
    auto c = static_cast<Argb>(std::lround(ca + (cb - ca) * t));
    // The mask keeps each channel in its own byte of the result.
    out |= (c & 0xFF) << shift;
  }
  return out;
}

std::string cssColor(Argb c, double opacity) {
  Rgba v = toRgba(c, opacity);
  char buf[64];
  // The result counts as opaque only when the colour's alpha is 0xFF and the opacity is at least
  // 1; then the hex form is written and the alpha is dropped.
  if (v.a >= 1.0) {
    std::snprintf(buf, sizeof buf, "#%06x", c & 0xFFFFFF);
  } else {
    // The alpha is printed with three decimals; for example, a fully opaque colour at opacity 0.14
    // gives "rgba(r,g,b,0.140)". The longest result, such as rgba(255,255,255,0.999), fits easily
    // in the 64-byte buffer.
    std::snprintf(buf, sizeof buf, "rgba(%u,%u,%u,%.3f)", (c >> 16) & 0xFF, (c >> 8) & 0xFF,
                  c & 0xFF, v.a);
  }
  return buf;
}

std::string KivaroTheme::css() const {
  const ColorScheme& s = scheme;
  // Lets each rule pass a colour role and an optional opacity.
  auto c = [](Argb v, double o = 1.0) { return cssColor(v, o); };
  std::string css;
  // Appends one selector block; the order of calls is the order in the sheet, and the cascade
  // depends on it.
  auto rule = [&css](const std::string& selector, const std::string& body) {
    css += selector + " {\n" + body + "}\n";
  };
  // The base surface and text colour; labels inherit the text colour through the next rule.
  rule("window, window.background, .kivaro-root",
       "  background-color: " + c(s.surface) + ";\n  color: " + c(s.onSurface) + ";\n");
  rule("label", "  color: inherit;\n");
  rule(".display-large", "  font-size: 57px;\n  font-weight: 800;\n  letter-spacing: -1px;\n");
  rule(".title-large", "  font-size: 22px;\n  font-weight: 700;\n  letter-spacing: -0.3px;\n");
  rule(".title-medium", "  font-size: 16px;\n  font-weight: 500;\n");
  rule(".body-medium", "  font-size: 14px;\n");
  rule(".body-small", "  font-size: 12px;\n");
  // Muted text uses onSurfaceVariant, as mutedText() returns.
  rule(".muted", "  color: " + c(s.mutedText()) + ";\n");
  // Top bars: transparent, flat, centred large title.
  rule("headerbar, .top-bar",
       "  background: transparent;\n  background-image: none;\n  box-shadow: none;\n"
       "  border: none;\n  color: " +
           c(s.onSurface) + ";\n");
  rule("headerbar .title, .top-bar .title",
       "  font-size: 22px;\n  font-weight: 700;\n  letter-spacing: -0.3px;\n  color: " +
           c(s.onSurface) + ";\n");
  // Bottom navigation bar.
  rule(".navigation-bar",
       "  min-height: 72px;\n  background-color: " + c(s.surface) + ";\n  box-shadow: none;\n");
  rule(".navigation-bar button",
       "  background: transparent;\n  background-image: none;\n  border: none;\n"
       "  box-shadow: none;\n  color: " +
           c(s.onSurfaceVariant) + ";\n  padding: 6px 0;\n");
  rule(".navigation-bar button .indicator",
       "  min-width: 64px;\n  min-height: 32px;\n  border-radius: 16px;\n");
  // The checked tab tints only its indicator, at 14% of primary over the bar's surface, while its
  // label turns onSurface.
  rule(".navigation-bar button:checked .indicator",
       "  background-color: " + c(s.primary, 0.14) + ";\n");
  rule(".navigation-bar button:checked", "  color: " + c(s.onSurface) + ";\n");
  rule(".navigation-bar label", "  font-size: 12px;\n  font-weight: 600;\n");
  // Cards.
  rule(".card", "  background-color: " + c(s.surfaceContainerLow) +
                    ";\n  border-radius: 20px;\n  margin: 0;\n  box-shadow: none;\n");
  // Buttons.
  rule("button",
       "  background-image: none;\n  box-shadow: none;\n  text-shadow: none;\n"
       "  -gtk-icon-shadow: none;\n");
  // button.filled and button:hover have equal specificity, and button:hover comes later, so filled
  // buttons need their own hover rule further down.
  rule("button.filled", "  border-radius: 18px;\n  border: none;\n  background-color: " +
                            c(s.primary) + ";\n  color: " + c(s.onPrimary) + ";\n");
  rule("button.outlined", "  min-height: 52px;\n  border-radius: 18px;\n  border: 1px solid " +
                              c(s.outlineVariant) +
                              ";\n  background-color: transparent;\n  color: " + c(s.primary) +
                              ";\n  font-size: 15px;\n  font-weight: 600;\n");
  rule("button.text-button.flat, button.text",
       "  background-color: transparent;\n  border: none;\n  color: " + c(s.primary) +
           ";\n  font-weight: 600;\n");
  rule("button.tonal",
       "  min-height: 40px;\n  padding: 0 24px;\n  border-radius: 20px;\n"
       "  border: none;\n  background-color: " +
           c(s.secondaryContainer) + ";\n  color: " + c(s.onSecondaryContainer) +
           ";\n  font-weight: 600;\n");
  rule("button.icon-button",
       "  min-width: 40px;\n  min-height: 40px;\n  padding: 0;\n"
       "  border-radius: 20px;\n  border: none;\n"
       "  background-color: transparent;\n  color: " +
           c(s.onSurfaceVariant) + ";\n");
  // A translucent 8% onSurface overlay for plain buttons on hover.
  rule("button:hover", "  background-color: " + c(s.onSurface, 0.08) + ";\n");
  // Mixing 8% of the way toward the text colour gives a solid hover shade in the button's own hue.
  // This rule is needed because the later button.tonal rule would otherwise override button:hover.
  rule("button.tonal:hover",
       "  background-color: " + c(mix(s.secondaryContainer, s.onSecondaryContainer, 0.08)) + ";\n");
  // Overrides button:hover, which would otherwise replace the filled background with the 8%
  // overlay.
  rule("button.filled:hover",
       "  background-color: " + c(mix(s.primary, s.onPrimary, 0.08)) + ";\n");
  // Text fields: filled, no border at rest, a primary border when focused.
  rule("entry", "  background-color: " + c(s.surfaceContainerLow) +
                    ";\n  background-image: none;\n  border-radius: 16px;\n"
                    "  border: 1.5px solid transparent;\n  box-shadow: none;\n  color: " +
                    c(s.onSurface) + ";\n  min-height: 48px;\n  padding: 0 14px;\n");
  // Only the border colour changes on focus. The transparent 1.5px border at rest keeps the field
  // the same size when focus arrives.
  rule("entry:focus", "  border-color: " + c(s.primary) + ";\n");
  // The update card's thin bar with rounded ends.
  rule("progressbar.thin trough",
       "  min-height: 4px;\n  border-radius: 2px;\n  border: none;\n  background-color: " +
           c(s.surfaceContainerHighest) + ";\n");
  rule("progressbar.thin progress",
       "  min-height: 4px;\n  border-radius: 2px;\n  border: none;\n  background-color: " +
           c(s.primary) + ";\n");
  // Spinners draw in the current colour, so setting it tints them.
  rule("spinner", "  color: " + c(s.primary) + ";\n");
  // Switches, checks and bars in the scheme's colours rather than the toolkit's blue.
  rule("switch", "  background-color: " + c(s.surfaceContainerHighest) +
                     ";\n  background-image: none;\n  border: 2px solid " + c(s.outline) +
                     ";\n  border-radius: 16px;\n  box-shadow: none;\n  color: transparent;\n");
  // When off, the slider sits on the outline colour. When checked, the track and border turn
  // primary and the slider turns onPrimary.
  rule("switch slider",
       "  background-color: " + c(s.outline) +
           ";\n  background-image: none;\n  border: 2px solid transparent;\n"
           "  border-radius: 50%;\n  box-shadow: none;\n  outline-color: transparent;\n");
  rule("switch:checked",
       "  background-color: " + c(s.primary) + ";\n  border-color: " + c(s.primary) + ";\n");
  rule("switch:checked slider", "  background-color: " + c(s.onPrimary) + ";\n");
  // 0.38 is also the opacity used below for disabled button and menu text.
  rule("switch:disabled", "  opacity: 0.38;\n");
  rule("check, radio",
       "  background-color: transparent;\n  background-image: none;\n  border: 2px solid " +
           c(s.onSurfaceVariant) + ";\n  box-shadow: none;\n  color: " + c(s.onPrimary) + ";\n");
  rule("check:checked, check:indeterminate, radio:checked, radio:indeterminate",
       "  background-color: " + c(s.primary) + ";\n  border-color: " + c(s.primary) + ";\n");
  // Generic bars. The .thin and .plan-bar rules set the same colours through more specific
  // selectors, so they keep their own height and rounding wherever they appear.
  rule("progressbar trough",
       "  background-color: " + c(s.surfaceContainerHighest) +
           ";\n  background-image: none;\n  border: none;\n  box-shadow: none;\n");
  rule("progressbar progress", "  background-color: " + c(s.primary) +
                                   ";\n  background-image: none;\n  border: none;\n"
                                   "  box-shadow: none;\n");
  // A disabled text button (a resend countdown) reads as disabled, not as a live link.
  rule("button.text:disabled, button.text-button.flat:disabled, button.icon-button:disabled",
       "  color: " + c(s.onSurface, 0.38) + ";\n");
  // Error text uses the scheme's error role, which the destructive action and the danger notice
  // also use.
  rule(".error-text", "  color: " + c(s.error) + ";\n");
  // Confirmation dialogs: a scrim over the window, a raised card, a destructive action in the
  // error colour.
  rule(".dialog-scrim", "  background-color: " + c(s.scrim, 0.45) + ";\n");
  rule(".dialog-surface",
       "  background-color: " + c(s.surfaceContainerHigh) + ";\n  border-radius: 28px;\n");
  // The same size and weight as .title-large, but a weight of 600 and an explicit colour.
  rule(".dialog-title",
       "  font-size: 22px;\n  font-weight: 600;\n  color: " + c(s.onSurface) + ";\n");
  // Two classes outrank button.text, so the error colour replaces the primary text colour.
  rule("button.text.destructive", "  color: " + c(s.error) + ";\n");
  // Server cards draw their own background (it fades); the button's stays out of the way.
  rule("button.server-card, button.server-card:checked",
       "  background-color: transparent;\n  border: none;\n  border-radius: 16px;\n"
       "  padding: 12px 16px;\n  color: " +
           c(s.onSurface) + ";\n");
  // A lighter hover (5%) than ordinary buttons, over the card's own drawn background.
  rule("button.server-card:hover", "  background-color: " + c(s.onSurface, 0.05) + ";\n");
  rule(".server-symbol", "  font-size: 28px;\n");
  // The "This device" pill and the tinted notice card of the devices list.
  rule(".pill", "  background-color: " + c(s.primary, 0.12) + ";\n  color: " + c(s.primary) +
                    ";\n  border-radius: 999px;\n  font-size: 12px;\n  padding: 2px 10px;\n");
  // A 12% tertiary tint; the .danger variant changes only the tint's role, to error.
  rule(".notice-card",
       "  background-color: " + c(s.tertiary, 0.12) + ";\n  border-radius: 16px;\n");
  // The home's warning that the block on traffic outside the tunnel gave way.
  rule(".notice-card.danger", "  background-color: " + c(s.error, 0.12) + ";\n");
  // Account screen: tonal buttons, icon buttons, lists of rows on cards, the free plan's bar.
  rule(".title-small", "  font-size: 14px;\n  font-weight: 600;\n  letter-spacing: 0.1px;\n");
  rule(".body-large", "  font-size: 16px;\n");
  // A later rule with the same selector as the earlier button.tonal rule: its min-height of 52px
  // and radius of 18px replace 40px and 20px, while the earlier rule's padding of 0 24px still
  // applies.
  rule("button.tonal",
       "  min-height: 52px;\n  border-radius: 18px;\n  border: none;\n"
       "  background-color: " +
           c(s.secondaryContainer) + ";\n  color: " + c(s.onSecondaryContainer) +
           ";\n  font-weight: 600;\n");
  // This rule is repeated because the button.tonal rule just above again comes after button:hover.
  rule("button.tonal:hover",
       "  background-color: " + c(mix(s.secondaryContainer, s.onSecondaryContainer, 0.08)) + ";\n");
  // Also repeats an earlier selector: padding 8px replaces padding 0, while the earlier min-width
  // and min-height of 40px remain.
  rule("button.icon-button",
       "  padding: 8px;\n  border-radius: 20px;\n  border: none;\n"
       "  background-color: transparent;\n  color: " +
           c(s.onSurfaceVariant) + ";\n");
  // With two classes, this rule outranks both plain icon-button rules regardless of order.
  rule("button.icon-button.small", "  padding: 2px;\n  border-radius: 12px;\n");
  // Needed because button.icon-button comes after button:hover with equal specificity, so its
  // transparent background would otherwise hide the hover.
  rule("button.icon-button:hover", "  background-color: " + c(s.onSurface, 0.08) + ";\n");
  rule("list.settings-card", "  background-color: " + c(s.surfaceContainerLow) +
                                 ";\n  border-radius: 20px;\n  padding: 4px 0;\n");
  rule("list.settings-card row",
       "  background-color: transparent;\n  padding: 0;\n  color: " + c(s.onSurface) + ";\n");
  // Rows darken 5% under the pointer and 10% with keyboard focus.
  rule("list.settings-card row:hover", "  background-color: " + c(s.onSurface, 0.05) + ";\n");
  rule("list.settings-card row:focus", "  background-color: " + c(s.onSurface, 0.10) + ";\n");
  // The free plan's bar uses the same 4px rounded look as the .thin bar.
  rule("progressbar.plan-bar trough",
       "  min-height: 4px;\n  border-radius: 2px;\n  border: none;\n"
       "  background-color: " +
           c(s.surfaceContainerHighest) + ";\n");
  rule("progressbar.plan-bar progress",
       "  min-height: 4px;\n  border-radius: 2px;\n  border: none;\n  background-color: " +
           c(s.primary) + ";\n");
  // Keyboard focus: a ring in the primary colour on every control (GTK draws it only once the
  // keyboard is in use); text fields show it as their border instead.
  rule("*:focus", "  outline-color: " + c(s.primary) +
                      ";\n  outline-style: solid;\n  outline-width: 2px;\n  outline-offset: -2px;\n"
                      "  -gtk-outline-radius: 12px;\n");
  // entry:focus is more specific than *:focus, so text fields drop the ring and keep only the
  // primary border from the earlier entry:focus rule.
  rule("entry:focus", "  outline-style: none;\n");
  // The drag handle of bottom sheets is drawn by the sheet; its button only takes presses.
  rule("button.sheet-handle", "  background: transparent;\n  border: none;\n  min-height: 0;\n");
  // Pop-up menus: a raised surface like the dialogs', the item under the pointer or the keyboard
  // in the primary tint with the focus ring's colour, rather than the toolkit's blue on grey.
  rule("menu, .menu, .context-menu",
       "  background-color: " + c(s.surfaceContainerHigh) +
           ";\n  background-image: none;\n  border: 1px solid " + c(s.outlineVariant) +
           ";\n  border-radius: 12px;\n  padding: 4px 0;\n  box-shadow: none;\n  color: " +
           c(s.onSurface) + ";\n");
  // Items are transparent over the menu's raised surface until hovered.
  rule("menu menuitem", "  background-color: transparent;\n  background-image: none;\n  color: " +
                            c(s.onSurface) + ";\n  text-shadow: none;\n");
  // A 14% primary fill plus a 2px inset ring in full primary, the same colour as the keyboard
  // focus ring.
  rule("menu menuitem:hover", "  background-color: " + c(s.primary, 0.14) +
                                  ";\n  box-shadow: inset 0 0 0 2px " + c(s.primary) +
                                  ";\n  border-radius: 8px;\n  color: " + c(s.onSurface) + ";\n");
  // The same 38% onSurface used for disabled text buttons.
  rule("menu menuitem:disabled", "  color: " + c(s.onSurface, 0.38) + ";\n");
  rule("menuitem.menu-item", "  min-height: 48px;\n  padding: 0 16px;\n");
  rule("button.dialog-option",
       "  border: none;\n  border-radius: 12px;\n  background-color: transparent;\n  color: " +
           c(s.onSurface) + ";\n  font-weight: 400;\n");
  // button.dialog-option comes after button:hover with equal specificity, so it needs its own
  // hover rule.
  rule("button.dialog-option:hover", "  background-color: " + c(s.onSurface, 0.08) + ";\n");
  return css;
}

}  // namespace kivaro
