/*
 * Decodes response bodies and pulls wait times and attempt counts out of refusal answers.
 * decodeBody uses the media type to choose between parsing and keeping the text. parseJsonBody
 * bounds nesting depth through a parser callback. waitSeconds clamps a backend wait into range,
 * while smallInt rejects a count that does not fit an int instead of clamping it.
 */
#include "api/error_body.h"

#include <glib.h>

#include <algorithm>
#include <limits>

namespace kivaro {

namespace {

// Thrown from the parser callback to abort a parse that nests too deeply; caught only in
// parseJsonBody.
struct TooDeep {};

// Out-of-range integers give none instead of wrapping, and so do floats, texts and other types.
// E.g. 3000000000 is none and -5 is -5.
std::optional<int> smallInt(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int>::max())) return std::nullopt;
    return int(u);
  }
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
      return std::nullopt;
    return int(n);
  }
  return std::nullopt;
}

}  // namespace

bool isJsonMediaType(std::string_view mediaType) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = g_ascii_tolower(c);
    return out;
  };
  std::string m = lower(mediaType);
  // Parameters after ';' are dropped and trailing spaces trimmed, so "Application/JSON;
  // charset=utf-8" compares as "application/json".
  if (auto semi = m.find(';'); semi != std::string::npos) m.resize(semi);
  while (!m.empty() && m.back() == ' ') m.pop_back();
  // The size check needs something before "+json": "+json" alone is refused and "a+json" is
  // accepted.
  return m == "application/json" || (m.size() > 5 && m.ends_with("+json"));
}

std::optional<Json> parseJsonBody(std::string_view text) {
  try {
    // The final false turns off exceptions for syntax errors, which yield a discarded value
    // instead; only the depth abort arrives as an exception.
    Json j = Json::parse(
        text.begin(), text.end(),
        [](int depth, Json::parse_event_t, Json&) {
          if (depth >= kMaxJsonDepth) throw TooDeep{};  // the outermost value is depth 0
          return true;
        },
        false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  } catch (const TooDeep&) {
    return std::nullopt;
  }
}

Json decodeBody(std::string_view text, std::string_view mediaType) {
  if (isJsonMediaType(mediaType)) {
    if (auto j = parseJsonBody(text)) return std::move(*j);
  }
  return Json(std::string(text));
}

int retryAfterSeconds(const Json& body) {
  constexpr int fallback = 60;
  if (!body.is_object()) return fallback;
  auto it = body.find("retryAfterSec");
  // A key that is present but null falls through to the next key, so {"retryAfterSec": null,
  // "resendAfterSec": 30} gives 30.
  if (it == body.end() || it->is_null()) it = body.find("resendAfterSec");
  if (it == body.end() || it->is_null()) return fallback;
  // A value that is not an integer, such as 2.5 or "30", also gives the 60 s fallback.
  return waitSeconds(*it).value_or(fallback);
}

std::optional<int> waitSeconds(const Json& value) {
  if (value.is_number_unsigned())
    return int(std::min<uint64_t>(value.get<uint64_t>(), kMaxWaitSeconds));
  if (value.is_number_integer())
    return int(std::clamp<int64_t>(value.get<int64_t>(), 0, kMaxWaitSeconds));
  return std::nullopt;
}

int attemptsLeftOf(const Json& body) {
  if (!body.is_object()) return 0;
  auto it = body.find("attemptsLeft");
  if (it == body.end()) return 0;
  return smallInt(*it).value_or(0);
}

}  // namespace kivaro
