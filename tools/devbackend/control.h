#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"

namespace devbackend {

// An answer forced onto the next request(s) of a path.
struct Forced {
  enum class Kind { answer, delayOnly, drop, hang };
  std::optional<std::string> method;
  std::string path;
  Kind kind = Kind::answer;
  Response response;  // for `answer`
  int delayMs = 0;
  int times = 1;
};

// A request kept unanswered until a test releases its path.
struct Held {
  std::string method;
  std::string path;
  std::function<void()> answer;  // answers it now (or logs it unanswered if the client left)
};

// A release file sent in steps: the next GET of it stops after each byte offset in `stops`
// until a test asks for the rest; `chunked` leaves its length unannounced.
struct PacedFile {
  std::string path;  // "/releases/<file>"
  std::vector<int64_t> stops;
  bool chunked = false;
};

// The test tap under /_control/: fault injection, the request log, and direct edits of state.
// No client uses the prefix, and its own requests are neither logged nor forceable.
class Control {
 public:
  static constexpr const char* kPrefix = "/_control/";
  static bool owns(const std::string& path);

  // The forced answer for this request, if one is queued; consumes one use.
  std::optional<Forced> take(const Request& r);
  void log(const Request& r, int status);
  // Whether requests like this one are held until released.
  bool holds(const Request& r) const;
  void keep(Held held);
  Response handle(Backend& b, const Request& r);

  // The pacing for this request, if one is armed; consumes it.
  std::optional<PacedFile> takePacing(const Request& r);
  // Set by the server while a paced answer waits at a stop: sends on to the next one.
  std::function<void()> goOn;
  // What a paced answer has sent so far, and whether it waits.
  int64_t pacedSent = 0, pacedTotal = 0;
  bool pacedWaiting = false;

 private:
  Response handleUnsafe(Backend& b, const Request& r);
  Response force(const Request& r);
  Response requests(const Request& r);
  Response editAccount(Backend& b, const Request& r);
  Response hold(const Request& r);
  Response release(const Request& r);
  Response held(const Request& r);

  struct Hold {
    std::optional<std::string> method;
    std::string path;
  };
  std::optional<PacedFile> pacing_;
  std::vector<Forced> forced_;
  std::vector<Hold> holds_;
  std::deque<Held> held_;
  std::deque<Json> log_;
};

}  // namespace devbackend
