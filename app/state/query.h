#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "api/models.h"
#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "core/log.h"
#include "core/observable/state_holder.h"

namespace kivaro {

// Where a fetched value stands.
template <typename T>
struct QueryState {
  // A fetch is under way.
  bool loading = false;
  // The last fetch failed; `value` is then none.
  bool failed = false;
  // The result of the last fetch that succeeded, kept while a new fetch runs.
  std::optional<T> value;
};

// A value fetched from the backend on demand: nothing happens until fetch(), and refetch()
// discards the result and asks again. Whoever holds the query decides how long the result
// lives; a fetch still under way when the query goes is cancelled with it.
template <typename T>
class Query : public StateHolder<QueryState<T>> {
 public:
  explicit Query(std::function<Task<T>()> fetch)
      : StateHolder<QueryState<T>>(QueryState<T>{}), fetch_(std::move(fetch)) {}

  // Starts the first fetch; later calls do nothing.
  void fetch() {
    if (started_) return;
    refetch();
  }

  // Fetches again; the answer of a fetch still under way is ignored. A failure clears the old
  // value, a success replaces it.
  void refetch() {
    started_ = true;
    uint64_t generation = ++generation_;
    QueryState<T> next = this->state();
    next.loading = true;
    next.failed = false;
    this->set(std::move(next));
    scope_.spawn(run(this, generation), "fetching a list");
  }

 private:
  static Task<void> run(Query* self, uint64_t generation) {
    std::optional<T> result;
    try {
      result.emplace(co_await self->fetch_());
    } catch (...) {
      logSwallowed("fetching a list");
    }
    if (generation != self->generation_) co_return;
    QueryState<T> next;
    next.failed = !result;
    next.value = std::move(result);
    self->set(std::move(next));
  }

  std::function<Task<T>()> fetch_;
  bool started_ = false;
  uint64_t generation_ = 0;
  TaskScope scope_;
};

// The backend's server list and the account's devices.
using ServersQuery = Query<std::vector<ServerInfo>>;
using DevicesQuery = Query<DevicesResponse>;

}  // namespace kivaro
