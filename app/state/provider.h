#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "core/log.h"
#include "core/observable/signal.h"

namespace kivaro {

// A holder that creates its object on first read and keeps it for the rest of the run.
template <typename T>
class Provider {
 public:
  explicit Provider(std::function<std::shared_ptr<T>()> build) : build_(std::move(build)) {}
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  T& read() { return *shared(); }
  std::shared_ptr<T> shared() {
    if (!object_) object_ = build_();
    return object_;
  }
  bool created() const { return bool(object_); }

 private:
  std::function<std::shared_ptr<T>()> build_;
  std::shared_ptr<T> object_;
};

// A holder whose object lives only while somebody watches it: the next watcher after the last
// one left gets a fresh object (so a screen that shows it refetches on every visit).
template <typename T>
class AutoDisposeProvider {
 public:
  explicit AutoDisposeProvider(std::function<std::shared_ptr<T>()> build)
      : build_(std::move(build)) {}
  AutoDisposeProvider(const AutoDisposeProvider&) = delete;
  AutoDisposeProvider& operator=(const AutoDisposeProvider&) = delete;

  std::shared_ptr<T> watch() {
    if (auto existing = current_.lock()) return existing;
    auto fresh = build_();
    current_ = fresh;
    return fresh;
  }
  bool alive() const { return !current_.expired(); }

 private:
  std::function<std::shared_ptr<T>()> build_;
  std::weak_ptr<T> current_;
};

// A value computed once, asynchronously, on first observation; absent while loading and for
// the rest of the run if computing it failed.
template <typename T>
class AsyncValueProvider {
 public:
  explicit AsyncValueProvider(std::function<Task<T>()> compute) : compute_(std::move(compute)) {}
  AsyncValueProvider(const AsyncValueProvider&) = delete;
  AsyncValueProvider& operator=(const AsyncValueProvider&) = delete;

  const std::optional<T>& value() const { return value_; }

  // Starts the computation on the first call; fn is told when the value arrives.
  [[nodiscard]] Subscription observe(std::function<void(const std::optional<T>&)> fn) {
    auto sub = changed_.connect(std::move(fn));
    if (!started_) {
      started_ = true;
      scope_.spawn(run(), "computing a value");
    }
    return sub;
  }

 private:
  Task<void> run() {
    std::optional<T> result;
    try {
      result = co_await compute_();
    } catch (...) {
      logSwallowed("computing a value");
    }
    if (!result) co_return;
    value_ = std::move(result);
    changed_.emit(value_);
  }

  std::function<Task<T>()> compute_;
  std::optional<T> value_;
  bool started_ = false;
  Signal<const std::optional<T>&> changed_;
  TaskScope scope_;
};

}  // namespace kivaro
