/*
 * Turns network-monitor changes and logind's wake-from-sleep signal into ConnectivityEvent
 * emissions on one Signal that listeners subscribe to. The constructor connects to the monitor at
 * once and asks for the system bus asynchronously. The PrepareForSleep subscription is made only
 * when the bus arrives, so resumes are reported only from then on. The destructor cancels a
 * pending bus request before anything else, so a late callback sees cancellation instead of a
 * freed object. It then drops the monitor handler and any bus subscription.
 */
#include <string>
#include <utility>

#include "core/log.h"
#include "platform/connectivity_events.h"

namespace kivaro {

namespace {

class GioConnectivityEvents final : public ConnectivityEvents {
 public:
  explicit GioConnectivityEvents(GNetworkMonitor* monitor)
      : monitor_(
            G_NETWORK_MONITOR(g_object_ref(monitor ? monitor : g_network_monitor_get_default()))),
        cancellable_(g_cancellable_new()) {
    networkHandler_ =
        g_signal_connect(monitor_, "network-changed", G_CALLBACK(&onNetworkChanged), this);
    g_bus_get(G_BUS_TYPE_SYSTEM, cancellable_, &onSystemBus, this);
  }

  ~GioConnectivityEvents() override {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    g_signal_handler_disconnect(monitor_, networkHandler_);
    g_object_unref(monitor_);
    if (systemBus_) {
      g_dbus_connection_signal_unsubscribe(systemBus_, sleepSubscription_);
      g_object_unref(systemBus_);
    }
  }

  Subscription listen(std::function<void(ConnectivityEvent)> fn) override {
    return events_.connect(std::move(fn));
  }

 private:
  static void onNetworkChanged(GNetworkMonitor*, gboolean, gpointer self) {
    static_cast<GioConnectivityEvents*>(self)->events_.emit(ConnectivityEvent::networkChanged);
  }

  static void onSystemBus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
      // Cancelled means the object is gone: `data` must not be touched.
      const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      if (!cancelled)
        logDebug(std::string("no resume signals: the system bus is out of reach: ") +
                 error->message);
      g_error_free(error);
      return;
    }
    auto* self = static_cast<GioConnectivityEvents*>(data);
    // The connection's reference is kept until the destructor, which also unsubscribes through it.
    self->systemBus_ = bus;
    self->sleepSubscription_ = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &onPrepareForSleep, self,
        nullptr);
  }

  static void onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar*, GVariant* parameters, gpointer self) {
    // A signal whose arguments are not one boolean is ignored rather than read wrongly.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean goingToSleep = TRUE;
    g_variant_get(parameters, "(b)", &goingToSleep);
    // Only the wake half, PrepareForSleep(false), is reported; the announcement before sleep emits
    // nothing.
    if (!goingToSleep)
      static_cast<GioConnectivityEvents*>(self)->events_.emit(ConnectivityEvent::resumed);
  }

  GNetworkMonitor* monitor_;
  GCancellable* cancellable_;
  gulong networkHandler_ = 0;
  GDBusConnection* systemBus_ = nullptr;
  guint sleepSubscription_ = 0;
  Signal<ConnectivityEvent> events_;
};

}  // namespace

std::shared_ptr<ConnectivityEvents> gioConnectivityEvents(GNetworkMonitor* monitor) {
  return std::make_shared<GioConnectivityEvents>(monitor);
}

}  // namespace kivaro
