#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/async/task.h"
#include "core/url_opener.h"

namespace kivaro {

// The canonical language subtag of a locale ("es" for "es-AR", "es_MX.UTF-8" or "ES"; deprecated
// codes are replaced, "iw" -> "he"); empty when there is none.
std::string languageCodeOf(std::string_view locale);

// A page of the service's web site: the service origin, "/es" for Spanish (nothing for any other
// language), then `path` unchanged ("" for the home page, "/privacy", "/terms").
std::string siteUri(std::string_view locale, std::string_view path);

// Opens the service's Telegram channel with `opener` (the desktop's default handler); answers
// whether the opener took it. Errors of the opener (and a malformed configured link) propagate.
Task<bool> openTelegramChannel(std::shared_ptr<UrlOpener> opener);

// The configured channel link, parsed once and kept for the process.
const std::string& telegramChannelUri();

}  // namespace kivaro
