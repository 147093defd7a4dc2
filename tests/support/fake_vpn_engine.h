#pragma once

#include <optional>
#include <vector>

#include "core/async/latch.h"
#include "vpn/vpn_engine.h"

namespace kivaro::test {

// An engine that records what the controller asks of it and emits the events a real one would,
// without processes. prepare() can be held open to stage races.
class FakeVpnEngine : public VpnEngine {
 public:
  Subscription statusStream(std::function<void(const VpnStatus&)> fn) override {
    return channel.listen(std::move(fn));
  }
  Task<bool> prepare(bool withGuard = false) override {
    ++prepares;
    if (withGuard) ++guardPrepares;
    if (holdPrepare) co_await releasePrepare.wait();
    if (prepareFailure) throw std::runtime_error(*prepareFailure);
    if (elevationFailure) throw ElevationFailedError(*elevationFailure);
    co_return prepareAnswer;
  }
  Task<bool> prepareNeedsPrompt(bool) override {
    ++promptQuestions;
    co_return needsPrompt;
  }
  Task<void> start(Json config) override {
    started.push_back(std::move(config));
    running = true;
    channel.add({VpnStage::connecting, {}, {}});
    channel.add({VpnStage::verifying, {}, {}});
    channel.add({VpnStage::connected, "198.51.100.4", {}});
    co_return;
  }
  Task<void> stop() override {
    ++stops;
    if (running) channel.add({VpnStage::disconnecting, {}, {}});
    running = false;
    channel.add({VpnStage::disconnected, {}, {}});
    co_return;
  }
  void forgetConfig() override { ++forgets; }
  std::optional<Json> storedConfig() const override { return stored; }
  // With `leftover`, behaves as if an earlier run's sing-box was found and ended.
  Task<void> endLeftover() override {
    ++leftoverChecks;
    if (leftover) {
      channel.add({VpnStage::disconnecting, {}, {}});
      channel.add({VpnStage::disconnected, {}, {}});
    }
    co_return;
  }
  void emit(VpnStatus status) { channel.add(std::move(status)); }

  StatusChannel channel;
  bool prepareAnswer = true;
  std::optional<std::string> prepareFailure;
  std::optional<std::string> elevationFailure;  // the administrator step failed
  bool holdPrepare = false;
  Latch releasePrepare;
  int prepares = 0;
  bool needsPrompt = false;  // what prepareNeedsPrompt answers
  int promptQuestions = 0;
  int guardPrepares = 0;
  int stops = 0;
  int forgets = 0;
  bool leftover = false;
  int leftoverChecks = 0;
  bool running = false;
  std::vector<Json> started;
  std::optional<Json> stored;  // what storedConfig() answers
};

}  // namespace kivaro::test
