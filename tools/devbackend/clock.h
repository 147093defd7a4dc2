#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace devbackend {

using TimePoint = std::chrono::system_clock::time_point;
using Seconds = std::chrono::seconds;

// Wall time that tests can move forward, so expiry and waits need no real sleeping.
class Clock {
 public:
  TimePoint now() const { return std::chrono::system_clock::now() + offset_; }
  // False when that would leave the range of dates this service handles.
  bool advance(Seconds by);

 private:
  Seconds offset_{0};
};

// "2025-03-01T12:00:00Z"
std::string isoTime(TimePoint t);
// Any ISO 8601 date-time; one without a zone counts as UTC.
std::optional<TimePoint> parseIsoTime(const std::string& text);
// Later than any date this service accepts or produces; results past it stop there.
TimePoint latestTime();
TimePoint addMonths(TimePoint t, int months);
// Whole seconds from `now` until `t`, rounded up, at least 1.
int secondsUntil(TimePoint now, TimePoint t);

}  // namespace devbackend
