/*
 * Sliding-window rate limiting: a rule per known bucket, and a deque of request times per bucket
 * and caller. `take` drops times that left the window, then either records the request or says how
 * long to wait; unknown buckets are never limited. `setRule` changes only existing buckets and
 * forgets their history.
 */
#include "rate_limit.h"

namespace devbackend {

RateLimiter::RateLimiter() {
  // Generous enough that a test suite creating accounts in a loop never trips them.
  rules_ = {{"account", {600, 60}},
            {"signin", {600, 60}},
            {"redeem", {600, 60}},
            {"freePlan", {600, 60}},
            {"devices", {600, 60}}};
}

std::optional<int> RateLimiter::take(const std::string& bucket, const std::string& caller,
                                     TimePoint now) {
  auto rule = rules_.find(bucket);
  if (rule == rules_.end()) return std::nullopt;
  auto& hits = hits_[bucket + " " + caller];
  const Seconds window(rule->second.windowSec);
  while (!hits.empty() && hits.front() + window <= now) hits.pop_front();
  if (static_cast<int>(hits.size()) >= rule->second.limit) {
    // With a limit of 0 the deque stays empty, so the whole window is given as the wait.
    if (hits.empty()) return rule->second.windowSec > 0 ? rule->second.windowSec : 1;
    return secondsUntil(now, hits.front() + window);
  }
  hits.push_back(now);
  return std::nullopt;
}

bool RateLimiter::setRule(const std::string& bucket, Rule rule) {
  if (!rules_.count(bucket) || rule.limit < 0 || rule.windowSec < 1) return false;
  rules_[bucket] = rule;
  // The trailing space in the prefix keeps a bucket from clearing another whose name merely starts
  // with it.
  std::erase_if(hits_, [&](const auto& h) { return h.first.rfind(bucket + " ", 0) == 0; });
  return true;
}

}  // namespace devbackend
