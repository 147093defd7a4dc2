#include <gtest/gtest.h>

#include <cstdlib>

#include "core/async/run_loop.h"
#include "keyring_store/secret_keyring_store.h"
#include "support/locked_keyring.h"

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
  const std::string key = "kivaro_test_locked";
  ASSERT_TRUE(test::defaultCollectionUnlocked()) << "the session's keyring must start unlocked";
  {
    test::LockedDefaultCollection locked;
    ASSERT_EQ(locked.error(), "");
    runUntilDone(store->write(key, "secret-token"));  // an item behind the lock
    locked.lock();
    ASSERT_EQ(locked.error(), "");
    try {
      runUntilDone(store->read(key));
      ADD_FAILURE() << "a locked keyring must not read as absent";
    } catch (const KeyringError& e) {
      EXPECT_EQ(e.code(), "secret-error:2");
    }
    EXPECT_THROW(runUntilDone(store->write(key, "x")), KeyringError);
  }
  // What the test found is back, with no password known: the session's own collection is the
  // default again, unlocked, and the store works on it.
  EXPECT_TRUE(test::defaultCollectionUnlocked());
  runUntilDone(store->write(key, "after"));
  EXPECT_EQ(runUntilDone(store->read(key)), "after");
  runUntilDone(store->remove(key));
}
