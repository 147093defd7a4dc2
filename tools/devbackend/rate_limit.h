#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>

#include "clock.h"

namespace devbackend {

// A sliding window per bucket and caller: at most `limit` requests in `windowSec`.
class RateLimiter {
 public:
  struct Rule {
    int limit;
    int windowSec;
  };

  RateLimiter();
  // Counts the request; when refused, gives the seconds until one more would pass.
  std::optional<int> take(const std::string& bucket, const std::string& caller, TimePoint now);
  bool setRule(const std::string& bucket, Rule rule);
  const std::map<std::string, Rule>& rules() const { return rules_; }

 private:
  std::map<std::string, Rule> rules_;
  std::map<std::string, std::deque<TimePoint>> hits_;
};

}  // namespace devbackend
