/*
 * Tests how the backend client keeps its session token, account number and device id in a keyring,
 * and how it resolves request URLs against a base URL. Each test uses a fake keyring that records
 * operations and can be made to fail per key. Loading reads the token and number, then creates a
 * device id if none is stored. Clearing the identity removes the token and then the number, but
 * keeps the device id. Token and number failures surface as exceptions, while device-id failures
 * are silent and retried later.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "api/bff_client.h"
#include "support/fake_keyring_store.h"
#include "support/run_loop.h"
#include "support/virtual_clock.h"

using namespace kivaro;
using kivaro::test::FakeKeyringStore;

namespace {

// Each test gets its own clock and fake keyring; the keyring is shared so that a second client can
// be built over the same store.
struct Rig {
  VirtualClock clock;
  std::shared_ptr<FakeKeyringStore> keyring = std::make_shared<FakeKeyringStore>();
  BffClient client{clock, keyring, "https://vpn.example.com"};
};

// Matches a lowercase version-4 UUID: the version digit is 4 and the variant digit is 8, 9, a or
// b.
const std::regex kDeviceIdForm(
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

}  // namespace

TEST(BackendCredentials, FreshInstallCreatesAndStoresADeviceIdOnly) {
  Rig rig;
  runUntilDone(rig.client.loadToken());
  EXPECT_FALSE(rig.client.token());
  EXPECT_FALSE(rig.client.accountNumber());
  ASSERT_TRUE(rig.client.deviceId());
  EXPECT_TRUE(std::regex_match(*rig.client.deviceId(), kDeviceIdForm));
  // A fresh install writes only the device id; no token or number entry appears.
  EXPECT_EQ(rig.keyring->values,
            (std::map<std::string, std::string>{{"kivaro_device_id", *rig.client.deviceId()}}));
}

TEST(BackendCredentials, SecondStartReadsTheSameIdAndItSurvivesClearIdentity) {
  Rig first;
  // The keyring is seeded as if by an earlier run.
  first.keyring->values = {{"kivaro_session", "tok"}, {"kivaro_account_number", "1234"}};
  runUntilDone(first.client.loadToken());
  EXPECT_EQ(first.client.token(), "tok");
  EXPECT_EQ(first.client.accountNumber(), "1234");
  std::string id = *first.client.deviceId();

  // Clearing removes the token and number from memory and the keyring, but the device id stays in
  // both.
  runUntilDone(first.client.clearIdentity());
  EXPECT_FALSE(first.client.token());
  EXPECT_FALSE(first.client.accountNumber());
  EXPECT_EQ(first.client.deviceId(), id);
  EXPECT_EQ(first.keyring->values, (std::map<std::string, std::string>{{"kivaro_device_id", id}}));

  VirtualClock clock;
  // A second client over the same keyring reads the stored id instead of making a new one.
  BffClient second(clock, first.keyring, "https://vpn.example.com");
  runUntilDone(second.loadToken());
  EXPECT_EQ(second.deviceId(), id);
}

TEST(BackendCredentials, LockedKeyringFailsLoadTokenWithItsCode) {
  Rig rig;
  // failAll makes every keyring call fail with this code, and loadToken carries the code out in
  // its exception.
  rig.keyring->failAll = "secret-error:2";
  try {
    runUntilDone(rig.client.loadToken());
    FAIL() << "no exception";
  } catch (const SecureStorageUnavailableException& e) {
    EXPECT_EQ(e.code, "secret-error:2");
  }
  // After the failed load, no device id is held.
  EXPECT_FALSE(rig.client.deviceId());
}

TEST(BackendCredentials, TokenReadBeforeAFailingNumberReadStaysHeld) {
  Rig rig;
  rig.keyring->values = {{"kivaro_session", "tok"}};
  // The token read succeeds and then the number read fails; the token already loaded is kept.
  rig.keyring->failReads = {"kivaro_account_number"};
  EXPECT_THROW(runUntilDone(rig.client.loadToken()), SecureStorageUnavailableException);
  EXPECT_EQ(rig.client.token(), "tok");
}

TEST(BackendCredentials, DeviceIdFailuresAreSilentAndRetried) {
  Rig rig;
  rig.keyring->failWrites = {"kivaro_device_id"};
  runUntilDone(rig.client.loadToken());  // does not throw
  EXPECT_FALSE(rig.client.deviceId());
  EXPECT_FALSE(rig.keyring->values.count("kivaro_device_id"));
  // Without an id, registration sends nothing (the base URL is not even reachable) and succeeds.
  runUntilDone(rig.client.registerDevice());

  rig.keyring->failWrites.clear();
  // Once writes work again, a new call creates the id and stores it.
  auto id = runUntilDone(rig.client._ensureDeviceId());
  ASSERT_TRUE(id);
  EXPECT_EQ(rig.keyring->values.at("kivaro_device_id"), *id);
}

TEST(BackendCredentials, AnEmptyStoredIdIsReplaced) {
  Rig rig;
  // An empty stored id counts as missing and is replaced with a fresh UUID.
  rig.keyring->values = {{"kivaro_device_id", ""}};
  auto id = runUntilDone(rig.client._ensureDeviceId());
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*id, kDeviceIdForm));
}

TEST(BackendCredentials, ClearIdentityStopsAtAFailingTokenDelete) {
  Rig rig;
  rig.keyring->values = {{"kivaro_session", "tok"}, {"kivaro_account_number", "1234"}};
  runUntilDone(rig.client.loadToken());
  rig.keyring->failRemoves = {"kivaro_session"};
  EXPECT_THROW(runUntilDone(rig.client.clearIdentity()), KeyringError);
  EXPECT_FALSE(rig.client.token());  // forgotten in memory before the delete
  // The number stays in memory and in the keyring because the failing token delete stops the clear
  // before it.
  EXPECT_EQ(rig.client.accountNumber(), "1234");
  EXPECT_EQ(rig.keyring->values.at("kivaro_account_number"), "1234");
}

TEST(BackendCredentials, SettersHoldTheValueEvenWhenStoringFails) {
  Rig rig;
  rig.keyring->failWrites = {"kivaro_session"};
  // The token is set in memory before the write, so it survives the write's failure.
  EXPECT_THROW(runUntilDone(rig.client._setToken("tok")), KeyringError);
  EXPECT_EQ(rig.client.token(), "tok");
}

TEST(BackendCredentials, AuthedHeadersNeverReadTheKeyring) {
  Rig rig;
  // With no token and no id, no headers are built.
  EXPECT_TRUE(rig.client._authed().empty());
  runUntilDone(rig.client._setToken("tok"));
  // The log is cleared so that any keyring read made by _authed would show.
  rig.keyring->log.clear();
  EXPECT_EQ(rig.client._authed(), (Headers{{"Authorization", "Bearer tok"}}));
  auto id = runUntilDone(rig.client._ensureDeviceId());
  rig.keyring->log.clear();
  // The device-id header is added once an id exists.
  EXPECT_EQ(rig.client._authed(), (Headers{{"Authorization", "Bearer tok"}, {"X-Device-Id", *id}}));
  EXPECT_TRUE(rig.keyring->log.empty());
}

TEST(BackendCredentials, NewDeviceIdsAreV4UuidsAndDistinct) {
  std::set<std::string> seen;
  // 2000 generated ids must all match the form and must not repeat.
  for (int i = 0; i < 2000; ++i) {
    std::string id = BffClient::newDeviceId();
    ASSERT_TRUE(std::regex_match(id, kDeviceIdForm)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(BackendTransport, AbsoluteUrl) {
  VirtualClock clock;
  // The base URL has a path with a trailing slash, to show how each kind of reference treats it.
  BffClient withPath(clock, std::make_shared<FakeKeyringStore>(), "https://vpn.example.com/base/");
  // A reference starting with a slash resolves from the host root and drops /base/. A full URL
  // passes through unchanged. A relative reference lands under /base/. Percent escapes and query
  // strings are kept as written.
  struct Row {
    const char* ref;
    const char* url;
  } rows[] = {
      {"/api/me", "https://vpn.example.com/api/me"},
      {"/releases/k.zsync", "https://vpn.example.com/releases/k.zsync"},
      {"https://cdn.example.net/k.AppImage", "https://cdn.example.net/k.AppImage"},
      {"rel/x", "https://vpn.example.com/base/rel/x"},
      {"/a/%2F/b", "https://vpn.example.com/a/%2F/b"},
      {"/a?x=1", "https://vpn.example.com/a?x=1"},
  };
  for (const auto& r : rows) EXPECT_EQ(withPath.absoluteUrl(r.ref), r.url) << r.ref;
  // The string is built with an explicit length of 4 so that it contains the NUL byte, which
  // absoluteUrl rejects with invalid_argument.
  EXPECT_THROW(withPath.absoluteUrl(std::string("/a\0b", 4)), std::invalid_argument);
}

TEST(BackendTransport, BaseUrlDefaultsToTheBuildSetting) {
  VirtualClock clock;
  BffClient client(clock, std::make_shared<FakeKeyringStore>());
  // Without a base URL, the client uses the build-time AppConfig::bffBaseUrl.
  EXPECT_EQ(client.baseUrl(), AppConfig::bffBaseUrl);
}
