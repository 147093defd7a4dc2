#pragma once

#include <optional>
#include <string>

#include "api/models.h"

namespace kivaro {

// The user's session as every screen and the navigation guard see it.
struct SessionState {
  bool loading = true;
  bool authenticated = false;
  std::optional<Me> me;
  std::optional<std::string> accountNumber;
  // Set only when the keyring was unreadable at start: its error code text.
  std::optional<std::string> storageError;

  static SessionState restoring() { return {}; }
  static SessionState signedOut() {
    return {false, false, std::nullopt, std::nullopt, std::nullopt};
  }
  static SessionState signedIn(std::optional<Me> me, std::optional<std::string> number) {
    return {false, true, std::move(me), std::move(number), std::nullopt};
  }
  static SessionState keyringError(std::string error) {
    return {false, false, std::nullopt, std::nullopt, std::move(error)};
  }

  // Keeps `loading` and `accountNumber`, clears `storageError`.
  SessionState copyWith(Me newMe, std::optional<bool> newAuthenticated = std::nullopt) const {
    return {loading, newAuthenticated.value_or(authenticated), std::move(newMe), accountNumber,
            std::nullopt};
  }
};

}  // namespace kivaro
