#pragma once

#include <memory>

#include "core/url_opener.h"

namespace kivaro {

// Opens URIs with the desktop's default handler (GIO). Answers true when a handler took the
// URI, false otherwise; it never blocks the loop and never throws for a refused URI.
std::shared_ptr<UrlOpener> createGioUrlOpener();

}  // namespace kivaro
