#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/async/latch.h"
#include "core/async/spawn.h"
#include "core/async/task.h"

namespace kivaro {

// Work that runs to its end whoever waits for it: started at once, on its own, and awaited
// through result() by any number of coroutines. Destroying a waiter (a screen's task, say)
// leaves the work running; its outcome still lands in the controller that started it.
template <typename T>
class SharedTask {
 public:
  SharedTask() = default;

  static SharedTask start(Task<T> work) {
    SharedTask shared;
    shared.state_ = std::make_shared<State>();
    spawn(run(std::move(work), shared.state_));
    return shared;
  }

  bool valid() const { return bool(state_); }
  bool done() const { return state_ && state_->done.isSet(); }

  // The work's value, or its failure rethrown.
  Task<T> result() const { return wait(state_); }

 private:
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
  struct State {
    Latch done;
    std::optional<Stored> value;
    std::exception_ptr error;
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
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) co_return *state->value;
  }

  std::shared_ptr<State> state_;
};

}  // namespace kivaro
