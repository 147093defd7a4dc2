#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/latch.h"
#include "core/observable/signal.h"
#include "core/process/process_runner.h"
#include "vpn/egress_watch.h"

namespace kivaro {

// The stage of life of the tunnel engine: the one record of what it is doing.

// Nothing runs and no start is under way. Entered at creation, when a start fails or is
// cancelled, when sing-box exits on its own, and when a stop has taken it down.
struct EngineIdle {};

// start() is between its first step and a launched, recorded sing-box. Owns the attempt: a
// stop() marks it cancelled (the start then ends before launching) and waits for `done`. Ends in
// running once the child is launched and its pid file written, or in idle. A child whose pid
// file could not be written is taken down again within the attempt, so a stop() meanwhile
// reports after the start's error.
struct EngineStarting {
  struct Attempt {
    bool cancelled = false;
    Latch done;
  };
  std::shared_ptr<Attempt> attempt = std::make_shared<Attempt>();
};

// sing-box runs and is watched. Owns what runs with it: the process, the subscription that
// keeps its last output lines in `tail`, and the waits of its egress watch, which end with the
// state. Ends when the child exits on its own (idle, reported as an error with the tail) or
// when stop() begins (stopping).
struct EngineRunning {
  explicit EngineRunning(std::shared_ptr<Process> child)
      : process(std::move(child)), wake(std::make_shared<EgressWake>()) {}
  EngineRunning(EngineRunning&&) noexcept = default;
  EngineRunning& operator=(EngineRunning&& other) noexcept {
    if (this != &other) {
      if (wake) wake->end();
      process = std::move(other.process);
      lines = std::move(other.lines);
      tail = std::move(other.tail);
      wake = std::move(other.wake);
    }
    return *this;
  }
  ~EngineRunning() {
    if (wake) wake->end();
  }

  std::shared_ptr<Process> process;
  Subscription lines;
  std::vector<std::string> tail;  // at most kTailLines
  std::shared_ptr<EgressWake> wake;
  static constexpr size_t kTailLines = 20;
};

// stop() is taking the child down: owns the process until it exited. Ends in idle, with no
// error.
struct EngineStopping {
  std::shared_ptr<Process> process;
};

using EngineLife = std::variant<EngineIdle, EngineStarting, EngineRunning, EngineStopping>;

// The child of a life that has one (running or stopping).
inline std::shared_ptr<Process> childOf(const EngineLife& life) {
  if (auto* r = std::get_if<EngineRunning>(&life)) return r->process;
  if (auto* s = std::get_if<EngineStopping>(&life)) return s->process;
  return nullptr;
}

}  // namespace kivaro
