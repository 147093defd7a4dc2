#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/bff_client.h"
#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "core/observable/state_holder.h"
#include "state/session_state.h"

namespace kivaro {

// The app-wide controller of the user's session: restores it at start, keeps the account data
// fresh, registers this installation as a device, and performs the account operations.
class SessionNotifier : public StateHolder<SessionState>,
                        public std::enable_shared_from_this<SessionNotifier> {
 public:
  // Brings the tunnel down and completes once it is down (sign-out and deletion wait for it).
  using DisconnectTunnel = std::function<Task<void>()>;

  // Creates the controller in the Restoring state and starts the bootstrap without waiting.
  static std::shared_ptr<SessionNotifier> create(std::shared_ptr<BffClient> client,
                                                 DisconnectTunnel disconnectTunnel);

  Task<void> retryBootstrap();
  // Account creation, sign-in, recovery, redemption, sign-out and deletion run to their end once
  // started, even when whoever awaits them goes away: the backend or the keyring has acted, so
  // the result must be kept.
  // Re-reads the account data when a token is held; never fails. Runs to its end once started.
  Task<void> refresh();

  Task<AccountCreated> createAccount();
  Task<void> loginWithNumber(std::string number);
  Task<OtpStart> recoveryStart(std::string email);
  Task<std::string> recoverAndLogin(std::string code, std::string requestId);
  Task<OtpStart> linkEmailStart(std::string email);
  Task<void> linkEmailVerify(std::string code, std::string requestId);
  Task<void> unlinkEmail();
  Task<RedeemOutcome> redeem(std::string code);
  Task<FreePlanStart> startFreePlan();
  Task<void> signOut();
  Task<void> deleteAccount();

  BffClient& client() { return *_client; }
  bool registering() const { return _registering; }

  // Internal steps, public for tests.
  Task<void> _bootstrap();
  Task<bool> _renewWithStoredNumber();
  void _ensureDeviceRegistered(bool afterLogin = false);

 private:
  SessionNotifier(std::shared_ptr<BffClient> client, DisconnectTunnel disconnectTunnel);
  Task<void> registerThenRefresh();
  Task<void> refreshSteps();
  Task<AccountCreated> createAccountSteps();
  Task<void> loginSteps(std::string number);
  Task<std::string> recoverSteps(std::string code, std::string requestId);
  Task<RedeemOutcome> redeemSteps(std::string code);
  Task<void> signOutSteps();
  Task<void> deleteAccountSteps();

  std::shared_ptr<BffClient> _client;
  DisconnectTunnel disconnectTunnel_;
  bool _registering = false;
  TaskScope scope_;
};

}  // namespace kivaro
