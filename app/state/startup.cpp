/*
 * Loads and saves the two start-up switches as "1"/"0" text in the keyring and mirrors them in the
 * observable state. The constructor spawns load() in the holder's own scope. Until load()
 * finishes, the state holds the defaults and loaded() is false. Changing launch-at-login writes or
 * removes the autostart entry before the keyring write, so a failing entry leaves the stored
 * choice as it was.
 */
#include "state/startup.h"

#include "core/log.h"

namespace kivaro {

namespace {
constexpr const char* kLaunchAtLogin = "launch_at_login";
constexpr const char* kConnectOnStart = "connect_on_start";
}  // namespace

StartupSettings::StartupSettings(std::shared_ptr<KeyringStore> keyring, AutostartPlace place)
    : StateHolder(StartupState{}), keyring_(std::move(keyring)), place_(std::move(place)) {
  scope_.spawn(load(), "reading the start-up preferences");
}

StartupSettings::~StartupSettings() = default;

Task<void> StartupSettings::load() {
  std::optional<std::string> launch, connect;
  // A failed read leaves both optionals empty, so both switches read off, and loaded_ still
  // becomes true.
  try {
    launch = co_await keyring_->read(kLaunchAtLogin);
    connect = co_await keyring_->read(kConnectOnStart);
  } catch (...) {
    logSwallowed("reading the start-up preferences");
  }
  loaded_ = true;
  StartupState next = state();
  // Only the exact text "1" turns a switch on; an absent or any other value keeps it off.
  next.launchAtLogin = launch == "1";
  next.connectOnStart = connect == "1";
  if (next.launchAtLogin) {
    try {
      writeAutostartEntry(place_);
    } catch (...) {
      logSwallowed("renewing the autostart entry");
    }
  }
  // The comparison avoids notifying observers when the stored choices equal the defaults.
  if (next != state()) set(next);
}

Task<void> StartupSettings::setLaunchAtLogin(bool on) {
  StartupState next = state();
  next.launchAtLogin = on;
  std::exception_ptr failure;
  try {
    if (on)
      writeAutostartEntry(place_);
    else
      removeAutostartEntry(place_);
  } catch (...) {
    failure = std::current_exception();
  }
  // On failure the state shows the opposite of the request, the keyring is not written, and the
  // caller receives the original exception.
  if (failure) {
    // The switch shows what the desktop will do at the next login.
    next.launchAtLogin = !on;
    set(next);
    std::rethrow_exception(failure);
  }
  set(next);
  co_await keyring_->write(kLaunchAtLogin, on ? "1" : "0");
}

Task<void> StartupSettings::setConnectOnStart(bool on) {
  StartupState next = state();
  next.connectOnStart = on;
  set(next);
  co_await keyring_->write(kConnectOnStart, on ? "1" : "0");
}

}  // namespace kivaro
