#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/json.h"

namespace kivaro {

// Refusals of the backend that callers tell apart. They carry no message of their own (what()
// is the class name) and never a credential.
class BffException : public std::exception {};

#define KIVARO_BFF_EXCEPTION(Name)                               \
  class Name : public BffException {                             \
   public:                                                       \
    const char* what() const noexcept override { return #Name; } \
  }

KIVARO_BFF_EXCEPTION(OtpTooManyAttemptsException);
KIVARO_BFF_EXCEPTION(OtpExpiredException);
KIVARO_BFF_EXCEPTION(InvalidAccountNumberException);
KIVARO_BFF_EXCEPTION(RedeemInvalidCodeException);
KIVARO_BFF_EXCEPTION(RedeemAlreadyUsedException);
KIVARO_BFF_EXCEPTION(NoNodesAvailableException);
KIVARO_BFF_EXCEPTION(FreePlanUnavailableException);
KIVARO_BFF_EXCEPTION(DeviceNotRegisteredException);
KIVARO_BFF_EXCEPTION(DeviceLimitReachedException);
KIVARO_BFF_EXCEPTION(AccountDisabledException);

#undef KIVARO_BFF_EXCEPTION

// Rate limited (429): wait this many seconds.
class ThrottledException : public BffException {
 public:
  explicit ThrottledException(int seconds) : seconds(seconds) {}
  const char* what() const noexcept override { return "ThrottledException"; }
  int seconds;
};

// Too many e-mail codes requested (429): wait this many seconds.
class OtpThrottledException : public BffException {
 public:
  explicit OtpThrottledException(int seconds) : seconds(seconds) {}
  const char* what() const noexcept override { return "OtpThrottledException"; }
  int seconds;
};

// Wrong e-mail code (400).
class OtpInvalidCodeException : public BffException {
 public:
  explicit OtpInvalidCodeException(int attemptsLeft) : attemptsLeft(attemptsLeft) {}
  const char* what() const noexcept override { return "OtpInvalidCodeException"; }
  int attemptsLeft;
};

// The keyring cannot be read; `code` is the keyring's short error code text.
class SecureStorageUnavailableException : public BffException {
 public:
  explicit SecureStorageUnavailableException(std::string code) : code(std::move(code)) {}
  const char* what() const noexcept override { return "SecureStorageUnavailableException"; }
  std::string code;
};

// An answer outside 200–299 that no operation maps: the status and the decoded body (the JSON
// value, or the text as a JSON string). The message names the status only: a body may echo
// anything, credentials included.
class HttpFailure : public std::runtime_error {
 public:
  HttpFailure(int status, Json body)
      : std::runtime_error("HTTP status " + std::to_string(status)),
        status_(status),
        body_(std::make_shared<const Json>(std::move(body))) {}
  int status() const { return status_; }
  const Json& body() const { return *body_; }

 private:
  int status_;
  std::shared_ptr<const Json> body_;  // shared: copying an exception must not copy the body
};

}  // namespace kivaro
