#include "vpn/guard_rules.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kivaro {

namespace {

constexpr const char* kDefaultInterface = "kivaro0";

// What the kernel takes as an interface name and the guard accepts: no spaces, no slashes, no
// names that look like paths.
bool usableInterfaceName(const std::string& name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  });
}

}  // namespace

GuardRules guardRulesFor(Json& config, bool allowLan) {
  if (!config.is_object()) throw std::invalid_argument("the configuration is not an object");
  Json* tun = nullptr;
  if (auto inbounds = config.find("inbounds"); inbounds != config.end() && inbounds->is_array()) {
    for (auto& inbound : *inbounds) {
      if (inbound.is_object() && inbound.value("type", Json()) == "tun") {
        tun = &inbound;
        break;
      }
    }
  }
  if (!tun) throw std::invalid_argument("the configuration has no tunnel interface");
  auto name = tun->find("interface_name");
  if (name == tun->end()) {
    (*tun)["interface_name"] = kDefaultInterface;
    name = tun->find("interface_name");
  }
  if (!name->is_string() || !usableInterfaceName(name->get<std::string>()))
    throw std::invalid_argument("the configuration names no usable tunnel interface");
  // Copied out now: adding "route" below may move the document's members (an ordered object
  // copies them when it grows), and `tun` and `name` with them.
  const std::string interface = name->get<std::string>();

  auto route = config.find("route");
  if (route == config.end()) {
    config["route"] = Json::object();
    route = config.find("route");
  }
  if (!route->is_object())
    throw std::invalid_argument("the configuration's route is not an object");
  (*route)["default_mark"] = kTunnelMark;
  return GuardRules{interface, kTunnelMark, allowLan};
}

}  // namespace kivaro
