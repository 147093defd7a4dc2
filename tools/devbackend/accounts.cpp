/*
 * Keeps accounts in a map keyed by account number, and bearer tokens in a second map from token to
 * number, so a token lookup always passes through the number. An account's status comes from its
 * disabled flag, then any override, then its expiry. Entitlement adds the free plan on top of that
 * status. toJson writes each account with its tokens inline, and load reads that same shape back,
 * so the two form a round trip for the state file.
 */
#include "accounts.h"

#include <algorithm>
#include <stdexcept>

#include "random.h"

namespace devbackend {

// Linear search by installation id. The pointer aims into the devices vector, so it goes stale
// once that vector is pushed to or erased from.
Device* Account::device(const std::string& deviceId) {
  auto it = std::find_if(devices.begin(), devices.end(),
                         [&](const Device& d) { return d.deviceId == deviceId; });
  return it == devices.end() ? nullptr : &*it;
}

// The order of checks decides the result: disabled beats any override, and an override beats the
// expiry. The comparison is strict, so expireAt equal to now already gives "EXPIRED".
std::string accountStatus(const Account& a, TimePoint now) {
  if (a.disabled) return "DISABLED";
  if (a.statusOverride) return *a.statusOverride;
  if (!a.expireAt) return "NONE";
  return *a.expireAt > now ? "ACTIVE" : "EXPIRED";
}

bool freePlanGivesAccess(const FreePlan& p, TimePoint now) {
  // The last instant of the period still counts (<=), but reaching the limit ends access: with
  // byteLimit 100 and bytesUsed 100 the result is false.
  return p.active && now <= p.periodEnd && p.bytesUsed < p.byteLimit;
}

bool entitled(const Account& a, TimePoint now) {
  if (a.disabled) return false;
  // This compares the status string, so an override of "ACTIVE" grants access. Any other override
  // falls through to the free plan check.
  if (accountStatus(a, now) == "ACTIVE") return true;
  return a.freePlan && freePlanGivesAccess(*a.freePlan, now);
}

Json meJson(const Account& a, TimePoint now, const std::optional<std::string>& deviceId) {
  Json me = Json::object();
  me["status"] = accountStatus(a, now);
  if (a.expireAt) me["expireAt"] = isoTime(*a.expireAt);
  me["hasRecoveryEmail"] = a.email.has_value();
  Json devices = {{"count", a.devices.size()}, {"limit", a.deviceLimit}};
  // The key is added only when the request named a device; otherwise it is absent, not false.
  if (deviceId)
    devices["thisDeviceRegistered"] =
        std::any_of(a.devices.begin(), a.devices.end(),
                    [&](const Device& d) { return d.deviceId == *deviceId; });
  me["devices"] = devices;
  if (a.freePlan) {
    const FreePlan& p = *a.freePlan;
    // "active" here is the effective access from freePlanGivesAccess, not the stored switch;
    // toJson writes the stored flag instead.
    me["freePlan"] = {{"active", freePlanGivesAccess(p, now)},
                      {"periodEnd", isoTime(p.periodEnd)},
                      {"byteLimit", p.byteLimit},
                      {"bytesUsed", p.bytesUsed}};
  }
  return me;
}

// Draws 16 random digits until it gets a number no account holds yet. A trialDays of 0 or less
// leaves expireAt empty, which gives status "NONE".
Account& Accounts::create(TimePoint now, int trialDays) {
  std::string number;
  do number = randomDigits(16);
  while (accounts_.count(number));
  // operator[] inserts a default Account, so fields such as deviceLimit start from the struct's
  // defaults.
  Account& a = accounts_[number];
  a.number = number;
  if (trialDays > 0) a.expireAt = now + std::chrono::days(trialDays);
  return a;
}

// A number may hold any count of tokens; each call adds one and keeps the earlier ones. The number
// is not checked here, and byToken yields null for a token whose account is gone.
std::string Accounts::issueToken(const std::string& number) {
  std::string token = randomToken();
  tokens_[token] = number;
  return token;
}

Account* Accounts::byToken(const std::string& token) {
  auto it = tokens_.find(token);
  return it == tokens_.end() ? nullptr : byNumber(it->second);
}

Account* Accounts::byNumber(const std::string& number) {
  auto it = accounts_.find(number);
  return it == accounts_.end() ? nullptr : &it->second;
}

// Linear scan in number order that returns the first match. An account without an email never
// equals the text.
Account* Accounts::byEmail(const std::string& email) {
  for (auto& [number, a] : accounts_)
    if (a.email == email) return &a;
  return nullptr;
}

void Accounts::remove(const std::string& number) {
  // The caller's text may be the account's own field, gone with the erase below.
  const std::string removed = number;
  accounts_.erase(removed);
  // Drops every token that names the removed number, scanning the whole token map.
  std::erase_if(tokens_, [&](const auto& t) { return t.second == removed; });
}

// Token order follows the unordered_map, so it can differ between runs.
std::vector<std::string> Accounts::tokensOf(const std::string& number) const {
  std::vector<std::string> out;
  for (const auto& [token, n] : tokens_)
    if (n == number) out.push_back(token);
  return out;
}

namespace {

Json optTime(const std::optional<TimePoint>& t) {
  return t ? Json(isoTime(*t)) : Json(nullptr);
}

// Throws when the text does not parse or lies outside the accepted range; get<std::string> also
// throws on a non-string.
TimePoint timeOf(const Json& j) {
  auto t = parseIsoTime(j.get<std::string>());
  if (!t) throw std::runtime_error("bad date " + j.dump());
  return *t;
}

}  // namespace

Json Accounts::toJson() const {
  Json list = Json::array();
  for (const auto& [number, a] : accounts_) {
    Json devices = Json::array();
    for (const Device& d : a.devices)
      devices.push_back({{"id", d.id},
                         {"deviceId", d.deviceId},
                         {"name", d.name},
                         {"createdAt", isoTime(d.createdAt)},
                         {"lastSeenAt", isoTime(d.lastSeenAt)},
                         {"key", d.key}});
    Json plan = nullptr;
    if (a.freePlan)
      plan = {{"active", a.freePlan->active},
              {"periodEnd", isoTime(a.freePlan->periodEnd)},
              {"byteLimit", a.freePlan->byteLimit},
              {"bytesUsed", a.freePlan->bytesUsed}};
    list.push_back({{"number", a.number},
                    {"expireAt", optTime(a.expireAt)},
                    {"statusOverride", a.statusOverride ? Json(*a.statusOverride) : Json()},
                    {"disabled", a.disabled},
                    {"deviceLimit", a.deviceLimit},
                    {"email", a.email ? Json(*a.email) : Json()},
                    {"devices", devices},
                    {"freePlan", plan},
                    {"tokens", tokensOf(number)}});
  }
  return list;
}

// Builds into locals and assigns them only at the end, so a throw partway through leaves the
// current accounts and tokens as they were. Every key is required (at throws when one is missing),
// and null marks an absent optional.
void Accounts::load(const Json& doc) {
  std::map<std::string, Account> accounts;
  std::unordered_map<std::string, std::string> tokens;
  for (const Json& j : doc) {
    Account a;
    a.number = j.at("number").get<std::string>();
    if (!j.at("expireAt").is_null()) a.expireAt = timeOf(j.at("expireAt"));
    if (!j.at("statusOverride").is_null()) a.statusOverride = j.at("statusOverride");
    a.disabled = j.at("disabled").get<bool>();
    a.deviceLimit = j.at("deviceLimit").get<int>();
    if (!j.at("email").is_null()) a.email = j.at("email");
    for (const Json& d : j.at("devices"))
      a.devices.push_back(Device{d.at("id"), d.at("deviceId"), d.at("name"),
                                 timeOf(d.at("createdAt")), timeOf(d.at("lastSeenAt")),
                                 d.at("key")});
    if (const Json& p = j.at("freePlan"); !p.is_null())
      a.freePlan = FreePlan{p.at("active").get<bool>(), timeOf(p.at("periodEnd")),
                            p.at("byteLimit").get<int64_t>(), p.at("bytesUsed").get<int64_t>()};
    // A token listed under two accounts ends up naming the later one.
    for (const Json& t : j.at("tokens")) tokens[t.get<std::string>()] = a.number;
    // A repeated number replaces the earlier entry.
    accounts[a.number] = std::move(a);
  }
  accounts_ = std::move(accounts);
  tokens_ = std::move(tokens);
}

}  // namespace devbackend
