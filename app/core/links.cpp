/*
 * Builds links to the service's web pages and to its Telegram channel. siteUri adds the "/es"
 * prefix only when ICU's canonical form of the locale has the language "es". The configured
 * channel link is parsed and re-serialised with GLib once per process, and openTelegramChannel
 * hands that form to the given opener.
 */
#include "core/links.h"

#include <gio/gio.h>
#include <unicode/locid.h>

#include <memory>
#include <stdexcept>

#include "core/config.h"
#include "core/service_origin.h"

namespace kivaro {

std::string languageCodeOf(std::string_view locale) {
  icu::Locale canonical = icu::Locale::createCanonical(std::string(locale).c_str());
  // An unusable locale yields an empty code, so siteUri adds no language prefix.
  if (canonical.isBogus()) return {};
  return canonical.getLanguage();
}

std::string siteUri(std::string_view locale, std::string_view path) {
  std::string uri = serviceOrigin().origin;
  if (languageCodeOf(locale) == "es") uri += "/es";
  uri += path;
  return uri;
}

namespace {

std::string parseChannelUri() {
  std::string text(AppConfig::telegramChannelUrl);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::invalid_argument("telegram channel link is not a URI: " + message);
  }
  // Callers get GLib's re-serialised form of the link, not the configured text itself.
  char* normalised = g_uri_to_string(uri);
  std::string out(normalised);
  g_free(normalised);
  g_uri_unref(uri);
  return out;
}

}  // namespace

const std::string& telegramChannelUri() {
  // A failed parse throws out of the initialiser, so the next call tries again.
  static const std::string uri = parseChannelUri();
  return uri;
}

Task<bool> openTelegramChannel(std::shared_ptr<UrlOpener> opener) {
  // The link is read before the opener is checked, so a malformed configured link throws even when
  // no opener is installed.
  std::string uri = telegramChannelUri();
  if (!opener) throw std::logic_error("no URL opener installed");
  co_return co_await opener->open(std::move(uri));
}

}  // namespace kivaro
