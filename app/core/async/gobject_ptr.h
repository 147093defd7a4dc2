#pragma once

#include <glib-object.h>

#include <utility>

namespace kivaro {

// Owns one reference to a GObject, dropped on destruction: held across co_await, a destroyed
// coroutine frees it too.
template <typename T>
struct GObjectPtr {
  T* p = nullptr;
  explicit GObjectPtr(T* ptr = nullptr) : p(ptr) {}
  GObjectPtr(GObjectPtr&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
};

}  // namespace kivaro
