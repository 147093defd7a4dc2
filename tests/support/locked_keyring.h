#pragma once

#include <gio/gio.h>

#include <string>

namespace kivaro::test {

// Makes the desktop keyring's default collection a locked one, and puts back what it found.
// It never touches the collection the session had: it creates a collection of its own (with a
// password of its own, through gnome-keyring's create-with-password call, so no prompt),
// points the "default" alias at it and locks it. Going, it points the alias back, unlocks its
// own collection with its own password and deletes it. Tests that need a locked keyring use
// this, so they pass under any session and leave the keyring as unlocked as they found it,
// whatever password the session unlocked it with.
class LockedDefaultCollection {
 public:
  LockedDefaultCollection();
  ~LockedDefaultCollection();
  LockedDefaultCollection(const LockedDefaultCollection&) = delete;
  LockedDefaultCollection& operator=(const LockedDefaultCollection&) = delete;

  // Empty when all went well; otherwise what failed.
  const std::string& error() const { return error_; }
  // Writes go to the default collection: call before lock() to have an item behind the lock.
  void lock();

 private:
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* args,
                 const char* replyType);
  GVariant* secret() const;

  GDBusConnection* bus_ = nullptr;
  std::string session_;
  std::string previousDefault_;
  std::string own_;
  std::string error_;
};

// Whether the collection the "default" alias names exists and is unlocked.
bool defaultCollectionUnlocked();

}  // namespace kivaro::test
