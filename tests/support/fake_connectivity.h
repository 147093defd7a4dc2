#pragma once

#include <functional>

#include "platform/connectivity_events.h"

namespace kivaro::test {

// Resumes and network changes when a test says so.
class FakeConnectivityEvents final : public ConnectivityEvents {
 public:
  Subscription listen(std::function<void(ConnectivityEvent)> fn) override {
    return events_.connect(std::move(fn));
  }
  void fire(ConnectivityEvent event) { events_.emit(event); }

 private:
  Signal<ConnectivityEvent> events_;
};

}  // namespace kivaro::test
