#pragma once

#include <cstdint>

#include "core/async/clock.h"

// How long and how large one release transfer may be. However steadily a server trickles, a
// transfer ends: the full download fails at its deadline, and zsync2 is given the delta deadline
// to end itself by (and is stopped at it should it not), after which the full download follows.
namespace kivaro::release {

inline constexpr Millis kFullDownloadDeadline{30 * 60 * 1000};
inline constexpr Millis kDeltaDeadline{15 * 60 * 1000};
// A longer release is refused, by delta or in full.
inline constexpr int64_t kMaxReleaseBytes = int64_t(512) << 20;

}  // namespace kivaro::release
