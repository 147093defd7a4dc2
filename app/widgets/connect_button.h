#pragma once

#include <gtkmm/drawingarea.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/theme.h"
#include "splash/tween.h"
#include "vpn/vpn_engine.h"
#include "widgets/accessible.h"
#include "widgets/frame_ticker.h"

namespace kivaro {

// How the connect button looks in one stage.
struct ConnectButtonLook {
  Argb accent;
  std::optional<Argb> ring;  // thin border; none when connected
  Argb fillCentre;           // the fill, or the centre of its radial gradient
  Argb fillEdge;             // the gradient's edge (equal to fillCentre when flat)
  double fillOpacity;        // applied to both fill colours
  Argb icon;
  double iconOpacity;
};
ConnectButtonLook connectButtonLook(VpnStage stage, const ColorScheme& scheme);

// The large circular power button that also shows the tunnel stage. It only reports presses;
// the owner decides what a press means. Assistive technologies see a push button named
// "connect" or "disconnect" whose action presses it; Space and Enter press it too.
class ConnectButton : public Gtk::DrawingArea, public AccessibleControl {
 public:
  static constexpr int kDiameter = 220;
  // Room around the circle for the glow.
  static constexpr int kGlowMargin = 64;

  ConnectButton(const ColorScheme& scheme, VpnStage stage, std::function<void()> action);

  void setStage(VpnStage stage);
  // Draws the whole button, its glow's room included, at `fit` (0..1] of its size: a window too
  // short for it keeps the rest of the home in view.
  void setFit(double fit);
  double fit() const { return fit_; }
  // The circle's diameter as drawn now (the press effect aside).
  double diameter() const { return kDiameter * fit_; }
  VpnStage stage() const { return stage_; }

  bool isOn() const { return stage_ == VpnStage::connected; }
  bool isBusy() const {
    return stage_ == VpnStage::connecting || stage_ == VpnStage::disconnecting;
  }
  bool isPartial() const { return stage_ == VpnStage::verifying || stage_ == VpnStage::noInternet; }

  // Read back for tests and for people debugging the look.
  bool pressed() const { return pressed_; }
  double scale() const { return scale_; }
  bool breathing() const { return breathRunning_; }
  bool spinning() const { return spinRunning_; }
  bool ticking() const { return ticker_.running(); }
  // Microseconds before the next frame: while the glow alone moves, as long as its look stays;
  // every frame otherwise.
  int64_t frameInterval() const { return ticker_.interval(); }
  size_t cachedGlowSteps() const;
  double breathValue() const { return breath_; }
  double spinValue() const { return spin_; }
  std::string accessibleLabel() const { return offersDisconnect() ? "disconnect" : "connect"; }
  // What a press does, in the active language, for screen readers (the name stays untranslated).
  void setAccessibleDescriptions(std::string connect, std::string disconnect);
  std::string accessibleDescription() const {
    return offersDisconnect() ? disconnectDescription_ : connectDescription_;
  }

  bool accessibleActivate() override;
  std::string accessibleActionDescription() const override { return accessibleDescription(); }
  void accessibleStates(AtkStateSet* states) const override;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_button_release_event(GdkEventButton* event) override;
  bool on_leave_notify_event(GdkEventCrossing* event) override;
  void on_grab_notify(bool wasGrabbed) override;
  bool on_key_press_event(GdkEventKey* event) override;
  bool on_focus_in_event(GdkEventFocus* event) override;
  bool on_focus_out_event(GdkEventFocus* event) override;

 private:
  void syncAnimations();
  void setPressed(bool pressed);
  void onFrame(int64_t nowUs);
  bool hits(double x, double y) const;
  void updateAccessible();
  bool offersDisconnect() const { return isOn() || isPartial(); }
  void press();
  void drawFocusRing(const Cairo::RefPtr<Cairo::Context>& cr, double radius);
  void pace();
  int64_t glowPause() const;
  void drawGlow(const Cairo::RefPtr<Cairo::Context>& cr, Argb accent);

  ColorScheme scheme_;
  VpnStage stage_;
  std::function<void()> action_;
  std::string connectDescription_, disconnectDescription_;
  bool pressed_ = false;
  bool breathRunning_ = false, spinRunning_ = false;
  double breathPhase_ = 0;  // 0..2: up then down
  double breath_ = 0, spin_ = 0, scale_ = 1.0, fit_ = 1.0;
  Tween scaleTween_;
  int64_t lastFrameUs_ = -1;
  // The glow's blurred edge at a few steps of its swell, drawn once each and then only
  // composited in the accent colour at the frame's opacity. Dropped when the glow stops.
  struct GlowMask {
    Cairo::RefPtr<Cairo::ImageSurface> surface;
    double outer = 0;  // radius the mask covers, in widget units
  };
  std::vector<GlowMask> glowMasks_;
  int glowScale_ = 0;
  FrameTicker ticker_;
};

}  // namespace kivaro
