// A running tunnel after the machine wakes up or its network changes, and the engine's waits:
// each one timer that ends at its deadline or at once when its tunnel goes.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/engine_rig.h"
#include "support/run_loop.h"
#include "support/test_network_monitor.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;
using S = VpnStage;
using E = ConnectivityEvent;

namespace {

const Json kConfig = Json::parse(R"({"log":{"level":"warn"},"outbounds":[{"type":"direct"}]})");

Millis since(WallTime a, WallTime b) {
  return std::chrono::duration_cast<Millis>(b - a);
}

// Starts the stand-in sing-box and waits for its first probe's event.
void startTunnel(EngineRig& rig) {
  rig.installFake();
  runUntilDone(rig.engine->start(kConfig));
  ASSERT_TRUE(rig.waitForEvents(3));
}

// Stops the tunnel with test time standing still until the stand-in has left at SIGTERM.
void stopTunnel(EngineRig& rig) {
  rig.clock->setHoldLimit(std::chrono::hours(24));
  TimerHandle still = rig.clock->hold();
  runUntilDone(rig.engine->stop());
}

// Ends the stand-in from outside, with test time standing still until its exit is reported.
void killTunnel(EngineRig& rig) {
  rig.clock->setHoldLimit(std::chrono::hours(24));
  TimerHandle still = rig.clock->hold();
  const size_t before = rig.events.size();
  ASSERT_EQ(::kill(rig.engine->currentPid(), SIGKILL), 0);
  ASSERT_TRUE(rig.waitForEvents(before + 1));
}

}  // namespace

TEST(EngineConnectivity, AResumeOrANetworkChangeLooksAtTheExitAtOnce) {
  struct Case {
    const char* name;
    E event;
    bool firstProbeFails;  // the change comes during the back-off, not the minute's pause
    Millis after;
  } cases[] = {
      {"resume in the minute's pause", E::resumed, false, 20s},
      {"network change in the minute's pause", E::networkChanged, false, 45s},
      {"resume in the back-off: the tunnel came back", E::resumed, true, 2s},
      {"network change in the back-off", E::networkChanged, true, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    if (c.firstProbeFails) rig.echo->push(EchoServer::text(" "));
    rig.echo->setFallback(EchoServer::text("198.51.100.20\n"));
    startTunnel(rig);
    EXPECT_EQ(rig.events[2].status.stage, c.firstProbeFails ? S::noInternet : S::connected);
    rig.idleFor(c.after);
    const WallTime firedAt = rig.clock->now();
    rig.connectivity->fire(c.event);
    ASSERT_TRUE(rig.waitForEvents(4));
    // Probed there and then, not at the end of the wait.
    EXPECT_LT(since(firedAt, rig.events[3].at), 1s);
    EXPECT_EQ(rig.events[3].status, VpnStatus(S::connected, "198.51.100.20"));
    // And the minute's pause starts over from that probe.
    ASSERT_TRUE(rig.waitForEvents(5));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(rig.events[4].at - rig.events[3].at),
              60s);
    stopTunnel(rig);
    ASSERT_TRUE(rig.waitForEvents(7));
    EXPECT_EQ(rig.stages(),
              (std::vector<S>{S::connecting, S::verifying,
                              c.firstProbeFails ? S::noInternet : S::connected, S::connected,
                              S::connected, S::disconnecting, S::disconnected}));
  }
}

TEST(EngineConnectivity, ABurstOfChangesProbesOnceEveryFewSecondsAndOnceAfterTheLast) {
  EngineRig rig;
  rig.echo->setFallback(EchoServer::text("198.51.100.20\n"));
  startTunnel(rig);
  rig.idleFor(20s);
  const size_t first = rig.events.size();
  const WallTime t0 = rig.clock->now();
  // Routes of another tunnel or a dock coming up: a change every 100 ms for 12 s.
  for (int i = 0; i < 120; ++i) {
    rig.connectivity->fire(E::networkChanged);
    rig.idleFor(100ms);
  }
  rig.idleFor(30s);
  std::vector<long> probedAt;
  for (size_t i = first; i < rig.events.size(); ++i)
    probedAt.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(rig.events[i].at - t0).count());
  // At once, then one every five seconds; the one at 15 s answers the changes up to 12 s, and
  // the minute's pause follows it.
  EXPECT_EQ(probedAt, (std::vector<long>{0, 5, 10, 15}));
  stopTunnel(rig);
}

TEST(EngineConnectivity, ChangesWithoutARunningTunnelOrWhileItSettlesChangeNothing) {
  EngineRig rig;
  rig.installFake();
  // Nothing runs: no event, no sing-box, no probe.
  rig.connectivity->fire(E::resumed);
  rig.connectivity->fire(E::networkChanged);
  rig.idleFor(10s);
  EXPECT_TRUE(rig.events.empty());
  EXPECT_EQ(rig.echo->requests(), 0);

  // While the fresh sing-box settles: verification comes at 1.2 s as ever, with one probe.
  const WallTime t0 = rig.clock->now();
  runUntilDone(rig.engine->start(kConfig));
  rig.connectivity->fire(E::networkChanged);
  ASSERT_TRUE(rig.waitForEvents(3));
  EXPECT_EQ(since(t0, rig.events[1].at), 1200ms);
  rig.idleFor(30s);
  EXPECT_EQ(rig.events.size(), 3u);
  EXPECT_EQ(rig.echo->requests(), 1);

  // After a stop: nothing reconnects.
  stopTunnel(rig);
  ASSERT_TRUE(rig.waitForEvents(5));
  rig.connectivity->fire(E::resumed);
  rig.connectivity->fire(E::networkChanged);
  rig.idleFor(120s);
  EXPECT_EQ(rig.stages(), (std::vector<S>{S::connecting, S::verifying, S::connected,
                                          S::disconnecting, S::disconnected}));
  EXPECT_EQ(rig.echo->requests(), 1);
  EXPECT_EQ(rig.engine->currentPid(), 0);
  EXPECT_EQ(singBoxesIn(rig.stateDir()), std::vector<int>{});
}

TEST(EngineWaits, EachWaitIsOneTimerThatEndsWithItsTunnel) {
  struct Case {
    const char* name;
    bool failing;  // in the back-off rather than the minute's pause
    Millis stopAfter;
    bool exits = false;  // sing-box ends on its own instead of being stopped
  } cases[] = {
      {"in the settling delay", false, 500ms},
      {"in the minute's pause", false, 25s},
      {"in the back-off", true, 12s},
      {"exit in the minute's pause", false, 25s, true},
      {"exit in the back-off", true, 12s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    if (c.failing) rig.echo->setFallback(EchoServer::text(""));
    rig.installFake();
    const WallTime t0 = rig.clock->now();
    runUntilDone(rig.engine->start(kConfig));
    ASSERT_TRUE(rig.waitForEvents(1));
    rig.idleFor(c.stopAfter - since(t0, rig.clock->now()));
    const uint64_t before = rig.clock->scheduledTimers();
    const size_t eventsBefore = rig.events.size();
    const int probes = rig.echo->requests();
    if (c.exits)
      killTunnel(rig);
    else
      stopTunnel(rig);
    // Nothing of the watch is left waiting once the tunnel is down.
    EXPECT_EQ(rig.clock->pendingTimers(), 0u);
    EXPECT_LE(rig.clock->scheduledTimers() - before, 2u);  // the stop's own grace period
    rig.idleFor(300s);
    const size_t ending = c.exits ? 1 : 2;  // error, or disconnecting and disconnected
    ASSERT_GE(rig.events.size(), eventsBefore + ending);
    EXPECT_EQ(rig.events.size(), eventsBefore + ending);
    EXPECT_EQ(rig.stages().back(), c.exits ? S::error : S::disconnected);
    EXPECT_EQ(rig.echo->requests(), probes);
  }

  // Ten minutes of a healthy tunnel cost a handful of timers per probe (the pause, the probe's
  // own limits), not one a second.
  EngineRig rig;
  startTunnel(rig);
  const uint64_t before = rig.clock->scheduledTimers();
  const int probesBefore = rig.echo->requests();
  rig.idleFor(std::chrono::minutes(10));
  const int probes = rig.echo->requests() - probesBefore;
  EXPECT_GE(probes, 9);
  EXPECT_LE(probes, 10);
  EXPECT_LE(rig.clock->scheduledTimers() - before, uint64_t(probes) * 8);
  stopTunnel(rig);
}

// The real sources: logind's PrepareForSleep on a private bus standing in for the system bus, and
// a network monitor of the test's own.
class GioConnectivity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus = new ChildProcess({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
                           {}, {}, true);
    auto address = bus->line(10s);
    ASSERT_TRUE(address) << "no private bus";
    busAddress = *address;
    // Read when the system bus is first asked for, which nothing in this process did before.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), TRUE);
  }
  static void TearDownTestSuite() {
    delete bus;
    bus = nullptr;
  }

  // A connection to the private bus, owning `name` unless it is empty.
  static GDBusConnection* connect(const char* name) {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_TRUE(c) << (error ? error->message : "");
    if (c && name[0]) {
      GVariant* r = g_dbus_connection_call_sync(
          c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, &error);
      EXPECT_TRUE(r) << (error ? error->message : "");
      if (r) g_variant_unref(r);
    }
    if (error) g_error_free(error);
    return c;
  }

  static void prepareForSleep(GDBusConnection* from, bool sleeping) {
    g_dbus_connection_emit_signal(from, nullptr, "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "PrepareForSleep",
                                  g_variant_new("(b)", sleeping), nullptr);
    g_dbus_connection_flush_sync(from, nullptr, nullptr);
  }

  // Resumes until the listener hears one: the subscription to the bus is made asynchronously.
  static bool untilSubscribed(GDBusConnection* logind, const std::vector<E>& heard) {
    for (int i = 0; i < 100; ++i) {
      prepareForSleep(logind, false);
      if (runUntil([&] { return !heard.empty(); }, 100ms)) return true;
    }
    return false;
  }

  // Waits until whatever `senders` emitted so far has reached this process's subscribers: each
  // sends this process a marker after it. The bus keeps each sender's order, and GDBus calls
  // its subscribers in the order their signals arrived, so the markers come last.
  static bool allDelivered(std::initializer_list<GDBusConnection*> senders) {
    GDBusConnection* system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!system) return false;
    size_t marks = 0;
    const guint markers = g_dbus_connection_signal_subscribe(
        system, nullptr, "test.kivaro.Barrier", "Passed", "/test/barrier", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
            gpointer count) { ++*static_cast<size_t*>(count); },
        &marks, nullptr);
    for (GDBusConnection* from : senders) {
      g_dbus_connection_emit_signal(from, g_dbus_connection_get_unique_name(system),
                                    "/test/barrier", "test.kivaro.Barrier", "Passed", nullptr,
                                    nullptr);
      g_dbus_connection_flush_sync(from, nullptr, nullptr);
    }
    const bool passed = runUntil([&] { return marks == senders.size(); }, 10s);
    g_dbus_connection_signal_unsubscribe(system, markers);
    g_object_unref(system);
    return passed;
  }

  static ChildProcess* bus;
  static std::string busAddress;
};
ChildProcess* GioConnectivity::bus = nullptr;
std::string GioConnectivity::busAddress;

TEST_F(GioConnectivity, ResumesComeFromLogindAndChangesFromTheNetworkMonitor) {
  GNetworkMonitor* monitor = newTestNetworkMonitor();
  auto events = gioConnectivityEvents(monitor);
  std::vector<E> heard;
  auto sub = events->listen([&](E e) { heard.push_back(e); });
  GDBusConnection* logind = connect("org.freedesktop.login1");
  GDBusConnection* impostor = connect("");
  ASSERT_TRUE(logind && impostor);
  ASSERT_TRUE(untilSubscribed(logind, heard));
  ASSERT_TRUE(allDelivered({logind}));
  heard.clear();

  // Going to sleep is not a resume; only logind speaks for logind.
  prepareForSleep(logind, true);
  prepareForSleep(impostor, false);
  prepareForSleep(logind, false);
  ASSERT_TRUE(allDelivered({logind, impostor}));
  EXPECT_EQ(heard, std::vector<E>{E::resumed});

  heard.clear();
  g_signal_emit_by_name(monitor, "network-changed", TRUE);
  EXPECT_EQ(heard, std::vector<E>{E::networkChanged});

  // Gone with its owner: nothing more is heard.
  sub.reset();
  events.reset();
  heard.clear();
  g_signal_emit_by_name(monitor, "network-changed", FALSE);
  prepareForSleep(logind, false);
  ASSERT_TRUE(allDelivered({logind}));
  EXPECT_TRUE(heard.empty());
  g_object_unref(impostor);
  g_object_unref(logind);
  g_object_unref(monitor);
}

TEST_F(GioConnectivity, ARunningTunnelLooksAtItsExitWhenTheMachineWakesUp) {
  GNetworkMonitor* monitor = newTestNetworkMonitor();
  auto events = gioConnectivityEvents(monitor);
  std::vector<E> heard;
  auto sub = events->listen([&](E e) { heard.push_back(e); });
  GDBusConnection* logind = connect("org.freedesktop.login1");
  ASSERT_TRUE(logind);
  ASSERT_TRUE(untilSubscribed(logind, heard));

  EngineRig rig({}, Millis(20), {}, events);
  startTunnel(rig);
  rig.idleFor(30s);
  // Test time stands still while the signal travels through the bus.
  rig.clock->setHoldLimit(std::chrono::hours(1));
  {
    TimerHandle still = rig.clock->hold();
    const WallTime at = rig.clock->now();
    prepareForSleep(logind, true);
    prepareForSleep(logind, false);
    ASSERT_TRUE(rig.waitForEvents(4));
    EXPECT_EQ(rig.clock->now(), at);
    EXPECT_EQ(rig.events[3].status.stage, S::connected);
  }
  // A network change a while later does the same.
  rig.idleFor(10s);
  {
    TimerHandle still = rig.clock->hold();
    const WallTime at = rig.clock->now();
    g_signal_emit_by_name(monitor, "network-changed", TRUE);
    ASSERT_TRUE(rig.waitForEvents(5));
    EXPECT_EQ(rig.clock->now(), at);
  }
  stopTunnel(rig);
  ASSERT_TRUE(rig.waitForEvents(7));
  EXPECT_EQ(rig.stages(), (std::vector<S>{S::connecting, S::verifying, S::connected, S::connected,
                                          S::connected, S::disconnecting, S::disconnected}));
  g_object_unref(logind);
  g_object_unref(monitor);
}
