/*
 * Implements the session controller. Each operation that changes the session wraps its steps in
 * owned(), which starts them at once in scope_ as a shared task, and the caller only awaits the
 * result. Every outcome reaches observers through set() on the state holder. The bootstrap loads
 * the token from the keyring and reads the account. On a 401 or 404 it tries to sign in again with
 * the stored account number before forgetting the identity. Device registration follows sign-ins
 * and refreshes; the _registering flag keeps it to one run at a time, and each run ends with a
 * refresh.
 */
#include "state/session.h"

#include "core/async/shared_task.h"
#include "core/log.h"
#include "core/text.h"

namespace kivaro {

SessionNotifier::SessionNotifier(std::shared_ptr<BffClient> client,
                                 DisconnectTunnel disconnectTunnel)
    : StateHolder(SessionState::restoring()),
      _client(std::move(client)),
      disconnectTunnel_(std::move(disconnectTunnel)) {}

std::shared_ptr<SessionNotifier> SessionNotifier::create(std::shared_ptr<BffClient> client,
                                                         DisconnectTunnel disconnectTunnel) {
  // The constructor is private, so the object is made with new rather than make_shared. The
  // bootstrap is spawned before create() returns, while the state is still restoring.
  auto self = std::shared_ptr<SessionNotifier>(
      new SessionNotifier(std::move(client), std::move(disconnectTunnel)));
  self->scope_.spawn(self->_bootstrap(), "restoring the session");
  return self;
}

template <typename T>
Task<T> SessionNotifier::owned(Task<T> work, std::string_view doing) {
  return SharedTask<T>::start(scope_, std::move(work), doing).result();
}

Task<void> SessionNotifier::retryBootstrap() {
  return owned(retrySteps(), "restoring the session again");
}

void SessionNotifier::startRetryBootstrap() {
  static_cast<void>(retryBootstrap());  // started already; nobody waits for it
}

Task<void> SessionNotifier::retrySteps() {
  set(SessionState::restoring());
  co_await _bootstrap();
}

Task<void> SessionNotifier::_bootstrap() {
  // Any failure to load the token becomes a keyring error. The typed exception carries its own
  // code, and any other failure is described from the exception.
  try {
    co_await _client->loadToken();
  } catch (const SecureStorageUnavailableException& e) {
    set(SessionState::keyringError(e.code));
    logInfo("session not restored: the keyring is unavailable (" + e.code + ")");
    co_return;
  } catch (...) {
    const std::string code = describeFailure(std::current_exception());
    set(SessionState::keyringError(code));
    logInfo("session not restored: the keyring is unavailable (" + code + ")");
    co_return;
  }
  // Without a stored token no request is made and the user is simply signed out.
  if (!_client->token()) {
    set(SessionState::signedOut());
    co_return;
  }
  // Zero means the backend did not refuse the token; only 401 and 404 count as refusals.
  int refusedStatus = 0;
  try {
    Me me = co_await _client->me();
    set(SessionState::signedIn(std::move(me), _client->accountNumber()));
    _ensureDeviceRegistered();
    co_return;
  } catch (const HttpFailure& e) {
    if (e.status() == 401 || e.status() == 404) refusedStatus = e.status();
  } catch (...) {
    logSwallowed("reading the account from the backend");
  }
  // Any other failure, such as a 500 or no network, keeps the token and signs in with no account
  // data.
  if (refusedStatus == 0) {
    set(SessionState::signedIn(std::nullopt, _client->accountNumber()));
    co_return;
  }
  // A false result means the stored number was missing or refused. If clearIdentity then fails,
  // the failure is only logged and the state still becomes signed out.
  if (co_await _renewWithStoredNumber()) co_return;
  try {
    co_await _client->clearIdentity();
  } catch (...) {
    logSwallowed("forgetting the refused session");
  }
  set(SessionState::signedOut());
}

Task<bool> SessionNotifier::_renewWithStoredNumber() {
  auto number = _client->accountNumber();
  if (!number) co_return false;
  try {
    Me me = co_await _client->loginAccount(*number);
    set(SessionState::signedIn(std::move(me), _client->accountNumber()));
    // afterLogin skips the device checks, so registration is attempted right after a fresh
    // sign-in.
    _ensureDeviceRegistered(true);
    co_return true;
  } catch (const InvalidAccountNumberException&) {
    co_return false;
  } catch (...) {
    logSwallowed("renewing the session with the stored number");
  }
  set(SessionState::signedIn(std::nullopt, number));
  co_return true;
}

Task<void> SessionNotifier::refresh() {
  return owned(refreshSteps(), "refreshing the account");
}

void SessionNotifier::startRefresh() {
  static_cast<void>(refresh());
}

Task<void> SessionNotifier::refreshSteps() {
  auto token = _client->token();
  // With no token there is nothing to read, and the task completes without error.
  if (!token) co_return;
  try {
    Me me = co_await _client->me();
    // An answer for a session that ended meanwhile (sign-out, deletion) must not revive it.
    if (_client->token() != token) co_return;
    set(state().copyWith(std::move(me), true));
    _ensureDeviceRegistered();
  } catch (...) {
    logSwallowed("refreshing the account");
  }
}

void SessionNotifier::_ensureDeviceRegistered(bool afterLogin) {
  // A refresh awaited inside registerThenRefresh comes back here while the flag is still set, and
  // returns without starting a second registration.
  if (_registering) return;
  if (!afterLogin) {
    const auto& me = state().me;
    if (!me || !me->devices) return;
    const MeDevices& devices = *me->devices;
    // Registration starts only when the record says this device is not registered.
    if (devices.thisDeviceRegistered != false) return;
    // At the limit, for example 5 of 5 devices, no registration is tried.
    if (devices.count >= devices.limit) return;
  }
  _registering = true;
  scope_.spawn(registerThenRefresh(), "registering this device");
}

Task<void> SessionNotifier::registerThenRefresh() {
  try {
    co_await _client->registerDevice();
    co_await refresh();
  } catch (...) {
    logSwallowed("registering this device");
  }
  // The flag is cleared after both steps, whether they succeeded or failed.
  _registering = false;
}

Task<AccountCreated> SessionNotifier::createAccount() {
  return owned(createAccountSteps(), "creating an account");
}

Task<AccountCreated> SessionNotifier::createAccountSteps() {
  // A failure propagates to the caller and leaves the state untouched.
  AccountCreated created = co_await _client->createAccount();
  set(SessionState::signedIn(created.me, created.accountNumber));
  _ensureDeviceRegistered(true);
  co_return created;
}

Task<void> SessionNotifier::loginWithNumber(std::string number) {
  return owned(loginSteps(std::move(number)), "signing in");
}

Task<void> SessionNotifier::loginSteps(std::string number) {
  Me me = co_await _client->loginAccount(std::move(number));
  set(SessionState::signedIn(std::move(me), _client->accountNumber()));
  _ensureDeviceRegistered(true);
}

Task<OtpStart> SessionNotifier::recoveryStart(std::string email) {
  // This is not owned: it runs in the caller's wait and changes no state.
  co_return co_await _client->recoveryStart(trim(email));
}

Task<std::string> SessionNotifier::recoverAndLogin(std::string code, std::string requestId) {
  return owned(recoverSteps(std::move(code), std::move(requestId)), "recovering the account");
}

Task<std::string> SessionNotifier::recoverSteps(std::string code, std::string requestId) {
  std::string number = co_await _client->recoveryVerify(std::move(code), std::move(requestId));
  // This calls loginSteps directly, so the sign-in runs inside the same owned task as the
  // verification.
  co_await loginSteps(number);
  co_return number;
}

Task<OtpStart> SessionNotifier::linkEmailStart(std::string email) {
  co_return co_await _client->linkEmailStart(trim(email));
}

Task<void> SessionNotifier::linkEmailVerify(std::string code, std::string requestId) {
  return owned(linkEmailSteps(std::move(code), std::move(requestId)),
               "linking the recovery e-mail");
}

Task<void> SessionNotifier::linkEmailSteps(std::string code, std::string requestId) {
  co_await _client->linkEmailVerify(std::move(code), std::move(requestId));
  co_await refresh();
}

Task<void> SessionNotifier::unlinkEmail() {
  return owned(unlinkEmailSteps(), "removing the recovery e-mail");
}

void SessionNotifier::startUnlinkEmail() {
  static_cast<void>(unlinkEmail());
}

Task<void> SessionNotifier::unlinkEmailSteps() {
  co_await _client->unlinkEmail();
  co_await refresh();
}

Task<RedeemOutcome> SessionNotifier::redeem(std::string code) {
  return owned(redeemSteps(std::move(code)), "redeeming a code");
}

Task<RedeemOutcome> SessionNotifier::redeemSteps(std::string code) {
  // The code is trimmed before sending, and the account data in the outcome replaces the one held.
  RedeemOutcome outcome = co_await _client->redeem(trim(code));
  set(state().copyWith(outcome.me));
  co_return outcome;
}

Task<FreePlanStart> SessionNotifier::startFreePlan() {
  co_return co_await _client->startFreePlan();
}

Task<void> SessionNotifier::signOut() {
  return owned(signOutSteps(), "signing out");
}

Task<void> SessionNotifier::signOutSteps() {
  // The tunnel must be down before the identity is cleared. If disconnecting fails, the exception
  // stops the steps and the user stays signed in.
  if (disconnectTunnel_) co_await disconnectTunnel_();
  co_await _client->clearIdentity();
  set(SessionState::signedOut());
}

Task<void> SessionNotifier::deleteAccount() {
  return owned(deleteAccountSteps(), "deleting the account");
}

Task<void> SessionNotifier::deleteAccountSteps() {
  if (disconnectTunnel_) co_await disconnectTunnel_();
  // If the backend deletion fails, the identity is kept and the state does not change.
  co_await _client->deleteAccount();
  co_await _client->clearIdentity();
  set(SessionState::signedOut());
}

}  // namespace kivaro
