/*
 * Names each VpnStage for logs and implements StatusChannel's delivery. add stamps each status
 * with the next sequence number and queues it, and schedule puts at most one idle callback on the
 * GLib default loop. deliver hands each queued event to every listener whose firstSeq is at or
 * below its number. The callback holds only a weak reference, and the destructor removes a pending
 * source, so listeners of a destroyed channel are never called.
 */
#include "vpn/vpn_engine.h"

#include <glib.h>

#include <deque>
#include <vector>

namespace kivaro {

const char* toString(VpnStage stage) {
  switch (stage) {
    case VpnStage::disconnected:
      return "disconnected";
    case VpnStage::connecting:
      return "connecting";
    case VpnStage::verifying:
      return "verifying";
    case VpnStage::connected:
      return "connected";
    case VpnStage::noInternet:
      return "noInternet";
    case VpnStage::disconnecting:
      return "disconnecting";
    case VpnStage::error:
      return "error";
  }
  return "?";
}

struct StatusChannel::Shared {
  struct Entry {
    uint64_t firstSeq;  // the first event this listener may see
    std::shared_ptr<Listener> fn;
  };
  std::deque<std::pair<uint64_t, VpnStatus>> queue;
  std::map<uint64_t, Entry> listeners;
  uint64_t nextSeq = 0;
  uint64_t nextId = 0;
  guint idleId = 0;

  static gboolean deliver(gpointer data) {
    auto self = static_cast<std::weak_ptr<Shared>*>(data)->lock();
    if (!self) return G_SOURCE_REMOVE;
    // Cleared before the listeners run, so an add made from inside a listener schedules a new turn
    // instead of being skipped.
    self->idleId = 0;
    // Only what was queued before this turn; later additions get their own turn.
    auto batch = std::move(self->queue);
    self->queue.clear();
    for (auto& [seq, status] : batch) {
      // Targets are copied first, so listeners may subscribe or unsubscribe while being called
      // without breaking this iteration.
      std::vector<std::pair<uint64_t, std::weak_ptr<Listener>>> targets;
      for (auto& [id, entry] : self->listeners)
        if (entry.firstSeq <= seq) targets.emplace_back(id, entry.fn);
      for (auto& [id, weak] : targets) {
        if (!self->listeners.count(id)) continue;  // unsubscribed by an earlier listener
        if (auto fn = weak.lock()) (*fn)(status);
      }
    }
    return G_SOURCE_REMOVE;
  }

  void schedule(const std::shared_ptr<Shared>& self) {
    if (idleId != 0) return;
    idleId = g_idle_add_full(G_PRIORITY_DEFAULT, &Shared::deliver, new std::weak_ptr<Shared>(self),
                             [](gpointer p) { delete static_cast<std::weak_ptr<Shared>*>(p); });
  }
};

StatusChannel::StatusChannel() : shared_(std::make_shared<Shared>()) {}

StatusChannel::~StatusChannel() {
  if (shared_->idleId != 0) g_source_remove(shared_->idleId);
}

void StatusChannel::add(VpnStatus status) {
  shared_->queue.emplace_back(shared_->nextSeq++, std::move(status));
  shared_->schedule(shared_);
}

Subscription StatusChannel::listen(Listener listener) {
  auto id = shared_->nextId++;
  // Starting at nextSeq: after three adds (numbers 0 to 2) still queued, a new listener gets
  // firstSeq 3 and skips them.
  shared_->listeners.emplace(
      id, Shared::Entry{shared_->nextSeq, std::make_shared<Listener>(std::move(listener))});
  std::weak_ptr<Shared> weak = shared_;
  return Subscription([weak, id] {
    if (auto s = weak.lock()) s->listeners.erase(id);
  });
}

}  // namespace kivaro
