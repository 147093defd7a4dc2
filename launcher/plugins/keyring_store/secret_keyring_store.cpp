#include "keyring_store/secret_keyring_store.h"

#include <libsecret/secret.h>

#include <string>

#include "core/async/gio_awaiter.h"

namespace kivaro {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"com.kivarovpn.kivaro.Store",
                                 SECRET_SCHEMA_NONE,
                                 {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// "secret-error:2" style: the error's domain without the "-quark" suffix, and its code.
std::string codeText(const GError* e) {
  std::string domain = g_quark_to_string(e->domain);
  const std::string suffix = "-quark";
  if (domain.size() > suffix.size() &&
      domain.compare(domain.size() - suffix.size(), suffix.size(), suffix) == 0)
    domain.resize(domain.size() - suffix.size());
  return domain + ":" + std::to_string(e->code);
}

[[noreturn]] void fail(GError* e) {
  std::string code = codeText(e);
  g_error_free(e);
  throw KeyringError(code);
}

class SecretKeyringStore final : public KeyringStore {
 public:
  Task<std::optional<std::string>> read(std::string key) override {
    co_await ensureUnlocked();
    auto res = co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
      secret_password_lookup(schema(), c, cb, d, "key", key.c_str(), nullptr);
    });
    GError* error = nullptr;
    gchar* value = secret_password_lookup_finish(res, &error);
    if (error) fail(error);
    if (!value) co_return std::nullopt;
    std::string out(value);
    secret_password_free(value);
    co_return out;
  }

  Task<void> write(std::string key, std::string value) override {
    co_await ensureUnlocked();
    std::string label = "Kivaro VPN: " + key;
    auto res = co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
      secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), c,
                            cb, d, "key", key.c_str(), nullptr);
    });
    GError* error = nullptr;
    secret_password_store_finish(res, &error);
    if (error) fail(error);
  }

  Task<void> remove(std::string key) override {
    co_await ensureUnlocked();
    auto res = co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
      secret_password_clear(schema(), c, cb, d, "key", key.c_str(), nullptr);
    });
    GError* error = nullptr;
    secret_password_clear_finish(res, &error);
    if (error) fail(error);
  }

 private:
  // A locked keyring makes libsecret answer "not found" (and may pop up an unlock prompt), so
  // the default collection is checked first and a locked or missing one is a failure.
  Task<void> ensureUnlocked() {
    auto res = co_await gioCall([](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
      secret_service_get(SECRET_SERVICE_NONE, c, cb, d);
    });
    GError* error = nullptr;
    SecretService* service = secret_service_get_finish(res, &error);
    if (error) fail(error);
    auto res2 = co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
      secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb,
                                  d);
    });
    SecretCollection* collection = secret_collection_for_alias_finish(res2, &error);
    g_object_unref(service);
    if (error) fail(error);
    if (!collection) fail(g_error_new_literal(SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT, "none"));
    bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    if (locked) fail(g_error_new_literal(SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "locked"));
  }
};

}  // namespace

std::shared_ptr<KeyringStore> createSecretKeyringStore() {
  return std::make_shared<SecretKeyringStore>();
}

}  // namespace kivaro
