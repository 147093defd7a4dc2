#pragma once

#include <gtkmm/drawingarea.h>

#include <functional>
#include <string>

#include "core/theme.h"
#include "l10n/app_localizations.h"
#include "l10n/stage_label.h"
#include "splash/tween.h"
#include "vpn/vpn_engine.h"
#include "widgets/accessible.h"
#include "widgets/frame_ticker.h"

namespace kivaro {

// The colour of a stage in the status pill.
Argb statusPillColor(VpnStage stage, const ColorScheme& scheme);

// A capsule with a coloured dot and the stage's name in capitals. Colours blend over 300 ms and
// the text cross-fades over 250 ms when the stage changes. Screen readers read its text through a
// text interface and hear each new stage as a polite live region.
class StatusPill : public Gtk::DrawingArea, public AccessibleControl {
 public:
  using TextFor = std::function<std::string(VpnStage)>;

  StatusPill(const ColorScheme& scheme, VpnStage stage, TextFor textFor);

  void setStage(VpnStage stage);
  // Re-reads the texts (after a language change).
  void setTextFor(TextFor textFor);

  VpnStage stage() const { return stage_; }
  // The text shown (upper case) and the colour it is heading to.
  std::string text() const { return text_; }
  Argb color() const { return statusPillColor(stage_, scheme_); }
  bool animating() const { return ticker_.running(); }
  std::string accessibleText() const override { return text_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;

 private:
  Glib::RefPtr<Pango::Layout> layoutFor(const std::string& text) const;
  void onFrame(int64_t nowUs);
  Argb shownColor() const;
  void showText(std::string text);

  ColorScheme scheme_;
  VpnStage stage_;
  TextFor textFor_;
  std::string text_, oldText_;
  Argb colorFrom_, colorTo_;
  Tween colorTween_, fadeTween_;
  double colorT_ = 1.0, fadeT_ = 1.0;
  FrameTicker ticker_;
};

}  // namespace kivaro
