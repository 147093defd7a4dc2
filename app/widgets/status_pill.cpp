/*
 * Draws the connection-stage capsule and animates the change between stages. setStage takes the
 * colour now on screen as the new start, retargets the colour and fade tweens and starts the frame
 * ticker. onFrame then advances both progress values, drops the outgoing text once its fade ends,
 * and stops the ticker when both tweens are idle. The width request measures the wider of the
 * current and outgoing texts, so the capsule does not shrink mid-fade. showText keeps the
 * accessible name and text notification in step with every text change.
 */
#include "widgets/status_pill.h"

#include <glibmm/ustring.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "splash/easing.h"

namespace kivaro {

namespace {
constexpr int64_t kColorUs = 300'000;
constexpr int64_t kFadeUs = 250'000;
// Horizontal padding, vertical padding, dot diameter and dot-to-text gap in pixels. The size
// requests and on_draw all use them, so the measured and painted layouts agree.
constexpr int kPadX = 14, kPadY = 8, kDot = 9, kGap = 8;

std::string upper(const std::string& s) {
  // Upper-cases through Glib::ustring, so translated stage names are converted as UTF-8 characters
  // rather than single bytes.
  return Glib::ustring(s).uppercase();
}
}  // namespace

Argb statusPillColor(VpnStage stage, const ColorScheme& s) {
  switch (stage) {
    case VpnStage::connected:
      return s.primary;
    case VpnStage::connecting:
    case VpnStage::verifying:
    case VpnStage::disconnecting:
      return s.secondaryAccent();
    case VpnStage::noInternet:
    case VpnStage::error:
      return s.error;
    case VpnStage::disconnected:
    // Any stage not listed above falls through to the neutral outline colour.
    default:
      return s.outline;
  }
}

StatusPill::StatusPill(const ColorScheme& scheme, VpnStage stage, TextFor textFor)
    : Glib::ObjectBase("KivaroStatusPill"),
      scheme_(scheme),
      stage_(stage),
      textFor_(std::move(textFor)),
      text_(upper(textFor_(stage))),
      colorFrom_(statusPillColor(stage, scheme)),
      colorTo_(colorFrom_),
      ticker_(*this, [this](int64_t now) { onFrame(now); }) {
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  installLiveTextAccessible(*this);
  auto* acc = gtk_widget_get_accessible(GTK_WIDGET(gobj()));
  atk_object_set_role(acc, ATK_ROLE_LABEL);
  atk_object_set_name(acc, text_.c_str());
}

Argb StatusPill::shownColor() const {
  // While a colour tween runs, colorT_ climbs from 0 to 1 and the colour moves from colorFrom_ to
  // colorTo_ along an ease-out curve. At rest colorT_ is 1, so the target colour is shown.
  return mix(colorFrom_, colorTo_, easeOut(colorT_));
}

void StatusPill::setStage(VpnStage stage) {
  if (stage == stage_) return;
  stage_ = stage;
  // Starting from the colour on screen rather than the old target lets a stage change during a
  // blend continue smoothly instead of jumping.
  colorFrom_ = shownColor();
  colorTo_ = statusPillColor(stage, scheme_);
  colorT_ = 0;
  colorTween_.retarget(0, 1, kColorUs);
  std::string next = upper(textFor_(stage));
  // Stages whose upper-cased labels match change only colour, and no cross-fade starts.
  if (next != text_) {
    oldText_ = text_;
    showText(next);
    fadeT_ = 0;
    fadeTween_.retarget(0, 1, kFadeUs);
  }
  ticker_.start();
  queue_resize();
}

void StatusPill::setTextFor(TextFor textFor) {
  textFor_ = std::move(textFor);
  // Clearing the outgoing text ends any cross-fade at once, so text in the new language appears
  // without fading from the old one.
  oldText_.clear();
  showText(upper(textFor_(stage_)));
  queue_resize();
}

void StatusPill::showText(std::string text) {
  // The replaced text is passed to the accessible notification so it can report what changed.
  std::string before = std::exchange(text_, std::move(text));
  atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(gobj())), text_.c_str());
  notifyAccessibleTextChanged(*this, before);
}

void StatusPill::onFrame(int64_t nowUs) {
  if (colorTween_.active) colorT_ = colorTween_.progress(nowUs);
  if (fadeTween_.active) fadeT_ = fadeTween_.progress(nowUs);
  // Once the fade is done, the outgoing text no longer counts towards the width, so the size is
  // recomputed and the capsule may shrink.
  if (!fadeTween_.active && !oldText_.empty()) {
    oldText_.clear();
    queue_resize();
  }
  queue_draw();
  if (!colorTween_.active && !fadeTween_.active) ticker_.stop();
}

Glib::RefPtr<Pango::Layout> StatusPill::layoutFor(const std::string& text) const {
  // create_pango_layout is non-const, hence the cast. The style context supplies the font family,
  // but the weight is forced to bold and the size to 12.5 px with extra letter spacing.
  auto layout = const_cast<StatusPill*>(this)->create_pango_layout(text);
  Pango::FontDescription font = get_style_context()->get_font(Gtk::STATE_FLAG_NORMAL);
  font.set_weight(Pango::WEIGHT_BOLD);
  font.set_absolute_size(12.5 * PANGO_SCALE);
  layout->set_font_description(font);
  Pango::AttrList attrs;
  auto spacing = Pango::Attribute::create_attr_letter_spacing(int(1.2 * PANGO_SCALE));
  attrs.insert(spacing);
  layout->set_attributes(attrs);
  return layout;
}

void StatusPill::get_preferred_width_vfunc(int& minimum, int& natural) const {
  int w = 0, h = 0;
  layoutFor(text_)->get_pixel_size(w, h);
  if (!oldText_.empty()) {
    int ow = 0, oh = 0;
    layoutFor(oldText_)->get_pixel_size(ow, oh);
    w = std::max(w, ow);
  }
  // For example, a text 60 px wide gives 14*2 + 9 + 8 + 60 = 105 px. Minimum and natural are the
  // same value.
  minimum = natural = kPadX * 2 + kDot + kGap + w;
}

void StatusPill::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int w = 0, h = 0;
  layoutFor(text_)->get_pixel_size(w, h);
  // Only the current text is measured here. For example, a 15 px line gives 8*2 + 15 = 31 px, and
  // the 9 px dot sets a floor on the content height.
  minimum = natural = kPadY * 2 + std::max(h, kDot);
}

bool StatusPill::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double w = get_allocated_width(), h = get_allocated_height();
  const Argb color = shownColor();
  // Capsule.
  double r = h / 2.0;
  // Two half circles of radius h/2, one at each end and joined by close_path, form the capsule. It
  // is filled with the shown colour at 14% opacity.
  cr->arc(r, r, r, M_PI / 2, 3 * M_PI / 2);
  cr->arc(w - r, r, r, -M_PI / 2, M_PI / 2);
  cr->close_path();
  Rgba bg = toRgba(color, 0.14);
  cr->set_source_rgba(bg.r, bg.g, bg.b, bg.a);
  cr->fill();
  // Dot.
  Rgba fg = toRgba(color);
  cr->arc(kPadX + kDot / 2.0, h / 2.0, kDot / 2.0, 0, 2 * M_PI);
  cr->set_source_rgba(fg.r, fg.g, fg.b, fg.a);
  cr->fill();
  // Text (old fading out while the new fades in). The text takes the target colour.
  Rgba tc = toRgba(colorTo_);
  auto drawText = [&](const std::string& text, double alpha) {
    if (text.empty() || alpha <= 0) return;
    auto layout = layoutFor(text);
    int tw = 0, th = 0;
    layout->get_pixel_size(tw, th);
    cr->move_to(kPadX + kDot + kGap, (h - th) / 2.0);
    cr->set_source_rgba(tc.r, tc.g, tc.b, tc.a * alpha);
    layout->show_in_cairo_context(cr);
  };
  // Both texts sit at the same position: the outgoing one at 1 - fade and the new one at fade, so
  // at mid-fade each is half visible. With no outgoing text, the new one is drawn fully opaque.
  double fade = easeInOut(fadeT_);
  if (!oldText_.empty()) drawText(oldText_, 1.0 - fade);
  drawText(text_, oldText_.empty() ? 1.0 : fade);
  return true;
}

}  // namespace kivaro
