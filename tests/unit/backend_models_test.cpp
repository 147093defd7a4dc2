/*
 * Unit tests for how the backend's JSON records are decoded into typed models, and for the helpers
 * that read error bodies. Most record tests are table rows passed to runCases, which parses each
 * JSON text and either runs a check on the decoded record or expects a ParseError. Dates are
 * compared as UTC instants built by at(), so local-time parsing depends on the time zone pinned
 * once at start-up. The error-body tests cover the retry and attempt counters, content-type-driven
 * decoding and the nesting-depth limit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "api/error_body.h"
#include "api/models.h"

using namespace kivaro;
using namespace std::chrono;

namespace {

// Zone-less dates are local time; pin it to UTC+3 so expectations are exact.
const bool kTimeZonePinned = [] {
  // POSIX TZ syntax gives the offset west of UTC, so "-3" means three hours ahead of UTC. The
  // lambda runs during static initialisation, before any test runs.
  setenv("TZ", "XYZ-3", 1);
  return true;
}();

// Fields are read as UTC through sys_days, not local time, so at(2024, 5, 1, 9) is 09:00 UTC
// whatever the zone.
WallTime at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return WallTime(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s));
}

// One row: a JSON text and either a check of the record or, when `check` is empty, a parse
// failure.
template <typename R>
struct Case {
  // Shown by SCOPED_TRACE, so a failing row can be told apart from the others in the same table.
  const char* name;
  const char* json;
  // An empty function, written as nullptr in the tables, marks a row that must fail to parse.
  std::function<void(const R&)> check;
};

// R must provide a static fromJson(const Json&) that throws ParseError on bad input.
template <typename R>
void runCases(const std::vector<Case<R>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed outside EXPECT_THROW, so a row whose text is not valid JSON aborts the test instead
    // of passing as an expected ParseError.
    Json j = Json::parse(c.json);
    if (c.check) {
      c.check(R::fromJson(j));
    } else {
      EXPECT_THROW(R::fromJson(j), ParseError);
    }
  }
}

}  // namespace

TEST(BackendModels, Me) {
  // Refers to the pinned zone so the local-time rows below cannot run without it.
  ASSERT_TRUE(kTimeZonePinned);
  runCases<Me>({
      {"empty object gives every default", R"({})",
       [](const Me& m) {
         EXPECT_EQ(m.status, SubscriptionStatus::unknown);
         EXPECT_FALSE(m.expireAt);
         EXPECT_FALSE(m.hasRecoveryEmail);
         EXPECT_FALSE(m.devices);
         EXPECT_FALSE(m.freePlan);
         // With no status and no free plan nothing grants access.
         EXPECT_FALSE(m.entitled());
       }},
      {"full record", R"({"status":"ACTIVE","expireAt":"2024-05-01T12:30:00Z",
          "hasRecoveryEmail":true,"devices":{"count":2,"limit":3,"thisDeviceRegistered":false},
          "freePlan":{"active":false},"extra":[1,2]})",
       [](const Me& m) {
         EXPECT_EQ(m.status, SubscriptionStatus::active);
         // The "Z" suffix makes this exactly 12:30 UTC.
         EXPECT_EQ(m.expireAt, at(2024, 5, 1, 12, 30));
         EXPECT_TRUE(m.hasRecoveryEmail);
         ASSERT_TRUE(m.devices);
         EXPECT_EQ(m.devices->count, 2);
         EXPECT_EQ(m.devices->limit, 3);
         EXPECT_EQ(m.devices->thisDeviceRegistered, false);
         // Here entitlement comes from the ACTIVE status alone, since the free plan is inactive.
         EXPECT_TRUE(m.entitled());
       }},
      {"status texts are matched exactly", R"({"status":"active"})",
       [](const Me& m) { EXPECT_EQ(m.status, SubscriptionStatus::unknown); }},
      {"expired", R"({"status":"EXPIRED"})",
       [](const Me& m) { EXPECT_EQ(m.status, SubscriptionStatus::expired); }},
      {"disabled", R"({"status":"DISABLED"})",
       [](const Me& m) { EXPECT_EQ(m.status, SubscriptionStatus::disabled); }},
      {"none", R"({"status":"NONE"})",
       [](const Me& m) { EXPECT_EQ(m.status, SubscriptionStatus::none); }},
      {"null status is absent", R"({"status":null})",
       [](const Me& m) { EXPECT_EQ(m.status, SubscriptionStatus::unknown); }},
      {"status of another type fails", R"({"status":1})", nullptr},
      {"expireAt with an offset is that instant", R"({"expireAt":"2024-05-01T12:00:00+02:00"})",
       [](const Me& m) { EXPECT_EQ(m.expireAt, at(2024, 5, 1, 10)); }},
      {"expireAt without a zone is local time", R"({"expireAt":"2024-05-01T12:00:00"})",
       [](const Me& m) { EXPECT_EQ(m.expireAt, at(2024, 5, 1, 9)); }},
      {"expireAt as a number is none", R"({"expireAt":1714566600})",
       [](const Me& m) { EXPECT_FALSE(m.expireAt); }},
      {"unparsable expireAt is none", R"({"expireAt":"next tuesday"})",
       [](const Me& m) { EXPECT_FALSE(m.expireAt); }},
      {"expireAt with an embedded NUL is none", R"({"expireAt":"2024-05-01T12:00:00Z\u0000x"})",
       [](const Me& m) { EXPECT_FALSE(m.expireAt); }},
      {"far-future expireAt saturates instead of wrapping",
       R"({"expireAt":"9999-12-31T00:00:00Z"})",
       [](const Me& m) { EXPECT_EQ(m.expireAt, WallTime::max()); }},
      {"devices as a list is ignored", R"({"devices":[1],"freePlan":"x"})",
       [](const Me& m) {
         // Wrong-typed nested objects are treated as absent, while a nested object that is present
         // but malformed fails the record.
         EXPECT_FALSE(m.devices);
         EXPECT_FALSE(m.freePlan);
       }},
      {"a malformed devices object fails the whole record", R"({"devices":{"count":"2"}})",
       nullptr},
      {"hasRecoveryEmail must be a boolean", R"({"hasRecoveryEmail":"yes"})", nullptr},
      {"expired with an active free plan is entitled",
       R"({"status":"EXPIRED","freePlan":{"active":true}})",
       [](const Me& m) { EXPECT_TRUE(m.entitled()); }},
      {"not an object", R"([])", nullptr},
  });
}

// A missing thisDeviceRegistered stays unknown rather than false. Integer fields must be whole
// JSON integers that fit their type. 2.0 is refused even though it is integral, 4294967296 (2^32)
// overflows int, and 1e300 is refused rather than converted.
TEST(BackendModels, MeDevices) {
  runCases<MeDevices>({
      {"defaults", R"({})",
       [](const MeDevices& d) {
         EXPECT_EQ(d.count, 0);
         EXPECT_EQ(d.limit, 5);
         // An optional compared with nullopt: the key was absent.
         EXPECT_EQ(d.thisDeviceRegistered, std::nullopt);  // unknown, not false
       }},
      {"registered", R"({"thisDeviceRegistered":true,"count":1})",
       [](const MeDevices& d) { EXPECT_EQ(d.thisDeviceRegistered, true); }},
      {"a float count fails", R"({"count":2.0})", nullptr},
      {"a count beyond int fails", R"({"count":4294967296})", nullptr},
      {"a limit beyond int64 fails", R"({"limit":18446744073709551615})", nullptr},
      {"a huge exponent fails", R"({"limit":1e300})", nullptr},
      {"a boolean limit fails", R"({"limit":true})", nullptr},
  });
}

TEST(BackendModels, MeFreePlan) {
  // Midnight UTC on 1 June. The periodEnd rows sit at, or one day after, this instant.
  const WallTime now = at(2024, 6, 1);
  runCases<MeFreePlan>({
      {"without periodEnd the period ended at the epoch", R"({})",
       [&](const MeFreePlan& p) {
         // An absent periodEnd decodes to the epoch, which lies before now, so the period counts
         // as over and the plan can renew.
         EXPECT_EQ(p.periodEnd, WallTime{});
         EXPECT_TRUE(p.renewable(now));
         EXPECT_FALSE(p.exhausted(now));
         // In these rows exhausted is true exactly when the plan is inactive and its period has
         // not ended. Active defaults to false, as the row ending exactly now shows.
         EXPECT_EQ(p.byteLimit, 0);
       }},
      {"inactive with a running period is exhausted",
       R"({"active":false,"periodEnd":"2024-06-02T00:00:00Z"})",
       [&](const MeFreePlan& p) {
         EXPECT_TRUE(p.exhausted(now));
         EXPECT_FALSE(p.renewable(now));
       }},
      {"active with a running period is neither",
       R"({"active":true,"periodEnd":"2024-06-02T00:00:00Z"})",
       [&](const MeFreePlan& p) {
         EXPECT_FALSE(p.exhausted(now));
         EXPECT_FALSE(p.renewable(now));
       }},
      {"a period ending exactly now is not over", R"({"periodEnd":"2024-06-01T00:00:00Z"})",
       [&](const MeFreePlan& p) {
         // The comparison is strict: a period ending at now is still running, so it is not
         // renewable and, being inactive, is exhausted.
         EXPECT_FALSE(p.renewable(now));
         EXPECT_TRUE(p.exhausted(now));
       }},
      {"unparsable periodEnd is the epoch", R"({"periodEnd":"soon"})",
       [](const MeFreePlan& p) { EXPECT_EQ(p.periodEnd, WallTime{}); }},
      {"64-bit byte counts", R"({"byteLimit":10737418240,"bytesUsed":9223372036854775807})",
       [](const MeFreePlan& p) {
         EXPECT_EQ(p.byteLimit, 10737418240);
         // 9223372036854775807 is INT64_MAX and is accepted, while one more is refused below.
         EXPECT_EQ(p.bytesUsed, INT64_MAX);
       }},
      {"bytesUsed beyond int64 fails", R"({"bytesUsed":9223372036854775808})", nullptr},
      {"periodEnd as a number fails", R"({"periodEnd":0})", nullptr},
      {"active as a number fails", R"({"active":1})", nullptr},
  });
}

// Unlike the MeDevices counts, resendAfterSec is clamped to the range 0..3600 instead of failing.
// Even values beyond int64 saturate at an end of that range. It defaults to 60, and a text or
// fractional value still fails.
TEST(BackendModels, OtpStart) {
  runCases<OtpStart>({
      {"default wait", R"({"requestId":"r1"})",
       [](const OtpStart& o) {
         EXPECT_EQ(o.requestId, "r1");
         EXPECT_EQ(o.resendAfterSec, 60);
       }},
      {"given wait", R"({"requestId":"r1","resendAfterSec":45})",
       [](const OtpStart& o) { EXPECT_EQ(o.resendAfterSec, 45); }},
      {"missing requestId", R"({"resendAfterSec":45})", nullptr},
      {"null requestId", R"({"requestId":null})", nullptr},
      {"text wait", R"({"requestId":"r","resendAfterSec":"45"})", nullptr},
      {"fractional wait", R"({"requestId":"r","resendAfterSec":4.5})", nullptr},
      // A countdown never starts below zero nor runs for more than an hour.
      {"negative wait", R"({"requestId":"r","resendAfterSec":-45})",
       [](const OtpStart& o) { EXPECT_EQ(o.resendAfterSec, 0); }},
      {"wait of a day", R"({"requestId":"r","resendAfterSec":86400})",
       [](const OtpStart& o) { EXPECT_EQ(o.resendAfterSec, 3600); }},
      {"wait beyond any integer type", R"({"requestId":"r","resendAfterSec":18446744073709551615})",
       [](const OtpStart& o) { EXPECT_EQ(o.resendAfterSec, 3600); }},
      {"most negative wait", R"({"requestId":"r","resendAfterSec":-9223372036854775808})",
       [](const OtpStart& o) { EXPECT_EQ(o.resendAfterSec, 0); }},
  });
}

// A link is kept only if it is a URI with an accepted scheme. The https and tg rows pass, and the
// file scheme and plain text are refused.
TEST(BackendModels, FreePlanStart) {
  runCases<FreePlanStart>({
      {"https link", R"({"link":"https://t.me/kivaro_bot?start=abc"})",
       [](const FreePlanStart& f) { EXPECT_EQ(f.link, "https://t.me/kivaro_bot?start=abc"); }},
      {"tg link", R"({"link":"tg://resolve?domain=kivaro_bot"})",
       [](const FreePlanStart& f) { EXPECT_EQ(f.link, "tg://resolve?domain=kivaro_bot"); }},
      {"not a URI", R"({"link":"not a uri"})", nullptr},
      {"file URI is refused", R"({"link":"file:///etc/passwd"})", nullptr},
      {"missing", R"({})", nullptr},
  });
}

// The default limit of 5 matches MeDevices. A single bad element fails the whole response instead
// of being skipped, and elements keep their JSON order.
TEST(BackendModels, DevicesAndDeviceInfo) {
  runCases<DevicesResponse>({
      {"defaults", R"({})",
       [](const DevicesResponse& d) {
         EXPECT_TRUE(d.devices.empty());
         EXPECT_EQ(d.limit, 5);
       }},
      {"devices in order",
       R"({"limit":3,"devices":[
          {"id":"a","name":"Laptop","createdAt":"2024-01-01T00:00:00Z",
           "lastSeenAt":"2024-02-01T00:00:00+01:00","thisDevice":true},
          {"id":"b","name":"Phone","createdAt":"2024-01-02T00:00:00Z",
           "lastSeenAt":"2024-01-03T00:00:00Z"}]})",
       [](const DevicesResponse& d) {
         ASSERT_EQ(d.devices.size(), 2u);
         EXPECT_EQ(d.limit, 3);
         EXPECT_EQ(d.devices[0].id, "a");
         // "2024-02-01T00:00:00+01:00" is 23:00 UTC on 31 January.
         EXPECT_EQ(d.devices[0].lastSeenAt, at(2024, 1, 31, 23));
         EXPECT_TRUE(d.devices[0].thisDevice);
         EXPECT_EQ(d.devices[1].name, "Phone");
         // A missing thisDevice key decodes to false.
         EXPECT_FALSE(d.devices[1].thisDevice);
       }},
      {"a device without createdAt fails the list",
       R"({"devices":[{"id":"a","name":"n","lastSeenAt":"2024-01-01T00:00:00Z"}]})", nullptr},
      {"a device with an unparsable date fails",
       R"({"devices":[{"id":"a","name":"n","createdAt":"x","lastSeenAt":"2024-01-01T00:00:00Z"}]})",
       nullptr},
      {"a non-object element fails", R"({"devices":["a"]})", nullptr},
      {"devices as an object fails", R"({"devices":{}})", nullptr},
  });
}

// flagEmoji maps each letter of a two-letter upper-case ASCII country code to its Unicode regional
// indicator, 'A' to U+1F1E6 and on. "DE" thus gives U+1F1E9 U+1F1EA. Any other code gives the
// globe U+1F310.
TEST(BackendModels, ServerInfo) {
  runCases<ServerInfo>({
      {"full", R"({"id":"de-fra","country":"DE","city":"Frankfurt","protocols":["vless","hy2"]})",
       [](const ServerInfo& s) {
         EXPECT_EQ(s.flagEmoji(), "\U0001F1E9\U0001F1EA");
         EXPECT_EQ(s.city, "Frankfurt");
         EXPECT_EQ(s.protocols, (std::vector<std::string>{"vless", "hy2"}));
         // Serialised keys follow the order id, country, city, protocols, matching the input, so a
         // byte-for-byte comparison is meaningful.
         EXPECT_EQ(
             s.toJson().dump(),
             R"({"id":"de-fra","country":"DE","city":"Frankfurt","protocols":["vless","hy2"]})");
       }},
      {"minimal", R"({"id":"x"})",
       [](const ServerInfo& s) {
         EXPECT_EQ(s.country, "");
         EXPECT_EQ(s.city, "");
         EXPECT_TRUE(s.protocols.empty());
         EXPECT_EQ(s.flagEmoji(), "\U0001F310");
       }},
      {"A and Z map to the ends of the range", R"({"id":"x","country":"AZ"})",
       [](const ServerInfo& s) { EXPECT_EQ(s.flagEmoji(), "\U0001F1E6\U0001F1FF"); }},
      {"lower case gives the globe", R"({"id":"x","country":"de"})",
       [](const ServerInfo& s) { EXPECT_EQ(s.flagEmoji(), "\U0001F310"); }},
      {"three letters give the globe", R"({"id":"x","country":"DEU"})",
       [](const ServerInfo& s) { EXPECT_EQ(s.flagEmoji(), "\U0001F310"); }},
      {"non-ASCII gives the globe", R"({"id":"x","country":"É"})",
       [](const ServerInfo& s) { EXPECT_EQ(s.flagEmoji(), "\U0001F310"); }},
      {"missing id", R"({"country":"DE"})", nullptr},
      {"protocols with a number", R"({"id":"x","protocols":["a",1]})", nullptr},
  });
  // A stored server reads back as itself.
  ServerInfo s{"nl", "NL", "Amsterdam", {"vless"}};
  // Round trip through toJson and fromJson; comparing the two JSON values checks every field at
  // once.
  auto back = ServerInfo::fromJson(s.toJson());
  EXPECT_EQ(back.toJson(), s.toJson());

  // The list needs a "servers" array of valid server objects; a missing key or a non-object
  // element throws.
  EXPECT_THROW(serverListFromJson(Json::parse(R"({})")), ParseError);
  EXPECT_THROW(serverListFromJson(Json::parse(R"({"servers":[1]})")), ParseError);
  // Order is kept as given, not sorted: element 1 is still "a".
  EXPECT_EQ(serverListFromJson(Json::parse(R"({"servers":[{"id":"b"},{"id":"a"}]})"))[1].id, "a");
}

// The sha256 text is lower-cased, minSupportedBuild defaults to 1 and zsyncPath is optional.
// Version, buildNumber, apkPath and sha256 are required, and buildNumber must be an integer.
TEST(BackendModels, AppUpdateInfo) {
  runCases<AppUpdateInfo>({
      {"digest is lowered, minimum defaults to 1",
       R"({"version":"1.2.0","buildNumber":42,"apkPath":"/r/k.AppImage","sha256":"ABCdef01"})",
       [](const AppUpdateInfo& a) {
         EXPECT_EQ(a.sha256, "abcdef01");
         EXPECT_EQ(a.minSupportedBuild, 1);
         EXPECT_EQ(a.buildNumber, 42);
         EXPECT_FALSE(a.zsyncPath);
       }},
      {"all keys",
       R"({"version":"1","buildNumber":7,"apkPath":"/a","zsyncPath":"/a.zsync","sha256":"00",
           "minSupportedBuild":5})",
       [](const AppUpdateInfo& a) {
         EXPECT_EQ(a.zsyncPath, "/a.zsync");
         EXPECT_EQ(a.minSupportedBuild, 5);
       }},
      {"missing buildNumber", R"({"version":"1","apkPath":"/a","sha256":"00"})", nullptr},
      {"text buildNumber", R"({"version":"1","buildNumber":"7","apkPath":"/a","sha256":"00"})",
       nullptr},
      {"missing sha256", R"({"version":"1","buildNumber":7,"apkPath":"/a"})", nullptr},
  });
}

// The message names the offending key but not its value, so error text can be logged without
// leaking payload contents.
TEST(BackendModels, ParseErrorsNameTheKeyButNotTheValue) {
  try {
    OtpStart::fromJson(Json::parse(R"({"requestId":["secret-token-value"]})"));
    FAIL() << "no ParseError";
  } catch (const ParseError& e) {
    EXPECT_NE(std::string(e.what()).find("requestId"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
  }
}

// retryAfterSec wins over resendAfterSec. A null retryAfterSec falls through to the other key, but
// one of the wrong type, "17" or 17.5, yields the default 60 instead. Results are clamped to
// 0..3600, including values beyond int64. A missing key or a non-object body gives 60.
TEST(BackendErrorBody, RetryAfter) {
  struct Row {
    const char* body;
    int seconds;
  } rows[] = {
      {R"({"retryAfterSec":17})", 17},
      {R"({"resendAfterSec":45})", 45},
      {R"({"retryAfterSec":null,"resendAfterSec":45})", 45},
      {R"({"retryAfterSec":17,"resendAfterSec":45})", 17},
      {R"({"retryAfterSec":"17","resendAfterSec":45})", 60},
      {R"({"retryAfterSec":17.5})", 60},
      {R"({"retryAfterSec":-3})", 0},
      {R"({"retryAfterSec":3600})", 3600},
      {R"({"retryAfterSec":3601})", 3600},
      {R"({"retryAfterSec":2147483647})", 3600},
      {R"({"retryAfterSec":99999999999})", 3600},
      {R"({"resendAfterSec":18446744073709551615})", 3600},
      {R"({"resendAfterSec":-9223372036854775808})", 0},
      {R"({})", 60},
      {R"([17])", 60},
      {R"("slow down")", 60},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    EXPECT_EQ(retryAfterSeconds(Json::parse(r.body)), r.seconds);
  }
}

TEST(BackendErrorBody, AttemptsLeft) {
  // Anything but an integer attemptsLeft, including a numeric string or a non-object body, counts
  // as 0.
  EXPECT_EQ(attemptsLeftOf(Json::parse(R"({"attemptsLeft":2})")), 2);
  EXPECT_EQ(attemptsLeftOf(Json::parse(R"({"attemptsLeft":"2"})")), 0);
  EXPECT_EQ(attemptsLeftOf(Json::parse(R"({})")), 0);
  EXPECT_EQ(attemptsLeftOf(Json("text")), 0);
}

TEST(BackendErrorBody, Decoding) {
  // Bodies with a JSON content type, including a +json suffix, are parsed. Others, or ones that
  // fail to parse, such as broken syntax or invalid UTF-8, come back as a JSON string holding the
  // raw text.
  EXPECT_EQ(decodeBody(R"({"a":1})", "application/json"), Json::parse(R"({"a":1})"));
  EXPECT_EQ(decodeBody(R"({"a":1})", "application/problem+json")["a"], 1);
  EXPECT_EQ(decodeBody(R"({"a":1})", "text/plain"), Json(R"({"a":1})"));
  EXPECT_EQ(decodeBody("{broken", "application/json"), Json("{broken"));
  EXPECT_EQ(decodeBody("\"\xff\"", "application/json"), Json("\"\xff\""));
  // Key order survives decoding.
  EXPECT_EQ(decodeBody(R"({"b":1,"a":2})", "application/json").dump(), R"({"b":1,"a":2})");

  // kMaxJsonDepth nested arrays are accepted and one more is refused, so the limit is inclusive.
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  EXPECT_FALSE(parseJsonBody(deep));
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parseJsonBody(ok));
  // Very deep input is refused without exhausting the stack or memory.
  std::string bomb(4 << 20, '[');
  EXPECT_FALSE(parseJsonBody(bomb));
}
