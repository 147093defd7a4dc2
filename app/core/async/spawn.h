#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/async/task.h"
#include "core/log.h"

namespace kivaro {

// What becomes of a failure of a task nobody awaits: handed to the handler when one is given,
// otherwise logged as a step given up (`logSwallowed`) under the task's name.
using OnFailure = std::function<void(std::exception_ptr)>;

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

// Awaits `task` and settles its failure: the handler's, or the log's. (No co_await may stand in
// a handler, so the failure is caught into a variable and dealt with after.)
template <typename T>
Task<void> settle(Task<T> task, std::string doing, OnFailure onFailure) {
  std::exception_ptr failure;
  try {
    co_await task;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (onFailure) {
    try {
      onFailure(failure);
    } catch (...) {
      logSwallowed("handling the failure of " + doing);
    }
  } else {
    logSwallowed(doing, failure);
  }
}

inline Detached runDetached(Task<void> settled) {
  co_await settled;
}
}  // namespace detail

// Starts a task nobody waits for: it runs until its first suspension right away and continues
// on the loop, owning itself. `doing` names the work for the log ("saving ad blocking"): its
// failure goes to onFailure when given, otherwise it is logged under that name. Work that must
// not outlive an object belongs in that object's TaskScope instead.
template <typename T>
void spawn(Task<T> task, std::string_view doing, OnFailure onFailure = {}) {
  detail::runDetached(detail::settle(std::move(task), std::string(doing), std::move(onFailure)));
}

}  // namespace kivaro
