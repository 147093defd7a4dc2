/*
 * Starts the devbackend tool on a free port with its stdout going to a temporary file, waits until
 * its start-up report is complete there, then talks HTTP to it through a libsoup session bound to
 * a private main context. request() is the path every message takes; sendRaw() builds messages,
 * send() adds JSON bodies, and control() wraps the /_control/ endpoints that the remaining helpers
 * use to seed accounts, force or hold answers, pace releases and read the outbox. The destructor
 * frees the session on that same context, drains the context, stops the process and deletes the
 * file.
 */
#include "support/devbackend_process.h"

#include <glib/gstdio.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kivaro::test {
namespace {

// A file that cannot be opened reads as empty text.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a block with the helper's private context as the thread default, so libsoup's
// blocking calls iterate that context and never the test's own loop.
class ContextScope {
 public:
  // Pushed on construction and popped on destruction, so the context is the thread default for
  // exactly the scope's lifetime, even when a throw leaves it.
  explicit ContextScope(GMainContext* c) : c_(c) { g_main_context_push_thread_default(c_); }
  ~ContextScope() { g_main_context_pop_thread_default(c_); }

 private:
  GMainContext* c_;
};

}  // namespace

DevBackendProcess::DevBackendProcess(std::vector<std::string> extraArgs) {
  gchar* outPath = nullptr;
  GError* error = nullptr;
  // Only the path is needed, since the launcher below reopens it for the child's stdout, so the
  // descriptor is closed at once.
  int fd = g_file_open_tmp("kivaro-devbackend-XXXXXX.out", &outPath, &error);
  if (fd < 0) throw std::runtime_error(error->message);
  close(fd);
  outputPath_ = outPath;
  g_free(outPath);

  // Port 0 lets the service pick a free port, which is why the URL must be read back from its
  // output; extra arguments follow the fixed ones.
  std::vector<std::string> args = {KIVARO_BINARY_DIR "/tools/devbackend/devbackend", "--port", "0"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  // Only stdout is redirected; stderr stays this process's own.
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_set_stdout_file_path(launcher, outputPath_.c_str());
  process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  g_object_unref(launcher);
  if (!process_) {
    std::string message = error->message;
    g_error_free(error);
    g_unlink(outputPath_.c_str());
    throw std::runtime_error("cannot start devbackend: " + message);
  }

  // The first line is the URL, printed once the service listens; the start-up report ends with
  // the line naming the control paths. Waiting for that one means output() always holds the
  // whole report (the seeded prepaid codes among it), however slowly the service starts.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::string out = readAll(outputPath_);
    // The report counts as complete only once the control-paths line has its own closing newline,
    // so a line still being written is not taken as finished.
    if (auto last = out.find("\ncontrol paths under ");
        last != std::string::npos && out.find('\n', last + 1) != std::string::npos) {
      // The first line becomes url_, and request paths are appended to it as they stand.
      url_ = out.substr(0, out.find('\n'));
      break;
    }
    // GLib reaps the child on its worker thread; no identifier means it has ended.
    if (!g_subprocess_get_identifier(process_)) {
      // The child has already exited, so this wait returns at once and makes the exit status
      // readable.
      g_subprocess_wait(process_, nullptr, nullptr);
      int status = g_subprocess_get_exit_status(process_);
      g_clear_object(&process_);
      g_unlink(outputPath_.c_str());
      throw std::runtime_error("devbackend ended at start with status " + std::to_string(status));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      g_subprocess_force_exit(process_);
      g_subprocess_wait(process_, nullptr, nullptr);
      g_clear_object(&process_);
      g_unlink(outputPath_.c_str());
      throw std::runtime_error("devbackend did not report its start within 60 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Created only after a successful start, so the throws above leave no context or session to
  // free.
  context_ = g_main_context_new();
  ContextScope scope(context_);
  // Made inside the scope so the session belongs to context_; every request must run under the
  // same scope.
  session_ = soup_session_new_with_options("timeout", 30, nullptr);
}

DevBackendProcess::~DevBackendProcess() {
  if (session_) {
    // Freed under the same default context it was created with.
    ContextScope scope(context_);
    g_object_unref(session_);
  }
  if (context_) {
    // Runs whatever disposing of the session left pending on the context before the context is
    // dropped.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
  if (process_) {
    // SIGTERM, then a wait, so the service has ended before its output file is deleted.
    g_subprocess_send_signal(process_, SIGTERM);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(process_);
  }
  g_unlink(outputPath_.c_str());
}

std::string DevBackendProcess::output() const {
  return readAll(outputPath_);
}

Json DevBackendProcess::Reply::json() const {
  return Json::parse(body, nullptr, false);
}

// Case-insensitive, first match wins: "content-type" finds "Content-Type".
std::optional<std::string> DevBackendProcess::Reply::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

// Takes ownership of msg: it is unreffed on every way out, both throws included.
DevBackendProcess::Reply DevBackendProcess::request(SoupMessage* msg) {
  ContextScope scope(context_);
  GError* error = nullptr;
  // Blocks while iterating only context_, so the test's own loop and its sources do not run during
  // the request.
  GBytes* bytes = soup_session_send_and_read(session_, msg, nullptr, &error);
  if (!bytes) {
    std::string message = error->message;
    g_error_free(error);
    g_object_unref(msg);
    throw std::runtime_error("no answer from devbackend: " + message);
  }
  Reply reply;
  reply.status = static_cast<int>(soup_message_get_status(msg));
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  reply.body.assign(data ? data : "", size);
  g_bytes_unref(bytes);
  SoupMessageHeaders* h = soup_message_get_response_headers(msg);
  // With "Connection: close" libsoup takes the end of the stream for the end of the body, so an
  // answer cut off partway reads as complete unless its declared length says otherwise (which a
  // HEAD answer declares without a body).
  const bool head = g_strcmp0(soup_message_get_method(msg), SOUP_METHOD_HEAD) == 0;
  // Chunked or close-delimited answers declare no length and give -1, which skips the check below.
  goffset declared = !head && soup_message_headers_get_encoding(h) == SOUP_ENCODING_CONTENT_LENGTH
                         ? soup_message_headers_get_content_length(h)
                         : -1;
  // 512 bytes read where Content-Length said 2048 throws "cut off after 512 of 2048 bytes".
  if (declared >= 0 && static_cast<goffset>(size) < declared) {
    g_object_unref(msg);
    throw std::runtime_error("no answer from devbackend: cut off after " + std::to_string(size) +
                             " of " + std::to_string(declared) + " bytes");
  }
  if (const char* type = soup_message_headers_get_content_type(h, nullptr))
    reply.contentType = type;
  SoupMessageHeadersIter it;
  soup_message_headers_iter_init(&it, h);
  const char *name, *value;
  while (soup_message_headers_iter_next(&it, &name, &value)) reply.headers.push_back({name, value});
  g_object_unref(msg);
  return reply;
}

DevBackendProcess::Reply DevBackendProcess::sendRaw(const std::string& method,
                                                    const std::string& path,
                                                    const std::string& rawBody,
                                                    const std::string& contentType,
                                                    const Fields& headers) {
  SoupMessage* msg = soup_message_new(method.c_str(), (url_ + path).c_str());
  // soup_message_new gives nullptr when url_ plus path does not parse as a URI.
  if (!msg) throw std::invalid_argument("not a request path: " + path);
  SoupMessageHeaders* h = soup_message_get_request_headers(msg);
  // The harness's own context runs only during a request, so a connection kept for the next
  // one would sit among the descriptors a test counts as the app's.
  soup_message_headers_replace(h, "Connection", "close");
  for (const auto& [name, value] : headers)
    soup_message_headers_append(h, name.c_str(), value.c_str());
  // A body goes out only when there is text or a type, so a plain GET carries none.
  if (!contentType.empty() || !rawBody.empty()) {
    GBytes* bytes = g_bytes_new(rawBody.data(), rawBody.size());
    soup_message_set_request_body_from_bytes(msg, contentType.c_str(), bytes);
    g_bytes_unref(bytes);
  }
  return request(msg);
}

DevBackendProcess::Reply DevBackendProcess::send(const std::string& method, const std::string& path,
                                                 const std::optional<Json>& body,
                                                 const Fields& headers) {
  // No JSON means no body and no Content-Type.
  if (!body) return sendRaw(method, path, {}, {}, headers);
  return sendRaw(method, path, body->dump(), "application/json", headers);
}

Json DevBackendProcess::control(const std::string& method, const std::string& what,
                                const std::optional<Json>& body) {
  Reply r = send(method, "/_control/" + what, body);
  // Anything outside 200 to 299 throws with status and body, e.g. "POST /_control/force answered
  // 400: ...".
  if (r.status < 200 || r.status > 299)
    throw std::runtime_error(method + " /_control/" + what + " answered " +
                             std::to_string(r.status) + ": " + r.body);
  // An empty 2xx body, such as a 204 answer, gives a default Json.
  return r.body.empty() ? Json() : r.json();
}

Json DevBackendProcess::outbox() {
  return control("GET", "outbox")["messages"];
}

std::string DevBackendProcess::lastCode(const std::string& email) {
  Json messages = outbox();
  // Walks from the end, so the most recently sent message to that address wins.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if ((*it)["to"] == email) return (*it)["code"];
  throw std::runtime_error("no e-mail was sent to " + email);
}

void DevBackendProcess::force(const std::string& path, Json answer) {
  // The path is written into the answer, replacing any "path" it already had.
  answer["path"] = path;
  control("POST", "force", answer);
}

void DevBackendProcess::hold(const std::string& path, const std::optional<std::string>& method) {
  Json body = {{"path", path}};
  // Without a method only the path is sent.
  if (method) body["method"] = *method;
  control("POST", "hold", body);
}

void DevBackendProcess::release(const std::string& path) {
  // An empty path sends an empty object instead of a path field.
  control("POST", "release", path.empty() ? Json::object() : Json{{"path", path}});
}

size_t DevBackendProcess::held(const std::string& path) {
  // Escapes every reserved character except '/', so the path stays one query value: "/api/a?b=1"
  // becomes "/api/a%3Fb%3D1".
  char* escaped = g_uri_escape_string(path.c_str(), "/", FALSE);
  Json list = control("GET", std::string("held?path=") + escaped)["held"];
  g_free(escaped);
  return list.size();
}

Json DevBackendProcess::requests(const std::string& path) {
  // An empty path asks for the list without a filter.
  if (path.empty()) return control("GET", "requests")["requests"];
  char* escaped = g_uri_escape_string(path.c_str(), "/", FALSE);
  Json list = control("GET", std::string("requests?path=") + escaped)["requests"];
  g_free(escaped);
  return list;
}

void DevBackendProcess::clearRequests() {
  control("DELETE", "requests");
}

DevBackendProcess::Account DevBackendProcess::createAccount() {
  Reply r = send("POST", "/api/account", Json::object());
  // Only exactly 200 counts as success here, unlike control(), which accepts any 2xx.
  if (r.status != 200) throw std::runtime_error("account creation answered " + r.body);
  Json j = r.json();
  return Account{j["accountNumber"], j["token"]};
}

DevBackendProcess::Fields DevBackendProcess::authHeaders(
    const Account& account, const std::optional<std::string>& deviceId) {
  // The device header is added only when an id is given.
  Fields f = {{"Authorization", "Bearer " + account.token}};
  if (deviceId) f.push_back({"X-Device-Id", *deviceId});
  return f;
}

void DevBackendProcess::registerDevice(const Account& account, const std::string& deviceId) {
  Reply r =
      send("POST", "/api/devices", Json{{"deviceId", deviceId}}, authHeaders(account, deviceId));
  if (r.status != 200) throw std::runtime_error("device registration answered " + r.body);
}

Json DevBackendProcess::editAccount(const std::string& number, Json fields) {
  // The number is written into the fields, replacing any accountNumber there; the "me" member of
  // the answer is returned.
  fields["accountNumber"] = number;
  return control("POST", "account", fields)["me"];
}

void DevBackendProcess::setNodesAvailable(bool available, const std::string& location) {
  Json body = {{"available", available}};
  // location is sent only when it is nonempty.
  if (!location.empty()) body["location"] = location;
  control("POST", "nodes", body);
}

void DevBackendProcess::setFreePlanAvailable(bool available) {
  control("POST", "free-plan", Json{{"available", available}});
}

void DevBackendProcess::setRateLimit(const std::string& bucket, int limit, int windowSec) {
  control("POST", "rate-limit",
          Json{{"bucket", bucket}, {"limit", limit}, {"windowSec", windowSec}});
}

void DevBackendProcess::advanceClock(int seconds) {
  control("POST", "clock", Json{{"advanceSec", seconds}});
}

void DevBackendProcess::paceRelease(const std::string& file, const std::vector<int64_t>& stops,
                                    bool chunked) {
  // stops go out as a JSON array of numbers.
  control("POST", "release-pace", Json{{"file", file}, {"stops", stops}, {"chunked", chunked}});
}

Json DevBackendProcess::releasePace() {
  return control("GET", "release-pace");
}

void DevBackendProcess::continueRelease() {
  control("POST", "release-pace/continue");
}

std::string DevBackendProcess::addPrepaidCode(int months) {
  // The new code is read from the "code" member of the answer.
  return control("POST", "codes", Json{{"months", months}})["code"];
}

}  // namespace kivaro::test
