/*
 * Formats and parses UTC ISO 8601 times, adds calendar months, and moves the test clock. Each of
 * these keeps results at or below latestTime, at kLimitSec.
 */
#include "clock.h"

#include <glib.h>

#include <ctime>

namespace devbackend {
namespace {

constexpr gint64 kLimitSec = 7'000'000'000;  // about the year 2191

}  // namespace

std::string isoTime(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  // The format needs 20 characters plus the terminator, which fits in 32 bytes for four-digit
  // years.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<TimePoint> parseIsoTime(const std::string& text) {
  // This zone applies only to text that carries no offset of its own.
  GTimeZone* utc = g_time_zone_new_utc();
  GDateTime* dt = g_date_time_new_from_iso8601(text.c_str(), utc);
  g_time_zone_unref(utc);
  if (!dt) return std::nullopt;
  gint64 unix = g_date_time_to_unix(dt);
  g_date_time_unref(dt);
  // The clock counts nanoseconds in 64 bits, which ends in 2262; stay well inside it.
  if (unix < -kLimitSec || unix > kLimitSec) return std::nullopt;
  return std::chrono::system_clock::from_time_t(unix);
}

TimePoint latestTime() {
  return std::chrono::system_clock::from_time_t(kLimitSec);
}

bool Clock::advance(Seconds by) {
  // Keeps 36500 days of room below latestTime, which covers the 1200-month maximum a prepaid code
  // may add.
  if (std::chrono::system_clock::now() + offset_ + by > latestTime() - std::chrono::days(36500))
    return false;
  offset_ += by;
  return true;
}

TimePoint addMonths(TimePoint t, int months) {
  // Splits t into a day and a time of day; the time of day is added back on the last line.
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{day};
  auto shifted = ymd + std::chrono::months(months);
  // 31 January plus one month lands on the last day of February.
  if (!shifted.ok()) shifted = shifted.year() / shifted.month() / std::chrono::last;
  // Results past the year 2190 stop at latestTime.
  if (shifted.year() > std::chrono::year(2190)) return latestTime();
  return std::chrono::sys_days{shifted} + (t - day);
}

int secondsUntil(TimePoint now, TimePoint t) {
  auto left = std::chrono::ceil<Seconds>(t - now).count();
  // 0.2 s left rounds up to 1, and a time already past also gives 1.
  return left < 1 ? 1 : static_cast<int>(left);
}

}  // namespace devbackend
