#pragma once

#include <memory>

#include "platform/keyring_store.h"

namespace kivaro {

// The keyring store over the desktop Secret Service (libsecret). Every value is one item in the
// default collection, found by its key; a locked or missing collection fails instead of
// prompting.
//
// Asked to read ahead, it reads all of its items at once, on a thread of its own, while the app
// does other work: the first read of each key takes its value from there (unless the key was
// written or removed since) instead of a round of calls to the keyring of its own. When that
// read fails, reads go to the keyring as without it.
std::shared_ptr<KeyringStore> createSecretKeyringStore();

}  // namespace kivaro
