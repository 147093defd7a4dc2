#pragma once

#include <memory>
#include <utility>

#include "core/observable/signal.h"

namespace kivaro {

// One immutable state record, replaced whole on every change; observers get the new record.
// Controllers derive from this and call set() with a copyWith() of the old record.
template <typename State>
class StateHolder {
 public:
  explicit StateHolder(State initial) : state_(std::make_shared<const State>(std::move(initial))) {}
  virtual ~StateHolder() = default;

  const State& state() const { return *state_; }

  [[nodiscard]] Subscription listen(std::function<void(const State&)> fn) {
    return changed_.connect(std::move(fn));
  }

 protected:
  void set(State next) {
    state_ = std::make_shared<const State>(std::move(next));
    auto keep = state_;  // an observer may replace the state again while we notify
    changed_.emit(*keep);
  }

 private:
  std::shared_ptr<const State> state_;
  Signal<const State&> changed_;
};

}  // namespace kivaro
