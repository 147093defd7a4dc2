#include "state/locale.h"

#include <glib.h>

#include <stdexcept>

#include "core/links.h"
#include "core/log.h"

namespace kivaro {

namespace {

// "es_AR.UTF-8@euro" -> "es_AR"
std::string_view withoutCodeset(std::string_view posixLocale) {
  return posixLocale.substr(0, posixLocale.find_first_of(".@"));
}

bool isPosixDefault(std::string_view posixLocale) {
  std::string_view name = withoutCodeset(posixLocale);
  return name == "C" || name == "POSIX";
}

// The supported language a locale names, if any.
std::optional<std::string> supportedLanguageOf(std::string_view locale) {
  std::string code = languageCodeOf(locale);
  if (code == "en" || code == "es") return code;
  return std::nullopt;
}

}  // namespace

std::string detectSystemLanguage(const Environment& env) {
  auto get = [&](std::string_view name) { return env(name).value_or(""); };
  std::string messages;
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    messages = get(name);
    if (!messages.empty()) break;
  }
  // Under the C locale gettext ignores LANGUAGE, and so do we: the desktop is untranslated.
  if (isPosixDefault(messages)) return "en";
  std::string preferred = messages;
  std::string list = get("LANGUAGE");
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) {
      preferred = list.substr(start, end - start);
      break;
    }
    start = end + 1;
  }
  if (isPosixDefault(preferred)) return "en";
  return supportedLanguageOf(withoutCodeset(preferred)).value_or("en");
}

LocaleController::LocaleController(std::shared_ptr<KeyringStore> keyring, const Environment& env)
    : StateHolder<LocaleState>(LocaleState{std::nullopt, detectSystemLanguage(env)}),
      keyring_(std::move(keyring)) {
  scope_.spawn(load(), "reading the stored language");
}

LocaleController::~LocaleController() = default;

Task<void> LocaleController::load() {
  std::optional<std::string> stored;
  try {
    stored = co_await keyring_->read(std::string(kLocaleOverrideKey));
  } catch (...) {
    logSwallowed("reading the stored language");
    // An unreadable keyring leaves the system language in force; the session reports the
    // keyring itself.
  }
  loaded_ = true;
  if (chosen_ || !stored) co_return;
  // A value this build does not know (hand-edited, or from a later version) must not pick a
  // language the catalogue cannot load; it counts as no override.
  if (auto language = supportedLanguageOf(*stored))
    StateHolder<LocaleState>::set(state().copyWith(*language));
}

Task<void> LocaleController::set(std::optional<std::string> language) {
  std::optional<std::string> code;
  if (language) {
    code = supportedLanguageOf(*language);
    if (!code) throw std::invalid_argument("unsupported language: \"" + *language + "\"");
  }
  chosen_ = true;
  StateHolder<LocaleState>::set(state().copyWith(code, !code));

  std::shared_ptr<KeyringStore> keyring = keyring_;
  std::shared_ptr<Latch> previous = lastWrite_;
  auto mine = std::make_shared<Latch>();
  lastWrite_ = mine;
  if (previous) co_await previous->wait();
  try {
    if (code) {
      co_await keyring->write(std::string(kLocaleOverrideKey), *code);
    } else {
      co_await keyring->remove(std::string(kLocaleOverrideKey));
    }
  } catch (...) {
    mine->set();
    throw;
  }
  mine->set();
}

}  // namespace kivaro
