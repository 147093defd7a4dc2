#include "screens/split_tunnel.h"

#include <glibmm/main.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <unordered_set>

#include "core/async/spawn.h"
#include "vpn/split_tunnel.h"
#include "widgets/entry_hint.h"
#include "widgets/form_controls.h"
#include "widgets/symbol_icon.h"

namespace kivaro {

namespace {
void localCss(Gtk::Widget& widget, const std::string& css) {
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(css);
  widget.get_style_context()->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
}

// Rows taken off the list are destroyed on a later turn of the loop: the row may be the one
// whose button, key or drag removed it.
void destroyLater(std::unique_ptr<DomainRow> row) {
  std::shared_ptr<DomainRow> held(row.release());
  Glib::signal_idle().connect_once([held] {});
}
}  // namespace

// ---- Row -----------------------------------------------------------------------------------

DomainRow::DomainRow(SplitTunnelScreen& screen, const ColorScheme& scheme, std::string domain)
    : screen_(screen),
      domain_(std::move(domain)),
      swipe_(scheme, [this] { screen_.remove(domain_); }) {
  get_style_context()->add_class("domain-row");
  set_activatable(false);
  set_selectable(false);
  title_.set_text(domain_);
  title_.set_xalign(0);
  title_.set_hexpand(true);
  title_.set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
  title_.get_style_context()->add_class("body-medium");
  // The list's theme colour does not follow the app's dark surface; the title says its own.
  localCss(title_, "label { color: " + cssColor(scheme.onSurface) +
                       "; }\nlabel:disabled { color: " + cssColor(scheme.onSurface, 0.38) + "; }");
  auto* icon = Gtk::make_managed<SymbolIcon>("delete", 20);
  icon->setColor(scheme.onSurfaceVariant);
  delete_.add(*icon);
  delete_.set_relief(Gtk::RELIEF_NONE);
  delete_.set_valign(Gtk::ALIGN_CENTER);
  switch_.set_valign(Gtk::ALIGN_CENTER);
  content_.set_margin_start(16);
  content_.set_margin_end(16);
  content_.set_margin_top(6);
  content_.set_margin_bottom(6);
  content_.pack_start(title_, Gtk::PACK_EXPAND_WIDGET);
  content_.pack_start(delete_, Gtk::PACK_SHRINK);
  content_.pack_start(switch_, Gtk::PACK_SHRINK);
  swipe_.add(content_);
  add(swipe_);
  show_all();

  delete_.signal_clicked().connect([this] { screen_.remove(domain_); });
  switch_.property_active().signal_changed().connect([this] {
    if (!syncing_) screen_.setEntryEnabled(domain_, switch_.get_active());
  });
  get_accessible()->set_name(domain_);
}

void DomainRow::update(bool enabled, bool splitOn, const AppLocalizations& l10n) {
  if (shownEnabled_ == int(enabled) && shownSplitOn_ == int(splitOn) && shownL10n_ == &l10n) return;
  syncing_ = true;
  switch_.set_active(enabled);
  syncing_ = false;
  // Off: the row reads as disabled, but the delete button and the swipe stay usable.
  title_.set_sensitive(splitOn);
  switch_.set_sensitive(splitOn);
  if (&l10n != shownL10n_) {
    delete_.set_tooltip_text(l10n.deleteDomain());
    setAccessibleName(delete_, l10n.deleteDomain());
    switch_.get_accessible()->set_name(domain_);
  }
  shownEnabled_ = enabled;
  shownSplitOn_ = splitOn;
  shownL10n_ = &l10n;
}

bool DomainRow::on_key_press_event(GdkEventKey* event) {
  if (event->keyval == GDK_KEY_Delete || event->keyval == GDK_KEY_KP_Delete) {
    screen_.remove(domain_);
    return true;
  }
  return Gtk::ListBoxRow::on_key_press_event(event);
}

// ---- Screen --------------------------------------------------------------------------------

SplitTunnelScreen::SplitTunnelScreen(VpnNotifier& vpn, StateHolder<LocaleState>& locale,
                                     const ColorScheme& scheme, OverlayHost& messages)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      vpn_(vpn),
      locale_(locale),
      scheme_(scheme),
      messages_(messages) {
  get_style_context()->add_class("split-tunnel");
  column_.set_halign(Gtk::ALIGN_CENTER);
  column_.set_size_request(600, -1);
  column_.set_margin_start(24);
  column_.set_margin_end(24);
  column_.set_margin_bottom(16);

  // The title sits in the page itself, under the top bar's back control.
  title_.get_style_context()->add_class("title-large");
  title_.set_xalign(0);
  title_.set_margin_bottom(16);

  card_.get_style_context()->add_class("card");
  switchLabel_.set_xalign(0);
  switchLabel_.set_hexpand(true);
  localCss(switchLabel_, "label { font-size: 16px; font-weight: 600; }");
  master_.set_valign(Gtk::ALIGN_CENTER);
  card_.set_border_width(16);
  card_.pack_start(switchLabel_, Gtk::PACK_EXPAND_WIDGET);
  card_.pack_start(master_, Gtk::PACK_SHRINK);

  note_.get_style_context()->add_class("body-small");
  note_.get_style_context()->add_class("muted");
  note_.set_line_wrap(true);
  note_.set_xalign(0);
  note_.set_max_width_chars(80);
  note_.set_margin_top(10);
  note_.set_margin_start(4);

  field_.set_hexpand(true);
  keepHintWhileFocused(field_);
  field_.set_input_purpose(Gtk::INPUT_PURPOSE_URL);
  field_.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_NO_EMOJI);
  localCss(field_, "entry { min-height: 40px; }");
  auto* plus = Gtk::make_managed<SymbolIcon>("add", 24);
  plus->setColor(scheme.onSecondaryContainer);
  add_.add(*plus);
  add_.set_valign(Gtk::ALIGN_CENTER);
  add_.set_size_request(44, 44);
  localCss(add_,
           "button { border-radius: 22px; border: none; background-color: " +
               cssColor(scheme.secondaryContainer) + "; }\nbutton:hover { background-color: " +
               cssColor(mix(scheme.secondaryContainer, scheme.onSecondaryContainer, 0.08)) + "; }");
  inputRow_.set_margin_top(16);
  inputRow_.pack_start(field_, Gtk::PACK_EXPAND_WIDGET);
  inputRow_.pack_start(add_, Gtk::PACK_SHRINK);
  styleFieldError(error_);
  error_.set_xalign(0);
  error_.set_margin_start(4);

  empty_.get_style_context()->add_class("body-medium");
  empty_.get_style_context()->add_class("muted");
  empty_.set_line_wrap(true);
  empty_.set_justify(Gtk::JUSTIFY_CENTER);
  empty_.set_max_width_chars(48);
  empty_.set_valign(Gtk::ALIGN_CENTER);
  list_.set_selection_mode(Gtk::SELECTION_NONE);
  localCss(list_, "list { background-color: transparent; }");
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.add(list_);
  views_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  views_.set_vexpand(true);
  views_.set_margin_top(12);
  views_.add(empty_, "empty");
  views_.add(scroll_, "list");

  column_.pack_start(title_, Gtk::PACK_SHRINK);
  column_.pack_start(card_, Gtk::PACK_SHRINK);
  column_.pack_start(note_, Gtk::PACK_SHRINK);
  column_.pack_start(inputRow_, Gtk::PACK_SHRINK);
  column_.pack_start(error_, Gtk::PACK_SHRINK);
  column_.pack_start(views_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(column_, Gtk::PACK_EXPAND_WIDGET);

  field_.signal_activate().connect([this] { add(); });
  add_.signal_clicked().connect([this] { add(); });
  master_.property_active().signal_changed().connect([this] {
    if (syncing_) return;
    spawn(vpn_.setSplitTunnelEnabled(master_.get_active()));
    reconnectHint();
  });

  show_all();
  vpnSub_ = vpn_.listen([this](const VpnUiState&) { render(); });
  localeSub_ = locale_.listen([this](const LocaleState&) { render(); });
  render();
  signal_map().connect([this] { field_.grab_focus(); });
}

SplitTunnelScreen::~SplitTunnelScreen() {
  vpnSub_.reset();
  localeSub_.reset();
  for (auto* row : order_) list_.remove(*row);
}

DomainRow* SplitTunnelScreen::row(const std::string& domain) {
  auto it = rows_.find(domain);
  return it == rows_.end() ? nullptr : it->second.get();
}

void SplitTunnelScreen::render() {
  const AppLocalizations& l10n = locale_.state().localizations();
  const VpnUiState& vpn = vpn_.state();
  title_.set_text(l10n.splitTunnel());
  switchLabel_.set_text(l10n.splitTunnelUse());
  master_.get_accessible()->set_name(l10n.splitTunnelUse());
  syncing_ = true;
  master_.set_active(vpn.splitTunnelEnabled);
  syncing_ = false;
  note_.set_text(l10n.splitTunnelNote());
  field_.set_placeholder_text(l10n.splitTunnelHint());
  setAccessibleName(field_, l10n.splitTunnelHint());
  add_.set_tooltip_text(l10n.add());
  setAccessibleName(add_, l10n.add());
  error_.set_text(invalid_ ? l10n.splitTunnelInvalid() : "");
  error_.set_visible(invalid_);
  empty_.set_text(l10n.splitTunnelEmpty());
  syncRows(vpn, l10n);
  views_.set_visible_child(order_.empty() ? "empty" : "list");
}

// Brings the rows in line with the list: rows of domains that went are dropped, rows that moved
// are moved, new domains get a row; everything else is left as it is.
void SplitTunnelScreen::syncRows(const VpnUiState& vpn, const AppLocalizations& l10n) {
  std::unordered_set<std::string> wanted;
  wanted.reserve(vpn.splitTunnel.size());
  for (const auto& e : vpn.splitTunnel) wanted.insert(e.domain);
  if (order_.size() > wanted.size() || std::any_of(order_.begin(), order_.end(), [&](auto* r) {
        return !wanted.count(r->domain());
      })) {
    std::erase_if(order_, [&](DomainRow* r) {
      if (wanted.count(r->domain())) return false;
      list_.remove(*r);
      auto it = rows_.find(r->domain());
      destroyLater(std::move(it->second));
      rows_.erase(it);
      return true;
    });
  }
  size_t pos = 0;
  std::unordered_set<std::string> placed;
  for (const auto& entry : vpn.splitTunnel) {
    // A domain listed twice is shown once, where it first appears.
    if (!placed.insert(entry.domain).second) continue;
    DomainRow* row = nullptr;
    if (pos < order_.size() && order_[pos]->domain() == entry.domain) {
      row = order_[pos];
    } else if (auto it = rows_.find(entry.domain); it != rows_.end()) {
      row = it->second.get();
      order_.erase(std::find(order_.begin(), order_.end(), row));
      list_.remove(*row);
      list_.insert(*row, int(pos));
      order_.insert(order_.begin() + long(pos), row);
    } else {
      auto fresh = std::make_unique<DomainRow>(*this, scheme_, entry.domain);
      row = fresh.get();
      rows_.emplace(entry.domain, std::move(fresh));
      list_.insert(*row, int(pos));
      order_.insert(order_.begin() + long(pos), row);
    }
    row->update(entry.enabled, vpn.splitTunnelEnabled, l10n);
    ++pos;
  }
}

void SplitTunnelScreen::add() {
  std::optional<std::string> domain = normalizeSplitTunnelDomain(field_.get_text().raw());
  if (!domain) {
    // The text stays, so it can be corrected; only a successful Add clears the flag.
    invalid_ = true;
    render();
    return;
  }
  invalid_ = false;
  field_.set_text("");
  spawn(vpn_.addSplitTunnelDomain(*domain));
  render();
  reconnectHint();
}

void SplitTunnelScreen::remove(const std::string& domain) {
  const auto& list = vpn_.state().splitTunnel;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const SplitTunnelEntry& e) { return e.domain == domain; });
  if (it == list.end()) return;
  SplitTunnelEntry entry = *it;
  int64_t index = it - list.begin();
  // The keyboard stays in the list: on the row that takes the removed one's place.
  DomainRow* gone = row(domain);
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  Gtk::Widget* focus = window ? window->get_focus() : nullptr;
  bool hadFocus = gone && focus && (focus == gone || focus->is_ancestor(*gone));
  spawn(vpn_.removeSplitTunnelDomain(domain));
  const AppLocalizations& l10n = locale_.state().localizations();
  messages_.showStickyMessage(l10n.domainRemoved(), l10n.undo(), [vpn = &vpn_, entry, index] {
    spawn(vpn->restoreSplitTunnelEntry(entry, index));
  });
  if (hadFocus) {
    if (!order_.empty())
      order_[std::min(size_t(index), order_.size() - 1)]->grab_focus();
    else
      field_.grab_focus();
  }
}

void SplitTunnelScreen::setEntryEnabled(const std::string& domain, bool enabled) {
  if (!vpn_.state().splitTunnelEnabled) return;
  spawn(vpn_.setSplitTunnelDomain(domain, enabled));
  reconnectHint();
}

void SplitTunnelScreen::reconnectHint() {
  if (!vpn_.state().up()) return;
  messages_.showMessage(locale_.state().localizations().reconnectToApply());
}

}  // namespace kivaro
