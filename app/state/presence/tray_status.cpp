#include "state/presence/tray_status.h"

#include "l10n/stage_label.h"

namespace kivaro {

std::string_view trayIconName(TrayIcon icon) {
  switch (icon) {
    case TrayIcon::busy:
      return "com.kivarovpn.kivaro-busy";
    case TrayIcon::connected:
      return "com.kivarovpn.kivaro-connected";
    case TrayIcon::alert:
      return "com.kivarovpn.kivaro-alert";
    case TrayIcon::disconnected:
    default:
      return "com.kivarovpn.kivaro-disconnected";
  }
}

TrayIcon trayIconFor(VpnStage stage) {
  switch (stage) {
    case VpnStage::connecting:
    case VpnStage::verifying:
    case VpnStage::disconnecting:
      return TrayIcon::busy;
    case VpnStage::connected:
      return TrayIcon::connected;
    case VpnStage::noInternet:
    case VpnStage::error:
      return TrayIcon::alert;
    case VpnStage::disconnected:
    default:
      return TrayIcon::disconnected;
  }
}

TrayStatus trayStatus(const VpnUiState& tunnel, const SessionState& session,
                      const AppLocalizations& l10n) {
  TrayStatus s;
  s.showLabel = l10n.trayShowWindow();
  s.quitLabel = l10n.trayQuit();
  s.unblockLabel = l10n.unblock();
  if (tunnel.blocked()) {
    // Nothing gets out: an alert until an attempt to reconnect is under way.
    s.icon = tunnel.busy() ? TrayIcon::busy : TrayIcon::alert;
    s.title = l10n.appTitle() + " — " + l10n.blockedTitle();
    s.toggle = TrayToggle::reconnect;
    s.toggleLabel = l10n.reconnect();
    s.toggleEnabled = !tunnel.busy();
    s.unblockShown = true;
    return s;
  }
  s.icon = trayIconFor(tunnel.stage);
  // A block that gave way is news whatever the stage: traffic may now leave unprotected.
  s.title = l10n.appTitle() + " — " +
            (tunnel.block == BlockState::failed ? l10n.blockFailedTitle()
                                                : stageLabel(l10n, tunnel.stage));
  const bool headingUp = tunnel.up() || tunnel.stage == VpnStage::connecting;
  s.toggle = headingUp ? TrayToggle::disconnect : TrayToggle::connect;
  s.toggleLabel = headingUp ? l10n.trayDisconnect() : l10n.trayConnect();
  if (tunnel.busy()) {
    s.toggleEnabled = false;
  } else if (s.toggle == TrayToggle::connect) {
    // As on the home screen, an account without time has no connect button (no record yet
    // counts as having time).
    const bool entitled = !session.me || session.me->entitled();
    s.toggleEnabled = session.authenticated && !session.loading && entitled;
  } else {
    s.toggleEnabled = true;
  }
  return s;
}

}  // namespace kivaro
