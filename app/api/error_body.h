#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"

namespace kivaro {

// Nesting deeper than this is refused: no backend record comes close, and a deeply nested
// document would cost memory and stack in everything that later walks it.
inline constexpr int kMaxJsonDepth = 100;

// Whether a media type ("application/json", "application/problem+json") announces JSON.
bool isJsonMediaType(std::string_view mediaType);

// The decoded document, or none when the text is not JSON or nests too deeply.
std::optional<Json> parseJsonBody(std::string_view text);

// The body as the client hands it on: the JSON value when the answer is JSON and parses,
// otherwise the text itself (as a JSON string; it may hold any bytes).
Json decodeBody(std::string_view text, std::string_view mediaType);

// Longest wait the backend can impose: a countdown of a day, or one that overflows, helps nobody.
inline constexpr int kMaxWaitSeconds = 3600;

// A wait in seconds as the backend sent it, held to 0…kMaxWaitSeconds; none when it is not an
// integer.
std::optional<int> waitSeconds(const Json& value);

// The wait of a 429 answer: "retryAfterSec", else "resendAfterSec", else 60, held to
// 0…kMaxWaitSeconds. A value that is not an integer is a malformed answer and also gives 60.
int retryAfterSeconds(const Json& body);

// "attemptsLeft" of a refused code, 0 when the body does not carry it as an integer.
int attemptsLeftOf(const Json& body);

}  // namespace kivaro
