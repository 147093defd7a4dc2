#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/async/task.h"
#include "core/json.h"
#include "core/observable/signal.h"

namespace kivaro {

// The order matters: the status pill ranks stages by it.
enum class VpnStage {
  disconnected,
  connecting,
  verifying,
  connected,
  noInternet,
  disconnecting,
  error
};

const char* toString(VpnStage stage);

// One status event of the engine. `egressIp` only comes with connected, `message` only with error.
struct VpnStatus {
  VpnStatus(VpnStage stage = VpnStage::disconnected,
            std::optional<std::string> egressIp = std::nullopt,
            std::optional<std::string> message = std::nullopt)
      : stage(stage), egressIp(std::move(egressIp)), message(std::move(message)) {}

  VpnStage stage;
  std::optional<std::string> egressIp;
  std::optional<std::string> message;

  bool operator==(const VpnStatus&) const = default;
};

// Queues status events and hands them to every listener on a later turn of the GLib loop, in
// order. A listener sees only events added after it subscribed: the current stage is not replayed.
class StatusChannel {
 public:
  using Listener = std::function<void(const VpnStatus&)>;

  StatusChannel();
  ~StatusChannel();
  StatusChannel(const StatusChannel&) = delete;
  StatusChannel& operator=(const StatusChannel&) = delete;

  void add(VpnStatus status);
  [[nodiscard]] Subscription listen(Listener listener);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The administrator step failed for another reason than the user cancelling its prompt (no
// authentication agent, not authorised, or the capability still missing afterwards).
struct ElevationFailedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the tunnel controller drives. The outcome of start/stop arrives as status events.
class VpnEngine {
 public:
  virtual ~VpnEngine() = default;

  [[nodiscard]] virtual Subscription statusStream(std::function<void(const VpnStatus&)> fn) = 0;
  // True when sing-box may run; false when the user cancelled the elevation prompt. Throws
  // ElevationFailedError when the elevated step failed otherwise. `withGuard`: the kill
  // switch's guard must be able to run too (granted in the same prompt).
  virtual Task<bool> prepare(bool withGuard = false) = 0;
  // Whether prepare(withGuard) would need the administrator prompt now; changes nothing.
  virtual Task<bool> prepareNeedsPrompt(bool withGuard = false) = 0;
  // Completes once sing-box is launched (or start-up failed), not when the tunnel is verified.
  virtual Task<void> start(Json config) = 0;
  // Completes after the process, if any, has exited and disconnected has been emitted.
  virtual Task<void> stop() = 0;
  // Deletes the stored configuration (it holds the tunnel's credentials) unless a sing-box of
  // this engine is starting or running on it. For sign-out and account deletion.
  virtual void forgetConfig() = 0;
  // The configuration a sing-box of this or an earlier run was started on, while it is still
  // on disk; none otherwise. Lets a tunnel held behind the block come back after a crash.
  virtual std::optional<Json> storedConfig() const { return std::nullopt; }
  // Ends a sing-box an earlier run of the app left running (a crash, a closed window), so that
  // the stage shown is what the machine does. When there is one, it is announced with
  // disconnecting and then disconnected. Never fails.
  virtual Task<void> endLeftover() { co_return; }
};

}  // namespace kivaro
