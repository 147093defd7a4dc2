#pragma once

#include <cstdint>
#include <string>

namespace kivaro {

// A byte count as a short text in binary units: "512 B", "2 KB", "15 MB", "1.5 GB", "12 GB".
// Halves round away from zero; negative counts are shown in bytes ("-5 B").
std::string formatBytes(std::int64_t bytes);

}  // namespace kivaro
