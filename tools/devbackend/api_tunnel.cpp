/*
 * Serves the server list and the per-device tunnel configuration. Both need a known token and a
 * registered device. The configuration also needs entitlement, a known location and available
 * nodes, and it embeds the device's own key.
 */
#include "api.h"
#include "sing_box_config.h"

namespace devbackend {
namespace {

// Both the list and the configuration belong to registered devices only.
Device& requireDevice(Account& a, const Request& r) {
  auto id = r.header("x-device-id");
  // A missing header and an unknown id both answer 409.
  Device* d = id ? a.device(*id) : nullptr;
  if (!d) fail(409, "device_not_registered");
  return *d;
}

}  // namespace

Response servers(Backend& b, const Request& r) {
  Account& a = requireAccount(b, r);
  requireDevice(a, r);
  Json list = Json::array();
  for (const Location& l : locations()) list.push_back(locationJson(l));
  return jsonResponse(200, {{"servers", list}});
}

Response subscription(Backend& b, const Request& r) {
  Account& a = requireAccount(b, r);
  Device& d = requireDevice(a, r);
  if (a.disabled) fail(403, "account_disabled");
  if (!entitled(a, b.clock.now())) fail(403, "subscription_inactive");

  // With no location given, the first entry of locations() is used.
  const Location* at = &locations().front();
  if (auto id = r.param("location")) {
    at = findLocation(*id);
    if (!at) fail(400, "unknown_location");
  }
  auto adblock = r.param("adblock");
  // Checked after the location lookup, so an unknown location answers 400 even while the nodes are
  // down.
  if (!b.nodesAvailable || b.locationsDown.count(at->id)) fail(503, "no_nodes_available");
  // Only the exact value "1" turns ad blocking on.
  return jsonResponse(200, singBoxConfig(*at, d.key, adblock == "1"));
}

}  // namespace devbackend
