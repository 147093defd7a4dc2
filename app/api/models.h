#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/json.h"

namespace kivaro {

// A backend answer that does not fit its record. The text names the key and what was expected,
// never the value (an answer may carry a token).
class ParseError : public std::runtime_error {
 public:
  explicit ParseError(const std::string& what) : std::runtime_error(what) {}
};

enum class SubscriptionStatus { active, expired, disabled, none, unknown };

SubscriptionStatus subscriptionStatusFromText(std::string_view text);

// ISO 8601 date-time; a text without a zone designator is local time. Instants beyond the
// range of WallTime (about the years 1678–2262) are saturated to its ends rather than wrapped.
std::optional<WallTime> parseIso8601(std::string_view text);

struct MeDevices {
  int count = 0;
  int limit = 5;
  std::optional<bool> thisDeviceRegistered;

  static MeDevices fromJson(const Json& j);
};

struct MeFreePlan {
  bool active = false;
  WallTime periodEnd{};  // the epoch when the backend gave none
  int64_t byteLimit = 0;
  int64_t bytesUsed = 0;

  // The period is over: the plan can be claimed again.
  bool renewable(WallTime now = std::chrono::system_clock::now()) const { return now > periodEnd; }
  // The period still runs but the plan gives no access (its data is used up).
  bool exhausted(WallTime now = std::chrono::system_clock::now()) const {
    return !active && !(now > periodEnd);
  }

  static MeFreePlan fromJson(const Json& j);
};

struct Me {
  SubscriptionStatus status = SubscriptionStatus::unknown;
  std::optional<WallTime> expireAt;
  bool hasRecoveryEmail = false;
  std::optional<MeDevices> devices;
  std::optional<MeFreePlan> freePlan;

  // Whether the account may connect.
  bool entitled() const {
    return status == SubscriptionStatus::active || (freePlan && freePlan->active);
  }

  static Me fromJson(const Json& j);
};

struct OtpStart {
  std::string requestId;
  int resendAfterSec = 60;

  static OtpStart fromJson(const Json& j);
};

struct FreePlanStart {
  // An absolute http, https or tg URI: it is handed to the desktop's URL opener.
  std::string link;

  static FreePlanStart fromJson(const Json& j);
};

struct DeviceInfo {
  std::string id;
  std::string name;
  WallTime createdAt{};
  WallTime lastSeenAt{};
  bool thisDevice = false;

  static DeviceInfo fromJson(const Json& j);
};

struct DevicesResponse {
  std::vector<DeviceInfo> devices;
  int limit = 5;

  static DevicesResponse fromJson(const Json& j);
};

struct ServerInfo {
  std::string id;
  std::string country;
  std::string city;
  std::vector<std::string> protocols;

  // The country's flag as two regional indicator symbols, or a globe for anything but two
  // upper-case letters A–Z.
  std::string flagEmoji() const;
  // The form in which the chosen server is stored; fromJson reads it back.
  Json toJson() const;

  static ServerInfo fromJson(const Json& j);
};

struct AppUpdateInfo {
  std::string version;
  int64_t buildNumber = 0;
  std::string apkPath;
  std::optional<std::string> zsyncPath;
  std::string sha256;  // lower case
  int64_t minSupportedBuild = 1;

  static AppUpdateInfo fromJson(const Json& j);
};

// Reads "servers" of the server list answer: every element must be an object.
std::vector<ServerInfo> serverListFromJson(const Json& j);

}  // namespace kivaro
