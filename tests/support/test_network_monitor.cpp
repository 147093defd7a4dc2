/*
 * Registers a private GObject type that implements GInitable and GNetworkMonitor. Its read-only
 * properties always report the network available, unmetered and with full connectivity.
 * newTestNetworkMonitor builds one instance of it.
 */
#include "support/test_network_monitor.h"

namespace {

struct TestNetworkMonitor {
  GObject parent;
};
struct TestNetworkMonitorClass {
  GObjectClass parent;
};

// Property ids start at 1 because GObject reserves 0.
enum { kAvailable = 1, kMetered, kConnectivity };

void testNetworkMonitorInitable(GInitableIface* iface) {
  // Initialisation always succeeds, so making the monitor never fails.
  iface->init = [](GInitable*, GCancellable*, GError**) -> gboolean { return TRUE; };
}
// No interface functions are set; the monitor answers only through its properties.
void testNetworkMonitorIface(GNetworkMonitorInterface*) {}

GType test_network_monitor_get_type();
G_DEFINE_TYPE_WITH_CODE(TestNetworkMonitor, test_network_monitor, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_INITABLE, testNetworkMonitorInitable)
                            G_IMPLEMENT_INTERFACE(G_TYPE_NETWORK_MONITOR, testNetworkMonitorIface))

void test_network_monitor_init(TestNetworkMonitor*) {}

void getProperty(GObject*, guint id, GValue* value, GParamSpec*) {
  switch (id) {
    case kAvailable:
      g_value_set_boolean(value, TRUE);
      break;
    case kMetered:
      g_value_set_boolean(value, FALSE);
      break;
    case kConnectivity:
      g_value_set_enum(value, G_NETWORK_CONNECTIVITY_FULL);
      break;
    default:
      break;
  }
}

void test_network_monitor_class_init(TestNetworkMonitorClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  object->get_property = getProperty;
  // The interface already declares these properties, so they are overridden rather than installed,
  // and each id is routed to getProperty.
  g_object_class_override_property(object, kAvailable, "network-available");
  g_object_class_override_property(object, kMetered, "network-metered");
  g_object_class_override_property(object, kConnectivity, "connectivity");
}

}  // namespace

namespace kivaro::test {

GNetworkMonitor* newTestNetworkMonitor() {
  return G_NETWORK_MONITOR(g_object_new(test_network_monitor_get_type(), nullptr));
}

}  // namespace kivaro::test
