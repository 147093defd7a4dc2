// Prints figures for the tunnel controller:
//   1. connect() until sing-box is launched, with the elevation already granted and the local
//      backend on loopback (median of N cycles, default 200);
//   2. applySplitTunnel on a ~1 MB configuration with 1,000 domains.
// Usage: bench_tunnel [cycles]. Needs root for setcap on the installed copy.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "state/vpn.h"
#include "support/devbackend_process.h"
#include "support/engine_rig.h"
#include "support/fake_keyring_store.h"
#include "support/run_loop.h"

using namespace kivaro;
using Clock_ = std::chrono::steady_clock;

namespace {

// Takes a copy so sorting leaves the caller's samples as they are; for an even count it picks the
// upper middle, e.g. index 2 of 4, and 0 when there are no samples.
double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The index is p*n truncated and clamped to the last element: n=200, p=0.9 gives index 180; n=5
// gives 4; p=1 would give n without the clamp.
double percentileMs(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void benchConnect(int cycles) {
  test::DevBackendProcess backend;
  auto clock = std::make_shared<SystemClock>();
  test::TempDir home;
  test::Standins standins;
  LinuxVpnEngineOptions o;
  o.clock = clock;
  // home is captured by reference, which holds because the engine lives only inside this function;
  // any other variable reads as unset.
  o.getenv = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return (home.path() / "data").string();
    if (name == "HOME") return home.str();
    return std::nullopt;
  };
  o.childEnvironment = standins.environment();
  o.pkexecPath = standins.pkexec();
  o.childEnvironment.push_back({"KIVARO_PKEXEC", "run"});
  o.bundledPath = test::fakeSingBox();
  o.egressProbeUrl = backend.url() + "/ip";
  auto engine = LinuxVpnEngine::create(std::move(o));
  auto keyring = std::make_shared<test::FakeKeyringStore>();
  auto client = std::make_shared<BffClient>(*clock, keyring, backend.url());
  auto account = backend.createAccount();
  // The client gets the account's token and registers a device before the notifier is built on top
  // of it.
  runUntilDone(client->_setToken(account.token));
  runUntilDone(client->registerDevice());
  auto vpn = VpnNotifier::create(*clock, engine, client, keyring);
  runUntilDone(vpn->addSplitTunnelDomain("example.org"));
  // Without prepare() the connect figure cannot be taken, so the function returns with only this
  // note printed.
  if (!runUntilDone(engine->prepare())) {
    std::printf("connect: prepare could not be satisfied here (needs root for setcap)\n");
    return;
  }
  std::vector<double> samples;
  for (int i = 0; i < cycles; ++i) {
    auto t0 = Clock_::now();
    vpn->startConnect();
    // Timing stops as soon as a pid appears or an error is set; if neither happens before runUntil
    // gives up, the loop ends and the figures cover the cycles done so far.
    if (!runUntil([&] { return engine->currentPid() != 0 || vpn->state().error; })) break;
    if (vpn->state().error) {
      std::printf("connect failed: %s\n", vpn->state().error->code().c_str());
      return;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(Clock_::now() - t0).count());
    // Each cycle waits for the disconnected stage so that the next startConnect begins from the
    // same state.
    runUntilDone(vpn->disconnect());
    runUntil([&] { return vpn->state().stage == VpnStage::disconnected; });
  }
  std::printf("connect() -> sing-box launched: %zu cycles, median %.2f ms, p90 %.2f ms\n",
              samples.size(), medianMs(samples), percentileMs(samples, 0.9));
}

void benchSplitTunnel() {
  Json config = Json::parse(R"({"log":{"level":"warn"},"dns":{"servers":[{"tag":"remote"},
      {"tag":"local"}],"rules":[]},"outbounds":[{"type":"direct","tag":"direct"}],
      "route":{"rules":[]}})");
  // Adds rules until the serialized form reaches 1,000,000 bytes, re-serializing on each pass;
  // each rule has one suffix and one of seven outbounds, proxy-0 to proxy-6.
  for (int i = 0; config.dump().size() < 1'000'000; ++i) {
    Json rule = Json::object();
    rule["domain_suffix"] = Json::array({"site" + std::to_string(i) + ".example.com"});
    rule["outbound"] = "proxy-" + std::to_string(i % 7);
    config["route"]["rules"].push_back(rule);
  }
  std::vector<std::string> domains;
  for (int i = 0; i < 1000; ++i) domains.push_back("bypass" + std::to_string(i) + ".example.net");
  std::vector<double> samples;
  for (int i = 0; i < 50; ++i) {
    // Each run works on a fresh copy, so every run sees the same unmodified configuration; the
    // copy is made before t0 and is not timed.
    Json copy = config;
    auto t0 = Clock_::now();
    applySplitTunnel(copy, domains);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock_::now() - t0).count());
  }
  std::printf("applySplitTunnel: %.2f MB configuration, 1000 domains, median %.3f ms\n",
              double(config.dump().size()) / 1e6, medianMs(samples));
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = argc > 1 ? std::atoi(argv[1]) : 200;
  // The split-tunnel figure comes first because it needs no engine; benchConnect can return early
  // when it is not run as root.
  benchSplitTunnel();
  benchConnect(cycles);
  return 0;
}
