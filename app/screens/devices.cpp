/*
 * Shows the account's devices as cards and lets the user remove one. DevicesScreen listens to the
 * devices query and to the locale, redraws on either, and starts a fetch when built; render
 * relabels the page each time but rebuilds the cards only when listKey differs from the key last
 * shown. Each card's remove button spawns revoke in the screen's task scope, which asks for
 * confirmation, asks the client to revoke the device, then refetches the list and refreshes the
 * session. The revoking_ flag stays set for that whole sequence, so a press on another card
 * meanwhile returns at once.
 */
#include "screens/devices.h"

#include <algorithm>

#include "core/log.h"
#include "widgets/confirm_dialog.h"
#include "widgets/drawing.h"

namespace kivaro {

namespace {
// Everything the list shows, so the cards are rebuilt only when some of it changed.
std::string listKey(const DevicesResponse& response, const AppLocalizations& l10n,
                    bool holdsDeviceId) {
  // For example, English, a held identifier and a limit of 5 start the key with the locale name,
  // then "+", then "5"; each device adds a line of id, name, both times and a trailing "*" for
  // this device.
  std::string key =
      std::string(l10n.localeName()) + (holdsDeviceId ? "+" : "-") + std::to_string(response.limit);
  for (const DeviceInfo& d : response.devices) {
    // Times go in as raw tick counts, so any change to either timestamp changes the key and forces
    // a rebuild.
    key += '\n' + d.id + '\t' + d.name + '\t' +
           std::to_string(d.createdAt.time_since_epoch().count()) + '\t' +
           std::to_string(d.lastSeenAt.time_since_epoch().count()) + (d.thisDevice ? "*" : "");
  }
  return key;
}
}  // namespace

// ---- Card ----------------------------------------------------------------------------------

DeviceCard::DeviceCard(const DeviceInfo& device, const AppLocalizations& l10n,
                       const ColorScheme& scheme, std::function<void()> onRemove)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 16),
      device_(device),
      icon_(device.thisDevice ? "mobile" : "devices_other", 28),
      removeIcon_("delete", 24) {
  // The card copies the device it shows; the icon differs for this device and for others.
  get_style_context()->add_class("card");
  get_style_context()->add_class("device-card");
  icon_.setColor(scheme.primary);
  icon_.set_valign(Gtk::ALIGN_CENTER);
  icon_.set_margin_start(16);

  // The name gives way (with an ellipsis) before the pill does.
  name_.set_text(device.name);
  name_.set_xalign(0);
  name_.set_ellipsize(Pango::ELLIPSIZE_END);
  name_.set_single_line_mode(true);
  name_.get_style_context()->add_class("title-medium");
  semibold(name_);
  titleRow_.pack_start(name_, Gtk::PACK_SHRINK);
  pill_.set_text(l10n.devicesThisDevice());
  pill_.get_style_context()->add_class("pill");
  pill_.set_valign(Gtk::ALIGN_CENTER);
  pill_.set_no_show_all(true);
  // Only this device's card shows the pill, and set_no_show_all keeps the show_all below from
  // overriding that.
  pill_.set_visible(device.thisDevice);
  titleRow_.pack_start(pill_, Gtk::PACK_SHRINK);

  meta_.set_text(l10n.devicesMeta(device.createdAt, device.lastSeenAt));
  meta_.set_xalign(0);
  meta_.set_line_wrap(true);
  meta_.get_style_context()->add_class("body-medium");
  meta_.get_style_context()->add_class("muted");
  texts_.pack_start(titleRow_, Gtk::PACK_SHRINK);
  texts_.pack_start(meta_, Gtk::PACK_SHRINK);
  texts_.set_valign(Gtk::ALIGN_CENTER);
  texts_.set_margin_top(14);
  texts_.set_margin_bottom(14);

  removeIcon_.setColor(scheme.error);
  remove_.add(removeIcon_);
  remove_.set_relief(Gtk::RELIEF_NONE);
  remove_.get_style_context()->add_class("icon-button");
  remove_.set_valign(Gtk::ALIGN_CENTER);
  remove_.set_margin_end(8);
  remove_.set_tooltip_text(l10n.devicesRemove());
  // Several cards each have one: the name tells them apart for assistive tools.
  setAccessibleName(remove_, l10n.devicesRemove() + " " + device.name);
  // The card only wires the button; what removal does is decided by whoever built it.
  remove_.signal_clicked().connect(std::move(onRemove));

  pack_start(icon_, Gtk::PACK_SHRINK);
  pack_start(texts_, Gtk::PACK_EXPAND_WIDGET);
  pack_end(remove_, Gtk::PACK_SHRINK);
  show_all();
  setAccessibleName(*this, device.name);
}

// ---- Screen --------------------------------------------------------------------------------

DevicesScreen::DevicesScreen(std::shared_ptr<DevicesQuery> devices, BffClient& client,
                             SessionNotifier& session, StateHolder<LocaleState>& locale,
                             const ColorScheme& scheme, ShowMessage showMessage)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      devices_(std::move(devices)),
      client_(client),
      session_(session),
      locale_(locale),
      scheme_(scheme),
      showMessage_(std::move(showMessage)),
      noticeIcon_("info", 24) {
  get_style_context()->add_class("devices-screen");
  title_.get_style_context()->add_class("title-large");
  title_.set_margin_bottom(16);
  title_.set_halign(Gtk::ALIGN_CENTER);
  pack_start(title_, Gtk::PACK_SHRINK);

  count_.set_xalign(0);
  count_.get_style_context()->add_class("body-medium");
  count_.get_style_context()->add_class("muted");
  count_.set_margin_start(4);
  noticeIcon_.setColor(scheme_.tertiary);
  noticeIcon_.set_valign(Gtk::ALIGN_START);
  noticeIcon_.set_margin_start(16);
  noticeIcon_.set_margin_top(14);
  noticeText_.set_xalign(0);
  noticeText_.set_line_wrap(true);
  noticeText_.set_margin_top(14);
  noticeText_.set_margin_bottom(14);
  noticeText_.set_margin_end(16);
  noticeText_.get_style_context()->add_class("body-medium");
  notice_.get_style_context()->add_class("notice-card");
  notice_.pack_start(noticeIcon_, Gtk::PACK_SHRINK);
  notice_.pack_start(noticeText_, Gtk::PACK_EXPAND_WIDGET);
  // The notice stays hidden through show_all until render decides; its children are shown now so
  // they appear as soon as the notice itself does.
  notice_.set_no_show_all(true);
  noticeIcon_.show();
  noticeText_.show();

  views_.column().pack_start(count_, Gtk::PACK_SHRINK);
  views_.column().pack_start(notice_, Gtk::PACK_SHRINK);
  views_.column().pack_start(cardList_, Gtk::PACK_SHRINK);
  pack_start(views_, Gtk::PACK_EXPAND_WIDGET);
  show_all();

  // Both listeners redraw; render runs once now for the current state before fetch starts the
  // request.
  devicesSub_ = devices_->listen([this](const QueryState<DevicesResponse>&) { render(); });
  localeSub_ = locale_.listen([this](const LocaleState&) { render(); });
  render();
  devices_->fetch();
}

DevicesScreen::~DevicesScreen() = default;

void DevicesScreen::rebuildCards(const DevicesResponse& response, const AppLocalizations& l10n) {
  // The cards are managed widgets, so taking them out of the box frees them; clearing the pointers
  // right after leaves none dangling.
  for (DeviceCard* card : cards_) cardList_.remove(*card);
  cards_.clear();
  for (const DeviceInfo& device : response.devices) {
    // The device is captured by value, so revoke keeps its data even after a later rebuild
    // replaces this card.
    auto* card = Gtk::make_managed<DeviceCard>(device, l10n, scheme_, [this, device] {
      scope_.spawn(revoke(device), "removing a device");
    });
    cardList_.pack_start(*card, Gtk::PACK_SHRINK);
    cards_.push_back(card);
  }
}

void DevicesScreen::render() {
  // Texts are set on every render so a language change relabels the page; the key below also
  // contains the locale, so the cards follow.
  const AppLocalizations& l10n = locale_.state().localizations();
  title_.set_text(l10n.devicesTitle());
  views_.retryButton().setText(l10n.retry());
  views_.emptyText().set_text(l10n.devicesEmpty());
  noticeText_.set_text(l10n.devicesNotListed());

  const auto& query = devices_->state();
  if (query.value) {
    const DevicesResponse& response = *query.value;
    // Only a client that has an identifier for this installation can miss itself in the list.
    bool holdsId = client_.deviceId().has_value();
    std::string key = listKey(response, l10n, holdsId);
    // An unchanged key leaves the existing cards, and whatever focus they hold, untouched.
    if (key != shownKey_) {
      shownKey_ = key;
      // For example, three devices with a limit of 5 pass 3 and 5 to the count text.
      count_.set_text(l10n.devicesCount(int64_t(response.devices.size()), response.limit));
      bool listed = std::any_of(response.devices.begin(), response.devices.end(),
                                [](const DeviceInfo& d) { return d.thisDevice; });
      // The notice appears only when this client has an identifier yet no listed device is marked
      // as this one.
      notice_.set_visible(holdsId && !listed);
      rebuildCards(response, l10n);
    }
  }
  // The list counts as empty only when a response arrived with zero devices; while there is no
  // value, false is passed.
  views_.show(query, query.value && query.value->devices.empty());
}

Task<void> DevicesScreen::revoke(DeviceInfo device) {
  // A second removal while one is in progress is dropped, not queued.
  if (revoking_) co_return;
  revoking_ = true;
  // The guard clears the flag on every way out: cancel, failure, success or the task being
  // destroyed.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{revoking_};

  const AppLocalizations& l10n = locale_.state().localizations();
  ConfirmDialogOptions question;
  question.title = l10n.devicesRevokeTitle();
  question.body =
      device.thisDevice ? l10n.devicesRevokeThisBody() : l10n.devicesRevokeBody(device.name);
  question.cancelLabel = l10n.cancel();
  question.confirmLabel = l10n.devicesRemove();
  question.destructive = true;
  // Cancelling leaves everything as it was and sends nothing.
  if (!co_await confirmDialog(*this, std::move(question))) co_return;

  try {
    co_await client_.revokeDevice(device.id);
  } catch (...) {
    // The failure is logged and shown as the generic error text when a message callback was given.
    logSwallowed("revoking a device");
    // The list stays as it was.
    if (showMessage_) showMessage_(locale_.state().localizations().errorGeneric());
    co_return;
  }
  // Reached only after the revoke went through: the list is asked to load again and the session
  // refresh is awaited before the flag clears.
  devices_->refetch();
  co_await session_.refresh();
}

}  // namespace kivaro
