#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivaro::test {

// A loopback HTTP server inside the test process (libsoup, on the default GLib context) that
// answers each path as scripted and records every request. For answers a real backend will not
// give on demand: redirect chains, silence, dropped connections, broken bodies.
class ScriptedServer {
 public:
  struct Answer {
    enum class Kind { reply, redirect, hang, drop };
    Kind kind = Kind::reply;
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::string location;  // redirect
  };
  static Answer json(int status, std::string body) {
    return {Answer::Kind::reply, status, std::move(body), "application/json", {}};
  }
  static Answer text(int status, std::string body) {
    return {Answer::Kind::reply, status, std::move(body), "text/plain", {}};
  }
  static Answer redirect(std::string location, int status = 302) {
    return {Answer::Kind::redirect, status, {}, {}, std::move(location)};
  }
  static Answer hang() { return {Answer::Kind::hang, 0, {}, {}, {}}; }
  static Answer drop() { return {Answer::Kind::drop, 0, {}, {}, {}}; }

  struct Request {
    std::string method;
    std::string path;                  // as libsoup hands it to handlers (decoded)
    std::string rawPath;               // as it came in the request line
    std::optional<std::string> query;  // none when the URL has no "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string contentType;
    std::optional<std::string> header(const std::string& name) const;
  };

  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  const std::string& origin() const { return origin_; }
  // Every request to `path` (any method) gets `answer` from now on; unscripted paths get 404.
  void on(const std::string& path, Answer answer) { answers_[path] = std::move(answer); }
  // Answers every request held by hang() so far with `status`, so no client waits on one past
  // the end of its test.
  void answerHeld(int status);
  const std::vector<Request>& requests() const { return requests_; }
  const Request& last() const { return requests_.back(); }

 private:
  struct Impl;
  static void handle(void* server, void* msg, const char* path, void* query, void* self);
  std::map<std::string, Answer> answers_;
  std::vector<Request> requests_;
  std::string origin_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivaro::test
