#pragma once

#include <memory>

#include "platform/keyring_store.h"
#include "platform/url_opener.h"

namespace kivaro {

// Services the launcher provides before the app core's first frame. Tests install fakes.
struct PlatformServices {
  std::shared_ptr<KeyringStore> keyring;
  std::shared_ptr<UrlOpener> urlOpener;

  static PlatformServices& instance();
};

}  // namespace kivaro
