#pragma once

#include <memory>

#include "platform/keyring_store.h"

namespace kivaro {

// The keyring store over the desktop Secret Service (libsecret). Every value is one item in the
// default collection, found by its key; a locked or missing collection fails instead of
// prompting.
std::shared_ptr<KeyringStore> createSecretKeyringStore();

}  // namespace kivaro
