#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>

#include "core/async/latch.h"
#include "core/async/task.h"

namespace kivaro {

namespace detail {
// Self-owning coroutine frame: starts at once and frees itself when it ends.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {}
  };
};

template <typename T>
Detached runDetached(Task<T> task, std::function<void(std::exception_ptr)> onError) {
  try {
    co_await task;
  } catch (...) {
    if (onError) onError(std::current_exception());
  }
}
}  // namespace detail

// Starts a task without waiting for it; it runs until its first suspension right away and
// continues on the loop. A failure is handed to onError, or dropped: spawned work must catch
// what it does not want to lose.
template <typename T>
void spawn(Task<T> task, std::function<void(std::exception_ptr)> onError = {}) {
  detail::runDetached(std::move(task), std::move(onError));
}

// Starts `task` so that it runs to its end even when nobody waits for it any more, and completes
// with it, passing on its failure. For work a screen asks for that must finish whatever becomes
// of the screen (signing out, deleting the account): the screen's own task awaits this one and
// may be destroyed meanwhile.
inline Task<void> runToEnd(Task<void> task) {
  struct Outcome {
    Latch done;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  spawn([](Task<void> work, std::shared_ptr<Outcome> out) -> Task<void> {
    try {
      co_await work;
    } catch (...) {
      out->error = std::current_exception();
    }
    out->done.set();
  }(std::move(task), outcome));
  co_await outcome->done.wait();
  if (outcome->error) std::rethrow_exception(outcome->error);
}

}  // namespace kivaro
