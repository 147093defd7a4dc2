/*
 * Builds the account tab as a scrolling column of cards, buttons and settings rows, each block
 * packed once by its build step in the constructor. It then keeps them current through render(),
 * which rewrites every text, switch and visibility from the session, tunnel, locale, startup and
 * app-version states whenever any of them changes. While render() runs, syncing_ makes the switch
 * handlers return at once, so only a user's flip is stored. Dialogs, links and account calls run
 * through the screen's tasks_, and preference writes through the free spawn. busy_ keeps sign-out
 * and deletion from overlapping and greys both buttons meanwhile.
 */
#include "screens/account.h"

#include <glib.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/viewport.h>

#include "core/async/spawn.h"
#include "core/input_formatters.h"
#include "core/links.h"
#include "core/log.h"
#include "core/topup.h"
#include "l10n/account_texts.h"
#include "screens/account_dialogs.h"
#include "widgets/confirm_dialog.h"
#include "widgets/dialog_layer.h"
#include "widgets/drawing.h"
#include "widgets/form_controls.h"
#include "widgets/free_plan_sheet.h"
#include "widgets/overlay_host.h"
#include "widgets/redeem_sheet.h"

namespace kivaro {

namespace {
// A button face: a leading icon and a text side by side, centred.
Gtk::Box* face(Gtk::Widget& icon, Gtk::Label& label) {
  // Managed, so the button it is added to takes it; the icon and label inside stay the screen's
  // own members.
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  box->pack_start(icon, Gtk::PACK_SHRINK);
  box->pack_start(label, Gtk::PACK_SHRINK);
  box->set_halign(Gtk::ALIGN_CENTER);
  return box;
}

// Keeps the visible text and the accessible name equal, so a screen reader says what the face
// shows.
void setButtonText(Gtk::Button& button, Gtk::Label& label, const std::string& text) {
  label.set_text(text);
  setAccessibleName(button, text);
}

// For buttons that show a plain label rather than an icon-and-text face.
void setTextButton(Gtk::Button& button, const std::string& text) {
  button.set_label(text);
  setAccessibleName(button, text);
}

// Used for the reveal, copy and QR buttons, whose accessible names and icons are set later in
// render().
void iconButton(Gtk::Button& button, Gtk::Widget& icon) {
  button.add(icon);
  button.set_relief(Gtk::RELIEF_NONE);
  button.get_style_context()->add_class("icon-button");
  button.set_valign(Gtk::ALIGN_CENTER);
}

// A managed icon, handed to whichever row trailing box packs it.
Gtk::Widget* trailingIcon(const std::string& name, int size, Argb color) {
  auto* icon = Gtk::make_managed<SymbolIcon>(name, size);
  icon->setColor(color);
  icon->set_valign(Gtk::ALIGN_CENTER);
  return icon;
}

// The number in semi-bold tabular figures with a letter spacing of 1.5.
const Glib::RefPtr<Gtk::CssProvider>& numberCss() {
  // Built once on first use and shared by every instance; the static keeps the provider alive for
  // the program's life.
  static const Glib::RefPtr<Gtk::CssProvider> css = [] {
    auto p = Gtk::CssProvider::create();
    p->load_from_data(
        "label { font-size: 20px; font-weight: 600; letter-spacing: 1.5px; "
        "font-feature-settings: \"tnum\"; }");
    return p;
  }();
  return css;
}
}  // namespace

AccountScreen::AccountScreen(AccountScreenServices services, const ColorScheme& scheme)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      services_(std::move(services)),
      scheme_(scheme),
      statusTile_("verified_user", scheme),
      topUpIcon_(GlyphKind::card, 20),
      redeemIcon_(GlyphKind::gift, 20),
      freePlanIcon_(GlyphKind::send, 20),
      recoveryRow_("warning", scheme.tertiary),
      devicesRow_("devices", scheme.primary),
      splitRow_("alt_route", scheme.primary),
      blockRow_("shield", scheme.primary),
      lanRow_("devices_other", scheme.primary),
      loginRow_("power_settings_new", scheme.primary),
      startRow_("verified_user", scheme.primary),
      languageRow_("translate", scheme.primary),
      channelRow_("campaign", scheme.primary),
      websiteRow_("language", scheme.primary),
      privacyRow_("privacy_tip", scheme.primary),
      termsRow_("description", scheme.primary),
      versionTile_("info", scheme) {
  get_style_context()->add_class("account-screen");

  title_.get_style_context()->add_class("title-large");
  title_.set_margin_top(24);
  title_.set_margin_bottom(8);
  title_.set_halign(Gtk::ALIGN_CENTER);
  pack_start(title_, Gtk::PACK_SHRINK);

  setMargins(column_, {.top = 8, .bottom = 32, .start = 16, .end = 16});
  // The build order is the visual order: each step packs its block at the end of column_.
  buildNumberCards();
  buildStatusCard();
  buildActions();
  buildSettings();
  buildAbout();
  buildRemoval();

  // Never scrolls sideways, so the column is laid out at the scroller's width and only overflows
  // downwards.
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_shadow_type(Gtk::SHADOW_NONE);
  scroller_.add(column_);
  // A box is not scrollable, so the scroller wraps it in a viewport of its own; the cast reaches
  // that viewport to drop its frame as well.
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(scroller_.get_child()))
    viewport->set_shadow_type(Gtk::SHADOW_NONE);
  pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);
  // Widgets marked no_show_all stay hidden here, so render() alone decides whether they appear.
  show_all();

  // Every source leads to the same full render(); there is no partial update, so any change
  // rewrites the whole screen.
  sessionSub_ = services_.session.listen([this](const SessionState&) { render(); });
  vpnSub_ = services_.vpn.listen([this](const VpnUiState&) { render(); });
  localeSub_ = services_.locale.listen([this](const LocaleState&) { render(); });
  startupSub_ = services_.startup.listen([this](const StartupState&) { render(); });
  versionSub_ =
      services_.appVersion.observe([this](const std::optional<std::string>&) { render(); });
  render();
}

AccountScreen::~AccountScreen() = default;

void AccountScreen::buildNumberCards() {
  // Not homogeneous, so the stack takes the height of the card shown rather than of the taller
  // one.
  numberStack_.set_vhomogeneous(false);
  numberStack_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);

  // The stored number, masked until revealed.
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  card->get_style_context()->add_class("card");
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  texts->set_margin_top(16);
  texts->set_margin_bottom(16);
  texts->set_margin_start(20);
  numberLabel_.get_style_context()->add_class("muted");
  numberLabel_.get_style_context()->add_class("body-small");
  numberLabel_.set_xalign(0);
  number_.set_xalign(0);
  number_.get_style_context()->add_provider(numberCss(), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  texts->pack_start(numberLabel_, Gtk::PACK_SHRINK);
  texts->pack_start(number_, Gtk::PACK_SHRINK);
  card->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  iconButton(reveal_, revealIcon_);
  iconButton(copy_, copyIcon_);
  iconButton(qr_, qrIcon_);
  qr_.set_margin_end(12);
  for (Gtk::Button* b : {&reveal_, &copy_, &qr_}) card->pack_start(*b, Gtk::PACK_SHRINK);
  // revealed_ is the screen's own and is never stored; a new screen starts masked.
  reveal_.signal_clicked().connect([this] {
    revealed_ = !revealed_;
    render();
  });
  // Reads the number at click time; with none stored, the click does nothing and shows no message.
  copy_.signal_clicked().connect([this] {
    const auto& number = services_.session.state().accountNumber;
    if (!number) return;
    Gtk::Clipboard::get()->set_text(*number);
    showMessage(l10n().copied());
  });
  qr_.signal_clicked().connect([this] { showQrDialog(); });
  // render() picks between the two cards by these names.
  numberStack_.add(*card, "number");

  // This device holds no number.
  auto* missing = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 16);
  missing->get_style_context()->add_class("card");
  auto* pin = Gtk::make_managed<SymbolIcon>("keep", 24);
  pin->setColor(scheme_.tertiary);
  pin->set_valign(Gtk::ALIGN_CENTER);
  pin->set_margin_start(20);
  missingText_.set_line_wrap(true);
  missingText_.set_xalign(0);
  missingText_.set_margin_top(16);
  missingText_.set_margin_bottom(16);
  recover_.set_relief(Gtk::RELIEF_NONE);
  recover_.get_style_context()->add_class("text");
  recover_.set_valign(Gtk::ALIGN_CENTER);
  recover_.set_margin_end(12);
  // Kept hidden by show_all; render() shows it only when the account has a recovery e-mail to
  // recover through.
  recover_.set_no_show_all(true);
  recover_.signal_clicked().connect([this] { services_.push("/recovery"); });
  missing->pack_start(*pin, Gtk::PACK_SHRINK);
  missing->pack_start(missingText_, Gtk::PACK_EXPAND_WIDGET);
  missing->pack_end(recover_, Gtk::PACK_SHRINK);
  numberStack_.add(*missing, "missing");
  column_.pack_start(numberStack_, Gtk::PACK_SHRINK);
}

void AccountScreen::buildStatusCard() {
  statusCard_.get_style_context()->add_class("card");
  statusCard_.set_no_show_all(true);
  statusCard_.pack_start(statusTile_, Gtk::PACK_SHRINK);

  planIcon_.set_valign(Gtk::ALIGN_CENTER);
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  texts->set_valign(Gtk::ALIGN_CENTER);
  planLabel_.get_style_context()->add_class("muted");
  planLabel_.get_style_context()->add_class("body-small");
  planLabel_.set_xalign(0);
  planBar_.get_style_context()->add_class("plan-bar");
  planBar_.set_no_show_all(true);
  semibold(planDetail_);
  planDetail_.set_xalign(0);
  planDetail_.set_line_wrap(true);
  texts->pack_start(planLabel_, Gtk::PACK_SHRINK);
  texts->pack_start(planBar_, Gtk::PACK_SHRINK);
  texts->pack_start(planDetail_, Gtk::PACK_SHRINK);
  renew_.set_relief(Gtk::RELIEF_NONE);
  renew_.get_style_context()->add_class("text");
  renew_.set_valign(Gtk::ALIGN_CENTER);
  renew_.set_no_show_all(true);
  // Renewing runs the same claim flow as the free-plan button in the actions.
  renew_.signal_clicked().connect([this] {
    tasks_.spawn(startFreePlanClaim(*this, services_.session, services_.urlOpener, services_.locale,
                                    services_.clock, scheme_),
                 "claiming the free plan");
  });
  planRow_.pack_start(planIcon_, Gtk::PACK_SHRINK);
  planRow_.pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  planRow_.pack_end(renew_, Gtk::PACK_SHRINK);
  setMargins(planRow_, {.top = 4, .bottom = 14, .start = 20, .end = 12});
  planRow_.set_no_show_all(true);
  statusCard_.pack_start(planRow_, Gtk::PACK_SHRINK);
  // The card and its plan row are shown by render(); what is always in them is shown now.
  statusTile_.show_all();
  planIcon_.show();
  texts->show_all();
  column_.pack_start(statusCard_, Gtk::PACK_SHRINK);
}

void AccountScreen::buildActions() {
  topUp_.add(*face(topUpIcon_, topUpLabel_));
  topUp_.get_style_context()->add_class("filled");
  // -1 keeps the natural width; only the height is fixed, at 52.
  topUp_.set_size_request(-1, 52);
  topUp_.set_margin_top(4);
  // The address is built at click time from the account number, which may be absent, and the
  // language current then.
  topUp_.signal_clicked().connect([this] {
    std::string uri =
        topupUri(services_.session.state().accountNumber, services_.locale.state().language());
    tasks_.spawn(openLink(std::move(uri), &AppLocalizations::couldNotOpenBrowser),
                 "opening the top-up page");
  });
  column_.pack_start(topUp_, Gtk::PACK_SHRINK);

  redeem_.add(*face(redeemIcon_, redeemLabel_));
  redeem_.get_style_context()->add_class("tonal");
  redeem_.set_size_request(-1, 52);
  redeem_.signal_clicked().connect([this] {
    tasks_.spawn(showRedeemSheet(*this, services_.session, services_.locale, scheme_),
                 "showing the redeem sheet");
  });
  column_.pack_start(redeem_, Gtk::PACK_SHRINK);

  freePlan_.add(*face(freePlanIcon_, freePlanLabel_));
  freePlan_.set_relief(Gtk::RELIEF_NONE);
  freePlan_.get_style_context()->add_class("text");
  freePlan_.set_no_show_all(true);
  // The button is no_show_all, so its face is shown by hand here, and the button itself later by
  // render().
  freePlan_.get_child()->show_all();
  freePlan_.signal_clicked().connect([this] {
    tasks_.spawn(startFreePlanClaim(*this, services_.session, services_.urlOpener, services_.locale,
                                    services_.clock, scheme_),
                 "claiming the free plan");
  });
  column_.pack_start(freePlan_, Gtk::PACK_SHRINK);
}

void AccountScreen::buildSettings() {
  const Argb muted = scheme_.mutedText();

  // Recovery e-mail: a chevron to the linking page, or, once linked, a menu to change or remove.
  recoveryChevron_.setColor(muted);
  recoveryChevron_.set_valign(Gtk::ALIGN_CENTER);
  recoveryRow_.trailing().pack_start(recoveryChevron_, Gtk::PACK_SHRINK);
  recoveryMenu_.add(*Gtk::make_managed<SymbolIcon>("more_vert", 20));
  recoveryMenu_.set_relief(Gtk::RELIEF_NONE);
  recoveryMenu_.get_style_context()->add_class("icon-button");
  recoveryMenu_.get_style_context()->add_class("small");
  recoveryMenu_.set_size_request(24, 24);
  recoveryMenu_.set_valign(Gtk::ALIGN_CENTER);
  // Only style and size here; render() sets both labels in the current language.
  for (Gtk::MenuItem* item : {&changeEmail_, &removeEmail_}) {
    item->get_style_context()->add_class("menu-item");
    item->set_size_request(160, 48);
    recoveryPopup_.append(*item);
  }
  changeEmail_.signal_activate().connect([this] { services_.push("/app/email"); });
  removeEmail_.signal_activate().connect(
      [this] { tasks_.spawn(confirmUnlink(), "removing the recovery e-mail"); });
  recoveryPopup_.show_all();
  recoveryMenu_.set_popup(recoveryPopup_);
  recoveryRow_.trailing().pack_start(recoveryMenu_, Gtk::PACK_SHRINK);
  settings_.addRow(recoveryRow_);

  devicesRow_.trailing().pack_start(*trailingIcon("chevron_right", 24, muted), Gtk::PACK_SHRINK);
  devicesRow_.setAction([this] { services_.push("/app/devices"); });
  settings_.addRow(devicesRow_);

  splitRow_.trailing().pack_start(splitSwitch_, Gtk::PACK_SHRINK);
  splitSwitch_.set_valign(Gtk::ALIGN_CENTER);
  // The switch and the row do different things: flipping the switch turns split tunnelling on or
  // off, while activating the row opens its page.
  splitSwitch_.property_active().signal_changed().connect([this] { onSplitTunnelToggled(); });
  splitRow_.setAction([this] { services_.push("/app/split-tunnel"); });
  settings_.addRow(splitRow_);

  // These rows open nothing: activating one flips its switch, as a click on the switch would.
  struct SwitchRow {
    SettingsRow* row;
    Gtk::Switch* toggle;
    void (AccountScreen::*onToggled)();
  };
  for (SwitchRow r :
       {SwitchRow{&blockRow_, &blockSwitch_, &AccountScreen::onBlockOutsideToggled},
        SwitchRow{&lanRow_, &lanSwitch_, &AccountScreen::onAllowLanToggled},
        SwitchRow{&loginRow_, &loginSwitch_, &AccountScreen::onLaunchAtLoginToggled},
        SwitchRow{&startRow_, &startSwitch_, &AccountScreen::onConnectOnStartToggled}}) {
    r.row->trailing().pack_start(*r.toggle, Gtk::PACK_SHRINK);
    r.toggle->set_valign(Gtk::ALIGN_CENTER);
    // Captures the member pointer by value, since r is a copy that ends with the iteration.
    r.toggle->property_active().signal_changed().connect(
        [this, on = r.onToggled] { (this->*on)(); });
    Gtk::Switch* toggle = r.toggle;
    // Setting the switch fires the same notify handler a click would, so the syncing_ check and
    // the store both run as usual.
    r.row->setAction([toggle] { toggle->set_active(!toggle->get_active()); });
    settings_.addRow(*r.row);
  }

  languageRow_.trailing().pack_start(*trailingIcon("chevron_right", 24, muted), Gtk::PACK_SHRINK);
  languageRow_.setAction([this] { tasks_.spawn(chooseLanguage(), "choosing the language"); });
  settings_.addRow(languageRow_);

  settings_.set_margin_top(12);
  column_.pack_start(settings_, Gtk::PACK_SHRINK);
}

void AccountScreen::buildAbout() {
  aboutHeading_.get_style_context()->add_class("title-small");
  aboutHeading_.get_style_context()->add_class("muted");
  aboutHeading_.set_xalign(0);
  aboutHeading_.set_margin_top(12);
  aboutHeading_.set_margin_start(8);
  column_.pack_start(aboutHeading_, Gtk::PACK_SHRINK);

  const Argb muted = scheme_.mutedText();
  channelRow_.setAction([this] {
    // self is a coroutine parameter rather than a capture: a lambda's captures are gone once the
    // temporary lambda dies after the first suspension, while parameters live in the coroutine
    // frame.
    tasks_.spawn(
        [](AccountScreen* self) -> Task<void> {
          bool opened = false;
          try {
            opened = co_await self->services_.urlOpener->open(telegramChannelUri());
          } catch (...) {
            // An opener that fails instead of answering gets no message.
            logSwallowed("opening the Telegram channel");
            co_return;
          }
          if (!opened) self->showMessage(self->l10n().couldNotOpenChannel());
        }(this),
        "opening the Telegram channel");
  });
  struct SiteLink {
    SettingsRow* row;
    const char* path;
  };
  // The website row passes an empty path, and the others a sub-page; each click builds the address
  // with the language current then.
  for (SiteLink link : {SiteLink{&websiteRow_, ""}, SiteLink{&privacyRow_, "/privacy"},
                        SiteLink{&termsRow_, "/terms"}}) {
    std::string path = link.path;
    link.row->setAction([this, path] {
      tasks_.spawn(openLink(siteUri(services_.locale.state().language(), path),
                            &AppLocalizations::couldNotOpenLink),
                   "opening a page of the web site");
    });
  }
  for (SettingsRow* row : {&channelRow_, &websiteRow_, &privacyRow_, &termsRow_}) {
    row->trailing().pack_start(*trailingIcon("open_in_new", 18, muted), Gtk::PACK_SHRINK);
    about_.addRow(*row);
  }
  versionRow_.add(versionTile_);
  // Opens nothing; it is hidden until render() has a version to show.
  versionRow_.set_activatable(false);
  versionRow_.set_no_show_all(true);
  versionTile_.show_all();
  about_.append(versionRow_);
  column_.pack_start(about_, Gtk::PACK_SHRINK);
}

void AccountScreen::buildRemoval() {
  signOut_.add(*face(signOutIcon_, signOutLabel_));
  signOut_.get_style_context()->add_class("outlined");
  signOut_.set_margin_top(20);
  signOut_.signal_clicked().connect([this] { tasks_.spawn(confirmSignOut(), "signing out"); });
  column_.pack_start(signOut_, Gtk::PACK_SHRINK);

  delete_.add(*face(deleteIcon_, deleteLabel_));
  delete_.set_relief(Gtk::RELIEF_NONE);
  delete_.get_style_context()->add_class("text");
  delete_.get_style_context()->add_class("destructive");
  deleteIcon_.setColor(scheme_.error);
  delete_.signal_clicked().connect(
      [this] { tasks_.spawn(confirmDelete(), "deleting the account"); });
  column_.pack_start(delete_, Gtk::PACK_SHRINK);
}

// Writes every widget from the current states; it keeps no memory of the last call, so each
// listener can simply call it whole.
void AccountScreen::render() {
  const AppLocalizations& l10n = this->l10n();
  const SessionState& session = services_.session.state();
  const VpnUiState& vpn = services_.vpn.state();
  const std::optional<Me>& me = session.me;
  const WallTime now = services_.clock.now();
  // While set, the set_active calls below fire the switch handlers, which then return without
  // storing the value back.
  syncing_ = true;

  title_.set_text(l10n.tabAccount());

  // Number.
  const std::optional<std::string>& number = session.accountNumber;
  // With no stored number the "missing" card is shown; the masked number is still written but
  // unseen.
  numberStack_.set_visible_child(number ? "number" : "missing");
  numberLabel_.set_text(l10n.accountNumber());
  // Digits only when a number exists and revealed_ is on; with a number but revealed_ false, the
  // mask is shown.
  number_.set_text(number && revealed_ ? groupDigits(*number) : l10n.accountNumberMask());
  // The mask says nothing to a screen reader; the label does.
  setAccessibleName(number_, number && revealed_ ? groupDigits(*number) : l10n.accountNumber());
  revealIcon_.setName(revealed_ ? "visibility_off" : "visibility");
  setAccessibleName(reveal_, revealed_ ? l10n.hideNumber() : l10n.showNumber());
  setAccessibleName(copy_, l10n.copy());
  setAccessibleName(qr_, l10n.showQr());
  qr_.set_tooltip_text(l10n.showQr());
  missingText_.set_text(l10n.numberMissing());
  setTextButton(recover_, l10n.recoverByEmail());
  // Recovery is offered only for an account with a recovery e-mail; without loaded account data it
  // stays hidden.
  recover_.set_visible(me && me->hasRecoveryEmail);

  // Status and free plan.
  statusCard_.set_visible(me.has_value());
  // Named even while hidden: the accessibility bus lists hidden controls too.
  setTextButton(renew_, l10n.renew());
  // Without account data the card is hidden and its tile and plan row keep their last values.
  if (me) {
    statusTile_.set(l10n.status(), subscriptionStatusLine(l10n, *me, now),
                    subscriptionDaysLeftNote(l10n, *me, now));
    // The row follows freePlan, and its contents are refreshed only while there is one.
    planRow_.set_visible(me->freePlan.has_value());
    if (me->freePlan) {
      FreePlanLook plan = freePlanLook(l10n, *me->freePlan, now);
      planIcon_.setColor(plan.active ? scheme_.primary : scheme_.tertiary);
      planLabel_.set_text(l10n.freePlan());
      planBar_.set_visible(plan.showBar);
      planBar_.set_fraction(plan.fill);
      planDetail_.set_text(plan.detail);
      renew_.set_visible(plan.renewable);
    }
  }

  // Account actions.
  setButtonText(topUp_, topUpLabel_, l10n.topUp());
  setButtonText(redeem_, redeemLabel_, l10n.redeemCode());
  setButtonText(freePlan_, freePlanLabel_, l10n.freePlanGet());
  // Offered only to a loaded account that is not active and holds no free plan yet. For example,
  // an expired account with a free plan hides it, since the plan row covers renewal.
  freePlan_.set_visible(me && me->status != SubscriptionStatus::active && !me->freePlan);

  // Settings.
  bool linked = me && me->hasRecoveryEmail;
  recoveryRow_.setIcon(linked ? "mark_email_read" : "warning",
                       linked ? scheme_.primary : scheme_.tertiary);
  recoveryRow_.setTitle(l10n.recoveryEmail());
  recoveryRow_.setSubtitle(linked ? l10n.recoveryEmailLinked() : l10n.recoveryEmailMissing());
  recoveryChevron_.set_visible(!linked);
  recoveryMenu_.set_visible(linked);
  // Linked, the row opens nothing itself and its menu offers change and remove. Unlinked, the row
  // leads to linking, and a menu left open from the linked look is closed.
  if (linked) {
    recoveryRow_.setAction(nullptr);
  } else {
    recoveryRow_.setAction([this] { services_.push("/app/email"); });
    recoveryPopup_.popdown();
  }
  setAccessibleName(recoveryMenu_, l10n.recoveryEmail());
  changeEmail_.set_label(l10n.change());
  removeEmail_.set_label(l10n.recoveryEmailRemove());

  devicesRow_.setTitle(l10n.devicesTitle());
  // The count needs both account data and device figures; otherwise the subtitle is cleared.
  if (me && me->devices)
    devicesRow_.setSubtitle(l10n.devicesCount(me->devices->count, me->devices->limit));
  else
    devicesRow_.setSubtitle(std::nullopt);

  splitRow_.setTitle(l10n.splitTunnel());
  splitRow_.setSubtitle(splitTunnelSubtitle(l10n, vpn.splitTunnelEnabled, vpn.splitTunnel));
  splitSwitch_.set_active(vpn.splitTunnelEnabled);
  setAccessibleName(splitSwitch_, l10n.splitTunnel());
  // Kept for the toggle handlers, which run between renders and use it to decide on a reconnect
  // hint.
  tunnelUp_ = vpn.up();

  blockRow_.setTitle(l10n.blockOutside());
  blockRow_.setSubtitle(l10n.blockOutsideSubtitle());
  blockSwitch_.set_active(vpn.blockOutside);
  setAccessibleName(blockSwitch_, l10n.blockOutside());
  lanRow_.setTitle(l10n.allowLan());
  lanRow_.setSubtitle(l10n.allowLanSubtitle());
  lanSwitch_.set_active(vpn.allowLan);
  setAccessibleName(lanSwitch_, l10n.allowLan());
  // What the block lets through means nothing while there is no block.
  lanRow_.set_sensitive(vpn.blockOutside);

  // Both startup switches follow the controller's state, so a change it refuses shows here on the
  // next render.
  const StartupState& startup = services_.startup.state();
  loginRow_.setTitle(l10n.launchAtLogin());
  loginRow_.setSubtitle(l10n.launchAtLoginSubtitle());
  loginSwitch_.set_active(startup.launchAtLogin);
  setAccessibleName(loginSwitch_, l10n.launchAtLogin());
  startRow_.setTitle(l10n.connectOnStart());
  startRow_.setSubtitle(l10n.connectOnStartSubtitle());
  startSwitch_.set_active(startup.connectOnStart);
  setAccessibleName(startSwitch_, l10n.connectOnStart());

  languageRow_.setTitle(l10n.language());
  languageRow_.setSubtitle(l10n.languageOverrideLabel(services_.locale.state().override));

  // About.
  aboutHeading_.set_text(l10n.about());
  channelRow_.setTitle(l10n.telegramChannel());
  channelRow_.setSubtitle(l10n.telegramChannelSubtitle());
  websiteRow_.setTitle(l10n.website());
  privacyRow_.setTitle(l10n.privacyPolicy());
  termsRow_.setTitle(l10n.termsOfService());
  // Until the provider has a version, the row stays hidden and its tile is not written.
  const std::optional<std::string>& version = services_.appVersion.value();
  versionRow_.set_visible(version.has_value());
  if (version) {
    versionTile_.set(l10n.version(), *version);
    // The row takes the focus (so the keyboard can reach it); it reads as its tile does.
    setAccessibleName(versionRow_, accessibleName(versionTile_));
  }

  // Leaving the account.
  setButtonText(signOut_, signOutLabel_, l10n.signOut());
  setButtonText(delete_, deleteLabel_, l10n.deleteAccount());
  // Both are greyed while either a sign-out or a deletion runs.
  signOut_.set_sensitive(!busy_);
  delete_.set_sensitive(!busy_);
  // Cleared last, after every switch has been written.
  syncing_ = false;
}

// With no overlay host above the screen, the message is dropped.
void AccountScreen::showMessage(const std::string& text) {
  if (auto* host = OverlayHost::of(*this)) host->showMessage(text);
}

// Without a stored number there is nothing to encode, and no dialog opens.
void AccountScreen::showQrDialog() {
  const auto& number = services_.session.state().accountNumber;
  if (!number) return;
  tasks_.spawn(
      [](AccountScreen* self, std::string digits) -> Task<void> {
        QrDialogContent content(self->l10n(), digits);
        std::string title = self->l10n().qrTitle();
        co_await presentDialog(*self, content, std::move(title));
        // The keyboard returns to the QR button after the dialog closes, however it closed.
        self->qr_.grab_focus();
      }(this, *number),
      "showing the account number as a QR code");
}

// Unlike the block switch, a split-tunnel change in either direction takes effect only after a
// reconnect while the tunnel is up.
void AccountScreen::onSplitTunnelToggled() {
  if (syncing_) return;
  bool on = splitSwitch_.get_active();
  // The preference is the controller's: it is stored even if this screen goes meanwhile.
  spawn(services_.vpn.setSplitTunnelEnabled(on), "storing the split-tunnel switch");
  if (tunnelUp_) {
    if (auto* host = OverlayHost::of(*this)) host->followMessage(l10n().reconnectToApply());
  }
}

void AccountScreen::onBlockOutsideToggled() {
  if (syncing_) return;
  bool on = blockSwitch_.get_active();
  spawn(services_.vpn.setBlockOutside(on), "storing the block on traffic outside the tunnel");
  // Turned off, the block ends at once; turned on, it arms with the next connection, since
  // sing-box must first be started marking its own packets.
  if (on && tunnelUp_) {
    if (auto* host = OverlayHost::of(*this)) host->followMessage(l10n().reconnectToApply());
  }
}

void AccountScreen::onAllowLanToggled() {
  if (syncing_) return;
  // An armed block takes the change at once: nothing to reconnect for.
  spawn(services_.vpn.setAllowLan(lanSwitch_.get_active()), "storing the local network choice");
}

void AccountScreen::onLaunchAtLoginToggled() {
  if (syncing_) return;
  // A refused entry turns the switch back off through the controller's state.
  spawn(services_.startup.setLaunchAtLogin(loginSwitch_.get_active()),
        "storing the launch at login choice");
}

void AccountScreen::onConnectOnStartToggled() {
  if (syncing_) return;
  spawn(services_.startup.setConnectOnStart(startSwitch_.get_active()),
        "storing the connect on start choice");
}

// The failure text is chosen by the caller through a member pointer and is read only after the
// opener answers false, in the language current then.
Task<void> AccountScreen::openLink(std::string uri,
                                   std::string (AppLocalizations::*failure)() const) {
  bool opened = false;
  try {
    opened = co_await services_.urlOpener->open(std::move(uri));
  } catch (...) {
    // An opener that fails instead of answering gets no message.
    logSwallowed("opening a link");
    co_return;
  }
  if (!opened) showMessage((l10n().*failure)());
}

Task<void> AccountScreen::chooseLanguage() {
  std::optional<LanguageDialogContent::Choice> chosen;
  // chosen and content live in the coroutine frame across the co_await, so the click handlers may
  // hold them by reference while the dialog is up.
  LanguageDialogContent content(l10n(), services_.locale.state().override, nullptr);
  for (int i = 0; i < LanguageDialogContent::kOptions; ++i) {
    content.option(i).signal_clicked().connect([&chosen, &content, i] {
      chosen = LanguageDialogContent::choiceAt(i);
      closeDialog(content);
    });
  }
  std::string title = l10n().language();
  co_await presentDialog(*this, content, std::move(title));
  // The keyboard returns to the language row whether or not a language was picked.
  languageRow_.grab_focus();
  // Closing the dialog without a pick leaves chosen empty and changes nothing.
  if (!chosen) co_return;
  // The choice applies at once; storing it finishes even if this screen goes.
  spawn(services_.locale.set(*chosen), "storing the language choice");
}

Task<void> AccountScreen::confirmUnlink() {
  const AppLocalizations& l10n = this->l10n();
  // Options as a named value: GCC 12 destroys braced temporaries of a co_await twice.
  ConfirmDialogOptions options{l10n.recoveryEmailRemoveTitle(), l10n.recoveryEmailRemoveBody(),
                               l10n.cancel(), l10n.recoveryEmailRemove(), false};
  bool yes = co_await confirmDialog(*this, std::move(options));
  if (!yes) co_return;
  // The refreshed account turns the row back to its not-linked look; failures show nothing.
  spawn(services_.session.unlinkEmail(), "removing the recovery e-mail");
}

Task<void> AccountScreen::confirmSignOut() {
  // Checked before the dialog and again after it, since a sign-out or a deletion may have started
  // while the dialog was open.
  if (busy_) co_return;
  const AppLocalizations& l10n = this->l10n();
  ConfirmDialogOptions options{l10n.signOutTitle(), l10n.signOutBody(), l10n.cancel(),
                               l10n.signOut(), false};
  bool yes = co_await confirmDialog(*this, std::move(options));
  if (!yes || busy_) co_return;
  busy_ = true;
  // This render greys both buttons for the length of the call.
  render();
  try {
    // The session change then takes the user out of the shell.
    co_await services_.session.signOut();
  } catch (...) {
    logSwallowed("signing out");
  }
  // Cleared on success and on failure alike; a failed sign-out is only logged, with no message.
  busy_ = false;
  render();
}

Task<void> AccountScreen::confirmDelete() {
  if (busy_) co_return;
  const AppLocalizations& l10n = this->l10n();
  ConfirmDialogOptions options{l10n.deleteAccountTitle(), l10n.deleteAccountBody(), l10n.cancel(),
                               l10n.deleteForever(), true};
  bool yes = co_await confirmDialog(*this, std::move(options));
  if (!yes || busy_) co_return;
  busy_ = true;
  render();
  // The failure message waits until busy_ is cleared and the screen re-rendered, and takes its
  // text in the language current then.
  bool failed = false;
  try {
    co_await services_.session.deleteAccount();
  } catch (...) {
    logSwallowed("deleting the account");
    failed = true;
  }
  busy_ = false;
  render();
  if (failed) showMessage(this->l10n().errorGeneric());
}

}  // namespace kivaro
