#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace kivaro::test {

// tools/devbackend running as a child on a free loopback port; stopped in the destructor.
// Every instance is a fresh service (unless it shares a --state file), so tests need no cleanup.
//
//   DevBackendProcess backend;                  // or ({"--releases", dir}) for extra arguments
//   auto account = backend.createAccount();     // number + token, straight from the service
//   backend.force("/api/me", {{"status", 500}, {"body", {{"error", "boom"}}}});
//   ... point the client at backend.url() ...
//   auto sent = backend.requests("/api/me");    // exactly what the client sent
//
// The helpers below block: they use their own libsoup session on a private main context, so
// they never run the test's GLib loop. Control helpers throw std::runtime_error on a non-2xx
// answer; send() returns whatever came back.
class DevBackendProcess {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  explicit DevBackendProcess(std::vector<std::string> extraArgs = {});
  ~DevBackendProcess();
  DevBackendProcess(const DevBackendProcess&) = delete;
  DevBackendProcess& operator=(const DevBackendProcess&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  const std::string& url() const { return url_; }
  // Everything the service printed on stdout so far (its URL, prepaid codes, sent e-mails).
  std::string output() const;

  struct Reply {
    int status = 0;
    std::string body;
    std::string contentType;  // media type only
    Fields headers;           // response headers as received
    // The body parsed as JSON; a discarded value when it is not JSON.
    kivaro::Json json() const;
    std::optional<std::string> header(const std::string& name) const;  // case-insensitive
  };

  // One request. `body`, when given, is sent as application/json; `rawBody` is sent as is with
  // `contentType`. Throws std::runtime_error only when no answer arrived at all.
  Reply send(const std::string& method, const std::string& path,
             const std::optional<kivaro::Json>& body = std::nullopt, const Fields& headers = {});
  Reply sendRaw(const std::string& method, const std::string& path, const std::string& rawBody,
                const std::string& contentType, const Fields& headers = {});

  // A control path under /_control/, e.g. control("POST", "nodes", {{"available", false}}).
  kivaro::Json control(const std::string& method, const std::string& what,
                       const std::optional<kivaro::Json>& body = std::nullopt);

  // E-mails sent so far: [{"to", "code", "purpose" ("link"|"recovery"), "requestId", "sentAt"}].
  kivaro::Json outbox();
  // The code of the newest e-mail to `email`; throws when none was sent.
  std::string lastCode(const std::string& email);

  // Forces the next answer of `path` (any method unless "method" is given). `answer` keys:
  //   "status" (int), "body" (any JSON, sent as application/json), "text" (sent as text/plain),
  //   "contentType", "headers" {name: value}, "malformed": true (cut-off JSON),
  //   "delayMs" (alone: the real answer, late), "drop": true (the connection is cut partway
  //   through the answer, so a client cannot quietly resend),
  //   "hang": true (never answered), "times" (how many requests, default 1), "method".
  void force(const std::string& path, kivaro::Json answer);

  // Keeps every request to `path` (of `method` only, when given) unanswered until release():
  // "not answered yet" for as long as a test needs, however fast or slow the machine is. A held
  // request gets on release what it would have got on arrival, a forced answer included.
  void hold(const std::string& path, const std::optional<std::string>& method = std::nullopt);
  // Ends the hold on `path` (on every path when empty) and answers what waited, oldest first.
  void release(const std::string& path = {});
  // How many requests to `path` are waiting on a hold now.
  size_t held(const std::string& path);

  // Logged requests, oldest first: [{"method", "path", "query" (raw text or null when there was
  // no "?"), "headers" {lower-case name: value}, "body" (text or null), "json" (when the body
  // parses), "status" (answered; 0 for dropped or unanswered)}]. All paths when `path` is empty.
  kivaro::Json requests(const std::string& path = {});
  void clearRequests();

  struct Account {
    std::string number;
    std::string token;
  };
  // POST /api/account; throws unless it succeeds.
  Account createAccount();
  // POST /api/devices for `deviceId` as `account`; throws unless it succeeds.
  void registerDevice(const Account& account, const std::string& deviceId);
  // The headers an authenticated client sends.
  static Fields authHeaders(const Account& account, const std::optional<std::string>& deviceId);

  // POST /_control/account: "status" ("ACTIVE", "EXPIRED", "DISABLED", "NONE" or any other text
  // reported as is), "expireAt" (ISO text or null), "deviceLimit", "disabled", "freePlan"
  // (object with "active", "periodEnd", "byteLimit", "bytesUsed", or null). Gives the Me record.
  kivaro::Json editAccount(const std::string& number, kivaro::Json fields);
  void setNodesAvailable(bool available, const std::string& location = {});
  void setFreePlanAvailable(bool available);
  // Buckets: "account", "signin", "redeem", "freePlan", "devices".
  void setRateLimit(const std::string& bucket, int limit, int windowSec);
  // Moves the service's clock forward: code expiry, resend waits, subscriptions, free plans.
  void advanceClock(int seconds);
  // A new unused prepaid code in grouped form ("XXXX-XXXX-XXXX-XXXX").
  std::string addPrepaidCode(int months);

  // The next GET of the release file `file` (under --releases) stops after each byte offset in
  // `stops` until continueRelease(); `chunked` sends it without announcing its length.
  void paceRelease(const std::string& file, const std::vector<int64_t>& stops,
                   bool chunked = false);
  // {"waiting", "sent", "total"} of the paced answer.
  kivaro::Json releasePace();
  void continueRelease();

 private:
  Reply request(SoupMessage* msg);

  GSubprocess* process_ = nullptr;
  std::string outputPath_;
  std::string url_;
  GMainContext* context_ = nullptr;
  SoupSession* session_ = nullptr;
};

}  // namespace kivaro::test
