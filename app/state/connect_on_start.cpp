/*
 * Decides once, at start, whether to connect. check() runs at construction and on each settings or
 * session change, and ends in finish(). finish() drops every listener and the timer before
 * publishing the outcome, so no later change reaches check(). While the account is missing, a
 * deadline timer and a connectivity listener are armed once. Each network change asks the session
 * to refresh, and the refreshed session calls check() again.
 */
#include "state/connect_on_start.h"

#include "core/log.h"

namespace kivaro {

ConnectOnStart::ConnectOnStart(StartupSettings& settings, SessionNotifier& session,
                               VpnNotifier& vpn, Clock& clock,
                               std::shared_ptr<ConnectivityEvents> connectivity, Millis networkWait)
    : StateHolder(StartConnect::waiting),
      settings_(settings),
      session_(session),
      vpn_(vpn),
      clock_(clock),
      connectivity_(std::move(connectivity)),
      networkWait_(networkWait) {
  settingsSub_ = settings_.listen([this](const StartupState&) { check(); });
  sessionSub_ = session_.listen([this](const SessionState&) { check(); });
  check();
}

ConnectOnStart::~ConnectOnStart() = default;

void ConnectOnStart::check() {
  if (state() != StartConnect::waiting || started_) return;
  if (!settings_.loaded() || session_.state().loading) return;
  if (!settings_.state().connectOnStart || !session_.state().authenticated) {
    finish(StartConnect::off);
    return;
  }
  const std::optional<Me>& me = session_.state().me;
  if (!me) {
    // Signed in but the account did not load: offline at login, most likely. Each change of
    // the network asks again, until the wait ends.
    if (!deadline_.active()) {
      deadline_ = clock_.schedule(networkWait_, [this] {
        logInfo("connecting on start: no network in time");
        finish(StartConnect::gaveUp);
      });
      if (connectivity_)
        networkSub_ = connectivity_->listen([this](ConnectivityEvent) { session_.startRefresh(); });
    }
    return;
  }
  if (!me->entitled()) {
    finish(StartConnect::off);
    return;
  }
  // started_ keeps a second session change from spawning a second attempt while the query below is
  // awaited.
  started_ = true;
  scope_.spawn(connectQuietly(), "connecting on start");
}

void ConnectOnStart::finish(StartConnect outcome) {
  settingsSub_.reset();
  sessionSub_.reset();
  networkSub_.reset();
  deadline_.reset();
  set(outcome);
}

Task<void> ConnectOnStart::connectQuietly() {
  // Starts as true so a failing query counts as needing the prompt, and nothing is connected.
  bool prompt = true;
  try {
    prompt = co_await vpn_.connectWouldPrompt();
  } catch (...) {
    logSwallowed("asking whether connecting needs the administrator step");
  }
  if (prompt) {
    finish(StartConnect::needsPrompt);
    co_return;
  }
  // The outcome is published before the connect starts.
  finish(StartConnect::connecting);
  vpn_.startConnect();
}

}  // namespace kivaro
