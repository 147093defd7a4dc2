#pragma once

#include <string>
#include <string_view>

#include "l10n/app_localizations.h"
#include "state/session_state.h"
#include "state/vpn.h"

namespace kivaro {

// The four looks of the panel indicator; several stages share one.
enum class TrayIcon { disconnected, busy, connected, alert };

// The themed icon's name (installed under hicolor by the build).
std::string_view trayIconName(TrayIcon icon);
TrayIcon trayIconFor(VpnStage stage);

// What the tunnel item does.
enum class TrayToggle { connect, disconnect, reconnect };

// Everything the panel indicator shows, derived from the tunnel and the session alone.
struct TrayStatus {
  TrayIcon icon = TrayIcon::disconnected;
  std::string title;  // also the tooltip
  // The one tunnel item: "Connect" or "Disconnect" ("Reconnect" behind the block), greyed while
  // busy or when it cannot act.
  TrayToggle toggle = TrayToggle::connect;
  std::string toggleLabel;
  bool toggleEnabled = false;
  // Only while the block holds a tunnel that is down: ends the block.
  bool unblockShown = false;
  std::string unblockLabel;
  std::string showLabel;
  std::string quitLabel;

  bool operator==(const TrayStatus&) const = default;
};

// While busy the item names the direction the stage is heading, so it does not flip when the
// step ends. Only connecting needs an account with time; a tunnel that is up can always be
// taken down. Behind the block the item reconnects instead: the block, not the account, decides
// what may leave, and Unblock sits beside it.
TrayStatus trayStatus(const VpnUiState& tunnel, const SessionState& session,
                      const AppLocalizations& l10n);

}  // namespace kivaro
