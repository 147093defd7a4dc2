#include <glib.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "core/async/spawn.h"
#include "state/session.h"
#include "state/vpn.h"
#include "support/devbackend_process.h"
#include "support/engine_rig.h"
#include "support/fake_keyring_store.h"
#include "support/log_capture.h"
#include "support/run_loop.h"
#include "support/temp_dir.h"

using namespace kivaro;
namespace fs = std::filesystem;

namespace {

// The session and tunnel controllers wired as the app wires them, over the local backend, the
// real engine with the sing-box stand-in, the pkexec stand-in and an in-memory keyring.
struct App {
  test::DevBackendProcess backend;
  // The engine options share this clock while the controllers take it by reference; both refer to
  // the same object, which lives as long as App.
  std::shared_ptr<SystemClock> clockPtr = std::make_shared<SystemClock>();
  SystemClock& clock = *clockPtr;
  test::TempDir home;
  test::Standins standins;
  std::shared_ptr<test::FakeKeyringStore> keyring = std::make_shared<test::FakeKeyringStore>();
  std::shared_ptr<LinuxVpnEngine> engine;
  std::shared_ptr<BffClient> client;
  std::shared_ptr<VpnNotifier> vpn;
  std::shared_ptr<SessionNotifier> session;

  App() {
    // Created once per App, so the engine and its state directory under home outlive restart(). It
    // is given the backend's /ip URL.
    engine = LinuxVpnEngine::create(
        test::appEngineOptions(clockPtr, home, standins, backend.url() + "/ip"));
    restart();
  }
  // A new run of the app: fresh controllers over the same keyring and state directory.
  void restart() {
    // The session goes first, since its sign-out hook reaches the tunnel controller through this.
    session.reset();
    vpn.reset();
    client = std::make_shared<BffClient>(clock, keyring, backend.url());
    vpn = VpnNotifier::create(clock, engine, client, keyring);
    // Sign-out awaits the tunnel going down first. The hook reads vpn at call time, so it follows
    // restarts.
    session =
        SessionNotifier::create(client, [this]() -> Task<void> { co_await vpn->disconnect(); });
    // Waits for the session to finish loading; the result is not checked.
    runUntil([&] { return !session->state().loading; });
  }
  ~App() {
    // What the controllers still run ends with them; a tunnel on its way up or down settles
    // first, so that the sing-box stopped here is the last one started.
    EXPECT_TRUE(runUntil([&] { return !vpn->state().busy(); }));
    session.reset();
    vpn.reset();
    // Stops the engine only if it still records a running process.
    if (engine->currentPid() != 0) runUntilDone(engine->stop());
  }
  bool reach(VpnStage stage) {
    return runUntil([&] { return vpn->state().stage == stage; }, std::chrono::seconds(20));
  }
  // Returns the x-device-id header of the newest request to path, or an empty string when there
  // was none.
  std::string lastDeviceHeader(const std::string& path) {
    auto reqs = backend.requests(path);
    if (reqs.empty()) return "";
    return reqs.back()["headers"].value("x-device-id", "");
  }
};

}  // namespace

TEST(TunnelEndToEnd, CreateConnectDisconnectSignOutAndBackWithTheSameDevice) {
  App app;
  AccountCreated created = runUntilDone(app.session->createAccount());
  // Account numbers are sixteen characters long.
  ASSERT_EQ(created.accountNumber.size(), 16u);
  ASSERT_TRUE(runUntil([&] { return !app.session->registering(); }));
  // Creating the account registers the device exactly once.
  EXPECT_EQ(app.backend.requests("/api/devices").size(), 1u);

  auto servers = runUntilDone(app.client->servers());
  ASSERT_FALSE(servers.empty());
  runUntilDone(app.vpn->selectServer(servers.back()));
  runUntilDone(app.vpn->setAdblock(true));
  runUntilDone(app.vpn->addSplitTunnelDomain("example.org"));

  runUntilDone(app.vpn->connect());
  ASSERT_TRUE(app.reach(VpnStage::connected))
      << toString(app.vpn->state().stage) << " "
      << app.vpn->state().error.value_or(TunnelError{}).code();
  EXPECT_EQ(app.vpn->state().egressIp, "127.0.0.1");

  auto sent = app.backend.requests("/api/subscription");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["query"], "location=" + servers.back().id + "&adblock=1");
  // The engine ran what the backend sent, with the split-tunnel rule appended last.
  Json written = Json::parse(test::readFile(app.engine->stateDir() / "config.json"));
  EXPECT_EQ(written["route"]["rules"].back().dump(),
            R"({"domain_suffix":["example.org"],"outbound":"direct"})");
  EXPECT_EQ(written["dns"]["rules"].back()["server"], "local");
  auto pkexec = app.standins.pkexecArgv();
  ASSERT_EQ(pkexec.size(), 3u);
  EXPECT_EQ(pkexec[0], "/bin/sh");
  EXPECT_EQ(pkexec[2].rfind("(cd -P -- ", 0), 0u);
  EXPECT_NE(pkexec[2].find("setcap 'cap_net_admin,cap_net_raw,cap_net_bind_service+ep' sing-box"),
            std::string::npos);
  EXPECT_NE(pkexec[2].find("50-kivaro-resolved.rules"), std::string::npos);

  runUntilDone(app.vpn->disconnect());
  EXPECT_TRUE(app.reach(VpnStage::disconnected));
  // Disconnect removes both the pid file and the written configuration.
  EXPECT_FALSE(fs::exists(app.engine->pidPath()));
  EXPECT_FALSE(fs::exists(app.engine->stateDir() / "config.json")) << "credentials left on disk";

  // Sign-out with the tunnel up: the tunnel goes down first, the device id stays.
  runUntilDone(app.vpn->connect());
  ASSERT_TRUE(app.reach(VpnStage::connected));
  // Kept to check that the device id survives sign-out and is sent again after login.
  std::string deviceId = *app.client->deviceId();
  runUntilDone(app.session->signOut());
  EXPECT_EQ(app.engine->currentPid(), 0) << "sing-box is gone before the credentials";
  EXPECT_TRUE(app.reach(VpnStage::disconnected));
  EXPECT_FALSE(app.session->state().authenticated);
  EXPECT_EQ(app.keyring->values.count("kivaro_session"), 0u);
  EXPECT_EQ(app.keyring->values["kivaro_device_id"], deviceId);

  // Login accepts the number with a space and a dash inserted, and the state then holds it without
  // them.
  runUntilDone(app.session->loginWithNumber(created.accountNumber.substr(0, 4) + " " +
                                            created.accountNumber.substr(4, 4) + "-" +
                                            created.accountNumber.substr(8)));
  EXPECT_TRUE(app.session->state().authenticated);
  EXPECT_EQ(app.session->state().accountNumber, created.accountNumber);
  ASSERT_TRUE(runUntil([&] { return !app.session->registering(); }));
  EXPECT_EQ(app.lastDeviceHeader("/api/devices"), deviceId);
}

TEST(TunnelEndToEnd, UnregisteredDeviceIsRegisteredOnceByTheConnection) {
  App app;
  // An account made directly on the backend and put into the client leaves this device
  // unregistered.
  auto account = app.backend.createAccount();
  runUntilDone(app.client->_setToken(account.token));
  runUntilDone(app.client->_setAccountNumber(account.number));
  runUntilDone(app.vpn->connect());
  ASSERT_TRUE(app.reach(VpnStage::connected))
      << app.vpn->state().error.value_or(TunnelError{}).code();
  auto statuses = [&](const std::string& path) {
    std::vector<int> out;
    for (const auto& r : app.backend.requests(path)) out.push_back(r["status"].get<int>());
    return out;
  };
  // The first subscription request gets 409; the connection registers the device once, and the
  // retry gets 200.
  EXPECT_EQ(statuses("/api/subscription"), (std::vector<int>{409, 200}));
  EXPECT_EQ(statuses("/api/devices").size(), 1u);
}

TEST(TunnelEndToEnd, PreferencesSurviveARestartOfTheControllers) {
  App app;
  runUntilDone(app.vpn->setAdblock(true));
  runUntilDone(app.vpn->addSplitTunnelDomain("a.com"));
  runUntilDone(app.vpn->setSplitTunnelEnabled(false));
  // A broken stored server is planted before restart. It must be deleted while the other
  // preferences come back.
  app.keyring->values["selected_server"] = "{broken";
  app.restart();
  ASSERT_TRUE(runUntil([&] { return !app.vpn->state().splitTunnel.empty(); }));
  EXPECT_TRUE(app.vpn->state().adblockEnabled);
  EXPECT_FALSE(app.vpn->state().splitTunnelEnabled);
  EXPECT_FALSE(app.vpn->state().server);
  EXPECT_EQ(app.keyring->values.count("selected_server"), 0u);
}

TEST(AccountOperations, RecoveryEmailLinkThenRecoverTheNumberThroughTheOutbox) {
  App app;
  AccountCreated created = runUntilDone(app.session->createAccount());
  const std::string email = "person@example.org";
  // Surrounding whitespace is trimmed before the address is sent.
  OtpStart link = runUntilDone(app.session->linkEmailStart("  " + email + " "));
  EXPECT_EQ(app.backend.requests("/api/account/email").back()["json"]["email"], email);
  // A wrong code throws but leaves the same request usable for the right code.
  EXPECT_THROW(runUntilDone(app.session->linkEmailVerify("000000", link.requestId)),
               OtpInvalidCodeException);
  runUntilDone(app.session->linkEmailVerify(app.backend.lastCode(email), link.requestId));
  ASSERT_TRUE(app.session->state().me);
  EXPECT_TRUE(app.session->state().me->hasRecoveryEmail);

  runUntilDone(app.session->signOut());
  // A trailing tab is trimmed as well.
  OtpStart recovery = runUntilDone(app.session->recoveryStart(email + "\t"));
  std::string number =
      runUntilDone(app.session->recoverAndLogin(app.backend.lastCode(email), recovery.requestId));
  EXPECT_EQ(number, created.accountNumber);
  EXPECT_TRUE(app.session->state().authenticated);
  EXPECT_EQ(app.session->state().accountNumber, created.accountNumber);

  runUntilDone(app.session->unlinkEmail());
  EXPECT_FALSE(app.session->state().me->hasRecoveryEmail);
}

TEST(AccountOperations, RedeemFreePlanAndDeletion) {
  App app;
  runUntilDone(app.session->createAccount());
  std::string code = app.backend.addPrepaidCode(3);
  // Whitespace around the code is trimmed; three months are granted and the status becomes active.
  RedeemOutcome outcome = runUntilDone(app.session->redeem("  " + code + "  "));
  EXPECT_EQ(outcome.months, 3);
  EXPECT_EQ(app.session->state().me->status, SubscriptionStatus::active);
  // The same code a second time is already used; an unknown code is invalid.
  EXPECT_THROW(runUntilDone(app.session->redeem(code)), RedeemAlreadyUsedException);
  EXPECT_THROW(runUntilDone(app.session->redeem("NOPE-NOPE")), RedeemInvalidCodeException);

  FreePlanStart plan = runUntilDone(app.session->startFreePlan());
  EXPECT_NE(plan.link.find("://"), std::string::npos);

  // A failed deletion keeps the user signed in.
  app.backend.force("/api/account", {{"status", 500}, {"method", "DELETE"}});
  EXPECT_THROW(runUntilDone(app.session->deleteAccount()), HttpFailure);
  EXPECT_TRUE(app.session->state().authenticated);
  runUntilDone(app.session->deleteAccount());
  EXPECT_FALSE(app.session->state().authenticated);
  EXPECT_EQ(app.keyring->values.count("kivaro_account_number"), 0u);
}

TEST(AccountOperations, RefusedDeletionWithTheTunnelUpStopsItFirstAndKeepsTheAccount) {
  App app;
  AccountCreated created = runUntilDone(app.session->createAccount());
  ASSERT_TRUE(runUntil([&] { return !app.session->registering(); }));
  runUntilDone(app.vpn->connect());
  ASSERT_TRUE(app.reach(VpnStage::connected))
      << app.vpn->state().error.value_or(TunnelError{}).code();
  const std::string token = app.keyring->values["kivaro_session"];

  // The DELETE is forced to fail and held, so state can be inspected while the request is pending.
  app.backend.force("/api/account", {{"status", 500}, {"method", "DELETE"}});
  app.backend.hold("/api/account", "DELETE");
  auto failed = std::make_shared<bool>(false);
  // The detached task takes session and flag by shared_ptr, so both stay alive until it ends.
  spawn(
      [](std::shared_ptr<SessionNotifier> session, std::shared_ptr<bool> failed) -> Task<void> {
        try {
          co_await session->deleteAccount();
        } catch (const HttpFailure&) {
          *failed = true;
        }
      }(app.session, failed),
      "deleting the account");
  ASSERT_TRUE(runUntil([&] { return app.backend.held("/api/account") == 1; }));
  // The tunnel must already be down while the deletion request is still held.
  EXPECT_EQ(app.engine->currentPid(), 0) << "sing-box is gone before the deletion is asked for";
  EXPECT_EQ(app.vpn->state().stage, VpnStage::disconnected);
  app.backend.release("/api/account");
  ASSERT_TRUE(runUntil([&] { return *failed; }));

  EXPECT_TRUE(app.session->state().authenticated);
  EXPECT_EQ(app.session->state().accountNumber, created.accountNumber);
  // Once deletion is refused, the stored credentials stay unchanged.
  EXPECT_EQ(app.keyring->values["kivaro_session"], token);
  EXPECT_EQ(app.keyring->values["kivaro_account_number"], created.accountNumber);
  // The backend still answers /api/me with the stored number and token.
  EXPECT_EQ(
      app.backend
          .send("GET", "/api/me", std::nullopt,
                test::DevBackendProcess::authHeaders({created.accountNumber, token}, std::nullopt))
          .status,
      200)
      << "the account is still there";
}

TEST(AppLog, AFullRunLogsWhatHappenedAndNoSecret) {
  // Cleared so that only this run's messages are checked.
  test::capturedLog().clear();
  App app;
  AccountCreated created = runUntilDone(app.session->createAccount());
  ASSERT_TRUE(runUntil([&] { return !app.session->registering(); }));
  const std::string token = app.keyring->values["kivaro_session"];
  const std::string number = created.accountNumber;

  // A connection that fails, one that works, and a lost tunnel.
  app.backend.setNodesAvailable(false);
  runUntilDone(app.vpn->connect());
  ASSERT_EQ(app.vpn->state().stage, VpnStage::error);
  app.backend.setNodesAvailable(true);
  runUntilDone(app.vpn->connect());
  ASSERT_TRUE(app.reach(VpnStage::connected));
  ::kill(app.engine->currentPid(), SIGKILL);
  ASSERT_TRUE(app.reach(VpnStage::error));
  runUntilDone(app.vpn->disconnect());

  // A recovery e-mail linked with its code, a wrong code first.
  const std::string email = "log.check@example.net";
  OtpStart start = runUntilDone(app.session->linkEmailStart(email));
  const std::string code = app.backend.lastCode(email);
  // Picks a code guaranteed to differ from the real one.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  EXPECT_ANY_THROW(runUntilDone(app.session->linkEmailVerify(wrong, start.requestId)));
  runUntilDone(app.session->linkEmailVerify(code, start.requestId));

  // Signed out, a mistyped number, then back in with the right one.
  runUntilDone(app.session->signOut());
  EXPECT_ANY_THROW(runUntilDone(app.session->loginWithNumber("0000000000000000")));
  runUntilDone(app.session->loginWithNumber(number));
  ASSERT_TRUE(app.session->state().authenticated);

  std::string log;
  for (const auto& line : test::kivaroMessages()) log += line + "\n";
  // It says what happened...
  for (const char* expected :
       {"tunnel stage: connected", "sing-box started", "sing-box exited", "connecting failed"})
    EXPECT_NE(log.find(expected), std::string::npos) << expected << " missing from:\n" << log;
  // ...and never what would let someone into the account.
  const std::string grouped =
      number.substr(0, 4) + " " + number.substr(4, 4) + " " + number.substr(8, 4);
  for (const std::string& secret : {token, number, grouped, email, code, wrong}) {
    // An empty string is found at position 0 of any log, so each secret must be non-empty for the
    // check to mean anything.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds a secret:\n" << log;
  }
}
