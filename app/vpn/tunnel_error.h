#pragma once

#include <cstdint>
#include <string>

namespace kivaro {

// Why the last connection attempt failed, as the tunnel controller tells the screens.
struct TunnelError {
  enum class Kind {
    noNodesAvailable,
    deviceLimitReached,
    throttled,
    // The administrator step failed for another reason than the user cancelling it.
    elevationFailed,
    // The block on traffic outside the tunnel could not be set up, or its guard went away:
    // `text` says why.
    guardFailed,
    // Anything else: `text` describes it.
    failure,
  };

  Kind kind = Kind::failure;
  int64_t seconds = 0;  // throttled: when to try again
  std::string text;     // failure: what went wrong

  static TunnelError noNodesAvailable() { return {Kind::noNodesAvailable, 0, {}}; }
  static TunnelError deviceLimitReached() { return {Kind::deviceLimitReached, 0, {}}; }
  static TunnelError throttled(int64_t seconds) { return {Kind::throttled, seconds, {}}; }
  static TunnelError elevationFailed() { return {Kind::elevationFailed, 0, {}}; }
  static TunnelError guardFailed(std::string text) {
    return {Kind::guardFailed, 0, std::move(text)};
  }
  static TunnelError failure(std::string text) { return {Kind::failure, 0, std::move(text)}; }

  // "no_nodes_available", "device_limit_reached", "throttled:{seconds}", "elevation_failed",
  // "guard_failed", or the failure's text.
  std::string code() const {
    switch (kind) {
      case Kind::noNodesAvailable:
        return "no_nodes_available";
      case Kind::deviceLimitReached:
        return "device_limit_reached";
      case Kind::throttled:
        return "throttled:" + std::to_string(seconds);
      case Kind::elevationFailed:
        return "elevation_failed";
      case Kind::guardFailed:
        return "guard_failed";
      case Kind::failure:
        break;
    }
    return text;
  }

  bool operator==(const TunnelError&) const = default;
};

}  // namespace kivaro
