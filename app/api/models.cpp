/*
 * Turns backend JSON into the client's records and supplies the detail helpers the client applies
 * to raw answers. Every record goes through Reader. Reader checks that the value is an object and
 * throws ParseError naming the record and key when a required field is missing or mistyped;
 * optional fields fall back when absent or null. Integers pass through asInt64 and a range check
 * for the target type, and dates pass through parseIso8601, which saturates at WallTime's limits.
 * Nested and list records reuse the element fromJson functions, so the first bad element fails the
 * whole record.
 */
#include "api/models.h"

#include "api/error_body.h"
#include "api/models_access.h"

#include <glib.h>

#include <algorithm>
#include <limits>

namespace kivaro {

namespace {

// Unsigned values above INT64_MAX give none, which callers report as "must be an integer", not as
// out of range.
std::optional<int64_t> asInt64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;  // floats (even 5.0), texts, booleans
}

// Reads one JSON object by the common rules: "required" keys must be there with their type,
// "optional" keys may be absent or null, unlisted keys are ignored.
class Reader {
 public:
  // Throws before obj_ is set, so obj_ is never null in a constructed Reader.
  Reader(const Json& j, const char* record) : record_(record) {
    if (!j.is_object()) throw ParseError(std::string(record) + ": expected an object");
    obj_ = &j;
  }

  // The value, or nullptr when absent or null.
  const Json* optional(const char* key) const {
    auto it = obj_->find(key);
    if (it == obj_->end() || it->is_null()) return nullptr;
    return &*it;
  }

  // A present null is returned as is, and the typed getters then reject it, whereas optional
  // treats null as absent.
  const Json& required(const char* key) const {
    auto it = obj_->find(key);
    if (it == obj_->end()) fail(key, "is missing");
    return *it;
  }

  std::string string(const char* key) const {
    const Json& v = required(key);
    if (!v.is_string()) fail(key, "must be a string");
    return v.get<std::string>();
  }

  std::optional<std::string> optString(const char* key) const {
    const Json* v = optional(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail(key, "must be a string");
    return v->get<std::string>();
  }

  // The fallback covers only an absent or null value; a present non-boolean still throws.
  bool optBool(const char* key, bool fallback) const { return optBool(key).value_or(fallback); }

  std::optional<bool> optBool(const char* key) const {
    const Json* v = optional(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) fail(key, "must be a boolean");
    return v->get<bool>();
  }

  template <typename Int>
  Int integer(const char* key) const {
    return toInt<Int>(key, required(key));
  }

  template <typename Int>
  Int optInteger(const char* key, Int fallback) const {
    const Json* v = optional(key);
    return v ? toInt<Int>(key, *v) : fallback;
  }

  // A required text that must be an ISO 8601 date-time.
  WallTime strictDate(const char* key) const {
    // A missing or non-text value throws from string() before the date is checked.
    auto when = parseIso8601(string(key));
    if (!when) fail(key, "must be an ISO 8601 date-time");
    return *when;
  }

  // A text that parses, else none; any other value is none as well.
  std::optional<WallTime> lenientDate(const char* key) const {
    const Json* v = optional(key);
    if (!v || !v->is_string()) return std::nullopt;
    return parseIso8601(v->get_ref<const std::string&>());
  }

  // Messages read "record.key problem", e.g. "DeviceInfo.createdAt must be an ISO 8601 date-time".
  [[noreturn]] void fail(const char* key, const char* problem) const {
    throw ParseError(std::string(record_) + "." + key + " " + problem);
  }

 private:
  template <typename Int>
  Int toInt(const char* key, const Json& v) const {
    auto n = asInt64(v);
    if (!n) fail(key, "must be an integer");
    // E.g. 3000000000 read as int fails here as out of range, while read as int64_t it passes.
    if (*n < std::numeric_limits<Int>::min() || *n > std::numeric_limits<Int>::max())
      fail(key, "is out of range");
    return Int(*n);
  }

  const char* record_;
  const Json* obj_ = nullptr;
};

std::string utf8(gunichar c) {
  // g_unichar_to_utf8 needs up to six bytes and does not NUL-terminate, so the returned count
  // bounds the copy.
  char buf[6];
  int n = g_unichar_to_utf8(c, buf);
  return std::string(buf, n);
}

}  // namespace

// Matching is exact and case sensitive; "active" or any unexpected text gives unknown instead of
// throwing.
SubscriptionStatus subscriptionStatusFromText(std::string_view text) {
  if (text == "ACTIVE") return SubscriptionStatus::active;
  if (text == "EXPIRED") return SubscriptionStatus::expired;
  if (text == "DISABLED") return SubscriptionStatus::disabled;
  if (text == "NONE") return SubscriptionStatus::none;
  return SubscriptionStatus::unknown;
}

std::optional<WallTime> parseIso8601(std::string_view text) {
  // GLib reads a C string: an embedded NUL would make it judge only a prefix.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string copy(text);
  // Texts without an offset are read in the local time zone.
  GTimeZone* local = g_time_zone_new_local();
  GDateTime* dt = g_date_time_new_from_iso8601(copy.c_str(), local);
  g_time_zone_unref(local);
  if (!dt) return std::nullopt;
  // GDateTime spans the years 1–9999, which fits int64 microseconds but not nanoseconds.
  int64_t micros = g_date_time_to_unix(dt) * 1000000 + g_date_time_get_microsecond(dt);
  g_date_time_unref(dt);
  using std::chrono::microseconds;
  const auto hi = std::chrono::duration_cast<microseconds>(WallTime::duration::max()).count();
  const auto lo = std::chrono::duration_cast<microseconds>(WallTime::duration::min()).count();
  // Values beyond WallTime's range saturate at its ends instead of overflowing the cast. E.g. 1.5
  // s after the epoch gives 1 * 1000000 + 500000 = 1500000 microseconds.
  if (micros >= hi) return WallTime::max();
  if (micros <= lo) return WallTime::min();
  return WallTime(std::chrono::duration_cast<WallTime::duration>(microseconds(micros)));
}

MeDevices MeDevices::fromJson(const Json& j) {
  Reader r(j, "MeDevices");
  MeDevices d;
  d.count = r.optInteger<int>("count", 0);
  d.limit = r.optInteger<int>("limit", 5);
  // Stays none when absent, so callers can tell unknown from false.
  d.thisDeviceRegistered = r.optBool("thisDeviceRegistered");
  return d;
}

MeFreePlan MeFreePlan::fromJson(const Json& j) {
  Reader r(j, "MeFreePlan");
  MeFreePlan p;
  p.active = r.optBool("active", false);
  // An unparseable periodEnd text becomes the default WallTime instead of an error, while a value
  // that is not text throws.
  if (auto text = r.optString("periodEnd")) p.periodEnd = parseIso8601(*text).value_or(WallTime{});
  p.byteLimit = r.optInteger<int64_t>("byteLimit", 0);
  p.bytesUsed = r.optInteger<int64_t>("bytesUsed", 0);
  return p;
}

Me Me::fromJson(const Json& j) {
  Reader r(j, "Me");
  Me me;
  // A missing status leaves me.status at its default; an unexpected text becomes unknown.
  if (auto s = r.optString("status")) me.status = subscriptionStatusFromText(*s);
  // A bad or non-text expireAt gives none instead of failing the whole record.
  me.expireAt = r.lenientDate("expireAt");
  me.hasRecoveryEmail = r.optBool("hasRecoveryEmail", false);
  // Only an object is read; any other value is ignored.
  if (const Json* d = r.optional("devices"); d && d->is_object())
    me.devices = MeDevices::fromJson(*d);
  if (const Json* f = r.optional("freePlan"); f && f->is_object())
    me.freePlan = MeFreePlan::fromJson(*f);
  return me;
}

OtpStart OtpStart::fromJson(const Json& j) {
  Reader r(j, "OtpStart");
  OtpStart o;
  o.requestId = r.string("requestId");
  // A present resendAfterSec must be an integer and is clamped into 0…kMaxWaitSeconds; absent or
  // null keeps the default.
  if (const Json* wait = r.optional("resendAfterSec")) {
    auto seconds = waitSeconds(*wait);
    if (!seconds) r.fail("resendAfterSec", "must be an integer");
    o.resendAfterSec = *seconds;
  }
  return o;
}

FreePlanStart FreePlanStart::fromJson(const Json& j) {
  Reader r(j, "FreePlanStart");
  FreePlanStart f;
  f.link = r.string("link");
  // An embedded NUL would make g_uri_parse read only a prefix, so it is refused first.
  if (f.link.find('\0') != std::string::npos) r.fail("link", "is not a URI");
  GUri* uri = g_uri_parse(f.link.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) r.fail("link", "is not a URI");
  std::string scheme = g_uri_get_scheme(uri);
  g_uri_unref(uri);
  // The link goes to the desktop's URL opener: no file:, no arbitrary handlers.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return g_ascii_tolower(c); });
  if (scheme != "https" && scheme != "http" && scheme != "tg")
    r.fail("link", "must be an http, https or tg URI");
  return f;
}

DeviceInfo DeviceInfo::fromJson(const Json& j) {
  Reader r(j, "DeviceInfo");
  DeviceInfo d;
  // Unlike Me, the dates here are strict: a missing or unparseable createdAt or lastSeenAt fails
  // the whole DevicesResponse.
  d.id = r.string("id");
  d.name = r.string("name");
  d.createdAt = r.strictDate("createdAt");
  d.lastSeenAt = r.strictDate("lastSeenAt");
  d.thisDevice = r.optBool("thisDevice", false);
  return d;
}

DevicesResponse DevicesResponse::fromJson(const Json& j) {
  Reader r(j, "DevicesResponse");
  DevicesResponse d;
  // An absent or null devices value leaves the list empty.
  if (const Json* list = r.optional("devices")) {
    if (!list->is_array()) r.fail("devices", "must be a list");
    d.devices.reserve(list->size());
    for (const Json& e : *list) d.devices.push_back(DeviceInfo::fromJson(e));
  }
  d.limit = r.optInteger<int>("limit", 5);
  return d;
}

std::string ServerInfo::flagEmoji() const {
  // Only two upper-case ASCII letters are each shifted by a fixed offset into a code point. Lower
  // case, other lengths and anything else take the single fallback code point.
  if (country.size() == 2 && country[0] >= 'A' && country[0] <= 'Z' && country[1] >= 'A' &&
      country[1] <= 'Z')
    return utf8(gunichar(country[0]) + 127397) + utf8(gunichar(country[1]) + 127397);
  return utf8(0x1F310);
}

// Writes the same keys that fromJson reads, so a round trip keeps id, country, city and protocols.
Json ServerInfo::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["country"] = country;
  j["city"] = city;
  j["protocols"] = protocols;
  return j;
}

ServerInfo ServerInfo::fromJson(const Json& j) {
  Reader r(j, "ServerInfo");
  ServerInfo s;
  s.id = r.string("id");
  // An absent or null country or city becomes an empty text.
  s.country = r.optString("country").value_or("");
  s.city = r.optString("city").value_or("");
  if (const Json* list = r.optional("protocols")) {
    if (!list->is_array()) r.fail("protocols", "must be a list");
    for (const Json& p : *list) {
      // A single non-text element fails the whole record instead of being skipped.
      if (!p.is_string()) r.fail("protocols", "must hold texts only");
      s.protocols.push_back(p.get<std::string>());
    }
  }
  return s;
}

AppUpdateInfo AppUpdateInfo::fromJson(const Json& j) {
  Reader r(j, "AppUpdateInfo");
  AppUpdateInfo a;
  a.version = r.string("version");
  a.buildNumber = r.integer<int64_t>("buildNumber");
  a.apkPath = r.string("apkPath");
  a.zsyncPath = r.optString("zsyncPath");
  a.sha256 = r.string("sha256");
  // Lower-cases ASCII letters only; other bytes stay unchanged.
  std::transform(a.sha256.begin(), a.sha256.end(), a.sha256.begin(),
                 [](unsigned char c) { return g_ascii_tolower(c); });
  // minSupportedBuild is 1 when absent or null.
  a.minSupportedBuild = r.optInteger<int64_t>("minSupportedBuild", 1);
  return a;
}

std::vector<ServerInfo> serverListFromJson(const Json& j) {
  Reader r(j, "ServerList");
  // Unlike devices in DevicesResponse, servers is required and must be a list.
  const Json& list = r.required("servers");
  if (!list.is_array()) r.fail("servers", "must be a list");
  std::vector<ServerInfo> out;
  out.reserve(list.size());
  for (const Json& e : list) out.push_back(ServerInfo::fromJson(e));
  return out;
}

namespace detail {

// The returned reference points into answer, so answer must outlive it.
const Json& requiredObject(const Json& answer, const char* key) {
  Reader r(answer, "answer");
  const Json& v = r.required(key);
  if (!v.is_object()) r.fail(key, "must be an object");
  return v;
}

std::string requiredString(const Json& answer, const char* key) {
  return Reader(answer, "answer").string(key);
}

int requiredInt(const Json& answer, const char* key) {
  return Reader(answer, "answer").integer<int>(key);
}

// Only printable ASCII without space, 0x21 to 0x7E, is accepted because _authed places the token
// in a header; e.g. a token holding a space or a line break fails here.
std::string bearerToken(const Json& answer, const char* key) {
  Reader r(answer, "answer");
  std::string token = r.string(key);
  if (token.empty()) r.fail(key, "is empty");
  for (unsigned char c : token)
    if (c < 0x21 || c > 0x7E) r.fail(key, "is not a header value");
  return token;
}

}  // namespace detail

}  // namespace kivaro
