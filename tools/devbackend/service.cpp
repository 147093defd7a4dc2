/*
 * Dispatches service requests through a fixed table of method, path and handler. handleService
 * checks every route in order, and the first one matching both path and method answers, with HEAD
 * accepted where GET is listed. Routes whose path matched but whose method did not build the Allow
 * header of a 405; when no path matches, the answer is 404. An HttpError becomes its own status
 * and body, and any other exception is logged and answered with 500.
 */
#include <cstdio>
#include <functional>
#include <vector>

#include "api.h"

namespace devbackend {
namespace {

using Handler = std::function<Response(Backend&, const Request&, const std::string& tail)>;

struct Route {
  const char* method;
  const char* path;  // ending in "/" with `prefix`: the rest of the path goes to the handler
  bool prefix;
  Handler handler;
};

// Adapts a two-argument API function to the Handler signature by ignoring the tail.
template <Response (*F)(Backend&, const Request&)>
Handler plain() {
  return [](Backend& b, const Request& r, const std::string&) { return F(b, r); };
}

const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"POST", "/api/account", false, plain<createAccount>()},
      {"DELETE", "/api/account", false, plain<deleteAccount>()},
      {"POST", "/api/auth/account", false, plain<signIn>()},
      {"GET", "/api/me", false, plain<me>()},
      {"POST", "/api/me/free-plan", false, plain<startFreePlan>()},
      {"POST", "/api/devices", false, plain<registerDevice>()},
      {"GET", "/api/devices", false, plain<listDevices>()},
      {"DELETE", "/api/devices/", true,
       [](Backend& b, const Request& r, const std::string& id) { return revokeDevice(b, r, id); }},
      {"GET", "/api/servers", false, plain<servers>()},
      {"GET", "/api/subscription", false, plain<subscription>()},
      {"POST", "/api/account/email", false, plain<linkEmailStart>()},
      {"DELETE", "/api/account/email", false, plain<unlinkEmail>()},
      {"POST", "/api/account/email/verify", false, plain<linkEmailVerify>()},
      {"POST", "/api/recovery/email", false, plain<recoveryStart>()},
      {"POST", "/api/recovery/verify", false, plain<recoveryVerify>()},
      {"POST", "/api/redeem", false, plain<redeem>()},
      {"GET", "/api/app/latest", false,
       [](Backend& b, const Request& r, const std::string&) { return b.releases.latest(r); }},
      {"GET", "/releases/", true,
       [](Backend& b, const Request&, const std::string& name) { return b.releases.file(name); }},
      {"GET", "/free-plan/claim/", true,
       [](Backend& b, const Request&, const std::string& id) { return claimFreePlan(b, id); }},
      {"GET", "/ip", false,
       [](Backend&, const Request& r, const std::string&) {
         return textResponse(200, "text/plain; charset=utf-8", r.peer + "\n");
       }},
  };
  return table;
}

// A prefix route needs a non-empty tail with no further slash: "/api/devices/abc" gives "abc",
// while "/api/devices/" and "/api/devices/a/b" do not match.
bool matches(const Route& route, const std::string& path, std::string& tail) {
  std::string_view p = route.path;
  if (!route.prefix) return path == p;
  if (path.size() <= p.size() || path.compare(0, p.size(), p) != 0) return false;
  tail = path.substr(p.size());
  return tail.find('/') == std::string::npos;
}

}  // namespace

Response handleService(Backend& b, const Request& r) {
  try {
    std::string allowed;
    for (const Route& route : routes()) {
      std::string tail;
      if (!matches(route, r.path, tail)) continue;
      // HEAD is answered like GET without the body.
      if (r.method == route.method || (r.method == "HEAD" && std::string(route.method) == "GET"))
        return route.handler(b, r, tail);
      // For example, PUT /api/account matches two paths with other methods and gets Allow: "POST,
      // DELETE".
      allowed += (allowed.empty() ? "" : ", ") + std::string(route.method);
    }
    if (!allowed.empty()) {
      Response out = jsonResponse(405, {{"error", "method_not_allowed"}});
      out.headers.push_back({"Allow", allowed});
      return out;
    }
    return jsonResponse(404, {{"error", "not_found"}});
  } catch (const HttpError& e) {
    Response out = jsonResponse(e.status, e.body);
    // Retry-After is added only when the error body carries retryAfterSec.
    if (e.status == 429 && e.body.contains("retryAfterSec"))
      out.headers.push_back({"Retry-After", std::to_string(e.body["retryAfterSec"].get<int>())});
    return out;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devbackend: %s %s failed: %s\n", r.method.c_str(), r.path.c_str(),
                 e.what());
    return jsonResponse(500, {{"error", "internal"}});
  }
}

}  // namespace devbackend
