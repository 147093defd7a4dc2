#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/models.h"
#include "core/observable/state_holder.h"
#include "state/session_state.h"

namespace kivaro {

// The hand-over from the recovery e-mail screen to the code screen.
struct RecoveryCodeArgs {
  std::string email;
  OtpStart otp;
};

// The one value a navigation may carry.
using RouteExtra = std::optional<RecoveryCodeArgs>;

struct Page {
  std::string path;
  RouteExtra extra;
};

struct RouterState {
  // Bottom first; only pages above the first have a back control.
  std::vector<Page> stack{{"/", std::nullopt}};
  // Counts session changes; each one re-runs the guard.
  int changeCounter = 0;

  const Page& current() const { return stack.back(); }
  bool canPop() const { return stack.size() > 1; }
};

// Path routes with a global guard, re-evaluated whenever the session changes.
class Router : public StateHolder<RouterState> {
 public:
  explicit Router(StateHolder<SessionState>& session);

  // Replaces every page with `path`.
  void go(const std::string& path, RouteExtra extra = std::nullopt);
  // Shows `path` on top of the current page.
  void push(const std::string& path, RouteExtra extra = std::nullopt);
  void pop();

  static const std::vector<std::string>& paths();

 private:
  // The page a navigation to `page` ends on after the guards (at most 5 redirects), and
  // whether it was redirected.
  std::pair<Page, bool> resolve(Page page) const;
  void onSessionChanged();

  StateHolder<SessionState>& session_;
  Subscription subscription_;
};

}  // namespace kivaro
