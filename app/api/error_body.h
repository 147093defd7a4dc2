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

// The wait of a 429 answer: "retryAfterSec", else "resendAfterSec", else 60. A value that is not
// a usable wait (not an integer, negative, beyond int) is a malformed answer and also gives 60.
int retryAfterSeconds(const Json& body);

// "attemptsLeft" of a refused code, 0 when the body does not carry it as an integer.
int attemptsLeftOf(const Json& body);

}  // namespace kivaro
