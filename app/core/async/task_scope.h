#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/async/spawn.h"
#include "core/async/task.h"

namespace kivaro {

// Owns the coroutines an object starts. Destroying the scope destroys every task still
// suspended in it, and with them the GIO calls and clock sleeps they wait on (those cancel when
// destroyed), so a task of a destroyed object never resumes and never touches its members.
//
// Keep the scope the last member of its owner, so it goes first and the tasks never outlive
// the members they read. A task must not destroy its own scope while it runs (for example by
// navigating away from the screen that owns it as anything but its last step).
class TaskScope {
 public:
  TaskScope() : frames_(std::make_shared<Frames>()) {}
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  ~TaskScope() { cancelAll(); }

  // Starts the task at once; it runs until its first suspension before this returns. `doing`
  // names the work for the log: a failure goes to onFailure when given, otherwise it is logged
  // under that name. A task destroyed with the scope has not failed and logs nothing.
  template <typename T>
  void spawn(Task<T> task, std::string_view doing, OnFailure onFailure = {}) {
    Runner runner = run(detail::settle(std::move(task), std::string(doing), std::move(onFailure)));
    auto handle = runner.handle;
    handle.promise().frames = frames_;
    frames_->insert(handle);
    handle.resume();
  }

  // Destroys every task still suspended in the scope.
  void cancelAll() {
    auto pending = std::move(*frames_);
    frames_->clear();
    for (auto handle : pending) handle.destroy();
  }

  size_t active() const { return frames_->size(); }

 private:
  struct Runner {
    struct promise_type;
    using Handle = std::coroutine_handle<promise_type>;
    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      void await_suspend(Handle h) noexcept {
        // A finished task leaves the scope and frees itself.
        if (auto frames = h.promise().frames.lock()) static_cast<Frames*>(frames.get())->erase(h);
        h.destroy();
      }
      void await_resume() noexcept {}
    };
    struct promise_type {
      std::weak_ptr<void> frames;
      Runner get_return_object() noexcept { return Runner{Handle::from_promise(*this)}; }
      std::suspend_always initial_suspend() noexcept { return {}; }
      FinalAwaiter final_suspend() noexcept { return {}; }
      void return_void() noexcept {}
      void unhandled_exception() noexcept {}
    };
    Handle handle;
  };
  struct HandleHash {
    size_t operator()(Runner::Handle h) const noexcept { return std::hash<void*>()(h.address()); }
  };
  using Frames = std::unordered_set<Runner::Handle, HandleHash>;

  static Runner run(Task<void> settled) { co_await settled; }

  std::shared_ptr<Frames> frames_;
};

}  // namespace kivaro
