#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/bff_client.h"
#include "api/models.h"
#include "core/async/clock.h"
#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "core/observable/state_holder.h"
#include "platform/keyring_store.h"
#include "vpn/split_tunnel.h"
#include "vpn/tunnel_error.h"
#include "vpn/tunnel_guard.h"
#include "vpn/vpn_engine.h"

namespace kivaro {

// The kill switch as it stands on the machine.
enum class BlockState {
  off,    // nothing is blocked
  armed,  // only the tunnel's traffic leaves the machine
  // The switch is on but the block could not be set up, or its guard went away: traffic is
  // not protected, and the user must hear it.
  failed,
};

// The tunnel as every screen sees it, with the user's tunnel preferences.
struct VpnUiState {
  VpnStage stage = VpnStage::disconnected;
  std::optional<std::string> egressIp;
  std::optional<ServerInfo> server;  // none: the backend chooses
  bool adblockEnabled = false;
  std::vector<SplitTunnelEntry> splitTunnel;  // most recently added first
  bool splitTunnelEnabled = true;
  std::optional<TunnelError> error;
  bool blockOutside = false;  // the kill switch
  bool allowLan = true;       // the block lets the local network through
  BlockState block = BlockState::off;
  // The controller is bringing a lost tunnel back by itself, behind the block.
  bool reconnecting = false;

  struct Changes {
    std::optional<VpnStage> stage{};
    std::optional<std::string> egressIp{};
    std::optional<bool> adblockEnabled{};
    std::optional<std::vector<SplitTunnelEntry>> splitTunnel{};
    std::optional<bool> splitTunnelEnabled{};
    std::optional<TunnelError> error{};
    std::optional<bool> blockOutside{};
    std::optional<bool> allowLan{};
    std::optional<BlockState> block{};
    std::optional<bool> reconnecting{};
    bool clearEgressIp = false;
    bool clearError = false;
  };
  // A clear flag wins over a value given for the same field; `server` never changes here.
  VpnUiState copyWith(Changes c) const;

  bool up() const {
    return stage == VpnStage::verifying || stage == VpnStage::connected ||
           stage == VpnStage::noInternet;
  }
  bool busy() const { return stage == VpnStage::connecting || stage == VpnStage::disconnecting; }
  // The tunnel is down and the block holds everything back: what the home, the tray and the
  // notification say, with Reconnect and Unblock.
  bool blocked() const {
    if (block != BlockState::armed) return false;
    return stage == VpnStage::disconnected || stage == VpnStage::error ||
           (reconnecting && (stage == VpnStage::connecting || stage == VpnStage::verifying));
  }
};

VpnUiState _withServer(const VpnUiState& state, std::optional<ServerInfo> server);

// The single controller of the tunnel and owner of the tunnel preferences.
//
// Every operation runs in the controller's own scope, whoever starts it: a caller that awaits
// one may go away (its wait ends, the work does not), and a caller that does not wait uses the
// start…() form.
class VpnNotifier : public StateHolder<VpnUiState> {
 public:
  // Subscribes to the engine and starts restoring the stored preferences without waiting.
  // Without a guard the kill switch cannot be armed: connecting with it on fails.
  static std::shared_ptr<VpnNotifier> create(Clock& clock, std::shared_ptr<VpnEngine> engine,
                                             std::shared_ptr<BffClient> client,
                                             std::shared_ptr<KeyringStore> keyring,
                                             std::shared_ptr<TunnelGuard> guard = nullptr);

  Task<void> connect();
  // Whether connect() would now raise the administrator prompt (with the kill switch as set).
  Task<bool> connectWouldPrompt();
  // Also ends the block.
  Task<void> disconnect();
  // The kill switch. Turned on, it arms with the next connection (sing-box must mark its own
  // packets first); turned off, the block ends at once.
  Task<void> setBlockOutside(bool on);
  // An armed block takes the change at once.
  Task<void> setAllowLan(bool on);
  // Ends the block and the attempts to reconnect behind it; the tunnel stays down.
  Task<void> unblock();
  // Behind the block: tries again now instead of at the next step of the back-off.
  Task<void> reconnect();
  Task<void> selectServer(std::optional<ServerInfo> server);
  Task<void> setAdblock(bool on);
  Task<void> setSplitTunnelEnabled(bool on);
  // Domains are normalised again here; one that does not normalise changes nothing.
  Task<void> addSplitTunnelDomain(std::string domain);
  Task<void> removeSplitTunnelDomain(std::string domain);
  Task<void> restoreSplitTunnelEntry(SplitTunnelEntry entry, int64_t index);
  Task<void> setSplitTunnelDomain(std::string domain, bool enabled);

  void startConnect();
  void startDisconnect();
  void startSetBlockOutside(bool on);
  void startSetAllowLan(bool on);
  void startUnblock();
  void startReconnect();
  void startSelectServer(std::optional<ServerInfo> server);
  void startSetAdblock(bool on);
  void startSetSplitTunnelEnabled(bool on);
  void startAddSplitTunnelDomain(std::string domain);
  void startRemoveSplitTunnelDomain(std::string domain);
  void startRestoreSplitTunnelEntry(SplitTunnelEntry entry, int64_t index);
  void startSetSplitTunnelDomain(std::string domain, bool enabled);

  // Internal steps, public for tests.
  Task<void> _restoreSelection();
  void _onStatus(const VpnStatus& status);
  // The pauses between automatic reconnects: from 2 s, doubling, at most 60 s.
  static Millis reconnectDelay(int failures);

 private:
  VpnNotifier(Clock& clock, std::shared_ptr<VpnEngine> engine, std::shared_ptr<BffClient> client,
              std::shared_ptr<KeyringStore> keyring, std::shared_ptr<TunnelGuard> guard);
  // Starts `work` in the scope at once; the task returned only waits for it.
  template <typename T>
  Task<T> owned(Task<T> work, std::string_view doing);
  Task<void> connectSteps();
  Task<bool> wouldPromptSteps();
  Task<void> disconnectSteps();
  Task<void> reconnectSteps();
  Task<void> setBlockOutsideSteps(bool on);
  Task<void> setAllowLanSteps(bool on);
  Task<void> selectServerSteps(std::optional<ServerInfo> server);
  Task<void> setAdblockSteps(bool on);
  Task<void> setSplitTunnelEnabledSteps(bool on);
  Task<void> addDomainSteps(std::string domain);
  Task<void> removeDomainSteps(std::string domain);
  Task<void> restoreEntrySteps(SplitTunnelEntry entry, int64_t index);
  Task<void> switchDomainSteps(std::string domain, bool enabled);
  Task<Json> fetchConfig();
  // The backend's configuration with the user's split tunnel applied.
  Task<Json> freshConfig();
  // Sets the block up for a start on `config` (marking sing-box's packets in it). Throws
  // GuardError.
  Task<void> armFor(Json& config);
  Task<void> arm(GuardRules rules);
  // Ends the block, whatever this run knows of it. Throws GuardError.
  Task<void> disarmGuard();
  // Ends a sing-box an earlier run left, then learns whether a guard of that run still holds
  // the block.
  Task<void> _startUp();
  Task<void> _restoreBlock();
  void onGuardLost();
  // Behind the block: the next automatic attempt, after the back-off.
  void scheduleReconnect();
  void stopReconnecting();
  Task<void> reconnectLater(uint64_t round, Millis delay);
  Task<void> reconnectOnce();
  // Takes the tunnel down (if anything runs) and the block with it.
  Task<void> takeDown();
  Task<void> _saveSplitTunnel(std::vector<SplitTunnelEntry> list);
  // Whether the connection attempt numbered `attempt` is still wanted.
  bool current(uint64_t attempt) const { return attempt == attempt_; }

  Clock& clock_;
  std::shared_ptr<VpnEngine> _engine;
  std::shared_ptr<BffClient> _client;
  std::shared_ptr<KeyringStore> keyring_;
  std::shared_ptr<TunnelGuard> guard_;
  Subscription _statusSubscription;
  Subscription guardLost_;
  // What the block holds while armed.
  std::optional<GuardRules> armedRules_;
  // The configuration of the last start (with its rewrites): what a reconnect behind the block
  // tries first.
  std::optional<Json> lastConfig_;
  // Behind the block: failed attempts since the tunnel was last connected, the round of the
  // pending attempt (a newer round or none ends older ones), and whether the next attempt
  // should ask the backend for a new configuration first.
  int reconnectFailures_ = 0;
  uint64_t reconnectRound_ = 0;
  bool freshConfigNext_ = false;
  // Bumped by every connect and disconnect: a connect that finds another number after a wait
  // was overtaken and must not go on to start sing-box.
  uint64_t attempt_ = 0;
  TaskScope scope_;
};

}  // namespace kivaro
