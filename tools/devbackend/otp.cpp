/*
 * Issues and checks six-digit e-mail codes. `start` throttles per purpose and address, drops any
 * older request for that pair, stores a fresh one with an expiry and an attempt count, and puts a
 * message in the outbox only when an account owns the address. `verify` finds the request by id
 * and removes it on success or expiry, so each code is accepted at most once.
 */
#include "otp.h"

#include <algorithm>
#include <cstdio>

#include "random.h"

namespace devbackend {

const char* purposeName(OtpPurpose p) {
  return p == OtpPurpose::link ? "link" : "recovery";
}

std::optional<std::string> normalizeEmail(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  std::string e = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  auto at = e.find('@');
  bool ok = e.size() <= 254 && at != std::string::npos && at > 0 && at == e.rfind('@') &&
            e.find('.', at) != std::string::npos && e.back() != '.' &&
            std::none_of(e.begin(), e.end(), [](unsigned char c) { return c <= ' ' || c == 127; });
  if (!ok) return std::nullopt;
  return e;
}

OtpStartResult Otp::start(OtpPurpose purpose, const std::string& email, const std::string& account,
                          TimePoint now) {
  const std::string key = std::string(purposeName(purpose)) + " " + email;
  if (auto it = lastSent_.find(key); it != lastSent_.end()) {
    TimePoint allowed = it->second + Seconds(settings_.resendAfterSec);
    // A refused start returns the seconds left and keeps the earlier request valid.
    if (now < allowed) return {std::nullopt, secondsUntil(now, allowed)};
  }
  // The clock restarts even for addresses nobody owns, so known and unknown addresses are
  // throttled alike.
  lastSent_[key] = now;
  // Only the newest code for an address counts.
  std::erase_if(requests_, [&](const auto& r) {
    return r.second.purpose == purpose && r.second.email == email;
  });
  OtpRequest r{randomHex(16),     purpose,         email,
               account,           randomDigits(6), now + Seconds(settings_.ttlSec),
               settings_.attempts};
  requests_[r.id] = r;
  if (!account.empty()) {
    outbox_.push_back({email, r.code, purpose, r.id, now});
    std::printf("[outbox] %s code %s for %s (request %s)\n", purposeName(purpose), r.code.c_str(),
                email.c_str(), r.id.c_str());
    std::fflush(stdout);
  }
  return {r.id, settings_.resendAfterSec};
}

OtpVerifyResult Otp::verify(OtpPurpose purpose, const std::string& requestId,
                            const std::string& code, const std::optional<std::string>& account,
                            TimePoint now) {
  auto it = requests_.find(requestId);
  if (it == requests_.end() || it->second.purpose != purpose ||
      (account && it->second.account != *account))
    return {OtpVerdict::unknown};
  OtpRequest& r = it->second;
  if (now > r.expiresAt) {
    requests_.erase(it);
    return {OtpVerdict::expired};
  }
  // An exhausted request is kept and not counted down further; with 5 attempts, the sixth try
  // after five wrong codes gets `exhausted`.
  if (r.attemptsLeft <= 0) return {OtpVerdict::exhausted};
  // A request for an unowned address always counts as a wrong code, so it looks the same as a bad
  // guess.
  if (r.account.empty() || code != r.code) {
    --r.attemptsLeft;
    return {OtpVerdict::wrongCode, r.attemptsLeft};
  }
  // The request is copied into the result before it is erased.
  OtpVerifyResult ok{OtpVerdict::accepted, r.attemptsLeft, r};
  requests_.erase(it);
  return ok;
}

}  // namespace devbackend
