#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vpn/guard_rules.h"

using namespace kivaro;

// sing-box's packets are marked and the tunnel's interface named, or the document refused. A
// document without "route" grows by one member while its tunnel inbound is being read: the
// interface's name must survive that.
TEST(GuardRules, MarksSingBoxAndNamesTheTunnelOrRefuses) {
  struct Case {
    const char* config;
    std::optional<std::string> interface;  // none: refused
  };
  const Case cases[] = {
      {R"({"inbounds":[{"type":"tun"}],"outbounds":[]})", "kivaro0"},
      {R"({"inbounds":[{"type":"tun","interface_name":"tun7"}]})", "tun7"},
      {R"({"inbounds":[{"type":"tun","interface_name":"wg9"}],"route":{"default_mark":7}})", "wg9"},
      {R"({"inbounds":[{"type":"mixed"},{"type":"tun"}]})", "kivaro0"},
      {R"({"inbounds":[{"type":"mixed"}]})", std::nullopt},
      {R"({"route":{}})", std::nullopt},
      {R"({"inbounds":[{"type":"tun","interface_name":"a b"}]})", std::nullopt},
      {R"({"inbounds":[{"type":"tun","interface_name":"../../etc"}]})", std::nullopt},
      {R"({"inbounds":[{"type":"tun","interface_name":"sixteen-chars-xx"}]})", std::nullopt},
      {R"({"inbounds":[{"type":"tun","interface_name":7}]})", std::nullopt},
      {R"({"inbounds":[{"type":"tun"}],"route":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    Json config = Json::parse(c.config);
    if (!c.interface) {
      EXPECT_THROW(guardRulesFor(config, true), std::invalid_argument);
      continue;
    }
    EXPECT_EQ(guardRulesFor(config, false), (GuardRules{*c.interface, kTunnelMark, false}));
    EXPECT_EQ(config["route"]["default_mark"], kTunnelMark);
    for (const auto& inbound : config["inbounds"]) {
      if (inbound["type"] == "tun") {
        EXPECT_EQ(inbound["interface_name"], *c.interface);
      }
    }
  }
}
