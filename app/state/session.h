#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/bff_client.h"
#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "core/observable/state_holder.h"
#include "state/session_state.h"

namespace kivaro {

// The app-wide controller of the user's session: restores it at start, keeps the account data
// fresh, registers this installation as a device, and performs the account operations.
//
// Every operation runs in the controller's own scope, whoever starts it: a caller that awaits
// one may go away (its wait ends, the work does not), and a caller that does not wait uses the
// start…() form. Account creation, sign-in, recovery, redemption, linking or removing the
// e-mail, sign-out and deletion thus run to their end once started: the backend or the keyring
// has acted, so the result must be kept.
class SessionNotifier : public StateHolder<SessionState> {
 public:
  // Brings the tunnel down and completes once it is down (sign-out and deletion wait for it).
  using DisconnectTunnel = std::function<Task<void>()>;

  // Creates the controller in the Restoring state and starts the bootstrap without waiting.
  static std::shared_ptr<SessionNotifier> create(std::shared_ptr<BffClient> client,
                                                 DisconnectTunnel disconnectTunnel);

  Task<void> retryBootstrap();
  // Re-reads the account data when a token is held; never fails.
  Task<void> refresh();
  Task<AccountCreated> createAccount();
  Task<void> loginWithNumber(std::string number);
  Task<std::string> recoverAndLogin(std::string code, std::string requestId);
  Task<void> linkEmailVerify(std::string code, std::string requestId);
  Task<void> unlinkEmail();
  Task<RedeemOutcome> redeem(std::string code);
  Task<void> signOut();
  Task<void> deleteAccount();

  void startRetryBootstrap();
  void startRefresh();
  void startUnlinkEmail();

  // One request each, touching the controller only before it is sent: the caller's own wait.
  Task<OtpStart> recoveryStart(std::string email);
  Task<OtpStart> linkEmailStart(std::string email);
  Task<FreePlanStart> startFreePlan();

  BffClient& client() { return *_client; }
  bool registering() const { return _registering; }

  // Internal steps, public for tests.
  Task<void> _bootstrap();
  Task<bool> _renewWithStoredNumber();
  void _ensureDeviceRegistered(bool afterLogin = false);

 private:
  SessionNotifier(std::shared_ptr<BffClient> client, DisconnectTunnel disconnectTunnel);
  // Starts `work` in the scope at once; the task returned only waits for it.
  template <typename T>
  Task<T> owned(Task<T> work, std::string_view doing);
  Task<void> retrySteps();
  Task<void> registerThenRefresh();
  Task<void> refreshSteps();
  Task<AccountCreated> createAccountSteps();
  Task<void> loginSteps(std::string number);
  Task<std::string> recoverSteps(std::string code, std::string requestId);
  Task<void> linkEmailSteps(std::string code, std::string requestId);
  Task<void> unlinkEmailSteps();
  Task<RedeemOutcome> redeemSteps(std::string code);
  Task<void> signOutSteps();
  Task<void> deleteAccountSteps();

  std::shared_ptr<BffClient> _client;
  DisconnectTunnel disconnectTunnel_;
  bool _registering = false;
  TaskScope scope_;
};

}  // namespace kivaro
