// The Secret Service client. libsecret is opened with dlopen the first time an
// operation needs it, so requests that never touch the key do not load it,
// its GLib dependencies or a D-Bus connection. Its headers are used for the
// types only; every function is bound from the opened library.
//
// The item is found and used by its D-Bus object path: the calls that work on
// paths spare the collection and item proxies, each of which would load its
// properties and subscribe to its signals before the first real request.
#include "keys/secret_service_store.h"

// The calls on object paths are declared only for callers that accept their
// interface may change.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <optional>
#include <string_view>
#include <utility>

#include "base/utf8.h"
#include "platform/shared_library.h"

namespace kavri {
namespace {

// A list, laid out as one: clang-format would take it for declarations.
// clang-format off
#define KAVRI_SECRET_FUNCTIONS(X)                                                                              \
  X(secret_service_get_sync) X(secret_service_ensure_session) X(secret_service_ensure_session_finish)          \
  X(secret_service_read_alias_dbus_path) X(secret_service_read_alias_dbus_path_finish)                         \
  X(secret_service_search_for_dbus_paths) X(secret_service_search_for_dbus_paths_finish)                       \
  X(secret_service_get_secret_for_dbus_path_sync) X(g_main_context_new) X(g_main_context_unref)                \
  X(g_main_context_push_thread_default) X(g_main_context_pop_thread_default) X(g_main_context_iteration)       \
  X(secret_service_delete_item_dbus_path_sync) X(secret_service_unlock_sync) X(secret_service_store_sync)      \
  X(secret_item_new_for_dbus_path_sync) X(secret_item_set_secret_sync) X(secret_value_new) X(secret_value_get) \
  X(secret_value_unref) X(secret_error_get_quark) X(g_hash_table_new) X(g_hash_table_insert)                   \
  X(g_hash_table_unref) X(g_str_hash) X(g_str_equal) X(g_error_free) X(g_object_unref) X(g_free)               \
  X(g_strfreev) X(g_dbus_error_quark) X(g_io_error_quark)
// clang-format on

// The library's functions, bound once.
struct Api {
#define KAVRI_DECLARE(name) decltype(&::name) name = nullptr;
  KAVRI_SECRET_FUNCTIONS(KAVRI_DECLARE)
#undef KAVRI_DECLARE

  bool bind(SharedLibrary& library) {
#define KAVRI_BIND(name) &&library.bind(name, #name)
    return library.load() KAVRI_SECRET_FUNCTIONS(KAVRI_BIND);
#undef KAVRI_BIND
  }
};

constexpr const char* kDefaultCollection = "default";
constexpr const char* kContentType = "text/plain";

CredentialStoreError no_entry() { return {CredentialStoreErrorKind::NoEntry, {}}; }
CredentialStoreError no_access(std::string text) { return {CredentialStoreErrorKind::NoAccess, std::move(text)}; }
CredentialStoreError locked() { return no_access("the collection is locked and could not be unlocked"); }

// Owns one reference of a GLib object, value, string, string array or error.
template <class T>
class Ref {
 public:
  Ref(const Api& api, T* ptr) : api_(&api), ptr_(ptr) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref();
  T* get() const { return ptr_; }
  T** out() { return &ptr_; }

 private:
  const Api* api_;
  T* ptr_;
};
template <>
Ref<SecretService>::~Ref() {
  if (ptr_ != nullptr) api_->g_object_unref(ptr_);
}
template <>
Ref<SecretItem>::~Ref() {
  if (ptr_ != nullptr) api_->g_object_unref(ptr_);
}
template <>
Ref<SecretValue>::~Ref() {
  if (ptr_ != nullptr) api_->secret_value_unref(ptr_);
}
template <>
Ref<GHashTable>::~Ref() {
  if (ptr_ != nullptr) api_->g_hash_table_unref(ptr_);
}
template <>
Ref<GError>::~Ref() {
  if (ptr_ != nullptr) api_->g_error_free(ptr_);
}
template <>
Ref<gchar>::~Ref() {
  api_->g_free(ptr_);
}
template <>
Ref<gchar*>::~Ref() {
  api_->g_strfreev(ptr_);
}

// A failure of the library: the ones that mean the store cannot be reached or
// stays locked are NoAccess, every other one a platform failure. The text is
// the library's own message.
CredentialStoreError classify(const Api& api, const GError& error) {
  std::string text = error.message != nullptr ? error.message : "unknown error";
  bool unreachable = (error.domain == api.secret_error_get_quark() && error.code == SECRET_ERROR_IS_LOCKED) ||
                     (error.domain == api.g_dbus_error_quark() &&
                      (error.code == G_DBUS_ERROR_SERVICE_UNKNOWN || error.code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
                       error.code == G_DBUS_ERROR_DISCONNECTED || error.code == G_DBUS_ERROR_NO_SERVER)) ||
                     (error.domain == api.g_io_error_quark() && error.code == G_IO_ERROR_CLOSED);
  return {unreachable ? CredentialStoreErrorKind::NoAccess : CredentialStoreErrorKind::PlatformFailure,
          std::move(text)};
}

// Whether `item_path` names an item of the collection at `collection_path`.
bool is_item_of(std::string_view item_path, std::string_view collection_path) {
  if (item_path.size() <= collection_path.size() + 1 ||
      item_path.substr(0, collection_path.size()) != collection_path || item_path[collection_path.size()] != '/') {
    return false;
  }
  return item_path.find('/', collection_path.size() + 1) == std::string_view::npos;
}

// The first of `paths` (a null-terminated array, or null) that is an item of the collection.
const gchar* first_item_of(gchar** paths, std::string_view collection_path) {
  for (gchar** path = paths; path != nullptr && *path != nullptr; ++path) {
    if (is_item_of(*path, collection_path)) return *path;
  }
  return nullptr;
}

// The item of (service, account) in the default collection, found by its
// path and unlocked when it was locked and can be.
class Lookup {
 public:
  Lookup(const Api& api, const std::string& service, const std::string& account)
      : api_(api),
        service_(service),
        account_(account),
        attributes_(api, make_attributes()),
        connection_(api, nullptr),
        collection_path_(api, nullptr),
        unlocked_(api, nullptr),
        locked_(api, nullptr) {
    Ref<GError> error(api, nullptr);
    *connection_.out() = api.secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error.out());
    // Without a session bus or a Secret Service provider the store cannot be reached at all.
    if (connection_.get() == nullptr) {
      failure_ = no_access(error.get() != nullptr ? error.get()->message : "no Secret Service");
      return;
    }
    Replies replies(api);
    start_calls(replies);
    // A session that cannot be opened leaves the store as unreachable as no service.
    if (replies.session_error.get() != nullptr) {
      failure_ = no_access(replies.session_error.get()->message);
      Ref<SecretService> dropped(api, nullptr);
      std::swap(*dropped.out(), *connection_.out());
      return;
    }
    if (replies.alias_error.get() != nullptr) {
      failure_ = classify(api, *replies.alias_error.get());
      return;
    }
    if (collection_path_.get() == nullptr) return;  // no default collection: no item either
    if (replies.search_error.get() != nullptr) {
      failure_ = classify(api, *replies.search_error.get());
      return;
    }
    find_item();
  }

  const std::optional<CredentialStoreError>& failure() const { return failure_; }
  SecretService* connection() const { return connection_.get(); }
  GHashTable* attributes() const { return attributes_.get(); }
  // The item's path, or null when there is none.
  const gchar* item() const { return item_; }
  // Whether the found item stayed locked.
  bool item_locked() const { return item_locked_; }

 private:
  // A table of exactly the two attributes; no schema name is added or matched.
  GHashTable* make_attributes() {
    GHashTable* table = api_.g_hash_table_new(api_.g_str_hash, api_.g_str_equal);
    api_.g_hash_table_insert(table, const_cast<char*>("service"), service_.data());
    api_.g_hash_table_insert(table, const_cast<char*>("account"), account_.data());
    return table;
  }

  // What the three calls of a lookup report, each in its own error.
  struct Replies {
    explicit Replies(const Api& api)
        : session_error(api, nullptr), alias_error(api, nullptr), search_error(api, nullptr) {}
    Ref<GError> session_error, alias_error, search_error;
    int pending = 0;
  };

  // Opens the session (whose keys carry the secret), reads the default
  // collection's alias and searches for the item, all three at once: none
  // needs another's answer, so the lookup waits for one round trip on the bus
  // instead of three. The replies are dispatched on a context of this thread's
  // own, which is iterated until all three have come.
  void start_calls(Replies& replies) {
    struct Call {
      Lookup* lookup;
      Replies* replies;
    } call{this, &replies};
    GMainContext* context = api_.g_main_context_new();
    api_.g_main_context_push_thread_default(context);
    replies.pending = 3;
    api_.secret_service_ensure_session(
        connection_.get(), nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          auto* c = static_cast<Call*>(data);
          c->lookup->api_.secret_service_ensure_session_finish(c->lookup->connection_.get(), result,
                                                               c->replies->session_error.out());
          --c->replies->pending;
        },
        &call);
    api_.secret_service_read_alias_dbus_path(
        connection_.get(), kDefaultCollection, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          auto* c = static_cast<Call*>(data);
          *c->lookup->collection_path_.out() = c->lookup->api_.secret_service_read_alias_dbus_path_finish(
              c->lookup->connection_.get(), result, c->replies->alias_error.out());
          --c->replies->pending;
        },
        &call);
    // The search covers every collection; only an item of the default one is the entry.
    api_.secret_service_search_for_dbus_paths(
        connection_.get(), nullptr, attributes_.get(), nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          auto* c = static_cast<Call*>(data);
          c->lookup->api_.secret_service_search_for_dbus_paths_finish(
              c->lookup->connection_.get(), result, c->lookup->unlocked_.out(), c->lookup->locked_.out(),
              c->replies->search_error.out());
          --c->replies->pending;
        },
        &call);
    while (replies.pending > 0) api_.g_main_context_iteration(context, TRUE);
    api_.g_main_context_pop_thread_default(context);
    api_.g_main_context_unref(context);
  }

  // Takes an unlocked item first; a locked one is unlocked if the service allows it.
  void find_item() {
    item_ = first_item_of(unlocked_.get(), collection_path_.get());
    if (item_ != nullptr) return;
    item_ = first_item_of(locked_.get(), collection_path_.get());
    if (item_ == nullptr) return;
    // What the unlocking reports is not examined: an item that stays locked is reported as such.
    // The item gets a proxy for it: unlocking by path leaks memory in libsecret 0.20 when the service prompts.
    Ref<GError> ignored(api_, nullptr);
    Ref<SecretItem> item(api_, api_.secret_item_new_for_dbus_path_sync(connection_.get(), item_, SECRET_ITEM_NONE,
                                                                       nullptr, ignored.out()));
    GList items{item.get(), nullptr, nullptr};
    item_locked_ = item.get() == nullptr ||
                   api_.secret_service_unlock_sync(connection_.get(), &items, nullptr, nullptr, ignored.out()) <= 0;
  }

  const Api& api_;
  std::string service_, account_;
  Ref<GHashTable> attributes_;
  Ref<SecretService> connection_;
  Ref<gchar> collection_path_;
  Ref<gchar*> unlocked_;
  Ref<gchar*> locked_;
  const gchar* item_ = nullptr;
  bool item_locked_ = false;
  std::optional<CredentialStoreError> failure_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::vector<std::string> library_names) : library_(std::move(library_names)) {}

  std::variant<std::string, CredentialStoreError> get_text(const std::string& service,
                                                           const std::string& account) override {
    const Api* api = load();
    if (api == nullptr) return unavailable();
    Lookup lookup(*api, service, account);
    if (lookup.failure()) return *lookup.failure();
    if (lookup.item() == nullptr) return no_entry();
    if (lookup.item_locked()) return locked();
    // A failure to fetch the secret is reported as the missing secret.
    Ref<GError> ignored(*api, nullptr);
    Ref<SecretValue> value(*api, api->secret_service_get_secret_for_dbus_path_sync(lookup.connection(), lookup.item(),
                                                                                   nullptr, ignored.out()));
    if (value.get() == nullptr) {
      return CredentialStoreError{CredentialStoreErrorKind::PlatformFailure,
                                  "the Secret Service returned no secret for the item"};
    }
    gsize length = 0;
    const gchar* bytes = api->secret_value_get(value.get(), &length);
    std::string_view data(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    if (!is_valid_utf8(data)) return CredentialStoreError{CredentialStoreErrorKind::BadEncoding, {}};
    return std::string(data);
  }

  std::optional<CredentialStoreError> set_text(const std::string& service, const std::string& account,
                                               const std::string& text) override {
    const Api* api = load();
    if (api == nullptr) return unavailable();
    Lookup lookup(*api, service, account);
    if (lookup.connection() == nullptr) return lookup.failure();
    Ref<SecretValue> value(*api, api->secret_value_new(text.data(), static_cast<gssize>(text.size()), kContentType));
    Ref<GError> error(*api, nullptr);
    // A found item gets the new data; otherwise, whatever the search reported, a new item is added.
    if (lookup.failure() || lookup.item() == nullptr) {
      api->secret_service_store_sync(lookup.connection(), nullptr, lookup.attributes(), kDefaultCollection,
                                     kSecretServiceItemLabel, value.get(), nullptr, error.out());
    } else {
      replace_secret(*api, lookup, value.get(), error.out());
    }
    if (error.get() != nullptr) return classify(*api, *error.get());
    return std::nullopt;
  }

  std::optional<CredentialStoreError> delete_entry(const std::string& service, const std::string& account) override {
    const Api* api = load();
    if (api == nullptr) return unavailable();
    Lookup lookup(*api, service, account);
    if (lookup.failure()) return lookup.failure();
    if (lookup.item() == nullptr) return no_entry();
    // An item that stays locked was found but not reached.
    if (lookup.item_locked()) return locked();
    Ref<GError> error(*api, nullptr);
    if (api->secret_service_delete_item_dbus_path_sync(lookup.connection(), lookup.item(), nullptr, error.out())) {
      return std::nullopt;
    }
    if (error.get() != nullptr) return classify(*api, *error.get());
    return CredentialStoreError{CredentialStoreErrorKind::PlatformFailure,
                                "the Secret Service did not delete the item"};
  }

 private:
  // Setting a secret has no call on a path: the found item gets a proxy for it.
  static void replace_secret(const Api& api, const Lookup& lookup, SecretValue* value, GError** error) {
    Ref<SecretItem> item(api, api.secret_item_new_for_dbus_path_sync(lookup.connection(), lookup.item(),
                                                                     SECRET_ITEM_NONE, nullptr, error));
    if (item.get() != nullptr) api.secret_item_set_secret_sync(item.get(), value, nullptr, error);
  }

  const Api* load() {
    if (!api_ && !load_failed_) {
      Api bound;
      if (bound.bind(library_)) {
        api_ = bound;
      } else {
        load_failed_ = true;
      }
    }
    return api_ ? &*api_ : nullptr;
  }

  CredentialStoreError unavailable() const {
    return no_access("the Secret Service client library (libsecret) could not be loaded: " + library_.error());
  }

  SharedLibrary library_;
  std::optional<Api> api_;
  bool load_failed_ = false;
};

}  // namespace

std::vector<std::string> secret_service_library_names() { return {"libsecret-1.so.0", "libsecret-1.so"}; }

std::unique_ptr<CredentialStore> make_secret_service_store(std::vector<std::string> library_names) {
  return std::make_unique<SecretServiceStore>(std::move(library_names));
}

}  // namespace kavri
