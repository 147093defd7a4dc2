#pragma once

#include <cstdint>

#include "core/json.h"
#include "vpn/tunnel_guard.h"

namespace kivaro {

// The routing mark sing-box puts on its own packets, so that the block lets them reach its
// server (and the split tunnel's "direct" traffic out).
inline constexpr uint32_t kTunnelMark = 0x6b76;

// Readies a configuration for a start behind the block: marks sing-box's own packets
// ("route"."default_mark") and names the tunnel's interface where the document leaves it to
// sing-box. Returns what the block must let out. Throws std::invalid_argument when the
// document has no tunnel inbound, or names an interface no kernel would take.
GuardRules guardRulesFor(Json& config, bool allowLan);

}  // namespace kivaro
