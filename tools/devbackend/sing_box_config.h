#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace devbackend {

using kivaro::Json;

struct Location {
  std::string id;
  std::string country;
  std::string city;
  std::vector<std::string> protocols;
  std::string address;  // the node's address (documentation range: nothing real answers)
  int port;
};

const std::vector<Location>& locations();
const Location* findLocation(const std::string& id);
Json locationJson(const Location& l);

// A complete sing-box configuration for one device at one location; `key` is the device's
// proxy credential.
Json singBoxConfig(const Location& at, const std::string& key, bool adblock);

}  // namespace devbackend
