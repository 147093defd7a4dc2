/*
 * Implements the remaining backend operations on top of _send. Each one builds its body or query
 * and sends it with or without credentials. It maps the statuses it knows to typed refusals and
 * passes every other non-2xx to _fail. Only after that does it parse the answer into its record,
 * so a ParseError means the status was a success. createAccount alone stores credentials, and
 * downloadAppUpdate alone bypasses _send, streaming to a file through the HttpClient directly.
 */
#include "api/bff_client.h"
#include "api/error_body.h"
#include "api/models_access.h"

namespace kivaro {

// Sent without credentials; the empty object still goes out as the body "{}".
Task<AccountCreated> BffClient::createAccount() {
  Reply r = co_await _send("POST", "/api/account", {}, Json::object(), false);
  if (r.status == 429) throw ThrottledException(_retryAfter(r.body));
  if (!r.ok()) _fail(r);
  // The whole answer is checked before anything is stored.
  std::string token = detail::bearerToken(r.body, "token");
  std::string number = detail::requiredString(r.body, "accountNumber");
  Me me = Me::fromJson(detail::requiredObject(r.body, "me"));
  co_await _setToken(std::move(token));
  // The number is copied into the keyring so it can still be returned. A failure storing it leaves
  // the new token held and stored.
  co_await _setAccountNumber(number);
  co_return AccountCreated{std::move(number), std::move(me)};
}

Task<DevicesResponse> BffClient::listDevices() {
  Reply r = co_await _send("GET", "/api/devices", {}, std::nullopt, true);
  if (!r.ok()) _fail(r);
  co_return DevicesResponse::fromJson(r.body);
}

Task<void> BffClient::revokeDevice(std::string id) {
  // The id comes from the backend; it must stay one path segment, whatever it holds.
  if (id.empty() || id == "." || id == "..") throw std::invalid_argument("not a device id");
  // Escaping turns "/" into %2F, so an id like "a/b" stays one segment. "." and ".." are refused
  // above because escaping leaves them unchanged and resolution would collapse them.
  Reply r = co_await _send("DELETE", "/api/devices/" + escapeComponent(id), {}, std::nullopt, true);
  if (r.status == 404) co_return;  // already gone
  if (!r.ok()) _fail(r);
}

Task<std::vector<ServerInfo>> BffClient::servers() {
  Reply r = co_await _send("GET", "/api/servers", {}, std::nullopt, true);
  // Here a 409 means the device is not registered; see _conflict.
  if (r.status == 409) throw _conflict(r.body);
  if (!r.ok()) _fail(r);
  co_return serverListFromJson(r.body);
}

Task<Json> BffClient::subscription(bool adblock, std::optional<std::string> location) {
  Query query;
  // Parameters are appended location first, then adblock; adblock is sent only when true, as "1".
  if (location) query.emplace_back("location", *location);
  if (adblock) query.emplace_back("adblock", "1");
  Reply r = co_await _send("GET", "/api/subscription", std::move(query), std::nullopt, true);
  if (r.status == 409) throw _conflict(r.body);
  if (r.status == 503) throw NoNodesAvailableException();
  if (!r.ok()) _fail(r);
  // The configuration is handed on unchanged, but only when it is a JSON object; a text or list
  // body becomes a ParseError.
  if (!r.body.is_object()) throw ParseError("subscription: expected an object");
  co_return std::move(r.body);
}

Task<OtpStart> BffClient::linkEmailStart(std::string email) {
  Json body = Json::object();
  body["email"] = std::move(email);
  Reply r = co_await _send("POST", "/api/account/email", {}, std::move(body), true);
  // The e-mail 429 has its own OtpThrottledException, with the wait taken from retryAfterSec or
  // resendAfterSec.
  if (r.status == 429) throw OtpThrottledException(_retryAfter(r.body));
  if (!r.ok()) _fail(r);
  co_return OtpStart::fromJson(r.body);
}

namespace {
// Throws for the three refusals shared by both verify calls and returns on any other status,
// leaving the caller to check for success.
template <typename Reply>
void mapVerifyRefusal(const Reply& r) {
  // attemptsLeft is 0 when it is missing or not an integer that fits an int.
  if (r.status == 400) throw OtpInvalidCodeException(attemptsLeftOf(r.body));
  if (r.status == 410) throw OtpExpiredException();
  if (r.status == 429) throw OtpTooManyAttemptsException();
}
}  // namespace

Task<void> BffClient::linkEmailVerify(std::string code, std::string requestId) {
  Json body = Json::object();
  body["requestId"] = std::move(requestId);
  body["code"] = std::move(code);
  // The key is always present: the held account number, or null when none is held.
  body["accountNumber"] = accountNumber_ ? Json(*accountNumber_) : Json(nullptr);
  Reply r = co_await _send("POST", "/api/account/email/verify", {}, std::move(body), true);
  mapVerifyRefusal(r);
  if (!r.ok()) _fail(r);
}

Task<void> BffClient::unlinkEmail() {
  Reply r = co_await _send("DELETE", "/api/account/email", {}, std::nullopt, true);
  if (!r.ok()) _fail(r);
}

Task<OtpStart> BffClient::recoveryStart(std::string email) {
  Json body = Json::object();
  body["email"] = std::move(email);
  // Sent without credentials, like recoveryVerify.
  Reply r = co_await _send("POST", "/api/recovery/email", {}, std::move(body), false);
  if (r.status == 429) throw OtpThrottledException(_retryAfter(r.body));
  if (!r.ok()) _fail(r);
  co_return OtpStart::fromJson(r.body);
}

Task<std::string> BffClient::recoveryVerify(std::string code, std::string requestId) {
  Json body = Json::object();
  body["requestId"] = std::move(requestId);
  body["code"] = std::move(code);
  Reply r = co_await _send("POST", "/api/recovery/verify", {}, std::move(body), false);
  mapVerifyRefusal(r);
  if (!r.ok()) _fail(r);
  // The number is returned without being stored or used for a login.
  co_return detail::requiredString(r.body, "accountNumber");
}

Task<RedeemOutcome> BffClient::redeem(std::string code) {
  Json body = Json::object();
  body["code"] = std::move(code);
  Reply r = co_await _send("POST", "/api/redeem", {}, std::move(body), true);
  if (r.status == 400) throw RedeemInvalidCodeException();
  if (r.status == 409) throw RedeemAlreadyUsedException();
  if (r.status == 403) throw AccountDisabledException();
  if (r.status == 429) throw ThrottledException(_retryAfter(r.body));
  if (!r.ok()) _fail(r);
  // months must fit an int and me must be an object. Either failure throws ParseError after the
  // backend has already accepted the code.
  int months = detail::requiredInt(r.body, "months");
  co_return RedeemOutcome{months, Me::fromJson(detail::requiredObject(r.body, "me"))};
}

Task<FreePlanStart> BffClient::startFreePlan() {
  Reply r = co_await _send("POST", "/api/me/free-plan", {}, std::nullopt, true);
  // 404 means no free plan is offered; it is reported as a typed refusal, not as an empty result.
  if (r.status == 404) throw FreePlanUnavailableException();
  if (r.status == 429) throw ThrottledException(_retryAfter(r.body));
  if (!r.ok()) _fail(r);
  co_return FreePlanStart::fromJson(r.body);
}

Task<void> BffClient::deleteAccount() {
  Reply r = co_await _send("DELETE", "/api/account", {}, std::nullopt, true);
  if (!r.ok()) _fail(r);
}

Task<std::optional<AppUpdateInfo>> BffClient::latestAppUpdate(std::string platform,
                                                              std::optional<std::string> arch,
                                                              std::optional<std::string> abi) {
  // platform always comes first; abi is appended before arch when both are given.
  Query query{{"platform", std::move(platform)}};
  if (abi) query.emplace_back("abi", *abi);
  if (arch) query.emplace_back("arch", *arch);
  Reply r = co_await _send("GET", "/api/app/latest", std::move(query), std::nullopt, false);
  // 404 is not an error here: it means there is no release for this platform.
  if (r.status == 404) co_return std::nullopt;
  if (!r.ok()) _fail(r);
  co_return AppUpdateInfo::fromJson(r.body);
}

Task<void> BffClient::downloadAppUpdate(std::string path, std::string savePath,
                                        HttpClient::Progress progress, DownloadLimits limits) {
  HttpRequest request;
  // The path is resolved against the base, but the request carries neither Authorization nor
  // X-Device-Id.
  request.url = absoluteUrl(path);
  // An unset silence limit becomes 120000 ms, two minutes.
  if (!limits.silence) limits.silence = Millis(120000);
  std::optional<HttpStatusError> refused;
  try {
    co_await http_->download(std::move(request), std::move(savePath), std::move(progress), limits);
  } catch (const HttpStatusError& e) {
    refused = e;
  }
  // One failure type for every unmapped status, as for the other operations.
  if (refused)
    throw HttpFailure(refused->status(), decodeBody(refused->body(), "application/json"));
}

}  // namespace kivaro
