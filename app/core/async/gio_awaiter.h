#pragma once

#include <gio/gio.h>

#include <coroutine>
#include <functional>
#include <utility>

namespace kivaro {

// An owned GAsyncResult, unreferenced on destruction.
class AsyncResult {
 public:
  AsyncResult() = default;
  explicit AsyncResult(GAsyncResult* r) : r_(r) {}
  AsyncResult(AsyncResult&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  AsyncResult& operator=(AsyncResult&& o) noexcept {
    std::swap(r_, o.r_);
    return *this;
  }
  ~AsyncResult() {
    if (r_) g_object_unref(r_);
  }
  GAsyncResult* get() const { return r_; }
  operator GAsyncResult*() const { return r_; }

 private:
  GAsyncResult* r_ = nullptr;
};

// Awaits one GIO *_async call: `co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb,
// gpointer d) { g_file_read_async(f, G_PRIORITY_DEFAULT, c, cb, d); })` gives the result to pass
// to the matching *_finish. If the awaiting coroutine is destroyed while the call is pending,
// the call is cancelled and the late callback only frees its bookkeeping.
class GioCall {
 public:
  using Starter = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

  // `external`, when given, is the cancellable the call uses, so that others (a time-out, say)
  // can cancel it too.
  explicit GioCall(Starter start, GCancellable* external = nullptr)
      : start_(std::move(start)), external_(external) {}
  GioCall(const GioCall&) = delete;
  GioCall& operator=(const GioCall&) = delete;
  ~GioCall() {
    if (pending_) {
      pending_->abandoned = true;
      g_cancellable_cancel(pending_->cancellable);
    }
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    GCancellable* c = external_ ? G_CANCELLABLE(g_object_ref(external_)) : g_cancellable_new();
    pending_ = new Pending{h, c, nullptr, false};
    start_(pending_->cancellable, &GioCall::done, pending_);
  }
  AsyncResult await_resume() {
    AsyncResult r(pending_->result);
    g_object_unref(pending_->cancellable);
    delete pending_;
    pending_ = nullptr;
    return r;
  }

 private:
  struct Pending {
    std::coroutine_handle<> handle;
    GCancellable* cancellable;
    GAsyncResult* result;
    bool abandoned;
  };

  static void done(GObject*, GAsyncResult* res, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    if (p->abandoned) {
      g_object_unref(p->cancellable);
      delete p;
      return;
    }
    p->result = G_ASYNC_RESULT(g_object_ref(res));
    p->handle.resume();
  }

  Starter start_;
  GCancellable* external_;
  Pending* pending_ = nullptr;
};

inline GioCall gioCall(GioCall::Starter start, GCancellable* external = nullptr) {
  return GioCall(std::move(start), external);
}

}  // namespace kivaro
