#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace devbackend {

// Everything an attacker must not guess comes from getrandom(2).
std::string randomFrom(std::string_view alphabet, size_t length);
std::string randomDigits(size_t length);
std::string randomHex(size_t bytes);
std::string randomBase64(size_t bytes);
std::string randomToken();

}  // namespace devbackend
