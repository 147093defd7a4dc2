#pragma once

#include <string>

#include "core/json.h"

// Readers of single keys of an answer by the common record rules, for answers that are not a
// record of their own (all throw ParseError).
namespace kivaro::detail {

const Json& requiredObject(const Json& answer, const char* key);
std::string requiredString(const Json& answer, const char* key);
int requiredInt(const Json& answer, const char* key);
// A required string that can travel in an "Authorization" header: visible ASCII, not empty.
std::string bearerToken(const Json& answer, const char* key);

}  // namespace kivaro::detail
