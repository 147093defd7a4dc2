#pragma once

#include <memory>

#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "core/observable/state_holder.h"
#include "platform/keyring_store.h"
#include "update/autostart.h"

namespace kivaro {

// What the app does when the user logs in and when it starts. Both off unless chosen.
struct StartupState {
  bool launchAtLogin = false;
  bool connectOnStart = false;
  bool operator==(const StartupState&) const = default;
};

// The two start-up preferences: kept in the keyring like the others; launching at login also
// keeps the autostart entry in step with the choice.
class StartupSettings : public StateHolder<StartupState> {
 public:
  // Starts reading the stored choices without waiting. With launching at login on, the entry is
  // written anew: an AppImage moved since the last run is started from its new place.
  StartupSettings(std::shared_ptr<KeyringStore> keyring, AutostartPlace place = {});
  ~StartupSettings() override;

  // Writes or removes the autostart entry, then stores the choice. When the entry cannot be
  // written, the choice stays off and the failure propagates.
  Task<void> setLaunchAtLogin(bool on);
  Task<void> setConnectOnStart(bool on);

  // True once the stored choices have been read, or their read has failed.
  bool loaded() const { return loaded_; }

 private:
  Task<void> load();

  std::shared_ptr<KeyringStore> keyring_;
  AutostartPlace place_;
  bool loaded_ = false;
  TaskScope scope_;
};

}  // namespace kivaro
