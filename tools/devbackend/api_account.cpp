/*
 * Handles the account endpoints: creation, sign-in, the Me record, deletion, devices, prepaid
 * redemption and the free plan. Most handlers resolve the caller through requireAccount, and they
 * stop early through fail, which throws the HTTP answer. Input checks come before throttle, so a
 * malformed request is refused without taking from the rate bucket. startFreePlan records a claim
 * under a random id, and claimFreePlan, reached through the returned link, turns that claim into a
 * plan on the account.
 */
#include <strings.h>

#include <algorithm>
#include <cctype>

#include "api.h"
#include "random.h"

namespace devbackend {
namespace {

constexpr int kFreePlanDays = 30;
// 10 shifted left by 30 is 10,737,418,240 bytes per period.
constexpr int64_t kFreePlanBytes = 10LL << 30;

// True only for exactly n ASCII digits. The cast to unsigned char keeps isdigit defined for bytes
// above 127.
bool isDigits(const std::string& s, size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// title and text are inserted as given; every caller here passes fixed text.
Response html(int status, const std::string& title, const std::string& text) {
  return textResponse(status, "text/html; charset=utf-8",
                      "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
                          "</title></head><body><h1>" + title + "</h1><p>" + text +
                          "</p></body></html>\n");
}

}  // namespace

Account& requireAccount(Backend& b, const Request& r) {
  auto auth = r.header("authorization");
  // The scheme matches case-insensitively. A length above 7 requires at least one character of
  // token after "Bearer ".
  if (auth && auth->size() > 7 && strncasecmp(auth->c_str(), "Bearer ", 7) == 0) {
    if (Account* a = b.accounts.byToken(auth->substr(7))) {
      // Marks the device as seen only when the header names one of this account's devices; an
      // unknown id is ignored rather than refused.
      if (auto id = r.header("x-device-id"))
        if (Device* d = a->device(*id)) d->lastSeenAt = b.clock.now();
      return *a;
    }
  }
  // fail does not return, so no return statement is needed after it.
  fail(401, "unauthorized");
}

void throttle(Backend& b, const std::string& bucket, const Request& r) {
  // take yields a wait in seconds once the bucket for this peer is empty, and nothing otherwise.
  if (auto wait = b.limiter.take(bucket, r.peer, b.clock.now()))
    fail(429, "rate_limited", {{"retryAfterSec", *wait}});
}

Response createAccount(Backend& b, const Request& r) {
  objectBody(r, true);
  throttle(b, "account", r);
  Account& a = b.accounts.create(b.clock.now(), b.options.trialDays);
  std::string token = b.accounts.issueToken(a.number);
  return jsonResponse(200, {{"accountNumber", a.number},
                            {"token", token},
                            {"me", meJson(a, b.clock.now(), r.header("x-device-id"))}});
}

Response signIn(Backend& b, const Request& r) {
  Json body = objectBody(r);
  std::string number = requireString(body, "accountNumber");
  throttle(b, "signin", r);
  // A number that is not 16 digits is never looked up and gets the same answer as an unknown one.
  Account* a = isDigits(number, 16) ? b.accounts.byNumber(number) : nullptr;
  if (!a) fail(400, "invalid_account_number");
  // Each sign-in adds a new token; earlier tokens stay valid.
  std::string token = b.accounts.issueToken(a->number);
  return jsonResponse(
      200, {{"token", token}, {"me", meJson(*a, b.clock.now(), r.header("x-device-id"))}});
}

Response me(Backend& b, const Request& r) {
  Account& a = requireAccount(b, r);
  return jsonResponse(200, meJson(a, b.clock.now(), r.header("x-device-id")));
}

Response deleteAccount(Backend& b, const Request& r) {
  Account& a = requireAccount(b, r);
  // The free plan claims go first, while a.number is still readable; after remove, a refers to an
  // erased account.
  std::erase_if(b.claims, [&](const auto& c) { return c.second.account == a.number; });
  b.accounts.remove(a.number);
  return noContent();
}

Response registerDevice(Backend& b, const Request& r) {
  Account& a = requireAccount(b, r);
  Json body = objectBody(r);
  std::string deviceId = requireString(body, "deviceId");
  auto name = optionalString(body, "name");
  // The length is counted in bytes.
  if (deviceId.empty() || deviceId.size() > 128)
    fail(400, "bad_request", {{"message", "\"deviceId\" must have 1 to 128 characters"}});
  throttle(b, "devices", r);
  // The disabled check follows throttle, so a disabled account still uses its bucket.
  if (a.disabled) fail(403, "account_disabled");
  const auto now = b.clock.now();
  // A known installation is refreshed and succeeds even when the account is at its device limit.
  if (Device* d = a.device(deviceId)) {
    d->lastSeenAt = now;
    return jsonResponse(200, {{"id", d->id}, {"registered", true}});
  }
  // Lowering deviceLimit below the current count only blocks new devices; existing ones remain.
  if (static_cast<int>(a.devices.size()) >= a.deviceLimit)
    fail(409, "device_limit_reached", {{"limit", a.deviceLimit}});
  std::string shortId;
  // Upper-cases the first four bytes: "abc123" gives "Linux device ABC1".
  for (char c : deviceId.substr(0, 4)) shortId += static_cast<char>(std::toupper(c));
  Device d{"dev_" + randomHex(8),
           deviceId,
           name && !name->empty() ? name->substr(0, 64) : "Linux device " + shortId,
           now,
           now,
           randomBase64(16)};
  a.devices.push_back(d);
  return jsonResponse(200, {{"id", d.id}, {"registered", true}});
}

Response listDevices(Backend& b, const Request& r) {
  Account& a = requireAccount(b, r);
  auto self = r.header("x-device-id");
  Json list = Json::array();
  for (const Device& d : a.devices)
    list.push_back({{"id", d.id},
                    {"name", d.name},
                    {"createdAt", isoTime(d.createdAt)},
                    {"lastSeenAt", isoTime(d.lastSeenAt)},
                    {"thisDevice", self == d.deviceId}});
  return jsonResponse(200, {{"devices", list}, {"limit", a.deviceLimit}});
}

Response revokeDevice(Backend& b, const Request& r, const std::string& id) {
  Account& a = requireAccount(b, r);
  // Only this account's devices are searched, so another account's id answers 404.
  auto removed = std::erase_if(a.devices, [&](const Device& d) { return d.id == id; });
  if (!removed) fail(404, "unknown_device");
  return noContent();
}

Response redeem(Backend& b, const Request& r) {
  Account& a = requireAccount(b, r);
  Json body = objectBody(r);
  std::string code = requireString(body, "code");
  throttle(b, "redeem", r);
  if (a.disabled) fail(403, "account_disabled");
  PrepaidCode* c = b.prepaid.find(code);
  if (!c) fail(400, "invalid_code");
  if (c->usedBy) fail(409, "already_used");
  c->usedBy = a.number;
  const auto now = b.clock.now();
  // Paid months extend a still-running expiry, and otherwise start from now. With 10 days left, 3
  // months are added to the expiry; with an expiry last week, 3 months are counted from now.
  a.expireAt = addMonths(a.expireAt && *a.expireAt > now ? *a.expireAt : now, c->months);
  // Paid time is the plain truth again, whatever a test forced before.
  a.statusOverride.reset();
  return jsonResponse(200,
                      {{"months", c->months}, {"me", meJson(a, now, r.header("x-device-id"))}});
}

Response startFreePlan(Backend& b, const Request& r) {
  Account& a = requireAccount(b, r);
  // A switched-off free plan and a disabled account both answer 404.
  if (!b.freePlanAvailable || a.disabled) fail(404, "free_plan_unavailable");
  throttle(b, "freePlan", r);
  std::string id = randomHex(16);
  // Each call makes a new claim, and earlier unused links stay valid.
  b.claims[id] = FreePlanClaim{a.number, false};
  return jsonResponse(200, {{"link", b.origin + "/free-plan/claim/" + id}});
}

// Stands in for the bot conversation: opening the link confirms the plan.
Response claimFreePlan(Backend& b, const std::string& id) {
  auto it = b.claims.find(id);
  // An unknown id and a claim whose account is gone both answer 404.
  Account* a = it == b.claims.end() ? nullptr : b.accounts.byNumber(it->second.account);
  if (!a) return html(404, "Unknown link", "This free plan link is not known.");
  if (it->second.used) return html(410, "Link already used", "This link was already used.");
  const auto now = b.clock.now();
  // Refuses only during a running period whose plan gives no access, for example when the data is
  // used up. Once the period has ended, a fresh plan starts instead.
  if (a->freePlan && now <= a->freePlan->periodEnd && !freePlanGivesAccess(*a->freePlan, now))
    return html(409, "Free plan used up",
                "This period's free data is used up. Come back when the period ends.");
  it->second.used = true;
  // A running plan with data left is kept: the link is spent, but neither the period nor the usage
  // resets.
  if (!a->freePlan || now > a->freePlan->periodEnd)
    a->freePlan = FreePlan{true, now + std::chrono::days(kFreePlanDays), kFreePlanBytes, 0};
  return html(200, "Free plan active", "Your free plan is active. You can go back to the app.");
}

}  // namespace devbackend
