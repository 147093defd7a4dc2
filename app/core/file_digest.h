#pragma once

#include <string>

#include "core/async/task.h"

namespace kivaro {

// The SHA-256 digest of the file at `path` as 64 lower-case hexadecimal digits, read in pieces
// on the loop. Throws GlibError when the file cannot be read.
Task<std::string> sha256OfFile(std::string path);

}  // namespace kivaro
