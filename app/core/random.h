#pragma once

#include <cstddef>
#include <string>

namespace kivaro {

// `bytes` bytes from getrandom(2) as 2 × `bytes` lower-case hexadecimal digits: for names and
// identifiers nobody may guess. Throws std::system_error when the kernel gives none.
std::string randomHex(std::size_t bytes);

}  // namespace kivaro
