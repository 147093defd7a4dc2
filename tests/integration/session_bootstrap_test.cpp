/*
 * Drives SessionNotifier start-up, refresh, sign-out and email linking against a ScriptedServer
 * and a FakeKeyringStore, checking which stored credentials survive each backend answer, when a
 * device registration is posted, and how a failing keyring shows up as storageError. Each test
 * builds a Rig, seeds the keyring with stored(), scripts answers with server.on, then calls
 * start() and waits with settle() or runUntil. Only then does it read the session state, the
 * keyring values and the server's request log. A fresh Rig per case keeps state from one case out
 * of the next.
 */
#include <gtest/gtest.h>

#include "core/async/task_scope.h"
#include "routing/router_guard.h"
#include "state/session.h"
#include "support/fake_keyring_store.h"
#include "support/run_loop.h"
#include "support/scripted_server.h"
#include "support/virtual_clock.h"

using namespace kivaro;
using test::ScriptedServer;

namespace {

const char* kNumber = "1234567812345678";
const char* kDeviceId = "0f8e3b1a-1111-4222-8333-444455556666";

// With an empty argument the "devices" field is left out. meJson(R"({"count":5,"limit":5})")
// inserts ,"devices":{"count":5,"limit":5} before the closing brace.
std::string meJson(const std::string& devices) {
  return R"({"status":"ACTIVE","expireAt":"2027-01-01T00:00:00Z")" +
         (devices.empty() ? std::string() : ",\"devices\":" + devices) + "}";
}

// One session against a scripted backend and an in-memory keyring.
struct Rig {
  ScriptedServer server;
  SystemClock clock;
  // Used instead of clock only when onTestTime is set before start(), because start() picks the
  // clock once.
  VirtualClock testTime;  // for waits a test does not sit through, such as a time-out
  bool onTestTime = false;
  // When set, the client is built on this address instead of server.origin(); the
  // refused-connection case points it at a server that no longer exists.
  std::optional<std::string> origin;  // another backend address than the server's
  std::shared_ptr<test::FakeKeyringStore> keyring = std::make_shared<test::FakeKeyringStore>();
  std::shared_ptr<BffClient> client;
  std::shared_ptr<SessionNotifier> session;
  int disconnects = 0;

  // The device id is written every time; the token and the account number are written only when
  // asked for.
  void stored(bool token, bool number) {
    keyring->values["kivaro_device_id"] = kDeviceId;
    if (token) keyring->values["kivaro_session"] = "old-token";
    if (number) keyring->values["kivaro_account_number"] = kNumber;
  }
  void start() {
    Clock& time = onTestTime ? static_cast<Clock&>(testTime) : clock;
    client = std::make_shared<BffClient>(time, keyring, origin.value_or(server.origin()));
    // The disconnect callback only counts its calls, so a test can check that sign-out took the
    // tunnel down exactly once.
    session = SessionNotifier::create(client, [this]() -> Task<void> {
      ++disconnects;
      co_return;
    });
  }
  // Done means the session is neither loading nor running a background registration; false means
  // runUntil gave up first.
  bool settle() {
    return runUntil([&] { return !session->state().loading && !session->registering(); });
  }
  int count(const std::string& method, const std::string& path) const {
    int n = 0;
    for (const auto& r : server.requests()) n += r.method == method && r.path == path;
    return n;
  }
};

}  // namespace

TEST(SessionBootstrap, Transitions) {
  struct Case {
    const char* name;
    bool storedToken, storedNumber;
    std::optional<ScriptedServer::Answer> me, login;
    bool authenticated, hasMe;
    std::optional<std::string> number;
    bool credentialsKept;
    // answers uses the scripted server; refused points the client at a closed address; silent
    // makes the server hang and runs the client on test time.
    enum class Reach { answers, refused, silent } backend = Reach::answers;
  };
  const Case cases[] = {
      {"empty keyring", false, false, {}, {}, false, false, std::nullopt, true},
      {"token accepted",
       true,
       true,
       ScriptedServer::json(200, meJson("")),
       {},
       true,
       true,
       kNumber,
       true},
      {"token refused, number accepted", true, true, ScriptedServer::json(401, "{}"),
       ScriptedServer::json(200, R"({"token":"new-token","me":)" + meJson("") + "}"), true, true,
       kNumber, true},
      {"token gone (404), no number",
       true,
       false,
       ScriptedServer::json(404, "{}"),
       {},
       false,
       false,
       std::nullopt,
       false},
      {"token refused, number refused", true, true, ScriptedServer::json(401, "{}"),
       ScriptedServer::json(400, R"({"error":"unknown"})"), false, false, std::nullopt, false},
      {"token refused, renewal throttled", true, true, ScriptedServer::json(401, "{}"),
       ScriptedServer::json(429, R"({"retryAfterSec":5})"), true, false, kNumber, true},
      {"backend answers 500",
       true,
       true,
       ScriptedServer::json(500, "oops"),
       {},
       true,
       false,
       kNumber,
       true},
      {"malformed account data",
       true,
       true,
       ScriptedServer::json(200, R"({"status":7})"),
       {},
       true,
       false,
       kNumber,
       true},
      // Unreachable is not "unknown": the only key to the account stays.
      {"backend refuses the connection",
       true,
       true,
       {},
       {},
       true,
       false,
       kNumber,
       true,
       Case::Reach::refused},
      {"backend never answers (time-out)",
       true,
       true,
       ScriptedServer::hang(),
       {},
       true,
       false,
       kNumber,
       true,
       Case::Reach::silent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.stored(c.storedToken, c.storedNumber);
    if (c.me) rig.server.on("/api/me", *c.me);
    if (c.login) rig.server.on("/api/auth/account", *c.login);
    // A server is started only to get an address, then destroyed, so connecting there is refused.
    std::optional<ScriptedServer> gone;
    if (c.backend == Case::Reach::refused) {
      gone.emplace();
      rig.origin = gone->origin();
      gone.reset();  // nothing listens there any more
    }
    rig.onTestTime = c.backend == Case::Reach::silent;
    // The only request is never answered, so test time need not wait long for it.
    rig.testTime.setHoldLimit(std::chrono::seconds(1));
    rig.start();
    ASSERT_TRUE(rig.settle());
    const auto& s = rig.session->state();
    EXPECT_FALSE(s.loading);
    EXPECT_EQ(s.authenticated, c.authenticated);
    EXPECT_EQ(s.me.has_value(), c.hasMe);
    EXPECT_EQ(s.accountNumber, c.number);
    EXPECT_FALSE(s.storageError);
    // A credential is expected only if it was stored and the case keeps credentials; "token gone
    // (404), no number" expects the token deleted, while a 500, a time-out or a refused connection
    // keeps both.
    EXPECT_EQ(rig.keyring->values.count("kivaro_session") > 0, c.storedToken && c.credentialsKept);
    EXPECT_EQ(rig.keyring->values.count("kivaro_account_number") > 0,
              c.storedNumber && c.credentialsKept);
    if (c.storedToken && c.credentialsKept) {
      // The token is replaced only when a login was scripted and answered 200; otherwise the
      // stored one stays.
      EXPECT_EQ(rig.keyring->values["kivaro_session"],
                c.login && c.login->status == 200 ? "new-token" : "old-token");
    }
    EXPECT_EQ(rig.keyring->values.count("kivaro_device_id"), 1u) << "the device id is never lost";
    // Without a stored token, start-up sends no request at all.
    if (!c.storedToken) {
      EXPECT_TRUE(rig.server.requests().empty());
    }
  }
}

// The account answers 401, the login with the stored number succeeds and reports a full device
// list (count 5 of limit 5), yet a registration is still posted.
TEST(SessionBootstrap, RenewedSessionStoresTheNewTokenAndRegistersTheDevice) {
  Rig rig;
  rig.stored(true, true);
  rig.server.on("/api/me", ScriptedServer::json(401, "{}"));
  rig.server.on("/api/auth/account",
                ScriptedServer::json(200, R"({"token":"new-token","me":)" +
                                              meJson(R"({"count":5,"limit":5})") + "}"));
  rig.server.on("/api/devices", ScriptedServer::json(201, "{}"));
  rig.start();
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.keyring->values["kivaro_session"], "new-token");
  // After a sign-in the device registers whatever the account data says.
  EXPECT_EQ(rig.count("POST", "/api/devices"), 1);
  // Request 0 is the refused GET /api/me, so request 1 is the login, whose body carries the stored
  // account number.
  EXPECT_EQ(rig.server.requests()[1].body, std::string(R"({"accountNumber":")") + kNumber + "\"}");
}

// A registration is posted only when thisDeviceRegistered is explicitly false and count is below
// limit; a missing field, a full list or a registered device posts nothing.
TEST(SessionBootstrap, BackgroundRegistrationOnlyWhenUnregisteredWithAFreeSlot) {
  struct Case {
    const char* devices;
    int registrations;
  };
  const Case cases[] = {
      {R"({"count":1,"limit":5,"thisDeviceRegistered":false})", 1},
      {R"({"count":1,"limit":5})", 0},
      {R"({"count":5,"limit":5,"thisDeviceRegistered":false})", 0},
      {R"({"count":1,"limit":5,"thisDeviceRegistered":true})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devices);
    Rig rig;
    rig.stored(true, true);
    rig.server.on("/api/me", ScriptedServer::json(200, meJson(c.devices)));
    rig.server.on("/api/devices", ScriptedServer::json(201, "{}"));
    rig.start();
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.count("POST", "/api/devices"), c.registrations);
    // A registration is followed by one account request.
    EXPECT_EQ(rig.count("GET", "/api/me"), 1 + c.registrations);
  }
}

TEST(SessionBootstrap, LockedKeyringThenRetryAfterUnlocking) {
  Rig rig;
  rig.stored(true, true);
  // Every keyring call now fails with this code, so not even the stored token can be read.
  rig.keyring->failAll = "secret-error:2";
  rig.server.on("/api/me", ScriptedServer::json(200, meJson("")));
  rig.start();
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.session->state().storageError, "secret-error:2");
  EXPECT_FALSE(rig.session->state().authenticated);
  // With the token unreadable, no request reaches the backend.
  EXPECT_TRUE(rig.server.requests().empty());

  // Retry while still locked: the error face again, never the signed-out one, where creating an
  // account would look like losing this one.
  {
    std::vector<SessionState> seen;
    auto sub = rig.session->listen([&](const SessionState& s) { seen.push_back(s); });
    runUntilDone(rig.session->retryBootstrap());
    ASSERT_FALSE(seen.empty());
    // guardRedirect("/", s) returning nullopt means the splash route is kept; each state emitted
    // during the retry must keep it.
    for (const auto& s : seen) EXPECT_EQ(guardRedirect("/", s), std::nullopt) << "left the splash";
    EXPECT_EQ(rig.session->state().storageError, "secret-error:2");
    // While storageError is set, the welcome route is sent back to the splash.
    EXPECT_EQ(guardRedirect("/welcome", rig.session->state()), "/");
    EXPECT_TRUE(rig.server.requests().empty());
    // A failed retry deletes neither credential from the keyring.
    EXPECT_EQ(rig.keyring->values.count("kivaro_session"), 1u);
    EXPECT_EQ(rig.keyring->values.count("kivaro_account_number"), 1u);
  }

  // With failAll cleared, the retry emits a loading state first and ends signed in with account
  // data.
  rig.keyring->failAll.reset();
  std::vector<SessionState> seen;
  auto sub = rig.session->listen([&](const SessionState& s) { seen.push_back(s); });
  runUntilDone(rig.session->retryBootstrap());
  ASSERT_GE(seen.size(), 2u);
  EXPECT_TRUE(seen.front().loading);
  EXPECT_TRUE(rig.session->state().authenticated);
  EXPECT_TRUE(rig.session->state().me);
}

TEST(SessionRefresh, TwoResumesDuringARegistrationSendOneRegistration) {
  Rig rig;
  rig.stored(true, true);
  rig.server.on(
      "/api/me",
      ScriptedServer::json(200, meJson(R"({"count":0,"limit":5,"thisDeviceRegistered":false})")));
  // The registration never gets an answer, so registering() stays true for the rest of the test.
  rig.server.on("/api/devices", ScriptedServer::hang());
  rig.start();
  // Waits for the start-up registration to be sent before the two refreshes.
  ASSERT_TRUE(runUntil([&] { return rig.count("POST", "/api/devices") == 1; }));
  runUntilDone(rig.session->refresh());
  runUntilDone(rig.session->refresh());
  EXPECT_TRUE(rig.session->registering());
  EXPECT_EQ(rig.count("POST", "/api/devices"), 1);
  // One read at start-up plus one for each refresh gives 3, while the held registration keeps a
  // second POST from being sent.
  EXPECT_EQ(rig.count("GET", "/api/me"), 3);
}

TEST(SessionRefresh, NothingWithoutATokenAndAnAnswerAfterSignOutIsDropped) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.settle());
  // With an empty keyring, refresh sends nothing.
  runUntilDone(rig.session->refresh());
  EXPECT_TRUE(rig.server.requests().empty());

  Rig live;
  live.stored(true, true);
  live.server.on("/api/me", ScriptedServer::json(200, meJson("")));
  live.start();
  ASSERT_TRUE(live.settle());
  ASSERT_TRUE(live.session->state().authenticated);
  bool refreshed = false;
  auto resume = [&]() -> Task<void> {
    co_await live.session->refresh();
    refreshed = true;
  };
  // spawn runs resume detached, so its account request is still in flight when signOut starts.
  spawn(resume(), "resuming");  // the account request is now in flight
  runUntilDone(live.session->signOut());
  EXPECT_EQ(live.disconnects, 1) << "the tunnel goes down first";
  // The refresh still finishes after sign-out, but the checks below show its answer leaves the
  // session signed out with no account data and both credentials gone.
  ASSERT_TRUE(runUntil([&] { return refreshed; }));
  EXPECT_FALSE(live.session->state().authenticated);
  EXPECT_FALSE(live.session->state().me);
  EXPECT_EQ(live.keyring->values.count("kivaro_session"), 0u);
  EXPECT_EQ(live.keyring->values.count("kivaro_account_number"), 0u);
  // The device id survives sign-out with its stored value.
  EXPECT_EQ(live.keyring->values["kivaro_device_id"], kDeviceId);
}

// The backend has linked the address once it answers: the refreshed account must follow even
// when the screen that asked has gone meanwhile.
TEST(SessionAccount, LinkingTheEmailGoesOnWhenItsCallerGoes) {
  Rig rig;
  rig.stored(true, true);
  rig.server.on("/api/me", ScriptedServer::json(200, meJson("")));
  rig.server.on("/api/account/email/verify", ScriptedServer::hang());
  rig.start();
  ASSERT_TRUE(rig.settle());
  // Account reads made so far, so the check below counts only the one that follows the link.
  const int reads = rig.count("GET", "/api/me");
  {
    // The scope, and with it the screen's task, ends at the closing brace while the verify request
    // is still held by the server.
    TaskScope screen;
    screen.spawn(rig.session->linkEmailVerify("123456", "r1"), "checking the link code");
    ASSERT_TRUE(runUntil([&] { return rig.count("POST", "/api/account/email/verify") == 1; }));
  }
  // Releases the held verify request with a 200; the account read that follows must happen even
  // though its caller's scope is gone.
  rig.server.answerHeld(200);
  EXPECT_TRUE(runUntil([&] { return rig.count("GET", "/api/me") == reads + 1; }));
}
