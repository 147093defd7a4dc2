/*
 * Chooses which localized account text to show from subscription, free-plan and split-tunnel
 * state, and passes counts and dates to the localization object for formatting. Same-day tests use
 * an ICU calendar in the process's default time zone, and day counts are whole days rounded down.
 */
#include "l10n/account_texts.h"

#include <unicode/calendar.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <array>
#include <memory>

namespace kivaro {

std::string subscriptionStatusLabel(const AppLocalizations& l10n, SubscriptionStatus status) {
  switch (status) {
    case SubscriptionStatus::active:
      return l10n.statusActive();
    case SubscriptionStatus::expired:
      return l10n.statusExpired();
    // Every other status, including disabled, reads as inactive.
    default:
      return l10n.statusInactive();
  }
}

std::string subscriptionStatusLine(const AppLocalizations& l10n, const Me& me, WallTime now) {
  // Without an expiry date, or when disabled, only the bare status label is shown.
  if (!me.expireAt || me.status == SubscriptionStatus::disabled)
    return subscriptionStatusLabel(l10n, me.status);
  switch (me.status) {
    case SubscriptionStatus::active:
      return l10n.statusActiveUntil(*me.expireAt);
    case SubscriptionStatus::expired:
      // An expiry that fell earlier on the current local day reads as "today" rather than as a
      // date.
      if (sameLocalDay(*me.expireAt, now)) return l10n.statusExpiredToday();
      return l10n.statusExpiredSince(*me.expireAt);
    default:
      return subscriptionStatusLabel(l10n, me.status);
  }
}

std::int64_t wholeDaysLeft(WallTime expireAt, WallTime now) {
  // An expiry now or in the past counts as zero days, never a negative number.
  if (expireAt <= now) return 0;
  // Whole seconds first: the span may be wider than nanoseconds can express in hours.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(expireAt - now).count();
  // Truncates, so 1 day and 23 hours left gives 1.
  return seconds / 86400;
}

std::optional<std::string> subscriptionDaysLeftNote(const AppLocalizations& l10n, const Me& me,
                                                    WallTime now) {
  if (me.status != SubscriptionStatus::active || !me.expireAt) return std::nullopt;
  return l10n.expiresInDays(wholeDaysLeft(*me.expireAt, now));
}

bool sameLocalDay(WallTime a, WallTime b) {
  UErrorCode status = U_ZERO_ERROR;
  // The same zone the dates are formatted in.
  std::unique_ptr<icu::Calendar> calendar(
      icu::Calendar::createInstance(icu::TimeZone::createDefault(), status));
  // If no calendar is available, no two times count as the same day.
  if (U_FAILURE(status)) return false;
  auto fields = [&](WallTime t) {
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
    // ICU takes milliseconds since the epoch; status carries errors across every call and is
    // checked once at the end.
    calendar->setTime(static_cast<UDate>(millis.count()), status);
    // Era, extended year and day of year together name one local calendar day, with no month
    // arithmetic needed.
    return std::array<int32_t, 3>{calendar->get(UCAL_ERA, status),
                                  calendar->get(UCAL_EXTENDED_YEAR, status),
                                  calendar->get(UCAL_DAY_OF_YEAR, status)};
  };
  auto first = fields(a);
  auto second = fields(b);
  return U_SUCCESS(status) && first == second;
}

FreePlanLook freePlanLook(const AppLocalizations& l10n, const MeFreePlan& plan, WallTime now) {
  FreePlanLook look;
  look.active = plan.active;
  look.renewable = plan.renewable(now);
  look.showBar = !look.renewable;
  // A zero or negative limit shows a full bar instead of being used as a divisor.
  if (plan.byteLimit <= 0) {
    look.fill = 1;
  } else {
    // For example, 750 of 1000 bytes gives 0.75; use beyond the limit still gives 1.
    look.fill = std::clamp(double(plan.bytesUsed) / double(plan.byteLimit), 0.0, 1.0);
  }
  // Renewable is checked before exhausted, so a plan that is both shows the period-over text with
  // the bar hidden.
  if (look.renewable)
    look.detail = l10n.freePlanPeriodOver();
  else if (plan.exhausted(now))
    look.detail = l10n.freePlanExhaustedDetail(plan.periodEnd);
  else
    look.detail = l10n.freePlanActiveDetail(plan.bytesUsed, plan.byteLimit, plan.periodEnd);
  return look;
}

std::string splitTunnelSubtitle(const AppLocalizations& l10n, bool enabled,
                                const std::vector<SplitTunnelEntry>& entries) {
  if (!enabled) return l10n.splitTunnelOff();
  if (entries.empty()) return l10n.splitTunnelOnEmpty();
  // Counts the enabled entries; for example, 2 enabled of 5 entries passes 2 and 5 to the tile
  // text.
  auto on = std::count_if(entries.begin(), entries.end(),
                          [](const SplitTunnelEntry& e) { return e.enabled; });
  return l10n.splitTunnelTileOn(on, std::int64_t(entries.size()));
}

}  // namespace kivaro
