#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/bff_client.h"
#include "api/models.h"
#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "core/observable/state_holder.h"
#include "platform/keyring_store.h"
#include "vpn/split_tunnel.h"
#include "vpn/tunnel_error.h"
#include "vpn/vpn_engine.h"

namespace kivaro {

// The tunnel as every screen sees it, with the user's tunnel preferences.
struct VpnUiState {
  VpnStage stage = VpnStage::disconnected;
  std::optional<std::string> egressIp;
  std::optional<ServerInfo> server;  // none: the backend chooses
  bool adblockEnabled = false;
  std::vector<SplitTunnelEntry> splitTunnel;  // most recently added first
  bool splitTunnelEnabled = true;
  std::optional<TunnelError> error;

  struct Changes {
    std::optional<VpnStage> stage{};
    std::optional<std::string> egressIp{};
    std::optional<bool> adblockEnabled{};
    std::optional<std::vector<SplitTunnelEntry>> splitTunnel{};
    std::optional<bool> splitTunnelEnabled{};
    std::optional<TunnelError> error{};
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
};

VpnUiState _withServer(const VpnUiState& state, std::optional<ServerInfo> server);

// The single controller of the tunnel and owner of the tunnel preferences.
class VpnNotifier : public StateHolder<VpnUiState>,
                    public std::enable_shared_from_this<VpnNotifier> {
 public:
  // Subscribes to the engine and starts restoring the stored preferences without waiting.
  static std::shared_ptr<VpnNotifier> create(std::shared_ptr<VpnEngine> engine,
                                             std::shared_ptr<BffClient> client,
                                             std::shared_ptr<KeyringStore> keyring);

  Task<void> connect();
  Task<void> disconnect();
  Task<void> selectServer(std::optional<ServerInfo> server);
  Task<void> setAdblock(bool on);
  Task<void> setSplitTunnelEnabled(bool on);
  // Domains are normalised again here; one that does not normalise changes nothing.
  Task<void> addSplitTunnelDomain(std::string domain);
  Task<void> removeSplitTunnelDomain(std::string domain);
  Task<void> restoreSplitTunnelEntry(SplitTunnelEntry entry, int64_t index);
  Task<void> setSplitTunnelDomain(std::string domain, bool enabled);

  // Internal steps, public for tests.
  Task<void> _restoreSelection();
  void _onStatus(const VpnStatus& status);

 private:
  VpnNotifier(std::shared_ptr<VpnEngine> engine, std::shared_ptr<BffClient> client,
              std::shared_ptr<KeyringStore> keyring);
  Task<Json> fetchConfig();
  Task<void> _saveSplitTunnel(std::vector<SplitTunnelEntry> list);
  // Whether the connection attempt numbered `attempt` is still wanted.
  bool current(uint64_t attempt) const { return attempt == attempt_; }

  std::shared_ptr<VpnEngine> _engine;
  std::shared_ptr<BffClient> _client;
  std::shared_ptr<KeyringStore> keyring_;
  Subscription _statusSubscription;
  // Bumped by every connect and disconnect: a connect that finds another number after a wait
  // was overtaken and must not go on to start sing-box.
  uint64_t attempt_ = 0;
  TaskScope scope_;
};

}  // namespace kivaro
