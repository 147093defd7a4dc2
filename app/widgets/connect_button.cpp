/*
 * Draws and drives the large circular connect button. connectButtonLook turns each VPN stage into
 * colours, and on_draw paints the glow, fill, ring, spinner, icon and focus ring from that look. A
 * FrameTicker calls onFrame, which advances the breathing glow, the spinner and the press-scale
 * tween. syncAnimations picks which of these run from the stage, and pace sets how often the
 * ticker fires. Pointer and key handlers go through setPressed and press to reach the owner's
 * action, and updateAccessible keeps the name, description and states in step with the stage.
 */
#include "widgets/connect_button.h"

#include <atk/atk.h>

#include <algorithm>
#include <cmath>

#include "splash/easing.h"
#include "widgets/drawing.h"
#include "widgets/symbol_icon.h"

namespace kivaro {

namespace {
// Half of one breath: breathPhase_ runs from 0 to 2, so a full swell and fade takes 4.8 s.
constexpr int64_t kBreathHalfUs = 2'400'000;
// Time for one full turn of the spinner arc.
constexpr int64_t kSpinUs = 1'100'000;
constexpr int64_t kPressUs = 380'000;
// The glow takes 2.4 s to swell, eased: a frame is drawn each time its opacity has moved by about
// 1 % (a step of the eased breath), too small a change to see. Its middle then takes at most
// twelve frames a second and its slow ends far fewer.
constexpr double kGlowStep = 0.055;
// Shortest pause between glow frames, about twelve frames a second.
constexpr int64_t kGlowFastestUs = 83'333;
// Longest pause, so that even the slow turning points of the eased breath still get a frame every
// 0.6 s.
constexpr int64_t kGlowSlowestUs = 600'000;
// Steps of the swell the blurred edge is drawn at; the opacity between them stays continuous.
constexpr int kGlowSteps = 9;
// Scale the circle eases to while it is held down.
constexpr double kPressedScale = 0.93;

// Cairo stops accept offsets only in 0..1, so the offset is clamped before it is added.
void addStop(const Cairo::RefPtr<Cairo::RadialGradient>& g, double offset, Argb c, double opacity) {
  Rgba v = toRgba(c, opacity);
  g->add_color_stop_rgba(std::clamp(offset, 0.0, 1.0), v.r, v.g, v.b, v.a);
}
}  // namespace

// Any stage not listed falls to the default and looks disconnected. Connected has no ring and a
// gradient from primary to primary mixed with surface by 0.35. Verifying and noInternet draw
// everything in the secondary accent with the fill at 0.14. Busy stages match disconnected except
// for the icon at 0.4 opacity.
ConnectButtonLook connectButtonLook(VpnStage stage, const ColorScheme& s) {
  switch (stage) {
    case VpnStage::connected:
      return {s.primary, std::nullopt, s.primary, mix(s.primary, s.surface, 0.35),
              1.0,       s.onPrimary,  1.0};
    case VpnStage::verifying:
    case VpnStage::noInternet: {
      Argb a = s.secondaryAccent();
      return {a, a, a, a, 0.14, a, 1.0};
    }
    case VpnStage::error:
      return {s.error, s.error, s.surfaceContainerHigh, s.surfaceContainerHigh, 1.0, s.error, 1.0};
    case VpnStage::connecting:
    case VpnStage::disconnecting:
      return {s.primary,
              s.outlineVariant,
              s.surfaceContainerHigh,
              s.surfaceContainerHigh,
              1.0,
              s.onSurfaceVariant,
              0.4};
    case VpnStage::disconnected:
    default:
      return {s.primary,
              s.outlineVariant,
              s.surfaceContainerHigh,
              s.surfaceContainerHigh,
              1.0,
              s.onSurfaceVariant,
              1.0};
  }
}

ConnectButton::ConnectButton(const ColorScheme& scheme, VpnStage stage,
                             std::function<void()> action)
    : Glib::ObjectBase("KivaroConnectButton"),
      scheme_(scheme),
      stage_(stage),
      action_(std::move(action)),
      ticker_(*this, [this](int64_t now) { onFrame(now); }) {
  // The widget's side includes room for the glow on both sides: 220 + 2 × 64 = 348.
  int side = kDiameter + 2 * kGlowMargin;
  set_size_request(side, side);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  set_can_focus(true);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::LEAVE_NOTIFY_MASK |
             Gdk::KEY_PRESS_MASK | Gdk::FOCUS_CHANGE_MASK);
  installActionAccessible(*this);
  atk_object_set_role(gtk_widget_get_accessible(GTK_WIDGET(gobj())), ATK_ROLE_PUSH_BUTTON);
  updateAccessible();
  // Starts the ticker at once when the first stage is connected or busy.
  syncAnimations();
}

void ConnectButton::setStage(VpnStage stage) {
  // Returning early on an equal stage avoids restarting the ticker and re-announcing the same
  // state.
  if (stage == stage_) return;
  stage_ = stage;
  // A stage change never resets the pressed flag; it only restarts or stops animations.
  syncAnimations();
  updateAccessible();
  queue_draw();
}

void ConnectButton::setAccessibleDescriptions(std::string connect, std::string disconnect) {
  connectDescription_ = std::move(connect);
  disconnectDescription_ = std::move(disconnect);
  updateAccessible();
}

void ConnectButton::updateAccessible() {
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(gobj()));
  atk_object_set_name(accessible, accessibleLabel().c_str());
  atk_object_set_description(accessible, accessibleDescription().c_str());
  notifyAccessibleStates(*this);
}

bool ConnectButton::accessibleActivate() {
  // Reports failure to assistive technology when a change is under way or there is no action to
  // run.
  if (isBusy() || !action_) return false;
  press();
  return true;
}

void ConnectButton::accessibleStates(AtkStateSet* states) const {
  // While a change is under way the button takes no presses: busy, and not enabled.
  if (isBusy()) {
    atk_state_set_add_state(states, ATK_STATE_BUSY);
    atk_state_set_remove_state(states, ATK_STATE_ENABLED);
  }
  if (pressed_) atk_state_set_add_state(states, ATK_STATE_PRESSED);
}

void ConnectButton::press() {
  // The owner may rebuild or replace this button from inside the action.
  auto action = action_;
  // Every caller checks that action_ is set before calling press.
  action();
}

void ConnectButton::syncAnimations() {
  breathRunning_ = isOn();
  spinRunning_ = isBusy();
  // The cached glow masks are freed as soon as the button is not connected.
  if (!breathRunning_) glowMasks_.clear();
  pace();
  if (breathRunning_ || spinRunning_ || scaleTween_.active) {
    // Resetting this makes the first frame after a start use a step of 0 rather than the time
    // since the last run.
    lastFrameUs_ = -1;
    ticker_.start();
  } else {
    ticker_.stop();
  }
}

void ConnectButton::pace() {
  // An interval of 0 asks for every frame; only the glow alone may run at the slower glowPause
  // rate.
  ticker_.setInterval(spinRunning_ || scaleTween_.active ? 0 : glowPause());
}

int64_t ConnectButton::glowPause() const {
  // The time until the eased breath has moved one step on, or until it turns.
  const bool rising = breathPhase_ < 1.0;
  const double target = easeInOut(breath_) + (rising ? kGlowStep : -kGlowStep);
  double phase = rising ? 1.0 : 2.0;
  // When the next step would pass 0 or 1, the pause lasts until the turning point, phase 1 or 2.
  if (target > 0 && target < 1) {
    const double t = easeInOutInverse(target);
    phase = rising ? t : 2.0 - t;
  }
  // The phase difference becomes microseconds: 0.01 of phase is 24,000 µs, which is raised to
  // 83,333. A difference of 0.3 is 720,000 µs, which is cut to 600,000.
  const auto us = int64_t(std::lround((phase - breathPhase_) * kBreathHalfUs));
  return std::clamp(us, kGlowFastestUs, kGlowSlowestUs);
}

size_t ConnectButton::cachedGlowSteps() const {
  size_t n = 0;
  // Counts only the steps drawn so far; once the vector is filled its size is always kGlowSteps.
  for (const auto& m : glowMasks_) n += m.surface ? 1 : 0;
  return n;
}

void ConnectButton::onFrame(int64_t nowUs) {
  // A window that was not shown for a while gets no frames: the motion goes on from where it
  // stood rather than jumping.
  const int64_t longest = std::max<int64_t>(100'000, ticker_.interval() + 100'000);
  // Frames missed while hidden add at most the interval plus 0.1 s (never under 0.1 s). A negative
  // gap counts as 0.
  int64_t dt = lastFrameUs_ < 0 ? 0 : std::clamp<int64_t>(nowUs - lastFrameUs_, 0, longest);
  lastFrameUs_ = nowUs;
  if (breathRunning_) {
    // At 83,333 µs the phase moves by about 0.035. breath_ folds the phase back, so a phase of 1.3
    // gives a breath of 0.7.
    breathPhase_ = std::fmod(breathPhase_ + double(dt) / kBreathHalfUs, 2.0);
    breath_ = breathPhase_ <= 1.0 ? breathPhase_ : 2.0 - breathPhase_;
  }
  // spin_ counts turns from 0 to 1; on_draw multiplies it by 2π.
  if (spinRunning_) spin_ = std::fmod(spin_ + double(dt) / kSpinUs, 1.0);
  if (scaleTween_.active) {
    double p = scaleTween_.progress(nowUs);
    scale_ = scaleTween_.from + (scaleTween_.to - scaleTween_.from) * easeOutBack(p);
  }
  // Paced again because the pause depends on the new phase and on whether the tween is still
  // running.
  pace();
  queue_draw();
  // Stops after queuing this last draw, so the final state is still painted.
  if (!breathRunning_ && !spinRunning_ && !scaleTween_.active) ticker_.stop();
}

void ConnectButton::setFit(double fit) {
  fit = std::clamp(fit, 0.1, 1.0);
  if (fit == fit_) return;
  fit_ = fit;
  // At fit 0.5 the side is lround(348 × 0.5) = 174.
  int side = int(std::lround((kDiameter + 2 * kGlowMargin) * fit_));
  set_size_request(side, side);
  queue_draw();
}

void ConnectButton::setPressed(bool pressed) {
  if (pressed == pressed_) return;
  pressed_ = pressed;
  notifyAccessibleStates(*this);
  // The tween starts from the current scale, so a release in the middle of the shrink eases back
  // from where it stands.
  scaleTween_.retarget(scale_, pressed ? kPressedScale : 1.0, kPressUs);
  pace();
  lastFrameUs_ = -1;
  ticker_.start();
}

bool ConnectButton::hits(double x, double y) const {
  double cx = get_allocated_width() / 2.0, cy = get_allocated_height() / 2.0;
  // The hit test uses the radius as drawn: at fit 1 while pressed it is 110 × 0.93 = 102.3.
  double r = kDiameter / 2.0 * scale_ * fit_;
  return std::hypot(x - cx, y - cy) <= r;
}

bool ConnectButton::on_button_press_event(GdkEventButton* event) {
  // Double- and triple-click event types and other buttons are ignored.
  if (event->type != GDK_BUTTON_PRESS || event->button != 1) return false;
  // A click outside the circle, in the glow's room, is left to propagate.
  if (!hits(event->x, event->y)) return false;
  grab_focus();
  // While busy the press still takes the focus and is consumed, but nothing is pressed.
  if (!isBusy()) setPressed(true);
  return true;
}

bool ConnectButton::on_button_release_event(GdkEventButton* event) {
  if (event->button != 1) return false;
  if (isBusy()) return true;
  bool wasPressed = pressed_;
  setPressed(false);
  // The action runs only when the press began on the button and the release ends on the circle.
  if (wasPressed && hits(event->x, event->y) && action_) press();
  return true;
}

bool ConnectButton::on_leave_notify_event(GdkEventCrossing*) {
  setPressed(false);  // the press is cancelled when the pointer moves away
  return false;
}

void ConnectButton::on_grab_notify(bool wasGrabbed) {
  // Losing the grab to another widget cancels the press without running the action.
  if (!wasGrabbed) setPressed(false);
}

bool ConnectButton::on_key_press_event(GdkEventKey* event) {
  switch (event->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_space:
      if (!isBusy() && action_) press();
      // Keys act at once, with no press animation, and are consumed even while busy.
      return true;
    default:
      return false;
  }
}

bool ConnectButton::on_focus_in_event(GdkEventFocus* event) {
  // Redraws so that the focus ring appears or disappears.
  queue_draw();
  return Gtk::DrawingArea::on_focus_in_event(event);
}

bool ConnectButton::on_focus_out_event(GdkEventFocus* event) {
  queue_draw();
  return Gtk::DrawingArea::on_focus_out_event(event);
}

void ConnectButton::drawFocusRing(const Cairo::RefPtr<Cairo::Context>& cr, double radius) {
  // The theme's focus outline, drawn as a circle just outside the button.
  auto context = get_style_context();
  GdkRGBA* color = nullptr;
  int width = 0, offset = 0;
  // The theme hands back a newly allocated colour, which is freed below; the primary colour stands
  // in when there is none.
  gtk_style_context_get(context->gobj(), gtk_style_context_get_state(context->gobj()),
                        "outline-color", &color, "outline-width", &width, "outline-offset", &offset,
                        nullptr);
  Rgba fallback = toRgba(scheme_.primary);
  GdkRGBA c = color ? *color : GdkRGBA{fallback.r, fallback.g, fallback.b, fallback.a};
  if (color) gdk_rgba_free(color);
  double w = std::max(width, 2);
  cr->set_line_width(w);
  // With radius 110, width 2 and offset 2, the stroke is centred at 110 + 2 + 1 = 113.
  cr->arc(0, 0, radius + std::max(offset, 2) + w / 2, 0, 2 * M_PI);
  cr->set_source_rgba(c.red, c.green, c.blue, c.alpha);
  cr->stroke();
}

// Breathing glow: a blurred circle around the button (gaussian edge, sigma from the blur), cast
// in the accent colour at opacity 0.22 + 0.2 b, spread 2 + 6 b and blur 44 + 24 b.
void ConnectButton::drawGlow(const Cairo::RefPtr<Cairo::Context>& cr, Argb accent) {
  const double b = easeInOut(breath_);
  // Snaps the eased breath to a cached step: b = 0.5 gives lround(0.5 × 8) = 4.
  const int step = std::clamp(int(std::lround(b * (kGlowSteps - 1))), 0, kGlowSteps - 1);
  const int deviceScale = std::max(get_scale_factor(), 1);
  // Masks are drawn at pixel size, so a change in device scale invalidates all of them.
  if (deviceScale != glowScale_) glowMasks_.clear();
  glowScale_ = deviceScale;
  if (glowMasks_.size() != kGlowSteps) glowMasks_.assign(kGlowSteps, {});
  GlowMask& mask = glowMasks_[size_t(step)];
  if (!mask.surface) {
    const double sb = double(step) / (kGlowSteps - 1);
    const double r = kDiameter / 2.0, spread = 2 + 6 * sb, blur = 44 + 24 * sb;
    // At step 0 the blur is 44, giving sigma ≈ 25.9, edge 112, outer ≈ 189.7 and a 380-pixel side
    // at scale 1.
    const double sigma = blur * 0.57735 + 0.5;
    const double edge = r + spread, outer = edge + 3 * sigma;
    const int side = int(std::ceil(2 * outer * deviceScale));
    mask.surface = Cairo::ImageSurface::create(Cairo::FORMAT_A8, side, side);
    cairo_surface_set_device_scale(mask.surface->cobj(), deviceScale, deviceScale);
    mask.outer = outer;
    auto mc = Cairo::Context::create(mask.surface);
    mc->translate(outer, outer);
    auto glow = Cairo::RadialGradient::create(0, 0, 0, 0, 0, outer);
    const int stops = 16;
    for (int i = 0; i <= stops; ++i) {
      double d = r * 0.8 + (outer - r * 0.8) * i / stops;
      // The intensity is the complement of a Gaussian: 0.5 at the edge, falling to nearly 0 at
      // outer.
      double intensity = 0.5 * std::erfc((d - edge) / (sigma * std::sqrt(2.0)));
      glow->add_color_stop_rgba(std::clamp(d / outer, 0.0, 1.0), 0, 0, 0, intensity);
    }
    // The centre is opaque, so the glow also lies under the button's fill.
    glow->add_color_stop_rgba(0, 0, 0, 0, 1);
    mc->set_source(glow);
    mc->arc(0, 0, outer, 0, 2 * M_PI);
    mc->fill();
  }
  // The colour is applied only when composited: opacity runs from 0.22 to 0.42 with the breath.
  setSource(cr, accent, 0.22 + 0.2 * b);
  cr->mask(mask.surface, -mask.outer, -mask.outer);
}

bool ConnectButton::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Layers are painted in the order glow, fill, ring, spinner, icon, focus ring. All are centred
  // and scaled by the press effect and the fit.
  const ConnectButtonLook look = connectButtonLook(stage_, scheme_);
  const double cx = get_allocated_width() / 2.0, cy = get_allocated_height() / 2.0;
  const double r = kDiameter / 2.0;
  cr->save();
  cr->translate(cx, cy);
  cr->scale(scale_ * fit_, scale_ * fit_);

  if (isOn()) drawGlow(cr, look.accent);

  // Fill.
  cr->arc(0, 0, r, 0, 2 * M_PI);
  // Equal colours give a flat fill instead of a gradient.
  if (look.fillCentre != look.fillEdge) {
    auto fill = Cairo::RadialGradient::create(0, 0, 0, 0, 0, r);
    addStop(fill, 0, look.fillCentre, look.fillOpacity);
    addStop(fill, 1, look.fillEdge, look.fillOpacity);
    cr->set_source(fill);
  } else {
    setSource(cr, look.fillCentre, look.fillOpacity);
  }
  cr->fill();

  // Ring.
  if (look.ring) {
    cr->set_line_width(1.0);
    // Inset by half the line width so that the 1-pixel ring stays inside the circle.
    cr->arc(0, 0, r - 0.5, 0, 2 * M_PI);
    setSource(cr, *look.ring);
    cr->stroke();
  }

  // Rotating quarter arc while busy, between the fill and the icon.
  if (isBusy()) {
    double start = 2 * M_PI * spin_;
    cr->set_line_width(3.5);
    cr->set_line_cap(Cairo::LINE_CAP_ROUND);
    // Inset by half of the 3.5 width so that the quarter arc stays inside the circle.
    cr->arc(0, 0, r - 1.75, start, start + M_PI / 2);
    setSource(cr, look.accent);
    cr->stroke();
  }

  // The power symbol is drawn at size 84 in the centre, in the look's icon colour and opacity.
  paintSymbol(cr, "power_settings_new", 84, 0, 0, toRgba(look.icon, look.iconOpacity));
  if (has_visible_focus()) drawFocusRing(cr, r);
  cr->restore();
  return true;
}

}  // namespace kivaro
