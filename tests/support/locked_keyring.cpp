/*
 * Swaps the desktop keyring's "default" collection for a locked one of the test's own over the
 * Secret Service D-Bus API, and restores it afterwards. The constructor opens a plain session,
 * reads the current alias, creates a collection with a known password through gnome-keyring's
 * internal interface and points the alias at it; lock() locks that collection. The destructor
 * undoes the steps in reverse: alias back, unlock with the same password, delete, close the
 * session. Every request goes through call(), which keeps the first failure in error_.
 * defaultCollectionUnlocked checks whichever collection the alias names, on its own connection.
 */
#include "support/locked_keyring.h"

#include <cstring>

namespace kivaro::test {

namespace {

constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kRoot = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
// gnome-keyring's own interface: creates and unlocks a collection with a given password.
constexpr const char* kGnomeInterface = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";
constexpr const char* kOwnPassword = "kivaro-test-collection";

// The child at `index` must be a string-like value, such as an object path.
std::string objectPath(GVariant* reply, int index) {
  GVariant* child = g_variant_get_child_value(reply, index);
  std::string path = g_variant_get_string(child, nullptr);
  g_variant_unref(child);
  return path;
}

}  // namespace

// With no bus the floating args are sunk and freed so they do not leak, and nullptr is returned. A
// returned reply is the caller's to unref.
GVariant* LockedDefaultCollection::call(const char* path, const char* interface, const char* method,
                                        GVariant* args, const char* replyType) {
  if (!bus_) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return nullptr;
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, kService, path, interface, method, args,
                                                replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) {
    // Only the first failure is kept, so later steps that fail because of it do not hide the
    // cause.
    if (error_.empty()) error_ = std::string(method) + ": " + (error ? error->message : "failed");
    if (error) g_error_free(error);
  }
  return reply;
}

// A Secret struct (session, empty parameters, password bytes, content type): the "plain" session
// needs no parameters and carries the password unencrypted.
GVariant* LockedDefaultCollection::secret() const {
  auto* bytes = reinterpret_cast<const guchar*>(kOwnPassword);
  return g_variant_new(
      "(o@ay@ays)", session_.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes, strlen(kOwnPassword), 1), "text/plain");
}

LockedDefaultCollection::LockedDefaultCollection() {
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus_) {
    error_ = std::string("no session bus: ") + (error ? error->message : "");
    if (error) g_error_free(error);
    return;
  }
  // The second member of the reply is the session path that secret() puts first.
  if (GVariant* r = call(kRoot, kServiceInterface, "OpenSession",
                         g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)")) {
    session_ = objectPath(r, 1);
    g_variant_unref(r);
  }
  if (GVariant* r =
          call(kRoot, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"), "(o)")) {
    // The old alias is read before anything changes so the destructor can point it back.
    previousDefault_ = objectPath(r, 0);
    g_variant_unref(r);
  }
  // If opening the session or reading the alias failed, nothing is created or moved, and the
  // destructor only undoes what exists.
  if (!error_.empty()) return;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                        g_variant_new_string("Kivaro test (locked)"));
  // g_variant_new consumes the builder and the floating secret.
  if (GVariant* r = call(kRoot, kGnomeInterface, "CreateWithMasterPassword",
                         g_variant_new("(a{sv}@(oayays))", &properties, secret()), "(o)")) {
    own_ = objectPath(r, 0);
    g_variant_unref(r);
  }
  // Without a collection of its own the alias is left where it was.
  if (own_.empty()) return;
  if (GVariant* r = call(kRoot, kServiceInterface, "SetAlias",
                         g_variant_new("(so)", "default", own_.c_str()), nullptr))
    g_variant_unref(r);
}

// Does nothing when no collection of its own was created.
void LockedDefaultCollection::lock() {
  if (own_.empty()) return;
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&objects, "o", own_.c_str());
  if (GVariant* r =
          call(kRoot, kServiceInterface, "Lock", g_variant_new("(ao)", &objects), "(aoo)"))
    g_variant_unref(r);
}

LockedDefaultCollection::~LockedDefaultCollection() {
  // The alias is restored first, so "default" does not name a collection that is about to be
  // deleted.
  if (!previousDefault_.empty()) {
    if (GVariant* r = call(kRoot, kServiceInterface, "SetAlias",
                           g_variant_new("(so)", "default", previousDefault_.c_str()), nullptr))
      g_variant_unref(r);
  }
  if (!own_.empty()) {
    // Unlocked with the password it was created with, then deleted; replies are not examined.
    if (GVariant* r = call(kRoot, kGnomeInterface, "UnlockWithMasterPassword",
                           g_variant_new("(o@(oayays))", own_.c_str(), secret()), nullptr))
      g_variant_unref(r);
    if (GVariant* r = call(own_.c_str(), kCollectionInterface, "Delete", nullptr, "(o)"))
      g_variant_unref(r);
  }
  // The session is closed last, after every call that needed secret() has run.
  if (!session_.empty()) {
    if (GVariant* r =
            call(session_.c_str(), "org.freedesktop.Secret.Session", "Close", nullptr, nullptr))
      g_variant_unref(r);
  }
  if (bus_) g_object_unref(bus_);
}

// Any failure, including having no session bus, gives false.
bool defaultCollectionUnlocked() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  bool unlocked = false;
  GVariant* alias = g_dbus_connection_call_sync(
      bus, kService, kRoot, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (alias) {
    std::string path = objectPath(alias, 0);
    g_variant_unref(alias);
    GVariant* locked =
        path == "/" ? nullptr
                    : g_dbus_connection_call_sync(
                          bus, kService, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", kCollectionInterface, "Locked"),
                          G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (locked) {
      // Properties.Get replies (v), so the boolean sits two levels down: the tuple's child, then
      // the variant inside it.
      GVariant* boxed = g_variant_get_child_value(locked, 0);
      GVariant* value = g_variant_get_variant(boxed);
      unlocked = !g_variant_get_boolean(value);
      g_variant_unref(value);
      g_variant_unref(boxed);
      g_variant_unref(locked);
    }
  }
  g_object_unref(bus);
  return unlocked;
}

}  // namespace kivaro::test
