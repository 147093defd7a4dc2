#pragma once

#include <memory>
#include <optional>

#include "api/models.h"
#include "core/observable/signal.h"
#include "platform/desktop_notifications.h"
#include "state/locale.h"
#include "state/session.h"
#include "state/vpn.h"

namespace kivaro {

enum class TunnelNotice { none, lost, noTraffic, restored };

// What to tell the desktop about one step of the tunnel. Everything the user starts passes
// through `connecting` or `disconnecting`, so leaving `connected` straight for `error` or
// `noInternet` happened unasked; a first probe that fails is a step the user is watching.
// `lossShown`: a loss was reported and the tunnel has not come back or gone down since.
TunnelNotice tunnelNoticeFor(VpnStage from, VpnStage to, bool lossShown);

// The account stopped giving access while the tunnel was up (not a sign-out).
bool accountEndedWhileUp(const std::optional<Me>& before, const std::optional<Me>& after,
                         bool tunnelUp);

// Tells the desktop when protection drops or returns without the user asking, when the block on
// traffic outside the tunnel gives way, and when the account runs out under a running tunnel;
// one notification per change, in the active language.
class TunnelAlerts {
 public:
  TunnelAlerts(VpnNotifier& vpn, SessionNotifier& session, LocaleController& locale,
               std::shared_ptr<DesktopNotifications> desktop);
  TunnelAlerts(const TunnelAlerts&) = delete;
  TunnelAlerts& operator=(const TunnelAlerts&) = delete;

 private:
  void onTunnel(const VpnUiState& state);
  void onSession(const SessionState& state);

  VpnNotifier& vpn_;
  SessionNotifier& session_;
  LocaleController& locale_;
  std::shared_ptr<DesktopNotifications> desktop_;
  VpnStage stage_;
  BlockState block_;
  bool lossShown_ = false;
  std::optional<Me> me_;
  Subscription tunnelSubscription_, sessionSubscription_;
};

}  // namespace kivaro
