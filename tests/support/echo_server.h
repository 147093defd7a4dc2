#pragma once

#include <deque>
#include <memory>
#include <string>

#include "core/async/clock.h"

namespace kivaro::test {

// A loopback IP echo service for the egress probe: GET /ip answers with the next scripted
// answer (then the fallback, over and over).
class EchoServer {
 public:
  struct Answer {
    enum class Kind { whole, trickleForever };
    Kind kind = Kind::whole;
    int status = 200;
    std::string body;
    // trickleForever: one more byte every `every` of the clock, never finishing.
    Millis every{1000};
  };
  static Answer text(std::string body, int status = 200) {
    return Answer{Answer::Kind::whole, status, std::move(body), {}};
  }
  static Answer trickle(Millis every) {
    return Answer{Answer::Kind::trickleForever, 200, "", every};
  }

  explicit EchoServer(Clock& clock, Answer fallback = text("203.0.113.7\n"));
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;

  std::string url() const { return url_; }
  void push(Answer answer) { script_.push_back(std::move(answer)); }
  void setFallback(Answer answer) { fallback_ = std::move(answer); }
  int requests() const { return requests_; }

 private:
  struct Impl;
  static void handle(void* server, void* msg, const char* path, void* query, void* self);
  Clock& clock_;
  Answer fallback_;
  std::deque<Answer> script_;
  int requests_ = 0;
  std::string url_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivaro::test
