#pragma once

#include <exception>
#include <string_view>

namespace kivaro {

// The app's log, through GLib's structured logging under the domain "kivaro": shown with
// G_MESSAGES_DEBUG=kivaro (debug and info), and journald keeps it when the desktop sends it
// there. Never pass a token, an account number, an e-mail address or a code.
void logDebug(std::string_view text);
void logInfo(std::string_view text);
void logWarning(std::string_view text);

// For a failure handled by giving up on a step: `doing` names the step ("reading the stored
// server"); the failure's own description follows it, at debug level.
void logSwallowed(std::string_view doing, std::exception_ptr failure = std::current_exception());

}  // namespace kivaro
