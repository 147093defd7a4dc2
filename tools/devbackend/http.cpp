/*
 * Helpers shared by the request handlers: header and query lookup on a Request, builders for JSON,
 * empty and text answers, and `fail`, which throws an HttpError whose body becomes the JSON
 * answer. `objectBody` and the field accessors check a parsed body and call `fail` with 400 and
 * "bad_request", naming the offending key, so a handler can read fields one after another and let
 * the first bad one end the request.
 */
#include "http.h"

#include <glib.h>
#include <limits>

namespace devbackend {

// Comparison is exact, so the caller must pass the name already in lower case; with repeated
// headers the first in arrival order is returned.
std::optional<std::string> Request::header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers)
    if (name == lowerName) return value;
  return std::nullopt;
}

std::optional<std::string> Request::param(std::string_view name) const {
  if (!query) return std::nullopt;
  // The raw query is parsed again on every call; a null table from a malformed query is treated as
  // the parameter being absent.
  GHashTable* params = g_uri_parse_params(query->c_str(), -1, "&", G_URI_PARAMS_NONE, nullptr);
  if (!params) return std::nullopt;
  std::optional<std::string> out;
  if (auto* v = static_cast<const char*>(g_hash_table_lookup(params, std::string(name).c_str())))
    out = v;
  // The value is copied into `out` before the table is released, because the table owns that
  // string.
  g_hash_table_unref(params);
  return out;
}

Response jsonResponse(int status, const Json& body) {
  return Response{status, "application/json", body.dump(), {}, {}};
}

Response noContent() {
  return Response{204, {}, {}, {}, {}};
}

Response textResponse(int status, std::string contentType, std::string body) {
  return Response{status, std::move(contentType), std::move(body), {}, {}};
}

void fail(int status, const std::string& code, Json extra) {
  Json body = Json::object();
  body["error"] = code;
  // Extra keys are merged after "error", so an extra key named "error" would replace the code.
  for (auto& [k, v] : extra.items()) body[k] = v;
  throw HttpError{status, std::move(body)};
}

Json objectBody(const Request& r, bool emptyIsObject) {
  // A body of only spaces, tabs and line breaks counts as empty.
  if (r.body.find_first_not_of(" \t\r\n") == std::string::npos) {
    if (emptyIsObject) return Json::object();
    fail(400, "bad_request", {{"message", "a JSON object is required"}});
  }
  // Parsing with exceptions off gives a discarded value instead of throwing, which is turned into
  // a 400 below.
  Json j = Json::parse(r.body, nullptr, false);
  if (j.is_discarded()) fail(400, "bad_request", {{"message", "malformed JSON"}});
  if (!j.is_object()) fail(400, "bad_request", {{"message", "the body must be a JSON object"}});
  return j;
}

std::string requireString(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string())
    fail(400, "bad_request", {{"message", std::string("\"") + key + "\" must be a string"}});
  return it->get<std::string>();
}

std::optional<std::string> optionalString(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    fail(400, "bad_request", {{"message", std::string("\"") + key + "\" must be a string"}});
  return it->get<std::string>();
}

std::optional<int64_t> optionalInt(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  // A value above the int64 range arrives as unsigned and is refused here rather than wrapping
  // negative, e.g. 9223372036854775808; floats such as 1.0 are refused as well.
  bool fits = it->is_number_integer() &&
              !(it->is_number_unsigned() &&
                it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()));
  if (!fits)
    fail(400, "bad_request", {{"message", std::string("\"") + key + "\" must be an integer"}});
  return it->get<int64_t>();
}

std::optional<bool> optionalBool(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean())
    fail(400, "bad_request", {{"message", std::string("\"") + key + "\" must be a boolean"}});
  return it->get<bool>();
}

}  // namespace devbackend
