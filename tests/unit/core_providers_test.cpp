/*
 * Checks Providers, the container that lazily builds the app's shared objects from AppServices,
 * along with the standalone AutoDisposeProvider and AsyncValueProvider holders. The services are
 * fakes: a VirtualClock, an empty fake keyring, and an engine factory that counts its calls and
 * hands the newest FakeVpnEngine back to the test. Reading the session provider pulls in the BFF
 * client it uses, while a VPN engine is built only when the VPN provider is read or sign-out needs
 * one.
 */
#include <gtest/gtest.h>

#include "router.h"
#include "state/providers.h"
#include "support/fake_keyring_store.h"
#include "support/fake_vpn_engine.h"
#include "support/run_loop.h"
#include "support/virtual_clock.h"

using namespace kivaro;

namespace {
// engines counts factory calls; last, when given, receives each engine created so a test can drive
// or inspect it.
AppServices testServices(int* engines, std::shared_ptr<test::FakeVpnEngine>* last = nullptr) {
  AppServices s;
  s.clock = std::make_shared<VirtualClock>();
  s.keyring = std::make_shared<test::FakeKeyringStore>();
  s.bffBaseUrl = "http://127.0.0.1:9";  // never contacted: the keyring is empty
  s.createEngine = [engines, last] {
    ++*engines;
    auto engine = std::make_shared<test::FakeVpnEngine>();
    if (last) *last = engine;
    return engine;
  };
  s.appVersion = []() -> Task<std::string> { co_return "1.2.3 (45)"; };
  return s;
}
}  // namespace

TEST(Providers, ObjectsAreCreatedOnFirstReadAndSharedForTheRun) {
  int engines = 0;
  Providers p(testServices(&engines));
  EXPECT_FALSE(p.bffClientProvider.created());
  EXPECT_FALSE(p.sessionProvider.created());

  // Building the router reads the session, which creates the session and its client but no VPN
  // engine.
  Router router(p.sessionProvider.read());  // as the app context builds it
  EXPECT_TRUE(p.sessionProvider.created());
  EXPECT_TRUE(p.bffClientProvider.created());
  EXPECT_FALSE(p.vpnProvider.created());
  EXPECT_EQ(engines, 0);
  // Restoring from the empty keyring ends signed out, and the router follows to /welcome.
  ASSERT_TRUE(runUntil([&] { return !p.sessionProvider.read().state().loading; }));
  EXPECT_EQ(router.state().current().path, "/welcome");

  // Repeated reads return the same object, and the first read makes exactly one engine.
  EXPECT_EQ(&p.vpnProvider.read(), &p.vpnProvider.read());
  EXPECT_EQ(engines, 1);
  // The session uses the very client that the BFF provider holds.
  EXPECT_EQ(&p.sessionProvider.read().client(), &p.bffClientProvider.read());
}

TEST(Providers, SignOutWithoutATunnelControllerCreatesNoneButForgetsTheConfiguration) {
  int engines = 0;
  std::shared_ptr<test::FakeVpnEngine> engine;
  Providers p(testServices(&engines, &engine));
  // Sign-out creates one engine only to forget the stored configuration; it does not build the
  // tunnel controller or stop anything.
  runUntilDone(p.sessionProvider.read().signOut());
  EXPECT_FALSE(p.vpnProvider.created());
  // A configuration an earlier run left behind holds the going account's credentials.
  ASSERT_EQ(engines, 1);
  EXPECT_EQ(engine->forgets, 1);
  EXPECT_EQ(engine->stops, 0);
}

TEST(Providers, SignOutStopsTheTunnelAndForgetsTheConfiguration) {
  int engines = 0;
  std::shared_ptr<test::FakeVpnEngine> engine;
  Providers p(testServices(&engines, &engine));
  auto& vpn = p.vpnProvider.read();
  // The fake engine reports a connection that the controller picks up through the loop, hence the
  // wait below.
  engine->emit({VpnStage::connected, "198.51.100.4", {}});
  ASSERT_TRUE(runUntil([&] { return vpn.state().stage == VpnStage::connected; }));
  runUntilDone(p.sessionProvider.read().signOut());
  EXPECT_EQ(engine->stops, 1);
  EXPECT_EQ(engine->forgets, 1);
}

TEST(Providers, AutoDisposeHolderRefetchesAfterTheLastWatcherLeaves) {
  int builds = 0;
  // Each build increments builds, so the value tells which build a watcher got.
  AutoDisposeProvider<int> devices([&] { return std::make_shared<int>(++builds); });
  auto a = devices.watch();
  auto b = devices.watch();
  EXPECT_EQ(a, b);
  a.reset();
  b.reset();
  // Dropping both handles releases the object, so the next watch builds again and sees 2.
  EXPECT_FALSE(devices.alive());
  EXPECT_EQ(*devices.watch(), 2);
}

TEST(Providers, VersionTextIsAbsentWhileLoadingAndWhenItFails) {
  int engines = 0;
  Providers p(testServices(&engines));
  std::optional<std::string> seen;
  auto sub = p.appVersionProvider.observe([&](const std::optional<std::string>& v) { seen = v; });
  ASSERT_TRUE(runUntil([&] { return seen.has_value(); }));
  EXPECT_EQ(p.appVersionProvider.value(), "1.2.3 (45)");

  AsyncValueProvider<std::string> failing(
      []() -> Task<std::string> { throw std::runtime_error("no package info"); });
  int calls = 0;
  // A failing load leaves value empty and never calls the observer.
  auto sub2 = failing.observe([&](const std::optional<std::string>&) { ++calls; });
  // Runs the loop for 20 ms with a condition that never holds, only to let the failure settle.
  runUntil([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_FALSE(failing.value());
  EXPECT_EQ(calls, 0);
}
