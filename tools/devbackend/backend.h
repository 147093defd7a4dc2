#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "accounts.h"
#include "clock.h"
#include "http.h"
#include "otp.h"
#include "prepaid.h"
#include "rate_limit.h"
#include "releases.h"

namespace devbackend {

struct Options {
  int port = 8787;
  std::optional<std::filesystem::path> stateFile;
  std::optional<std::filesystem::path> releasesDir;
  int trialDays = 7;  // new accounts start with this much paid time; 0: status "NONE"
};

struct FreePlanClaim {
  std::string account;
  bool used = false;
};

// Everything the service knows. One instance per process, touched only on the main loop.
struct Backend {
  explicit Backend(const Options& o) : options(o), releases(o.releasesDir) {}

  Options options;
  std::string origin;  // "http://127.0.0.1:PORT", known once listening
  Clock clock;
  Accounts accounts;
  Otp otp;
  Prepaid prepaid;
  RateLimiter limiter;
  Releases releases;
  std::map<std::string, FreePlanClaim> claims;
  bool nodesAvailable = true;
  std::set<std::string> locationsDown;
  bool freePlanAvailable = true;

  // Reads --state when it exists; throws when it is not a state file of ours.
  void loadState();
  // Writes --state whole and replaces it, so a crash never leaves half a file.
  void saveState() const;
};

// The service's own paths (/api/..., /ip, /releases/..., /free-plan/claim/...).
Response handleService(Backend& b, const Request& r);

}  // namespace devbackend
