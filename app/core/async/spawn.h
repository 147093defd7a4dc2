#pragma once

#include <coroutine>
#include <exception>
#include <functional>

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

}  // namespace kivaro
