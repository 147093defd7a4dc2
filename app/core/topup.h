#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/task.h"
#include "core/url_opener.h"

namespace kivaro {

// The top-up page for the locale's language ("/es" prefix for Spanish). A non-empty account
// number travels in the fragment ("#account=" + number), never in the query, so it does not
// reach the web server's logs.
std::string topupUri(const std::optional<std::string>& accountNumber, std::string_view locale);

// Opens topupUri with `opener` (the desktop's default browser); answers whether it took it.
Task<bool> openTopup(std::shared_ptr<UrlOpener> opener, std::optional<std::string> accountNumber,
                     std::string locale);

}  // namespace kivaro
