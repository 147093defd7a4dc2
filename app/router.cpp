/*
 * Keeps the page stack as observable state and passes every navigation through resolve, which
 * applies the session guard. A redirect always collapses the stack to the one resolved page.
 * Without one, go replaces, push appends and pop drops the top. Each session change re-resolves
 * the top page, as the constructor does once.
 */
#include "router.h"

#include "routing/router_guard.h"

namespace kivaro {

Router::Router(StateHolder<SessionState>& session)
    : StateHolder<RouterState>(RouterState{}), session_(session) {
  subscription_ = session_.listen([this](const SessionState&) { onSessionChanged(); });
  auto [page, redirected] = resolve(state().current());
  if (redirected) go(page.path, page.extra);
}

const std::vector<std::string>& Router::paths() {
  static const std::vector<std::string> all = {
      "/",       "/welcome", "/login",     "/recovery",    "/recovery/code",
      "/reveal", "/app",     "/app/email", "/app/devices", "/app/split-tunnel"};
  return all;
}

std::pair<Page, bool> Router::resolve(Page page) const {
  bool redirected = false;
  // Bounds the chain so that guards sending paths back and forth still end; whatever page the last
  // hop reaches is returned.
  for (int hop = 0; hop <= 5; ++hop) {
    std::optional<std::string> next = guardRedirect(page.path, session_.state());
    // A code page reached without its hand-over has no request to verify, so it falls back to the
    // e-mail step.
    if (!next && page.path == "/recovery/code" && !page.extra) next = "/recovery";
    if (!next) break;
    page = Page{*next, std::nullopt};
    redirected = true;
  }
  return {page, redirected};
}

void Router::go(const std::string& path, RouteExtra extra) {
  auto [page, redirected] = resolve(Page{path, std::move(extra)});
  RouterState next = state();
  next.stack = {page};
  set(std::move(next));
}

void Router::push(const std::string& path, RouteExtra extra) {
  auto [page, redirected] = resolve(Page{path, std::move(extra)});
  RouterState next = state();
  if (redirected)
    next.stack = {page};
  else
    next.stack.push_back(page);
  set(std::move(next));
}

void Router::pop() {
  if (!state().canPop()) return;
  RouterState next = state();
  next.stack.pop_back();
  auto [page, redirected] = resolve(next.current());
  if (redirected) next.stack = {page};
  set(std::move(next));
}

void Router::onSessionChanged() {
  RouterState next = state();
  // Bumped on every session change, so the new state differs from the old even when the stack
  // stays the same.
  ++next.changeCounter;
  auto [page, redirected] = resolve(next.current());
  if (redirected) next.stack = {page};
  set(std::move(next));
}

}  // namespace kivaro
