#pragma once

#include <memory>

#include "core/async/clock.h"
#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "core/observable/state_holder.h"
#include "platform/connectivity_events.h"
#include "state/session.h"
#include "state/startup.h"
#include "state/vpn.h"

namespace kivaro {

// What became of connecting when the app started.
enum class StartConnect {
  waiting,      // the choice or the account is not known yet, or the network is awaited
  off,          // not chosen, or no account that may connect: nothing was done
  connecting,   // connected as the button would
  needsPrompt,  // the tunnel needs the administrator password: nothing was asked
  gaveUp,       // no network within the wait
};

// Connects once at start when the user chose so: as soon as the session has loaded an account
// that may connect. Never raises the administrator prompt: when it would be needed, it stops
// and says so. Offline, it waits for the network to change, at most `networkWait`.
class ConnectOnStart : public StateHolder<StartConnect> {
 public:
  static constexpr Millis kNetworkWait{std::chrono::minutes(3)};

  ConnectOnStart(StartupSettings& settings, SessionNotifier& session, VpnNotifier& vpn,
                 Clock& clock, std::shared_ptr<ConnectivityEvents> connectivity,
                 Millis networkWait = kNetworkWait);
  ~ConnectOnStart() override;

 private:
  void check();
  void finish(StartConnect outcome);
  Task<void> connectQuietly();

  StartupSettings& settings_;
  SessionNotifier& session_;
  VpnNotifier& vpn_;
  Clock& clock_;
  std::shared_ptr<ConnectivityEvents> connectivity_;
  Millis networkWait_;
  bool started_ = false;
  Subscription settingsSub_, sessionSub_, networkSub_;
  TimerHandle deadline_;
  TaskScope scope_;
};

}  // namespace kivaro
