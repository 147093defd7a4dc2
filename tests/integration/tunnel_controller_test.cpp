/*
 * Drives the tunnel controller through a fake engine, a scripted HTTP backend and an in-memory
 * keyring. It checks stage changes, the subscription query and the configuration handed to the
 * engine, error codes, and how disconnect or the controller's destruction ends an attempt. It also
 * covers split-tunnel list editing and the preferences restored from the keyring. Each test builds
 * a fresh Rig and may preset keyring values, server answers or engine switches before start(). It
 * then drives the controller with runUntilDone or polls with runUntil. Configuration checks
 * compare what the engine was started with against kConfig, so rules appended for split tunnelling
 * show up as the last route and DNS rules.
 */
#include <gtest/gtest.h>

#include "core/async/task_scope.h"
#include "state/vpn.h"
#include "support/fake_keyring_store.h"
#include "support/fake_vpn_engine.h"
#include "support/run_loop.h"
#include "support/scripted_server.h"

using namespace kivaro;
using test::ScriptedServer;

namespace {

// The subscription body served by default. It has route rules and DNS servers tagged remote and
// local, but no dns.rules, so anything the controller appends is easy to spot. Its serialised form
// is also the expected engine input whenever nothing is appended.
const char* kConfig =
    R"({"log":{"level":"warn"},"dns":{"servers":[{"tag":"remote"},{"tag":"local"}]},)"
    R"("outbounds":[{"type":"direct","tag":"direct"}],"route":{"rules":[{"x":1}]}})";

// A controller over a fake engine, a scripted backend and an in-memory keyring.
struct Rig {
  ScriptedServer server;
  SystemClock clock;
  // Tests fill this store before start(), so the controller sees their values from its first read.
  std::shared_ptr<test::FakeKeyringStore> keyring = std::make_shared<test::FakeKeyringStore>();
  std::shared_ptr<test::FakeVpnEngine> engine = std::make_shared<test::FakeVpnEngine>();
  std::shared_ptr<BffClient> client;
  std::shared_ptr<VpnNotifier> vpn;

  // Seeds a device id in the keyring and a 200 answer carrying kConfig for the subscription path.
  // Tests register the path again to change that answer.
  Rig() {
    keyring->values["kivaro_device_id"] = "0f8e3b1a-1111-4222-8333-444455556666";
    server.on("/api/subscription", ScriptedServer::json(200, kConfig));
  }
  // Order matters: the token is stored in the client before the controller is created over it. The
  // controller is only created here, so every preset on keyring, server and engine is already in
  // place.
  void start() {
    client = std::make_shared<BffClient>(clock, keyring, server.origin());
    runUntilDone(client->_setToken("tok"));
    vpn = VpnNotifier::create(clock, engine, client, keyring);
  }
  VpnStage stage() const { return vpn->state().stage; }
  // Polls for up to ten seconds and returns false on timeout, so callers can assert on the result.
  bool reach(VpnStage s) {
    return runUntil([&] { return vpn->state().stage == s; }, std::chrono::seconds(10));
  }
  // Scans from newest to oldest so the latest subscription request wins. The string "(none)" marks
  // that no such request was made, while std::nullopt means one was made without any query.
  std::optional<std::string> subscriptionQuery() const {
    for (auto it = server.requests().rbegin(); it != server.requests().rend(); ++it)
      if (it->path == "/api/subscription") return it->query;
    return "(none)";
  }
};

}  // namespace

// A sing-box an earlier run left is ended as the controller starts, and the stage says so.
TEST(TunnelController, StartingEndsWhatAnEarlierRunLeftAndShowsItGoing) {
  Rig rig;
  // The fake engine reports a leftover process, so the controller has something to end as it
  // starts.
  rig.engine->leftover = true;
  std::vector<VpnStage> seen;
  rig.start();
  // Collects stages from here on. The expected disconnecting-then-disconnected pair shows the
  // startup cleanup is reported to listeners.
  auto sub = rig.vpn->listen([&](const VpnUiState& s) { seen.push_back(s.stage); });
  ASSERT_TRUE(runUntil([&] { return seen.size() >= 2; }));
  // Exactly one leftover check per controller start.
  EXPECT_EQ(rig.engine->leftoverChecks, 1);
  EXPECT_EQ(seen, (std::vector{VpnStage::disconnecting, VpnStage::disconnected}));
}

TEST(TunnelController, ConnectsWithThePlainConfigurationWhenNothingIsChosen) {
  Rig rig;
  rig.start();
  // With split tunnelling off, the domain added next must not touch the configuration, which then
  // reaches the engine exactly as served.
  runUntilDone(rig.vpn->setSplitTunnelEnabled(false));
  runUntilDone(rig.vpn->addSplitTunnelDomain("a.com"));
  runUntilDone(rig.vpn->connect());
  ASSERT_TRUE(rig.reach(VpnStage::connected));
  // No server chosen and adblock off, so the request carries no query string at all.
  EXPECT_EQ(rig.subscriptionQuery(), std::nullopt) << "no \"?\" at all";
  ASSERT_EQ(rig.engine->started.size(), 1u);
  EXPECT_EQ(rig.engine->started[0].dump(), Json::parse(kConfig).dump());
  EXPECT_EQ(rig.vpn->state().egressIp, "198.51.100.4");
}

TEST(TunnelController, SendsLocationAndAdblockAndAppendsEnabledDomains) {
  Rig rig;
  rig.start();
  // Three domains are added and one is switched off. New domains go to the front of the list, as
  // SplitTunnelListOperations shows, so the enabled ones read a.com then b.org.
  runUntilDone(rig.vpn->selectServer(ServerInfo{"de-fra", "DE", "Frankfurt", {"vless"}}));
  runUntilDone(rig.vpn->setAdblock(true));
  runUntilDone(rig.vpn->addSplitTunnelDomain("b.org"));
  runUntilDone(rig.vpn->addSplitTunnelDomain("off.net"));
  runUntilDone(rig.vpn->setSplitTunnelDomain("off.net", false));
  runUntilDone(rig.vpn->addSplitTunnelDomain("a.com"));
  runUntilDone(rig.vpn->connect());
  ASSERT_TRUE(rig.reach(VpnStage::connected));
  // The location is the chosen server's id, and adblock is sent as 1.
  EXPECT_EQ(rig.subscriptionQuery(), "location=de-fra&adblock=1");
  const Json& config = rig.engine->started.at(0);
  // Enabled domains become a single domain_suffix rule to the direct outbound, appended after the
  // served rules. A matching DNS rule sends them to the server tagged local.
  EXPECT_EQ(config["route"]["rules"].back().dump(),
            R"({"domain_suffix":["a.com","b.org"],"outbound":"direct"})");
  EXPECT_EQ(config["dns"]["rules"].back().dump(),
            R"({"domain_suffix":["a.com","b.org"],"server":"local"})");
}

TEST(TunnelController, MasterSwitchOnButEveryEntryOffPassesTheConfigurationUnchanged) {
  Rig rig;
  rig.start();
  runUntilDone(rig.vpn->addSplitTunnelDomain("a.com"));
  // The master switch is on by default, yet with no entry enabled nothing is appended, not even an
  // empty rule.
  runUntilDone(rig.vpn->setSplitTunnelDomain("a.com", false));
  runUntilDone(rig.vpn->connect());
  ASSERT_TRUE(rig.reach(VpnStage::connected));
  EXPECT_EQ(rig.engine->started.at(0).dump(), Json::parse(kConfig).dump());
}

TEST(TunnelController, FailuresBecomeErrorCodes) {
  // Each case scripts the subscription answer and, optionally, the devices answer, plus the
  // expected error code. An empty code only requires the message to mention route.
  struct Case {
    const char* name;
    std::string subscriptionPath, devicesPath;
    ScriptedServer::Answer subscription, devices;
    std::string error;
  };
  // A 503 maps to no_nodes_available. A 409 triggers device registration, whose answer decides the
  // code: 409 with error limit, 429 with retryAfterSec 42, or 201 followed by another 409 on the
  // subscription. A route that is an array cannot take the appended rule.
  const Case cases[] = {
      {"no nodes",
       "/api/subscription",
       "",
       ScriptedServer::json(503, "{}"),
       {},
       "no_nodes_available"},
      {"device limit", "/api/subscription", "/api/devices", ScriptedServer::json(409, "{}"),
       ScriptedServer::json(409, R"({"error":"limit"})"), "device_limit_reached"},
      {"throttled registration", "/api/subscription", "/api/devices",
       ScriptedServer::json(409, "{}"), ScriptedServer::json(429, R"({"retryAfterSec":42})"),
       "throttled:42"},
      {"still not registered after registering", "/api/subscription", "/api/devices",
       ScriptedServer::json(409, "{}"), ScriptedServer::json(201, "{}"),
       "DeviceNotRegisteredException"},
      {"malformed configuration for the split tunnel",
       "/api/subscription",
       "",
       ScriptedServer::json(200, R"({"route":[]})"),
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.server.on(c.subscriptionPath, c.subscription);
    // An empty devicesPath leaves the devices endpoint unscripted.
    if (!c.devicesPath.empty()) rig.server.on(c.devicesPath, c.devices);
    rig.start();
    // A domain is added so the split-tunnel rewrite runs; the malformed-route case depends on it.
    runUntilDone(rig.vpn->addSplitTunnelDomain("a.com"));
    // connect() returns with the error already in state, so the stage is read without polling.
    runUntilDone(rig.vpn->connect());
    EXPECT_EQ(rig.stage(), VpnStage::error);
    ASSERT_TRUE(rig.vpn->state().error);
    const std::string code = rig.vpn->state().error->code();
    if (c.error.empty())
      EXPECT_NE(code.find("route"), std::string::npos) << code;
    else
      EXPECT_EQ(code, c.error);
    // No failing attempt may reach the engine.
    EXPECT_TRUE(rig.engine->started.empty());

    // From the error stage, disconnect ends in disconnected with the error cleared.
    runUntilDone(rig.vpn->disconnect());
    ASSERT_TRUE(rig.reach(VpnStage::disconnected));
    EXPECT_FALSE(rig.vpn->state().error);
  }
}

TEST(TunnelController, DeclinedPromptReturnsToDisconnectedWithoutError) {
  Rig rig;
  // The permission prompt is declined: connect ends quietly in disconnected with no error
  // recorded.
  rig.engine->prepareAnswer = false;
  rig.start();
  runUntilDone(rig.vpn->connect());
  EXPECT_EQ(rig.stage(), VpnStage::disconnected);
  EXPECT_FALSE(rig.vpn->state().error);
  EXPECT_TRUE(rig.engine->started.empty());

  rig.engine->prepareAnswer = true;
  // A prepare failure with a message surfaces as a generic failure carrying that message.
  rig.engine->prepareFailure = "sing-box missing from the bundle";
  runUntilDone(rig.vpn->connect());
  EXPECT_EQ(rig.vpn->state().error, TunnelError::failure("sing-box missing from the bundle"));

  // Any other failure of the administrator step is said, unlike a dismissed prompt.
  rig.engine->prepareFailure.reset();
  rig.engine->elevationFailure = "the administrator step exited with 127";
  runUntilDone(rig.vpn->connect());
  EXPECT_EQ(rig.stage(), VpnStage::error);
  // An elevation failure maps to elevationFailed whatever its message was.
  EXPECT_EQ(rig.vpn->state().error, TunnelError::elevationFailed());
  EXPECT_TRUE(rig.engine->started.empty());
}

// A caller awaiting connect(), which notes when its wait is over.
static void connectNotingTheEnd(VpnNotifier& vpn, bool& ended) {
  // Spawned detached so the test can act while connect() is pending. vpn and ended are taken by
  // reference, so callers poll for ended before the Rig goes.
  spawn(
      [](VpnNotifier& vpn, bool& ended) -> Task<void> {
        co_await vpn.connect();
        ended = true;
      }(vpn, ended),
      "connecting");
}

TEST(TunnelController, DisconnectWhileWaitingEndsTheAttemptBeforeAnythingStarts) {
  {
    SCOPED_TRACE("during prepare");
    Rig rig;
    // holdPrepare parks the engine's prepare step until releasePrepare is set, leaving a window
    // for disconnect.
    rig.engine->holdPrepare = true;
    rig.start();
    bool connectEnded = false;
    connectNotingTheEnd(*rig.vpn, connectEnded);
    ASSERT_TRUE(runUntil([&] { return rig.engine->prepares == 1; }));
    runUntilDone(rig.vpn->disconnect());
    // Released only after disconnect has finished, so the resumed attempt finds itself overtaken.
    rig.engine->releasePrepare.set();
    ASSERT_TRUE(rig.reach(VpnStage::disconnected));
    // The overtaken attempt has run its course without starting anything.
    ASSERT_TRUE(runUntil([&] { return connectEnded; }));
    EXPECT_TRUE(rig.engine->started.empty());
    EXPECT_EQ(rig.stage(), VpnStage::disconnected);
  }
  {
    SCOPED_TRACE("during the configuration request");
    Rig rig;
    // The subscription request stays unanswered until answerHeld, so connect waits on the network.
    rig.server.on("/api/subscription", ScriptedServer::hang());
    rig.start();
    bool connectEnded = false;
    connectNotingTheEnd(*rig.vpn, connectEnded);
    // Waits until the request is on record, that is, until the query is no longer the "(none)"
    // marker.
    ASSERT_TRUE(runUntil([&] { return rig.subscriptionQuery() != "(none)"; }));
    runUntilDone(rig.vpn->disconnect());
    ASSERT_TRUE(rig.reach(VpnStage::disconnected));
    // Since the request never got an answer, the prepare step was never reached.
    EXPECT_EQ(rig.engine->prepares, 0);
    EXPECT_TRUE(rig.engine->started.empty());
    // The late answer of the abandoned attempt changes nothing.
    rig.server.answerHeld(503);
    ASSERT_TRUE(runUntil([&] { return connectEnded; }));
    EXPECT_EQ(rig.stage(), VpnStage::disconnected);
    EXPECT_FALSE(rig.vpn->state().error);
  }
}

// A connection belongs to the controller: whoever asked for it may go, the attempt goes on;
// once the controller goes, the attempt ends with it and never resumes.
TEST(TunnelController, AConnectionOutlivesItsCallerAndEndsWithTheController) {
  {
    SCOPED_TRACE("the caller goes");
    Rig rig;
    rig.engine->holdPrepare = true;
    rig.start();
    {
      // This scope ends at the closing brace while prepare is still held.
      TaskScope caller;
      caller.spawn(rig.vpn->connect(), "connecting");
      ASSERT_TRUE(runUntil([&] { return rig.engine->prepares == 1; }));
    }
    rig.engine->releasePrepare.set();
    ASSERT_TRUE(rig.reach(VpnStage::connected));
    EXPECT_EQ(rig.engine->started.size(), 1u);
  }
  {
    SCOPED_TRACE("the controller goes");
    Rig rig;
    rig.engine->holdPrepare = true;
    rig.start();
    // Starts an attempt with no awaiting caller.
    rig.vpn->startConnect();
    ASSERT_TRUE(runUntil([&] { return rig.engine->prepares == 1; }));
    // The controller is destroyed while prepare is still held.
    rig.vpn.reset();
    // A waiter still there would be resumed right here, and go on to start sing-box.
    rig.engine->releasePrepare.set();
    EXPECT_TRUE(rig.engine->started.empty());
  }
}

TEST(TunnelController, ConnectIsIgnoredWhileUpOrBusyAndServerChoiceWaitsForTheNextConnection) {
  Rig rig;
  rig.start();
  runUntilDone(rig.vpn->connect());
  ASSERT_TRUE(rig.reach(VpnStage::connected));
  // A second connect while connected must not start or stop the engine again.
  runUntilDone(rig.vpn->connect());
  // Choosing a server while connected only records it; stops stays at zero.
  runUntilDone(rig.vpn->selectServer(ServerInfo{"us", "US", "", {}}));
  EXPECT_EQ(rig.engine->started.size(), 1u);
  EXPECT_EQ(rig.engine->stops, 0);
  EXPECT_EQ(rig.stage(), VpnStage::connected);
  EXPECT_EQ(rig.vpn->state().server->id, "us");
}

TEST(TunnelController, AProbeThatConfirmsWhatIsKnownChangesNothing) {
  Rig rig;
  rig.start();
  runUntilDone(rig.vpn->connect());
  ASSERT_TRUE(rig.reach(VpnStage::connected));
  std::vector<std::string> seen;
  auto sub = rig.vpn->listen([&](const VpnUiState& s) {
    seen.push_back(std::string(toString(s.stage)) + " " + s.egressIp.value_or("-"));
  });
  // Seven probe results with repeats. The first matches what was already known at connect, and
  // every repeat of the current stage and address is dropped, so only four notifications are
  // expected.
  for (auto [stage, ip] : std::vector<std::pair<VpnStage, std::optional<std::string>>>{
           {VpnStage::connected, "198.51.100.4"},
           {VpnStage::connected, "198.51.100.9"},
           {VpnStage::noInternet, std::nullopt},
           {VpnStage::noInternet, std::nullopt},
           {VpnStage::connected, "198.51.100.9"},
           {VpnStage::connected, "198.51.100.9"},
           {VpnStage::disconnected, std::nullopt},
       })
    rig.engine->emit({stage, ip, {}});
  ASSERT_TRUE(rig.reach(VpnStage::disconnected));
  EXPECT_EQ(seen, (std::vector<std::string>{"connected 198.51.100.9", "noInternet -",
                                            "connected 198.51.100.9", "disconnected -"}));
}

TEST(TunnelController, SplitTunnelListOperations) {
  Rig rig;
  rig.start();
  auto domains = [&] {
    std::vector<std::string> out;
    for (const auto& e : rig.vpn->state().splitTunnel)
      out.push_back(e.domain + (e.enabled ? "" : "(off)"));
    return out;
  };
  using V = std::vector<std::string>;
  // Each new domain goes to the front, so three additions read c, b, a.
  runUntilDone(rig.vpn->addSplitTunnelDomain("a.com"));
  runUntilDone(rig.vpn->addSplitTunnelDomain("b.com"));
  runUntilDone(rig.vpn->addSplitTunnelDomain("c.com"));
  EXPECT_EQ(domains(), (V{"c.com", "b.com", "a.com"}));
  runUntilDone(rig.vpn->setSplitTunnelDomain("b.com", false));
  // Re-adding an entry that is off switches it on without moving it.
  runUntilDone(rig.vpn->addSplitTunnelDomain("b.com"));
  EXPECT_EQ(domains(), (V{"c.com", "b.com", "a.com"})) << "re-adding enables in place";
  runUntilDone(rig.vpn->removeSplitTunnelDomain("b.com"));
  // Restore inserts at the given index: index 1 puts b.com back between c.com and a.com, keeping
  // it off.
  runUntilDone(rig.vpn->restoreSplitTunnelEntry({"b.com", false}, 1));
  EXPECT_EQ(domains(), (V{"c.com", "b.com(off)", "a.com"}));
  runUntilDone(rig.vpn->removeSplitTunnelDomain("c.com"));
  // An index past the end, such as 99, appends.
  runUntilDone(rig.vpn->restoreSplitTunnelEntry({"c.com", true}, 99));
  EXPECT_EQ(domains(), (V{"b.com(off)", "a.com", "c.com"}));
  // A domain already present is left as it is, including its flag, so a.com stays on.
  runUntilDone(rig.vpn->restoreSplitTunnelEntry({"a.com", false}, 0));
  EXPECT_EQ(domains(), (V{"b.com(off)", "a.com", "c.com"})) << "already there: nothing happens";
  // Every change is saved as a JSON array in list order under split_tunnel_domains.
  EXPECT_EQ(rig.keyring->values["split_tunnel_domains"],
            R"([{"domain":"b.com","enabled":false},{"domain":"a.com","enabled":true},)"
            R"({"domain":"c.com","enabled":true}])");
}

TEST(TunnelController, PreferencesSurviveARestartAndCorruptValuesAreDeleted) {
  Rig first;
  first.start();
  runUntilDone(first.vpn->selectServer(ServerInfo{"de-fra", "DE", "Frankfurt", {"vless", "ws"}}));
  runUntilDone(first.vpn->setAdblock(true));
  runUntilDone(first.vpn->setSplitTunnelEnabled(false));
  runUntilDone(first.vpn->addSplitTunnelDomain("a.com"));
  // The chosen server is saved as JSON with all its fields.
  EXPECT_EQ(first.keyring->values["selected_server"],
            R"({"id":"de-fra","country":"DE","city":"Frankfurt","protocols":["vless","ws"]})");

  Rig second;
  // A second controller over a copy of the first keyring's values stands in for a restart of the
  // app.
  second.keyring->values = first.keyring->values;
  second.start();
  // Polled, because the restored values appear after start() returns.
  ASSERT_TRUE(runUntil([&] { return second.vpn->state().server.has_value(); }));
  const auto& s = second.vpn->state();
  EXPECT_TRUE(s.adblockEnabled);
  EXPECT_FALSE(s.splitTunnelEnabled);
  ASSERT_EQ(s.splitTunnel.size(), 1u);
  EXPECT_EQ(s.server->city, "Frankfurt");

  struct Case {
    const char* domains;
    const char* server;
    bool domainsDeleted, serverDeleted;
  };
  // An entry missing enabled, a list that is not an array, or a server without an id or with a
  // numeric country counts as corrupt and is deleted. An empty array and a server holding only an
  // id are kept.
  const Case cases[] = {
      {R"([{"domain":"a.com"}])", R"({"id":"x"})", true, false},
      {"not json", "[1]", true, true},
      {R"({"domain":"a.com","enabled":true})", R"({"country":"DE"})", true, true},
      {"[]", R"({"id":"x","country":3})", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domains);
    Rig rig;
    rig.keyring->values["split_tunnel_domains"] = c.domains;
    rig.keyring->values["selected_server"] = c.server;
    // adblock_enabled set to yes does not count as on, as the expectations below show.
    rig.keyring->values["adblock_enabled"] = "yes";
    rig.keyring->values["split_tunnel_on"] = "1";
    rig.start();
    // A fixed 20 ms wait for restoring to finish, since nothing observable marks its end.
    runUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(rig.keyring->values.count("split_tunnel_domains") == 0, c.domainsDeleted);
    EXPECT_EQ(rig.keyring->values.count("selected_server") == 0, c.serverDeleted);
    EXPECT_TRUE(rig.vpn->state().splitTunnel.empty());
    EXPECT_EQ(rig.vpn->state().server.has_value(), !c.serverDeleted);
    EXPECT_FALSE(rig.vpn->state().adblockEnabled);
    EXPECT_TRUE(rig.vpn->state().splitTunnelEnabled);
    EXPECT_EQ(rig.keyring->values["adblock_enabled"], "yes") << "other values are left alone";
  }

  Rig locked;
  locked.keyring->values["adblock_enabled"] = "1";
  // A failed read of one key restores nothing, so even the valid adblock value is not applied.
  locked.keyring->failReads = {"split_tunnel_on"};
  locked.start();
  runUntil([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_FALSE(locked.vpn->state().adblockEnabled) << "a failed read restores nothing";
}

TEST(TunnelController, DomainsAreNormalisedAgainOnTheWayInAndNoneEmptyReachesTheConfiguration) {
  Rig rig;
  // Stored by an older version, or edited in the keyring by hand.
  rig.keyring->values["split_tunnel_domains"] =
      R"([{"domain":"","enabled":true},{"domain":" Example.COM/path","enabled":true},)"
      R"({"domain":"a..b","enabled":true},{"domain":"example.com","enabled":false},)"
      R"({"domain":"...","enabled":true},{"domain":"x.org","enabled":false}])";
  rig.start();
  auto domains = [&] {
    std::vector<std::string> out;
    for (const auto& e : rig.vpn->state().splitTunnel)
      out.push_back(e.domain + (e.enabled ? "" : "(off)"));
    return out;
  };
  using V = std::vector<std::string>;
  ASSERT_TRUE(runUntil([&] { return !rig.vpn->state().splitTunnel.empty(); }));
  EXPECT_EQ(domains(), (V{"example.com", "x.org(off)"}));

  // Empty, blank, wildcard, embedded-space, dots-only and scheme-without-host inputs are refused
  // by both add and restore.
  for (const char* bad : {"", "   ", "*.wild.card", "a b.com", "..", "http://"}) {
    SCOPED_TRACE(bad);
    runUntilDone(rig.vpn->addSplitTunnelDomain(bad));
    runUntilDone(rig.vpn->restoreSplitTunnelEntry({bad, true}, 0));
    EXPECT_EQ(domains(), (V{"example.com", "x.org(off)"}));
  }
  // Scheme, user info, port, path, query and fragment are stripped and the host lowercased, which
  // puts news.site at the front.
  runUntilDone(rig.vpn->addSplitTunnelDomain(" HTTPS://user@News.Site:8443/x?y#z"));
  // X.ORG normalises to the existing x.org, and re-adding switches it on in place.
  runUntilDone(rig.vpn->addSplitTunnelDomain("X.ORG"));
  // The trailing dot is dropped and the entry lands at index 1, still off.
  runUntilDone(rig.vpn->restoreSplitTunnelEntry({"Restored.NET.", false}, 1));
  EXPECT_EQ(domains(), (V{"news.site", "restored.net(off)", "example.com", "x.org"}));

  runUntilDone(rig.vpn->connect());
  ASSERT_TRUE(rig.reach(VpnStage::connected));
  // Only enabled entries reach the rule, in list order, so restored.net is absent.
  EXPECT_EQ(rig.engine->started.at(0)["route"]["rules"].back().dump(),
            R"({"domain_suffix":["news.site","example.com","x.org"],"outbound":"direct"})");
}
