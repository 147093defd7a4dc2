/*
 * Links a recovery email to an account and recovers an account number through one-time codes. Each
 * flow has a start step, which asks otp for a code and reports the request id and resend wait, and
 * a verify step, which turns a refused verdict into an error. A verified link moves the address
 * onto the caller's account. A verified recovery returns the number of the account that still
 * holds the address.
 */
#include "api.h"

namespace devbackend {
namespace {

std::string emailFrom(const Json& body) {
  auto email = normalizeEmail(requireString(body, "email"));
  // An address that normalizeEmail rejects answers 400.
  if (!email) fail(400, "invalid_email");
  return *email;
}

Response started(const OtpStartResult& s) {
  // A missing requestId means a resend came too early; wait then carries the seconds left.
  if (!s.requestId) fail(429, "too_early", {{"resendAfterSec", s.wait}});
  return jsonResponse(200, {{"requestId", *s.requestId}, {"resendAfterSec", s.wait}});
}

// Throws the answer to a refused verification.
void refuse(const OtpVerifyResult& v) {
  // Only accepted returns; every other verdict throws. Unknown and expired give the same 410, so
  // the caller cannot tell a never-issued request from a stale one.
  switch (v.verdict) {
    case OtpVerdict::accepted:
      return;
    case OtpVerdict::unknown:
    case OtpVerdict::expired:
      fail(410, "expired");
    case OtpVerdict::exhausted:
      fail(429, "too_many_attempts");
    case OtpVerdict::wrongCode:
      fail(400, "invalid_code", {{"attemptsLeft", v.attemptsLeft}});
  }
}

}  // namespace

Response linkEmailStart(Backend& b, const Request& r) {
  Account& a = requireAccount(b, r);
  std::string email = emailFrom(objectBody(r));
  return started(b.otp.start(OtpPurpose::link, email, a.number, b.clock.now()));
}

Response linkEmailVerify(Backend& b, const Request& r) {
  Account& a = requireAccount(b, r);
  Json body = objectBody(r);
  std::string requestId = requireString(body, "requestId");
  std::string code = requireString(body, "code");
  optionalString(body, "accountNumber");  // the token names the account; this is only checked
  auto v = b.otp.verify(OtpPurpose::link, requestId, code, a.number, b.clock.now());
  refuse(v);
  // Proving the address moves it here: one address recovers one account.
  if (Account* other = b.accounts.byEmail(v.request.email)) other->email.reset();
  a.email = v.request.email;
  return noContent();
}

Response unlinkEmail(Backend& b, const Request& r) {
  Account& a = requireAccount(b, r);
  a.email.reset();
  return noContent();
}

Response recoveryStart(Backend& b, const Request& r) {
  std::string email = emailFrom(objectBody(r));
  // An unlinked address still starts a request, with an empty account number, and gets the same
  // kind of answer as a linked one.
  Account* owner = b.accounts.byEmail(email);
  return started(
      b.otp.start(OtpPurpose::recovery, email, owner ? owner->number : "", b.clock.now()));
}

Response recoveryVerify(Backend& b, const Request& r) {
  Json body = objectBody(r);
  std::string requestId = requireString(body, "requestId");
  std::string code = requireString(body, "code");
  auto v = b.otp.verify(OtpPurpose::recovery, requestId, code, std::nullopt, b.clock.now());
  refuse(v);
  // The account may have been deleted or unlinked since the code went out.
  Account* a = b.accounts.byNumber(v.request.account);
  // This also refuses a request started for an unlinked address, since no account has an empty
  // number.
  if (!a || a->email != v.request.email) fail(410, "expired");
  return jsonResponse(200, {{"accountNumber", a->number}});
}

}  // namespace devbackend
