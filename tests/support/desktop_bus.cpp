/*
 * Fakes desktop D-Bus services inside the test process and calls them from it. BusService opens a
 * private session-bus connection, registers one object from introspection XML, claims a well-known
 * name and routes incoming method calls and property reads to the subclass's call() and
 * property(). The watcher double records the items that register and lists them as a property; the
 * notification double records each Notify and hands out ids. busCall() and busProperty() run the
 * default loop while they wait, since the same loop has to dispatch the double's handler before a
 * reply can arrive.
 */
#include "support/desktop_bus.h"

#include <stdexcept>

#include "support/run_loop.h"

namespace kivaro::test {

GVariant* busCall(GDBusConnection* connection, const std::string& destination,
                  const std::string& path, const std::string& interface, const std::string& method,
                  GVariant* parameters, std::string* error) {
  // Lives on this stack frame; the callback writes it through the user-data pointer, and the loop
  // below polls done.
  struct Result {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } result;
  // The 10000 ms argument is the call's own time-out; a floating parameters value is consumed by
  // this call.
  g_dbus_connection_call(
      connection, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters,
      nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* e = nullptr;
        r->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
        if (e) {
          r->error = e->message;
          g_error_free(e);
        }
        r->done = true;
      },
      &result);
  // The call's own time-out ends it; the limit here only backs that up.
  if (!runUntil([&] { return result.done; }, std::chrono::seconds(20)))
    throw std::runtime_error("D-Bus call " + method + " never finished");
  // result.error is empty when the call succeeded.
  if (error) *error = result.error;
  return result.reply;
}

GVariant* busProperty(GDBusConnection* connection, const std::string& destination,
                      const std::string& path, const std::string& interface,
                      const std::string& name) {
  GVariant* reply = busCall(connection, destination, path, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", interface.c_str(), name.c_str()));
  // The error text is dropped here; the caller sees only nullptr.
  if (!reply) return nullptr;
  GVariant* boxed = nullptr;
  // "(v)" unwraps the inner value of the reply tuple with a reference of its own, so the reply can
  // be dropped right after.
  g_variant_get(reply, "(v)", &boxed);
  g_variant_unref(reply);
  return boxed;
}

BusService::BusService(const std::string& name, const std::string& path, const std::string& xml) {
  GError* error = nullptr;
  g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // A fresh connection rather than the process's shared session bus, so each double appears on the
  // bus as its own peer; MESSAGE_BUS_CONNECTION makes it register with the bus daemon, which gives
  // it a unique name and lets it own names.
  if (address)
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  if (!connection_) {
    std::string message = error ? error->message : "no session bus";
    g_clear_error(&error);
    throw std::runtime_error("bus double: " + message);
  }
  node_ = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
  // Static because GDBus uses the table for as long as the object stays registered; the handlers
  // recover the service from the user data, and no property setter is offered.
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<BusService*>(self)->call(sender ? sender : "", method, parameters, invocation);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
         gpointer self) -> GVariant* { return static_cast<BusService*>(self)->property(name); },
      nullptr,
      {}};
  // Only the first interface in the XML is served.
  registration_ = g_dbus_connection_register_object(connection_, path.c_str(), node_->interfaces[0],
                                                    &vtable, this, nullptr, nullptr);
  // Ownership completes asynchronously: the acquired callback sets owned_, and nothing is done if
  // the name is lost.
  owner_ = g_bus_own_name_on_connection(
      connection_, name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<BusService*>(self)->owned_ = true;
      },
      nullptr, this, nullptr);
  // Runs the default loop for up to 10 s so the constructor returns only once clients can reach
  // the name.
  if (!runUntil([&] { return owned_; }, std::chrono::seconds(10)))
    throw std::runtime_error("bus double: could not own " + name);
}

BusService::~BusService() {
  // Undone in reverse order of setup: name, object and introspection data, then the connection is
  // closed and dropped.
  g_bus_unown_name(owner_);
  g_dbus_connection_unregister_object(connection_, registration_);
  g_dbus_node_info_unref(node_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

StatusNotifierWatcherDouble::StatusNotifierWatcherDouble()
    : BusService("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", R"(
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)") {}

void StatusNotifierWatcherDouble::call(const std::string& sender, const std::string& method,
                                       GVariant* parameters, GDBusMethodInvocation* invocation) {
  if (method == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An item names either its object path (on the caller's connection) or a bus name.
    std::string s = service ? service : "";
    if (!s.empty() && s[0] == '/')
      items_.push_back({sender, s});
    else
      items_.push_back({s, "/StatusNotifierItem"});
  }
  // Every method, RegisterStatusNotifierHost included, gets an empty reply.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifierWatcherDouble::property(const std::string& name) {
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  if (name == "RegisteredStatusNotifierItems") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    // Each entry joins bus name and path, e.g. ":1.7/org/x/Item".
    for (const Item& i : items_) g_variant_builder_add(&b, "s", (i.busName + i.path).c_str());
    return g_variant_builder_end(&b);
  }
  return nullptr;
}

NotificationServerDouble::NotificationServerDouble()
    : BusService("org.freedesktop.Notifications", "/org/freedesktop/Notifications", R"(
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>)") {}

void NotificationServerDouble::call(const std::string&, const std::string& method,
                                    GVariant* parameters, GDBusMethodInvocation* invocation) {
  if (method == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    // "&s" borrows strings from parameters, which Notice then copies; "@a{sv}" and "as" hand out a
    // new reference and a heap iterator, both released below.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &timeout);
    Notice n{app, replaces, summary, body, std::nullopt};
    const gchar* entry = nullptr;
    // desktopEntry stays empty when the hint is absent or not a string.
    if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) n.desktopEntry = entry;
    notices_.push_back(std::move(n));
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    // A nonzero replaces id is echoed back; otherwise ids count up from 1, so two fresh notices
    // get 1 and 2, and one replacing 1 gets 1 without moving the counter.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u)", replaces != 0 ? replaces : nextId_++));
  } else if (method == "GetCapabilities") {
    const gchar* caps[] = {"body", "actions", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (method == "GetServerInformation") {
    // Server name, vendor, version and specification version, in that order.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "double", "kivaro", "1", "1.2"));
  } else {
    // CloseNotification and any other method get an empty reply, and no signal is emitted.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace kivaro::test
