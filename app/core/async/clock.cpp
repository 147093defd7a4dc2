/*
 * Implements Clock's timers: coroutine sleep, a repeating timer built from one-shot timers, and
 * real one-shot timers as GLib timeout sources.
 */
#include "core/async/clock.h"

#include <glib.h>

namespace kivaro {

void SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
  // The awaiter keeps the handle, so destroying a suspended sleeper cancels the timer.
  timer_ = clock_.schedule(duration_, [h] { h.resume(); });
}

TimerHandle Clock::every(Millis period, std::function<void()> fn) {
  struct Repeat {
    Clock* clock;
    Millis period;
    std::function<void()> fn;
    TimerHandle next;
    void arm(const std::shared_ptr<Repeat>& self) {
      std::weak_ptr<Repeat> weak = self;
      // The callback holds only a weak pointer; the returned handle owns the Repeat, so dropping
      // the handle ends the repetition.
      next = clock->schedule(period, [weak] {
        if (auto s = weak.lock()) {
          // Re-arming before fn runs lets fn cancel through the handle, which resets the newly
          // armed timer.
          s->arm(s);
          auto f = s->fn;  // fn may drop the last handle
          f();
        }
      });
    }
  };
  auto r = std::make_shared<Repeat>(Repeat{this, period, std::move(fn), {}});
  r->arm(r);
  return TimerHandle([r] { r->next.reset(); });
}

namespace {
struct SystemTimer {
  std::function<void()> fn;
  guint id = 0;
  bool done = false;
};

gboolean fireSystemTimer(gpointer data) {
  auto* t = static_cast<std::shared_ptr<SystemTimer>*>(data);
  auto keep = *t;
  // Marked done before fn runs, so a cancel during or after fn never removes a finished source.
  keep->done = true;
  auto fn = std::move(keep->fn);
  fn();
  return G_SOURCE_REMOVE;
}

void freeSystemTimer(gpointer data) {
  delete static_cast<std::shared_ptr<SystemTimer>*>(data);
}
}  // namespace

TimerHandle SystemClock::schedule(Millis d, std::function<void()> fn) {
  auto t = std::make_shared<SystemTimer>();
  t->fn = std::move(fn);
  // A negative delay is clamped to zero.
  auto ms = d.count() < 0 ? 0 : d.count();
  t->id = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), fireSystemTimer,
                             new std::shared_ptr<SystemTimer>(t), freeSystemTimer);
  return TimerHandle([t] {
    if (!t->done) {
      t->done = true;
      g_source_remove(t->id);
    }
  });
}

}  // namespace kivaro
