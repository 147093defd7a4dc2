// The local backend over real loopback HTTP: every path's success and every refusal status the
// client tells apart, the faults tests inject, and bad input.
#include <glib.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <regex>
#include <set>

#include "support/devbackend_process.h"
#include "support/temp_dir.h"

namespace kivaro::test {
namespace {

using Account = DevBackendProcess::Account;
using Reply = DevBackendProcess::Reply;

// Installation id sent as the device header by default by the fixture helpers below; several tests
// check that the backend's own device ids never equal it.
constexpr const char* kDevice = "0b6c1f0e-5d3a-4c2b-9e8f-1a2b3c4d5e6f";

// Hex SHA-256 of the bytes through GLib. The returned string is allocated by GLib, so it is copied
// into a std::string and then released with g_free.
std::string sha256(const std::string& data) {
  gchar* hex = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out = hex;
  g_free(hex);
  return out;
}

// Each test gets its own backend process as a member, so accounts, clocks, rate limits and forced
// answers never carry over from one test to the next.
class DevBackendTest : public ::testing::Test {
 protected:
  // With no device argument, kDevice is sent. Passing std::nullopt leaves the device out of the
  // headers, which is how tests reach the "no device id" branches.
  Reply get(const std::string& path, const Account& a,
            std::optional<std::string> device = kDevice) {
    return backend.send("GET", path, std::nullopt, DevBackendProcess::authHeaders(a, device));
  }
  Reply post(const std::string& path, const Json& body, const Account& a,
             std::optional<std::string> device = kDevice) {
    return backend.send("POST", path, body, DevBackendProcess::authHeaders(a, device));
  }
  // Unlike get and post, revocation always sends kDevice, so callers cannot pick the calling
  // device here.
  Reply del(const std::string& path, const Account& a) {
    return backend.send("DELETE", path, std::nullopt, DevBackendProcess::authHeaders(a, kDevice));
  }
  // Uses EXPECT rather than ASSERT, so a wrong status is recorded but the body is still parsed and
  // returned, and the caller's own field checks still run.
  Json me(const Account& a, std::optional<std::string> device = kDevice) {
    Reply r = get("/api/me", a, device);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  // An account whose device is registered, ready to ask for servers and configurations.
  Account ready() {
    // The device must be registered before servers or configurations are asked for, or those paths
    // answer 409 (see ServersAndConfigurationBelongToRegisteredDevicesOnly).
    Account a = backend.createAccount();
    backend.registerDevice(a, kDevice);
    return a;
  }

  // Started when the fixture is built; tests that need different start options build a second
  // process next to it.
  DevBackendProcess backend;
};

TEST_F(DevBackendTest, NewAccountsHaveDistinctNumbersAndTokensAndATrial) {
  // Raw creation is used here, rather than createAccount, so the whole reply can be checked: the
  // number, the token and the embedded "me" object.
  Reply r = backend.send("POST", "/api/account", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  Json first = r.json();
  EXPECT_TRUE(std::regex_match(first["accountNumber"].get<std::string>(), std::regex("[0-9]{16}")));
  EXPECT_GE(first["token"].get<std::string>().size(), 32u);
  EXPECT_EQ(first["me"]["status"], "ACTIVE");
  EXPECT_TRUE(first["me"]["expireAt"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(first["me"]["hasRecoveryEmail"], false);
  EXPECT_EQ(first["me"]["devices"], (Json{{"count", 0}, {"limit", 5}}));

  // A second account on the same process must get a different number and a different token from
  // the first.
  Account second = backend.createAccount();
  EXPECT_NE(second.number, first["accountNumber"]);
  EXPECT_NE(second.token, first["token"]);

  // Without the trial option the account starts with nothing.
  DevBackendProcess bare({"--trial-days", "0"});
  // A separate process started with a zero-day trial; its new account has status NONE and no
  // expireAt key at all.
  Json none = bare.send("POST", "/api/account", Json::object()).json()["me"];
  EXPECT_EQ(none["status"], "NONE");
  EXPECT_FALSE(none.contains("expireAt"));
}

TEST_F(DevBackendTest, MeJudgesThisDeviceFromTheHeaderAndOmitsItWithoutOne) {
  Account a = backend.createAccount();
  // With no device header the key is left out entirely, which is not the same as false. With an
  // unregistered id it is present and false.
  EXPECT_FALSE(me(a, std::nullopt)["devices"].contains("thisDeviceRegistered"));
  EXPECT_EQ(me(a)["devices"]["thisDeviceRegistered"], false);
  backend.registerDevice(a, kDevice);
  Json devices = me(a)["devices"];
  EXPECT_EQ(devices["thisDeviceRegistered"], true);
  EXPECT_EQ(devices["count"], 1);
  // A device that was never registered reads false even though this account now has one registered
  // device.
  EXPECT_EQ(me(a, "another-device")["devices"]["thisDeviceRegistered"], false);
}

TEST_F(DevBackendTest, AuthenticatedPathsRefuseMissingAndUnknownTokens) {
  // Every path that needs a session. Each one is tried with no Authorization header, an unknown
  // Bearer token and a non-Bearer scheme, 12 × 3 = 36 requests in all.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"GET", "/api/me"},
      {"DELETE", "/api/account"},
      {"POST", "/api/me/free-plan"},
      {"POST", "/api/devices"},
      {"GET", "/api/devices"},
      {"DELETE", "/api/devices/dev_1"},
      {"GET", "/api/servers"},
      {"GET", "/api/subscription"},
      {"POST", "/api/account/email"},
      {"DELETE", "/api/account/email"},
      {"POST", "/api/account/email/verify"},
      {"POST", "/api/redeem"},
  };
  const std::vector<DevBackendProcess::Fields> credentials = {
      {},
      {{"Authorization", "Bearer not-a-token"}},
      {{"Authorization", "Basic abc"}},
  };
  for (const auto& [method, path] : paths)
    for (const auto& headers : credentials) {
      Reply r = backend.send(
          method, path, method == "POST" ? std::optional(Json::object()) : std::nullopt, headers);
      EXPECT_EQ(r.status, 401) << method << " " << path;
      EXPECT_EQ(r.json()["error"], "unauthorized") << method << " " << path;
    }
}

TEST_F(DevBackendTest, SignInByNumberIssuesAWorkingTokenAndRefusesUnknownNumbers) {
  Account a = backend.createAccount();
  Reply r = backend.send("POST", "/api/auth/account", Json{{"accountNumber", a.number}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The new token is paired with the same number. The original token is checked afterwards to show
  // that signing in does not end earlier sessions.
  Account again{a.number, r.json()["token"]};
  EXPECT_NE(again.token, a.token);
  EXPECT_EQ(r.json()["me"]["status"], "ACTIVE");
  EXPECT_EQ(get("/api/me", again).status, 200);
  EXPECT_EQ(get("/api/me", a).status, 200) << "an earlier session stays valid";

  std::string unknown = a.number;
  // Changes only the last of the 16 digits, wrapping 9 to 0 (…7 becomes …8, …9 becomes …0). With
  // only this account created, the result belongs to nobody.
  unknown[15] = unknown[15] == '9' ? '0' : static_cast<char>(unknown[15] + 1);
  // An unknown number, one too short, one with a 17th digit and an empty string all get the same
  // 400 invalid_account_number.
  for (const std::string& number :
       {unknown, std::string("1234"), a.number + "0", std::string("")}) {
    Reply refused = backend.send("POST", "/api/auth/account", Json{{"accountNumber", number}});
    EXPECT_EQ(refused.status, 400) << number;
    EXPECT_EQ(refused.json()["error"], "invalid_account_number");
  }
}

TEST_F(DevBackendTest, DevicesRegisterListAndRevoke) {
  Account a = backend.createAccount();
  backend.registerDevice(a, kDevice);
  // Registering the same installation id twice still leaves one entry, which is why the list below
  // holds exactly two devices.
  backend.registerDevice(a, kDevice);  // the same installation again is not a new device
  backend.registerDevice(a, "second-device");

  Reply list = get("/api/devices", a);
  ASSERT_EQ(list.status, 200);
  Json devices = list.json()["devices"];
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(list.json()["limit"], 5);
  // The test relies on the list order putting kDevice, the calling device, first and second-device
  // after it.
  EXPECT_EQ(devices[0]["thisDevice"], true);
  EXPECT_EQ(devices[1]["thisDevice"], false);
  for (const Json& d : devices) {
    EXPECT_FALSE(d["name"].get<std::string>().empty());
    EXPECT_TRUE(d["createdAt"].get<std::string>().ends_with("Z"));
    EXPECT_TRUE(d["lastSeenAt"].get<std::string>().ends_with("Z"));
    EXPECT_NE(d["id"], kDevice) << "the backend id is its own, not the installation's";
  }

  std::string id = devices[1]["id"];
  // Revoking the second device answers 204 the first time and 404 once it is gone, and the list
  // then shrinks to one entry.
  EXPECT_EQ(del("/api/devices/" + id, a).status, 204);
  EXPECT_EQ(del("/api/devices/" + id, a).status, 404);
  EXPECT_EQ(get("/api/devices", a).json()["devices"].size(), 1u);

  // Another account cannot revoke this one's device.
  Account other = backend.createAccount();
  // Another account revoking a's device gets 404, the same answer as for an id that does not
  // exist.
  EXPECT_EQ(del("/api/devices/" + devices[0]["id"].get<std::string>(), other).status, 404);
}

TEST_F(DevBackendTest, DeviceRegistrationRefusals) {
  Account a = backend.createAccount();
  // A limit of one means kDevice fills the account, and the second registration is refused with
  // 409.
  backend.editAccount(a.number, {{"deviceLimit", 1}});
  backend.registerDevice(a, kDevice);
  Reply full = post("/api/devices", {{"deviceId", "second"}}, a);
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.json()["error"], "device_limit_reached");
  EXPECT_EQ(me(a)["devices"], (Json{{"count", 1}, {"limit", 1}, {"thisDeviceRegistered", true}}));

  // Disabling the account refuses registration with 403, and /api/me then reports DISABLED.
  backend.editAccount(a.number, {{"disabled", true}});
  EXPECT_EQ(post("/api/devices", {{"deviceId", "third"}}, a).status, 403);
  EXPECT_EQ(me(a)["status"], "DISABLED");

  // A limit of zero requests per 60 seconds throttles every call. The account is re-enabled after
  // the limit is set, so the 429 cannot come from the disabled state, and even re-registering
  // kDevice is refused.
  backend.setRateLimit("devices", 0, 60);
  backend.editAccount(a.number, {{"disabled", false}});
  Reply throttled = post("/api/devices", {{"deviceId", kDevice}}, a);
  EXPECT_EQ(throttled.status, 429);
  EXPECT_GE(throttled.json()["retryAfterSec"].get<int>(), 1);

  // A missing deviceId, a number, an empty string and 129 characters are each refused. The zero
  // devices limit is still in force here, so these expectations need body checks to answer 400
  // before throttling.
  for (const Json& bad : {Json::object(), Json{{"deviceId", 7}}, Json{{"deviceId", ""}},
                          Json{{"deviceId", std::string(129, 'a')}}})
    EXPECT_EQ(post("/api/devices", bad, a).status, 400) << bad.dump();
}

TEST_F(DevBackendTest, ServersAndConfigurationBelongToRegisteredDevicesOnly) {
  Account a = backend.createAccount();
  for (std::string path : {"/api/servers", "/api/subscription"}) {
    EXPECT_EQ(get(path, a).status, 409) << path;
    // The refusal is the same 409 whether the device header names an unregistered device or is
    // left out.
    EXPECT_EQ(get(path, a, std::nullopt).status, 409) << path << " without a device id";
  }
  backend.registerDevice(a, kDevice);
  Reply servers = get("/api/servers", a);
  ASSERT_EQ(servers.status, 200);
  Json list = servers.json()["servers"];
  // At least two servers are needed, because the configuration tests compare two locations. The
  // set below also requires every id to be distinct.
  ASSERT_GE(list.size(), 2u);
  std::set<std::string> ids;
  for (const Json& s : list) {
    ids.insert(s["id"].get<std::string>());
    EXPECT_TRUE(std::regex_match(s["country"].get<std::string>(), std::regex("[A-Z]{2}")));
    EXPECT_FALSE(s["city"].get<std::string>().empty());
    EXPECT_TRUE(s["protocols"].is_array());
  }
  EXPECT_EQ(ids.size(), list.size());
  EXPECT_EQ(get("/api/subscription", a).status, 200);

  // A revoked device is unregistered again.
  std::string id = get("/api/devices", a).json()["devices"][0]["id"];
  del("/api/devices/" + id, a);
  EXPECT_EQ(get("/api/subscription", a).status, 409);
}

TEST_F(DevBackendTest, ConfigurationIsACompleteSingBoxDocumentVariedByLocationAndAdblock) {
  Account a = ready();
  Reply r = get("/api/subscription", a);
  ASSERT_EQ(r.status, 200);
  Json c = r.json();
  EXPECT_TRUE(c["log"].is_object());
  std::set<std::string> dnsTags;
  // Collects the DNS server tags; both "remote" and "local" must be present.
  for (const Json& s : c["dns"]["servers"]) dnsTags.insert(s["tag"].get<std::string>());
  EXPECT_TRUE(dnsTags.count("remote") && dnsTags.count("local"));
  ASSERT_EQ(c["inbounds"].size(), 1u);
  EXPECT_EQ(c["inbounds"][0]["type"], "tun");
  std::set<std::string> outTags;
  for (const Json& o : c["outbounds"]) outTags.insert(o["tag"].get<std::string>());
  EXPECT_TRUE(outTags.count("direct") && outTags.count("proxy"));
  EXPECT_FALSE(c["route"]["rules"].empty());
  // The DNS server's detour must name an outbound that exists.
  for (const Json& s : c["dns"]["servers"]) {
    if (s.contains("detour")) {
      EXPECT_TRUE(outTags.count(s["detour"].get<std::string>()));
    }
  }

  Json servers = get("/api/servers", a).json()["servers"];
  // Two different locations must give different server addresses in the first outbound.
  Json here = get("/api/subscription?location=" + servers[0]["id"].get<std::string>(), a).json();
  Json there = get("/api/subscription?location=" + servers[1]["id"].get<std::string>(), a).json();
  EXPECT_NE(here["outbounds"][0]["server"], there["outbounds"][0]["server"]);

  // Repeats the request that gave "here", so the equality below shows the document is the same
  // each time. The adblock variant must add route rules and DNS rules.
  Json plain = get("/api/subscription?location=" + servers[0]["id"].get<std::string>(), a).json();
  Json blocking =
      get("/api/subscription?location=" + servers[0]["id"].get<std::string>() + "&adblock=1", a)
          .json();
  EXPECT_EQ(plain, here) << "the same request gives the same document";
  EXPECT_GT(blocking["route"]["rules"].size(), plain["route"]["rules"].size());
  EXPECT_GT(blocking["dns"]["rules"].size(), plain["dns"]["rules"].size());

  // Each device gets its own credential.
  backend.registerDevice(a, "second-device");
  Json other = get("/api/subscription", a, "second-device").json();
  EXPECT_NE(other["outbounds"][0]["password"], c["outbounds"][0]["password"]);
}

TEST_F(DevBackendTest, ConfigurationRefusals) {
  Account a = ready();
  // An unknown location id is refused with 400, not 503.
  EXPECT_EQ(get("/api/subscription?location=xx-nowhere", a).status, 400);

  // With no nodes at all the configuration answers 503 no_nodes_available, while the server list
  // is still served.
  backend.setNodesAvailable(false);
  Reply r = get("/api/subscription", a);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json()["error"], "no_nodes_available");
  EXPECT_EQ(get("/api/servers", a).status, 200) << "the catalogue stays readable";
  backend.setNodesAvailable(true);

  std::string first = get("/api/servers", a).json()["servers"][0]["id"];
  std::string second = get("/api/servers", a).json()["servers"][1]["id"];
  // Marks only the first location as down; the second location is still served, and the first is
  // served again once it is marked back up.
  backend.setNodesAvailable(false, first);
  EXPECT_EQ(get("/api/subscription?location=" + first, a).status, 503);
  EXPECT_EQ(get("/api/subscription?location=" + second, a).status, 200);
  backend.setNodesAvailable(true, first);
  EXPECT_EQ(get("/api/subscription?location=" + first, a).status, 200);

  // The order matters: EXPIRED alone refuses with 403, an empty free plan then restores access,
  // and the next edit marks that plan used up.
  backend.editAccount(a.number, {{"status", "EXPIRED"}});
  EXPECT_EQ(get("/api/subscription", a).status, 403);
  // A free plan that gives access is enough.
  backend.editAccount(a.number, {{"freePlan", Json::object()}});
  EXPECT_EQ(get("/api/subscription", a).status, 200);
  // 10LL << 30 is 10 GiB (10,737,418,240 bytes), which the test expects to exceed the plan's
  // limit, so access is refused again.
  backend.editAccount(a.number, {{"freePlan", {{"bytesUsed", 10LL << 30}}}});
  EXPECT_EQ(get("/api/subscription", a).status, 403);

  // DISABLED is told apart from the other refusals by its own error code.
  backend.editAccount(a.number, {{"status", "DISABLED"}});
  EXPECT_EQ(get("/api/subscription", a).json()["error"], "account_disabled");
}

TEST_F(DevBackendTest, AccountStatusFollowsTheControlPath) {
  Account a = backend.createAccount();
  struct Case {
    Json fields;
    std::string status;
  };
  // The cases run in order on one account, so each edit builds on the one before. The fifth case
  // only clears "disabled" and sets a past date, yet it reads EXPIRED. The last case sets status
  // to null, which goes back to the value derived from expireAt, still 2099 from the sixth case.
  const std::vector<Case> cases = {
      {{{"status", "EXPIRED"}}, "EXPIRED"},
      {{{"status", "ACTIVE"}}, "ACTIVE"},
      {{{"status", "NONE"}}, "NONE"},
      {{{"status", "DISABLED"}}, "DISABLED"},
      {{{"disabled", false}, {"expireAt", "2001-01-01T00:00:00Z"}}, "EXPIRED"},
      {{{"expireAt", "2099-01-01T00:00:00Z"}}, "ACTIVE"},
      {{{"status", "active"}}, "active"},  // odd values are reported as they are
      {{{"status", nullptr}}, "ACTIVE"},
  };
  for (const Case& c : cases) {
    // editAccount returns the same status that /api/me then reports, and both are checked for
    // every case.
    EXPECT_EQ(backend.editAccount(a.number, c.fields)["status"], c.status) << c.fields.dump();
    EXPECT_EQ(me(a)["status"], c.status) << c.fields.dump();
  }
  EXPECT_EQ(me(a)["expireAt"], "2099-01-01T00:00:00Z");
  // An unknown number and an unparseable date both make editAccount throw, so control-path
  // refusals show up as exceptions.
  EXPECT_THROW(backend.editAccount("0000000000000000", {{"status", "ACTIVE"}}), std::runtime_error);
  EXPECT_THROW(backend.editAccount(a.number, {{"expireAt", "soon"}}), std::runtime_error);
}

TEST_F(DevBackendTest, LinkingAnEmailWithTheMailedCode) {
  Account a = backend.createAccount();
  // The address is sent with spaces and capitals. The outbox shows it trimmed and lower-cased.
  Reply start = post("/api/account/email", {{"email", " Me@Example.com "}}, a);
  ASSERT_EQ(start.status, 200) << start.body;
  std::string requestId = start.json()["requestId"];
  EXPECT_EQ(start.json()["resendAfterSec"], 60);
  Json mail = backend.outbox().back();
  EXPECT_EQ(mail["to"], "me@example.com");
  EXPECT_EQ(mail["purpose"], "link");
  EXPECT_TRUE(std::regex_match(mail["code"].get<std::string>(), std::regex("[0-9]{6}")));
  // The code must also appear in the process output, which is where a person running the backend
  // by hand reads it.
  EXPECT_NE(backend.output().find(mail["code"].get<std::string>()), std::string::npos)
      << "codes are printed for people running it by hand";

  // Picks a code sure to differ from the mailed one. One wrong try leaves 4 attempts, so a request
  // allows 5.
  std::string wrong = mail["code"] == "000000" ? "111111" : "000000";
  Reply bad = post("/api/account/email/verify",
                   {{"requestId", requestId}, {"code", wrong}, {"accountNumber", a.number}}, a);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["attemptsLeft"], 4);

  // A null accountNumber in the body does not stop verification; the session alone ties the
  // request to the account.
  Reply ok =
      post("/api/account/email/verify",
           {{"requestId", requestId}, {"code", mail["code"]}, {"accountNumber", nullptr}}, a);
  EXPECT_EQ(ok.status, 204) << ok.body;
  EXPECT_EQ(me(a)["hasRecoveryEmail"], true);
  // A used code is gone.
  EXPECT_EQ(post("/api/account/email/verify", {{"requestId", requestId}, {"code", mail["code"]}}, a)
                .status,
            410);

  EXPECT_EQ(del("/api/account/email", a).status, 204);
  EXPECT_EQ(me(a)["hasRecoveryEmail"], false);
}

TEST_F(DevBackendTest, CodeRequestsWaitExpireAndRunOutOfAttempts) {
  Account a = backend.createAccount();
  std::string first =
      post("/api/account/email", {{"email", "a@example.com"}}, a).json()["requestId"];
  // After 20 of the 60 seconds a resend is refused, with 60 − 20 = 40 seconds left to wait.
  // Another 40 seconds makes it allowed.
  backend.advanceClock(20);
  Reply early = post("/api/account/email", {{"email", "a@example.com"}}, a);
  EXPECT_EQ(early.status, 429);
  EXPECT_EQ(early.json()["resendAfterSec"], 40);
  backend.advanceClock(40);
  Reply again = post("/api/account/email", {{"email", "a@example.com"}}, a);
  ASSERT_EQ(again.status, 200);
  std::string second = again.json()["requestId"];
  // outbox()[0] is the first code mailed in this test, because the fixture's backend starts with
  // an empty outbox. That code died when the second request replaced it.
  EXPECT_EQ(post("/api/account/email/verify",
                 {{"requestId", first}, {"code", backend.outbox()[0]["code"]}}, a)
                .status,
            410)
      << "a newer code replaces the older one";

  // Five wrong codes use the attempts up; after that even the right code is refused.
  std::string code = backend.lastCode("a@example.com");
  std::string wrong = code == "000000" ? "111111" : "000000";
  // Wrong codes count 4, 3, 2, 1, 0 attempts left. With none left, even the right code gets 429,
  // not 400.
  for (int left = 4; left >= 0; --left) {
    Reply r = post("/api/account/email/verify", {{"requestId", second}, {"code", wrong}}, a);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["attemptsLeft"], left);
  }
  EXPECT_EQ(post("/api/account/email/verify", {{"requestId", second}, {"code", code}}, a).status,
            429);

  // Codes expire.
  backend.advanceClock(60);
  std::string third =
      post("/api/account/email", {{"email", "a@example.com"}}, a).json()["requestId"];
  backend.advanceClock(601);
  EXPECT_EQ(post("/api/account/email/verify",
                 {{"requestId", third}, {"code", backend.lastCode("a@example.com")}}, a)
                .status,
            410);

  // Another account cannot use this account's request.
  backend.advanceClock(60);
  std::string fourth =
      post("/api/account/email", {{"email", "a@example.com"}}, a).json()["requestId"];
  Account other = backend.createAccount();
  EXPECT_EQ(post("/api/account/email/verify",
                 {{"requestId", fourth}, {"code", backend.lastCode("a@example.com")}}, other)
                .status,
            410);

  for (const Json& bad : {Json{{"email", "no-at-sign"}}, Json{{"email", 5}}, Json::object()})
    EXPECT_EQ(post("/api/account/email", bad, a).status, 400) << bad.dump();
}

TEST_F(DevBackendTest, RecoveryGivesTheNumberBackToWhoeverHoldsTheAddress) {
  Account a = backend.createAccount();
  std::string link =
      post("/api/account/email", {{"email", "lost@example.com"}}, a).json()["requestId"];
  // Links the address first, so recovery has an account to find. The recovery request below uses
  // different capitals and still matches.
  post("/api/account/email/verify",
       {{"requestId", link}, {"code", backend.lastCode("lost@example.com")}}, a);

  Reply start = backend.send("POST", "/api/recovery/email", Json{{"email", "LOST@example.com"}});
  ASSERT_EQ(start.status, 200);
  Json mail = backend.outbox().back();
  EXPECT_EQ(mail["purpose"], "recovery");
  Reply verified =
      backend.send("POST", "/api/recovery/verify",
                   Json{{"requestId", start.json()["requestId"]}, {"code", mail["code"]}});
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(verified.json()["accountNumber"], a.number);

  // An address nobody linked is answered alike, but no mail goes out and no code works.
  size_t sent = backend.outbox().size();
  Reply unknown = backend.send("POST", "/api/recovery/email", Json{{"email", "who@example.com"}});
  ASSERT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.json()["resendAfterSec"], 60);
  EXPECT_EQ(backend.outbox().size(), sent);
  Reply guess = backend.send("POST", "/api/recovery/verify",
                             Json{{"requestId", unknown.json()["requestId"]}, {"code", "123456"}});
  EXPECT_EQ(guess.status, 400);
  EXPECT_EQ(guess.json()["attemptsLeft"], 4);

  // The linked address was asked for moments ago, so the 60-second resend wait still applies to
  // recovery.
  EXPECT_EQ(backend.send("POST", "/api/recovery/email", Json{{"email", "lost@example.com"}}).status,
            429);
  // An unknown request id gets 410, but a non-string id is malformed input and gets 400.
  EXPECT_EQ(backend.send("POST", "/api/recovery/verify", Json{{"requestId", "nope"}, {"code", "1"}})
                .status,
            410);
  EXPECT_EQ(
      backend.send("POST", "/api/recovery/verify", Json{{"requestId", 1}, {"code", "1"}}).status,
      400);
}

TEST_F(DevBackendTest, PrepaidCodesAddMonthsOnce) {
  std::smatch m;
  std::string out = backend.output();
  // The seeded one-month code is found in the process output. It is 19 characters of capitals,
  // digits and dashes, the same shape as "AAAA-BBBB-CCCC-DDDD".
  ASSERT_TRUE(std::regex_search(out, m, std::regex("prepaid code ([A-Z0-9-]{19}) \\(1 month\\)")))
      << out;
  std::string seeded = m[1];

  Account a = backend.createAccount();
  // Redeeming one month from 31 January 2099 lands on 28 February 2099, the last day of that
  // month, since 2099 is not a leap year, and keeps the time of day.
  backend.editAccount(a.number, {{"expireAt", "2099-01-31T10:00:00Z"}});
  Reply r = post("/api/redeem", {{"code", seeded}}, a);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["months"], 1);
  EXPECT_EQ(r.json()["me"]["expireAt"], "2099-02-28T10:00:00Z");

  Reply used = post("/api/redeem", {{"code", seeded}}, a);
  EXPECT_EQ(used.status, 409);
  EXPECT_EQ(used.json()["error"], "already_used");
  // A well-formed code that was never issued is 400, while reusing a real one is 409 already_used.
  EXPECT_EQ(post("/api/redeem", {{"code", "AAAA-BBBB-CCCC-DDDD"}}, a).status, 400);
  EXPECT_EQ(post("/api/redeem", {{"code", 12}}, a).status, 400);

  // An expired account counts from today; typed codes may be lower case without dashes.
  std::string three = backend.addPrepaidCode(3);
  std::string typed;
  // Strips the dashes and lower-cases the letters, so the code reaches the backend as a person
  // might type it.
  for (char c : three)
    if (c != '-') typed += static_cast<char>(std::tolower(c));
  backend.editAccount(a.number, {{"status", "EXPIRED"}});
  Reply later = post("/api/redeem", {{"code", typed}}, a);
  ASSERT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(later.json()["months"], 3);
  EXPECT_EQ(later.json()["me"]["status"], "ACTIVE");

  backend.editAccount(a.number, {{"disabled", true}});
  // A fresh code is used for each refusal, so the 403 and the 429 cannot come from the code
  // already being used.
  EXPECT_EQ(post("/api/redeem", {{"code", backend.addPrepaidCode(1)}}, a).status, 403);
  backend.editAccount(a.number, {{"disabled", false}});
  // With a zero limit over a 30-second window, retryAfterSec is the whole 30-second window.
  backend.setRateLimit("redeem", 0, 30);
  Reply throttled = post("/api/redeem", {{"code", backend.addPrepaidCode(1)}}, a);
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(throttled.json()["retryAfterSec"], 30);
}

TEST_F(DevBackendTest, FreePlanClaimLinkTurnsThePlanOn) {
  Account a = backend.createAccount();
  backend.editAccount(a.number, {{"status", "EXPIRED"}});
  // An expired account that never claimed a plan has no freePlan key at all.
  EXPECT_FALSE(me(a).contains("freePlan"));
  Reply r = post("/api/me/free-plan", Json::object(), a);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string link = r.json()["link"];
  ASSERT_TRUE(link.starts_with(backend.url() + "/free-plan/claim/")) << link;

  // The link is absolute; removing the backend's base URL leaves the path that send expects.
  std::string path = link.substr(backend.url().size());
  Reply page = backend.send("GET", path);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html");
  Json plan = me(a)["freePlan"];
  EXPECT_EQ(plan["active"], true);
  EXPECT_GT(plan["byteLimit"].get<int64_t>(), 0);
  EXPECT_EQ(plan["bytesUsed"], 0);
  // The claim link works once; a second visit gets 410, and an unknown link gets 404.
  EXPECT_EQ(backend.send("GET", path).status, 410) << "a link is used once";
  EXPECT_EQ(backend.send("GET", "/free-plan/claim/unknown").status, 404);

  // Used up: the period runs on, the plan gives no access, and claiming again does not help.
  backend.editAccount(a.number, {{"freePlan", {{"bytesUsed", plan["byteLimit"]}}}});
  EXPECT_EQ(me(a)["freePlan"]["active"], false);
  std::string again = post("/api/me/free-plan", Json::object(), a).json()["link"];
  // A new link can still be issued, but claiming it while the used-up period runs answers 409 and
  // changes nothing.
  EXPECT_EQ(backend.send("GET", again.substr(backend.url().size())).status, 409);
  EXPECT_EQ(me(a)["freePlan"]["active"], false);

  // After the period a claim starts a new one.
  backend.advanceClock(31 * 24 * 3600);
  std::string renewed = post("/api/me/free-plan", Json::object(), a).json()["link"];
  EXPECT_EQ(backend.send("GET", renewed.substr(backend.url().size())).status, 200);
  EXPECT_EQ(me(a)["freePlan"]["active"], true);

  backend.setFreePlanAvailable(false);
  // With the free plan switched off, asking for a link answers 404. Switching it back on shows the
  // zero limit is what then causes the 429.
  EXPECT_EQ(post("/api/me/free-plan", Json::object(), a).status, 404);
  backend.setFreePlanAvailable(true);
  backend.setRateLimit("freePlan", 0, 60);
  EXPECT_EQ(post("/api/me/free-plan", Json::object(), a).status, 429);
}

TEST_F(DevBackendTest, AccountCreationAndSignInAreRateLimited) {
  // The account is created before the limits are set, so its creation does not use up the
  // account-creation allowance.
  Account a = backend.createAccount();
  // Two sign-ins per 60 seconds and one account creation per 120 seconds. The third sign-in is
  // refused with the window length both in the body and in the Retry-After header.
  backend.setRateLimit("signin", 2, 60);
  backend.setRateLimit("account", 1, 120);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(backend.send("POST", "/api/auth/account", Json{{"accountNumber", a.number}}).status,
              200);
  Reply r = backend.send("POST", "/api/auth/account", Json{{"accountNumber", a.number}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.json()["retryAfterSec"], 60);
  EXPECT_EQ(r.header("Retry-After"), "60");

  EXPECT_EQ(backend.send("POST", "/api/account", Json::object()).status, 200);
  Reply created = backend.send("POST", "/api/account", Json::object());
  EXPECT_EQ(created.status, 429);
  EXPECT_EQ(created.json()["retryAfterSec"], 120);

  // 121 seconds passes both windows, so each kind of request is allowed again.
  backend.advanceClock(121);
  EXPECT_EQ(backend.send("POST", "/api/auth/account", Json{{"accountNumber", a.number}}).status,
            200);
  EXPECT_EQ(backend.send("POST", "/api/account", Json::object()).status, 200);
}

TEST_F(DevBackendTest, DeletingTheAccountForgetsItsNumberTokensAndAddress) {
  Account a = backend.createAccount();
  std::string id =
      post("/api/account/email", {{"email", "gone@example.com"}}, a).json()["requestId"];
  post("/api/account/email/verify",
       {{"requestId", id}, {"code", backend.lastCode("gone@example.com")}}, a);
  EXPECT_EQ(del("/api/account", a).status, 204);
  EXPECT_EQ(get("/api/me", a).status, 401);
  // After deletion the old token gets 401 and the number is refused like an unknown one.
  EXPECT_EQ(backend.send("POST", "/api/auth/account", Json{{"accountNumber", a.number}}).status,
            400);
  size_t sent = backend.outbox().size();
  // Recovery for the deleted address answers 200 exactly as for an unknown address, and no mail
  // goes out.
  EXPECT_EQ(backend.send("POST", "/api/recovery/email", Json{{"email", "gone@example.com"}}).status,
            200);
  EXPECT_EQ(backend.outbox().size(), sent);
}

TEST_F(DevBackendTest, IpEchoAnswersTheCallersAddressAsText) {
  Reply r = backend.send("GET", "/ip");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/plain");
  // Requests come over loopback, so the echo is the IPv4 loopback address followed by a newline.
  EXPECT_EQ(r.body, "127.0.0.1\n");
}

TEST_F(DevBackendTest, BadInputGetsAJsonRefusalAndTheServiceCarriesOn) {
  Account a = backend.createAccount();
  // /api/account needs no session but is sent the same headers. 8 paths × 5 bodies = 40 raw
  // requests, each of which must get a JSON 400 bad_request.
  const std::vector<std::string> posts = {"/api/auth/account",
                                          "/api/account",
                                          "/api/devices",
                                          "/api/account/email",
                                          "/api/account/email/verify",
                                          "/api/recovery/email",
                                          "/api/recovery/verify",
                                          "/api/redeem"};
  // Broken syntax, an array, a bare string, truncated input, and two bytes that are not UTF-8.
  const std::vector<std::string> bodies = {"{not json", "[1,2]", "\"text\"", "{\"a\":", "\xff\xfe"};
  for (const std::string& path : posts)
    for (const std::string& body : bodies) {
      Reply r = backend.sendRaw("POST", path, body, "application/json",
                                DevBackendProcess::authHeaders(a, kDevice));
      EXPECT_EQ(r.status, 400) << path << " " << body;
      EXPECT_EQ(r.contentType, "application/json") << path;
      EXPECT_EQ(r.json()["error"], "bad_request") << path;
    }

  // 1 << 20 is 1,048,576 bytes, which is refused as too large with 413.
  Reply huge = backend.sendRaw("POST", "/api/redeem", std::string(1 << 20, 'x'), "application/json",
                               DevBackendProcess::authHeaders(a, kDevice));
  EXPECT_EQ(huge.status, 413);

  EXPECT_EQ(backend.send("GET", "/api/nothing-here").status, 404);
  EXPECT_EQ(backend.send("GET", "/").status, 404);
  // The wrong method gets 405, and the Allow header lists the one method the path takes.
  Reply wrongMethod = backend.send("PUT", "/api/me");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.header("Allow"), "GET");
  // The account still reads ACTIVE after all the bad input, showing the service carried on.
  EXPECT_EQ(me(a)["status"], "ACTIVE");
  // Bytes that are not UTF-8 do not spoil the request log.
  Json logged = backend.requests("/api/redeem");
  // The oversized request was the last one sent to /api/redeem, so it is the last entry logged for
  // that path. The two invalid bytes are logged as two U+FFFD replacement characters.
  EXPECT_EQ(logged.back()["status"], 413);
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                          [](const Json& e) { return e["body"] == "\ufffd\ufffd"; }));
}

class DevBackendReleasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The newest x86_64 build has a zsync file but no digest in the manifest. Build 41 is older,
    // and the aarch64 entry carries a digest and no minSupportedBuild.
    writeFile(dir.path() / "Kivaro-42.AppImage", payload);
    writeFile(dir.path() / "Kivaro-42.AppImage.zsync", "zsync control");
    writeFile(dir.path() / "Kivaro-41.AppImage", "older");
    writeFile(dir.path() / "Kivaro-arm.AppImage", "arm");
    writeFile(dir.path() / "releases.json",
              Json{{"releases", Json::array({
                                    {{"platform", "linux"},
                                     {"arch", "x86_64"},
                                     {"version", "1.2.0"},
                                     {"buildNumber", 42},
                                     {"file", "Kivaro-42.AppImage"},
                                     {"zsyncFile", "Kivaro-42.AppImage.zsync"},
                                     {"minSupportedBuild", 40}},
                                    {{"platform", "linux"},
                                     {"arch", "x86_64"},
                                     {"version", "1.1.0"},
                                     {"buildNumber", 41},
                                     {"file", "Kivaro-41.AppImage"}},
                                    {{"platform", "linux"},
                                     {"arch", "aarch64"},
                                     {"version", "1.0.0"},
                                     {"buildNumber", 10},
                                     {"file", "Kivaro-arm.AppImage"},
                                     {"sha256", "ABCDEF"}},
                                })}}
                  .dump());
  }

  TempDir dir;
  // 200,000 'k' characters followed by "end", 200,003 bytes in all, so a range starting at byte
  // 200000 returns exactly "end".
  std::string payload = std::string(200000, 'k') + "end";
};

TEST_F(DevBackendReleasesTest, LatestReleaseAndItsFiles) {
  DevBackendProcess backend({"--releases", dir.str()});
  // Of the two x86_64 entries, build 42 wins over 41. With no digest in the manifest, the
  // backend's digest must match one computed here from the file.
  Reply r = backend.send("GET", "/api/app/latest?platform=linux&arch=x86_64");
  ASSERT_EQ(r.status, 200) << r.body;
  Json rel = r.json();
  EXPECT_EQ(rel["version"], "1.2.0");
  EXPECT_EQ(rel["buildNumber"], 42);
  EXPECT_EQ(rel["minSupportedBuild"], 40);
  EXPECT_EQ(rel["sha256"], sha256(payload));
  Reply file = backend.send("GET", rel["apkPath"].get<std::string>());
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(sha256(file.body), rel["sha256"]);
  EXPECT_EQ(backend.send("GET", rel["zsyncPath"].get<std::string>()).body, "zsync control");

  // zsync fetches pieces by range.
  Reply piece = backend.send("GET", rel["apkPath"].get<std::string>(), std::nullopt,
                             {{"Range", "bytes=200000-"}});
  EXPECT_EQ(piece.status, 206);
  EXPECT_EQ(piece.body, "end");

  Json arm = backend.send("GET", "/api/app/latest?platform=linux&arch=aarch64").json();
  EXPECT_EQ(arm["sha256"], "ABCDEF") << "a digest from the manifest is sent as written";
  // The manifest gives no minSupportedBuild for this entry, and the reply carries 1. With no
  // zsyncFile, the zsyncPath key is left out.
  EXPECT_EQ(arm["minSupportedBuild"], 1);
  EXPECT_FALSE(arm.contains("zsyncPath"));

  // An unknown arch, or a platform with no arch, is 404. No query at all is 400.
  EXPECT_EQ(backend.send("GET", "/api/app/latest?platform=linux&arch=riscv64").status, 404);
  EXPECT_EQ(backend.send("GET", "/api/app/latest?platform=android").status, 404);
  EXPECT_EQ(backend.send("GET", "/api/app/latest").status, 400);
  // A missing file, an encoded "../", a hidden file and the bare directory must each get an answer
  // other than 200.
  for (std::string path : {"/releases/releases.json.missing", "/releases/..%2Freleases.json",
                           "/releases/.hidden", "/releases/"})
    EXPECT_NE(backend.send("GET", path).status, 200) << path;

  // A process started without --releases has nothing to offer and answers 404.
  DevBackendProcess without;
  EXPECT_EQ(without.send("GET", "/api/app/latest?platform=linux&arch=x86_64").status, 404);
}

TEST_F(DevBackendTest, ForcedAnswersAndFaults) {
  Account a = backend.createAccount();
  backend.force("/api/me", {{"status", 500}, {"body", {{"error", "boom"}}}});
  Reply forced = get("/api/me", a);
  EXPECT_EQ(forced.status, 500);
  EXPECT_EQ(forced.json()["error"], "boom");
  // A forced answer is used up by one request, so the next request gets the real reply.
  EXPECT_EQ(get("/api/me", a).status, 200) << "forcing applies once by default";

  backend.force("/api/me", {{"malformed", true}});
  Reply malformed = get("/api/me", a);
  EXPECT_EQ(malformed.status, 200);
  EXPECT_EQ(malformed.contentType, "application/json");
  // A malformed body still comes with a JSON content type, and the Reply's json() gives a
  // discarded value rather than throwing.
  EXPECT_TRUE(malformed.json().is_discarded());

  // "times" makes the forced answer serve two requests. The third gets the real 409, because this
  // account has no registered device.
  backend.force("/api/servers", {{"status", 429}, {"text", "slow down"}, {"times", 2}});
  EXPECT_EQ(get("/api/servers", a).body, "slow down");
  EXPECT_EQ(get("/api/servers", a).status, 429);
  EXPECT_EQ(get("/api/servers", a).status, 409);

  // This POST-only force stays pending and does not affect the GET that follows.
  backend.force("/api/me", {{"method", "POST"}, {"status", 418}});
  EXPECT_EQ(get("/api/me", a).status, 200) << "only the named method is forced";

  backend.force("/api/me", {{"drop", true}});
  // A dropped connection reaches the caller as a runtime_error from send.
  EXPECT_THROW(get("/api/me", a), std::runtime_error);

  backend.force("/api/me", {{"delayMs", 300}});
  gint64 start = g_get_monotonic_time();
  EXPECT_EQ(get("/api/me", a).status, 200);
  // g_get_monotonic_time counts microseconds, so 300 ms is 300000.
  EXPECT_GE(g_get_monotonic_time() - start, 300000);

  // Control paths cannot be forced, and a force with no effect at all is refused.
  EXPECT_THROW(backend.force("/_control/outbox", {{"status", 500}}), std::runtime_error);
  EXPECT_THROW(backend.force("/api/me", Json::object()), std::runtime_error);
}

TEST_F(DevBackendTest, AHungRequestIsNeverAnswered) {
  backend.force("/ip", {{"hang", true}});
  // A private main context is made the thread default before the session is created, so libsoup's
  // I/O runs on it and nowhere else. The session's timeout is one second.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  SoupSession* session = soup_session_new_with_options("timeout", 1, nullptr);
  SoupMessage* msg = soup_message_new("GET", (backend.url() + "/ip").c_str());
  GError* error = nullptr;
  // The synchronous send must fail with a timeout error and no body. The hung request is never
  // answered.
  GBytes* body = soup_session_send_and_read(session, msg, nullptr, &error);
  EXPECT_EQ(body, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
      << (error ? error->message : "answered");
  g_clear_error(&error);
  if (body) g_bytes_unref(body);
  g_object_unref(msg);
  g_object_unref(session);
  // Pops the context only after the message and session are released, the reverse of the setup
  // order.
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  EXPECT_EQ(backend.send("GET", "/ip").status, 200) << "the next request is answered";
}

TEST_F(DevBackendTest, AHeldPathAnswersOnlyWhenReleasedAndInOrder) {
  Account a = ready();
  backend.hold("/api/me");
  // The hold queues requests to /api/me. The forced 503 is taken by the first request when it
  // arrives, so the answers come back as 503 and then 200.
  backend.force("/api/me", {{"status", 503}});  // taken by the first request, on arrival
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  SoupSession* session = soup_session_new();
  std::vector<int> answered;
  auto start = [&] {
    SoupMessage* msg = soup_message_new("GET", (backend.url() + "/api/me").c_str());
    for (const auto& [name, value] : DevBackendProcess::authHeaders(a, kDevice))
      soup_message_headers_append(soup_message_get_request_headers(msg), name.c_str(),
                                  value.c_str());
    // The callback has no captures, so + turns it into a plain function pointer for libsoup. A
    // request that yields no body records 0, which makes a failure show in the comparison below.
    // The message created in start is released in the callback, since start keeps no pointer to
    // it.
    soup_session_send_and_read_async(
        session, msg, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* msg = soup_session_get_async_result_message(SOUP_SESSION(source), result);
          GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, nullptr);
          static_cast<std::vector<int>*>(data)->push_back(body ? soup_message_get_status(msg) : 0);
          if (body) g_bytes_unref(body);
          g_object_unref(msg);
        },
        &answered);
  };
  start();
  start();
  // Runs the loop without blocking until both requests are held, giving up after 100000 iterations
  // so a broken hold cannot hang the test.
  for (int i = 0; i < 100000 && backend.held("/api/me") < 2; ++i)
    g_main_context_iteration(context, FALSE);
  ASSERT_EQ(backend.held("/api/me"), 2u);
  EXPECT_EQ(get("/api/servers", a).status, 200) << "other paths are answered meanwhile";
  // Drains any pending events to show that nothing gets answered while the path is held.
  while (g_main_context_iteration(context, FALSE)) {
  }
  EXPECT_TRUE(answered.empty());
  // Requests are logged when answered, so held ones are not in the log yet.
  EXPECT_TRUE(backend.requests("/api/me").empty()) << "logged once answered";

  backend.release("/api/me");
  // Blocking iterations let the two responses arrive. The bound ends the loop if they never do.
  for (int i = 0; i < 100000 && answered.size() < 2; ++i) g_main_context_iteration(context, TRUE);
  EXPECT_EQ(answered, (std::vector<int>{503, 200}));
  EXPECT_EQ(backend.held("/api/me"), 0u);
  EXPECT_EQ(backend.requests("/api/me").size(), 2u);
  EXPECT_EQ(get("/api/me", a).status, 200) << "the hold ended with the release";

  g_object_unref(session);
  // Drains the callbacks queued by releasing the session before the context is popped and freed.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  EXPECT_THROW(backend.hold("/_control/outbox"), std::runtime_error);
}

TEST_F(DevBackendTest, RequestLogShowsExactlyWhatWasSent) {
  Account a = ready();
  // Clears what ready() logged, so exactly the three requests below are counted.
  backend.clearRequests();
  get("/api/subscription?location=de-fra&adblock=1", a);
  get("/api/subscription", a, std::nullopt);
  post("/api/redeem", {{"code", "X"}}, a);

  Json subs = backend.requests("/api/subscription");
  ASSERT_EQ(subs.size(), 2u);
  // The query is logged verbatim, and header names are logged lower-cased.
  EXPECT_EQ(subs[0]["query"], "location=de-fra&adblock=1");
  EXPECT_EQ(subs[0]["headers"]["authorization"], "Bearer " + a.token);
  EXPECT_EQ(subs[0]["headers"]["x-device-id"], kDevice);
  EXPECT_EQ(subs[0]["status"], 200);
  // The second request has no "?" at all and logs a null query. Without the device header it is
  // also refused with 409.
  EXPECT_TRUE(subs[1]["query"].is_null()) << "no \"?\" is not the same as an empty query";
  EXPECT_FALSE(subs[1]["headers"].contains("x-device-id"));
  EXPECT_EQ(subs[1]["status"], 409);

  Json all = backend.requests();
  ASSERT_EQ(all.size(), 3u) << "control requests are not logged";
  EXPECT_EQ(all[2]["method"], "POST");
  // The body is logged as the compact JSON text that was sent, next to its parsed form.
  EXPECT_EQ(all[2]["body"], "{\"code\":\"X\"}");
  EXPECT_EQ(all[2]["json"], (Json{{"code", "X"}}));
  EXPECT_EQ(all[2]["headers"]["content-type"], "application/json");
}

TEST(DevBackendStateTest, AccountsSurviveARestartWithAStateFile) {
  TempDir dir;
  std::string state = (dir.path() / "state.json").string();
  Account a;
  std::string code;
  {
    DevBackendProcess first({"--state", state});
    a = first.createAccount();
    first.registerDevice(a, kDevice);
    code = first.addPrepaidCode(2);
  }
  DevBackendProcess second({"--state", state});
  Reply r = second.send("GET", "/api/me", std::nullopt, DevBackendProcess::authHeaders(a, kDevice));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["devices"]["thisDeviceRegistered"], true);
  // A prepaid code made before the restart can still be redeemed afterwards, so codes are kept in
  // the file as well as accounts.
  EXPECT_EQ(second
                .send("POST", "/api/redeem", Json{{"code", code}},
                      DevBackendProcess::authHeaders(a, kDevice))
                .status,
            200);

  // A file that is not ours stops the start rather than being overwritten.
  writeFile(dir.path() / "broken.json", "{\"accounts\": 3");
  // Starting on a file that is not valid JSON throws. The file is left exactly as it was written.
  EXPECT_THROW(DevBackendProcess({"--state", (dir.path() / "broken.json").string()}),
               std::runtime_error);
  EXPECT_EQ(readFile(dir.path() / "broken.json"), "{\"accounts\": 3");
}

}  // namespace
}  // namespace kivaro::test
