#include "state/presence/tunnel_alerts.h"

namespace kivaro {

namespace {
constexpr const char* kTunnelNoticeId = "tunnel";
constexpr const char* kAccountNoticeId = "account";
}  // namespace

TunnelNotice tunnelNoticeFor(VpnStage from, VpnStage to, bool lossShown) {
  if (from == VpnStage::connected && to == VpnStage::error) return TunnelNotice::lost;
  if (from == VpnStage::connected && to == VpnStage::noInternet) return TunnelNotice::noTraffic;
  // A tunnel already reported as carrying nothing now lets traffic past it.
  if (from == VpnStage::noInternet && to == VpnStage::error && lossShown) return TunnelNotice::lost;
  if (from == VpnStage::noInternet && to == VpnStage::connected && lossShown)
    return TunnelNotice::restored;
  return TunnelNotice::none;
}

bool accountEndedWhileUp(const std::optional<Me>& before, const std::optional<Me>& after,
                         bool tunnelUp) {
  return tunnelUp && before && after && before->entitled() && !after->entitled();
}

TunnelAlerts::TunnelAlerts(VpnNotifier& vpn, SessionNotifier& session, LocaleController& locale,
                           std::shared_ptr<DesktopNotifications> desktop)
    : vpn_(vpn),
      session_(session),
      locale_(locale),
      desktop_(std::move(desktop)),
      stage_(vpn.state().stage),
      block_(vpn.state().block),
      me_(session.state().me) {
  tunnelSubscription_ = vpn_.listen([this](const VpnUiState& s) { onTunnel(s); });
  sessionSubscription_ = session_.listen([this](const SessionState& s) { onSession(s); });
}

void TunnelAlerts::onTunnel(const VpnUiState& state) {
  const AppLocalizations& l10n = locale_.localizations();
  // The block ended behind the user's back (its guard died, or could not be set up again).
  // Under the tunnel's id: it replaces a loss notice that still says traffic stays blocked.
  const bool blockGaveWay = block_ == BlockState::armed && state.block == BlockState::failed;
  block_ = state.block;
  if (blockGaveWay)
    desktop_->send({kTunnelNoticeId, l10n.blockFailedTitle(), l10n.noticeBlockFailedBody(), true});
  if (state.stage == stage_) return;  // preferences and exit-address updates
  const TunnelNotice notice = tunnelNoticeFor(stage_, state.stage, lossShown_);
  stage_ = state.stage;
  // Behind the block a lost tunnel leaks nothing: the controller brings it back meanwhile.
  const std::string lostBody =
      state.block == BlockState::armed ? l10n.noticeLostBlockedBody() : l10n.noticeLostBody();
  switch (notice) {
    case TunnelNotice::lost:
    case TunnelNotice::noTraffic:
      desktop_->send({kTunnelNoticeId, l10n.noticeLostTitle(),
                      notice == TunnelNotice::lost ? lostBody : l10n.noticeNoTrafficBody(), true});
      // The account may be why the tunnel dropped; a fresh record tells (and never fails).
      session_.startRefresh();
      break;
    case TunnelNotice::restored:
      desktop_->send({kTunnelNoticeId, l10n.noticeRestoredTitle(), l10n.noticeRestoredBody()});
      break;
    case TunnelNotice::none:
      break;
  }
  lossShown_ = notice == TunnelNotice::lost || notice == TunnelNotice::noTraffic ||
               (lossShown_ && stage_ == VpnStage::noInternet);
}

void TunnelAlerts::onSession(const SessionState& state) {
  if (accountEndedWhileUp(me_, state.me, vpn_.state().up())) {
    const AppLocalizations& l10n = locale_.localizations();
    desktop_->send({kAccountNoticeId, l10n.noticeExpiredTitle(), l10n.noticeExpiredBody(), true});
  }
  me_ = state.me;
}

}  // namespace kivaro
