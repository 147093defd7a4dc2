#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/models.h"
#include "l10n/app_localizations.h"
#include "vpn/split_tunnel.h"

namespace kivaro {

// Which text the account screen shows for a subscription, a free plan or a split-tunnel list,
// decided from the record and the current time. Dates are local time in the process's zone.

using WallTime = std::chrono::system_clock::time_point;

// "Active", "Expired"; every other status is "Inactive".
std::string subscriptionStatusLabel(const AppLocalizations& l10n, SubscriptionStatus status);

// The Status row's value: with an expiry date (and not disabled) "Active until {date}",
// "Expired today" or "Expired since {date}"; otherwise the status label.
std::string subscriptionStatusLine(const AppLocalizations& l10n, const Me& me, WallTime now);

// Whole days from `now` until `expireAt`, rounded down; 0 once it has passed.
std::int64_t wholeDaysLeft(WallTime expireAt, WallTime now);

// The Status row's trailing note: the days left, only for an active account with an expiry.
std::optional<std::string> subscriptionDaysLeftNote(const AppLocalizations& l10n, const Me& me,
                                                    WallTime now);

// Both instants fall on the same calendar day in the local time zone.
bool sameLocalDay(WallTime a, WallTime b);

// The Free plan row.
struct FreePlanLook {
  bool active = false;     // icon in the primary colour, else the tertiary one
  bool showBar = false;    // no bar once the period is over
  double fill = 0;         // share of the bar, 0..1; full when the limit is 0
  bool renewable = false;  // the Renew button
  std::string detail;
};
FreePlanLook freePlanLook(const AppLocalizations& l10n, const MeFreePlan& plan, WallTime now);

// The Split tunneling row's subtitle.
std::string splitTunnelSubtitle(const AppLocalizations& l10n, bool enabled,
                                const std::vector<SplitTunnelEntry>& entries);

}  // namespace kivaro
