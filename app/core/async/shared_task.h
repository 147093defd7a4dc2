#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/async/latch.h"
#include "core/async/spawn.h"
#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "core/log.h"

namespace kivaro {

// Work that runs to its end whoever waits for it: started at once, on its own, and awaited
// through result() by any number of coroutines. Destroying a waiter (a screen's task, say)
// leaves the work running; its outcome still lands in the controller that started it. This is
// the one way to write "run to its end whoever waits".
//
// A failure reaches every waiter that is still there; one no waiter received is logged under
// `doing` when the last handle on the work goes.
template <typename T>
class SharedTask {
 public:
  SharedTask() = default;

  static SharedTask start(Task<T> work, std::string_view doing) {
    SharedTask shared;
    shared.state_ = std::make_shared<State>(std::string(doing));
    // run() keeps every failure in the state, so nothing reaches spawn's own log.
    spawn(run(std::move(work), shared.state_), doing);
    return shared;
  }

  // The same, owned by `owner` (a controller's scope): the work runs to its end whoever waits,
  // and ends with its owner, so it may use the owner freely and needs no keep-alive. A waiter
  // still there when the owner goes is not woken; it ends with its own scope.
  static SharedTask start(TaskScope& owner, Task<T> work, std::string_view doing) {
    SharedTask shared;
    shared.state_ = std::make_shared<State>(std::string(doing));
    owner.spawn(run(std::move(work), shared.state_), doing);
    return shared;
  }

  bool valid() const { return bool(state_); }
  bool done() const { return state_ && state_->done.isSet(); }

  // The work's value, or its failure rethrown.
  Task<T> result() const { return wait(state_); }

 private:
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
  struct State {
    explicit State(std::string what) : doing(std::move(what)) {}
    State(const State&) = delete;
    ~State() {
      if (error && !received) logSwallowed(doing, error);
    }
    std::string doing;
    Latch done;
    std::optional<Stored> value;
    std::exception_ptr error;
    bool received = false;
  };

  static Task<void> run(Task<T> work, std::shared_ptr<State> state) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await work;
        state->value.emplace(true);
      } else {
        state->value.emplace(co_await work);
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done.set();
  }

  static Task<T> wait(std::shared_ptr<State> state) {
    co_await state->done.wait();
    if (state->error) {
      state->received = true;
      std::rethrow_exception(state->error);
    }
    if constexpr (!std::is_void_v<T>) co_return *state->value;
  }

  std::shared_ptr<State> state_;
};

}  // namespace kivaro
