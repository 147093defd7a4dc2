/*
 * Implements the language catalogues. Each catalogue is a function-local singleton chosen by
 * language code, and each holds a reference to its compile-time text table. Plain texts are
 * returned as stored. Parameterised accessors look up a raw template by TextId and pass it through
 * fill, which substitutes {name} placeholders. Counts choose their template through
 * pluralCategory, and dates are written by formatDate. The ICU locale, plural rules and two date
 * formatters are built on first use for each catalogue and kept in formatters_, while the time
 * zone is read again on every date call.
 */
#include "l10n/app_localizations.h"

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "core/bytes.h"
#include "core/links.h"

namespace kivaro {

namespace {

// Both this array and TextId expand the same two X-macro lists in the same order, so index i holds
// the name of the TextId whose value is i.
constexpr std::string_view kTextNames[] = {
#define KIVARO_L10N_NAME(name) #name,
    KIVARO_L10N_TEXTS(KIVARO_L10N_NAME) KIVARO_L10N_TEMPLATES(KIVARO_L10N_NAME)
#undef KIVARO_L10N_NAME
};
// Keeps the name list and the enum the same length, which nameOf relies on when it indexes by enum
// value.
static_assert(std::size(kTextNames) == static_cast<std::size_t>(TextId::count));

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Mebibytes with exactly one decimal, halves rounded up; integer arithmetic so that no byte count
// overflows or rounds differently from the decimal value.
std::string mebibytesOneDecimal(std::int64_t bytes) {
  constexpr std::int64_t kMiB = 1 << 20;
  // Negative byte counts are written as "0.0".
  if (bytes < 0) bytes = 0;
  std::int64_t whole = bytes / kMiB;
  std::int64_t rest = bytes % kMiB;
  // rest*10 stays below about 10.5 million, so it cannot overflow. For example, 12.5 MiB gives
  // whole 12 and rest 524288; (5242880 + 524288) / 1048576 = 5, so the result is "12.5".
  std::int64_t tenths = (rest * 10 + kMiB / 2) / kMiB;  // 0..10
  // Carries a rounded-up tenth into the whole part. For example, a rest of 996148 bytes (just over
  // 0.95 MiB) gives tenths 10, so 3 MiB plus that rest is written as "4.0", not "3.10".
  whole += tenths / 10;
  tenths %= 10;
  return std::to_string(whole) + "." + std::to_string(tenths);
}

}  // namespace

// Per-catalogue ICU objects, built together by formatters(). medium comes from the yMMMd skeleton
// and full from yMMMMd.
struct AppLocalizations::Formatters {
  icu::Locale locale;
  std::unique_ptr<icu::PluralRules> plurals;
  std::unique_ptr<icu::SimpleDateFormat> medium;
  std::unique_ptr<icu::SimpleDateFormat> full;
};

// The table is held by reference, not copied, so it must outlive the catalogue.
AppLocalizations::AppLocalizations(const TextTable& table) : table_(table) {}

AppLocalizations::~AppLocalizations() = default;

// "en" comes first and is the fallback named in the header.
const std::vector<std::string>& AppLocalizations::supportedLanguages() {
  static const std::vector<std::string> languages{"en", "es"};
  return languages;
}

// Uses the same languageCodeOf comparison as forLanguage, so a true result here means forLanguage
// will not throw.
bool AppLocalizations::isSupported(std::string_view language) {
  std::string code = languageCodeOf(language);
  return code == "en" || code == "es";
}

// Each catalogue is built on first call and lives for the rest of the process, which is why
// callers may keep the returned reference.
const AppLocalizations& AppLocalizations::forLanguage(std::string_view language) {
  static const AppLocalizationsEn english;
  static const AppLocalizationsEs spanish;
  std::string code = languageCodeOf(language);
  if (code == "en") return english;
  if (code == "es") return spanish;
  throw std::invalid_argument("unsupported language: \"" + std::string(language) + "\"");
}

// id must name a real text; TextId::count is past the end of kTextNames.
std::string_view AppLocalizations::nameOf(TextId id) {
  return kTextNames[static_cast<std::size_t>(id)];
}

// Linear search over all names; an unknown name yields nullopt.
std::optional<TextId> AppLocalizations::textIdNamed(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kTextNames); ++i)
    if (kTextNames[i] == name) return static_cast<TextId>(i);
  return std::nullopt;
}

// Holds plain texts only, because template texts have parameterised accessors whose signatures do
// not fit the get member pointer.
const std::vector<AppLocalizations::PlainAccessor>& AppLocalizations::plainAccessors() {
  static const std::vector<PlainAccessor> accessors{
#define KIVARO_L10N_ENTRY(name) {#name, &AppLocalizations::name},
      KIVARO_L10N_TEXTS(KIVARO_L10N_ENTRY)
#undef KIVARO_L10N_ENTRY
  };
  return accessors;
}

AppLocalizations::Formatters& AppLocalizations::formatters() const {
  // formatters_ is assigned only after every ICU step has succeeded, so a throw leaves it empty
  // and the next call tries again from scratch.
  if (!formatters_) {
    auto f = std::make_unique<Formatters>();
    f->locale = icu::Locale(std::string(localeName()).c_str());
    UErrorCode status = U_ZERO_ERROR;
    // ICU calls do nothing once status holds a failure. One check after several calls therefore
    // reports the first error, and this check must come before generator is dereferenced.
    f->plurals.reset(icu::PluralRules::forLocale(f->locale, status));
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(f->locale, status));
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU: ") + u_errorName(status));
    // Turns each skeleton into the locale's own field order, for example month, day and then year
    // for English.
    icu::UnicodeString mediumPattern = generator->getBestPattern(u"yMMMd", status);
    icu::UnicodeString longPattern = generator->getBestPattern(u"yMMMMd", status);
    f->medium = std::make_unique<icu::SimpleDateFormat>(mediumPattern, f->locale, status);
    f->full = std::make_unique<icu::SimpleDateFormat>(longPattern, f->locale, status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU: ") + u_errorName(status));
    formatters_ = std::move(f);
  }
  return *formatters_;
}

// Scans left to right. Text up to each '{' is copied, the name up to the next '}' is looked up,
// and scanning resumes after the '}'. Example: "Wait {seconds}s" with seconds "1200" gives "Wait
// 1200s".
std::string AppLocalizations::fill(
    TextId id, std::initializer_list<std::pair<std::string_view, std::string>> values) const {
  std::string_view raw = text(id);
  std::string out;
  out.reserve(raw.size() + 16);
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t open = raw.find('{', i);
    if (open == std::string_view::npos) break;
    std::size_t close = raw.find('}', open);
    if (close == std::string_view::npos) break;
    out.append(raw, i, open - i);
    std::string_view name = raw.substr(open + 1, close - open - 1);
    const std::string* value = nullptr;
    for (const auto& [key, v] : values)
      if (key == name) value = &v;
    if (value) {
      out += *value;
    } else {
      // A placeholder with no matching value is kept as written, braces included.
      out.append(raw, open, close - open + 1);
    }
    i = close + 1;
  }
  out.append(raw, i);
  return out;
}

std::string AppLocalizations::pluralCategory(std::int64_t n) const {
  // CLDR rules look at the absolute value, which would make -1 singular.
  if (n < 0) return "other";
  // select returns a CLDR keyword such as "one" or "other", which callers compare as UTF-8.
  return utf8(formatters().plurals->select(static_cast<double>(n)));
}

std::string AppLocalizations::formatDate(Time time, bool longMonth) const {
  Formatters& f = formatters();
  // system_clock counts from the Unix epoch, which matches UDate's milliseconds since 1970.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  icu::SimpleDateFormat& format = longMonth ? *f.full : *f.medium;
  // Local time as it is now: the zone may have been changed since the formatter was made.
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  format.setTimeZone(*zone);
  icu::UnicodeString out;
  format.format(static_cast<UDate>(millis.count()), out);
  return utf8(out);
}

std::string AppLocalizations::mediumDate(Time time) const {
  return formatDate(time, false);
}
std::string AppLocalizations::longDate(Time time) const {
  return formatDate(time, true);
}

std::string AppLocalizations::upperCase(std::string_view text) const {
  icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  s.toUpper(formatters().locale);
  return utf8(s);
}

std::string AppLocalizations::errorThrottled(std::int64_t seconds) const {
  return fill(TextId::errorThrottled, {{"seconds", std::to_string(seconds)}});
}

std::string AppLocalizations::errorOtpThrottled(std::int64_t seconds) const {
  return fill(TextId::errorOtpThrottled, {{"seconds", std::to_string(seconds)}});
}

std::string AppLocalizations::resendIn(std::int64_t seconds) const {
  return fill(TextId::resendIn, {{"seconds", std::to_string(seconds)}});
}

std::string AppLocalizations::recoveryCodeBody(std::string_view email) const {
  return fill(TextId::recoveryCodeBody, {{"email", std::string(email)}});
}

std::string AppLocalizations::linkEmailCodeSent(std::string_view email) const {
  return fill(TextId::linkEmailCodeSent, {{"email", std::string(email)}});
}

std::string AppLocalizations::otpWrongCode(std::int64_t attemptsLeft) const {
  // Zero and negative counts are handled before the plural rules are consulted. For example, 3 in
  // English or Spanish is "other" and fills {count} with "3".
  if (attemptsLeft <= 0) return std::string(text(TextId::otpWrongCodeNone));
  if (pluralCategory(attemptsLeft) == "one") return std::string(text(TextId::otpWrongCodeOne));
  return fill(TextId::otpWrongCodeOther, {{"count", std::to_string(attemptsLeft)}});
}

std::string AppLocalizations::vpnErrorText(const TunnelError& error) const {
  switch (error.kind) {
    case TunnelError::Kind::noNodesAvailable:
      return errorNoNodes();
    case TunnelError::Kind::deviceLimitReached:
      return errorDeviceLimit();
    case TunnelError::Kind::throttled:
      return errorThrottled(error.seconds);
    case TunnelError::Kind::elevationFailed:
      return errorElevationFailed();
    case TunnelError::Kind::guardFailed:
      return errorGuardFailed();
    case TunnelError::Kind::failure:
      // This kind and any value not listed here fall through to the tunnel's own text.
      break;
  }
  return error.text;
}

std::string AppLocalizations::updateErrorText(const UpdateError& error) const {
  // Every cause is listed, so that telling one apart on the card is a decision a new cause
  // forces, not an accident.
  switch (error.kind) {
    case UpdateError::Kind::checksumMismatch:
    case UpdateError::Kind::signatureMissing:
    case UpdateError::Kind::signatureMalformed:
    case UpdateError::Kind::signatureUntrusted:
    case UpdateError::Kind::releaseNotOffered:
    case UpdateError::Kind::releaseNotNewer:
    case UpdateError::Kind::releaseOtherTarget:
    case UpdateError::Kind::transfer:
    case UpdateError::Kind::notAnAppImage:
    case UpdateError::Kind::failure:
      break;
  }
  // Every listed kind currently ends here with the same generic text.
  return updateFailed();
}

std::string AppLocalizations::devicesCount(std::int64_t count, std::int64_t limit) const {
  return fill(TextId::devicesCount,
              {{"count", std::to_string(count)}, {"limit", std::to_string(limit)}});
}

std::string AppLocalizations::devicesMeta(Time created, Time lastSeen) const {
  return fill(TextId::devicesMeta,
              {{"created", mediumDate(created)}, {"seen", mediumDate(lastSeen)}});
}

std::string AppLocalizations::devicesRevokeBody(std::string_view deviceName) const {
  return fill(TextId::devicesRevokeBody, {{"name", std::string(deviceName)}});
}

std::string AppLocalizations::statusActiveUntil(Time expireAt) const {
  return fill(TextId::statusActiveUntil, {{"date", longDate(expireAt)}});
}

std::string AppLocalizations::statusExpiredSince(Time expireAt) const {
  return fill(TextId::statusExpiredSince, {{"date", longDate(expireAt)}});
}

std::string AppLocalizations::expiresInDays(std::int64_t days) const {
  // As with otpWrongCode, the zero template covers every value at or below 0. For example, 1
  // selects the singular and 5 fills {days} with "5".
  if (days <= 0) return std::string(text(TextId::expiresInDaysZero));
  if (pluralCategory(days) == "one") return std::string(text(TextId::expiresInDaysOne));
  return fill(TextId::expiresInDaysOther, {{"days", std::to_string(days)}});
}

std::string AppLocalizations::expiredFreePlanUsedUp(Time periodEnd) const {
  return fill(TextId::expiredFreePlanUsedUp, {{"date", mediumDate(periodEnd)}});
}

std::string AppLocalizations::freePlanExhaustedDetail(Time periodEnd) const {
  return fill(TextId::freePlanExhaustedDetail, {{"date", mediumDate(periodEnd)}});
}

std::string AppLocalizations::freePlanActiveDetail(std::int64_t usedBytes, std::int64_t limitBytes,
                                                   Time periodEnd) const {
  return fill(TextId::freePlanActiveDetail, {{"used", formatBytes(usedBytes)},
                                             {"limit", formatBytes(limitBytes)},
                                             {"date", mediumDate(periodEnd)}});
}

std::string AppLocalizations::splitTunnelTileOn(std::int64_t enabled, std::int64_t total) const {
  return fill(TextId::splitTunnelTileOn,
              {{"enabled", std::to_string(enabled)}, {"total", std::to_string(total)}});
}

std::string AppLocalizations::redeemMonthsAdded(std::int64_t months) const {
  // There is no zero case, so 0 and negative counts, being "other", use the plural template with
  // the number.
  if (pluralCategory(months) == "one") return std::string(text(TextId::redeemMonthsAddedOne));
  return fill(TextId::redeemMonthsAddedOther, {{"months", std::to_string(months)}});
}

std::string AppLocalizations::languageOverrideLabel(
    const std::optional<std::string>& override) const {
  // An empty optional compares unequal to both literals, so no override selects languageSystem.
  if (override == "en") return languageEnglish();
  if (override == "es") return languageSpanish();
  return languageSystem();
}

std::string AppLocalizations::updateBody(std::string_view version) const {
  return fill(TextId::updateBody, {{"version", std::string(version)}});
}

std::string AppLocalizations::updateDownloading(double progress) const {
  // NaN or infinite progress shows 0%. llround rounds halves away from zero, so 0.125 gives 12.5,
  // which becomes 13.
  double fraction = std::isfinite(progress) ? std::clamp(progress, 0.0, 1.0) : 0.0;
  long long percent = std::llround(fraction * 100);
  return fill(TextId::updateDownloading, {{"percent", std::to_string(percent)}});
}

std::string AppLocalizations::updateMbProgress(std::int64_t receivedBytes,
                                               std::int64_t totalBytes) const {
  // Each side is rounded on its own, so received and total can show the same value before the
  // download ends.
  return fill(TextId::updateMbProgress, {{"received", mebibytesOneDecimal(receivedBytes)},
                                         {"total", mebibytesOneDecimal(totalBytes)}});
}

std::string AppLocalizations::updateTimeLeft(double seconds) const {
  // A stalled or finished download can make the estimate negative, huge or not a number.
  double clamped = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 1e12) : 0.0;
  std::int64_t s = std::llround(clamped);
  std::string time;
  // Thresholds are checked on the rounded seconds. For example, 59.4 becomes 59 and is shown as
  // seconds, and 89.6 becomes 90, giving (90 + 30) / 60 = 2 minutes.
  if (s < 60) {
    time = fill(TextId::durationSeconds, {{"seconds", std::to_string(s)}});
  } else if (s < 3600) {
    // Adding 30 rounds to the nearest minute, so 3599 s shows as 60 minutes rather than switching
    // to hours.
    time = fill(TextId::durationMinutes, {{"minutes", std::to_string((s + 30) / 60)}});
  } else {
    // Adding 1800 rounds to the nearest hour. For example, 5400 s gives (5400 + 1800) / 3600 = 2
    // hours.
    time = fill(TextId::durationHours, {{"hours", std::to_string((s + 1800) / 3600)}});
  }
  return fill(TextId::updateTimeLeft, {{"time", time}});
}

}  // namespace kivaro
