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
  s.icon = trayIconFor(tunnel.stage);
  s.title = l10n.appTitle() + " — " + stageLabel(l10n, tunnel.stage);
  const bool headingUp = tunnel.up() || tunnel.stage == VpnStage::connecting;
  s.toggleConnects = !headingUp;
  s.toggleLabel = headingUp ? l10n.trayDisconnect() : l10n.trayConnect();
  if (tunnel.busy()) {
    s.toggleEnabled = false;
  } else if (s.toggleConnects) {
    // As on the home screen, an account without time has no connect button (no record yet
    // counts as having time).
    const bool entitled = !session.me || session.me->entitled();
    s.toggleEnabled = session.authenticated && !session.loading && entitled;
  } else {
    s.toggleEnabled = true;
  }
  s.showLabel = l10n.trayShowWindow();
  s.quitLabel = l10n.trayQuit();
  return s;
}

}  // namespace kivaro
