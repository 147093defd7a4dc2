#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vpn/tunnel_error.h"

namespace kivaro {

// Every user-visible text, by name. Plain texts become accessors of the same name on
// AppLocalizations (`l10n.welcomeCreateAccount()`); templates are raw texts with {placeholders}
// or plural forms, reached through the parameterised accessors declared in the class.
#define KIVARO_L10N_TEXTS(X)                         \
  /* App shell and navigation */                     \
  X(appTitle)                                        \
  X(tabHome)                                         \
  X(tabServers)                                      \
  X(tabAccount)                                      \
  X(languageEnglish)                                 \
  X(languageSpanish)                                 \
  /* Shared by several screens */                    \
  X(retry)                                           \
  X(cancel)                                          \
  X(continueButton)                                  \
  X(back)                                            \
  X(verify)                                          \
  X(copy)                                            \
  X(copied)                                          \
  X(errorGeneric)                                    \
  X(couldNotOpenChannel)                             \
  X(couldNotOpenLink)                                \
  X(couldNotOpenBrowser)                             \
  X(reconnectToApply)                                \
  X(telegramChannel)                                 \
  X(topUp)                                           \
  X(redeemCode)                                      \
  /* Splash, keyring error */                        \
  X(keyringErrorTitle)                               \
  X(keyringErrorBody)                                \
  /* Welcome, number sign-in, number reveal */       \
  X(welcomeTagline)                                  \
  X(welcomeCreateAccount)                            \
  X(welcomeHaveAccount)                              \
  X(loginTitle)                                      \
  X(loginSubtitle)                                   \
  X(accountNumberHint)                               \
  X(loginSignIn)                                     \
  X(loginLostNumber)                                 \
  X(errorInvalidAccountNumber)                       \
  X(revealTitle)                                     \
  X(revealOnlyKey)                                   \
  X(revealRecoveryHint)                              \
  X(revealSaved)                                     \
  /* Recovery */                                     \
  X(recoveryTitle)                                   \
  X(recoveryBody)                                    \
  X(emailHint)                                       \
  X(recoveryCodeTitle)                               \
  X(codeHint)                                        \
  X(resendCode)                                      \
  X(errorInvalidEmail)                               \
  X(errorCodeExpired)                                \
  X(errorTooManyAttempts)                            \
  /* Recovery e-mail linking */                      \
  X(recoveryEmail)                                   \
  X(linkEmailBody)                                   \
  X(linkEmailSuccess)                                \
  /* Home */                                         \
  X(homeServer)                                      \
  X(serverAutomatic)                                 \
  X(homeBlockAds)                                    \
  X(homeExitIp)                                      \
  X(errorNoNodes)                                    \
  X(errorDeviceLimit)                                \
  X(errorElevationFailed)                            \
  X(errorGuardFailed)                                \
  X(manageDevices)                                   \
  X(connectButtonConnectHint)                        \
  X(connectButtonDisconnectHint)                     \
  X(expiredTitle)                                    \
  X(expiredBody)                                     \
  X(freePlanGet)                                     \
  X(freePlanRenewWithTelegram)                       \
  /* Status pill */                                  \
  X(stageDisconnected)                               \
  X(stageConnecting)                                 \
  X(stageVerifying)                                  \
  X(stageConnected)                                  \
  X(stageNoInternet)                                 \
  X(stageDisconnecting)                              \
  X(stageError)                                      \
  /* Panel indicator, desktop notifications */       \
  X(trayConnect)                                     \
  X(trayDisconnect)                                  \
  X(trayShowWindow)                                  \
  X(trayQuit)                                        \
  X(noticeLostTitle)                                 \
  X(noticeLostBody)                                  \
  X(noticeNoTrafficBody)                             \
  X(noticeRestoredTitle)                             \
  X(noticeRestoredBody)                              \
  X(noticeExpiredTitle)                              \
  X(noticeExpiredBody)                               \
  /* Blocking traffic outside the tunnel */          \
  X(blockOutside)                                    \
  X(blockOutsideSubtitle)                            \
  X(allowLan)                                        \
  X(allowLanSubtitle)                                \
  X(blockedTitle)                                    \
  X(blockedBodyReconnecting)                         \
  X(blockedBodyWaiting)                              \
  X(blockFailedTitle)                                \
  X(blockFailedBody)                                 \
  X(blockAgain)                                      \
  X(reconnect)                                       \
  X(unblock)                                         \
  X(noticeLostBlockedBody)                           \
  X(noticeBlockFailedBody)                           \
  /* Starting at login */                            \
  X(launchAtLogin)                                   \
  X(launchAtLoginSubtitle)                           \
  X(connectOnStart)                                  \
  X(connectOnStartSubtitle)                          \
  X(connectOnStartNeedsPrompt)                       \
  /* Devices */                                      \
  X(devicesTitle)                                    \
  X(devicesEmpty)                                    \
  X(devicesNotListed)                                \
  X(devicesThisDevice)                               \
  X(devicesRemove)                                   \
  X(devicesRevokeTitle)                              \
  X(devicesRevokeThisBody)                           \
  /* Account: number, status, plan */                \
  X(accountNumber)                                   \
  X(accountNumberMask)                               \
  X(showNumber)                                      \
  X(hideNumber)                                      \
  X(showQr)                                          \
  X(qrTitle)                                         \
  X(qrScanHint)                                      \
  X(numberMissing)                                   \
  X(recoverByEmail)                                  \
  X(status)                                          \
  X(statusActive)                                    \
  X(statusExpired)                                   \
  X(statusInactive)                                  \
  X(statusExpiredToday)                              \
  X(freePlan)                                        \
  X(freePlanPeriodOver)                              \
  X(renew)                                           \
  /* Account: settings, about, sign-out, deletion */ \
  X(recoveryEmailLinked)                             \
  X(recoveryEmailMissing)                            \
  X(change)                                          \
  X(recoveryEmailRemove)                             \
  X(recoveryEmailRemoveTitle)                        \
  X(recoveryEmailRemoveBody)                         \
  X(splitTunnel)                                     \
  X(splitTunnelOff)                                  \
  X(splitTunnelOnEmpty)                              \
  X(language)                                        \
  X(languageSystem)                                  \
  X(about)                                           \
  X(telegramChannelSubtitle)                         \
  X(website)                                         \
  X(privacyPolicy)                                   \
  X(termsOfService)                                  \
  X(version)                                         \
  X(signOut)                                         \
  X(signOutTitle)                                    \
  X(signOutBody)                                     \
  X(deleteAccount)                                   \
  X(deleteAccountTitle)                              \
  X(deleteAccountBody)                               \
  X(deleteForever)                                   \
  /* Split tunnel */                                 \
  X(splitTunnelUse)                                  \
  X(splitTunnelNote)                                 \
  X(splitTunnelHint)                                 \
  X(add)                                             \
  X(splitTunnelInvalid)                              \
  X(splitTunnelEmpty)                                \
  X(deleteDomain)                                    \
  X(domainRemoved)                                   \
  X(undo)                                            \
  /* Free plan and redeem sheets */                  \
  X(freePlanWaiting)                                 \
  X(freePlanActive)                                  \
  X(freePlanTimedOut)                                \
  X(freePlanWaitingHint)                             \
  X(errorFreePlanUnavailable)                        \
  X(errorFreePlanStart)                              \
  X(redeemTitle)                                     \
  X(redeemCodeHint)                                  \
  X(redeem)                                          \
  X(errorRedeemInvalid)                              \
  X(errorRedeemUsed)                                 \
  X(errorAccountDisabled)                            \
  /* Bottom sheets */                                \
  X(sheetClose)                                      \
  X(sheetCloseHint)                                  \
  /* Update card */                                  \
  X(updateAvailable)                                 \
  X(updateUnsupported)                               \
  X(update)                                          \
  X(install)                                         \
  X(downloading)                                     \
  X(installing)                                      \
  X(updateFailed)                                    \
  X(updateClose)

#define KIVARO_L10N_TEMPLATES(X)                                                     \
  /* Texts with placeholders or plural forms, reached through the accessors below */ \
  X(errorThrottled)                                                                  \
  X(errorOtpThrottled)                                                               \
  X(resendIn)                                                                        \
  X(recoveryCodeBody)                                                                \
  X(linkEmailCodeSent)                                                               \
  X(otpWrongCodeNone)                                                                \
  X(otpWrongCodeOne)                                                                 \
  X(otpWrongCodeOther)                                                               \
  X(expiredFreePlanUsedUp)                                                           \
  X(devicesCount)                                                                    \
  X(devicesMeta)                                                                     \
  X(devicesRevokeBody)                                                               \
  X(statusActiveUntil)                                                               \
  X(statusExpiredSince)                                                              \
  X(expiresInDaysZero)                                                               \
  X(expiresInDaysOne)                                                                \
  X(expiresInDaysOther)                                                              \
  X(freePlanExhaustedDetail)                                                         \
  X(freePlanActiveDetail)                                                            \
  X(splitTunnelTileOn)                                                               \
  X(redeemMonthsAddedOne)                                                            \
  X(redeemMonthsAddedOther)                                                          \
  X(updateBody)                                                                      \
  X(updateDownloading)                                                               \
  X(updateMbProgress)                                                                \
  X(updateTimeLeft)                                                                  \
  X(durationSeconds)                                                                 \
  X(durationMinutes)                                                                 \
  X(durationHours)

enum class TextId : std::size_t {
#define KIVARO_L10N_ID(name) name,
  KIVARO_L10N_TEXTS(KIVARO_L10N_ID) KIVARO_L10N_TEMPLATES(KIVARO_L10N_ID)
#undef KIVARO_L10N_ID
      count
};

using TextTable = std::array<std::string_view, static_cast<std::size_t>(TextId::count)>;

struct TextEntry {
  TextId id;
  std::string_view text;
};

// Builds a language's table at compile time; a missing or doubled text fails the build, so both
// languages always hold every text.
consteval TextTable makeTextTable(std::initializer_list<TextEntry> entries) {
  TextTable table{};
  for (const TextEntry& e : entries) {
    auto& slot = table[static_cast<std::size_t>(e.id)];
    if (!slot.empty() || e.text.empty()) throw "text given twice, or empty";
    slot = e.text;
  }
  for (std::string_view text : table)
    if (text.empty()) throw "a text is missing from this language";
  return table;
}

// The text catalogue of one language. Screens take every text from the active catalogue; there
// is no fallback per text. Catalogues are process-wide constants: keep references freely.
class AppLocalizations {
 public:
  using Time = std::chrono::system_clock::time_point;

  virtual ~AppLocalizations();
  AppLocalizations(const AppLocalizations&) = delete;
  AppLocalizations& operator=(const AppLocalizations&) = delete;

  // "en" or "es" (any region, any spelling ICU canonicalises to them); anything else is a
  // programming error and throws std::invalid_argument naming the language.
  static const AppLocalizations& forLanguage(std::string_view language);
  static bool isSupported(std::string_view language);
  // In order of preference; the first is the fallback for unsupported system languages.
  static const std::vector<std::string>& supportedLanguages();

  // The canonical language code: "en" or "es".
  virtual std::string_view localeName() const = 0;

#define KIVARO_L10N_ACCESSOR(name)          \
  std::string name() const {                \
    return std::string(text(TextId::name)); \
  }
  KIVARO_L10N_TEXTS(KIVARO_L10N_ACCESSOR)
#undef KIVARO_L10N_ACCESSOR

  // Numbers are written as plain decimals ("Wait 1200s", no grouping); plural forms follow the
  // language's CLDR rules, with the singular exactly for 1.
  std::string errorThrottled(std::int64_t seconds) const;
  std::string errorOtpThrottled(std::int64_t seconds) const;
  std::string resendIn(std::int64_t seconds) const;
  std::string recoveryCodeBody(std::string_view email) const;
  std::string linkEmailCodeSent(std::string_view email) const;
  // 0 or less: the "request a new one" text; 1: singular; more: plural with the count.
  std::string otpWrongCode(std::int64_t attemptsLeft) const;
  // The home screen's sentence for why the tunnel failed; a failure of no known kind shows its
  // own text.
  std::string vpnErrorText(const TunnelError& error) const;
  std::string devicesCount(std::int64_t count, std::int64_t limit) const;
  std::string devicesMeta(Time created, Time lastSeen) const;
  // The name is inserted as given, quoted in the language's style.
  std::string devicesRevokeBody(std::string_view deviceName) const;
  std::string statusActiveUntil(Time expireAt) const;
  std::string statusExpiredSince(Time expireAt) const;
  // 0 (and anything below): "Expires today"; 1: singular; more: plural.
  std::string expiresInDays(std::int64_t days) const;
  std::string expiredFreePlanUsedUp(Time periodEnd) const;
  std::string freePlanExhaustedDetail(Time periodEnd) const;
  // Amounts in bytes, written with formatBytes.
  std::string freePlanActiveDetail(std::int64_t usedBytes, std::int64_t limitBytes,
                                   Time periodEnd) const;
  std::string splitTunnelTileOn(std::int64_t enabled, std::int64_t total) const;
  std::string redeemMonthsAdded(std::int64_t months) const;
  // The account screen's language subtitle: the override's language name, or "System default"
  // for none and for any code other than "en"/"es".
  std::string languageOverrideLabel(const std::optional<std::string>& override) const;
  std::string updateBody(std::string_view version) const;
  // progress is a fraction 0..1; the percentage rounds halves up and stays within 0..100.
  std::string updateDownloading(double progress) const;
  // "12.5 / 48.0 MB": mebibytes with one decimal.
  std::string updateMbProgress(std::int64_t receivedBytes, std::int64_t totalBytes) const;
  // Seconds left (rounded here): "39 s left", "1 min left", "2 h left"; Spanish "Faltan …".
  std::string updateTimeLeft(double seconds) const;

  // Dates in local time with the CLDR skeletons "yMMMd" (Mar 5, 2025) and "yMMMMd"
  // (March 5, 2025), in this catalogue's language.
  std::string mediumDate(Time time) const;
  std::string longDate(Time time) const;
  // Upper-cases with this language's rules, accented letters included (the status pill).
  std::string upperCase(std::string_view text) const;

  // The raw text of an entry, placeholders and all.
  std::string_view text(TextId id) const {
    return table_[static_cast<std::size_t>(id)];
  }
  static std::string_view nameOf(TextId id);
  static std::optional<TextId> textIdNamed(std::string_view name);
  // Every plain accessor by name, for checks that walk the whole catalogue.
  struct PlainAccessor {
    std::string_view name;
    std::string (AppLocalizations::*get)() const;
  };
  static const std::vector<PlainAccessor>& plainAccessors();

 protected:
  explicit AppLocalizations(const TextTable& table);

 private:
  struct Formatters;
  // Replaces each {name} of the raw text once; inserted values are never scanned again.
  std::string fill(TextId id,
                   std::initializer_list<std::pair<std::string_view, std::string>> values) const;
  // "one" or "other" (or another CLDR category) for a count; negative counts are "other".
  std::string pluralCategory(std::int64_t n) const;
  std::string formatDate(Time time, bool longMonth) const;
  Formatters& formatters() const;

  const TextTable& table_;
  mutable std::unique_ptr<Formatters> formatters_;
};

class AppLocalizationsEn final : public AppLocalizations {
 public:
  AppLocalizationsEn();
  std::string_view localeName() const override { return "en"; }
};

class AppLocalizationsEs final : public AppLocalizations {
 public:
  AppLocalizationsEs();
  std::string_view localeName() const override { return "es"; }
};

}  // namespace kivaro
