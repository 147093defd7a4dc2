/*
 * Holds the tunnel's observable state and runs every change to it: connecting, taking down, the
 * guard that blocks traffic outside the tunnel, reconnecting behind that block, and the
 * preferences stored in the keyring. create() wires the engine's status stream into _onStatus. It
 * then spawns the preference restore and the start-up look at what an earlier run left. The public
 * operations go through owned(), which starts their steps as shared tasks in scope_, so they run
 * even when nobody awaits them. attempt_ numbers each connect and take-down so that a superseded
 * attempt drops its results. reconnectRound_ invalidates pending back-off timers.
 */
#include "state/vpn.h"

#include <algorithm>

#include "core/async/shared_task.h"
#include "core/log.h"
#include "core/text.h"
#include "vpn/guard_rules.h"

namespace kivaro {

namespace {

// Keyring keys. The switches are stored as "1"/"0" text; the server and the domain list are stored
// as JSON text.
constexpr const char* kSelectedServer = "selected_server";
constexpr const char* kAdblock = "adblock_enabled";
constexpr const char* kSplitOn = "split_tunnel_on";
constexpr const char* kSplitDomains = "split_tunnel_domains";
constexpr const char* kBlockOutside = "block_outside_tunnel";
constexpr const char* kAllowLan = "allow_local_network";

// Compares domains exactly, so callers pass normalised text.
bool hasDomain(const std::vector<SplitTunnelEntry>& list, const std::string& domain) {
  return std::any_of(list.begin(), list.end(),
                     [&](const SplitTunnelEntry& e) { return e.domain == domain; });
}

Json entriesToJson(const std::vector<SplitTunnelEntry>& list) {
  Json array = Json::array();
  for (const auto& e : list) array.push_back(e.toJson());
  return array;
}

// What the screens are told of a failed connection attempt.
TunnelError tunnelErrorOf(std::exception_ptr failure) {
  // The first matching handler wins; anything not listed becomes a generic failure with its
  // description.
  try {
    std::rethrow_exception(failure);
  } catch (const NoNodesAvailableException&) {
    return TunnelError::noNodesAvailable();
  } catch (const DeviceLimitReachedException&) {
    return TunnelError::deviceLimitReached();
  } catch (const ThrottledException& e) {
    return TunnelError::throttled(e.seconds);
  } catch (const ElevationFailedError&) {
    return TunnelError::elevationFailed();
  } catch (const GuardError& e) {
    return TunnelError::guardFailed(e.what());
  } catch (...) {
    return TunnelError::failure(describeFailure(std::current_exception()));
  }
}

}  // namespace

// egressIp and error are assigned before their clear flags are tested, so a clear flag wins when
// both are given.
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
  if (c.blockOutside) next.blockOutside = *c.blockOutside;
  if (c.allowLan) next.allowLan = *c.allowLan;
  if (c.block) next.block = *c.block;
  if (c.reconnecting) next.reconnecting = *c.reconnecting;
  return next;
}

// copyWith never touches server. This is how it is replaced, including with no server at all.
VpnUiState _withServer(const VpnUiState& state, std::optional<ServerInfo> server) {
  VpnUiState next = state;
  next.server = std::move(server);
  return next;
}

VpnNotifier::VpnNotifier(Clock& clock, std::shared_ptr<VpnEngine> engine,
                         std::shared_ptr<BffClient> client, std::shared_ptr<KeyringStore> keyring,
                         std::shared_ptr<TunnelGuard> guard)
    : StateHolder(VpnUiState{}),
      clock_(clock),
      _engine(std::move(engine)),
      _client(std::move(client)),
      keyring_(std::move(keyring)),
      guard_(std::move(guard)) {}

std::shared_ptr<VpnNotifier> VpnNotifier::create(Clock& clock, std::shared_ptr<VpnEngine> engine,
                                                 std::shared_ptr<BffClient> client,
                                                 std::shared_ptr<KeyringStore> keyring,
                                                 std::shared_ptr<TunnelGuard> guard) {
  // The two start-up tasks run concurrently in scope_. _restoreBlock checks the current block
  // first, so anything this run armed meanwhile takes precedence.
  auto self = std::shared_ptr<VpnNotifier>(new VpnNotifier(
      clock, std::move(engine), std::move(client), std::move(keyring), std::move(guard)));
  // The subscription is a member: it ends with the controller.
  self->_statusSubscription = self->_engine->statusStream(
      [notifier = self.get()](const VpnStatus& status) { notifier->_onStatus(status); });
  self->scope_.spawn(self->_restoreSelection(), "reading the tunnel preferences");
  // First what an earlier run left: a sing-box still up would carry traffic while the pill says
  // disconnected, and a block still armed must be shown and brought back behind.
  self->scope_.spawn(self->_startUp(), "looking at what an earlier run left");
  return self;
}

void VpnNotifier::_onStatus(const VpnStatus& status) {
  // The minute's probe mostly confirms what is known; that redraws and announces nothing.
  const VpnUiState& now = state();
  // Example: a connected status with the same egress IP and no shown error is dropped. An error
  // status is never dropped, so each one can schedule a reconnect.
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
  // A successful connection resets the back-off count and the fresh-configuration flag. The next
  // reconnect therefore starts with the last configuration and the shortest delay.
  if (status.stage == VpnStage::connected) {
    reconnectFailures_ = 0;
    freshConfigNext_ = false;
    c.reconnecting = false;
  }
  set(state().copyWith(std::move(c)));
  // sing-box gave up behind the block: nothing may leave, so bring the tunnel back.
  if (status.stage == VpnStage::error) scheduleReconnect();
}

Task<void> VpnNotifier::_restoreSelection() {
  std::optional<std::string> adblock, domains, splitOn, server, blockOutside, allowLan;
  // The reads run one after another. Any failure abandons the whole restore and the state keeps
  // its initial values.
  try {
    adblock = co_await keyring_->read(kAdblock);
    domains = co_await keyring_->read(kSplitDomains);
    splitOn = co_await keyring_->read(kSplitOn);
    server = co_await keyring_->read(kSelectedServer);
    blockOutside = co_await keyring_->read(kBlockOutside);
    allowLan = co_await keyring_->read(kAllowLan);
  } catch (...) {
    logSwallowed("reading the tunnel preferences");
    co_return;
  }
  // Each switch reacts only to its exact text: allowLan and splitTunnelEnabled only to "0", the
  // others only to "1".
  if (adblock == "1") set(state().copyWith({.adblockEnabled = true}));
  if (blockOutside == "1") set(state().copyWith({.blockOutside = true}));
  if (allowLan == "0") set(state().copyWith({.allowLan = false}));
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
        // Entries that normalise to the same domain keep only the first one.
        if (!domain || hasDomain(*list, *domain)) continue;
        list->push_back({*domain, entry.enabled});
      }
    } catch (...) {
      logSwallowed("reading the stored split-tunnel list");
      list.reset();
    }
    // A list that cannot be parsed as a whole is removed from the keyring, so the next start finds
    // no stored list.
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
    // A stored server that does not parse is removed in the same way.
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

// If the backend reports the device as unregistered, the device is registered and the request is
// made once more. A failure of either later call propagates. location() is read at each call, so a
// server chosen meanwhile is used.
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

Task<Json> VpnNotifier::freshConfig() {
  Json config = co_await fetchConfig();
  // Only the enabled entries go into the configuration, and only while split tunnelling is on.
  if (state().splitTunnelEnabled) {
    std::vector<std::string> domains;
    for (const auto& e : state().splitTunnel)
      if (e.enabled) domains.push_back(e.domain);
    applySplitTunnel(config, domains);
  }
  co_return config;
}

template <typename T>
Task<T> VpnNotifier::owned(Task<T> work, std::string_view doing) {
  return SharedTask<T>::start(scope_, std::move(work), doing).result();
}

// The start…() forms: the work is started by the call itself; nobody waits for it here.
void VpnNotifier::startConnect() {
  static_cast<void>(connect());
}
void VpnNotifier::startDisconnect() {
  static_cast<void>(disconnect());
}
void VpnNotifier::startSetBlockOutside(bool on) {
  static_cast<void>(setBlockOutside(on));
}
void VpnNotifier::startSetAllowLan(bool on) {
  static_cast<void>(setAllowLan(on));
}
void VpnNotifier::startUnblock() {
  static_cast<void>(unblock());
}
void VpnNotifier::startReconnect() {
  static_cast<void>(reconnect());
}
void VpnNotifier::startSelectServer(std::optional<ServerInfo> server) {
  static_cast<void>(selectServer(std::move(server)));
}
void VpnNotifier::startSetAdblock(bool on) {
  static_cast<void>(setAdblock(on));
}
void VpnNotifier::startSetSplitTunnelEnabled(bool on) {
  static_cast<void>(setSplitTunnelEnabled(on));
}
void VpnNotifier::startAddSplitTunnelDomain(std::string domain) {
  static_cast<void>(addSplitTunnelDomain(std::move(domain)));
}
void VpnNotifier::startRemoveSplitTunnelDomain(std::string domain) {
  static_cast<void>(removeSplitTunnelDomain(std::move(domain)));
}
void VpnNotifier::startRestoreSplitTunnelEntry(SplitTunnelEntry entry, int64_t index) {
  static_cast<void>(restoreSplitTunnelEntry(std::move(entry), index));
}
void VpnNotifier::startSetSplitTunnelDomain(std::string domain, bool enabled) {
  static_cast<void>(setSplitTunnelDomain(std::move(domain), enabled));
}

Task<void> VpnNotifier::connect() {
  return owned(connectSteps(), "connecting");
}

Task<void> VpnNotifier::connectSteps() {
  // Already up or in a transition: a second request does nothing.
  if (state().up() || state().busy()) co_return;
  // A new number makes current() false for every earlier attempt still in flight.
  const uint64_t attempt = ++attempt_;
  // A manual connect cancels any pending back-off reconnect.
  stopReconnecting();
  set(state().copyWith({.stage = VpnStage::connecting, .clearError = true}));
  std::exception_ptr failure;
  try {
    std::optional<Json> config;
    std::exception_ptr fetchFailure;
    try {
      config = co_await freshConfig();
    } catch (...) {
      fetchFailure = std::current_exception();
    }
    // Behind an armed block the backend may be out of reach: the last configuration serves.
    if (fetchFailure && state().block == BlockState::armed) {
      if (!lastConfig_) lastConfig_ = _engine->storedConfig();
      if (lastConfig_) config = lastConfig_;
    }
    // With no configuration, the fetch error is rethrown and becomes the shown error.
    if (!config) std::rethrow_exception(fetchFailure);
    // A disconnect or newer attempt may have run during each await. Checking after each one keeps
    // an abandoned attempt from starting the engine.
    if (!current(attempt)) co_return;
    const bool withGuard = state().blockOutside;
    bool ready = false;
    try {
      ready = co_await _engine->prepare(withGuard);
    } catch (const ElevationFailedError& e) {
      // Only the kind reaches the screen; the reason is kept for whoever reads the log.
      logInfo(std::string("administrator step failed: ") + e.what());
      throw;
    }
    if (!current(attempt)) co_return;
    // A false result from prepare leaves the tunnel disconnected, with no error and no reconnect.
    if (!ready) {
      set(state().copyWith({.stage = VpnStage::disconnected}));
      co_return;
    }
    if (withGuard) {
      // The guard is armed for this configuration before the engine starts.
      co_await armFor(*config);
      if (!current(attempt)) co_return;
    }
    // Kept for reconnects behind the block.
    lastConfig_ = *config;
    co_await _engine->start(std::move(*config));
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  const TunnelError error = tunnelErrorOf(failure);
  // The error is logged even for an attempt that is no longer current.
  logInfo("connecting failed: " + error.code());
  // A failure of an attempt the user already abandoned is no longer news.
  if (!current(attempt)) co_return;
  set(state().copyWith({.stage = VpnStage::error, .error = error}));
  // scheduleReconnect acts only while the block is armed.
  scheduleReconnect();
}

Task<bool> VpnNotifier::connectWouldPrompt() {
  return owned(wouldPromptSteps(), "asking whether connecting needs the administrator step");
}

Task<bool> VpnNotifier::wouldPromptSteps() {
  const bool withGuard = state().blockOutside;
  // Passes the same blockOutside choice that connectSteps hands to prepare().
  co_return co_await _engine->prepareNeedsPrompt(withGuard);
}

Task<void> VpnNotifier::disconnect() {
  return owned(disconnectSteps(), "disconnecting");
}

Task<void> VpnNotifier::disconnectSteps() {
  // Nothing is up and no block is held, so there is nothing to take down. Otherwise takeDown also
  // ends a block that has no tunnel behind it.
  if (state().stage == VpnStage::disconnected && state().block == BlockState::off) co_return;
  co_await takeDown();
}

Task<void> VpnNotifier::unblock() {
  return owned(takeDown(), "unblocking traffic outside the tunnel");
}

// Shared by disconnect and unblock. unblock skips disconnect's early return.
Task<void> VpnNotifier::takeDown() {
  // Bumping attempt_ makes an in-flight connect or reconnect drop its results.
  ++attempt_;
  stopReconnecting();
  if (state().stage != VpnStage::disconnected) {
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
  // Only once sing-box is down: until then nothing may leave past it.
  if (state().block != BlockState::off || state().blockOutside) {
    try {
      co_await disarmGuard();
    } catch (...) {
      logSwallowed("ending the block on traffic outside the tunnel");
      set(state().copyWith({.block = BlockState::failed}));
    }
  }
}

Task<void> VpnNotifier::armFor(Json& config) {
  // The rules come from the configuration and from the LAN choice at the moment of arming.
  GuardRules rules = guardRulesFor(config, state().allowLan);
  co_await arm(std::move(rules));
}

Task<void> VpnNotifier::arm(GuardRules rules) {
  // Without a guard, arming throws a GuardError, which a connection attempt shows as a guard
  // failure.
  if (!guard_) throw GuardError("this build has no guard");
  co_await guard_->arm(rules);
  // Kept so setAllowLan can re-arm the same rules with a changed LAN flag.
  armedRules_ = rules;
  // A lost-callback is registered only when none is active; disarmGuard resets it.
  if (!guardLost_.active()) guardLost_ = guard_->onLost([this] { onGuardLost(); });
  if (state().block != BlockState::armed) set(state().copyWith({.block = BlockState::armed}));
}

Task<void> VpnNotifier::disarmGuard() {
  stopReconnecting();
  // Reconnects stop and the lost-callback is dropped before the guard is asked to disarm.
  guardLost_.reset();
  armedRules_.reset();
  if (guard_) co_await guard_->disarm();
  if (state().block != BlockState::off) set(state().copyWith({.block = BlockState::off}));
}

// The block turns failed and reconnects stop. While the tunnel stays up, reconnectSteps can arm
// again from lastConfig_.
void VpnNotifier::onGuardLost() {
  armedRules_.reset();
  if (state().block == BlockState::off) return;
  logInfo("the guard of the block went away");
  stopReconnecting();
  set(state().copyWith({.block = BlockState::failed}));
}

Task<void> VpnNotifier::_startUp() {
  // Leftovers are ended first; only then is a block still held adopted.
  co_await _engine->endLeftover();
  if (guard_) co_await _restoreBlock();
}

Task<void> VpnNotifier::_restoreBlock() {
  std::optional<GuardStatus> status;
  try {
    status = co_await guard_->status();
  } catch (...) {
    logSwallowed("asking the guard what it holds");
    co_return;
  }
  // Something this run did meanwhile knows better.
  if (!status || !status->armed || state().block != BlockState::off) co_return;
  logInfo("an earlier run's block still holds");
  // Adopting the earlier run's rules lets setAllowLan re-arm them.
  armedRules_ = status->rules;
  if (!guardLost_.active()) guardLost_ = guard_->onLost([this] { onGuardLost(); });
  set(state().copyWith({.block = BlockState::armed}));
  // With no tunnel behind the adopted block, the back-off reconnect starts.
  if (!state().up() && !state().busy()) scheduleReconnect();
}

// Example: 0 failures give 2 s, 1 gives 4 s, 2 gives 8 s, 3 gives 16 s, 4 gives 32 s, and 5 or
// more give 60 s. A negative count acts as 0, and the early return keeps the shift small.
Millis VpnNotifier::reconnectDelay(int failures) {
  const Millis first{2000}, longest{60000};
  if (failures >= 5) return longest;
  return std::min(first * (1 << std::max(failures, 0)), longest);
}

void VpnNotifier::scheduleReconnect() {
  // Only behind an armed block. The new round number invalidates any timer still sleeping.
  if (state().block != BlockState::armed) return;
  const uint64_t round = ++reconnectRound_;
  if (!state().reconnecting) set(state().copyWith({.reconnecting = true}));
  scope_.spawn(reconnectLater(round, reconnectDelay(reconnectFailures_)),
               "reconnecting behind the block");
}

void VpnNotifier::stopReconnecting() {
  // Bumping the round makes every sleeping reconnectLater return without acting.
  ++reconnectRound_;
  reconnectFailures_ = 0;
  if (state().reconnecting) set(state().copyWith({.reconnecting = false}));
}

Task<void> VpnNotifier::reconnectLater(uint64_t round, Millis delay) {
  co_await clock_.sleep(delay);
  // A newer round, or blocked() turning false, means nothing is done. Otherwise the failure count
  // grows before the try, so the following delay doubles.
  if (round != reconnectRound_ || !state().blocked()) co_return;
  ++reconnectFailures_;
  co_await reconnectOnce();
}

Task<void> VpnNotifier::reconnect() {
  return owned(reconnectSteps(), "reconnecting behind the block");
}

Task<void> VpnNotifier::reconnectSteps() {
  // A block whose guard went away under a running tunnel: set it up again.
  if (state().block == BlockState::failed && state().up() && lastConfig_) {
    // A copy, because armFor takes the configuration by reference.
    Json config = *lastConfig_;
    try {
      co_await armFor(config);
    } catch (...) {
      logSwallowed("setting the block up again");
    }
    co_return;
  }
  if (state().up() || state().busy()) co_return;
  ++reconnectRound_;  // this is the attempt the back-off was waiting for
  co_await reconnectOnce();
}

Task<void> VpnNotifier::reconnectOnce() {
  if (state().up() || state().busy()) co_return;
  const uint64_t attempt = ++attempt_;
  set(state().copyWith({.stage = VpnStage::connecting, .reconnecting = true, .clearError = true}));
  std::exception_ptr failure;
  try {
    if (!lastConfig_) lastConfig_ = _engine->storedConfig();
    std::optional<Json> config;
    // The last configuration first; a new one only once that failed (and the last again when
    // the backend cannot be reached from behind the block).
    if (freshConfigNext_ || !lastConfig_) {
      std::exception_ptr fetchFailure;
      try {
        config = co_await freshConfig();
      } catch (...) {
        fetchFailure = std::current_exception();
      }
      if (!config && !lastConfig_) std::rethrow_exception(fetchFailure);
      if (!config) logInfo("no new configuration behind the block; trying the last one");
    }
    if (!config) config = lastConfig_;
    // From now on the next try fetches a new configuration; a connected status clears this flag.
    freshConfigNext_ = true;
    if (!current(attempt)) co_return;
    // Always prepares with the guard, since reconnecting happens only behind the block.
    const bool ready = co_await _engine->prepare(true);
    if (!current(attempt)) co_return;
    if (!ready) {
      // The person turned the prompt down: no more attempts; the block stays.
      stopReconnecting();
      set(state().copyWith({.stage = VpnStage::disconnected}));
      co_return;
    }
    co_await armFor(*config);
    if (!current(attempt)) co_return;
    lastConfig_ = *config;
    co_await _engine->start(std::move(*config));
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  const TunnelError error = tunnelErrorOf(failure);
  logInfo("reconnecting failed: " + error.code());
  if (!current(attempt)) co_return;
  set(state().copyWith({.stage = VpnStage::error, .error = error}));
  scheduleReconnect();
}

Task<void> VpnNotifier::setBlockOutside(bool on) {
  return owned(setBlockOutsideSteps(on), "storing the block on traffic outside the tunnel");
}

// The state changes before the guard or the keyring is touched. A failed disarm shows the block as
// failed while the switch stays off.
Task<void> VpnNotifier::setBlockOutsideSteps(bool on) {
  set(state().copyWith({.blockOutside = on}));
  // Turned on, it takes effect at the next connection: sing-box must mark its packets first.
  if (!on && state().block != BlockState::off) {
    try {
      co_await disarmGuard();
    } catch (...) {
      logSwallowed("ending the block on traffic outside the tunnel");
      set(state().copyWith({.block = BlockState::failed}));
    }
  }
  // The keyring write comes last; its failure propagates after the state has already changed.
  co_await keyring_->write(kBlockOutside, on ? "1" : "0");
}

Task<void> VpnNotifier::setAllowLan(bool on) {
  return owned(setAllowLanSteps(on), "storing the local network choice");
}

Task<void> VpnNotifier::setAllowLanSteps(bool on) {
  const bool before = state().allowLan;
  set(state().copyWith({.allowLan = on}));
  // With an armed block, the new LAN rule is applied by re-arming the saved rules before anything
  // is stored.
  if (state().block == BlockState::armed && armedRules_) {
    GuardRules rules = *armedRules_;
    rules.allowLan = on;
    bool refused = false;
    try {
      co_await arm(rules);
    } catch (...) {
      logSwallowed("changing what the block lets through");
      refused = true;
    }
    // The switch shows what the block holds, never a choice it did not take.
    if (refused) {
      set(state().copyWith({.allowLan = before}));
      // When the guard refuses, nothing is stored.
      co_return;
    }
  }
  co_await keyring_->write(kAllowLan, on ? "1" : "0");
}

Task<void> VpnNotifier::selectServer(std::optional<ServerInfo> server) {
  return owned(selectServerSteps(std::move(server)), "saving the server choice");
}

Task<void> VpnNotifier::selectServerSteps(std::optional<ServerInfo> server) {
  set(_withServer(state(), server));
  if (server)
    co_await keyring_->write(kSelectedServer, server->toJson().dump());
  else
    co_await keyring_->remove(kSelectedServer);
}

Task<void> VpnNotifier::setAdblock(bool on) {
  return owned(setAdblockSteps(on), "saving ad blocking");
}

Task<void> VpnNotifier::setAdblockSteps(bool on) {
  set(state().copyWith({.adblockEnabled = on}));
  co_await keyring_->write(kAdblock, on ? "1" : "0");
}

Task<void> VpnNotifier::setSplitTunnelEnabled(bool on) {
  return owned(setSplitTunnelEnabledSteps(on), "saving the split-tunnel switch");
}

Task<void> VpnNotifier::setSplitTunnelEnabledSteps(bool on) {
  set(state().copyWith({.splitTunnelEnabled = on}));
  co_await keyring_->write(kSplitOn, on ? "1" : "0");
}

Task<void> VpnNotifier::_saveSplitTunnel(std::vector<SplitTunnelEntry> list) {
  // Serialised before the list is moved into the state.
  std::string stored = entriesToJson(list).dump();
  set(state().copyWith({.splitTunnel = std::move(list)}));
  co_await keyring_->write(kSplitDomains, stored);
}

Task<void> VpnNotifier::addSplitTunnelDomain(std::string domain) {
  return owned(addDomainSteps(std::move(domain)), "adding a split-tunnel domain");
}

Task<void> VpnNotifier::removeSplitTunnelDomain(std::string domain) {
  return owned(removeDomainSteps(std::move(domain)), "removing a split-tunnel domain");
}

Task<void> VpnNotifier::restoreSplitTunnelEntry(SplitTunnelEntry entry, int64_t index) {
  return owned(restoreEntrySteps(std::move(entry), index), "restoring a split-tunnel domain");
}

Task<void> VpnNotifier::setSplitTunnelDomain(std::string domain, bool enabled) {
  return owned(switchDomainSteps(std::move(domain), enabled), "switching a split-tunnel domain");
}

Task<void> VpnNotifier::addDomainSteps(std::string input) {
  // An empty or malformed domain must never reach the configuration's "domain_suffix".
  auto normalized = normalizeSplitTunnelDomain(input);
  if (!normalized) co_return;
  const std::string& domain = *normalized;
  auto list = state().splitTunnel;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const SplitTunnelEntry& e) { return e.domain == domain; });
  // An existing entry is switched on in place; a new domain goes to the front.
  if (it != list.end())
    *it = SplitTunnelEntry{domain, true};
  else
    list.insert(list.begin(), SplitTunnelEntry{domain, true});
  co_await _saveSplitTunnel(std::move(list));
}

Task<void> VpnNotifier::removeDomainSteps(std::string domain) {
  auto list = state().splitTunnel;
  // Matches the text as given, without normalising it.
  std::erase_if(list, [&](const SplitTunnelEntry& e) { return e.domain == domain; });
  co_await _saveSplitTunnel(std::move(list));
}

// Normalised and deduplicated like a stored list. The index is clamped: on a 3-entry list, 9
// inserts at the end and -1 at the front.
Task<void> VpnNotifier::restoreEntrySteps(SplitTunnelEntry entry, int64_t index) {
  auto normalized = normalizeSplitTunnelDomain(entry.domain);
  if (!normalized) co_return;
  entry.domain = *normalized;
  auto list = state().splitTunnel;
  if (hasDomain(list, entry.domain)) co_return;
  index = std::clamp<int64_t>(index, 0, static_cast<int64_t>(list.size()));
  list.insert(list.begin() + index, std::move(entry));
  co_await _saveSplitTunnel(std::move(list));
}

Task<void> VpnNotifier::switchDomainSteps(std::string domain, bool enabled) {
  auto list = state().splitTunnel;
  // Each entry with exactly this domain takes the new switch. When nothing matches, the unchanged
  // list is still saved.
  for (auto& e : list)
    if (e.domain == domain) e = SplitTunnelEntry{domain, enabled};
  co_await _saveSplitTunnel(std::move(list));
}

}  // namespace kivaro
