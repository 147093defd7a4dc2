#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "clock.h"
#include "core/json.h"

namespace devbackend {

using kivaro::Json;

struct Device {
  std::string id;        // the backend's own id, used to revoke
  std::string deviceId;  // the installation's id, as sent in X-Device-Id
  std::string name;
  TimePoint createdAt;
  TimePoint lastSeenAt;
  std::string key;  // this device's proxy credential
};

struct FreePlan {
  bool active = false;
  TimePoint periodEnd;
  int64_t byteLimit = 0;
  int64_t bytesUsed = 0;
};

struct Account {
  std::string number;
  std::optional<TimePoint> expireAt;
  std::optional<std::string> statusOverride;  // reported as is, for odd values in tests
  bool disabled = false;
  int deviceLimit = 5;
  std::optional<std::string> email;
  std::vector<Device> devices;
  std::optional<FreePlan> freePlan;

  Device* device(const std::string& deviceId);
};

// "ACTIVE", "EXPIRED", "DISABLED", "NONE" or an override.
std::string accountStatus(const Account& a, TimePoint now);
// The plan gives access now: switched on, period running, data left.
bool freePlanGivesAccess(const FreePlan& p, TimePoint now);
bool entitled(const Account& a, TimePoint now);
// The Me record; "thisDeviceRegistered" only when the request named a device.
Json meJson(const Account& a, TimePoint now, const std::optional<std::string>& deviceId);

class Accounts {
 public:
  Account& create(TimePoint now, int trialDays);
  std::string issueToken(const std::string& number);
  Account* byToken(const std::string& token);
  Account* byNumber(const std::string& number);
  Account* byEmail(const std::string& email);
  // Forgets the account and every token that named it.
  void remove(const std::string& number);
  const std::map<std::string, Account>& all() const { return accounts_; }
  std::vector<std::string> tokensOf(const std::string& number) const;

  Json toJson() const;
  // Throws std::exception on a document that is not one of ours.
  void load(const Json& doc);

 private:
  std::map<std::string, Account> accounts_;
  std::unordered_map<std::string, std::string> tokens_;  // token -> account number
};

}  // namespace devbackend
