/*
 * Builds and drives the whole app inside a network-namespace lab for kill-switch tests. make()
 * comes first: it creates the lab, a private session bus and the local backend, writes wrapper
 * scripts that run the bundled tunnel program and the guard inside the client namespace, switches
 * the block on, starts the app and creates an account. start() and crash() can be repeated to
 * imitate a crash and restart over the same keyring and state folder, and restartSingBox
 * repeatedly kills the running tunnel process to watch how the controller reacts behind the block.
 */
#include "support/kill_switch_lab_app.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "support/run_loop.h"
#include "support/standin_runner.h"

namespace kivaro::test {

using namespace std::chrono_literals;

namespace {

// Where the local backend's servers stand in the lab (its configurations name 203.0.113.x).
constexpr const char* kServers = "ip daddr 203.0.113.0/24 udp dport { 8388, 8443 }";

// The backend's configuration with the tunnel's own addresses in a documentation range.
Json labConfig(const std::string& server) {
  // The tunnel device kvlab0 is the one tunnelDeviceThere looks for, and route.final sends
  // everything through the shadowsocks outbound at the given server on port 8388.
  return Json::parse(R"({"log":{"level":"warn"},"inbounds":[{"type":"tun","tag":"tun-in",)"
                     R"("interface_name":"kvlab0","address":["203.0.113.129/30",)"
                     R"("2001:db8:7::1/126"],"auto_route":true}],"outbounds":[{"type":)"
                     R"("shadowsocks","tag":"proxy","server":")" +
                     server +
                     R"(","server_port":8388,"password":"x"},{"type":"direct","tag":)"
                     R"("direct"}],"route":{"final":"proxy"}})");
}

}  // namespace

bool LabApp::make(std::string& why) {
  lab = NetnsLab::make(why);
  if (!lab) return false;
  bus = std::make_unique<PrivateBus>(sessionDir.path());
  if (!bus->ok()) {
    why = "dbus-daemon did not start";
    return false;
  }
  backend = std::make_unique<DevBackendProcess>();
  // The shipped programs, as the app finds them beside itself: both run in the lab.
  const std::string in = "exec ip netns exec " + lab->clientNs() + " ";
  writeScript(bundle.path() / "sing-box", in + "env FAKE_SING_BOX_TUN=1 FAKE_SING_BOX_SEND_MS=50 " +
                                              fakeSingBoxProgram().string() + " \"$@\"");
  writeScript(bundle.path() / "kivaro-guard", in + guardProgram().string() + " \"$@\"");
  // Counts, in the internet namespace, packets from the client to the servers' UDP ports 8388 and
  // 8443 under the counter "server".
  lab->count("server", kServers);
  // Set before start() so the controllers read the block as on from their first run.
  keyring->values["block_outside_tunnel"] = "1";
  start();
  // make() still returns true when these expectations fail; gtest records the failures.
  AccountCreated created = runUntilDone(session->createAccount());
  EXPECT_EQ(created.accountNumber.size(), 16u);
  EXPECT_TRUE(runUntil([&] { return !session->registering(); }));
  return true;
}

void LabApp::start() {
  // The session goes before vpn because its sign-out action calls vpn->disconnect().
  session.reset();
  vpn.reset();
  LinuxVpnEngineOptions o = appEngineOptions(clock, home, standins, backend->url() + "/ip");
  o.bundledPath = bundle.path() / "sing-box";
  for (auto& [name, value] : o.childEnvironment)
    if (name == "KIVARO_PKCHECK_EXIT") value = "0";
  engine = LinuxVpnEngine::create(o);
  LinuxTunnelGuardOptions g;
  g.clock = clock;
  // The guard client runs the guard the engine installs and looks for its socket in the engine's
  // state folder, so a later start() finds a guard an earlier run left.
  g.guardPath = engine->installedGuardPath();
  g.socketPath = engine->stateDir() / "guard.sock";
  const std::string address = bus->address();
  // Only DBUS_SESSION_BUS_ADDRESS is answered, with the private bus, so the guard client never
  // sees the machine's own session.
  g.getenv = [address](const std::string& name) -> std::optional<std::string> {
    if (name == "DBUS_SESSION_BUS_ADDRESS") return address;
    return std::nullopt;
  };
  g.childEnvironment = {{"DBUS_SESSION_BUS_ADDRESS", address},
                        {"KIVARO_GUARD_TEST_LAN", NetnsLab::kLanPrefixes}};
  g.startMode = GuardStartMode::detached;
  guard = LinuxTunnelGuard::create(g);
  client = std::make_shared<BffClient>(*clock, keyring, backend->url());
  vpn = VpnNotifier::create(*clock, engine, client, keyring, guard);
  session = SessionNotifier::create(client, [this]() -> Task<void> {
    co_await vpn->disconnect();
    engine->forgetConfig();
  });
  // Waits for the session to finish loading before the subscription answer is forced.
  runUntil([&] { return !session->state().loading; });
  backend->force("/api/subscription",
                 {{"status", 200}, {"body", labConfig("203.0.113.10")}, {"times", 1000}});
}

void LabApp::crash() {
  // No disconnect and no cleanup: the guard and tunnel processes keep running, as after a real
  // crash.
  session.reset();
  vpn.reset();
  guard.reset();
  engine.reset();
}

LabApp::~LabApp() {
  // After crash() vpn is empty and nothing is disconnected.
  if (vpn) runUntilDone(vpn->disconnect());
  // A guard a failed test left ends with the private session bus, before the lab goes.
}

bool LabApp::reach(VpnStage stage) {
  return runUntil([&] { return vpn->state().stage == stage; }, 20s);
}

bool LabApp::tableThere() const {
  return lab->inClientRun({"nft", "list", "table", "inet", "kivaro"}).exitCode == 0;
}

bool LabApp::tunnelDeviceThere() const {
  return lab->inClientRun({"ip", "link", "show", "kvlab0"}).exitCode == 0;
}

int LabApp::restartSingBox(int n) {
  for (int cycle = 0; cycle < n; ++cycle) {
    const int pid = engine->currentPid();
    // Stops early, returning the cycles completed so far, when there is no process or its device
    // does not show within ten seconds.
    if (pid <= 0 || !runUntil([&] { return tunnelDeviceThere(); }, 10s)) return cycle;
    ::kill(pid, SIGKILL);
    // (the stage, not blocked(): an attempt still connecting counts as blocked too)
    if (!reach(VpnStage::error) || !vpn->state().blocked()) return cycle;
    // The reconnect only counts once a new tunnel process is running.
    runUntilDone(vpn->reconnect());
    if (!runUntil([&] { return engine->currentPid() > 0; }, 10s)) return cycle;
  }
  return n;
}

}  // namespace kivaro::test
