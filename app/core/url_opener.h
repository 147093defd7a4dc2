#pragma once

#include <string>

#include "core/async/task.h"

namespace kivaro {

// Hands a URI to the desktop's default handler; answers whether it was taken.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Task<bool> open(std::string uri) = 0;
};

}  // namespace kivaro
