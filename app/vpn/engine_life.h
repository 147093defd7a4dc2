#pragma once

#include <memory>
#include <variant>

#include "core/async/latch.h"
#include "core/process/process_runner.h"

namespace kivaro {

// The stage of life of the tunnel engine: the one record of what it is doing.

// Nothing runs and no start is under way. Entered at creation, when a start fails or is
// cancelled, when sing-box exits on its own, and when a stop has taken it down.
struct EngineIdle {};

// start() is between its first step and a launched, recorded sing-box. Owns the attempt: a
// stop() marks it cancelled (the start then ends before launching) and waits for `done`. Ends in
// running once the child is launched and its pid file written, or in idle.
struct EngineStarting {
  struct Attempt {
    bool cancelled = false;
    Latch done;
  };
  std::shared_ptr<Attempt> attempt = std::make_shared<Attempt>();
};

// sing-box runs and is watched: owns the process. Ends when the child exits on its own (idle,
// reported as an error) or when stop() begins (stopping).
struct EngineRunning {
  std::shared_ptr<Process> process;
};

// stop() (or a start whose pid file could not be written) is taking the child down: owns the
// process until it exited. Ends in idle, with no error.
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

// Whether `process` is the child this life runs (not one being stopped or already gone).
inline bool runs(const EngineLife& life, const std::shared_ptr<Process>& process) {
  auto* r = std::get_if<EngineRunning>(&life);
  return r && process && r->process == process;
}

}  // namespace kivaro
