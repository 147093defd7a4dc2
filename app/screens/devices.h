#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/bff_client.h"
#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "core/observable/state_holder.h"
#include "core/theme.h"
#include "state/locale.h"
#include "state/query.h"
#include "state/session.h"
#include "widgets/form_controls.h"
#include "widgets/query_stack.h"
#include "widgets/symbol_icon.h"

namespace kivaro {

// One registered device: its icon, its name (with a "This device" pill for this installation),
// when it was added and last seen, and a button that removes it.
class DeviceCard : public Gtk::Box {
 public:
  DeviceCard(const DeviceInfo& device, const AppLocalizations& l10n, const ColorScheme& scheme,
             std::function<void()> onRemove);

  const DeviceInfo& device() const { return device_; }
  const SymbolIcon& icon() const { return icon_; }
  Gtk::Label& name() { return name_; }
  Gtk::Label& pill() { return pill_; }
  Gtk::Label& meta() { return meta_; }
  Gtk::Button& removeButton() { return remove_; }

 private:
  DeviceInfo device_;
  SymbolIcon icon_;
  Gtk::Box texts_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Box titleRow_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label name_, pill_, meta_;
  Gtk::Button remove_;
  SymbolIcon removeIcon_;
};

// The account's registered devices ("/app/devices"): how many slots are in use, which device
// is this one, and removal after a confirmation. The list is fetched when the screen opens and
// again after every removal.
class DevicesScreen : public Gtk::Box {
 public:
  // `devices` is this screen's own query: it goes with the screen, so each visit fetches anew.
  DevicesScreen(std::shared_ptr<DevicesQuery> devices, BffClient& client, SessionNotifier& session,
                StateHolder<LocaleState>& locale, const ColorScheme& scheme,
                ShowMessage showMessage);
  ~DevicesScreen() override;

  // Asks to remove `device` and, when confirmed, removes it (what the card's button does).
  // Completes when the removal and the reload are done, or at once when one is under way.
  Task<void> revoke(DeviceInfo device);

  Gtk::Label& title() { return title_; }
  // "loading", "failed", "empty" or "list".
  std::string shownView() { return views_.shownView(); }
  TextButton& retryButton() { return views_.retryButton(); }
  Gtk::Label& emptyText() { return views_.emptyText(); }
  Gtk::Label& countText() { return count_; }
  Gtk::Box& noticeCard() { return notice_; }
  Gtk::Label& noticeText() { return noticeText_; }
  const std::vector<DeviceCard*>& cards() const { return cards_; }
  bool revoking() const { return revoking_; }
  // The list is being fetched (again).
  bool loading() const { return devices_->state().loading; }

 private:
  void render();
  void rebuildCards(const DevicesResponse& response, const AppLocalizations& l10n);

  std::shared_ptr<DevicesQuery> devices_;
  BffClient& client_;
  SessionNotifier& session_;
  StateHolder<LocaleState>& locale_;
  ColorScheme scheme_;
  ShowMessage showMessage_;
  bool revoking_ = false;
  // What the cards were last built from, to rebuild them only when it changes.
  std::string shownKey_;

  Gtk::Label title_;
  QueryStack views_{12, true, [this] { devices_->refetch(); }};
  Gtk::Label count_;
  Gtk::Box notice_{Gtk::ORIENTATION_HORIZONTAL, 12};
  SymbolIcon noticeIcon_;
  Gtk::Label noticeText_;
  Gtk::Box cardList_{Gtk::ORIENTATION_VERTICAL, 8};
  std::vector<DeviceCard*> cards_;

  Subscription devicesSub_, localeSub_;
  TaskScope scope_;
};

}  // namespace kivaro
