#include "support/virtual_clock.h"

#include <glib.h>

namespace kivaro {

WallTime VirtualClock::defaultStart() {
  // A fixed, recognisable instant: 2026-01-01T00:00:00Z.
  return WallTime(std::chrono::seconds(1767225600));
}

VirtualClock::VirtualClock(WallTime start, Millis quantum) : now_(start), quantum_(quantum) {}

VirtualClock::~VirtualClock() {
  *alive_ = false;
  disarm();
}

TimerHandle VirtualClock::schedule(Millis d, std::function<void()> fn) {
  if (d.count() < 0) d = Millis(0);
  Key key{now_ + d, nextSeq_++};
  timers_.emplace(key, std::move(fn));
  arm();
  std::weak_ptr<bool> alive = alive_;
  return TimerHandle([this, key, alive] {
    if (auto a = alive.lock(); a && *a) timers_.erase(key);
  });
}

TimerHandle VirtualClock::hold() {
  uint64_t id = nextHold_++;
  holds_.emplace(id, std::chrono::steady_clock::now());
  std::weak_ptr<bool> alive = alive_;
  return TimerHandle([this, id, alive] {
    if (auto a = alive.lock(); a && *a) holds_.erase(id);
  });
}

void VirtualClock::arm(Millis pause) {
  if (sourceId_ != 0 || timers_.empty()) return;
  sourceId_ =
      g_timeout_add_full(G_PRIORITY_LOW, static_cast<guint>(pause.count()), &onTick, this, nullptr);
}

void VirtualClock::setQuantum(Millis q) {
  quantum_ = q;
  if (sourceId_ == 0) return;
  disarm();
  arm();
}

void VirtualClock::disarm() {
  if (sourceId_ != 0) g_source_remove(sourceId_);
  sourceId_ = 0;
}

int VirtualClock::onTick(void* p) {
  auto* self = static_cast<VirtualClock*>(p);
  // Real work is waiting to run: let it go first, time stands still meanwhile.
  if (g_main_context_pending(nullptr)) return G_SOURCE_CONTINUE;
  auto realNow = std::chrono::steady_clock::now();
  for (const auto& [id, since] : self->holds_) {
    if (realNow - since < self->holdLimit_) {
      // Looked at again after a real pause, so the loop sleeps in poll until the I/O moves
      // instead of spinning through this source.
      if (self->quantum_ >= kHeldPause) return G_SOURCE_CONTINUE;
      self->sourceId_ = 0;
      self->arm(kHeldPause);
      return G_SOURCE_REMOVE;
    }
  }
  self->sourceId_ = 0;
  // A timer may drop the last owner of the clock (an engine holding it, say).
  std::weak_ptr<bool> alive = self->alive_;
  if (!self->timers_.empty()) self->fireDue(self->timers_.begin()->first.at);
  if (alive.expired()) return G_SOURCE_REMOVE;
  self->arm();
  return G_SOURCE_REMOVE;
}

void VirtualClock::advance(Millis d) {
  fireDue(now_ + d);
}

void VirtualClock::fireDue(WallTime upTo) {
  std::weak_ptr<bool> alive = alive_;
  while (!timers_.empty() && timers_.begin()->first.at <= upTo) {
    auto it = timers_.begin();
    if (it->first.at > now_) now_ = it->first.at;
    auto fn = std::move(it->second);
    timers_.erase(it);
    fn();
    if (alive.expired()) return;
  }
  if (upTo > now_) now_ = upTo;
}

}  // namespace kivaro
