#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace devbackend {

using kivaro::Json;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string path;
  std::optional<std::string> query;  // raw, exactly as sent; none when there was no "?"
  Fields headers;                    // names in lower case, in arrival order
  std::string body;
  std::string peer;  // the caller's address

  std::optional<std::string> header(std::string_view lowerName) const;
  // A decoded query parameter; the first one when repeated.
  std::optional<std::string> param(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
  Fields headers;
  std::string filePath;  // when set, the body is this file
};

// A refusal raised anywhere below the router; it becomes a JSON answer.
struct HttpError {
  int status;
  Json body;
};

Response jsonResponse(int status, const Json& body);
Response noContent();
Response textResponse(int status, std::string contentType, std::string body);
// Throws an HttpError with {"error": code, ...extra}.
[[noreturn]] void fail(int status, const std::string& code, Json extra = Json::object());

// The body as a JSON object; 400 for malformed JSON or another JSON type. An empty body is the
// empty object only when `emptyIsObject`.
Json objectBody(const Request& r, bool emptyIsObject = false);
// Field accessors that answer 400 when the key is missing or of the wrong type.
std::string requireString(const Json& obj, const char* key);
std::optional<std::string> optionalString(const Json& obj, const char* key);
std::optional<int64_t> optionalInt(const Json& obj, const char* key);
std::optional<bool> optionalBool(const Json& obj, const char* key);

}  // namespace devbackend
