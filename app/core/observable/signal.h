#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace kivaro {

// Runs its cancel function once, when destroyed or reset: ends a subscription, a timer, ...
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, {})) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      cancel_ = std::exchange(o.cancel_, {});
    }
    return *this;
  }
  ~Subscription() { reset(); }
  void reset() {
    if (auto c = std::exchange(cancel_, {})) c();
  }
  bool active() const { return bool(cancel_); }

 private:
  std::function<void()> cancel_;
};

// Synchronous multi-listener signal. Listeners may subscribe or unsubscribe from inside a
// callback; one removed during an emission is not called afterwards.
template <typename... Args>
class Signal {
 public:
  using Fn = std::function<void(Args...)>;

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  [[nodiscard]] Subscription connect(Fn fn) {
    auto id = next_++;
    slots_->emplace(id, std::make_shared<Fn>(std::move(fn)));
    std::weak_ptr<Slots> weak = slots_;
    return Subscription([weak, id] {
      if (auto s = weak.lock()) s->erase(id);
    });
  }

  void emit(Args... args) const {
    auto slots = slots_;  // keeps the table alive even if the owner goes away mid-emission
    std::vector<std::pair<uint64_t, std::weak_ptr<Fn>>> snapshot;
    for (auto& [id, fn] : *slots) snapshot.emplace_back(id, fn);
    for (auto& [id, weakFn] : snapshot) {
      if (!slots->count(id)) continue;
      if (auto fn = weakFn.lock()) (*fn)(args...);
    }
  }

  size_t size() const { return slots_->size(); }

 private:
  using Slots = std::map<uint64_t, std::shared_ptr<Fn>>;
  std::shared_ptr<Slots> slots_ = std::make_shared<Slots>();
  uint64_t next_ = 0;
};

}  // namespace kivaro
