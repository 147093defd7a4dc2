#pragma once

#include <memory>

#include "core/url_opener.h"
#include "platform/keyring_store.h"

namespace kivaro {

// Services the launcher hands the app core before its first frame; the core passes them on to
// what uses them. Tests build fakes.
struct PlatformServices {
  std::shared_ptr<KeyringStore> keyring;
  std::shared_ptr<UrlOpener> urlOpener;
};

}  // namespace kivaro
