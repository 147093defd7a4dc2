#include <gtest/gtest.h>

#include <cstdlib>

#include "core/process/process_runner.h"
#include "keyring_store/secret_keyring_store.h"
#include "support/run_loop.h"

using namespace kivaro;

// Runs against the real Secret Service of the test session (gnome-keyring-daemon).
class SecretStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "no session bus: run through scripts/test";
  }
  std::shared_ptr<KeyringStore> store = createSecretKeyringStore();
};

TEST_F(SecretStore, WritesReadsBackReplacesAndDeletes) {
  const std::string key = "kivaro_test_key";
  runUntilDone(store->remove(key));
  EXPECT_EQ(runUntilDone(store->read(key)), std::nullopt);
  runUntilDone(store->write(key, "first"));
  runUntilDone(store->write(key, "second ünïcode"));
  EXPECT_EQ(runUntilDone(store->read(key)), "second ünïcode");
  EXPECT_EQ(runUntilDone(store->read("kivaro_other_key")), std::nullopt);
  runUntilDone(store->remove(key));
  runUntilDone(store->remove(key));  // absent: still fine
  EXPECT_EQ(runUntilDone(store->read(key)), std::nullopt);
}

TEST_F(SecretStore, ALockedCollectionMakesReadsFailWithACodeText) {
  runUntilDone(store->write("kivaro_session", "secret-token"));
  ProcessRunner runner;
  auto lock =
      runUntilDone(runner.run({{"busctl", "--user", "call", "org.freedesktop.secrets",
                                "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                "Lock", "ao", "1", "/org/freedesktop/secrets/collection/login"},
                               "",
                               {}}));
  ASSERT_EQ(lock.exitCode, 0) << lock.err;
  try {
    runUntilDone(store->read("kivaro_session"));
    ADD_FAILURE() << "a locked keyring must not read as absent";
  } catch (const KeyringError& e) {
    EXPECT_EQ(e.code(), "secret-error:2");
  }
  EXPECT_THROW(runUntilDone(store->write("kivaro_session", "x")), KeyringError);
  // Unlock again for whoever runs next: the daemon was started with the password "kivaro".
  auto unlock = runUntilDone(
      runner.run({{"sh", "-c",
                   "printf kivaro | gnome-keyring-daemon --replace --unlock --components=secrets "
                   ">/dev/null 2>&1; exit 0"},
                  "",
                  {}}));
  (void)unlock;
}
