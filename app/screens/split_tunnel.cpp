/*
 * Builds the split-tunnel page: a master switch, a field with a + button for adding domains, and a
 * list that holds DomainRow widgets only near the view. render() reads the VPN and locale state,
 * copies the list into shown_ without duplicate domains, and calls placeRows. placeRows asks
 * rowsToBuild for the range of entries to build and pads the rest of the list's height with blank
 * boxes. syncRows brings rows_ (which owns the rows, by domain) and order_ (list order) in line
 * with that range. It reuses existing rows and destroys dropped rows on a later idle turn. Edits
 * go to the VpnNotifier through spawn, rows call back into remove and setEntryEnabled, and
 * keyboard focus is carried across rebuilds.
 */
#include "screens/split_tunnel.h"

#include <glibmm/main.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "core/async/spawn.h"
#include "vpn/split_tunnel.h"
#include "widgets/drawing.h"
#include "widgets/entry_hint.h"
#include "widgets/form_controls.h"
#include "widgets/symbol_icon.h"

namespace kivaro {

namespace {
// Before the first layout: a row's height and the view's, close enough to build the first rows.
constexpr double kRowHeightGuess = 48;
// Used as the page height while the adjustment still reports a page size of 0.
constexpr double kPageGuess = 720;

Glib::RefPtr<Gtk::CssProvider> cssOf(const std::string& css) {
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(css);
  return provider;
}

void localSheet(Gtk::Widget& widget, const Glib::RefPtr<Gtk::CssProvider>& provider) {
  // One step above application priority, so this widget's own sheet ranks above providers added at
  // application priority.
  widget.get_style_context()->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
}

void localSheet(Gtk::Widget& widget, const std::string& css) {
  localSheet(widget, cssOf(css));
}

// Rows taken off the list are destroyed on a later turn of the loop: the row may be the one
// whose button, key or drag removed it.
void destroyLater(std::unique_ptr<DomainRow> row) {
  // The idle lambda's copy of the shared_ptr becomes the row's only owner; the one-shot handler
  // runs on a later idle turn and is then dropped, and the row is destroyed with it, after the
  // current handler has returned.
  std::shared_ptr<DomainRow> held(row.release());
  Glib::signal_idle().connect_once([held] {});
}
}  // namespace

// ---- Row -----------------------------------------------------------------------------------

DomainRow::DomainRow(SplitTunnelScreen& screen, const ColorScheme& scheme,
                     const Glib::RefPtr<Gtk::CssProvider>& titleStyle, std::string domain)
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
  // The same provider is shared by every row's title instead of parsing CSS per row.
  localSheet(title_, titleStyle);
  auto* icon = Gtk::make_managed<SymbolIcon>("delete", 20);
  icon->setColor(scheme.onSurfaceVariant);
  delete_.add(*icon);
  delete_.set_relief(Gtk::RELIEF_NONE);
  delete_.set_valign(Gtk::ALIGN_CENTER);
  switch_.set_valign(Gtk::ALIGN_CENTER);
  setMargins(content_, {.top = 6, .bottom = 6, .start = 16, .end = 16});
  content_.pack_start(title_, Gtk::PACK_EXPAND_WIDGET);
  content_.pack_start(delete_, Gtk::PACK_SHRINK);
  content_.pack_start(switch_, Gtk::PACK_SHRINK);
  swipe_.add(content_);
  add(swipe_);
  show_all();

  // The button, the swipe and the Delete key all end in screen_.remove. It looks the domain up in
  // the controller's list again and does nothing if the domain is already gone.
  delete_.signal_clicked().connect([this] { screen_.remove(domain_); });
  switch_.property_active().signal_changed().connect([this] {
    // syncing_ is true while update() moves the switch, so only a user's flip reaches
    // setEntryEnabled.
    if (!syncing_) screen_.setEntryEnabled(domain_, switch_.get_active());
  });
  get_accessible()->set_name(domain_);
}

void DomainRow::update(bool enabled, bool splitOn, const AppLocalizations& l10n) {
  // Skips rows whose shown state would not change. The initial -1 never equals int(bool), so the
  // first call always applies. Locales are compared by address.
  if (shownEnabled_ == int(enabled) && shownSplitOn_ == int(splitOn) && shownL10n_ == &l10n) return;
  syncing_ = true;
  switch_.set_active(enabled);
  syncing_ = false;
  // Off: the row reads as disabled, but the delete button and the swipe stay usable.
  title_.set_sensitive(splitOn);
  switch_.set_sensitive(splitOn);
  // Tooltip and accessible names are rewritten only when a different localisations object arrives.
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
  // Both Delete keys remove the row and stop the event; any other key goes to the ListBoxRow
  // default.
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
      messages_(messages),
      // The list's theme colour does not follow the app's dark surface; the title says its own.
      titleStyle_(cssOf("label { color: " + cssColor(scheme.onSurface) +
                        "; }\nlabel:disabled { color: " + cssColor(scheme.onSurface, 0.38) +
                        "; }")),
      rowHeight_(kRowHeightGuess) {
  get_style_context()->add_class("split-tunnel");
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
  localSheet(switchLabel_, "label { font-size: 16px; font-weight: 600; }");
  master_.set_valign(Gtk::ALIGN_CENTER);
  // The padding of the settings rows: a box's border width would be ignored.
  switchLabel_.set_margin_start(20);
  switchLabel_.set_margin_top(12);
  switchLabel_.set_margin_bottom(12);
  setMargins(master_, {.top = 12, .bottom = 12, .start = 16, .end = 16});
  card_.set_size_request(-1, 56);
  card_.pack_start(switchLabel_, Gtk::PACK_EXPAND_WIDGET);
  card_.pack_start(master_, Gtk::PACK_SHRINK);

  note_.get_style_context()->add_class("body-small");
  note_.get_style_context()->add_class("muted");
  note_.set_line_wrap(true);
  note_.set_xalign(0);
  note_.set_margin_top(10);
  note_.set_margin_start(4);

  field_.set_hexpand(true);
  keepHintWhileFocused(field_);
  field_.set_input_purpose(Gtk::INPUT_PURPOSE_URL);
  field_.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_NO_EMOJI);
  localSheet(field_, "entry { min-height: 40px; }");
  auto* plus = Gtk::make_managed<SymbolIcon>("add", 24);
  plus->setColor(scheme.onSecondaryContainer);
  add_.add(*plus);
  add_.set_valign(Gtk::ALIGN_CENTER);
  add_.set_size_request(44, 44);
  localSheet(add_, "button { border-radius: 22px; border: none; background-color: " +
                       cssColor(scheme.secondaryContainer) +
                       "; }\nbutton:hover { background-color: " +
                       cssColor(mix(scheme.secondaryContainer, scheme.onSecondaryContainer, 0.08)) +
                       "; }");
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
  localSheet(list_, "list { background-color: transparent; }");
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  // above_ and below_ stand in for unbuilt entries before and after the built rows, so the
  // scroller's range covers the whole list.
  rowsColumn_.pack_start(above_, Gtk::PACK_SHRINK);
  rowsColumn_.pack_start(list_, Gtk::PACK_SHRINK);
  rowsColumn_.pack_start(below_, Gtk::PACK_SHRINK);
  scroll_.add(rowsColumn_);
  // The view follows the keyboard by the row's place in the list (`showRow`): a row that has
  // just been built has no position yet for the viewport to scroll to.
  if (auto* viewport = dynamic_cast<Gtk::Container*>(scroll_.get_child()))
    gtk_container_set_focus_vadjustment(viewport->gobj(), nullptr);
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
    // syncing_ keeps render()'s own set_active from writing back. After saving, the reconnect hint
    // may show.
    spawn(vpn_.setSplitTunnelEnabled(master_.get_active()), "saving the split-tunnel switch");
    reconnectHint();
  });

  // Scrolling or resizing builds the rows that come into view before the frame is drawn.
  auto adjustment = scroll_.get_vadjustment();
  // value_changed fires on scrolling and changed fires when the page size or range changes; both
  // coalesce into one placement per frame.
  adjustment->signal_value_changed().connect([this] { placeRowsNextFrame(); });
  adjustment->signal_changed().connect([this] { placeRowsNextFrame(); });
  list_.signal_size_allocate().connect([this](Gtk::Allocation& allocation) {
    if (order_.empty()) return;
    // The list holds only built rows, so its height over their count is one row's height; 480 px
    // for 10 rows gives 48. Differences under half a pixel are ignored so that re-measuring does
    // not keep re-placing rows.
    double measured = double(allocation.get_height()) / double(order_.size());
    if (std::abs(measured - rowHeight_) < 0.5) return;
    rowHeight_ = measured;
    placeRowsNextFrame();
  });
  list_.signal_set_focus_child().connect([this](Gtk::Widget* child) {
    auto it = std::find(order_.begin(), order_.end(), child);
    // Converts the child's slot in order_ into its index in the whole list.
    if (child && it != order_.end()) showRow(built_.first + size_t(it - order_.begin()));
  });
  // Connected before the default handler (false), so arrow and page keys are taken before the
  // ListBox's own navigation.
  list_.signal_key_press_event().connect([this](GdkEventKey* e) { return onListKey(e); }, false);

  show_all();
  vpnSub_ = vpn_.listen([this](const VpnUiState&) { render(); });
  localeSub_ = locale_.listen([this](const LocaleState&) { render(); });
  render();
  // Each time the page is mapped, the keyboard goes to the domain field.
  signal_map().connect([this] { field_.grab_focus(); });
}

SplitTunnelScreen::~SplitTunnelScreen() {
  // Dropping the subscriptions first keeps state changes from calling render() while members are
  // being destroyed.
  vpnSub_.reset();
  localeSub_.reset();
  // Once GTK has destroyed the widget, the callback went with it.
  if (tick_ && gobj()) remove_tick_callback(tick_);
  // rows_ owns the rows, not the list, so each built row is taken out of the list first.
  for (auto* row : order_) list_.remove(*row);
}

DomainRow* SplitTunnelScreen::row(const std::string& domain) {
  auto it = rows_.find(domain);
  return it == rows_.end() ? nullptr : it->second.get();
}

DomainRow& SplitTunnelScreen::rowAt(size_t index) {
  // index counts the whole list, and only built entries resolve: with built_ = [40,70), index 45
  // is order_[5] and index 80 throws.
  if (index < built_.first || index - built_.first >= order_.size())
    throw std::out_of_range("split-tunnel row " + std::to_string(index) + " is not built");
  return *order_[index - built_.first];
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
  // A domain listed twice is shown once, where it first appears.
  shown_.clear();
  shown_.reserve(vpn.splitTunnel.size());
  std::unordered_set<std::string> seen;
  seen.reserve(vpn.splitTunnel.size());
  for (const auto& entry : vpn.splitTunnel)
    if (seen.insert(entry.domain).second) shown_.push_back(entry);
  // true forces syncRows even when the range is unchanged, because the entries inside it may have
  // changed.
  placeRows(true);
  views_.set_visible_child(shown_.empty() ? "empty" : "list");
}

void SplitTunnelScreen::placeRowsNextFrame() {
  // At most one tick callback is pending; any further requests before the next frame share it.
  if (tick_) return;
  tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
    // Cleared before placing rows so placeRows can ask for another frame; returning false removes
    // the callback.
    tick_ = 0;
    placeRows(false);
    return false;
  });
}

void SplitTunnelScreen::placeRows(bool listChanged) {
  auto adjustment = scroll_.get_vadjustment();
  double top = adjustment->get_value();
  // Before the first allocation the page size is 0, so the guess stands in.
  double page = adjustment->get_page_size() > 0 ? adjustment->get_page_size() : kPageGuess;
  RowRange range = rowsToBuild(shown_.size(), rowHeight_, top, page, built_);
  if (listChanged || range != built_) {
    auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
    // The focused row's whole-list index is taken before syncRows, which may remove that row.
    Gtk::Widget* focus = window ? window->get_focus() : nullptr;
    auto focused = std::find_if(order_.begin(), order_.end(), [&](DomainRow* r) {
      return focus && (focus == r || focus->is_ancestor(*r));
    });
    std::optional<size_t> focusedIndex;
    if (focused != order_.end()) focusedIndex = built_.first + size_t(focused - order_.begin());
    syncRows(range);
    // A row with the keyboard that went (removed, or scrolled far away) hands it to the row now
    // at its place, or to the nearest one in view.
    if (focusedIndex && window && !window->get_focus() && !order_.empty()) {
      // These are the rows wholly in view. With top 100, page 400 and 48 px rows, firstInView =
      // ceil(2.08) = 3 and lastInView = floor(10.42) - 1 = 9.
      size_t firstInView = size_t(std::ceil(top / rowHeight_));
      size_t lastInView = size_t(std::max(0.0, std::floor((top + page) / rowHeight_) - 1));
      // Clamped into the view, then into the built range, so index always names a built row. The
      // min covers a page shorter than a row, where firstInView would pass lastInView.
      size_t index = std::clamp(*focusedIndex, std::min(firstInView, lastInView), lastInView);
      index = std::clamp(index, range.first, range.last - 1);
      order_[index - range.first]->grab_focus();
    }
  }
  // With 1000 entries, range [40,70) and 48 px rows, above_ is 1920 px and below_ is 930 × 48 =
  // 44640 px.
  above_.set_size_request(-1, int(std::lround(double(range.first) * rowHeight_)));
  below_.set_size_request(-1, int(std::lround(double(shown_.size() - range.last) * rowHeight_)));
}

// Brings the rows in line with the entries in `range`: rows of domains that went are dropped,
// rows that moved are moved, new domains get a row; everything else is left as it is.
void SplitTunnelScreen::syncRows(RowRange range) {
  const AppLocalizations& l10n = locale_.state().localizations();
  bool splitOn = vpn_.state().splitTunnelEnabled;
  // The views point into shown_'s strings, which stay unchanged for the rest of this call.
  std::unordered_set<std::string_view> wanted;
  wanted.reserve(range.last - range.first);
  for (size_t i = range.first; i < range.last; ++i) wanted.insert(shown_[i].domain);
  // Rows outside the range leave the list at once but are destroyed later, since this may run
  // inside a handler of the row being dropped.
  std::erase_if(order_, [&](DomainRow* r) {
    if (wanted.count(r->domain())) return false;
    list_.remove(*r);
    auto it = rows_.find(r->domain());
    destroyLater(std::move(it->second));
    rows_.erase(it);
    return true;
  });
  for (size_t i = range.first, pos = 0; i < range.last; ++i, ++pos) {
    const SplitTunnelEntry& entry = shown_[i];
    DomainRow* row = nullptr;
    // A row already in its slot is kept; a built row found elsewhere is moved to pos in both the
    // list and order_; otherwise a new row is built and inserted. Afterwards order_[pos] is entry
    // range.first + pos.
    if (pos < order_.size() && order_[pos]->domain() == entry.domain) {
      row = order_[pos];
    } else if (auto it = rows_.find(entry.domain); it != rows_.end()) {
      row = it->second.get();
      order_.erase(std::find(order_.begin(), order_.end(), row));
      list_.remove(*row);
      list_.insert(*row, int(pos));
      order_.insert(order_.begin() + long(pos), row);
    } else {
      auto fresh = std::make_unique<DomainRow>(*this, scheme_, titleStyle_, entry.domain);
      row = fresh.get();
      rows_.emplace(entry.domain, std::move(fresh));
      list_.insert(*row, int(pos));
      order_.insert(order_.begin() + long(pos), row);
    }
    // update() returns early for rows whose entry, master switch and locale did not change.
    row->update(entry.enabled, splitOn, l10n);
  }
  built_ = range;
}

void SplitTunnelScreen::showRow(size_t index) {
  auto adjustment = scroll_.get_vadjustment();
  // Index times row height is the row's offset inside rowsColumn_, because above_ holds that many
  // row heights. clamp_page scrolls only as far as needed to show the whole row.
  double top = double(index) * rowHeight_;
  adjustment->clamp_page(top, top + rowHeight_);
}

void SplitTunnelScreen::focusEntry(size_t index) {
  if (shown_.empty()) return;
  // End and Page Down can ask for an index past the end; it is clamped to the last entry.
  index = std::min(index, shown_.size() - 1);
  showRow(index);
  // The rows are placed at once, not on the next frame, so the target row exists before it takes
  // the keyboard.
  placeRows(false);
  if (index >= built_.first && index < built_.last) order_[index - built_.first]->grab_focus();
}

bool SplitTunnelScreen::onListKey(GdkEventKey* event) {
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  Gtk::Widget* focus = window ? window->get_focus() : nullptr;
  auto it = std::find(order_.begin(), order_.end(), focus);
  // Only keys on a focused row itself and without any default modifier are handled; all others
  // pass on.
  if (it == order_.end() || (event->state & gtk_accelerator_get_default_mod_mask()) != 0)
    return false;
  size_t index = built_.first + size_t(it - order_.begin());
  // The number of rows in a page, at least 1; flooring rowHeight_ at 1 keeps the division finite.
  size_t pageRows = std::max<size_t>(
      1, size_t(scroll_.get_vadjustment()->get_page_size() / std::max(rowHeight_, 1.0)));
  switch (event->keyval) {
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
      focusEntry(0);
      return true;
    case GDK_KEY_End:
    case GDK_KEY_KP_End:
      // A row has the keyboard here, so shown_ is not empty and size() - 1 does not wrap.
      focusEntry(shown_.size() - 1);
      return true;
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
      if (index > 0) focusEntry(index - 1);
      return true;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
      if (index + 1 < shown_.size()) focusEntry(index + 1);
      return true;
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up:
      focusEntry(index > pageRows ? index - pageRows : 0);
      return true;
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down:
      focusEntry(index + pageRows);
      return true;
    default:
      return false;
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
  // The field clears at once, before the controller has stored the domain.
  field_.set_text("");
  spawn(vpn_.addSplitTunnelDomain(*domain), "adding a split-tunnel domain");
  render();
  reconnectHint();
}

void SplitTunnelScreen::remove(const std::string& domain) {
  const auto& list = vpn_.state().splitTunnel;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const SplitTunnelEntry& e) { return e.domain == domain; });
  if (it == list.end()) return;
  // The entry and its position are copied for Undo before the list changes.
  SplitTunnelEntry entry = *it;
  int64_t index = it - list.begin();
  // The keyboard stays in the list: on the row that takes the removed one's place.
  DomainRow* gone = row(domain);
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  Gtk::Widget* focus = window ? window->get_focus() : nullptr;
  bool hadFocus = gone && focus && (focus == gone || focus->is_ancestor(*gone));
  spawn(vpn_.removeSplitTunnelDomain(domain), "removing a split-tunnel domain");
  const AppLocalizations& l10n = locale_.state().localizations();
  // Undo captures the notifier, the entry and its index, not the screen.
  messages_.showStickyMessage(l10n.domainRemoved(), l10n.undo(), [vpn = &vpn_, entry, index] {
    spawn(vpn->restoreSplitTunnelEntry(entry, index), "restoring a split-tunnel domain");
  });
  if (hadFocus) {
    // focusEntry clamps the index, so removing the last entry puts the keyboard on the new last
    // one.
    if (!shown_.empty())
      focusEntry(size_t(index));
    else
      field_.grab_focus();
  }
}

void SplitTunnelScreen::setEntryEnabled(const std::string& domain, bool enabled) {
  // While split tunnelling is off, row switches write nothing.
  if (!vpn_.state().splitTunnelEnabled) return;
  spawn(vpn_.setSplitTunnelDomain(domain, enabled), "switching a split-tunnel domain");
  reconnectHint();
}

void SplitTunnelScreen::reconnectHint() {
  // The reconnect hint shows only while the tunnel is up.
  if (!vpn_.state().up()) return;
  messages_.showMessage(locale_.state().localizations().reconnectToApply());
}

}  // namespace kivaro
