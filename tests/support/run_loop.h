#pragma once

#include <glib.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include "core/async/spawn.h"
#include "core/async/task.h"

namespace kivaro {

// Runs the loop until pred() holds or `limit` of real time passes; true when it held.
template <typename Pred>
bool runUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  guint guard = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      g_source_remove(guard);
      return false;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(guard);
  return true;
}

// Drives the default GLib context until `task` finishes (or `limit` of real time passes) and
// gives its result. For tools and tests; the app itself never blocks on the loop.
template <typename T>
T runUntilDone(Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  bool finished = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  auto wrapper = [&](Task<T> inner) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await inner;
        value = true;
      } else {
        value.emplace(co_await inner);
      }
    } catch (...) {
      error = std::current_exception();
    }
    finished = true;
  };
  Task<void> w = wrapper(std::move(task));
  w.start();
  if (!runUntil([&] { return finished; }, limit))
    throw std::runtime_error("runUntilDone: task did not finish in time");
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace kivaro
