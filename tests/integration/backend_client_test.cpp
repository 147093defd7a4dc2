// BffClient against tools/devbackend over loopback: the real protocol, end to end.
#include <gtest/gtest.h>

#include "api/bff_client.h"
#include "support/devbackend_process.h"
#include "support/fake_keyring_store.h"
#include "support/run_loop.h"
#include "support/virtual_clock.h"

using namespace kivaro;
using namespace std::chrono_literals;
using kivaro::test::DevBackendProcess;
using kivaro::test::FakeKeyringStore;

namespace {

// Each test gets its own dev backend process, a real clock, an in-memory keyring and a client
// aimed at that backend. Members are initialized in declaration order, so backend and keyring
// already exist when client's initializer reads backend.url() and copies the keyring pointer;
// moving client above them would hand it an unstarted backend.
struct BackendClient : ::testing::Test {
  DevBackendProcess backend;
  SystemClock clock;
  std::shared_ptr<FakeKeyringStore> keyring = std::make_shared<FakeKeyringStore>();
  BffClient client{clock, keyring, backend.url()};

  // A signed-in client with a registered device.
  void signUp() {
    // The three calls run to completion one after another. RedirectChainOfSixFails relies on the
    // state they leave: after signUp, me() reports thisDeviceRegistered as true.
    runUntilDone(client.loadToken());
    runUntilDone(client.createAccount());
    runUntilDone(client.registerDevice());
  }

  // A shorthand for runUntilDone that drives the task to its end and hands back its value; a
  // failure surfaces as a thrown exception, which the EXPECT_THROW checks below depend on.
  template <typename T>
  T run(Task<T> task) {
    return runUntilDone(std::move(task));
  }
};

// Turns a plain number into the spaced and dashed form a user might type: "1234567812345678"
// becomes "1234 5678-1234 - 5678". It needs at least 12 characters, because substr throws
// std::out_of_range when the start is past the end.
std::string grouped(const std::string& n) {
  return n.substr(0, 4) + " " + n.substr(4, 4) + "-" + n.substr(8, 4) + " - " + n.substr(12);
}

}  // namespace

// The account number and the session token both end up in the keyring under their own keys. The
// following me() call must carry that token, the client's device id and a JSON Accept header. No
// device has been registered yet, so thisDeviceRegistered is false.
TEST_F(BackendClient, CreateAccountStoresCredentialsAndMeUsesThem) {
  run(client.loadToken());
  AccountCreated created = run(client.createAccount());
  EXPECT_EQ(created.accountNumber.size(), 16u);
  EXPECT_EQ(keyring->values.at("kivaro_account_number"), created.accountNumber);
  EXPECT_EQ(keyring->values.at("kivaro_session"), *client.token());

  Me me = run(client.me());
  auto sent = backend.requests("/api/me");
  ASSERT_EQ(sent.size(), 1u);
  // The backend records header names in lower case, so they are looked up that way here.
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + *client.token());
  EXPECT_EQ(sent[0]["headers"]["x-device-id"], *client.deviceId());
  EXPECT_EQ(sent[0]["headers"]["accept"], "application/json");
  ASSERT_TRUE(me.devices);
  EXPECT_EQ(me.devices->thisDeviceRegistered, false);
}

// Whatever separators the user types, the wire body carries only the 16 digits. A second client
// with its own empty keyring tries a number never created on the backend; the call must throw
// InvalidAccountNumberException and leave that client without a token.
TEST_F(BackendClient, LoginWithGroupedNumberSendsTheDigitsAlone) {
  auto account = backend.createAccount();
  run(client.loginAccount(grouped(account.number)));
  EXPECT_EQ(backend.requests("/api/auth/account")[0]["body"],
            R"({"accountNumber":")" + account.number + R"("})");
  EXPECT_EQ(client.accountNumber(), account.number);
  EXPECT_TRUE(client.token());

  BffClient other(clock, std::make_shared<FakeKeyringStore>(), backend.url());
  EXPECT_THROW(run(other.loginAccount("0000000000000000")), InvalidAccountNumberException);
  EXPECT_FALSE(other.token());
}

// Before registerDevice, servers() is refused with DeviceNotRegisteredException. After it, me()
// and listDevices() both show this one device.
TEST_F(BackendClient, DevicesRegisterListLimitAndRevoke) {
  run(client.loadToken());
  run(client.createAccount());
  EXPECT_THROW(run(client.servers()), DeviceNotRegisteredException);
  run(client.registerDevice());
  EXPECT_EQ(run(client.me()).devices->thisDeviceRegistered, true);

  DevicesResponse list = run(client.listDevices());
  ASSERT_EQ(list.devices.size(), 1u);
  EXPECT_TRUE(list.devices[0].thisDevice);

  // With the limit set to 1, a second client reuses the same session through its own keyring and
  // is refused with DeviceLimitReachedException, because the single slot is already taken.
  backend.editAccount(*client.accountNumber(), {{"deviceLimit", 1}});
  auto second = std::make_shared<FakeKeyringStore>();
  second->values = {{"kivaro_session", *client.token()},
                    {"kivaro_account_number", *client.accountNumber()}};
  BffClient other(clock, second, backend.url());
  run(other.loadToken());
  EXPECT_THROW(run(other.registerDevice()), DeviceLimitReachedException);

  // Revoking the only device leaves the list empty. Revoking it a second time must still complete
  // without throwing.
  run(client.revokeDevice(list.devices[0].id));
  EXPECT_TRUE(run(client.listDevices()).devices.empty());
  run(client.revokeDevice(list.devices[0].id));  // 404: already gone
}

TEST_F(BackendClient, ServersAndConfiguration) {
  signUp();
  auto servers = run(client.servers());
  ASSERT_FALSE(servers.empty());
  // With adblock on and a location given, the query is location first, then adblock=1. With
  // adblock off and no location, no query string is sent at all, which shows up as a null query.
  Json config = run(client.subscription(true, servers.back().id));
  EXPECT_TRUE(config.contains("outbounds"));
  EXPECT_EQ(backend.requests("/api/subscription").back()["query"],
            "location=" + servers.back().id + "&adblock=1");

  run(client.subscription(false, std::nullopt));
  EXPECT_TRUE(backend.requests("/api/subscription").back()["query"].is_null());

  // Once the backend reports no nodes, the same subscription call is mapped to
  // NoNodesAvailableException.
  backend.setNodesAvailable(false);
  EXPECT_THROW(run(client.subscription(false, std::nullopt)), NoNodesAvailableException);
}

TEST_F(BackendClient, RecoveryEmailLinkAndRecover) {
  signUp();
  const std::string email = "user@example.com";
  OtpStart start = run(client.linkEmailStart(email));
  try {
    // This fixed code is expected to be rejected with attempts still left. The real code is then
    // read back from the backend with lastCode.
    run(client.linkEmailVerify("000000", start.requestId));
    FAIL() << "a wrong code was accepted";
  } catch (const OtpInvalidCodeException& e) {
    EXPECT_GT(e.attemptsLeft, 0);
  }
  run(client.linkEmailVerify(backend.lastCode(email), start.requestId));
  EXPECT_TRUE(run(client.me()).hasRecoveryEmail);

  // Asking again at once is refused with the wait the backend names.
  try {
    // Two starts in a row: the second must be throttled, and its wait must be positive and no
    // longer than resendAfterSec from the link step.
    run(client.recoveryStart(email));
    run(client.recoveryStart(email));
    FAIL() << "no throttling";
  } catch (const OtpThrottledException& e) {
    EXPECT_GT(e.seconds, 0);
    EXPECT_LE(e.seconds, start.resendAfterSec);
  }
  auto outbox = backend.outbox();
  // The throttled call threw, so the requestId of the first recovery start is taken from the
  // backend's outbox. Verifying with it returns this client's account number.
  std::string requestId = outbox.back()["requestId"];
  EXPECT_EQ(run(client.recoveryVerify(backend.lastCode(email), requestId)),
            *client.accountNumber());

  run(client.unlinkEmail());
  EXPECT_FALSE(run(client.me()).hasRecoveryEmail);
}

TEST_F(BackendClient, RedeemAndFreePlan) {
  signUp();
  // This prepaid code grants 3 months and makes the subscription active. Redeeming the same code
  // again gives RedeemAlreadyUsedException, and a code the backend never issued gives
  // RedeemInvalidCodeException.
  std::string code = backend.addPrepaidCode(3);
  RedeemOutcome outcome = run(client.redeem(code));
  EXPECT_EQ(outcome.months, 3);
  EXPECT_EQ(outcome.me.status, SubscriptionStatus::active);
  EXPECT_THROW(run(client.redeem(code)), RedeemAlreadyUsedException);
  EXPECT_THROW(run(client.redeem("ZZZZ-ZZZZ-ZZZZ-ZZZZ")), RedeemInvalidCodeException);

  FreePlanStart plan = run(client.startFreePlan());
  EXPECT_FALSE(plan.link.empty());
  backend.setFreePlanAvailable(false);
  EXPECT_THROW(run(client.startFreePlan()), FreePlanUnavailableException);
}

TEST_F(BackendClient, DeleteAccountThenMeIsRefused) {
  signUp();
  // Once the account is deleted, the old token is answered with 401. The failure keeps the status
  // and a JSON object body.
  run(client.deleteAccount());
  try {
    run(client.me());
    FAIL() << "no exception";
  } catch (const HttpFailure& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_TRUE(e.body().is_object());
  }
}

TEST_F(BackendClient, NoReleaseIsNone) {
  // When no release is published the result is an empty optional, not an exception. The query puts
  // platform before arch.
  EXPECT_FALSE(run(client.latestAppUpdate("linux", "x86_64")));
  EXPECT_EQ(backend.requests("/api/app/latest").back()["query"], "platform=linux&arch=x86_64");
}

TEST_F(BackendClient, RateLimitedAccountCreationCarriesTheWait) {
  // The backend is set to limit account creation (arguments 1 and 30). The second creation must
  // throw ThrottledException with a wait between 1 and 30 seconds.
  backend.setRateLimit("account", 1, 30);
  run(client.createAccount());
  try {
    run(client.createAccount());
    FAIL() << "no throttling";
  } catch (const ThrottledException& e) {
    EXPECT_GT(e.seconds, 0);
    EXPECT_LE(e.seconds, 30);
  }
}

// Each row forces one 429 for login. The wait comes from retryAfterSec, or else from
// resendAfterSec, and falls back to 60 when the body is plain text or malformed. None of these
// rows may leave a token behind.
TEST_F(BackendClient, ForcedWaitsAndFaults) {
  const std::string number = backend.createAccount().number;
  struct Row {
    Json answer;
    int seconds;
  } rows[] = {
      {{{"status", 429}, {"body", {{"retryAfterSec", 17}}}}, 17},
      {{{"status", 429}, {"body", {{"resendAfterSec", 45}}}}, 45},
      {{{"status", 429}, {"text", "slow down"}}, 60},
      {{{"status", 429}, {"malformed", true}}, 60},
  };
  for (const auto& row : rows) {
    backend.force("/api/auth/account", row.answer);
    try {
      run(client.loginAccount(number));
      ADD_FAILURE() << "no throttling";
    } catch (const ThrottledException& e) {
      EXPECT_EQ(e.seconds, row.seconds);
    }
  }
  EXPECT_FALSE(client.token());

  // A 200 whose body cannot be parsed gives ParseError, and a dropped connection gives
  // HttpTransportError. Neither sets a token or writes anything to the keyring. The final plain
  // login then succeeds.
  backend.force("/api/auth/account", {{"status", 200}, {"malformed", true}});
  EXPECT_THROW(run(client.loginAccount(number)), ParseError);
  backend.force("/api/auth/account", {{"drop", true}});
  EXPECT_THROW(run(client.loginAccount(number)), HttpTransportError);
  EXPECT_FALSE(client.token());
  EXPECT_TRUE(keyring->values.empty());

  run(client.loginAccount(number));
  EXPECT_TRUE(client.token());
}

TEST_F(BackendClient, RedirectChainOfSixFails) {
  signUp();
  // "times" repeats the forced redirect back to /api/me. Five hops still reach the real answer,
  // but six end in tooManyRedirects.
  Json hop = {{"status", 302}, {"headers", {{"Location", "/api/me"}}}};
  hop["times"] = 5;
  backend.force("/api/me", hop);
  EXPECT_EQ(run(client.me()).devices->thisDeviceRegistered, true);  // five hops, then the answer

  hop["times"] = 6;
  backend.force("/api/me", hop);
  try {
    run(client.me());
    FAIL() << "no exception";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.kind(), HttpTransportError::Kind::tooManyRedirects);
  }
}

// Built without the fixture so that a VirtualClock can replace the system clock.
TEST(BackendClientSilence, ServerThatNeverAnswersTimesOut) {
  DevBackendProcess backend;
  VirtualClock clock;
  BffClient client(clock, std::make_shared<FakeKeyringStore>(), backend.url());
  backend.force("/api/account", {{"hang", true}});
  // No answer is coming, so test time need not wait long for one.
  clock.setHoldLimit(1s);
  WallTime start = clock.now();
  try {
    runUntilDone(client.createAccount(), 20s);
    FAIL() << "no exception";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.kind(), HttpTransportError::Kind::timeout);
  }
  // At least 20 seconds of clock time must pass before the client gives up, and the failed
  // creation stores no token.
  EXPECT_GE(clock.now() - start, 20s);
  EXPECT_FALSE(client.token());
}
