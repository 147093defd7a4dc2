#include <gtest/gtest.h>

#include <cstdlib>

#include "keyring_store/secret_keyring_store.h"
#include "support/locked_keyring.h"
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

// Read ahead, every item comes in one search at the start: each key's first read is answered
// from it, and everything after that (a second read, a read after a write or a removal) asks
// the keyring.
TEST_F(SecretStore, ReadAheadAnswersEachKeysFirstReadThenTheKeyringDoes) {
  const std::string kept = "kivaro_test_ahead_kept", absent = "kivaro_test_ahead_absent",
                    written = "kivaro_test_ahead_written", removed = "kivaro_test_ahead_removed";
  runUntilDone(store->write(kept, "at the start"));
  runUntilDone(store->write(written, "old"));
  runUntilDone(store->write(removed, "there"));
  runUntilDone(store->remove(absent));
  auto ahead = createSecretKeyringStore();
  ahead->readAhead();
  EXPECT_EQ(runUntilDone(ahead->read(absent)), std::nullopt);  // the search is over now
  // Changed elsewhere after the search: the first read still has the start's value.
  runUntilDone(store->write(kept, "changed elsewhere"));
  EXPECT_EQ(runUntilDone(ahead->read(kept)), "at the start");
  EXPECT_EQ(runUntilDone(ahead->read(kept)), "changed elsewhere");
  runUntilDone(ahead->write(written, "new"));
  EXPECT_EQ(runUntilDone(ahead->read(written)), "new");
  runUntilDone(ahead->remove(removed));
  EXPECT_EQ(runUntilDone(ahead->read(removed)), std::nullopt);
  for (const auto& key : {kept, written}) runUntilDone(store->remove(key));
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
    // Read ahead, the same: the failed search leaves the read to the keyring, which says why.
    auto ahead = createSecretKeyringStore();
    ahead->readAhead();
    try {
      runUntilDone(ahead->read(key));
      ADD_FAILURE() << "a locked keyring must not read as absent when read ahead";
    } catch (const KeyringError& e) {
      EXPECT_EQ(e.code(), "secret-error:2");
    }
  }
  // What the test found is back, with no password known: the session's own collection is the
  // default again, unlocked, and the store works on it.
  EXPECT_TRUE(test::defaultCollectionUnlocked());
  runUntilDone(store->write(key, "after"));
  EXPECT_EQ(runUntilDone(store->read(key)), "after");
  runUntilDone(store->remove(key));
}
