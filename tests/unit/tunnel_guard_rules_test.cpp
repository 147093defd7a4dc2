#include <gtest/gtest.h>

#include "vpn/guard_rules.h"

using namespace kivaro;

// A document without "route" grows by one member while its tunnel inbound is being read: the
// interface's name must survive that (it was read through a pointer the growth left dangling).
TEST(GuardRules, MarksSingBoxsPacketsAndNamesTheInterfaceWithOrWithoutARoute) {
  struct Case {
    const char* what;
    const char* config;
    const char* interface;
  };
  const Case cases[] = {
      {"no route, no name", R"({"inbounds":[{"type":"tun"}],"outbounds":[]})", "kivaro0"},
      {"no route, a name", R"({"inbounds":[{"type":"tun","interface_name":"tun7"}]})", "tun7"},
      {"a route", R"({"inbounds":[{"type":"tun","interface_name":"tun7"}],"route":{"rules":[]}})",
       "tun7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json config = Json::parse(c.config);
    GuardRules rules = guardRulesFor(config, false);
    EXPECT_EQ(rules.interface, c.interface);
    EXPECT_EQ(rules.mark, kTunnelMark);
    EXPECT_FALSE(rules.allowLan);
    EXPECT_EQ(config["route"]["default_mark"], kTunnelMark);
    EXPECT_EQ(config["inbounds"][0]["interface_name"], c.interface);
  }
}
