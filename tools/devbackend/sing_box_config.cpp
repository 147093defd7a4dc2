/*
 * Holds the fixed table of proxy locations, lists them as JSON and builds a full sing-box
 * configuration for one device at one location. The configuration routes all traffic through a tun
 * inbound to a shadowsocks outbound, and optionally rejects a fixed list of ad domains.
 */
#include "sing_box_config.h"

namespace devbackend {

// Built once and never changed, so pointers from findLocation stay valid for the whole run.
const std::vector<Location>& locations() {
  static const std::vector<Location> all = {
      {"de-fra", "DE", "Frankfurt", {"shadowsocks"}, "203.0.113.10", 8388},
      {"nl-ams", "NL", "Amsterdam", {"shadowsocks"}, "203.0.113.20", 8388},
      {"us-nyc", "US", "New York", {"shadowsocks"}, "203.0.113.30", 8388},
      {"jp-tyo", "JP", "Tokyo", {"shadowsocks"}, "203.0.113.40", 8443},
      {"sg-sin", "SG", "Singapore", {"shadowsocks"}, "203.0.113.50", 8443},
  };
  return all;
}

// Linear search by id; an unknown id gives nullptr.
const Location* findLocation(const std::string& id) {
  for (const Location& l : locations())
    if (l.id == id) return &l;
  return nullptr;
}

// Address and port are left out here; they appear only in singBoxConfig's outbound.
Json locationJson(const Location& l) {
  return {{"id", l.id}, {"country", l.country}, {"city", l.city}, {"protocols", l.protocols}};
}

namespace {

const std::vector<std::string> kAdDomains = {
    "doubleclick.net", "googlesyndication.com", "adservice.google.com", "ads.yahoo.com",
    "adnxs.com",       "taboola.com",           "outbrain.com"};

}  // namespace

// The document follows sing-box 1.11's format: legacy DNS server addresses (still read up to
// 1.13), rule actions instead of the removed special outbounds, and a tun "address" list.
Json singBoxConfig(const Location& at, const std::string& key, bool adblock) {
  // With adblock, the ad domains are rejected both when they are resolved and when they are
  // routed.
  Json dnsRules = Json::array();
  if (adblock) dnsRules.push_back({{"domain_suffix", kAdDomains}, {"action", "reject"}});

  // Rules are tried in order: sniffing comes first so later rules can see domain names, DNS is
  // taken over, private addresses go direct, and anything unmatched falls through to the "proxy"
  // final.
  Json routeRules = Json::array();
  routeRules.push_back({{"action", "sniff"}});
  routeRules.push_back({{"protocol", "dns"}, {"action", "hijack-dns"}});
  routeRules.push_back({{"ip_is_private", true}, {"outbound", "direct"}});
  if (adblock) routeRules.push_back({{"domain_suffix", kAdDomains}, {"action", "reject"}});

  Json config = Json::object();
  config["log"] = {{"level", "info"}, {"timestamp", true}};
  config["dns"] = {
      {"servers",
       Json::array({{{"tag", "remote"}, {"address", "tls://1.1.1.1"}, {"detour", "proxy"}},
                    {{"tag", "local"}, {"address", "local"}}})},
      {"rules", dnsRules},
      {"final", "remote"},
      {"strategy", "prefer_ipv4"}};
  config["inbounds"] = Json::array({{{"type", "tun"},
                                     {"tag", "tun-in"},
                                     {"interface_name", "kivaro0"},
                                     {"address", {"172.19.0.1/30", "fdfe:dcba:9876::1/126"}},
                                     {"mtu", 1500},
                                     {"auto_route", true},
                                     {"strict_route", true},
                                     {"stack", "system"}}});
  // The "proxy" and "direct" tags are the names the route rules, the final and the remote DNS
  // server's detour refer to.
  config["outbounds"] = Json::array({{{"type", "shadowsocks"},
                                      {"tag", "proxy"},
                                      {"server", at.address},
                                      {"server_port", at.port},
                                      {"method", "2022-blake3-aes-128-gcm"},
                                      {"password", key}},
                                     {{"type", "direct"}, {"tag", "direct"}}});
  config["route"] = {{"rules", routeRules}, {"final", "proxy"}, {"auto_detect_interface", true}};
  return config;
}

}  // namespace devbackend
