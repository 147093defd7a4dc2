/*
 * Sends the app's messages to GLib's structured log with a fixed domain field; each public
 * function only picks the level. logSwallowed formats "<doing> failed: <description>" and logs it
 * at debug level.
 */
#include "core/log.h"

#include <glib.h>

#include <string>

#include "core/text.h"

namespace kivaro {

namespace {

void emit(GLogLevelFlags level, std::string_view text) {
  // The copy gives the NUL-terminated text that a field length of -1 requires.
  const std::string message(text);
  const GLogField fields[] = {
      {"GLIB_DOMAIN", "kivaro", -1},
      {"MESSAGE", message.c_str(), -1},
  };
  g_log_structured_array(level, fields, G_N_ELEMENTS(fields));
}

}  // namespace

void logDebug(std::string_view text) {
  emit(G_LOG_LEVEL_DEBUG, text);
}
void logInfo(std::string_view text) {
  emit(G_LOG_LEVEL_INFO, text);
}
void logWarning(std::string_view text) {
  emit(G_LOG_LEVEL_WARNING, text);
}

void logSwallowed(std::string_view doing, std::exception_ptr failure) {
  std::string text(doing);
  text += " failed: ";
  text += failure ? describeFailure(failure) : std::string("no failure recorded");
  logDebug(text);
}

}  // namespace kivaro
