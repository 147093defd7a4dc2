#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/latch.h"
#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "core/environment.h"
#include "core/observable/state_holder.h"
#include "l10n/app_localizations.h"
#include "platform/keyring_store.h"

namespace kivaro {

// The desktop's preferred language as "en" or "es": LANGUAGE (its first entry), else the
// messages locale from LC_ALL, LC_MESSAGES, LANG; any region counts ("es_AR.UTF-8" is "es").
// Anything else, the C/POSIX locale included, is "en".
std::string detectSystemLanguage(const Environment& env);

inline constexpr std::string_view kLocaleOverrideKey = "locale_override";

struct LocaleState {
  // "en" or "es" chosen by the user; none follows the system.
  std::optional<std::string> override;
  // "en" or "es", detected once at start.
  std::string systemLanguage = "en";

  std::string language() const { return override.value_or(systemLanguage); }
  const AppLocalizations& localizations() const {
    return AppLocalizations::forLanguage(language());
  }
  LocaleState copyWith(std::optional<std::string> newOverride, bool clearOverride = false) const {
    LocaleState next = *this;
    if (clearOverride) {
      next.override.reset();
    } else if (newOverride) {
      next.override = std::move(newOverride);
    }
    return next;
  }
  bool operator==(const LocaleState&) const = default;
};

// The language choice. Starts with the system language, then applies the override stored in the
// keyring once it has been read; set() switches at once and stores the choice.
class LocaleController : public StateHolder<LocaleState> {
 public:
  explicit LocaleController(std::shared_ptr<KeyringStore> keyring,
                            const Environment& env = processEnvironment());
  ~LocaleController() override;

  // `language` is "en", "es" (any region) or none for the system language; anything else throws
  // std::invalid_argument and changes nothing. The interface switches before the keyring is
  // written; a keyring failure propagates and the choice still holds for this run.
  Task<void> set(std::optional<std::string> language);

  const AppLocalizations& localizations() const { return state().localizations(); }
  // True once the stored override has been read, or its read has failed.
  bool loaded() const { return loaded_; }

 private:
  Task<void> load();

  std::shared_ptr<KeyringStore> keyring_;
  bool loaded_ = false;
  // A choice made before the stored override arrives wins over it.
  bool chosen_ = false;
  // Keyring writes run one after another, so the last choice is the one stored.
  std::shared_ptr<Latch> lastWrite_;
  TaskScope scope_;
};

}  // namespace kivaro
