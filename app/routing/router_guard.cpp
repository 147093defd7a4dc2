/*
 * Loading or a storage error parks every path at "/". Signed-in users are sent from "/",
 * "/welcome" and "/login…" to "/app". Signed-out users outside the sign-in flow go to "/welcome".
 */
#include "routing/router_guard.h"

namespace kivaro {

namespace {
bool startsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}
}  // namespace

std::optional<std::string> guardRedirect(const std::string& path, const SessionState& session) {
  if (session.loading || session.storageError) {
    if (path == "/") return std::nullopt;
    return "/";
  }
  bool signInFlow =
      path == "/welcome" || startsWith(path, "/login") || startsWith(path, "/recovery");
  if (session.authenticated) {
    if (path == "/" || path == "/welcome" || startsWith(path, "/login")) return "/app";
    return std::nullopt;
  }
  if (signInFlow) return std::nullopt;
  return "/welcome";
}

}  // namespace kivaro
