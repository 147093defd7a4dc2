/*
 * Builds the server choice tab. ServerCard is a toggle button that paints its own rounded
 * background and fades it between the plain and the selected look over kFadeUs, using a Tween
 * driven by a FrameTicker. ServersScreen puts an automatic card above one card per server from the
 * query. It rebuilds the cards only when the ids, cities or countries change, and on every state
 * change it marks the card that matches the tunnel controller's chosen server. Taps reach the
 * controller through choose(), and syncing_ keeps the marking done by render() from counting as
 * taps.
 */
#include "screens/servers.h"

#include <cmath>

#include "core/async/spawn.h"
#include "splash/easing.h"
#include "widgets/drawing.h"

namespace kivaro {

namespace {
constexpr double kSelectedOpacity = 0.12;
constexpr const char* kGlobe = "\U0001F310";
}  // namespace

// ---- Card ----------------------------------------------------------------------------------

ServerCard::ServerCard(const ColorScheme& scheme, std::string symbol, std::string title,
                       std::string subtitle)
    : scheme_(scheme),
      mark_("radio_button_unchecked", 24),
      ticker_(*this, [this](int64_t now) { frame(now); }) {
  get_style_context()->add_class("server-card");
  set_relief(Gtk::RELIEF_NONE);
  set_app_paintable(true);
  set_hexpand(true);

  symbol_.set_text(symbol);
  symbol_.get_style_context()->add_class("server-symbol");
  symbol_.set_size_request(36, -1);
  title_.set_text(title);
  title_.set_xalign(0);
  title_.set_ellipsize(Pango::ELLIPSIZE_END);
  title_.get_style_context()->add_class("title-medium");
  semibold(title_);
  subtitle_.set_text(subtitle);
  subtitle_.set_xalign(0);
  subtitle_.get_style_context()->add_class("body-medium");
  subtitle_.get_style_context()->add_class("muted");
  // Kept out of show_all, so an empty subtitle stays hidden.
  subtitle_.set_no_show_all(true);
  subtitle_.set_visible(!subtitle.empty());
  texts_.set_valign(Gtk::ALIGN_CENTER);
  texts_.pack_start(title_, Gtk::PACK_SHRINK);
  texts_.pack_start(subtitle_, Gtk::PACK_SHRINK);
  mark_.set_valign(Gtk::ALIGN_CENTER);
  mark_.setColor(scheme_.outline);

  row_.pack_start(symbol_, Gtk::PACK_SHRINK);
  row_.pack_start(texts_, Gtk::PACK_EXPAND_WIDGET);
  row_.pack_end(mark_, Gtk::PACK_SHRINK);
  add(row_);
  row_.show_all();
  updateAccessibleName();
}

void ServerCard::setTitle(const std::string& title) {
  title_.set_text(title);
  updateAccessibleName();
}

void ServerCard::updateAccessibleName() {
  std::string name = title_.get_text();
  if (!subtitle_.get_text().empty()) name += ", " + subtitle_.get_text();
  setAccessibleName(*this, name);
}

void ServerCard::setSelected(bool selected) {
  // The active state and the mark are set on every call, even with no change, so a click that
  // flipped the toggle is brought back to the given state.
  set_active(selected);
  mark_.setName(selected ? "check_circle-fill" : "radio_button_unchecked");
  mark_.setColor(selected ? scheme_.primary : scheme_.outline);
  if (selected == selected_) return;
  selected_ = selected;
  // The fade starts at the next frame; until the card is on screen it simply jumps.
  if (get_mapped()) {
    // Retargets from the current amount, so reversing mid-fade goes on from where the background
    // is.
    tween_.retarget(amount_, selected ? 1.0 : 0.0, kFadeUs);
    ticker_.start();
  } else {
    tween_.active = false;
    // An unmapped card gets no frames, so the end value is set directly.
    amount_ = selected ? 1.0 : 0.0;
  }
  queue_draw();
}

void ServerCard::frame(int64_t nowUs) {
  if (!tween_.active) {
    ticker_.stop();
    return;
  }
  double p = tween_.progress(nowUs);
  amount_ = tween_.from + (tween_.to - tween_.from) * easeInOut(p);
  // Checked again after progress(): once the tween is no longer active, the ticker stops, and this
  // frame has already set the final amount.
  if (!tween_.active) ticker_.stop();
  queue_draw();
}

bool ServerCard::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  double w = get_allocated_width(), h = get_allocated_height();
  roundedRect(cr, 0, 0, w, h, 16, 16);
  // The plain background fades out as the tint fades in. At amount 0.5 the base has alpha 0.5 and
  // the tint 0.06. fill_preserve keeps the rounded path for the second fill.
  Rgba base = toRgba(scheme_.surfaceContainerLow, 1.0 - amount_);
  cr->set_source_rgba(base.r, base.g, base.b, base.a);
  cr->fill_preserve();
  Rgba tint = toRgba(scheme_.primary, kSelectedOpacity * amount_);
  cr->set_source_rgba(tint.r, tint.g, tint.b, tint.a);
  cr->fill();
  // The button's own drawing comes last, placing the row on top of the painted background.
  return Gtk::ToggleButton::on_draw(cr);
}

// ---- Screen --------------------------------------------------------------------------------

ServersScreen::ServersScreen(ServersQuery& servers, VpnNotifier& vpn,
                             StateHolder<LocaleState>& locale, const ColorScheme& scheme)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      servers_(servers),
      vpn_(vpn),
      locale_(locale),
      scheme_(scheme) {
  get_style_context()->add_class("servers-screen");
  title_.get_style_context()->add_class("title-large");
  title_.set_margin_top(24);
  title_.set_margin_bottom(16);
  title_.set_halign(Gtk::ALIGN_CENTER);
  pack_start(title_, Gtk::PACK_SHRINK);

  // The automatic card keeps empty texts until render() sets its localized title; with no
  // subtitle, that label stays hidden.
  automatic_ = std::make_unique<ServerCard>(scheme_, kGlobe, "", "");
  automatic_->signal_toggled().connect([this] {
    // nullopt stands for the automatic choice.
    if (!syncing_) choose(std::nullopt);
  });
  views_.column().pack_start(*automatic_, Gtk::PACK_SHRINK);
  pack_start(views_, Gtk::PACK_EXPAND_WIDGET);
  show_all();

  serversSub_ = servers_.listen([this](const QueryState<std::vector<ServerInfo>>&) { render(); });
  vpnSub_ = vpn_.listen([this](const VpnUiState&) { render(); });
  localeSub_ = locale_.listen([this](const LocaleState&) { render(); });
  render();
  // Fetches after subscribing, so the result reaches render().
  servers_.fetch();
}

ServersScreen::~ServersScreen() = default;

void ServersScreen::rebuildCards(const std::vector<ServerInfo>& servers) {
  for (ServerCard* card : cards_) views_.column().remove(*card);
  cards_.clear();
  for (const ServerInfo& server : servers) {
    auto* card =
        Gtk::make_managed<ServerCard>(scheme_, server.flagEmoji(), server.city, server.country);
    // Each card captures its own server by value, so a tap still names that server after the list
    // changes.
    card->signal_toggled().connect([this, server] {
      if (!syncing_) choose(server);
    });
    views_.column().pack_start(*card, Gtk::PACK_SHRINK);
    card->show();
    cards_.push_back(card);
  }
  // Kept in step with cards_: index i of both describes the same server.
  shownServers_ = servers;
}

void ServersScreen::render() {
  const AppLocalizations& l10n = locale_.state().localizations();
  title_.set_text(l10n.tabServers());
  views_.retryButton().setText(l10n.retry());
  automatic_->setTitle(l10n.serverAutomatic());

  const auto& query = servers_.state();
  if (query.value) {
    const auto& servers = *query.value;
    bool same = servers.size() == shownServers_.size();
    for (size_t i = 0; same && i < servers.size(); ++i) {
      same = servers[i].id == shownServers_[i].id && servers[i].city == shownServers_[i].city &&
             servers[i].country == shownServers_[i].country;
    }
    // An unchanged list keeps its cards, and with them any running fades.
    if (!same) rebuildCards(servers);
  }
  views_.show(query);

  // A chosen server the list no longer has leaves every card unmarked.
  const std::optional<ServerInfo>& chosen = vpn_.state().server;
  // setSelected sets the toggle's active state, which emits toggled; syncing_ makes those handlers
  // skip choose().
  syncing_ = true;
  automatic_->setSelected(!chosen.has_value());
  for (size_t i = 0; i < cards_.size(); ++i)
    cards_[i]->setSelected(chosen && chosen->id == shownServers_[i].id);
  syncing_ = false;
}

void ServersScreen::choose(std::optional<ServerInfo> server) {
  // The choice must be stored even if the screen goes meanwhile: the controller finishes it.
  spawn(vpn_.selectServer(std::move(server)), "saving the server choice");
  // Re-mark at once, also when the card tapped was already the chosen one.
  render();
}

}  // namespace kivaro
