// BffClient over loopback HTTP against an in-process scripted server: what goes on the wire,
// how every answer maps, and answers no well-behaved backend gives.
#include <gtest/gtest.h>

#include <functional>

#include "api/bff_client.h"
#include "support/fake_keyring_store.h"
#include "support/run_loop.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

using namespace kivaro;
using namespace std::chrono_literals;
using kivaro::test::FakeKeyringStore;
using kivaro::test::ScriptedServer;

namespace {

// A minimal body for me(). In FiveRedirectsAreFollowedSixFail, "ACTIVE" is read back as
// SubscriptionStatus::active.
const char* kMe = R"({"status":"ACTIVE","devices":{"count":1,"limit":5}})";

// Bundles a scripted server, an in-memory keyring and a client aimed at the server's origin. The
// clock is held by reference, so it must outlive the Rig. Declaration order makes server and
// keyring exist before the client's initializer uses them.
struct Rig {
  explicit Rig(Clock& clock) : client(clock, keyring, server.origin()) {}
  ScriptedServer server;
  std::shared_ptr<FakeKeyringStore> keyring = std::make_shared<FakeKeyringStore>();
  BffClient client;

  // Sets token, account number and device id directly through the underscore setters, rather than
  // through createAccount or loginAccount.
  void signIn() {
    runUntilDone(client._setToken("tok-123"));
    runUntilDone(client._setAccountNumber("1111222233334444"));
    runUntilDone(client._ensureDeviceId());
  }
};

// clock is declared before rig because rig's client keeps a reference to it.
struct Fixture : ::testing::Test {
  SystemClock clock;
  Rig rig{clock};
};

using Call = std::function<Task<void>(BffClient&)>;

}  // namespace

// --- what each operation sends -----------------------------------------------------------------

TEST_F(Fixture, EveryOperationSendsItsMethodPathBodyAndHeaders) {
  // The rows run in order against one client, so state carries over. createAccount swaps the token
  // for t2 and loginAccount for t3, so later authed rows compare against client.token() instead of
  // a fixed string.
  rig.signIn();
  struct Row {
    const char* name;
    const char* path;
    const char* answer;
    const char* method;
    // A null body means the request body is not compared. registerDevice uses this because its
    // body depends on the generated device id.
    const char* body;  // nullptr: no body
    bool authed;
    Call call;
  };
  const std::vector<Row> rows = {
      {"createAccount", "/api/account",
       R"({"token":"t2","accountNumber":"5555666677778888","me":{}})", "POST", "{}", false,
       [](BffClient& c) -> Task<void> {
         auto created = co_await c.createAccount();
         EXPECT_EQ(created.accountNumber, "5555666677778888");
         EXPECT_EQ(created.me.status, SubscriptionStatus::unknown);
       }},
      {"loginAccount", "/api/auth/account", R"({"token":"t3","me":{"status":"EXPIRED"}})", "POST",
       R"({"accountNumber":"1234567812345678"})", false,
       [](BffClient& c) -> Task<void> {
         // Spaces, a dash, a tab and a trailing non-breaking space are all dropped, and the
         // expected wire body holds only "1234567812345678".
         Me me = co_await c.loginAccount(" 1234-5678 1234\t5678\u00a0");
         EXPECT_EQ(me.status, SubscriptionStatus::expired);
       }},
      {"me", "/api/me", kMe, "GET", nullptr, true,
       [](BffClient& c) -> Task<void> {
         Me me = co_await c.me();
         EXPECT_EQ(me.devices->count, 1);
       }},
      {"registerDevice", "/api/devices", "{}", "POST", nullptr /* checked below */, true,
       [](BffClient& c) -> Task<void> { co_await c.registerDevice(); }},
      {"listDevices", "/api/devices", R"({"devices":[],"limit":2})", "GET", nullptr, true,
       [](BffClient& c) -> Task<void> { EXPECT_EQ((co_await c.listDevices()).limit, 2); }},
      {"revokeDevice", "/api/devices/dev-7", "{}", "DELETE", nullptr, true,
       [](BffClient& c) -> Task<void> { co_await c.revokeDevice("dev-7"); }},
      {"servers", "/api/servers", R"({"servers":[{"id":"de"},{"id":"nl"}]})", "GET", nullptr, true,
       [](BffClient& c) -> Task<void> {
         auto list = co_await c.servers();
         EXPECT_EQ(list.size(), 2u);
         EXPECT_EQ(list.back().id, "nl");
       }},
      {"subscription", "/api/subscription", R"({"outbounds":[],"dns":{"b":1,"a":2}})", "GET",
       nullptr, true,
       [](BffClient& c) -> Task<void> {
         Json config = co_await c.subscription(false, std::nullopt);
         // The returned configuration keeps the server's key order: dump() still has "b" before
         // "a".
         EXPECT_EQ(config.dump(), R"({"outbounds":[],"dns":{"b":1,"a":2}})");
       }},
      {"linkEmailStart", "/api/account/email", R"({"requestId":"r1","resendAfterSec":30})", "POST",
       R"({"email":" Me@Example.com"})", true,
       [](BffClient& c) -> Task<void> {
         // The email goes out exactly as typed, with its leading space and capitals kept.
         EXPECT_EQ((co_await c.linkEmailStart(" Me@Example.com")).resendAfterSec, 30);
       }},
      {"linkEmailVerify", "/api/account/email/verify", "{}", "POST",
       R"({"requestId":"r1","code":"123456","accountNumber":"1234567812345678"})", true,
       [](BffClient& c) -> Task<void> { co_await c.linkEmailVerify("123456", "r1"); }},
      {"unlinkEmail", "/api/account/email", "{}", "DELETE", nullptr, true,
       [](BffClient& c) -> Task<void> { co_await c.unlinkEmail(); }},
      {"recoveryStart", "/api/recovery/email", R"({"requestId":"r2"})", "POST",
       R"({"email":"a@b.c"})", false,
       [](BffClient& c) -> Task<void> {
         EXPECT_EQ((co_await c.recoveryStart("a@b.c")).requestId, "r2");
       }},
      {"recoveryVerify", "/api/recovery/verify", R"({"accountNumber":"9999000099990000"})", "POST",
       R"({"requestId":"r2","code":"654321"})", false,
       [](BffClient& c) -> Task<void> {
         EXPECT_EQ(co_await c.recoveryVerify("654321", "r2"), "9999000099990000");
       }},
      {"redeem", "/api/redeem", R"({"months":3,"me":{"status":"ACTIVE"}})", "POST",
       R"({"code":"ABC-123"})", true,
       [](BffClient& c) -> Task<void> {
         auto outcome = co_await c.redeem("ABC-123");
         EXPECT_EQ(outcome.months, 3);
         EXPECT_TRUE(outcome.me.entitled());
       }},
      {"startFreePlan", "/api/me/free-plan", R"({"link":"https://t.me/bot?start=x"})", "POST",
       nullptr, true,
       [](BffClient& c) -> Task<void> {
         EXPECT_EQ((co_await c.startFreePlan()).link, "https://t.me/bot?start=x");
       }},
      {"deleteAccount", "/api/account", "{}", "DELETE", nullptr, true,
       [](BffClient& c) -> Task<void> { co_await c.deleteAccount(); }},
      {"latestAppUpdate", "/api/app/latest",
       R"({"version":"2.0","buildNumber":20,"apkPath":"/r/k","sha256":"AB"})", "GET", nullptr,
       false,
       [](BffClient& c) -> Task<void> {
         auto info = co_await c.latestAppUpdate();
         // The digest comes back in lower case ("AB" becomes "ab"). value_or keeps the comparison
         // valid if the optional is empty.
         EXPECT_EQ(info.value_or(AppUpdateInfo{}).sha256, "ab");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rig.server.on(row.path, ScriptedServer::json(200, row.answer));
    size_t before = rig.server.requests().size();
    runUntilDone(row.call(rig.client));
    // Each operation must make exactly one request, with no retries and no extra calls.
    ASSERT_EQ(rig.server.requests().size(), before + 1);
    const auto& r = rig.server.last();
    EXPECT_EQ(r.method, row.method);
    EXPECT_EQ(r.path, row.path);
    // Every request asks for JSON, whether or not it is authenticated.
    EXPECT_EQ(r.header("Accept"), "application/json");
    if (row.body) {
      EXPECT_EQ(r.body, row.body);
      EXPECT_EQ(r.contentType, "application/json");
    }
    if (row.authed) {
      EXPECT_EQ(r.header("Authorization"), "Bearer " + *rig.client.token());
      EXPECT_EQ(r.header("X-Device-Id"), rig.client.deviceId());
    } else {
      // Unauthenticated calls send neither header, not even an empty one, although signIn has set
      // a token.
      EXPECT_FALSE(r.header("Authorization"));
      EXPECT_FALSE(r.header("X-Device-Id"));
    }
    if (std::string(row.name) == "registerDevice") {
      // Checked here rather than in the table because the id only exists after signIn.
      EXPECT_EQ(r.body, R"({"deviceId":")" + *rig.client.deviceId() + R"("})");
    }
  }
  // Stored by createAccount, then by loginAccount with the cleaned number.
  EXPECT_EQ(rig.keyring->values.at("kivaro_session"), "t3");
  EXPECT_EQ(rig.keyring->values.at("kivaro_account_number"), "1234567812345678");
}

// Only a token is set and no device id, so Authorization is sent and X-Device-Id is left out
// entirely.
TEST_F(Fixture, AuthenticatedRequestWithoutDeviceIdOmitsTheHeader) {
  runUntilDone(rig.client._setToken("tok"));
  rig.server.on("/api/me", ScriptedServer::json(200, kMe));
  runUntilDone(rig.client.me());
  EXPECT_EQ(rig.server.last().header("Authorization"), "Bearer tok");
  EXPECT_FALSE(rig.server.last().header("X-Device-Id"));
}

// The subscription query puts location before adblock, adds adblock=1 only when true, and
// percent-encodes values: "a b&c=d" becomes "location=a%20b%26c%3Dd". For updates the order is
// platform, abi, arch, and the platform defaults to android.
TEST_F(Fixture, QueryOrderAndEscaping) {
  rig.signIn();
  rig.server.on("/api/subscription", ScriptedServer::json(200, "{}"));
  rig.server.on("/api/app/latest", ScriptedServer::json(404, "{}"));
  struct Row {
    Call call;
    std::optional<std::string> query;
  };
  const std::vector<Row> rows = {
      {[](BffClient& c) -> Task<void> { co_await c.subscription(false, std::nullopt); },
       std::nullopt},
      {[](BffClient& c) -> Task<void> { co_await c.subscription(true, "de-fra"); },
       "location=de-fra&adblock=1"},
      {[](BffClient& c) -> Task<void> { co_await c.subscription(true, std::nullopt); },
       "adblock=1"},
      {[](BffClient& c) -> Task<void> { co_await c.subscription(false, "a b&c=d"); },
       "location=a%20b%26c%3Dd"},
      {[](BffClient& c) -> Task<void> {
         // The server answers /api/app/latest with 404, which maps to an empty optional rather
         // than an exception.
         EXPECT_FALSE(co_await c.latestAppUpdate("linux", "x86_64"));
       },
       "platform=linux&arch=x86_64"},
      {[](BffClient& c) -> Task<void> { co_await c.latestAppUpdate("linux", "arm64", "v8"); },
       "platform=linux&abi=v8&arch=arm64"},
      {[](BffClient& c) -> Task<void> { co_await c.latestAppUpdate(); }, "platform=android"},
  };
  for (const auto& row : rows) {
    runUntilDone(row.call(rig.client));
    EXPECT_EQ(rig.server.last().query, row.query);
  }
}

// With a token but no account number set, the field is sent as JSON null instead of being dropped.
TEST_F(Fixture, LinkEmailVerifyWithoutAccountNumberSendsNull) {
  runUntilDone(rig.client._setToken("tok"));
  rig.server.on("/api/account/email/verify", ScriptedServer::json(200, "{}"));
  runUntilDone(rig.client.linkEmailVerify("1", "r"));
  EXPECT_EQ(rig.server.last().body, R"({"requestId":"r","code":"1","accountNumber":null})");
}

TEST_F(Fixture, RevokeKeepsTheIdOneSegment) {
  rig.signIn();
  // The id is escaped into a single path segment. The server decodes it, so the recorded path
  // shows the raw characters, and "?c" never becomes a query.
  rig.server.on("/api/devices/a/b?c", ScriptedServer::json(200, "{}"));
  runUntilDone(rig.client.revokeDevice("a/b?c"));
  EXPECT_EQ(rig.server.last().path, "/api/devices/a/b?c");  // decoded by the server
  EXPECT_FALSE(rig.server.last().query);
  // Unescaped, this id would resolve to DELETE /api/account.
  rig.server.on("/api/account", ScriptedServer::json(200, "{}"));
  // A failure here is tolerated. What matters is that no request ever reaches /api/account.
  try {
    runUntilDone(rig.client.revokeDevice("../../account"));
  } catch (const HttpFailure&) {
    // libsoup's server refuses the decoded dot segments itself
  }
  for (const auto& r : rig.server.requests()) EXPECT_NE(r.path, "/api/account");
  // An empty id, "." and ".." are refused with std::invalid_argument before any request. The count
  // of at most 2 shows that only the two earlier revokes reached the server.
  for (const char* bad : {"", ".", ".."})
    EXPECT_THROW(runUntilDone(rig.client.revokeDevice(bad)), std::invalid_argument) << bad;
  EXPECT_LE(rig.server.requests().size(), 2u);
}

// --- status mapping ------------------------------------------------------------------------

namespace {

// Returns a checker that rethrows the captured exception. If it is an E, the optional check runs
// on it. Any other std::exception is recorded as a failure with its type name, and anything not
// derived from std::exception escapes the checker.
template <typename E>
std::function<void(std::exception_ptr)> is(std::function<void(const E&)> check = {}) {
  return [check](std::exception_ptr p) {
    try {
      std::rethrow_exception(p);
    } catch (const E& e) {
      if (check) check(e);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected " << typeid(e).name() << ": " << e.what();
    }
  };
}
// The next four helpers add one field check to is(): the wait in seconds, the OTP wait, attempts
// left, or status and body.
std::function<void(std::exception_ptr)> waits(int seconds) {
  return is<ThrottledException>([=](const auto& e) { EXPECT_EQ(e.seconds, seconds); });
}
std::function<void(std::exception_ptr)> otpWaits(int seconds) {
  return is<OtpThrottledException>([=](const auto& e) { EXPECT_EQ(e.seconds, seconds); });
}
std::function<void(std::exception_ptr)> attemptsLeft(int n) {
  return is<OtpInvalidCodeException>([=](const auto& e) { EXPECT_EQ(e.attemptsLeft, n); });
}
std::function<void(std::exception_ptr)> httpFailure(int status, Json body) {
  return is<HttpFailure>([=](const auto& e) {
    EXPECT_EQ(e.status(), status);
    EXPECT_EQ(e.body(), body);
  });
}

// Thin coroutines that discard each result, so rows can store a plain function pointer with a
// single signature.
Task<void> login(BffClient& c) {
  co_await c.loginAccount("1111222233334444");
}
Task<void> me(BffClient& c) {
  co_await c.me();
}
Task<void> registerDevice(BffClient& c) {
  co_await c.registerDevice();
}
Task<void> createAccount(BffClient& c) {
  co_await c.createAccount();
}
Task<void> servers(BffClient& c) {
  co_await c.servers();
}
Task<void> subscription(BffClient& c) {
  co_await c.subscription(true, "x");
}
Task<void> linkStart(BffClient& c) {
  co_await c.linkEmailStart("a@b.c");
}
Task<void> linkVerify(BffClient& c) {
  co_await c.linkEmailVerify("1", "r");
}
Task<void> recoveryStart(BffClient& c) {
  co_await c.recoveryStart("a@b.c");
}
Task<void> recoveryVerify(BffClient& c) {
  co_await c.recoveryVerify("1", "r");
}
Task<void> redeem(BffClient& c) {
  co_await c.redeem("C");
}
Task<void> freePlan(BffClient& c) {
  co_await c.startFreePlan();
}
Task<void> deleteAccount(BffClient& c) {
  co_await c.deleteAccount();
}
Task<void> listDevices(BffClient& c) {
  co_await c.listDevices();
}

}  // namespace

// The outcome is chosen by operation and status, not by the body's error text. A 409 is a device
// limit for register but "not registered" for servers, whatever the body says. The same 409 for
// list or free plan stays an unmapped HttpFailure. Waits default to 60 when the body is empty,
// text or broken, a text body is kept as a JSON string, and a 400 with no count means 0 attempts
// left.
TEST_F(Fixture, MappedAndUnmappedStatuses) {
  rig.signIn();
  struct Row {
    const char* name;
    Task<void> (*call)(BffClient&);
    const char* path;
    ScriptedServer::Answer answer;
    // An empty expect means the call must succeed.
    std::function<void(std::exception_ptr)> expect;  // empty: success
  };
  using S = ScriptedServer;
  const std::vector<Row> rows = {
      {"login 400", login, "/api/auth/account", S::json(400, "{}"),
       is<InvalidAccountNumberException>()},
      {"login 429 retryAfterSec", login, "/api/auth/account",
       S::json(429, R"({"retryAfterSec":17})"), waits(17)},
      {"login 401 unmapped", login, "/api/auth/account", S::json(401, R"({"e":1})"),
       httpFailure(401, Json::parse(R"({"e":1})"))},
      {"me 401", me, "/api/me", S::json(401, "{}"), httpFailure(401, Json::object())},
      {"register 409 whatever the body", registerDevice, "/api/devices",
       S::json(409, R"({"error":"device_not_registered"})"), is<DeviceLimitReachedException>()},
      {"register 403", registerDevice, "/api/devices", S::json(403, "{}"),
       is<AccountDisabledException>()},
      {"register 429 resendAfterSec", registerDevice, "/api/devices",
       S::json(429, R"({"resendAfterSec":45})"), waits(45)},
      {"register 404 unmapped", registerDevice, "/api/devices", S::json(404, "{}"),
       httpFailure(404, Json::object())},
      {"create 429 plain text", createAccount, "/api/account", S::text(429, "slow down"),
       waits(60)},
      {"create 429 broken JSON", createAccount, "/api/account", S::json(429, "{\"retryAft"),
       waits(60)},
      {"create 500 text body", createAccount, "/api/account", S::text(500, "oops"),
       httpFailure(500, Json("oops"))},
      {"list 409 unmapped", listDevices, "/api/devices", S::json(409, "{}"),
       httpFailure(409, Json::object())},
      {"servers 409 names another reason", servers, "/api/servers",
       S::json(409, R"({"error":"device_limit_reached"})"), is<DeviceNotRegisteredException>()},
      {"servers 503 unmapped", servers, "/api/servers", S::json(503, "{}"),
       httpFailure(503, Json::object())},
      {"servers without list", servers, "/api/servers", S::json(200, "{}"), is<ParseError>()},
      {"subscription 409", subscription, "/api/subscription", S::json(409, "{}"),
       is<DeviceNotRegisteredException>()},
      {"subscription 503", subscription, "/api/subscription", S::json(503, "{}"),
       is<NoNodesAvailableException>()},
      {"subscription not an object", subscription, "/api/subscription", S::json(200, "[]"),
       is<ParseError>()},
      {"link start 429", linkStart, "/api/account/email", S::json(429, R"({"retryAfterSec":5})"),
       otpWaits(5)},
      {"recovery start 429", recoveryStart, "/api/recovery/email", S::json(429, "{}"),
       otpWaits(60)},
      {"link verify 400", linkVerify, "/api/account/email/verify",
       S::json(400, R"({"attemptsLeft":2})"), attemptsLeft(2)},
      {"link verify 410", linkVerify, "/api/account/email/verify", S::json(410, "{}"),
       is<OtpExpiredException>()},
      {"link verify 429", linkVerify, "/api/account/email/verify",
       S::json(429, R"({"retryAfterSec":9})"), is<OtpTooManyAttemptsException>()},
      {"recovery verify 400 without count", recoveryVerify, "/api/recovery/verify",
       S::json(400, "{}"), attemptsLeft(0)},
      {"recovery verify 410", recoveryVerify, "/api/recovery/verify", S::json(410, "{}"),
       is<OtpExpiredException>()},
      {"recovery verify 429", recoveryVerify, "/api/recovery/verify", S::json(429, "{}"),
       is<OtpTooManyAttemptsException>()},
      {"recovery verify without number", recoveryVerify, "/api/recovery/verify", S::json(200, "{}"),
       is<ParseError>()},
      {"redeem 400", redeem, "/api/redeem", S::json(400, "{}"), is<RedeemInvalidCodeException>()},
      {"redeem 409", redeem, "/api/redeem", S::json(409, "{}"), is<RedeemAlreadyUsedException>()},
      {"redeem 403", redeem, "/api/redeem", S::json(403, "{}"), is<AccountDisabledException>()},
      {"redeem 429", redeem, "/api/redeem", S::json(429, R"({"retryAfterSec":3})"), waits(3)},
      {"redeem months as text", redeem, "/api/redeem", S::json(200, R"({"months":"3","me":{}})"),
       is<ParseError>()},
      {"free plan 404", freePlan, "/api/me/free-plan", S::json(404, "{}"),
       is<FreePlanUnavailableException>()},
      {"free plan 429", freePlan, "/api/me/free-plan", S::json(429, "{}"), waits(60)},
      {"free plan 409 unmapped", freePlan, "/api/me/free-plan", S::json(409, "{}"),
       httpFailure(409, Json::object())},
      {"delete 204", deleteAccount, "/api/account", S::text(204, ""), nullptr},
      {"delete 500", deleteAccount, "/api/account", S::json(500, "{}"),
       httpFailure(500, Json::object())},
  };
  // Every exception is captured so the row's checker decides. ASSERT_TRUE returns from the whole
  // test, so a single row that fails to throw stops the remaining rows.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rig.server.on(row.path, row.answer);
    std::exception_ptr error;
    try {
      runUntilDone(row.call(rig.client));
    } catch (...) {
      error = std::current_exception();
    }
    if (row.expect) {
      ASSERT_TRUE(error) << "no exception";
      row.expect(error);
    } else {
      EXPECT_FALSE(error);
    }
  }
}

// --- transport -----------------------------------------------------------------------------

TEST_F(Fixture, FiveRedirectsAreFollowedSixFail) {
  rig.signIn();
  // Builds the chain /r/1 to /r/6, then /end. Starting at /r/3 gives 5 redirects (/api/me, r3, r4,
  // r5, r6, end). Starting at /r/2 adds one more, for 6.
  for (int i = 1; i <= 6; ++i) {
    rig.server.on("/r/" + std::to_string(i),
                  ScriptedServer::redirect(i < 6 ? "/r/" + std::to_string(i + 1) : "/end"));
  }
  rig.server.on("/end", ScriptedServer::json(200, kMe));
  rig.server.on("/api/me", ScriptedServer::redirect("/r/3"));  // 5 redirects
  EXPECT_EQ(runUntilDone(rig.client.me()).status, SubscriptionStatus::active);

  rig.server.on("/api/me", ScriptedServer::redirect("/r/2"));  // 6 redirects
  try {
    runUntilDone(rig.client.me());
    FAIL() << "no exception";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.kind(), HttpTransportError::Kind::tooManyRedirects);
  }
}

TEST_F(Fixture, DroppedConnectionIsATransportError) {
  rig.signIn();
  rig.server.on("/api/me", ScriptedServer::drop());
  EXPECT_THROW(runUntilDone(rig.client.me()), HttpTransportError);
}

// The server is destroyed at the end of this scope, so nothing listens at its origin any more and
// the connection is refused.
TEST_F(Fixture, ConnectionRefusedIsATransportError) {
  std::string origin;
  {
    ScriptedServer gone;
    origin = gone.origin();
  }
  BffClient client(clock, rig.keyring, origin);
  EXPECT_THROW(runUntilDone(client.createAccount()), HttpTransportError);
}

// Uses a VirtualClock, so the timeout is counted in clock time: it must fall between 20 and 21
// seconds.
TEST(BackendClientTimeouts, SilentServerTimesOutAfterTwentySecondsOfClockTime) {
  VirtualClock clock;
  Rig rig(clock);
  rig.signIn();
  rig.server.on("/api/me", ScriptedServer::hang());
  // No answer is coming, so test time need not wait long for one.
  clock.setHoldLimit(1s);
  WallTime start = clock.now();
  try {
    runUntilDone(rig.client.me(), 10s);
    FAIL() << "no exception";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.kind(), HttpTransportError::Kind::timeout);
  }
  auto waited = clock.now() - start;
  EXPECT_GE(waited, 20s);
  EXPECT_LT(waited, 21s);
}

// No signIn is needed for a download. Its silence limit must land between 120 and 121 seconds of
// clock time, longer than an API call's.
TEST(BackendClientTimeouts, SilentDownloadTimesOutAfterTwoMinutesOfClockTime) {
  VirtualClock clock;
  Rig rig(clock);
  kivaro::test::TempDir dir;
  rig.server.on("/r/k.AppImage", ScriptedServer::hang());
  clock.setHoldLimit(1s);  // no answer is coming
  WallTime start = clock.now();
  EXPECT_THROW(runUntilDone(rig.client.downloadAppUpdate("/r/k.AppImage", dir.str() + "/k",
                                                         [](int64_t, int64_t) {}),
                            10s),
               HttpTransportError);
  auto waited = clock.now() - start;
  EXPECT_GE(waited, 120s);
  EXPECT_LT(waited, 121s);
}

// A symlink that points at an outside file and an existing regular file both sit where the
// download would go. Each attempt must throw, and the link, the outside file and the existing file
// must all stay unchanged.
TEST_F(Fixture, ADownloadOnlyEverWritesAFileOfItsOwnMaking) {
  kivaro::test::TempDir dir;
  rig.server.on("/r/k.AppImage", ScriptedServer::text(200, std::string(300000, 'k')));
  const auto outside = dir.path() / "outside";
  kivaro::test::writeFile(outside, "outside");
  std::filesystem::create_symlink(outside, dir.path() / "link");
  kivaro::test::writeFile(dir.path() / "existing", "existing");
  // Whatever is already at the path stays as it was, and so does what it leads to.
  for (const char* name : {"link", "existing"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(runUntilDone(rig.client.downloadAppUpdate("/r/k.AppImage",
                                                           (dir.path() / name).string(), {})),
                 HttpTransportError);
  }
  EXPECT_EQ(kivaro::test::readFile(outside), "outside");
  EXPECT_EQ(kivaro::test::readFile(dir.path() / "existing"), "existing");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "link"));
  // An address libsoup cannot fetch is refused before it reaches libsoup.
  EXPECT_THROW(runUntilDone(rig.client.downloadAppUpdate("file:///etc/hostname",
                                                         (dir.path() / "f").string(), {})),
               HttpTransportError);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "f"));
}

TEST_F(Fixture, DownloadWritesTheFileAndReportsProgress) {
  kivaro::test::TempDir dir;
  std::string payload(300000, 'k');
  rig.server.on("/r/k.AppImage", ScriptedServer::text(200, payload));
  // received must never decrease, and at the end both received and total equal the 300000-byte
  // payload.
  int64_t last = -1, total = 0;
  runUntilDone(rig.client.downloadAppUpdate("/r/k.AppImage", dir.str() + "/k",
                                            [&](int64_t received, int64_t t) {
                                              EXPECT_GE(received, last);
                                              last = received;
                                              total = t;
                                            }));
  EXPECT_EQ(kivaro::test::readFile(dir.path() / "k"), payload);
  EXPECT_EQ(last, int64_t(payload.size()));
  EXPECT_EQ(total, int64_t(payload.size()));

  // A 404 on a download becomes an HttpFailure whose body is the parsed JSON.
  rig.server.on("/r/missing", ScriptedServer::json(404, R"({"error":"gone"})"));
  try {
    runUntilDone(rig.client.downloadAppUpdate("/r/missing", dir.str() + "/m", {}));
    FAIL() << "no exception";
  } catch (const HttpFailure& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.body()["error"], "gone");
  }
}

// --- hostile answers -------------------------------------------------------------------------

TEST_F(Fixture, HostileAnswersFailCleanlyAndStoreNothing) {
  // Each body must end in ParseError: input that is not JSON, not an object, a missing or mistyped
  // "me", a numeric status, counts too large for any number type, a token with CR LF, an empty
  // token, a numeric token, and a stray non-UTF-8 byte.
  const char* answers[] = {
      "{broken",
      "[]",
      R"("text")",
      R"({"token":"t"})",
      R"({"token":"t","me":[]})",
      R"({"token":"t","me":{"status":5}})",
      R"({"token":"t","me":{"devices":{"count":1e400}}})",
      R"({"token":"t","me":{"devices":{"count":99999999999999999999999}}})",
      R"({"token":"t\r\nX-Evil: 1","me":{}})",
      R"({"token":"","me":{}})",
      R"({"token":17,"me":{}})",
      "{\"token\":\"t\xff\",\"me\":{}}",
  };
  // An object left open under 200000 nested arrays must also end in ParseError.
  std::string deep = R"({"token":"t","me":{"x":)" + std::string(200000, '[') + "}}";
  std::vector<std::string> bodies(std::begin(answers), std::end(answers));
  bodies.push_back(deep);
  for (const auto& body : bodies) {
    // Only the first 60 characters go into the trace, so the 200000-character body does not flood
    // the failure output.
    SCOPED_TRACE(body.substr(0, 60));
    rig.server.on("/api/auth/account", ScriptedServer::json(200, body));
    EXPECT_THROW(runUntilDone(rig.client.loginAccount("1111222233334444")), ParseError);
    EXPECT_FALSE(rig.client.token());
    EXPECT_FALSE(rig.client.accountNumber());
    // After a failed login, no token, no account number and no keyring entry may remain.
    EXPECT_TRUE(rig.keyring->values.empty());
  }
}

// The server echoes the token and the account number in a 500 JSON body, a 502 text body, a token
// in an array, "me" given as a string, and a dropped connection. No exception's what() may contain
// either value.
TEST_F(Fixture, ExceptionTextsCarryNoSecrets) {
  const std::string number = "9876543210987654";
  const std::string token = "tok-SECRET-4711";
  runUntilDone(rig.client._setToken(token));
  // A backend echoing the credentials in every kind of failure.
  std::string echo = R"({"token":")" + token + R"(","accountNumber":")" + number + R"("})";
  std::vector<ScriptedServer::Answer> answers = {
      ScriptedServer::json(500, echo), ScriptedServer::text(502, token + number),
      ScriptedServer::json(200, R"({"token":[")" + token + R"("],"me":{}})"),
      ScriptedServer::json(200, R"({"token":")" + token + R"(","me":")" + number + R"("})"),
      ScriptedServer::drop()};
  for (const auto& a : answers) {
    rig.server.on("/api/auth/account", a);
    rig.server.on("/api/me", a);
    for (int op = 0; op < 2; ++op) {
      try {
        if (op == 0)
          runUntilDone(rig.client.loginAccount(number));
        else
          runUntilDone(rig.client.me());  // may succeed: unknown keys are ignored
        // Login must fail for every answer here, while me() is allowed to succeed.
        if (op == 0) ADD_FAILURE() << "no exception";
      } catch (const std::exception& e) {
        std::string text = e.what();
        EXPECT_EQ(text.find(token), std::string::npos) << text;
        EXPECT_EQ(text.find(number), std::string::npos) << text;
      }
    }
  }
}
