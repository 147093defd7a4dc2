/*
 * Serves the test control paths, which let a test inspect and steer the service. Through them a
 * test reads the OTP outbox and the request log, queues forced answers, holds requests, paces a
 * release download, and edits accounts, codes, nodes, rate limits, OTP settings and the clock.
 * Control keeps its own state. forced_ is consumed by matching requests up to each entry's times.
 * holds_ marks paths whose requests wait in held_ until release. pacing_ is taken once by the next
 * matching GET, and log_ is a bounded request log. handle wraps handleUnsafe so every failure
 * becomes a JSON answer.
 */
#include "control.h"

#include <glib.h>

#include <cstdio>

#include "sing_box_config.h"

namespace devbackend {
namespace {

// The log keeps only the newest 20000 entries.
constexpr size_t kLogLimit = 20000;

// JSON text must be UTF-8; whatever a client sent is shown with U+FFFD for the bad bytes.
std::string printable(const std::string& text) {
  // Valid text is returned unchanged, without copying through glib.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out = valid;
  g_free(valid);
  return out;
}

Json loggedHeaders(const Request& r) {
  Json h = Json::object();
  for (const auto& [name, value] : r.headers) h[printable(name)] = printable(value);
  return h;
}

// Accepts 0 to 1,000,000,000; an absent key gives the fallback.
int nonNegative(const Json& body, const char* key, int fallback) {
  auto v = optionalInt(body, key);
  if (!v) return fallback;
  if (*v < 0 || *v > 1'000'000'000)
    fail(400, "bad_request", {{"message", std::string("\"") + key + "\" is out of range"}});
  return static_cast<int>(*v);
}

}  // namespace

bool Control::owns(const std::string& path) {
  // rfind at position 0 is a prefix test; the bare "/_control" path also counts.
  return path.rfind(kPrefix, 0) == 0 || path == "/_control";
}

// The first match in queue order wins, and an entry without a method matches any method. f is
// copied before the decrement, so an entry with times 2 answers two matching requests and then
// disappears.
std::optional<Forced> Control::take(const Request& r) {
  for (auto it = forced_.begin(); it != forced_.end(); ++it) {
    if (it->path != r.path || (it->method && *it->method != r.method)) continue;
    Forced f = *it;
    // The erase invalidates it, but the function returns at once.
    if (--it->times <= 0) forced_.erase(it);
    return f;
  }
  return std::nullopt;
}

// Matching does not consume a hold; it lasts until release.
bool Control::holds(const Request& r) const {
  for (const Hold& h : holds_)
    if (h.path == r.path && (!h.method || *h.method == r.method)) return true;
  return false;
}

void Control::keep(Held held) {
  held_.push_back(std::move(held));
}

std::optional<PacedFile> Control::takePacing(const Request& r) {
  if (!pacing_ || r.method != "GET" || r.path != pacing_->path) return std::nullopt;
  // One-shot: exchange clears the setting, so only the next matching GET is paced.
  return std::exchange(pacing_, std::nullopt);
}

void Control::log(const Request& r, int status) {
  Json e = Json::object();
  e["method"] = r.method;
  e["path"] = printable(r.path);
  e["query"] = r.query ? Json(printable(*r.query)) : Json();
  e["headers"] = loggedHeaders(r);
  e["body"] = r.body.empty() ? Json() : Json(printable(r.body));
  if (!r.body.empty()) {
    // Parsing without exceptions yields a discarded value for non-JSON, which is then left out.
    Json parsed = Json::parse(r.body, nullptr, false);
    if (!parsed.is_discarded()) e["json"] = parsed;
  }
  e["status"] = status;
  log_.push_back(std::move(e));
  if (log_.size() > kLogLimit) log_.pop_front();
}

Response Control::handle(Backend& b, const Request& r) {
  try {
    return handleUnsafe(b, r);
  } catch (const HttpError& e) {
    return jsonResponse(e.status, e.body);
  } catch (const std::exception& e) {
    // Any other exception, such as a JSON type error, becomes a 400 that carries its message.
    return jsonResponse(400, {{"error", "bad_request"}, {"message", e.what()}});
  }
}

Response Control::handleUnsafe(Backend& b, const Request& r) {
  // min keeps substr in range for a path shorter than kPrefix; what is then empty and ends in the
  // 404.
  const std::string what = r.path.substr(std::min(r.path.size(), std::string(kPrefix).size()));
  const bool get = r.method == "GET", post = r.method == "POST", del = r.method == "DELETE";

  if (what == "outbox" && get) {
    Json list = Json::array();
    for (const auto& m : b.otp.outbox())
      list.push_back({{"to", m.to},
                      {"code", m.code},
                      {"purpose", purposeName(m.purpose)},
                      {"requestId", m.requestId},
                      {"sentAt", isoTime(m.sentAt)}});
    return jsonResponse(200, {{"messages", list}});
  }
  if (what == "outbox" && del) {
    b.otp.clearOutbox();
    return noContent();
  }
  if (what == "force" && post) return force(r);
  if (what == "force" && del) {
    forced_.clear();
    return noContent();
  }
  if (what == "hold" && post) return hold(r);
  if (what == "release" && post) return release(r);
  if (what == "held" && get) return held(r);
  if (what == "release-pace" && post) {
    Json body = objectBody(r);
    PacedFile pace;
    pace.path = "/releases/" + requireString(body, "file");
    pace.chunked = optionalBool(body, "chunked").value_or(false);
    if (body.contains("stops")) {
      if (!body["stops"].is_array()) fail(400, "bad_request", {{"message", "\"stops\" is a list"}});
      for (const Json& stop : body["stops"]) {
        // Offsets must be non-negative and strictly rising: [0, 100, 50] is refused at 50.
        if (!stop.is_number_integer() || stop.get<int64_t>() < 0 ||
            (!pace.stops.empty() && stop.get<int64_t>() <= pace.stops.back()))
          fail(400, "bad_request", {{"message", "\"stops\" are rising byte offsets"}});
        pace.stops.push_back(stop.get<int64_t>());
      }
    }
    // This replaces any earlier pacing setting.
    pacing_ = std::move(pace);
    return noContent();
  }
  if (what == "release-pace" && get)
    return jsonResponse(200,
                        {{"waiting", pacedWaiting}, {"sent", pacedSent}, {"total", pacedTotal}});
  if (what == "release-pace/continue" && post) {
    // Needs both a paced download waiting and a goOn callback to call.
    if (!pacedWaiting || !goOn) fail(409, "not_waiting");
    goOn();
    return noContent();
  }
  if (what == "requests" && get) return requests(r);
  if (what == "requests" && del) {
    log_.clear();
    return noContent();
  }
  if (what == "accounts" && get) {
    Json list = b.accounts.toJson();
    for (Json& a : list)
      a["status"] = accountStatus(*b.accounts.byNumber(a["number"]), b.clock.now());
    return jsonResponse(200, {{"accounts", list}});
  }
  if (what == "account" && post) return editAccount(b, r);
  if (what == "codes" && get) return jsonResponse(200, {{"codes", b.prepaid.toJson()}});
  if (what == "codes" && post) {
    Json body = objectBody(r);
    int months = nonNegative(body, "months", 1);
    // Absent gives 1; 0 passes nonNegative but is refused here.
    if (months < 1 || months > 1200)
      fail(400, "bad_request", {{"message", "\"months\" must be from 1 to 1200"}});
    std::string code = optionalString(body, "code").value_or("");
    // An empty code leaves the choice to prepaid.add; a given one must reduce to 16 characters
    // through bareCode.
    if (!code.empty() && bareCode(code).size() != 16)
      fail(400, "bad_request", {{"message", "a code has 16 letters and digits"}});
    return jsonResponse(200, {{"code", b.prepaid.add(months, code)}, {"months", months}});
  }
  if (what == "nodes" && post) {
    Json body = objectBody(r);
    bool available = optionalBool(body, "available").value_or(true);
    // With a location, only that location changes, and an unknown one answers 404 before any
    // change. Without one, the global switch changes.
    if (auto location = optionalString(body, "location")) {
      if (!findLocation(*location)) fail(404, "unknown_location");
      if (available)
        b.locationsDown.erase(*location);
      else
        b.locationsDown.insert(*location);
    } else {
      b.nodesAvailable = available;
    }
    return jsonResponse(
        200, {{"available", b.nodesAvailable}, {"locationsDown", Json(b.locationsDown)}});
  }
  if (what == "free-plan" && post) {
    b.freePlanAvailable = optionalBool(objectBody(r), "available").value_or(true);
    return jsonResponse(200, {{"available", b.freePlanAvailable}});
  }
  if (what == "rate-limit" && post) {
    Json body = objectBody(r);
    std::string bucket = requireString(body, "bucket");
    // Defaults are limit 0 and a 60 s window; setRule refuses unknown buckets.
    RateLimiter::Rule rule{nonNegative(body, "limit", 0), nonNegative(body, "windowSec", 60)};
    if (!b.limiter.setRule(bucket, rule))
      fail(400, "bad_request", {{"message", "unknown bucket or window under 1 s"}});
    return jsonResponse(200,
                        {{"bucket", bucket}, {"limit", rule.limit}, {"windowSec", rule.windowSec}});
  }
  if (what == "otp" && post) {
    Json body = objectBody(r);
    OtpSettings& s = b.otp.settings();
    // Keys left out keep their current values.
    s.resendAfterSec = nonNegative(body, "resendAfterSec", s.resendAfterSec);
    s.ttlSec = nonNegative(body, "ttlSec", s.ttlSec);
    s.attempts = nonNegative(body, "attempts", s.attempts);
    return jsonResponse(
        200,
        {{"resendAfterSec", s.resendAfterSec}, {"ttlSec", s.ttlSec}, {"attempts", s.attempts}});
  }
  if (what == "clock" && (get || post)) {
    // GET only reads the clock. POST moves it forward by non-negative seconds and refuses a move
    // past the handled range.
    if (post && !b.clock.advance(Seconds(nonNegative(objectBody(r), "advanceSec", 0))))
      fail(400, "bad_request", {{"message", "the clock cannot go that far"}});
    return jsonResponse(200, {{"now", isoTime(b.clock.now())}});
  }
  return jsonResponse(404, {{"error", "not_found"}});
}

Response Control::force(const Request& r) {
  Json body = objectBody(r);
  Forced f;
  f.path = requireString(body, "path");
  f.method = optionalString(body, "method");
  f.delayMs = nonNegative(body, "delayMs", 0);
  f.times = nonNegative(body, "times", 1);
  if (f.times < 1) fail(400, "bad_request", {{"message", "\"times\" must be at least 1"}});
  // Control paths are refused here, so they stay reachable while forcing is in effect.
  if (owns(f.path)) fail(400, "bad_request", {{"message", "control paths cannot be forced"}});

  auto status = optionalInt(body, "status");
  if (status && (*status < 100 || *status > 599))
    fail(400, "bad_request", {{"message", "\"status\" must be an HTTP status"}});
  auto text = optionalString(body, "text");
  bool malformed = optionalBool(body, "malformed").value_or(false);
  bool hasBody = body.contains("body");

  // Precedence is drop, then hang, then answer, then delay only. An answer keeps delayMs as well.
  if (optionalBool(body, "drop").value_or(false)) {
    f.kind = Forced::Kind::drop;
  } else if (optionalBool(body, "hang").value_or(false)) {
    f.kind = Forced::Kind::hang;
  } else if (status || text || malformed || hasBody) {
    f.kind = Forced::Kind::answer;
    // The status defaults to 200 when only text, a body or malformed is given.
    f.response.status = static_cast<int>(status.value_or(200));
    if (malformed) {
      f.response.contentType = "application/json";
      // The body is cut off mid-object, so it does not parse as JSON.
      f.response.body = "{\"status\": \"ACTIVE\", \"expireAt\": ";
    } else if (text) {
      f.response.contentType = "text/plain; charset=utf-8";
      f.response.body = *text;
    } else if (hasBody) {
      f.response.contentType = "application/json";
      f.response.body = body["body"].dump();
    }
    // An explicit contentType overrides the one chosen above, even when only a status was given.
    if (auto type = optionalString(body, "contentType")) f.response.contentType = *type;
    if (auto it = body.find("headers"); it != body.end() && it->is_object())
      for (auto& [k, v] : it->items())
        f.response.headers.push_back({k, v.is_string() ? v.get<std::string>() : v.dump()});
  } else if (f.delayMs > 0) {
    f.kind = Forced::Kind::delayOnly;
  } else {
    fail(400, "bad_request", {{"message", "nothing to force"}});
  }
  forced_.push_back(f);
  return jsonResponse(200, {{"queued", forced_.size()}});
}

Response Control::hold(const Request& r) {
  Json body = objectBody(r);
  Hold h{optionalString(body, "method"), requireString(body, "path")};
  if (owns(h.path)) fail(400, "bad_request", {{"message", "control paths cannot be held"}});
  holds_.push_back(std::move(h));
  return jsonResponse(200, {{"holding", holds_.size()}});
}

// Ends the hold on a path (every path without one) and answers what waited, oldest first.
Response Control::release(const Request& r) {
  // The body may be empty; without a path, every hold ends and every waiting request is answered.
  auto path = optionalString(objectBody(r, true), "path");
  std::erase_if(holds_, [&](const Hold& h) { return !path || h.path == *path; });
  std::vector<Held> due;
  for (auto it = held_.begin(); it != held_.end();) {
    if (path && it->path != *path) {
      ++it;
      continue;
    }
    due.push_back(std::move(*it));
    it = held_.erase(it);
  }
  // Answered after removal from held_, in arrival order.
  for (Held& h : due) h.answer();
  return jsonResponse(200, {{"released", due.size()}});
}

Response Control::held(const Request& r) {
  auto path = r.param("path");
  Json list = Json::array();
  for (const Held& h : held_)
    if (!path || h.path == *path) list.push_back({{"method", h.method}, {"path", h.path}});
  return jsonResponse(200, {{"held", list}});
}

Response Control::requests(const Request& r) {
  auto path = r.param("path");
  auto method = r.param("method");
  Json list = Json::array();
  for (const Json& e : log_)
    if ((!path || e["path"] == *path) && (!method || e["method"] == *method)) list.push_back(e);
  return jsonResponse(200, {{"requests", list}});
}

Response Control::editAccount(Backend& b, const Request& r) {
  Json body = objectBody(r);
  Account* a = b.accounts.byNumber(requireString(body, "accountNumber"));
  if (!a) fail(404, "unknown_account");
  const auto now = b.clock.now();

  // Any status clears the override, and disabled follows whether it is "DISABLED". "ACTIVE" sets
  // the expiry 30 days ahead only when it is not already in the future, and "EXPIRED" sets it to
  // yesterday only when it is not already past. Any other text becomes the override: "SUSPENDED"
  // leaves the expiry alone and reports "SUSPENDED".
  if (body.contains("status")) {
    auto status = optionalString(body, "status");
    a->statusOverride.reset();
    a->disabled = status == "DISABLED";
    if (status == "ACTIVE" && !(a->expireAt && *a->expireAt > now))
      a->expireAt = now + std::chrono::days(30);
    else if (status == "EXPIRED" && !(a->expireAt && *a->expireAt <= now))
      a->expireAt = now - std::chrono::days(1);
    else if (status == "NONE")
      a->expireAt.reset();
    else if (status && *status != "ACTIVE" && *status != "EXPIRED" && *status != "DISABLED")
      a->statusOverride = status;
  }
  // Applied after status, so an explicit expireAt wins over what status set.
  if (body.contains("expireAt")) {
    if (auto text = optionalString(body, "expireAt")) {
      auto t = parseIsoTime(*text);
      if (!t) fail(400, "bad_request", {{"message", "\"expireAt\" is not an ISO 8601 time"}});
      a->expireAt = t;
    } else {
      a->expireAt.reset();
    }
  }
  a->deviceLimit = nonNegative(body, "deviceLimit", a->deviceLimit);
  // An explicit disabled also wins over the one status set.
  if (auto disabled = optionalBool(body, "disabled")) a->disabled = *disabled;
  if (auto it = body.find("freePlan"); it != body.end()) {
    if (it->is_null()) {
      a->freePlan.reset();
    } else if (it->is_object()) {
      // A new plan starts like a claimed one: active, 30 days, 10 shifted left by 30 bytes; then
      // the given keys change it.
      FreePlan p = a->freePlan.value_or(FreePlan{true, now + std::chrono::days(30), 10LL << 30, 0});
      p.active = optionalBool(*it, "active").value_or(p.active);
      if (auto end = optionalString(*it, "periodEnd")) {
        auto t = parseIsoTime(*end);
        if (!t) fail(400, "bad_request", {{"message", "\"periodEnd\" is not an ISO 8601 time"}});
        p.periodEnd = *t;
      }
      p.byteLimit = optionalInt(*it, "byteLimit").value_or(p.byteLimit);
      p.bytesUsed = optionalInt(*it, "bytesUsed").value_or(p.bytesUsed);
      a->freePlan = p;
    } else {
      fail(400, "bad_request", {{"message", "\"freePlan\" must be an object or null"}});
    }
  }
  // No device is named, so the record omits "thisDeviceRegistered".
  return jsonResponse(200, {{"me", meJson(*a, now, std::nullopt)}});
}

}  // namespace devbackend
