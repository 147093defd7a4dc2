/*
 * Tests the HTTP client against loopback servers: a libsoup Server defined here whose paths script
 * redirects, stalls, oversized and truncated bodies, plus scripted and echo servers from the test
 * support code. Each test builds an HttpClient over a clock, drives send or download to completion
 * with runUntilDone, and then checks both the client's result or HttpTransportError kind and what
 * the server recorded in lastMethod, lastHeaders and lastBody. The helpers get and defaults supply
 * a bare request and options whose default headers ask for JSON. The timeout tests run on a
 * VirtualClock and compare its elapsed time with exact limits.
 */
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <map>
#include <optional>

#include "core/async/clock.h"
#include "core/http/http_client.h"
#include "support/echo_server.h"
#include "support/run_loop.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

using namespace kivaro;
using namespace std::chrono_literals;

namespace {

// A loopback server whose paths answer as the test says.
class Server {
 public:
  // Listens on port 0 so the system picks a free IPv4 loopback port, then reads that port back
  // from the first listening URI. Several Servers can therefore run side by side, as home and
  // elsewhere do. The handler receives this pointer as user data, so a Server must stay at its
  // address while it lives.
  Server() {
    server_ = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server_, nullptr, &Server::handle, this, nullptr);
    GError* error = nullptr;
    soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error);
    EXPECT_EQ(error, nullptr);
    GSList* uris = soup_server_get_uris(server_);
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  // Each paused /never message holds a reference taken in handle; those references are dropped
  // before the server is disconnected and released.
  ~Server() {
    for (auto* m : paused_) g_object_unref(m);
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Either an absolute URL on another Server, giving a cross-origin redirect, or a bare path on
  // this one, giving a same-origin redirect.
  std::string awayTarget;  // where /away redirects to
  // Cleared and refilled on every request, so after a redirect chain it describes only the last
  // hop; a header repeated in one request keeps its last value.
  std::map<std::string, std::string> lastHeaders;
  std::string lastBody, lastMethod;

 private:
  // Every request's method, headers and body are recorded before the path is examined. Any path
  // not matched below, such as /echo or /landing, answers 200 with {"ok":true}.
  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                     gpointer data) {
    auto* self = static_cast<Server*>(data);
    std::string p = path;
    self->lastMethod = soup_server_message_get_method(msg);
    self->lastHeaders.clear();
    soup_message_headers_foreach(
        soup_server_message_get_request_headers(msg),
        [](const char* n, const char* v, gpointer d) {
          (*static_cast<std::map<std::string, std::string>*>(d))[n] = v;
        },
        &self->lastHeaders);
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    // The body's data can be null when it is empty; the recorded length is used rather than a
    // string terminator so every byte is kept.
    self->lastBody.assign(body->data ? body->data : "", static_cast<size_t>(body->length));
    if (p.rfind("/hop/", 0) == 0) {  // /hop/N redirects N more times, then answers
      // Example: /hop/5 redirects to /hop/4, and so on down to /hop/0, which answers; that is five
      // redirects, and /hop/6 needs six.
      int n = std::stoi(p.substr(5));
      if (n == 0) return reply(msg, 200, "text/plain", "arrived");
      soup_server_message_set_redirect(msg, 302, ("/hop/" + std::to_string(n - 1)).c_str());
      return;
    }
    if (p == "/away") {
      soup_server_message_set_redirect(msg, 302, self->awayTarget.c_str());
      return;
    }
    if (p == "/never") {
      // The message is paused and never resumed, so the client gets no answer at all. The added
      // reference keeps it alive until the destructor.
      soup_server_message_pause(msg);
      self->paused_.push_back(G_OBJECT(g_object_ref(msg)));
      return;
    }
    if (p == "/big") return reply(msg, 200, "text/plain", std::string(10000, 'x'));
    if (p == "/cut") {  // 4,000 of the 10,000 bytes announced, then the connection closes
      // Taking the raw connection away from libsoup lets the handler write a response whose
      // Content-Length promises 10000 bytes while only 4000 follow before the stream closes.
      GIOStream* stream = soup_server_message_steal_connection(msg);
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10000\r\n"
          "Connection: close\r\n\r\n" +
          std::string(4000, 'x');
      g_output_stream_write_all(g_io_stream_get_output_stream(stream), answer.data(), answer.size(),
                                nullptr, nullptr, nullptr);
      g_io_stream_close(stream, nullptr, nullptr);
      g_object_unref(stream);
      return;
    }
    if (p == "/missing") return reply(msg, 404, "application/json", "{\"error\":\"nope\"}");
    reply(msg, 200, "application/json", "{\"ok\":true}");
  }
  // SOUP_MEMORY_COPY copies the bytes, so b may be a temporary that dies when reply returns.
  static void reply(SoupServerMessage* msg, int status, const char* type, const std::string& b) {
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, b.data(), b.size());
  }
  SoupServer* server_;
  int port_ = 0;
  std::vector<GObject*> paused_;
};

// Only the URL is set; method, headers and body keep HttpRequest's defaults.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// Every client built with these options sends Accept: application/json, which the first test sees
// arrive at the server.
HttpClientOptions defaults() {
  HttpClientOptions o;
  o.defaultHeaders = {{"Accept", "application/json"}};
  return o;
}

}  // namespace

// One POST checks the request fields arriving intact and the answer fields coming back; one GET
// shows that a 404 is returned as a result with status and body, not thrown.
TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  Server server;
  SystemClock clock;
  HttpClient client(clock, defaults());
  // Fields in order: method, URL, extra headers, body, content type; the content type arrives as
  // the Content-Type header.
  HttpRequest req{"POST",
                  server.url("/echo"),
                  {{"X-Device-Id", "abc"}},
                  "{\"b\":1,\"a\":2}",
                  "application/json"};
  auto r = runUntilDone(client.send(req));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}");
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(server.lastMethod, "POST");
  EXPECT_EQ(server.lastBody, "{\"b\":1,\"a\":2}");
  EXPECT_EQ(server.lastHeaders["Accept"], "application/json");
  EXPECT_EQ(server.lastHeaders["X-Device-Id"], "abc");
  EXPECT_EQ(server.lastHeaders["Content-Type"], "application/json");

  auto missing = runUntilDone(client.send(get(server.url("/missing"))));
  EXPECT_EQ(missing.status, 404);  // an answer, not a transport failure
  EXPECT_EQ(missing.body, "{\"error\":\"nope\"}");
}

// Five hops succeed and finalUrl names the URL that finally answered; six hops throw with the
// tooManyRedirects kind.
TEST(HttpClient, FollowsFiveRedirectsButNotSix) {
  Server server;
  SystemClock clock;
  HttpClient client(clock, defaults());
  auto r = runUntilDone(client.send(get(server.url("/hop/5"))));
  EXPECT_EQ(r.body, "arrived");
  EXPECT_EQ(r.finalUrl, server.url("/hop/0"));
  try {
    runUntilDone(client.send(get(server.url("/hop/6"))));
    FAIL() << "six redirects must fail";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.kind(), HttpTransportError::Kind::tooManyRedirects);
  }
}

TEST(HttpClient, CredentialsDoNotFollowARedirectToAnotherOrigin) {
  Server home, elsewhere;
  SystemClock clock;
  HttpClient client(clock, defaults());
  HttpRequest req = get(home.url("/away"));
  req.headers = {{"Authorization", "Bearer secret"}, {"X-Device-Id", "abc"}};

  home.awayTarget = elsewhere.url("/landing");
  runUntilDone(client.send(req));
  EXPECT_EQ(elsewhere.lastHeaders.count("Authorization"), 0u);
  EXPECT_EQ(elsewhere.lastHeaders["X-Device-Id"], "abc");

  home.awayTarget = "/landing";
  runUntilDone(client.send(req));
  EXPECT_EQ(home.lastHeaders["Authorization"], "Bearer secret");
}

// Each row sets the status and target of a redirect from home's /start, whether the request
// carries a POST body, and whether the client must follow it. Only a same-origin redirect, or a
// cross-origin one without a body, is followed; any target on plain http or another scheme is
// refused with kind other and a message containing "refused".
TEST(HttpClient, ABodyNeverFollowsARedirectToAnotherOriginNorAnyRedirectToPlainHttp) {
  using test::ScriptedServer;
  ScriptedServer home, elsewhere;
  elsewhere.on("/landing", ScriptedServer::json(200, R"({"ok":true})"));
  home.on("/landing", ScriptedServer::json(200, R"({"ok":true})"));
  SystemClock clock;
  HttpClient client(clock, defaults());
  const std::string body = R"({"accountNumber":"1234567812345678"})";
  struct Case {
    const char* name;
    int status;
    std::string location;
    bool withBody;
    bool followed;
    ScriptedServer* target;  // who answers when followed
  } cases[] = {
      {"307 to another origin with a body", 307, elsewhere.origin() + "/landing", true, false,
       &elsewhere},
      {"308 to another origin with a body", 308, elsewhere.origin() + "/landing", true, false,
       &elsewhere},
      {"307 within the origin keeps the body", 307, "/landing", true, true, &home},
      {"307 to another origin without a body", 307, elsewhere.origin() + "/landing", false, true,
       &elsewhere},
      {"to plain http elsewhere", 302, "http://kivaro.invalid/landing", false, false, nullptr},
      {"to plain http elsewhere with a body", 308, "http://kivaro.invalid/landing", true, false,
       nullptr},
      {"to another scheme", 302, "ftp://127.0.0.1/landing", false, false, nullptr},
  };
  // home.on is called again each round to replace /start's redirect. Requests are counted on both
  // servers together, so a count of 1 proves the refusal came before anything was sent to the
  // target.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home.on("/start", ScriptedServer::redirect(c.location, c.status));
    const size_t before = elsewhere.requests().size() + home.requests().size();
    HttpRequest req = get(home.origin() + "/start");
    if (c.withBody) {
      req.method = "POST";
      req.body = body;
    }
    // Holds a copy of the error so both outcomes can be checked after the try block.
    std::optional<HttpTransportError> refused;
    try {
      auto r = runUntilDone(client.send(req));
      EXPECT_EQ(r.status, 200);
    } catch (const HttpTransportError& e) {
      refused = e;
    }
    const size_t requests = elsewhere.requests().size() + home.requests().size() - before;
    if (c.followed) {
      EXPECT_FALSE(refused) << refused->what();
      ASSERT_EQ(requests, 2u);
      EXPECT_EQ(c.target->last().path, "/landing");
      // A followed redirect must forward the body only when the request had one; a bodiless GET
      // arrives with an empty body.
      EXPECT_EQ(c.target->last().body, c.withBody ? body : "");
    } else {
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->kind(), HttpTransportError::Kind::other);
      EXPECT_NE(std::string(refused->what()).find("refused"), std::string::npos);
      EXPECT_EQ(requests, 1u) << "only the first request went out";
    }
  }
}

// The 20-second figure is checked on the virtual clock, so the wait passes without real time. The
// /big body of 10000 bytes exceeds the 4096-byte maxBodyBytes, and nothing listens on port 1, so
// the connection fails.
TEST(HttpClient, FailureKinds) {
  Server server;
  VirtualClock clock(VirtualClock::defaultStart(), 50ms);
  auto options = defaults();
  options.maxBodyBytes = 4096;
  HttpClient client(clock, options);
  // A request that succeeds returns kind other, which matches none of the kinds expected below.
  auto kindOf = [&](const std::string& url) {
    try {
      runUntilDone(client.send(get(url)));
    } catch (const HttpTransportError& e) {
      return e.kind();
    }
    return HttpTransportError::Kind::other;
  };
  auto start = clock.now();
  clock.setHoldLimit(1s);  // "/never" is never answered: no answer to wait for
  EXPECT_EQ(kindOf(server.url("/never")), HttpTransportError::Kind::timeout);
  EXPECT_EQ(clock.now() - start, std::chrono::duration_cast<WallTime::duration>(20s));
  EXPECT_EQ(kindOf(server.url("/big")), HttpTransportError::Kind::bodyTooLarge);
  EXPECT_EQ(kindOf("http://127.0.0.1:1/refused"), HttpTransportError::Kind::connect);
}

// Two endless peers are tried both by send and by download, four runs in all. Each must fail with
// a timeout exactly total after it began and must leave no file behind.
TEST(HttpClient, TheWholeExchangeHasItsLimitHoweverSteadilyDataComes) {
  VirtualClock clock(VirtualClock::defaultStart(), 50ms);
  clock.setHoldLimit(1s);  // neither peer ever finishes its answer: no answer to wait for
  Server server;
  test::EchoServer echo(clock, test::EchoServer::trickle(1s));
  test::TempDir dir;
  // Shorter than every phase bound, so only the whole exchange's limit can end it.
  const Millis total = 7s;
  HttpClient client(clock, defaults());
  const std::pair<const char*, std::string> peers[] = {
      {"a body that never ends", echo.url()},
      {"an answer that never comes", server.url("/never")},
  };
  for (const auto& [name, url] : peers) {
    for (const bool toFile : {false, true}) {
      SCOPED_TRACE(std::string(name) + (toFile ? ", download" : ", send"));
      // The peer's name goes into the file name, so each peer has its own target to check for
      // absence.
      const auto target = (dir.path() / (std::string("file") + name)).string();
      const WallTime from = clock.now();
      try {
        if (toFile)
          runUntilDone(client.download(get(url), target, {}, {.total = total}));
        else
          runUntilDone(client.send(get(url), total));
        ADD_FAILURE() << "an endless exchange completed";
      } catch (const HttpTransportError& e) {
        EXPECT_EQ(e.kind(), HttpTransportError::Kind::timeout);
      }
      EXPECT_EQ(clock.now() - from, std::chrono::duration_cast<WallTime::duration>(total));
      EXPECT_FALSE(std::filesystem::exists(target));
    }
  }
}

// The callback receives bytes received so far and the expected total; the last call must report
// the whole 10000 of 10000.
TEST(HttpClient, DownloadsWithProgressIntoANewFileOnly) {
  Server server;
  SystemClock clock;
  HttpClient client(clock, defaults());
  test::TempDir dir;
  auto target = (dir.path() / "file").string();
  std::vector<std::pair<int64_t, int64_t>> progress;
  runUntilDone(client.download(get(server.url("/big")), target, [&](int64_t got, int64_t total) {
    progress.emplace_back(got, total);
  }));
  EXPECT_EQ(test::readFile(target), std::string(10000, 'x'));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (std::pair<int64_t, int64_t>{10000, 10000}));

  // A file already there is never written over.
  test::writeFile(target, "old");
  // The download must fail and leave the existing file's content untouched.
  EXPECT_THROW(runUntilDone(client.download(get(server.url("/big")), target, {})),
               HttpTransportError);
  EXPECT_EQ(test::readFile(target), "old");
  // A refusal creates no file at all.
  auto refused = (dir.path() / "refused").string();
  // Unlike send, download turns a 404 into HttpStatusError.
  EXPECT_THROW(runUntilDone(client.download(get(server.url("/missing")), refused, {})),
               HttpStatusError);
  EXPECT_FALSE(std::filesystem::exists(refused));
  // Nor does a body over the limit.
  auto large = (dir.path() / "large").string();
  try {
    // 9999 is one byte below the 10000-byte body, the smallest limit that must reject it.
    runUntilDone(client.download(get(server.url("/big")), large, {}, {.maxBytes = 9999}));
    ADD_FAILURE() << "a body over the limit was taken";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.kind(), HttpTransportError::Kind::bodyTooLarge);
  }
  EXPECT_FALSE(std::filesystem::exists(large));
  // A body that ends before its announced length is a failed download, not a short file.
  auto cut = (dir.path() / "cut").string();
  try {
    runUntilDone(client.download(get(server.url("/cut")), cut, {}));
    ADD_FAILURE() << "a cut download was reported complete";
  } catch (const HttpTransportError& e) {
    // The error text has to report how much arrived against how much was announced.
    EXPECT_NE(std::string(e.what()).find("4000 of 10000"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(cut));
}
