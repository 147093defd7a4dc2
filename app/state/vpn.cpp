#include "state/vpn.h"

#include <algorithm>

#include "core/log.h"
#include "core/text.h"

namespace kivaro {

namespace {

constexpr const char* kSelectedServer = "selected_server";
constexpr const char* kAdblock = "adblock_enabled";
constexpr const char* kSplitOn = "split_tunnel_on";
constexpr const char* kSplitDomains = "split_tunnel_domains";

bool hasDomain(const std::vector<SplitTunnelEntry>& list, const std::string& domain) {
  return std::any_of(list.begin(), list.end(),
                     [&](const SplitTunnelEntry& e) { return e.domain == domain; });
}

Json entriesToJson(const std::vector<SplitTunnelEntry>& list) {
  Json array = Json::array();
  for (const auto& e : list) array.push_back(e.toJson());
  return array;
}

}  // namespace

VpnUiState VpnUiState::copyWith(Changes c) const {
  VpnUiState next = *this;
  if (c.stage) next.stage = *c.stage;
  if (c.egressIp) next.egressIp = c.egressIp;
  if (c.clearEgressIp) next.egressIp.reset();
  if (c.adblockEnabled) next.adblockEnabled = *c.adblockEnabled;
  if (c.splitTunnel) next.splitTunnel = std::move(*c.splitTunnel);
  if (c.splitTunnelEnabled) next.splitTunnelEnabled = *c.splitTunnelEnabled;
  if (c.error) next.error = c.error;
  if (c.clearError) next.error.reset();
  return next;
}

VpnUiState _withServer(const VpnUiState& state, std::optional<ServerInfo> server) {
  VpnUiState next = state;
  next.server = std::move(server);
  return next;
}

VpnNotifier::VpnNotifier(std::shared_ptr<VpnEngine> engine, std::shared_ptr<BffClient> client,
                         std::shared_ptr<KeyringStore> keyring)
    : StateHolder(VpnUiState{}),
      _engine(std::move(engine)),
      _client(std::move(client)),
      keyring_(std::move(keyring)) {}

std::shared_ptr<VpnNotifier> VpnNotifier::create(std::shared_ptr<VpnEngine> engine,
                                                 std::shared_ptr<BffClient> client,
                                                 std::shared_ptr<KeyringStore> keyring) {
  auto self = std::shared_ptr<VpnNotifier>(
      new VpnNotifier(std::move(engine), std::move(client), std::move(keyring)));
  // The subscription is a member: it ends with the controller.
  self->_statusSubscription = self->_engine->statusStream(
      [notifier = self.get()](const VpnStatus& status) { notifier->_onStatus(status); });
  self->scope_.spawn(self->_restoreSelection(), "reading the tunnel preferences");
  // A tunnel an earlier run left up would carry traffic while the pill says disconnected.
  self->scope_.spawn(self->_engine->endLeftover(), "ending a sing-box an earlier run left");
  return self;
}

void VpnNotifier::_onStatus(const VpnStatus& status) {
  // The minute's probe mostly confirms what is known; that redraws and announces nothing.
  const VpnUiState& now = state();
  if (status.stage != VpnStage::error && status.stage == now.stage &&
      status.egressIp == now.egressIp && !now.error)
    return;
  VpnUiState::Changes c;
  c.stage = status.stage;
  if (status.egressIp)
    c.egressIp = status.egressIp;
  else
    c.clearEgressIp = true;
  if (status.stage == VpnStage::error && status.message)
    c.error = TunnelError::failure(*status.message);  // none keeps the old error
  else
    c.clearError = true;
  set(state().copyWith(std::move(c)));
}

Task<void> VpnNotifier::_restoreSelection() {
  std::optional<std::string> adblock, domains, splitOn, server;
  try {
    adblock = co_await keyring_->read(kAdblock);
    domains = co_await keyring_->read(kSplitDomains);
    splitOn = co_await keyring_->read(kSplitOn);
    server = co_await keyring_->read(kSelectedServer);
  } catch (...) {
    logSwallowed("reading the tunnel preferences");
    co_return;
  }
  if (adblock == "1") set(state().copyWith({.adblockEnabled = true}));
  if (splitOn == "0") set(state().copyWith({.splitTunnelEnabled = false}));
  if (domains) {
    std::optional<std::vector<SplitTunnelEntry>> list;
    try {
      Json array = Json::parse(*domains);
      if (!array.is_array()) throw std::invalid_argument("not a list");
      list.emplace();
      for (const auto& element : array) {
        // Stored text is outside input like any other: what no longer normalises is dropped.
        auto entry = SplitTunnelEntry::fromJson(element);
        auto domain = normalizeSplitTunnelDomain(entry.domain);
        if (!domain || hasDomain(*list, *domain)) continue;
        list->push_back({*domain, entry.enabled});
      }
    } catch (...) {
      logSwallowed("reading the stored split-tunnel list");
      list.reset();
    }
    if (list) {
      set(state().copyWith({.splitTunnel = std::move(*list)}));
    } else {
      try {
        co_await keyring_->remove(kSplitDomains);
      } catch (...) {
        logSwallowed("removing the unreadable split-tunnel list");
      }
    }
  }
  if (server) {
    std::optional<ServerInfo> info;
    try {
      info = ServerInfo::fromJson(Json::parse(*server));
    } catch (...) {
      logSwallowed("reading the stored server");
    }
    if (info) {
      set(_withServer(state(), std::move(info)));
    } else {
      try {
        co_await keyring_->remove(kSelectedServer);
      } catch (...) {
        logSwallowed("removing the unreadable stored server");
      }
    }
  }
}

Task<Json> VpnNotifier::fetchConfig() {
  auto location = [this]() -> std::optional<std::string> {
    if (state().server) return state().server->id;
    return std::nullopt;
  };
  try {
    co_return co_await _client->subscription(state().adblockEnabled, location());
  } catch (const DeviceNotRegisteredException&) {
  }
  co_await _client->registerDevice();
  co_return co_await _client->subscription(state().adblockEnabled, location());
}

Task<void> VpnNotifier::connect() {
  auto keep = shared_from_this();
  if (state().up() || state().busy()) co_return;
  const uint64_t attempt = ++attempt_;
  set(state().copyWith({.stage = VpnStage::connecting, .clearError = true}));
  TunnelError failure;
  try {
    Json config = co_await fetchConfig();
    if (!current(attempt)) co_return;
    if (state().splitTunnelEnabled) {
      std::vector<std::string> domains;
      for (const auto& e : state().splitTunnel)
        if (e.enabled) domains.push_back(e.domain);
      applySplitTunnel(config, domains);
    }
    bool ready = false;
    try {
      ready = co_await _engine->prepare();
    } catch (const ElevationFailedError& e) {
      // Only the kind reaches the screen; the reason is kept for whoever reads the log.
      logInfo(std::string("administrator step failed: ") + e.what());
      throw;
    }
    if (!current(attempt)) co_return;
    if (!ready) {
      set(state().copyWith({.stage = VpnStage::disconnected}));
      co_return;
    }
    co_await _engine->start(std::move(config));
    co_return;
  } catch (const NoNodesAvailableException&) {
    failure = TunnelError::noNodesAvailable();
  } catch (const DeviceLimitReachedException&) {
    failure = TunnelError::deviceLimitReached();
  } catch (const ThrottledException& e) {
    failure = TunnelError::throttled(e.seconds);
  } catch (const ElevationFailedError&) {
    failure = TunnelError::elevationFailed();
  } catch (...) {
    failure = TunnelError::failure(describeFailure(std::current_exception()));
  }
  logInfo("connecting failed: " + failure.code());
  // A failure of an attempt the user already abandoned is no longer news.
  if (!current(attempt)) co_return;
  set(state().copyWith({.stage = VpnStage::error, .error = failure}));
}

Task<void> VpnNotifier::disconnect() {
  auto keep = shared_from_this();
  if (state().stage == VpnStage::disconnected) co_return;
  ++attempt_;
  set(state().copyWith({.stage = VpnStage::disconnecting}));
  try {
    co_await _engine->stop();
  } catch (...) {
    logSwallowed("disconnecting");
    set(state().copyWith(
        {.stage = VpnStage::error,
         .error = TunnelError::failure(describeFailure(std::current_exception()))}));
  }
}

Task<void> VpnNotifier::selectServer(std::optional<ServerInfo> server) {
  auto keep = shared_from_this();
  set(_withServer(state(), server));
  if (server)
    co_await keyring_->write(kSelectedServer, server->toJson().dump());
  else
    co_await keyring_->remove(kSelectedServer);
}

Task<void> VpnNotifier::setAdblock(bool on) {
  auto keep = shared_from_this();
  set(state().copyWith({.adblockEnabled = on}));
  co_await keyring_->write(kAdblock, on ? "1" : "0");
}

Task<void> VpnNotifier::setSplitTunnelEnabled(bool on) {
  auto keep = shared_from_this();
  set(state().copyWith({.splitTunnelEnabled = on}));
  co_await keyring_->write(kSplitOn, on ? "1" : "0");
}

Task<void> VpnNotifier::_saveSplitTunnel(std::vector<SplitTunnelEntry> list) {
  auto keep = shared_from_this();
  std::string stored = entriesToJson(list).dump();
  set(state().copyWith({.splitTunnel = std::move(list)}));
  co_await keyring_->write(kSplitDomains, stored);
}

Task<void> VpnNotifier::addSplitTunnelDomain(std::string input) {
  // An empty or malformed domain must never reach the configuration's "domain_suffix".
  auto normalized = normalizeSplitTunnelDomain(input);
  if (!normalized) co_return;
  const std::string& domain = *normalized;
  auto list = state().splitTunnel;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const SplitTunnelEntry& e) { return e.domain == domain; });
  if (it != list.end())
    *it = SplitTunnelEntry{domain, true};
  else
    list.insert(list.begin(), SplitTunnelEntry{domain, true});
  co_await _saveSplitTunnel(std::move(list));
}

Task<void> VpnNotifier::removeSplitTunnelDomain(std::string domain) {
  auto list = state().splitTunnel;
  std::erase_if(list, [&](const SplitTunnelEntry& e) { return e.domain == domain; });
  co_await _saveSplitTunnel(std::move(list));
}

Task<void> VpnNotifier::restoreSplitTunnelEntry(SplitTunnelEntry entry, int64_t index) {
  auto normalized = normalizeSplitTunnelDomain(entry.domain);
  if (!normalized) co_return;
  entry.domain = *normalized;
  auto list = state().splitTunnel;
  if (hasDomain(list, entry.domain)) co_return;
  index = std::clamp<int64_t>(index, 0, static_cast<int64_t>(list.size()));
  list.insert(list.begin() + index, std::move(entry));
  co_await _saveSplitTunnel(std::move(list));
}

Task<void> VpnNotifier::setSplitTunnelDomain(std::string domain, bool enabled) {
  auto list = state().splitTunnel;
  for (auto& e : list)
    if (e.domain == domain) e = SplitTunnelEntry{domain, enabled};
  co_await _saveSplitTunnel(std::move(list));
}

}  // namespace kivaro
