/*
 * Reduces what the user types for the split tunnel to plain lower-case domains and adds them to a
 * tunnel configuration. applySplitTunnel runs each given text through normalizeSplitTunnelDomain.
 * It then appends a "direct" route rule and, where a DNS server is tagged "local", a matching DNS
 * rule, with childOfType creating or type-checking the containers. Entries convert to and from
 * JSON with both keys required.
 */
#include "vpn/split_tunnel.h"

#include <algorithm>
#include <stdexcept>

namespace kivaro {

Json SplitTunnelEntry::toJson() const {
  Json j = Json::object();
  j["domain"] = domain;
  j["enabled"] = enabled;
  return j;
}

SplitTunnelEntry SplitTunnelEntry::fromJson(const Json& json) {
  if (!json.is_object()) throw std::invalid_argument("split-tunnel entry is not an object");
  auto domain = json.find("domain");
  auto enabled = json.find("enabled");
  if (domain == json.end() || !domain->is_string())
    throw std::invalid_argument("split-tunnel entry without a domain");
  if (enabled == json.end() || !enabled->is_boolean())
    throw std::invalid_argument("split-tunnel entry without an enabled flag");
  return {domain->get<std::string>(), enabled->get<bool>()};
}

namespace {

bool isSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// One or more labels of [a-z0-9_-], separated by single dots.
bool matchesDomainPattern(const std::string& s) {
  if (s.empty()) return false;
  bool labelEmpty = true;
  for (char c : s) {
    if (c == '.') {
      // A dot at the start, or right after another dot, closes an empty label, so ".a" and "a..b"
      // fail.
      if (labelEmpty) return false;
      labelEmpty = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      labelEmpty = false;
    } else {
      return false;
    }
  }
  // A trailing dot leaves the last label empty, so "a.b." fails here; normalizeSplitTunnelDomain
  // strips the outer dots before this check.
  return !labelEmpty;
}

}  // namespace

std::optional<std::string> normalizeSplitTunnelDomain(const std::string& input) {
  size_t b = 0, e = input.size();
  while (b < e && isSpace(input[b])) ++b;
  while (e > b && isSpace(input[e - 1])) --e;
  std::string s = input.substr(b, e - b);
  // Only ASCII letters change case; anything else fails the pattern anyway.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  if (auto scheme = s.find("://"); scheme != std::string::npos) s = s.substr(scheme + 3);
  if (auto cut = s.find_first_of("/?#"); cut != std::string::npos) s.resize(cut);
  // rfind takes the last "@", so "a@b@host" leaves "host".
  if (auto at = s.rfind('@'); at != std::string::npos) s = s.substr(at + 1);
  if (auto colon = s.find(':'); colon != std::string::npos) s.resize(colon);
  size_t first = s.find_first_not_of('.');
  if (first == std::string::npos) return std::nullopt;
  // Strips dots at both ends, so "..example.com." becomes "example.com"; a last non-dot exists
  // because a first one was found.
  s = s.substr(first, s.find_last_not_of('.') - first + 1);
  if (!matchesDomainPattern(s)) return std::nullopt;
  return s;
}

namespace {
// The value under `key`, inserting `fresh` first when absent; a present value of another type
// is a type error.
Json& childOfType(Json& parent, const char* key, Json fresh) {
  auto it = parent.find(key);
  // When the key is absent, `fresh` is stored and a reference to the stored value is returned, so
  // callers add to the live document.
  if (it == parent.end()) return parent[key] = std::move(fresh);
  // Types must match exactly: a "rules" object where an array is wanted throws instead of being
  // replaced.
  if (it->type() != fresh.type())
    throw Json::type_error::create(302, std::string("\"") + key + "\" has the wrong type", &*it);
  return *it;
}
}  // namespace

void applySplitTunnel(Json& config, const std::vector<std::string>& given) {
  // Whatever the caller hands in, only domains reach "domain_suffix": an empty text there
  // would match every name and send all traffic around the tunnel.
  std::vector<std::string> domains;
  for (const auto& d : given)
    if (auto normal = normalizeSplitTunnelDomain(d)) domains.push_back(std::move(*normal));
  // Because this returns before the object check, a non-object configuration with no usable domain
  // is left alone without throwing.
  if (domains.empty()) return;
  if (!config.is_object())
    throw Json::type_error::create(302, "configuration is not an object", &config);
  Json& route = childOfType(config, "route", Json::object());
  Json& rules = childOfType(route, "rules", Json::array());
  Json routeRule = Json::object();
  routeRule["domain_suffix"] = domains;
  routeRule["outbound"] = "direct";
  rules.push_back(std::move(routeRule));

  auto dns = config.find("dns");
  if (dns == config.end() || !dns->is_object()) return;
  auto servers = dns->find("servers");
  if (servers == dns->end() || !servers->is_array()) return;
  bool hasLocal = std::any_of(servers->begin(), servers->end(), [](const Json& s) {
    if (!s.is_object()) return false;
    auto tag = s.find("tag");
    return tag != s.end() && tag->is_string() && tag->get_ref<const std::string&>() == "local";
  });
  if (!hasLocal) return;
  Json& dnsRules = childOfType(*dns, "rules", Json::array());
  Json dnsRule = Json::object();
  dnsRule["domain_suffix"] = domains;
  dnsRule["server"] = "local";
  dnsRules.push_back(std::move(dnsRule));
}

}  // namespace kivaro
