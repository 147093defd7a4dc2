#include "keyring_store/secret_keyring_store.h"

#include <libsecret/secret.h>

#include <coroutine>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// Every item of the store, by key, from one search that brings the secrets along. It runs on a
// thread of its own, with a connection to the keyring of its own, since the main loop is busy
// loading the app core meanwhile. Reads that come before it is in wait for it. A key held by more
// than one item, or by an item whose secret did not come, is unsure: its read asks the keyring
// itself, as every read does when the search failed.
class ReadAhead {
 public:
  static std::shared_ptr<ReadAhead> start() {
    auto self = std::make_shared<ReadAhead>();
    g_thread_unref(g_thread_new("kivaro-keyring", search, new Keep(self)));
    return self;
  }

  // The value for `key`: an empty optional inside when the store has none; nothing when the
  // keyring must be asked.
  std::optional<std::optional<std::string>> answer(const std::string& key) const {
    if (failed_ || unsure_.count(key)) return std::nullopt;
    auto it = values_.find(key);
    if (it == values_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

  // Awaited until the search is in.
  class Done {
   public:
    explicit Done(ReadAhead& ahead) : ahead_(ahead) {}
    Done(const Done&) = delete;
    ~Done() {
      if (handle_) std::erase(ahead_.waiting_, this);
    }
    bool await_ready() const noexcept { return ahead_.done_; }
    void await_suspend(std::coroutine_handle<> h) {
      handle_ = h;
      ahead_.waiting_.push_back(this);
    }
    void await_resume() const noexcept {}

   private:
    friend class ReadAhead;
    ReadAhead& ahead_;
    std::coroutine_handle<> handle_;
  };
  Done done() { return Done(*this); }

 private:
  // Keeps the state alive until the search is in.
  using Keep = std::shared_ptr<ReadAhead>;

  // On the search's thread: fills in the items (nothing else touches them until done_), then
  // hands over to the main loop.
  static gpointer search(gpointer data) {
    ReadAhead& self = **static_cast<Keep*>(data);
    self.failed_ = !self.readAll();
    g_main_context_invoke(nullptr, finish, data);
    return nullptr;
  }

  // A locked or missing default collection leaves every read to the keyring, which says why.
  bool readAll() {
    GError* error = nullptr;
    SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                      SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) return gaveUp(error);
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    bool unlocked = collection && !secret_collection_get_locked(collection);
    if (collection) g_object_unref(collection);
    GList* found = nullptr;
    if (unlocked) {
      // No attribute but the schema's name: every item of the store.
      GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
      found = secret_service_search_sync(
          service, schema(), attributes,
          SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
      g_hash_table_unref(attributes);
    }
    for (GList* l = found; l; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      GHashTable* itemAttributes = secret_item_get_attributes(item);
      const auto* key = static_cast<const char*>(g_hash_table_lookup(itemAttributes, "key"));
      SecretValue* value = secret_item_get_secret(item);
      const char* text = value ? secret_value_get_text(value) : nullptr;
      if (key && (!text || !values_.emplace(key, text).second)) unsure_.insert(key);
      if (value) secret_value_unref(value);
      g_hash_table_unref(itemAttributes);
    }
    g_list_free_full(found, g_object_unref);
    for (const std::string& key : unsure_) values_.erase(key);
    g_object_unref(service);
    if (!unlocked || error) return gaveUp(error);
    return true;
  }

  static bool gaveUp(GError* error) {
    g_debug("reading the keyring ahead: %s",
            error ? error->message : "no unlocked default collection");
    if (error) g_error_free(error);
    return false;
  }

  // On the main loop: wakes the reads that wait.
  static gboolean finish(gpointer data) {
    Keep* keep = static_cast<Keep*>(data);
    ReadAhead& self = **keep;
    self.done_ = true;
    std::vector<Done*> ready;
    ready.swap(self.waiting_);
    for (Done* waiter : ready) std::exchange(waiter->handle_, {}).resume();
    delete keep;
    return G_SOURCE_REMOVE;
  }

  bool done_ = false, failed_ = false;
  std::map<std::string, std::string> values_;
  std::set<std::string> unsure_;
  std::vector<Done*> waiting_;
};

class SecretKeyringStore final : public KeyringStore {
 public:
  void readAhead() override {
    if (!ahead_) ahead_ = ReadAhead::start();
  }

  Task<std::optional<std::string>> read(std::string key) override {
    if (ahead_ && answered_.insert(key).second) {
      std::shared_ptr<ReadAhead> ahead = ahead_;
      co_await ahead->done();
      if (auto answer = ahead->answer(key)) co_return *answer;
    }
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
    answered_.insert(key);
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
    answered_.insert(key);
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

  // The items read at the start, and the keys it no longer answers for: read once already, or
  // written or removed since.
  std::shared_ptr<ReadAhead> ahead_;
  std::set<std::string> answered_;
};

}  // namespace

std::shared_ptr<KeyringStore> createSecretKeyringStore() {
  return std::make_shared<SecretKeyringStore>();
}

}  // namespace kivaro
