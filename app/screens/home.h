#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>
#include <gtkmm/switch.h>
#include <gtkmm/viewport.h>

#include <memory>
#include <string>

#include "core/async/clock.h"
#include "core/async/task_scope.h"
#include "core/theme.h"
#include "core/url_opener.h"
#include "router.h"
#include "splash/tween.h"
#include "state/locale.h"
#include "state/session.h"
#include "state/update.h"
#include "state/vpn.h"
#include "widgets/accessible.h"
#include "widgets/connect_button.h"
#include "widgets/frame_ticker.h"
#include "widgets/glyph.h"
#include "widgets/status_pill.h"
#include "widgets/symbol_icon.h"
#include "widgets/update_card.h"

namespace kivaro {

// The colour and opacity of the full-window glow behind the home screen for a stage.
struct GlowLook {
  Argb color;
  double opacity;
};
GlowLook homeGlowLook(VpnStage stage, const ColorScheme& scheme);

// The server row's value: "Automatic" without a chosen server, else its flag and city.
std::string homeServerLabel(const AppLocalizations& l10n, const std::optional<ServerInfo>& server);

// The first tab: the update card while an update is offered or under way, the tunnel stage,
// the connect button, the chosen server, ad blocking, the exit address and the notice of the
// block on traffic outside the tunnel; or, for an account without service, the ways to get
// some. Rebuilt from the tunnel, session, update and language states on every change; of its
// own it keeps only how it shows them (the glow's blend, the arrangement for the window's room).
class HomeScreen : public Gtk::Box {
 public:
  // What the home screen reads and drives.
  struct Deps {
    SessionNotifier& session;
    VpnNotifier& vpn;
    UpdateNotifier& updates;
    LocaleController& locale;
    Router& router;
    Clock& clock;
    std::shared_ptr<UrlOpener> urlOpener;
  };

  HomeScreen(Deps deps, const ColorScheme& scheme);
  ~HomeScreen() override;

  // What a press of the connect button does: disconnect when the tunnel is up, otherwise
  // refresh the account in parallel and connect.
  void onConnectPressed();

  // Read back by tests.
  Gtk::Label& title() { return title_; }
  Gtk::Box& updateSlot() { return updateSlot_; }
  // The update card while the update phase is not `none`, else null.
  UpdateCard* updateCard() { return updateCard_.get(); }
  bool showsExpired() { return views_.get_visible_child_name() == "expired"; }
  StatusPill& pill() { return pill_; }
  ConnectButton& connectButton() { return button_; }
  Gtk::Label& serverLabel() { return serverLabel_; }
  Gtk::Label& serverValue() { return serverValue_; }
  Gtk::Label& adblockLabel() { return adblockLabel_; }
  Gtk::Switch& adblockSwitch() { return adblock_; }
  Gtk::Box& exitIpRow() { return exitRow_; }
  Gtk::Label& exitIpLabel() { return exitLabel_; }
  Gtk::Label& exitIpValue() { return exitValue_; }
  Gtk::Box& errorBlock() { return errorBox_; }
  Gtk::Label& errorText() { return errorText_; }
  Gtk::Button& manageDevicesButton() { return manageDevices_; }
  // The block on traffic outside the tunnel: a notice while it holds everything back, or a
  // warning once it gave way; hidden otherwise.
  Gtk::Box& blockNotice() { return blockNotice_; }
  SymbolIcon& blockIcon() { return blockIcon_; }
  Gtk::Label& blockTitle() { return blockTitle_; }
  Gtk::Label& blockBody() { return blockBody_; }
  // "Reconnect", or "Block again" once the block gave way.
  Gtk::Button& blockReconnectButton() { return blockReconnect_; }
  Gtk::Button& unblockButton() { return unblock_; }
  int topSpace() const { return topSpaceHeight_; }
  Gtk::Box& detailsCard() { return card_; }
  Gtk::ScrolledWindow& scroller() { return scroll_; }
  // A window too short for the stacked column puts the button beside the details.
  bool sideBySide() const { return side_; }
  bool roomy() const { return topSpace_.get_vexpand(); }
  Gtk::Label& expiredTitle() { return expiredTitle_; }
  Gtk::Label& expiredBody() { return expiredBody_; }
  Gtk::Button& topUpButton() { return topUp_; }
  Gtk::Button& redeemButton() { return redeem_; }
  Gtk::Button& freePlanButton() { return freePlan_; }
  Gtk::Label& freePlanButtonLabel() { return freePlanLabel_; }
  Gtk::Label& usedUpText() { return usedUp_; }
  GlowLook glowTarget() const { return glowTo_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  void render();
  void renderUpdateSlot();
  void buildConnectView();
  // Arranges the connect view for the room it has now: stacked when the whole column fits,
  // else the button beside the details, the button scaled down only when that is still too big.
  void fitToRoom();
  void placeParts(bool side);
  void buildBlockNotice();
  void renderBlockNotice(const VpnUiState& vpn, const AppLocalizations& l10n);
  // Where the window's keyboard focus is, if this screen is in a window.
  Gtk::Widget* focused();
  void buildExpiredView();
  void onAdblockToggled();
  void glowFrame(int64_t nowUs);
  Gtk::Box* infoRow(Gtk::Label& label, Gtk::Widget& value);

  Deps deps_;
  ColorScheme scheme_;
  bool syncing_ = false;
  int topSpaceHeight_ = 0;
  bool side_ = false;

  Gtk::Label title_;
  Gtk::Box updateSlot_;
  std::unique_ptr<UpdateCard> updateCard_;
  // A removed card may still be inside its own close button's click; it goes on the next change.
  std::unique_ptr<UpdateCard> retiredCard_;
  Gtk::Stack views_;

  // Connect view.
  Gtk::ScrolledWindow scroll_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box topSpace_, gapAbove_, gapBelow_, bottomSpace_;
  // The pill, button, card and error block, stacked or (in a short window) the button on the
  // left and the others in `details_` on its right.
  Gtk::Box arrangement_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box details_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box detailsTop_, detailsBottom_;  // centre the details beside the button
  StatusPill pill_;
  ConnectButton button_;
  Gtk::Box card_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Label serverLabel_, serverValue_, adblockLabel_, exitLabel_, exitValue_;
  Gtk::Switch adblock_;
  Gtk::Box* serverRow_ = nullptr;
  Gtk::Box exitRow_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Box* exitInner_ = nullptr;
  // Room below the card for the exit row while it is absent, so the column keeps its place.
  Gtk::Box exitReserve_;
  Gtk::Box errorBox_{Gtk::ORIENTATION_VERTICAL, 4};
  LiveLabel errorText_;
  Gtk::Button manageDevices_;
  Gtk::Box blockNotice_{Gtk::ORIENTATION_VERTICAL, 6};
  SymbolIcon blockIcon_{"shield", 24};
  LiveLabel blockTitle_;
  Gtk::Label blockBody_;
  Gtk::Button blockReconnect_, unblock_;

  // Expired view.
  Gtk::Box expiredCard_{Gtk::ORIENTATION_VERTICAL, 0};
  Glyph lockIcon_;
  Gtk::Label expiredTitle_, expiredBody_;
  Gtk::Button topUp_, redeem_, freePlan_;
  Gtk::Label topUpLabel_, redeemLabel_, freePlanLabel_;
  Glyph topUpIcon_, redeemIcon_, freePlanIcon_;
  Gtk::Label usedUp_;

  // The glow, blending from the previous look over 600 ms.
  GlowLook glowFrom_, glowTo_;
  Tween glowTween_;
  double glowT_ = 1.0;
  FrameTicker glowTicker_;

  Subscription vpnSub_, sessionSub_, localeSub_, updateSub_;
  TaskScope scope_;
};

}  // namespace kivaro
