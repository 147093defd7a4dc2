/*
 * Shows the home screen: a title, a slot for the update card, and a crossfading stack with a
 * "connect" view (stage pill, connect button, server/ad-block/exit card, block notice, error box)
 * and an "expired" view (top-up, redeem, free plan). Every change in VPN, session or locale state
 * runs render(), which rewrites both views from that state and then picks the view by entitlement.
 * fitToRoom() chooses between a stacked and a side-by-side arrangement and a scale for the button,
 * and runs after each render and each resize of the scroller. A background glow moves toward each
 * stage's colour over a tween driven by a frame ticker and is painted in on_draw.
 */
#include "screens/home.h"

#include <gtkmm/window.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/async/spawn.h"
#include "core/topup.h"
#include "splash/easing.h"
#include "widgets/drawing.h"
#include "widgets/form_controls.h"
#include "widgets/free_plan_sheet.h"
#include "widgets/overlay_host.h"
#include "widgets/page_scroller.h"
#include "widgets/redeem_sheet.h"

namespace kivaro {

namespace {
// Length of the glow's move to a new look, in microseconds (0.6 s).
constexpr int64_t kGlowUs = 600'000;
// Width requested for the connect column, so its width does not change as the texts do.
constexpr int kColumnWidth = 460;
// Spaces between the button's circle and its neighbours; the tight one is used while a notice or
// an error is shown, and always above the card when side by side.
constexpr int kGap = 44, kTightGap = 20;
// Shared by the card's rows box and the exit reserve, so the reserve matches the hidden row plus
// its spacing.
constexpr int kRowSpacing = 4;
// Room kept above the pill, so that it never touches the title or the update card.
constexpr int kTopSpace = 12;
// The details beside the button in a short window, and the least the button is scaled to.
constexpr int kDetailsWidth = 280;
// Kept on both sides of the details when side by side, and counted twice in the width check of
// fitToRoom.
constexpr int kSideMargin = 12;
// fitToRoom tries scales from 1.0 down to this value in steps of 0.02, and falls back to it when
// no scale fits.
constexpr double kMinFit = 0.5;

// The connect button keeps room around its circle for its glow; the gaps are measured from the
// circle, so that room counts toward them.
int gapAroundButton(int gap, double fit) {
  // Subtracts the glow margin at the current scale, because that margin already lies between the
  // circle and its neighbour; clamped at 0 so a tight gap never becomes a negative size request.
  return std::max(0, int(std::lround(gap - ConnectButton::kGlowMargin * fit)));
}

int buttonSide(double fit) {
  // The button's full square: the circle plus its glow margin on both sides, scaled by fit.
  return int(std::lround((ConnectButton::kDiameter + 2 * ConnectButton::kGlowMargin) * fit));
}

int naturalHeight(Gtk::Widget& widget, int width) {
  // Hidden parts count as zero, so a hidden notice, error box or reserve adds nothing to the
  // height checks.
  if (!widget.get_visible()) return 0;
  int minimum = 0, natural = 0;
  // With a width, wrapped labels are measured at the width they are given; -1 is used for the
  // reserve, whose height is fixed.
  if (width > 0)
    widget.get_preferred_height_for_width(width, minimum, natural);
  else
    widget.get_preferred_height(minimum, natural);
  return natural;
}

// A button face: a glyph and a text side by side.
Gtk::Box* face(Glyph& glyph, Gtk::Label& label) {
  // The box is managed, so the button it is added to owns it.
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  box->pack_start(glyph, Gtk::PACK_SHRINK);
  box->pack_start(label, Gtk::PACK_SHRINK);
  box->set_halign(Gtk::ALIGN_CENTER);
  return box;
}

void setButtonText(Gtk::Button& button, Gtk::Label& label, const std::string& text) {
  label.set_text(text);
  // Keeps the button's accessible name equal to its visible text on every render.
  button.get_accessible()->set_name(text);
}
}  // namespace

// Connected and error glow strongly (0.11), disconnected faintly (0.04); every other stage uses
// the secondary accent at 0.11.
GlowLook homeGlowLook(VpnStage stage, const ColorScheme& scheme) {
  switch (stage) {
    case VpnStage::connected:
      return {scheme.primary, 0.11};
    case VpnStage::disconnected:
      return {scheme.primary, 0.04};
    case VpnStage::error:
      return {scheme.error, 0.11};
    default:
      return {scheme.secondaryAccent(), 0.11};
  }
}

// No chosen server reads as the localized "automatic"; otherwise the server's flag emoji and its
// city.
std::string homeServerLabel(const AppLocalizations& l10n, const std::optional<ServerInfo>& server) {
  if (!server) return l10n.serverAutomatic();
  return server->flagEmoji() + " " + server->city;
}

HomeScreen::HomeScreen(Deps deps, const ColorScheme& scheme)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      deps_(std::move(deps)),
      scheme_(scheme),
      pill_(scheme, deps_.vpn.state().stage,
            [&locale = deps_.locale](VpnStage stage) {
              // The pill gets its text from the locale through this function, so the label follows
              // the current language.
              return stageLabel(locale.localizations(), stage);
            }),
      button_(scheme, deps_.vpn.state().stage, [this] { onConnectPressed(); }),
      lockIcon_(GlyphKind::lockClock, 64, scheme.error),
      topUpIcon_(GlyphKind::card, 20),
      redeemIcon_(GlyphKind::gift, 20),
      freePlanIcon_(GlyphKind::send, 20),
      glowTicker_(*this, [this](int64_t now) { glowFrame(now); }) {
  get_style_context()->add_class("home-screen");
  set_app_paintable(true);
  // Starting and target looks are equal, so the first draw shows the settled look and nothing
  // animates.
  glowFrom_ = glowTo_ = homeGlowLook(deps_.vpn.state().stage, scheme);

  title_.get_style_context()->add_class("title-large");
  title_.set_margin_top(24);
  title_.set_halign(Gtk::ALIGN_CENTER);
  pack_start(title_, Gtk::PACK_SHRINK);

  // The update card's place, 16 units below the title; it stays empty until the card exists.
  updateSlot_.set_margin_top(16);
  updateSlot_.set_halign(Gtk::ALIGN_CENTER);
  // Excluded from show_all below; renderUpdateSlot alone decides whether the slot shows.
  updateSlot_.set_no_show_all(true);
  pack_start(updateSlot_, Gtk::PACK_SHRINK);

  buildConnectView();
  buildExpiredView();
  views_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_CROSSFADE);
  views_.set_transition_duration(200);
  views_.set_vexpand(true);
  pack_start(views_, Gtk::PACK_EXPAND_WIDGET);
  // Parts marked no_show_all stay hidden here; render shows them when the state calls for it.
  show_all();

  VpnNotifier& vpn = deps_.vpn;
  // Each listener re-renders the whole screen rather than a part of it.
  vpnSub_ = vpn.listen([this](const VpnUiState&) { render(); });
  sessionSub_ = deps_.session.listen([this](const SessionState&) { render(); });
  localeSub_ = deps_.locale.listen([this](const LocaleState&) {
    // The pill gets a fresh labeller, so that its current text is read again in the new language.
    pill_.setTextFor(
        [this](VpnStage stage) { return stageLabel(deps_.locale.localizations(), stage); });
    render();
  });
  updateSub_ = deps_.updates.listen([this](const UpdateUiState&) { renderUpdateSlot(); });
  // Filled once here, so the screen shows the current state before any change arrives.
  render();
  renderUpdateSlot();
}

HomeScreen::~HomeScreen() = default;

// Creates the update card the first time the phase leaves none and takes it out again when the
// phase returns to none. A removed card is kept in retiredCard_ until the next call, whose reset
// destroys it.
void HomeScreen::renderUpdateSlot() {
  UpdateNotifier& updates = deps_.updates;
  bool shown = updates.state().phase != UpdatePhase::none;
  retiredCard_.reset();
  if (shown && !updateCard_) {
    updateCard_ = std::make_unique<UpdateCard>(updates, deps_.locale, scheme_);
    updateSlot_.pack_start(*updateCard_, Gtk::PACK_SHRINK);
  } else if (!shown && updateCard_) {
    updateSlot_.remove(*updateCard_);
    retiredCard_ = std::move(updateCard_);
  }
  updateSlot_.set_visible(shown);
}

// Label on the left taking the spare width, value at the right end, each row at least 40 high.
Gtk::Box* HomeScreen::infoRow(Gtk::Label& label, Gtk::Widget& value) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  label.get_style_context()->add_class("muted");
  label.set_xalign(0);
  label.set_hexpand(true);
  row->pack_start(label, Gtk::PACK_EXPAND_WIDGET);
  row->pack_end(value, Gtk::PACK_SHRINK);
  row->set_size_request(-1, 40);
  value.set_valign(Gtk::ALIGN_CENTER);
  return row;
}

// The column holds topSpace_, arrangement_ and bottomSpace_ in that order; the details box is used
// only when placeParts puts things side by side.
void HomeScreen::buildConnectView() {
  column_.set_halign(Gtk::ALIGN_CENTER);
  column_.set_size_request(kColumnWidth, -1);
  column_.set_margin_bottom(24);
  column_.pack_start(topSpace_, Gtk::PACK_SHRINK);
  arrangement_.set_halign(Gtk::ALIGN_CENTER);
  column_.pack_start(arrangement_, Gtk::PACK_SHRINK);
  details_.set_valign(Gtk::ALIGN_CENTER);
  details_.set_size_request(kDetailsWidth, -1);
  details_.set_margin_end(kSideMargin);

  card_.get_style_context()->add_class("card");
  card_.set_margin_start(4);
  card_.set_margin_end(4);
  auto* rows = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, kRowSpacing);
  setMargins(*rows, {.top = 12, .bottom = 12, .start = 20, .end = 20});
  semibold(serverValue_);
  semibold(exitValue_);
  serverValue_.set_ellipsize(Pango::ELLIPSIZE_END);
  serverValue_.set_max_width_chars(28);
  exitValue_.set_selectable(true);
  serverRow_ = infoRow(serverLabel_, serverValue_);
  rows->pack_start(*serverRow_, Gtk::PACK_SHRINK);
  rows->pack_start(*infoRow(adblockLabel_, adblock_), Gtk::PACK_SHRINK);
  {
    // The row is wrapped in exitRow_, which render shows or hides; the row itself is shown at once
    // so that its contents appear with its wrapper. exitInner_ is kept so render can measure the
    // row even while hidden.
    auto* exit = infoRow(exitLabel_, exitValue_);
    exitInner_ = exit;
    exitRow_.pack_start(*exit, Gtk::PACK_EXPAND_WIDGET);
    exitRow_.set_no_show_all(true);
    exit->show_all();
    rows->pack_start(exitRow_, Gtk::PACK_SHRINK);
  }
  relateLabel(serverLabel_, serverValue_);
  relateLabel(adblockLabel_, adblock_);
  relateLabel(exitLabel_, exitValue_);
  // This also fires when render calls set_active; onAdblockToggled ignores those through syncing_.
  adblock_.property_active().signal_changed().connect([this] { onAdblockToggled(); });
  card_.pack_start(*rows, Gtk::PACK_SHRINK);
  exitReserve_.set_no_show_all(true);

  errorText_.get_style_context()->add_class("error-text");
  errorText_.set_justify(Gtk::JUSTIFY_CENTER);
  errorText_.set_line_wrap(true);
  errorText_.set_max_width_chars(52);
  errorBox_.pack_start(errorText_, Gtk::PACK_SHRINK);
  manageDevices_.get_style_context()->add_class("text");
  manageDevices_.set_relief(Gtk::RELIEF_NONE);
  manageDevices_.set_halign(Gtk::ALIGN_CENTER);
  // Leads to the devices screen, offered when the error is the device limit.
  manageDevices_.signal_clicked().connect([this] { deps_.router.push("/app/devices"); });
  errorBox_.pack_start(manageDevices_, Gtk::PACK_SHRINK);
  errorBox_.set_margin_top(12);
  // The box stays hidden until render finds an error; its text is shown now, while the devices
  // button waits for render.
  errorBox_.set_no_show_all(true);
  errorText_.show();
  buildBlockNotice();
  // Packs the parts stacked before bottomSpace_ goes in, so the column's order is top space,
  // arrangement, bottom space.
  placeParts(false);
  column_.pack_start(bottomSpace_, Gtk::PACK_SHRINK);

  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.set_shadow_type(Gtk::SHADOW_NONE);
  scroll_.add(column_);
  // The scroller wraps the column in a viewport, whose own shadow is turned off too.
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(scroll_.get_child()))
    viewport->set_shadow_type(Gtk::SHADOW_NONE);
  views_.add(scroll_, "connect");
  // The room changes with the window and with the update card above.
  scroll_.signal_size_allocate().connect([this](Gtk::Allocation&) { fitToRoom(); });
}

void HomeScreen::buildBlockNotice() {
  blockNotice_.get_style_context()->add_class("notice-card");
  blockNotice_.set_margin_top(12);
  blockNotice_.set_margin_start(4);
  blockNotice_.set_margin_end(4);
  auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  setMargins(*inner, {.top = 16, .bottom = 12, .start = 20, .end = 20});
  auto* heading = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  blockIcon_.set_valign(Gtk::ALIGN_CENTER);
  heading->pack_start(blockIcon_, Gtk::PACK_SHRINK);
  semibold(blockTitle_);
  blockTitle_.set_xalign(0);
  blockTitle_.set_line_wrap(true);
  blockTitle_.set_max_width_chars(36);
  heading->pack_start(blockTitle_, Gtk::PACK_EXPAND_WIDGET);
  inner->pack_start(*heading, Gtk::PACK_SHRINK);
  blockBody_.get_style_context()->add_class("muted");
  blockBody_.set_xalign(0);
  blockBody_.set_line_wrap(true);
  blockBody_.set_max_width_chars(40);
  inner->pack_start(blockBody_, Gtk::PACK_SHRINK);
  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  buttons->set_halign(Gtk::ALIGN_END);
  buttons->set_margin_top(4);
  for (Gtk::Button* b : {&blockReconnect_, &unblock_}) {
    b->get_style_context()->add_class("text");
    b->set_relief(Gtk::RELIEF_NONE);
    buttons->pack_start(*b, Gtk::PACK_SHRINK);
  }
  // Reconnect tries at once instead of at the next step of the back-off; once the block gave
  // way, the same call sets it up again.
  blockReconnect_.signal_clicked().connect(
      [this] { spawn(deps_.vpn.reconnect(), "reconnecting behind the block"); });
  unblock_.signal_clicked().connect(
      [this] { spawn(deps_.vpn.unblock(), "unblocking traffic outside the tunnel"); });
  // Hidden until render finds traffic blocked; the reconnect button is never hidden by itself.
  unblock_.set_no_show_all(true);
  inner->pack_start(*buttons, Gtk::PACK_SHRINK);
  blockNotice_.pack_start(*inner, Gtk::PACK_SHRINK);
  // The notice's contents are shown, but the notice itself waits for render.
  inner->show_all();
  blockNotice_.set_no_show_all(true);
}

// Three cases: neither blocked nor failed hides the notice; blocked shows a shield in the tertiary
// colour, the unblock button and a body chosen by whether a reconnect is under way; failed adds
// the "danger" class, a warning icon in the error colour, relabels reconnect to block again and
// hides unblock.
void HomeScreen::renderBlockNotice(const VpnUiState& vpn, const AppLocalizations& l10n) {
  const bool blocked = vpn.blocked();
  const bool gaveWay = vpn.block == BlockState::failed;
  // Named in every state: hidden controls are still listed on the accessibility bus.
  blockReconnect_.set_label(gaveWay ? l10n.blockAgain() : l10n.reconnect());
  setAccessibleName(blockReconnect_, blockReconnect_.get_label());
  unblock_.set_label(l10n.unblock());
  setAccessibleName(unblock_, l10n.unblock());
  // A control that disappears takes the keyboard focus with it: it goes to the next thing to do.
  Gtk::Widget* focus = focused();
  if (!blocked && !gaveWay) {
    // Emptied, so that the next notice is announced afresh.
    blockTitle_.set_text("");
    blockNotice_.hide();
    // Focus inside the vanishing notice moves to the connect button.
    if (focus && focus->is_ancestor(blockNotice_)) button_.grab_focus();
    return;
  }
  auto context = blockNotice_.get_style_context();
  if (gaveWay)
    context->add_class("danger");
  else
    context->remove_class("danger");
  blockIcon_.setName(gaveWay ? "warning" : "shield");
  blockIcon_.setColor(gaveWay ? scheme_.error : scheme_.tertiary);
  blockTitle_.set_text(gaveWay ? l10n.blockFailedTitle() : l10n.blockedTitle());
  blockBody_.set_text(gaveWay            ? l10n.blockFailedBody()
                      : vpn.reconnecting ? l10n.blockedBodyReconnecting()
                                         : l10n.blockedBodyWaiting());
  unblock_.set_visible(blocked);
  // Focus on the unblock button, which is hidden just above, moves to its neighbour.
  if (focus == &unblock_ && !blocked) blockReconnect_.grab_focus();
  blockNotice_.show();
}

Gtk::Widget* HomeScreen::focused() {
  // Null until the screen sits in a window.
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  return window ? window->get_focus() : nullptr;
}

// Takes every part out and packs it again. Stacked, the arrangement runs pill, gap, button, gap,
// card, exit reserve, notice, error. Side by side it holds the button and the details; the details
// run the pill, a tight gap and the rest between two expanding fillers that centre them
// vertically, and gapBelow_ is left out.
void HomeScreen::placeParts(bool side) {
  side_ = side;
  // Taking a control out of its box drops the keyboard focus; the user's place is kept (the
  // arrangement changes under them when a notice or an error appears).
  Gtk::Widget* focus = focused();
  // Only a focus inside the arrangement is restored; focus elsewhere is untouched by the move.
  if (focus && !focus->is_ancestor(arrangement_)) focus = nullptr;
  for (Gtk::Widget* part :
       {static_cast<Gtk::Widget*>(&pill_), static_cast<Gtk::Widget*>(&gapAbove_),
        static_cast<Gtk::Widget*>(&button_), static_cast<Gtk::Widget*>(&gapBelow_),
        static_cast<Gtk::Widget*>(&card_), static_cast<Gtk::Widget*>(&exitReserve_),
        static_cast<Gtk::Widget*>(&blockNotice_), static_cast<Gtk::Widget*>(&errorBox_),
        static_cast<Gtk::Widget*>(&details_), static_cast<Gtk::Widget*>(&detailsTop_),
        static_cast<Gtk::Widget*>(&detailsBottom_)}) {
    // On the first call some parts have no parent yet.
    if (Gtk::Container* parent = part->get_parent()) parent->remove(*part);
  }
  arrangement_.set_orientation(side ? Gtk::ORIENTATION_HORIZONTAL : Gtk::ORIENTATION_VERTICAL);
  // Side by side, both fill the height: Tab, which goes by the middles of controls, then takes
  // the button before the details.
  button_.set_valign(side ? Gtk::ALIGN_FILL : Gtk::ALIGN_CENTER);
  details_.set_valign(side ? Gtk::ALIGN_FILL : Gtk::ALIGN_CENTER);
  Gtk::Box& rest = side ? details_ : arrangement_;
  if (side) {
    arrangement_.pack_start(button_, Gtk::PACK_SHRINK);
    details_.pack_start(detailsTop_, Gtk::PACK_EXPAND_WIDGET);
  }
  rest.pack_start(pill_, Gtk::PACK_SHRINK);
  rest.pack_start(gapAbove_, Gtk::PACK_SHRINK);
  if (!side) {
    arrangement_.pack_start(button_, Gtk::PACK_SHRINK);
    arrangement_.pack_start(gapBelow_, Gtk::PACK_SHRINK);
  }
  rest.pack_start(card_, Gtk::PACK_SHRINK);
  rest.pack_start(exitReserve_, Gtk::PACK_SHRINK);
  rest.pack_start(blockNotice_, Gtk::PACK_SHRINK);
  rest.pack_start(errorBox_, Gtk::PACK_SHRINK);
  if (side) {
    details_.pack_start(detailsBottom_, Gtk::PACK_EXPAND_WIDGET);
    arrangement_.pack_start(details_, Gtk::PACK_SHRINK);
    // The fillers and details are packed only here, after the constructor's show_all, so they must
    // be shown by hand.
    detailsTop_.show();
    detailsBottom_.show();
    details_.show();
  }
  if (focus) focus->grab_focus();
}

// Finds the arrangement and scale that fit the scroller. Stacked at full scale wins when it fits;
// otherwise both arrangements are tried from scale 1.0 downward, and side by side wins when its
// best scale is at least the stacked one. For example a best of 0.8 beside against 0.72 stacked
// gives side by side at 0.8; neither fitting gives stacked at 0.5.
void HomeScreen::fitToRoom() {
  const bool compact = errorBox_.get_visible() || blockNotice_.get_visible();
  const int gap = compact ? kTightGap : kGap;
  const int height = scroll_.get_allocated_height(), width = scroll_.get_allocated_width();
  bool side = side_;
  double fit = button_.fit();
  // Before a real allocation the sizes are 0 or 1, so the current arrangement and scale are kept.
  if (height > 1 && width > 1) {
    // What the column needs below the button: the pill, the card with the exit row (or its
    // reserve), the block's notice and the error block.
    const int pill = naturalHeight(pill_, kDetailsWidth);
    const int below = naturalHeight(card_, kDetailsWidth) + naturalHeight(exitReserve_, -1) +
                      naturalHeight(blockNotice_, kDetailsWidth) +
                      naturalHeight(errorBox_, kDetailsWidth);
    const int margins = topSpaceHeight_ + column_.get_margin_bottom();
    auto stacked = [&](double f) {
      // Stacked: the pill, the gaps above and below the button, the button and everything below it
      // must fit the height.
      return margins + pill + 2 * gapAroundButton(gap, f) + buttonSide(f) + below <= height;
    };
    auto beside = [&](double f) {
      // Side by side: the taller of the button and the details column must fit the height, and the
      // button, the details and both margins the width.
      return margins + std::max(buttonSide(f), pill + kTightGap + below) <= height &&
             buttonSide(f) + kDetailsWidth + 2 * kSideMargin <= width;
    };
    auto largest = [](const auto& fits) -> std::optional<double> {
      // The small tolerance lets the last step, 1.0 - 0.02 × 25, still be tried at 0.5 despite
      // rounding.
      for (int step = 0; 1.0 - 0.02 * step >= kMinFit - 1e-9; ++step)
        if (fits(1.0 - 0.02 * step)) return 1.0 - 0.02 * step;
      return std::nullopt;
    };
    if (stacked(1.0)) {
      side = false;
      fit = 1.0;
    } else {
      std::optional<double> besideFit = largest(beside), stackedFit = largest(stacked);
      side = besideFit && (!stackedFit || *besideFit >= *stackedFit);
      fit = side ? *besideFit : stackedFit.value_or(kMinFit);
    }
  }
  // Repacking removes and re-adds every part, so it runs only when the arrangement changes.
  if (side != side_) placeParts(side);
  button_.setFit(fit);
  // Side by side, this gap separates the pill from the card inside the details, not from the
  // button.
  gapAbove_.set_size_request(-1, side ? kTightGap : gapAroundButton(gap, fit));
  gapBelow_.set_size_request(-1, gapAroundButton(gap, fit));
}

void HomeScreen::buildExpiredView() {
  expiredCard_.get_style_context()->add_class("card");
  expiredCard_.set_halign(Gtk::ALIGN_CENTER);
  expiredCard_.set_valign(Gtk::ALIGN_CENTER);
  expiredCard_.set_size_request(440, -1);
  auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  setMargins(*inner, {.top = 28, .bottom = 24, .start = 28, .end = 28});
  lockIcon_.set_halign(Gtk::ALIGN_CENTER);
  inner->pack_start(lockIcon_, Gtk::PACK_SHRINK);
  expiredTitle_.get_style_context()->add_class("title-large");
  expiredTitle_.set_margin_top(16);
  expiredTitle_.set_justify(Gtk::JUSTIFY_CENTER);
  expiredTitle_.set_line_wrap(true);
  inner->pack_start(expiredTitle_, Gtk::PACK_SHRINK);
  expiredBody_.get_style_context()->add_class("muted");
  expiredBody_.set_justify(Gtk::JUSTIFY_CENTER);
  expiredBody_.set_line_wrap(true);
  expiredBody_.set_max_width_chars(44);
  expiredBody_.set_margin_top(8);
  inner->pack_start(expiredBody_, Gtk::PACK_SHRINK);

  topUp_.add(*face(topUpIcon_, topUpLabel_));
  topUp_.get_style_context()->add_class("filled");
  topUp_.set_size_request(-1, 52);
  topUp_.set_margin_top(24);
  // The top-up page is opened with the account number and the current language.
  topUp_.signal_clicked().connect([this] {
    // The answer is not shown: the browser either opens or it does not.
    auto number = deps_.session.state().accountNumber;
    spawn(openTopup(deps_.urlOpener, number, deps_.locale.state().language()),
          "opening the top-up page");
  });
  inner->pack_start(topUp_, Gtk::PACK_SHRINK);

  for (Gtk::Button* b : {&redeem_, &freePlan_}) {
    b->get_style_context()->add_class("text");
    b->set_relief(Gtk::RELIEF_NONE);
    b->set_margin_top(8);
  }
  redeem_.add(*face(redeemIcon_, redeemLabel_));
  redeem_.signal_clicked().connect([this] {
    // Spawned on the screen's own scope_, unlike the other spawns here.
    scope_.spawn(showRedeemSheet(*this, deps_.session, deps_.locale, scheme_),
                 "showing the redeem sheet");
  });
  inner->pack_start(redeem_, Gtk::PACK_SHRINK);
  freePlan_.add(*face(freePlanIcon_, freePlanLabel_));
  freePlan_.signal_clicked().connect([this] {
    scope_.spawn(startFreePlanClaim(*this, deps_.session, deps_.urlOpener, deps_.locale,
                                    deps_.clock, scheme_),
                 "claiming the free plan");
  });
  inner->pack_start(freePlan_, Gtk::PACK_SHRINK);

  usedUp_.get_style_context()->add_class("muted");
  usedUp_.get_style_context()->add_class("body-small");
  usedUp_.set_justify(Gtk::JUSTIFY_CENTER);
  usedUp_.set_line_wrap(true);
  usedUp_.set_margin_top(12);
  inner->pack_start(usedUp_, Gtk::PACK_SHRINK);
  expiredCard_.pack_start(*inner, Gtk::PACK_SHRINK);

  auto* page = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  page->pack_start(expiredCard_, Gtk::PACK_EXPAND_WIDGET);
  // Scrolls like the connect view, so that neither asks for more height than the window has.
  views_.add(*makeScrollable(*page), "expired");
}

// syncing_ is set for the whole pass so that setting the ad-block switch from state is not taken
// as a user toggle.
void HomeScreen::render() {
  const AppLocalizations& l10n = deps_.locale.localizations();
  const VpnUiState& vpn = deps_.vpn.state();
  const SessionState& session = deps_.session.state();
  syncing_ = true;

  title_.set_text(l10n.appTitle());

  // Connect view.
  pill_.setStage(vpn.stage);
  button_.setStage(vpn.stage);
  // The error shows only when the stage is error and an error value is present.
  bool errorVisible = vpn.stage == VpnStage::error && vpn.error.has_value();
  renderBlockNotice(vpn, l10n);
  // The notice, like the error, moves everything up so that it fits beside it.
  const bool compact = errorVisible || blockNotice_.get_visible();
  // With a notice or an error the top and bottom spaces stop expanding, so the column is no longer
  // centred and everything moves up.
  topSpace_.set_vexpand(!compact);
  // Recorded for fitToRoom, which counts it among the margins.
  topSpaceHeight_ = kTopSpace;
  topSpace_.set_size_request(-1, topSpaceHeight_);
  bottomSpace_.set_vexpand(!compact);

  serverLabel_.set_text(l10n.homeServer());
  serverValue_.set_text(homeServerLabel(l10n, vpn.server));
  adblockLabel_.set_text(l10n.homeBlockAds());
  adblock_.set_active(vpn.adblockEnabled);
  adblock_.get_accessible()->set_name(l10n.homeBlockAds());
  exitLabel_.set_text(l10n.homeExitIp());
  bool exitShown = vpn.stage == VpnStage::connected && vpn.egressIp.has_value();
  exitValue_.set_text(exitShown ? *vpn.egressIp : "");
  // Read as one phrase ("Exit IP 203.0.113.7"); selecting the address still copies it alone.
  setAccessibleName(exitValue_, exitShown ? l10n.homeExitIp() + " " + *vpn.egressIp : "");
  button_.setAccessibleDescriptions(l10n.connectButtonConnectHint(),
                                    l10n.connectButtonDisconnectHint());
  // Named in every state: hidden controls are still listed on the accessibility bus.
  manageDevices_.set_label(l10n.manageDevices());
  setAccessibleName(manageDevices_, l10n.manageDevices());
  exitRow_.set_visible(exitShown);
  // The centred column would move by half the row; the row's height (and the rows' spacing)
  // waits below the card instead. With an error the column is top-aligned and nothing moves.
  int rowMin = 0, rowNat = 0;
  exitInner_->get_preferred_height(rowMin, rowNat);
  // The reserve matches the row's natural height plus the rows' spacing, the room the shown row
  // would take.
  exitReserve_.set_size_request(-1, rowNat + kRowSpacing);
  // Shown only when the exit row is hidden and the column is centred.
  exitReserve_.set_visible(!exitShown && !compact);

  if (errorVisible) {
    errorText_.set_text(l10n.vpnErrorText(*vpn.error));
    // The devices button is offered only for the device-limit error.
    manageDevices_.set_visible(vpn.error->kind == TunnelError::Kind::deviceLimitReached);
  } else {
    errorText_.set_text("");
    manageDevices_.hide();
  }
  errorBox_.set_visible(errorVisible);
  // Runs after the visibility changes above, since the gap and measured heights depend on them.
  fitToRoom();

  // Expired view. Without account data yet, the account counts as entitled.
  bool entitled = !session.me || session.me->entitled();
  expiredTitle_.set_text(l10n.expiredTitle());
  expiredBody_.set_text(l10n.expiredBody());
  setButtonText(topUp_, topUpLabel_, l10n.topUp());
  setButtonText(redeem_, redeemLabel_, l10n.redeemCode());
  WallTime now = deps_.clock.now();
  const std::optional<MeFreePlan> plan = session.me ? session.me->freePlan : std::nullopt;
  // No plan yet or a renewable one shows the free-plan button, labelled to renew when a plan
  // exists and to get one otherwise; an exhausted plan shows the used-up text with its period end;
  // any other plan shows neither.
  if (!plan || plan->renewable(now)) {
    setButtonText(freePlan_, freePlanLabel_,
                  plan ? l10n.freePlanRenewWithTelegram() : l10n.freePlanGet());
    freePlan_.show();
    usedUp_.hide();
  } else if (plan->exhausted(now)) {
    freePlan_.hide();
    usedUp_.set_text(l10n.expiredFreePlanUsedUp(plan->periodEnd));
    usedUp_.show();
  } else {
    freePlan_.hide();
    usedUp_.hide();
  }
  views_.set_visible_child(entitled ? "connect" : "expired");

  // The glow heads for the stage's look from wherever it is now.
  GlowLook target = homeGlowLook(vpn.stage, scheme_);
  // The new start is the glow's present blend, so a change mid-tween continues from where it is:
  // opacity from 0.04 toward 0.11 at eased 0.5 starts again from 0.075.
  if (target.color != glowTo_.color || target.opacity != glowTo_.opacity) {
    double t = easeInOut(glowT_);
    glowFrom_ = {mix(glowFrom_.color, glowTo_.color, t),
                 glowFrom_.opacity + (glowTo_.opacity - glowFrom_.opacity) * t};
    glowTo_ = target;
    glowT_ = 0;
    // The ticker drives glowFrame until the tween ends.
    glowTween_.retarget(0, 1, kGlowUs);
    glowTicker_.start();
    queue_draw();
  }
  syncing_ = false;
}

void HomeScreen::onConnectPressed() {
  VpnNotifier& vpn = deps_.vpn;
  // While up, the press disconnects; otherwise the account refresh and the connect run side by
  // side.
  if (vpn.state().up()) {
    spawn(vpn.disconnect(), "disconnecting");
    return;
  }
  // The account is brought up to date alongside; if it turns out not entitled, the session
  // change switches this screen to the expired view.
  spawn(deps_.session.refresh(), "refreshing the account");
  spawn(vpn.connect(), "connecting");
}

void HomeScreen::onAdblockToggled() {
  // Changes made by render itself are not saved back.
  if (syncing_) return;
  VpnNotifier& vpn = deps_.vpn;
  bool on = adblock_.get_active();
  // Read before spawning the save, so the message depends on the state at the toggle.
  bool up = vpn.state().up();
  spawn(vpn.setAdblock(on), "saving ad blocking");
  if (up) {
    if (auto* host = OverlayHost::of(*this))
      host->showMessage(deps_.locale.localizations().reconnectToApply());
  }
}

void HomeScreen::glowFrame(int64_t nowUs) {
  // Once the tween ends the glow rests fully on the target and the ticker stops.
  glowT_ = glowTween_.active ? glowTween_.progress(nowUs) : 1.0;
  queue_draw();
  if (!glowTween_.active) glowTicker_.stop();
}

// Paints the glow under the children, which Gtk::Box draws afterward.
bool HomeScreen::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  double w = get_allocated_width(), h = get_allocated_height();
  double t = easeInOut(glowT_);
  Argb color = mix(glowFrom_.color, glowTo_.color, t);
  double opacity = glowFrom_.opacity + (glowTo_.opacity - glowFrom_.opacity) * t;
  // A soft radial glow from the upper third, fading out toward the edges.
  double radius = std::max(w, h) * 0.75;
  auto gradient = Cairo::RadialGradient::create(w / 2, h / 3, 0, w / 2, h / 3, radius);
  Rgba c = toRgba(color);
  gradient->add_color_stop_rgba(0, c.r, c.g, c.b, opacity);
  gradient->add_color_stop_rgba(1, c.r, c.g, c.b, 0);
  cr->set_source(gradient);
  cr->paint();
  return Gtk::Box::on_draw(cr);
}

}  // namespace kivaro
