#pragma once

// The kill switch as the app runs it, inside a NetnsLab: the session and tunnel controllers,
// the engine and the guard's client as the app wires them, over the local backend, with the
// block switched on. The guard and the stand-in sing-box (which makes its tunnel device and
// sends marked packets to its server) run in the lab's client namespace, where traffic is sent
// from too; the app itself stays outside, so none of its threads changes namespace.
//
//   LabApp app;
//   std::string why;
//   if (!app.make(why)) GTEST_SKIP() << why;
//   runUntilDone(app.vpn->connect());

#include <memory>
#include <string>

#include "state/session.h"
#include "state/vpn.h"
#include "support/devbackend_process.h"
#include "support/engine_rig.h"
#include "support/fake_keyring_store.h"
#include "support/guard_rig.h"
#include "support/netns_lab.h"
#include "support/temp_dir.h"
#include "vpn/linux_tunnel_guard.h"

namespace kivaro::test {

struct LabApp {
  std::unique_ptr<NetnsLab> lab;
  TempDir sessionDir, home, bundle;
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<DevBackendProcess> backend;
  std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
  Standins standins;
  std::shared_ptr<FakeKeyringStore> keyring = std::make_shared<FakeKeyringStore>();
  std::shared_ptr<LinuxVpnEngine> engine;
  std::shared_ptr<LinuxTunnelGuard> guard;
  std::shared_ptr<BffClient> client;
  std::shared_ptr<VpnNotifier> vpn;
  std::shared_ptr<SessionNotifier> session;

  // Makes the lab, starts the app and creates an account; false with `why` when this machine
  // cannot make a lab.
  bool make(std::string& why);
  // A run of the app: fresh controllers, engine and guard client over the same keyring and
  // state folder, as after a crash and a restart.
  void start();
  // The app dies at once: nothing of it runs on, nothing is cleaned up.
  void crash();
  ~LabApp();

  bool reach(VpnStage stage);
  bool tableThere() const;
  bool tunnelDeviceThere() const;
  // sing-box killed and brought back `n` times behind the block, each time once its device
  // stands; the number of restarts that completed (a failure is reported to the test).
  int restartSingBox(int n);
};

}  // namespace kivaro::test
