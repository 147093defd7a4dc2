#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "core/json.h"

namespace devbackend {

using kivaro::Json;

enum class OtpPurpose { link, recovery };

struct OtpSettings {
  int resendAfterSec = 60;
  int ttlSec = 600;
  int attempts = 5;
};

struct OtpRequest {
  std::string id;
  OtpPurpose purpose = OtpPurpose::link;
  std::string email;
  std::string account;  // empty: nobody owns this address, the code is never accepted
  std::string code;
  TimePoint expiresAt;
  int attemptsLeft = 0;
};

struct OutboxMessage {
  std::string to;
  std::string code;
  OtpPurpose purpose = OtpPurpose::link;
  std::string requestId;
  TimePoint sentAt;
};

struct OtpStartResult {
  std::optional<std::string> requestId;  // none: asked too early
  int wait;                              // resendAfterSec of the answer
};

enum class OtpVerdict { accepted, unknown, expired, wrongCode, exhausted };

struct OtpVerifyResult {
  OtpVerdict verdict;
  int attemptsLeft = 0;
  OtpRequest request{};  // the accepted request
};

// Six-digit e-mail codes: one live request per purpose and address, a resend wait, a lifetime
// and a number of attempts.
class Otp {
 public:
  // `account` empty means the address belongs to nobody: the caller is answered alike, but no
  // mail goes out, so whether an address is known cannot be learned here.
  OtpStartResult start(OtpPurpose purpose, const std::string& email, const std::string& account,
                       TimePoint now);
  // `account` set: the request must have been made by that account (linking).
  OtpVerifyResult verify(OtpPurpose purpose, const std::string& requestId, const std::string& code,
                         const std::optional<std::string>& account, TimePoint now);

  OtpSettings& settings() { return settings_; }
  const std::vector<OutboxMessage>& outbox() const { return outbox_; }
  void clearOutbox() { outbox_.clear(); }

 private:
  OtpSettings settings_;
  std::map<std::string, OtpRequest> requests_;  // by id
  std::map<std::string, TimePoint> lastSent_;   // purpose + address -> when
  std::vector<OutboxMessage> outbox_;
};

const char* purposeName(OtpPurpose p);
// Trimmed and lower-cased; none when it does not look like an address.
std::optional<std::string> normalizeEmail(const std::string& text);

}  // namespace devbackend
