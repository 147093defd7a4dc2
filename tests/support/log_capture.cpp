/*
 * Collects GLib's structured log records in one process-wide list and filters them for the app's
 * domain. capturedLog installs the writer once, on its first call; keep copies each record's
 * domain and message into the list, then hands the record to GLib's default writer.
 */
#include "log_capture.h"

#include <algorithm>

namespace kivaro::test {

namespace {

GLogWriterOutput keep(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  LoggedLine line{"", level, ""};
  for (gsize i = 0; i < count; ++i) {
    const GLogField& f = fields[i];
    const auto* text = static_cast<const char*>(f.value);
    // A field length of -1 means a NUL-terminated value.
    std::string value = f.length < 0 ? std::string(text) : std::string(text, f.length);
    if (std::string_view(f.key) == "GLIB_DOMAIN") line.domain = value;
    if (std::string_view(f.key) == "MESSAGE") line.message = value;
  }
  capturedLog().push_back(std::move(line));
  return g_log_writer_default(level, fields, count, nullptr);
}

}  // namespace

std::vector<LoggedLine>& capturedLog() {
  static std::vector<LoggedLine> lines;
  // A function-local static initialises once, so the writer is installed a single time, however
  // many threads call.
  static const bool installed = [] {
    g_log_set_writer_func(keep, nullptr, nullptr);
    return true;
  }();
  (void)installed;
  return lines;
}

std::vector<std::string> kivaroMessages() {
  std::vector<std::string> messages;
  for (const auto& line : capturedLog())
    if (line.domain == "kivaro") messages.push_back(line.message);
  return messages;
}

bool kivaroLogHas(std::string_view text) {
  auto messages = kivaroMessages();
  return std::any_of(messages.begin(), messages.end(),
                     [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

}  // namespace kivaro::test
