// Which service origin a run uses: the build's, or a local backend's from KIVARO_API_ORIGIN.
#include <gtest/gtest.h>

#include <map>

#include "core/service_origin.h"

using namespace kivaro;

namespace {

Environment withOrigin(std::optional<std::string> value) {
  return [value](std::string_view name) -> std::optional<std::string> {
    return name == "KIVARO_API_ORIGIN" ? value : std::nullopt;
  };
}

constexpr std::string_view kLocal = "http://127.0.0.1:8787";
constexpr std::string_view kLocalProbe = "http://127.0.0.1:8787/ip";

}  // namespace

TEST(ServiceOriginTest, ALocalBuildTakesOnlyALoopbackOriginFromTheEnvironment) {
  struct Case {
    std::optional<std::string> variable;
    std::string origin;  // the one used; the build's when the variable is ignored
  };
  const std::string build(kLocal);
  for (const Case& c : std::vector<Case>{
           {std::nullopt, build},
           {"http://127.0.0.1:40123", "http://127.0.0.1:40123"},
           {"http://localhost:5000", "http://localhost:5000"},
           {"http://[::1]:5000", "http://[::1]:5000"},
           {"http://127.0.0.1", "http://127.0.0.1"},
           {"http://127.0.0.1:65535", "http://127.0.0.1:65535"},
           // Ignored: not loopback, not plain http, not only an origin, no such port.
           {"", build},
           {"https://127.0.0.1:5000", build},
           {"http://10.0.0.2:8787", build},
           {"http://api.kivarovpn.example", build},
           {"http://127.0.0.1.evil.example:80", build},
           {"http://localhost@evil.example", build},
           {"http://localhost:80@evil.example", build},
           {"http://127.0.0.2:8787", build},
           {"http://127.0.0.1:8787/api", build},
           {"http://127.0.0.1:8787/", build},
           {" http://127.0.0.1:5000", build},
           {"http://127.0.0.1:0", build},
           {"http://127.0.0.1:65536", build},
           {"http://127.0.0.1:", build},
       }) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    ServiceOrigin used = resolveServiceOrigin(kLocal, kLocalProbe, false, withOrigin(c.variable));
    EXPECT_EQ(used.origin, c.origin);
    // The probe lives on the local backend, so it moves with it.
    EXPECT_EQ(used.egressProbeUrl, c.origin + "/ip");
  }
}

TEST(ServiceOriginTest, BuildsForTheRealServiceIgnoreTheVariable) {
  auto local = withOrigin("http://127.0.0.1:40123");
  // A release build, and any build whose own origin is not loopback.
  for (auto [origin, release] :
       std::vector<std::pair<std::string_view, bool>>{{"https://api.kivarovpn.example", true},
                                                      {"https://api.kivarovpn.example", false},
                                                      {kLocal, true}}) {
    ServiceOrigin used = resolveServiceOrigin(origin, "https://ip.example/json", release, local);
    EXPECT_EQ(used.origin, origin);
    EXPECT_EQ(used.egressProbeUrl, "https://ip.example/json");
  }
}

TEST(ServiceOriginTest, OnlyAProbeOnTheBuildsOriginMovesWithIt) {
  auto local = withOrigin("http://localhost:5000");
  std::map<std::string, std::string> probes{
      {"https://ip.example/json", "https://ip.example/json"},
      {"http://127.0.0.1:8787/ip", "http://localhost:5000/ip"},
      {"http://127.0.0.1:8787", "http://localhost:5000"},
      {"http://127.0.0.1:87870/ip", "http://127.0.0.1:87870/ip"},
  };
  for (const auto& [probe, used] : probes)
    EXPECT_EQ(resolveServiceOrigin(kLocal, probe, false, local).egressProbeUrl, used) << probe;
}
