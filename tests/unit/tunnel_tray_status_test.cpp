/*
 * Checks the tray's derived state. trayStatus maps the tunnel's UI state, the session and a
 * localization table to an icon, a title, a toggle action with its label and enabled flag, and
 * whether Unblock is shown. tunnelNoticeFor decides which stage changes raise a notice. Every
 * expected title starts with the product name and an em dash, and all labels come from the
 * language passed in.
 */
#include <gtest/gtest.h>

#include "state/presence/tray_status.h"
#include "state/presence/tunnel_alerts.h"

using namespace kivaro;

namespace {
// Gives a UI state that differs from the default only in its stage, so block, blockOutside and
// reconnecting stay at their defaults.
VpnUiState at(VpnStage stage) {
  VpnUiState s;
  s.stage = stage;
  return s;
}
// A signed-in session without account details; as the first table shows, it still leaves Connect
// enabled.
const SessionState kSignedIn = SessionState::signedIn(std::nullopt, "1234567812345678");
}  // namespace

TEST(TrayStatus, EachStageHasItsIconTitleAndTunnelItem) {
  struct Case {
    VpnStage stage;
    TrayIcon icon;
    const char* title;
    const char* item;
    bool enabled;
  };
  // While a step is under way (connecting, disconnecting), the toggle is disabled, but verifying
  // can still be cancelled. The item offers Connect when the tunnel is down or going down and
  // Disconnect otherwise, and the toggle action must match its label.
  const Case cases[] = {
      {VpnStage::disconnected, TrayIcon::disconnected, "Kivaro VPN — Disconnected", "Connect",
       true},
      {VpnStage::connecting, TrayIcon::busy, "Kivaro VPN — Connecting…", "Disconnect", false},
      {VpnStage::verifying, TrayIcon::busy, "Kivaro VPN — Verifying connection…", "Disconnect",
       true},
      {VpnStage::connected, TrayIcon::connected, "Kivaro VPN — Connected", "Disconnect", true},
      {VpnStage::noInternet, TrayIcon::alert, "Kivaro VPN — Connected — no internet", "Disconnect",
       true},
      {VpnStage::disconnecting, TrayIcon::busy, "Kivaro VPN — Disconnecting…", "Connect", false},
      {VpnStage::error, TrayIcon::alert, "Kivaro VPN — Connection error", "Connect", true},
  };
  const AppLocalizations& en = AppLocalizations::forLanguage("en");
  for (const Case& c : cases) {
    SCOPED_TRACE(toString(c.stage));
    TrayStatus s = trayStatus(at(c.stage), kSignedIn, en);
    EXPECT_EQ(s.icon, c.icon);
    EXPECT_EQ(s.title, c.title);
    EXPECT_EQ(s.toggleLabel, c.item);
    EXPECT_EQ(s.toggle,
              std::string(c.item) == "Connect" ? TrayToggle::connect : TrayToggle::disconnect);
    EXPECT_FALSE(s.unblockShown);
    EXPECT_EQ(s.toggleEnabled, c.enabled);
  }
}

// An expired account with an active free plan may connect. Signed out, restoring, a keyring error,
// or an expired account without a free plan disable Connect from both disconnected and error.
// Disconnect stays enabled while connected for every one of those sessions.
TEST(TrayStatus, ConnectNeedsAnAccountWithTimeButATunnelThatIsUpCanAlwaysGoDown) {
  const AppLocalizations& en = AppLocalizations::forLanguage("en");
  Me expired;
  expired.status = SubscriptionStatus::expired;
  Me freePlan = expired;
  freePlan.freePlan = MeFreePlan{};
  freePlan.freePlan->active = true;
  EXPECT_TRUE(trayStatus(at(VpnStage::disconnected), SessionState::signedIn(freePlan, "1"), en)
                  .toggleEnabled);
  for (const SessionState& session :
       {SessionState::signedOut(), SessionState::restoring(),
        SessionState::keyringError("secret-error 2"), SessionState::signedIn(expired, "1")}) {
    EXPECT_FALSE(trayStatus(at(VpnStage::disconnected), session, en).toggleEnabled);
    EXPECT_FALSE(trayStatus(at(VpnStage::error), session, en).toggleEnabled);
    EXPECT_TRUE(trayStatus(at(VpnStage::connected), session, en).toggleEnabled);
  }
}

// Only the labels change; the product name in the title is not translated.
TEST(TrayStatus, SpeaksTheActiveLanguage) {
  TrayStatus s =
      trayStatus(at(VpnStage::connected), kSignedIn, AppLocalizations::forLanguage("es"));
  EXPECT_EQ(s.title, "Kivaro VPN — Conectado");
  EXPECT_EQ(s.toggleLabel, "Desconectar");
  EXPECT_EQ(s.showLabel, "Mostrar Kivaro VPN");
  EXPECT_EQ(s.quitLabel, "Salir");
}

// Behind the block the item reconnects and Unblock joins it; a block that gave way is named in
// the title whatever the stage, and the item keeps its usual meaning.
TEST(TrayStatus, TheBlockOnTrafficOutsideTheTunnel) {
  struct Case {
    const char* what;
    VpnStage stage;
    BlockState block;
    bool reconnecting;
    TrayIcon icon;
    const char* title;
    TrayToggle toggle;
    bool enabled;
    bool unblock;
  };
  const char* blocked = "Kivaro VPN — Traffic outside the tunnel is blocked";
  const char* gaveWay = "Kivaro VPN — Traffic outside the tunnel is no longer blocked";
  using S = VpnStage;
  using B = BlockState;
  using T = TrayToggle;
  // Blocking is on in every case. With the block armed and no running tunnel, the item becomes
  // Reconnect and Unblock is shown, disabled only during an attempt. At connecting, reconnecting
  // tells the block's own attempt (block title, Reconnect) from the user's (ordinary stage title,
  // Disconnect). A failed block changes only the title.
  const Case cases[] = {
      {"held, waiting", S::disconnected, B::armed, false, TrayIcon::alert, blocked, T::reconnect,
       true, true},
      {"held, between attempts", S::error, B::armed, true, TrayIcon::alert, blocked, T::reconnect,
       true, true},
      {"held, an attempt under way", S::connecting, B::armed, true, TrayIcon::busy, blocked,
       T::reconnect, false, true},
      {"armed under a running tunnel", S::connected, B::armed, false, TrayIcon::connected,
       "Kivaro VPN — Connected", T::disconnect, true, false},
      {"armed, the user's own connect", S::connecting, B::armed, false, TrayIcon::busy,
       "Kivaro VPN — Connecting…", T::disconnect, false, false},
      {"gave way under a running tunnel", S::connected, B::failed, false, TrayIcon::connected,
       gaveWay, T::disconnect, true, false},
      {"gave way, tunnel down", S::error, B::failed, false, TrayIcon::alert, gaveWay, T::connect,
       true, false},
  };
  const AppLocalizations& en = AppLocalizations::forLanguage("en");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VpnUiState tunnel = at(c.stage);
    tunnel.blockOutside = true;
    tunnel.block = c.block;
    tunnel.reconnecting = c.reconnecting;
    TrayStatus s = trayStatus(tunnel, kSignedIn, en);
    EXPECT_EQ(s.icon, c.icon);
    EXPECT_EQ(s.title, c.title);
    EXPECT_EQ(s.toggle, c.toggle);
    EXPECT_EQ(s.toggleLabel, c.toggle == T::reconnect    ? "Reconnect"
                             : c.toggle == T::disconnect ? "Disconnect"
                                                         : "Connect");
    EXPECT_EQ(s.toggleEnabled, c.enabled);
    EXPECT_EQ(s.unblockShown, c.unblock);
    // The Unblock label is filled in even when the item is hidden.
    EXPECT_EQ(s.unblockLabel, "Unblock");
  }

  // The block, not the account, decides what leaves: an account without time may still try.
  Me expired;
  expired.status = SubscriptionStatus::expired;
  VpnUiState held = at(VpnStage::disconnected);
  held.block = BlockState::armed;
  // blockOutside is left at its default and the account has no time, yet Reconnect stays enabled:
  // an armed block alone decides it.
  EXPECT_TRUE(trayStatus(held, SessionState::signedIn(expired, "1"), en).toggleEnabled);
  TrayStatus es = trayStatus(held, kSignedIn, AppLocalizations::forLanguage("es"));
  EXPECT_EQ(es.title, "Kivaro VPN — El tráfico fuera del túnel está bloqueado");
  EXPECT_EQ(es.toggleLabel, "Reconectar");
  EXPECT_EQ(es.unblockLabel, "Desbloquear");
}

// A notice is raised only for changes nobody asked for. Leaving connected for error or noInternet
// is one. With lossShown true, so is recovering to connected or dropping from noInternet to error.
// With lossShown false, changes out of verifying or noInternet belong to a connection the user
// started. Any change into or out of disconnecting, or into connecting, gives none.
TEST(TunnelNotice, OnlyStepsNobodyAskedForAreTold) {
  using S = VpnStage;
  using N = TunnelNotice;
  struct Case {
    S from, to;
    bool lossShown;
    N notice;
  };
  const Case cases[] = {
      {S::connected, S::error, false, N::lost},            // sing-box ended by itself
      {S::connected, S::noInternet, false, N::noTraffic},  // the exit check failed
      {S::noInternet, S::connected, true, N::restored},
      {S::noInternet, S::error, true, N::lost},  // now traffic goes past the tunnel
      // The user is watching a connection they started.
      {S::verifying, S::noInternet, false, N::none},
      {S::noInternet, S::connected, false, N::none},
      {S::verifying, S::connected, false, N::none},
      {S::noInternet, S::error, false, N::none},
      {S::connecting, S::error, false, N::none},
      // Disconnects always pass through disconnecting, which the user (or sign-out) started.
      {S::connected, S::disconnecting, false, N::none},
      {S::disconnecting, S::disconnected, false, N::none},
      {S::disconnecting, S::error, false, N::none},
      {S::error, S::connecting, true, N::none},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tunnelNoticeFor(c.from, c.to, c.lossShown), c.notice)
        << toString(c.from) << " -> " << toString(c.to) << " lossShown=" << c.lossShown;
}
