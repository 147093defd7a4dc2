#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/togglebutton.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/observable/state_holder.h"
#include "core/theme.h"
#include "splash/tween.h"
#include "state/locale.h"
#include "state/query.h"
#include "state/vpn.h"
#include "widgets/form_controls.h"
#include "widgets/frame_ticker.h"
#include "widgets/query_stack.h"
#include "widgets/symbol_icon.h"

namespace kivaro {

// One choice of the servers list: a leading symbol, a title, an optional muted subtitle and a
// selection mark. The selected card's background (the primary colour at 12 %) fades in and out
// over 250 ms on the frame clock.
class ServerCard : public Gtk::ToggleButton {
 public:
  static constexpr int64_t kFadeUs = 250'000;

  ServerCard(const ColorScheme& scheme, std::string symbol, std::string title,
             std::string subtitle);

  void setSelected(bool selected);
  bool selected() const { return selected_; }
  void setTitle(const std::string& title);

  Gtk::Label& symbol() { return symbol_; }
  Gtk::Label& title() { return title_; }
  Gtk::Label& subtitle() { return subtitle_; }
  const SymbolIcon& mark() const { return mark_; }
  // How far the background is toward the selected look: 0 unselected, 1 selected.
  double selectedAmount() const { return amount_; }
  bool animating() const { return tween_.active; }
  // One frame of the fade at frame time `nowUs` (the frame clock calls it; tests may too).
  void frame(int64_t nowUs);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  void updateAccessibleName();

  ColorScheme scheme_;
  bool selected_ = false;
  double amount_ = 0;
  Tween tween_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 16};
  Gtk::Box texts_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label symbol_, title_, subtitle_;
  SymbolIcon mark_;
  FrameTicker ticker_;
};

// The second tab: the backend's server list and the automatic choice. Picking a card stores the
// choice in the tunnel controller at once; it takes effect at the next connection.
class ServersScreen : public Gtk::Box {
 public:
  struct Deps {
    ServersQuery& servers;
    VpnNotifier& vpn;
    StateHolder<LocaleState>& locale;
  };

  ServersScreen(ServersQuery& servers, VpnNotifier& vpn, StateHolder<LocaleState>& locale,
                const ColorScheme& scheme);
  ~ServersScreen() override;

  Gtk::Label& title() { return title_; }
  // "loading", "failed" or "list".
  std::string shownView() { return views_.shownView(); }
  TextButton& retryButton() { return views_.retryButton(); }
  ServerCard& automaticCard() { return *automatic_; }
  // One card per listed server, in list order.
  const std::vector<ServerCard*>& serverCards() const { return cards_; }

 private:
  void render();
  void rebuildCards(const std::vector<ServerInfo>& servers);
  void choose(std::optional<ServerInfo> server);

  ServersQuery& servers_;
  VpnNotifier& vpn_;
  StateHolder<LocaleState>& locale_;
  ColorScheme scheme_;
  std::vector<ServerInfo> shownServers_;
  bool syncing_ = false;

  Gtk::Label title_;
  QueryStack views_{8, false, [this] { servers_.refetch(); }};
  std::unique_ptr<ServerCard> automatic_;
  std::vector<ServerCard*> cards_;

  Subscription serversSub_, vpnSub_, localeSub_;
};

}  // namespace kivaro
