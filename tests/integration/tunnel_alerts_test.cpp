/*
 * Checks that TunnelAlerts sends desktop notices only for changes the user did not cause: a tunnel
 * lost and regained, sing-box exiting, an account expiring under a running tunnel, and the
 * outside-traffic block giving way. Each is told once, in Spanish because the locale reads LANG as
 * es_ES. A Rig signs in over the scripted backend before the alerts are built. connect() goes
 * through VpnNotifier, and engineSays injects engine states through FakeVpnEngine::emit, waiting
 * until VpnNotifier reports them. titles() flattens the recorded notices as "id: title" so whole
 * sequences compare at once.
 */
#include <gtest/gtest.h>

#include "state/presence/tunnel_alerts.h"
#include "support/fake_keyring_store.h"
#include "support/fake_tunnel_guard.h"
#include "support/fake_vpn_engine.h"
#include "support/run_loop.h"
#include "support/scripted_server.h"

using namespace kivaro;
using test::ScriptedServer;

namespace {

const char* kActive = R"({"status":"ACTIVE","expireAt":"2027-01-01T00:00:00Z"})";
const char* kExpired = R"({"status":"EXPIRED","expireAt":"2026-01-01T00:00:00Z"})";

// Keeps every notice in the order sent, so tests can check titles, bodies and the urgent flag.
struct Recorder : DesktopNotifications {
  std::vector<DesktopNotice> sent;
  void send(const DesktopNotice& n) override { sent.push_back(n); }
};

// The alerts over a signed-in session (scripted backend) and a fake engine, in Spanish.
struct Rig {
  ScriptedServer server;
  SystemClock clock;
  std::shared_ptr<test::FakeKeyringStore> keyring = std::make_shared<test::FakeKeyringStore>();
  std::shared_ptr<test::FakeVpnEngine> engine = std::make_shared<test::FakeVpnEngine>();
  std::shared_ptr<test::FakeTunnelGuard> guard = std::make_shared<test::FakeTunnelGuard>();
  std::shared_ptr<BffClient> client;
  std::shared_ptr<VpnNotifier> vpn;
  std::shared_ptr<SessionNotifier> session;
  // The environment lookup answers only LANG, with a Spanish locale, so every notice text is
  // Spanish.
  LocaleController locale{keyring, [](std::string_view n) -> std::optional<std::string> {
                            if (n == "LANG") return "es_ES.UTF-8";
                            return std::nullopt;
                          }};
  std::shared_ptr<Recorder> desktop = std::make_shared<Recorder>();
  std::unique_ptr<TunnelAlerts> alerts;

  Rig() {
    keyring->values["kivaro_device_id"] = "0f8e3b1a-1111-4222-8333-444455556666";
    keyring->values["kivaro_session"] = "tok";
    keyring->values["kivaro_account_number"] = "1234567812345678";
    server.on("/api/me", ScriptedServer::json(200, kActive));
    server.on("/api/subscription",
              ScriptedServer::json(200, R"({"inbounds":[{"type":"tun"}],"outbounds":[]})"));
    client = std::make_shared<BffClient>(clock, keyring, server.origin());
    vpn = VpnNotifier::create(clock, engine, client, keyring, guard);
    session =
        SessionNotifier::create(client, [this]() -> Task<void> { co_await vpn->disconnect(); });
    // The alerts are created only after the session is authenticated.
    EXPECT_TRUE(runUntil([&] { return session->state().authenticated; }));
    alerts = std::make_unique<TunnelAlerts>(*vpn, *session, locale, desktop);
  }
  void connect() {
    runUntilDone(vpn->connect());
    // On failure the message shows the stage reached, the error code, how many times the guard
    // armed and how many starts the engine saw.
    ASSERT_TRUE(reach(VpnStage::connected))
        << toString(vpn->state().stage) << " " << vpn->state().error.value_or(TunnelError{}).code()
        << " arms " << guard->armed.size() << " starts " << engine->started.size();
  }
  void engineSays(VpnStage stage, std::optional<std::string> message = std::nullopt) {
    // An address goes with connected only; other stages carry none, plus an optional engine
    // message such as an exit code.
    engine->emit(
        {stage,
         stage == VpnStage::connected ? std::optional<std::string>("198.51.100.4") : std::nullopt,
         message});
    ASSERT_TRUE(reach(stage));
  }
  bool reach(VpnStage s) {
    return runUntil([&] { return vpn->state().stage == s; }, std::chrono::seconds(10));
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> t;
    for (const auto& n : desktop->sent) t.push_back(n.id + ": " + n.title);
    return t;
  }
  // Counts account reads of any method, to see whether a loss made the alerts re-read the account.
  int meRequests() const {
    int n = 0;
    for (const auto& r : server.requests()) n += r.path == "/api/me";
    return n;
  }
};

using Titles = std::vector<std::string>;

}  // namespace

TEST(TunnelAlerts, ALostTunnelIsToldOnceAndItsReturnToo) {
  Rig rig;
  rig.connect();
  // The user's own connect is not announced.
  EXPECT_EQ(rig.titles(), Titles{}) << "the user started and watched that";
  const int meBefore = rig.meRequests();

  rig.engineSays(VpnStage::noInternet);
  rig.engineSays(VpnStage::noInternet);  // the back-off's next failure is the same state
  rig.engineSays(VpnStage::connected);
  rig.engineSays(VpnStage::connected);  // the minute's re-probe
  // Two noInternet and two connected states give one loss notice and one restored notice, not
  // four.
  EXPECT_EQ(rig.titles(),
            (Titles{"tunnel: Se perdió la conexión VPN", "tunnel: Conexión VPN restablecida"}));
  EXPECT_EQ(rig.desktop->sent[0].body,
            "El túnel está activo, pero no pasa tráfico. Kivaro VPN sigue comprobando.");
  EXPECT_TRUE(rig.desktop->sent[0].urgent);
  // The loss re-read the account, in case that was the reason.
  EXPECT_TRUE(runUntil([&] { return rig.meRequests() == meBefore + 1; }));

  // Then sing-box ends on its own.
  rig.engineSays(VpnStage::error, "sing-box exited (1)");
  // The exit is the third notice, after the loss and the return, even though the tunnel was lost
  // once already.
  ASSERT_EQ(rig.desktop->sent.size(), 3u);
  EXPECT_EQ(rig.desktop->sent[2].body,
            "El túnel se detuvo inesperadamente. Tu tráfico ya no está protegido.");
}

TEST(TunnelAlerts, StepsTheUserTookStaySilent) {
  Rig rig;
  rig.connect();
  runUntilDone(rig.vpn->disconnect());
  ASSERT_TRUE(rig.reach(VpnStage::disconnected));
  // Connecting from an error, and signing out with the tunnel up, are the user's own steps too.
  rig.engineSays(VpnStage::error, "sing-box exited (1)");
  rig.connect();
  runUntilDone(rig.session->signOut());
  ASSERT_TRUE(rig.reach(VpnStage::disconnected));
  EXPECT_EQ(rig.titles(), Titles{});
}

TEST(TunnelAlerts, AnAccountThatEndsUnderARunningTunnelIsToldOnce) {
  Rig rig;
  // Refreshed while disconnected, with nothing to lose.
  runUntilDone(rig.session->refresh());  // not connected: nothing to lose
  rig.connect();
  rig.server.on("/api/me", ScriptedServer::json(200, kExpired));
  runUntilDone(rig.session->refresh());
  runUntilDone(rig.session->refresh());
  // Two refreshes that both see the expired account still produce one notice.
  EXPECT_EQ(rig.titles(), Titles{"account: Tu suscripción ha terminado"});

  // Renewed and expired again while disconnected: the user sees it in the window.
  runUntilDone(rig.vpn->disconnect());
  rig.server.on("/api/me", ScriptedServer::json(200, kActive));
  runUntilDone(rig.session->refresh());
  rig.server.on("/api/me", ScriptedServer::json(200, kExpired));
  runUntilDone(rig.session->refresh());
  // Renewing and expiring again while disconnected adds nothing to the single notice.
  EXPECT_EQ(rig.desktop->sent.size(), 1u);
}

// With the block on, a lost tunnel leaks nothing and the notice says so; the block giving way
// is what the user must hear, once, and it replaces the notice that no longer holds.
TEST(TunnelAlerts, BehindTheBlockALossSaysTrafficStaysBlockedAndTheBlockGivingWayIsToldOnce) {
  Rig rig;
  runUntilDone(rig.vpn->setBlockOutside(true));
  rig.connect();
  // The kill switch is on before connecting, so the guard is armed under the tunnel.
  ASSERT_EQ(rig.vpn->state().block, BlockState::armed);

  rig.engineSays(VpnStage::error, "sing-box exited (1)");
  ASSERT_EQ(rig.titles(), Titles{"tunnel: Se perdió la conexión VPN"});
  // Behind the armed block the loss notice says outside traffic stays blocked, instead of the
  // unprotected wording used without the block.
  EXPECT_EQ(rig.desktop->sent[0].body,
            "El túnel se detuvo inesperadamente. El tráfico fuera del túnel sigue bloqueado "
            "mientras Kivaro VPN se reconecta.");

  // The guard loses its hold, which moves the block to failed and produces a second, urgent
  // notice.
  rig.guard->lose();
  ASSERT_TRUE(runUntil([&] { return rig.vpn->state().block == BlockState::failed; }));
  // A later disconnect adds no third notice.
  rig.engineSays(VpnStage::disconnected);  // nothing more to say about the block
  EXPECT_EQ(rig.titles(), (Titles{"tunnel: Se perdió la conexión VPN",
                                  "tunnel: El tráfico fuera del túnel ya no está bloqueado"}));
  EXPECT_EQ(rig.desktop->sent[1].body,
            "Las aplicaciones pueden salir a internet sin la VPN. Abre Kivaro VPN para volver a "
            "bloquear.");
  EXPECT_TRUE(rig.desktop->sent[1].urgent);
}

// Turning the switch off, or Unblock, ends the block on purpose: nothing to tell.
TEST(TunnelAlerts, EndingTheBlockOnPurposeTellsNothing) {
  Rig rig;
  runUntilDone(rig.vpn->setBlockOutside(true));
  rig.connect();
  // Switching the block off and on, disconnecting and reconnecting, then unblocking after an
  // engine error are all deliberate; only the loss from the error is told.
  runUntilDone(rig.vpn->setBlockOutside(false));
  ASSERT_EQ(rig.vpn->state().block, BlockState::off);
  runUntilDone(rig.vpn->setBlockOutside(true));
  runUntilDone(rig.vpn->disconnect());
  ASSERT_TRUE(rig.reach(VpnStage::disconnected));
  rig.connect();
  rig.engineSays(VpnStage::error, "sing-box exited (1)");
  runUntilDone(rig.vpn->unblock());
  ASSERT_TRUE(rig.reach(VpnStage::disconnected));
  EXPECT_EQ(rig.vpn->state().block, BlockState::off);
  EXPECT_EQ(rig.titles(), Titles{"tunnel: Se perdió la conexión VPN"});
}
