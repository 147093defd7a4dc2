#pragma once

#include <glib.h>

#include <string>
#include <string_view>
#include <vector>

namespace kivaro::test {

// One record of GLib's structured log.
struct LoggedLine {
  std::string domain;
  GLogLevelFlags level;
  std::string message;
};

// Everything logged through GLib from the first call on, every domain and level (debug
// included), for the rest of the program; each record still goes on to GLib's own writer.
// GLib takes one writer per process, so every test of a program shares this one.
std::vector<LoggedLine>& capturedLog();

// The messages logged under the app's domain "kivaro".
std::vector<std::string> kivaroMessages();

// Whether the app's log holds a message containing `text`.
bool kivaroLogHas(std::string_view text);

}  // namespace kivaro::test
