#pragma once

#include <string>

#include "core/async/task.h"

namespace kivaro {

// File steps on the loop through GIO. Failures throw GlibError with GIO's message.

// The SHA-256 digest of the file's bytes as lower-case hex, read as a stream in pieces.
Task<std::string> sha256OfFile(std::string path);

// Removes the file; a file that is already gone counts as removed.
Task<void> deleteFile(std::string path);

// Creates the directory and any missing parents; an existing directory is fine.
Task<void> makeDirectories(std::string path);

// Copies `from` to `to`, replacing what is there.
Task<void> copyFile(std::string from, std::string to);

// Writes `contents` as the whole file, replacing an earlier one only once all is written.
Task<void> replaceFileContents(std::string path, std::string contents);

}  // namespace kivaro
