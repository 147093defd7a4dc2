#include "core/topup.h"

#include <glib.h>

#include <memory>
#include <stdexcept>

#include "core/links.h"

namespace kivaro {

std::string topupUri(const std::optional<std::string>& accountNumber, std::string_view locale) {
  std::string uri = siteUri(locale, "/topup");
  if (accountNumber && !accountNumber->empty()) {
    // Digits pass unchanged; anything else is escaped so it cannot end the fragment early or
    // smuggle in more of the URI.
    char* escaped = g_uri_escape_string(accountNumber->c_str(), nullptr, FALSE);
    uri += "#account=";
    uri += escaped;
    g_free(escaped);
  }
  return uri;
}

Task<bool> openTopup(std::shared_ptr<UrlOpener> opener, std::optional<std::string> accountNumber,
                     std::string locale) {
  std::string uri = topupUri(accountNumber, locale);
  if (!opener) throw std::logic_error("no URL opener installed");
  co_return co_await opener->open(std::move(uri));
}

}  // namespace kivaro
