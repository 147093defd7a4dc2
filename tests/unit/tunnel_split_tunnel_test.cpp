/*
 * Checks how a split-tunnel domain list becomes routing rules. Each domain is normalized to a bare
 * lowercase host or rejected, and a list entry round-trips through strictly typed JSON.
 * applySplitTunnel then appends a direct route rule and, when a server tagged local exists, a DNS
 * rule. Expected documents are compared through dump(), so key order and array position are
 * checked as well as content. Wrong JSON types surface as the JSON library's type_error.
 */
#include <gtest/gtest.h>

#include "vpn/split_tunnel.h"

using namespace kivaro;

// Each input is trimmed, stripped of scheme, credentials, port, path, query and fragment,
// lowercased, and cut free of outer dots; nullopt means the entry is dropped. In the second case
// only the text after the last '@' survives, giving sub.example.com. Wildcards, inner spaces,
// empty labels and non-ASCII letters are rejected rather than repaired.
TEST(NormalizeSplitTunnelDomain, Cases) {
  struct Case {
    const char* input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"example.com", "example.com"},
      {"  HTTPS://user:pa@ss@Sub.Example.COM:8443/path?q=1#frag  ", "sub.example.com"},
      {"..example.com..", "example.com"},
      {"example.com/", "example.com"},
      {"localhost", "localhost"},
      {"my_host-1.internal", "my_host-1.internal"},
      {"host:80", "host"},
      // The first "://" wins wherever it stands, even inside a query.
      {"a.com?next=http://b.com", "b.com"},
      {"http://a.com?next=https://b.com", "a.com"},
      {"ftp://x.org#a://b", "x.org"},
      {"*.example.com", std::nullopt},
      {"exa mple.com", std::nullopt},
      {"example..com", std::nullopt},
      {"exämple.com", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"...", std::nullopt},
      {"http://", std::nullopt},
      {"user@", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalizeSplitTunnelDomain(c.input), c.expected) << "input: [" << c.input << "]";
}

// toJson writes exactly the two keys, domain then enabled. fromJson needs an object holding both
// with a string and a bool, or it throws invalid_argument; it never falls back to a default.
TEST(SplitTunnelEntry, JsonFormIsStrict) {
  SplitTunnelEntry e{"a.com", false};
  EXPECT_EQ(e.toJson().dump(), R"({"domain":"a.com","enabled":false})");
  EXPECT_EQ(SplitTunnelEntry::fromJson(e.toJson()), e);
  for (const char* bad : {R"({"domain":"a.com"})", R"({"domain":"a.com","enabled":"yes"})",
                          R"({"enabled":true})", R"({"domain":1,"enabled":true})", "[]", "null"})
    EXPECT_THROW(SplitTunnelEntry::fromJson(Json::parse(bad)), std::invalid_argument) << bad;
}

// An empty list must not add even an empty route object. Comparing dump() with a fresh parse
// checks key order too, not only equal content.
TEST(ApplySplitTunnel, EmptyListLeavesTheDocumentByteForByte) {
  auto text = R"({"z":1,"route":{"rules":[{"x":1}]},"a":[1,2]})";
  Json config = Json::parse(text);
  applySplitTunnel(config, {});
  EXPECT_EQ(config.dump(), Json::parse(text).dump());
  // Nothing that is not a domain counts: an empty suffix would match every name.
  applySplitTunnel(config, {"", " ", "..", "*"});
  EXPECT_EQ(config.dump(), Json::parse(text).dump());
}

// Entries are normalized before use. "" and "bad name" drop out, "A.com" becomes a.com and
// "b.org." loses its dot, so both rules hold the same two suffixes in input order. The DNS rule
// appears only because the sole server is tagged local.
TEST(ApplySplitTunnel, OnlyDomainsReachTheRules) {
  Json config = Json::parse(R"({"dns":{"servers":[{"tag":"local"}]}})");
  applySplitTunnel(config, {"", "A.com", "bad name", "b.org."});
  EXPECT_EQ(config["route"]["rules"][0]["domain_suffix"], Json::parse(R"(["a.com","b.org"])"));
  EXPECT_EQ(config["dns"]["rules"][0]["domain_suffix"], Json::parse(R"(["a.com","b.org"])"));
}

// In every case the new rule goes after any existing ones, and newly created keys land at the end
// of their objects. A DNS rule pointing at server local is added only when dns.servers holds an
// object whose tag is the string local.
TEST(ApplySplitTunnel, AppendsRulesAfterTheBackendsKeepingKeyOrder) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"no route at all", R"({"log":{}})",
       R"({"log":{},"route":{"rules":[{"domain_suffix":["a.com","b.org"],"outbound":"direct"}]}})"},
      {"existing rules keep their places",
       R"({"route":{"final":"proxy","rules":[{"x":1},{"y":2}]}})",
       R"({"route":{"final":"proxy","rules":[{"x":1},{"y":2},{"domain_suffix":["a.com","b.org"],"outbound":"direct"}]}})"},
      {"dns with a local server gains a rule",
       R"({"dns":{"servers":[{"tag":"remote"},{"tag":"local"}]},"route":{}})",
       R"({"dns":{"servers":[{"tag":"remote"},{"tag":"local"}],"rules":[{"domain_suffix":["a.com","b.org"],"server":"local"}]},"route":{"rules":[{"domain_suffix":["a.com","b.org"],"outbound":"direct"}]}})"},
      {"only remote: no dns rule", R"({"dns":{"servers":[{"tag":"remote"}]}})",
       R"({"dns":{"servers":[{"tag":"remote"}]},"route":{"rules":[{"domain_suffix":["a.com","b.org"],"outbound":"direct"}]}})"},
      {"dns without servers gains nothing, not even an empty list", R"({"dns":{"final":"x"}})",
       R"({"dns":{"final":"x"},"route":{"rules":[{"domain_suffix":["a.com","b.org"],"outbound":"direct"}]}})"},
      {"odd server entries are skipped; dns of the wrong type is no error",
       R"({"dns":{"servers":[3,"local",{"tag":1}]},"x":{"dns":1}})",
       R"({"dns":{"servers":[3,"local",{"tag":1}]},"x":{"dns":1},"route":{"rules":[{"domain_suffix":["a.com","b.org"],"outbound":"direct"}]}})"},
  };
  for (const auto& c : cases) {
    Json config = Json::parse(c.in);
    applySplitTunnel(config, {"a.com", "b.org"});
    EXPECT_EQ(config.dump(), Json::parse(c.out).dump()) << c.name;
  }
  // A dns value that is an array rather than an object is ignored, not an error.
  Json listDns = Json::parse(R"({"dns":[1]})");
  EXPECT_NO_THROW(applySplitTunnel(listDns, {"a.com"}));
}

// When a value on the path the rules need has the wrong type (route an array, rules an object or
// string, or the whole document an array), the library's type_error propagates instead of the
// value being replaced.
TEST(ApplySplitTunnel, WrongTypesAreTypeErrors) {
  for (const char* bad : {R"({"route":[]})", R"({"route":{"rules":{}}})",
                          R"({"dns":{"servers":[{"tag":"local"}],"rules":"x"}})", "[]"}) {
    Json config = Json::parse(bad);
    EXPECT_THROW(applySplitTunnel(config, {"a.com"}), Json::type_error) << bad;
  }
}
