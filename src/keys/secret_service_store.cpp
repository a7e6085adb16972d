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
#include <variant>

#include "base/secret_bytes.h"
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
  X(secret_service_search_for_dbus_paths_sync) X(secret_service_unlock_dbus_paths_sync)                        \
  X(secret_service_get_secret_for_dbus_path_sync) X(g_main_context_new) X(g_main_context_unref)                \
  X(g_main_context_push_thread_default) X(g_main_context_pop_thread_default) X(g_main_context_iteration)       \
  X(secret_service_delete_item_dbus_path_sync) X(secret_service_unlock_sync) X(secret_service_store_sync)      \
  X(secret_item_new_for_dbus_path_sync) X(secret_item_set_secret_sync) X(secret_value_new) X(secret_value_get) \
  X(secret_value_unref) X(secret_error_get_quark) X(g_hash_table_new) X(g_hash_table_insert)                   \
  X(g_hash_table_unref) X(g_str_hash) X(g_str_equal) X(g_error_free) X(g_object_unref) X(g_free)               \
  X(g_strfreev) X(g_dbus_error_quark) X(g_io_error_quark) X(g_dbus_proxy_get_connection)                       \
  X(g_dbus_proxy_get_name) X(g_dbus_connection_call_sync) X(g_variant_new) X(g_variant_get)                    \
  X(g_variant_is_of_type) X(g_variant_get_boolean) X(g_variant_dup_objv) X(g_variant_unref)                  \
  X(g_variant_new_parsed) X(g_dbus_proxy_get_name_owner) X(g_dbus_connection_signal_subscribe)                \
  X(g_dbus_connection_signal_unsubscribe)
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
constexpr const char* kServicePath = "/org/freedesktop/secrets";

CredentialStoreError no_entry() { return {CredentialStoreErrorKind::NoEntry, {}}; }
CredentialStoreError no_access(std::string text) { return {CredentialStoreErrorKind::NoAccess, std::move(text)}; }
CredentialStoreError platform_failure(std::string text) {
  return {CredentialStoreErrorKind::PlatformFailure, std::move(text)};
}
// A collection that stays locked after it was asked to unlock.
CredentialStoreError locked() { return no_access("the collection is locked and could not be unlocked"); }
// An unlocked collection whose item the service would not open to the helper.
CredentialStoreError refused() {
  return no_access(
      "the keyring refused access to the key (the request was denied); allow it in the keyring program and try "
      "again");
}
// A call the service held until the library gave up on it.
CredentialStoreError no_answer() {
  return no_access("the keyring did not answer in time (it may be waiting to be unlocked); unlock it and try again");
}
// No collection to add the first key to, and none made when the service was asked.
CredentialStoreError no_default() {
  return no_access("there is no default keyring to keep the key in; create or choose one in the keyring program");
}

// Owns one reference of a GLib object, value, string, string array, variant or error.
template <class T>
class Ref {
 public:
  Ref(const Api& api, T* ptr) : api_(&api), ptr_(ptr) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  T* get() const { return ptr_; }
  // The place for a new value; any held one is released first.
  T** out() {
    reset();
    return &ptr_;
  }

 private:
  void reset();
  const Api* api_;
  T* ptr_;
};
template <>
void Ref<SecretService>::reset() {
  if (ptr_ != nullptr) api_->g_object_unref(ptr_);
  ptr_ = nullptr;
}
template <>
void Ref<SecretItem>::reset() {
  if (ptr_ != nullptr) api_->g_object_unref(ptr_);
  ptr_ = nullptr;
}
template <>
void Ref<SecretValue>::reset() {
  if (ptr_ != nullptr) api_->secret_value_unref(ptr_);
  ptr_ = nullptr;
}
template <>
void Ref<GHashTable>::reset() {
  if (ptr_ != nullptr) api_->g_hash_table_unref(ptr_);
  ptr_ = nullptr;
}
template <>
void Ref<GVariant>::reset() {
  if (ptr_ != nullptr) api_->g_variant_unref(ptr_);
  ptr_ = nullptr;
}
template <>
void Ref<GError>::reset() {
  if (ptr_ != nullptr) api_->g_error_free(ptr_);
  ptr_ = nullptr;
}
template <>
void Ref<gchar>::reset() {
  api_->g_free(ptr_);
  ptr_ = nullptr;
}
template <>
void Ref<gchar*>::reset() {
  api_->g_strfreev(ptr_);
  ptr_ = nullptr;
}

bool is_timeout(const Api& api, const GError& error) {
  return (error.domain == api.g_io_error_quark() && error.code == G_IO_ERROR_TIMED_OUT) ||
         (error.domain == api.g_dbus_error_quark() &&
          (error.code == G_DBUS_ERROR_TIMEOUT || error.code == G_DBUS_ERROR_TIMED_OUT ||
           error.code == G_DBUS_ERROR_NO_REPLY));
}

// Whether the service answered that a collection it was given does not
// exist, or is no collection (KeePassXC answers so for a database's collection
// it lists while it is still setting it up or taking it away).
bool is_missing_object(const Api& api, const GError& error) {
  return (error.domain == api.secret_error_get_quark() && error.code == SECRET_ERROR_NO_SUCH_OBJECT) ||
         (error.domain == api.g_dbus_error_quark() &&
          (error.code == G_DBUS_ERROR_UNKNOWN_OBJECT || error.code == G_DBUS_ERROR_UNKNOWN_INTERFACE));
}

// A failure of the library: the ones that mean the store cannot be reached,
// stays locked or did not answer are NoAccess, every other one a platform
// failure. The text is the library's own message, but for a call the service
// held until the library gave up, which tells the person what to do.
CredentialStoreError classify(const Api& api, const GError& error) {
  if (is_timeout(api, error)) return no_answer();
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

// Searches every collection of the service for the items of `attributes`,
// into `unlocked` and `locked`; a failed search is a failure, never "no item".
std::optional<CredentialStoreError> search_items(const Api& api, SecretService* service, GHashTable* attributes,
                                                 Ref<gchar*>& unlocked, Ref<gchar*>& locked) {
  Ref<GError> error(api, nullptr);
  if (api.secret_service_search_for_dbus_paths_sync(service, nullptr, attributes, nullptr, unlocked.out(), locked.out(),
                                                    error.out())) {
    return std::nullopt;
  }
  return error.get() != nullptr ? classify(api, *error.get())
                                : platform_failure("the Secret Service did not answer the search");
}

// The collection of an item: its path up to the last separator.
std::string collection_of(const std::string& item_path) { return item_path.substr(0, item_path.rfind('/')); }

const GVariantType* variant_type(const char* text) { return reinterpret_cast<const GVariantType*>(text); }

// One item of (service, account), wherever the service keeps it.
struct Item {
  std::string path;
  bool locked = false;
};

// The items of (service, account) in every collection of the service, by
// their paths: the unlocked ones first, and of each kind the default
// collection's first. A search that finds nothing while a collection is
// locked unlocks the locked collections and searches again, since a locked
// collection need not show its items (KeePassXC's locked database shows none;
// KWallet reports its collection locked until a client asks for it).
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
      connection_.out();  // dropped: nothing is done without a session
      return;
    }
    // A failed search says nothing about the item: never "no item".
    if (replies.search_error.get() != nullptr) {
      failure_ = classify(api, *replies.search_error.get());
      return;
    }
    if (replies.alias_error.get() != nullptr) {
      failure_ = classify(api, *replies.alias_error.get());
      return;
    }
    collect();
    if (items_.empty()) open_locked_collections();
  }

  const std::optional<CredentialStoreError>& failure() const { return failure_; }
  SecretService* connection() const { return connection_.get(); }
  GHashTable* attributes() const { return attributes_.get(); }
  // The path of the default collection, or null when the service has none.
  const gchar* default_collection() const { return collection_path_.get(); }
  // The items found; none when the service says there is none.
  std::vector<Item>& items() { return items_; }

  // Unlocks a locked item if the service allows it, or says why it stays locked.
  std::optional<CredentialStoreError> reach(Item& item) {
    if (!item.locked) return std::nullopt;
    Ref<GError> error(api_, nullptr);
    // The item gets a proxy for it: unlocking by path leaks memory in libsecret 0.20 when the service prompts.
    Ref<SecretItem> proxy(api_, api_.secret_item_new_for_dbus_path_sync(connection_.get(), item.path.c_str(),
                                                                        SECRET_ITEM_NONE, nullptr, error.out()));
    if (proxy.get() != nullptr) {
      GList items{proxy.get(), nullptr, nullptr};
      item.locked = api_.secret_service_unlock_sync(connection_.get(), &items, nullptr, nullptr, error.out()) <= 0;
    }
    if (!item.locked) return std::nullopt;
    // Beyond a held call, what the unlocking reports is not examined: a
    // dismissed prompt and a failed one alike leave the item locked, and its
    // collection tells which it was: still locked, or open with the item
    // withheld (KeePassXC's access request denied).
    if (error.get() != nullptr && is_timeout(api_, *error.get())) return no_answer();
    auto collection_locked = is_locked(collection_of(item.path));
    if (const bool* is = std::get_if<bool>(&collection_locked); is != nullptr && !*is) return refused();
    return locked();
  }

  // Unlocks the collection at `path` if the service allows it, before a key
  // is added to it: KWallet reports a collection locked while its wallet is
  // open, and accepts what is written to it then without keeping it. One
  // that stays locked is the locked text; one the service does not have
  // leaves no place for the key.
  std::optional<CredentialStoreError> open_collection(const std::string& path) {
    bool missing = false;
    auto state = is_locked(path, &missing);
    if (missing) return no_default();
    if (auto* failed = std::get_if<CredentialStoreError>(&state)) return std::move(*failed);
    if (!std::get<bool>(state)) return std::nullopt;
    const gchar* paths[] = {path.c_str(), nullptr};
    Ref<GError> error(api_, nullptr);
    api_.secret_service_unlock_dbus_paths_sync(connection_.get(), paths, nullptr, nullptr, error.out());
    if (error.get() != nullptr && is_timeout(api_, *error.get())) return no_answer();
    state = is_locked(path);
    if (auto* failed = std::get_if<CredentialStoreError>(&state)) return std::move(*failed);
    if (std::get<bool>(state)) return locked();
    return std::nullopt;
  }

  // Whether the collection at `path` says it is locked (false when it cannot be told).
  bool says_locked(const std::string& path) {
    auto state = is_locked(path);
    const bool* is = std::get_if<bool>(&state);
    return is != nullptr && *is;
  }

  // Asks the service for a collection under the default alias, as libsecret
  // does when it has none to store in, and waits for the provider's prompt as
  // long as the person takes to answer it. The prompt is followed here, not
  // by libsecret: libsecret takes the prompt's result for one path, and
  // kwalletd5 answers a list of paths, after which libsecret never returns.
  // The new collection's path, or why there is none.
  std::variant<std::string, CredentialStoreError> create_default_collection() {
    Ref<GError> error(api_, nullptr);
    Ref<GVariant> reply(api_, call(kServicePath, "org.freedesktop.Secret.Service", "CreateCollection",
                                   api_.g_variant_new_parsed("({'org.freedesktop.Secret.Collection.Label': "
                                                             "<'Default keyring'>}, 'default')"),
                                   "(oo)", error.out()));
    if (reply.get() == nullptr) return refused_collection(error.get());
    const gchar* collection = nullptr;
    const gchar* prompt = nullptr;
    api_.g_variant_get(reply.get(), "(&o&o)", &collection, &prompt);
    std::string made = collection;
    if (std::string_view(prompt) != "/") {
      auto answered = await_prompt(prompt);
      if (auto* failed = std::get_if<CredentialStoreError>(&answered)) return std::move(*failed);
      made = std::get<std::string>(answered);
    }
    if (made.empty() || made == "/") {
      // A result that names no collection: the alias says which one was made, if any.
      Ref<GVariant> alias(api_, call(kServicePath, "org.freedesktop.Secret.Service", "ReadAlias",
                                     api_.g_variant_new("(s)", kDefaultCollection), "(o)", error.out()));
      const gchar* named = "/";
      if (alias.get() != nullptr) api_.g_variant_get(alias.get(), "(&o)", &named);
      made = named;
    }
    if (made == "/") return no_default();
    return made;
  }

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
    // The search covers every collection.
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

  // The found paths in their order of preference.
  void collect() {
    items_.clear();
    for (gchar** paths : {unlocked_.get(), locked_.get()}) {
      for (bool in_default : {true, false}) {
        for (gchar** path = paths; path != nullptr && *path != nullptr; ++path) {
          const bool of_default = collection_path_.get() != nullptr && is_item_of(*path, collection_path_.get());
          if (of_default == in_default) items_.push_back({*path, paths == locked_.get()});
        }
      }
    }
  }

  // Unlocks every locked collection and searches again; NoEntry stands only
  // when no collection stays locked.
  void open_locked_collections() {
    auto listed = locked_collections();
    if (auto* error = std::get_if<CredentialStoreError>(&listed)) {
      failure_ = std::move(*error);
      return;
    }
    const auto& paths = std::get<std::vector<std::string>>(listed);
    if (paths.empty()) return;
    std::vector<const gchar*> names;
    for (const auto& path : paths) names.push_back(path.c_str());
    names.push_back(nullptr);
    Ref<GError> error(api_, nullptr);
    api_.secret_service_unlock_dbus_paths_sync(connection_.get(), names.data(), nullptr, nullptr, error.out());
    if (error.get() != nullptr && is_timeout(api_, *error.get())) {
      failure_ = no_answer();
      return;
    }
    if (auto failed = search_items(api_, connection_.get(), attributes_.get(), unlocked_, locked_)) {
      failure_ = std::move(failed);
      return;
    }
    collect();
    if (!items_.empty()) return;
    auto still = locked_collections();
    if (auto* failed = std::get_if<CredentialStoreError>(&still)) {
      failure_ = std::move(*failed);
    } else if (!std::get<std::vector<std::string>>(still).empty()) {
      failure_ = locked();
    }
  }

  // A method of an object of the service; its reply, or null with `error` set when the call failed.
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* parameters,
                 const char* reply_type, GError** error) {
    auto* proxy = reinterpret_cast<GDBusProxy*>(connection_.get());
    return api_.g_dbus_connection_call_sync(api_.g_dbus_proxy_get_connection(proxy), api_.g_dbus_proxy_get_name(proxy),
                                            path.c_str(), interface, method, parameters,
                                            reply_type != nullptr ? variant_type(reply_type) : nullptr,
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, error);
  }

  // Why a call that was to make a collection failed: a held call or a
  // service that cannot be reached as such, any other failure no default
  // keyring to keep the key in.
  CredentialStoreError refused_collection(const GError* error) {
    if (error == nullptr) return no_default();
    CredentialStoreError failure = classify(api_, *error);
    return failure.kind == CredentialStoreErrorKind::NoAccess ? failure : no_default();
  }

  // What a prompt's wait has seen. The two subscriptions end only once their
  // callbacks can no longer run.
  struct PromptWait {
    const Api* api = nullptr;
    bool completed = false, dismissed = false, vanished = false;
    int subscriptions = 0;
    std::string path;  // the path the prompt's result names, if any
  };

  // Shows the prompt at `path` and waits until it completes or the service
  // leaves the bus. Its result is taken as one path or as a list of them
  // (the first one). The path, "" when the result names none; a dismissed
  // prompt leaves no collection.
  std::variant<std::string, CredentialStoreError> await_prompt(const std::string& path) {
    auto* proxy = reinterpret_cast<GDBusProxy*>(connection_.get());
    GDBusConnection* bus = api_.g_dbus_proxy_get_connection(proxy);
    const gchar* name = api_.g_dbus_proxy_get_name(proxy);
    Ref<gchar> owner(api_, api_.g_dbus_proxy_get_name_owner(proxy));
    GMainContext* context = api_.g_main_context_new();
    api_.g_main_context_push_thread_default(context);
    PromptWait wait;
    wait.api = &api_;
    const GDestroyNotify ended = [](gpointer data) { --static_cast<PromptWait*>(data)->subscriptions; };
    wait.subscriptions = 2;
    const guint completed = api_.g_dbus_connection_signal_subscribe(
        bus, owner.get() != nullptr ? owner.get() : name, "org.freedesktop.Secret.Prompt", "Completed", path.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          auto* w = static_cast<PromptWait*>(data);
          if (!w->api->g_variant_is_of_type(parameters, variant_type("(bv)"))) return;
          gboolean dismissed = FALSE;
          GVariant* result = nullptr;
          w->api->g_variant_get(parameters, "(bv)", &dismissed, &result);
          Ref<GVariant> held(*w->api, result);
          w->completed = true;
          w->dismissed = dismissed != FALSE;
          if (w->api->g_variant_is_of_type(result, variant_type("o"))) {
            const gchar* one = nullptr;
            w->api->g_variant_get(result, "&o", &one);
            w->path = one;
          } else if (w->api->g_variant_is_of_type(result, variant_type("ao"))) {
            Ref<gchar*> paths(*w->api, w->api->g_variant_dup_objv(result, nullptr));
            if (paths.get() != nullptr && paths.get()[0] != nullptr) w->path = paths.get()[0];
          }
        },
        &wait, ended);
    // The service's name changing owner: the provider has ended.
    const guint gone = api_.g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", name,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
          static_cast<PromptWait*>(data)->vanished = true;
        },
        &wait, ended);
    Ref<GError> error(api_, nullptr);
    Ref<GVariant> shown(api_, call(path, "org.freedesktop.Secret.Prompt", "Prompt", api_.g_variant_new("(s)", ""),
                                   nullptr, error.out()));
    while (shown.get() != nullptr && !wait.completed && !wait.vanished) api_.g_main_context_iteration(context, TRUE);
    api_.g_dbus_connection_signal_unsubscribe(bus, completed);
    api_.g_dbus_connection_signal_unsubscribe(bus, gone);
    while (wait.subscriptions > 0) api_.g_main_context_iteration(context, TRUE);
    api_.g_main_context_pop_thread_default(context);
    api_.g_main_context_unref(context);
    if (shown.get() == nullptr) return refused_collection(error.get());
    if (wait.vanished && !wait.completed) return no_access("the Secret Service ended while its prompt was open");
    if (wait.dismissed) return no_default();
    return wait.path;
  }

  // A property of an object of the service, or null with `error` set when the call failed.
  GVariant* property(const std::string& path, const char* interface, const char* name, GError** error) {
    Ref<GVariant> reply(api_, call(path, "org.freedesktop.DBus.Properties", "Get",
                                   api_.g_variant_new("(ss)", interface, name), nullptr, error));
    GVariant* value = nullptr;
    if (reply.get() != nullptr && api_.g_variant_is_of_type(reply.get(), variant_type("(v)"))) {
      api_.g_variant_get(reply.get(), "(v)", &value);
    }
    return value;
  }

  // Whether the collection at `path` is locked; `missing`, when given, is set
  // when the service has no such collection.
  std::variant<bool, CredentialStoreError> is_locked(const std::string& path, bool* missing = nullptr) {
    Ref<GError> error(api_, nullptr);
    Ref<GVariant> value(api_, property(path, "org.freedesktop.Secret.Collection", "Locked", error.out()));
    if (error.get() != nullptr) {
      if (missing != nullptr) *missing = is_missing_object(api_, *error.get());
      return classify(api_, *error.get());
    }
    if (value.get() == nullptr || !api_.g_variant_is_of_type(value.get(), variant_type("b"))) {
      return platform_failure("the Secret Service did not tell whether a collection is locked");
    }
    return api_.g_variant_get_boolean(value.get()) != FALSE;
  }

  // The paths of the service's locked collections, the default one among
  // them even when the service does not list it (kwalletd5 lists only the
  // wallets there were when it started).
  std::variant<std::vector<std::string>, CredentialStoreError> locked_collections() {
    Ref<GError> error(api_, nullptr);
    Ref<GVariant> value(api_, property(kServicePath, "org.freedesktop.Secret.Service", "Collections", error.out()));
    if (error.get() != nullptr) return classify(api_, *error.get());
    if (value.get() == nullptr || !api_.g_variant_is_of_type(value.get(), variant_type("ao"))) {
      return platform_failure("the Secret Service did not list its collections");
    }
    Ref<gchar*> paths(api_, api_.g_variant_dup_objv(value.get(), nullptr));
    std::vector<std::string> found;
    bool default_listed = false;
    for (gchar** path = paths.get(); path != nullptr && *path != nullptr; ++path) {
      // A listed collection that is no longer there hides nothing.
      bool missing = false;
      auto locked = is_locked(*path, &missing);
      if (missing) continue;
      if (auto* failed = std::get_if<CredentialStoreError>(&locked)) return std::move(*failed);
      if (std::get<bool>(locked)) found.emplace_back(*path);
      default_listed =
          default_listed || (collection_path_.get() != nullptr && *path == std::string_view(collection_path_.get()));
    }
    if (collection_path_.get() != nullptr && !default_listed) {
      // A default that names no collection of the service (gnome-keyring without its login keyring) hides nothing.
      bool missing = false;
      auto locked = is_locked(collection_path_.get(), &missing);
      if (auto* failed = std::get_if<CredentialStoreError>(&locked); failed != nullptr && !missing) {
        return std::move(*failed);
      }
      if (const bool* is = std::get_if<bool>(&locked); is != nullptr && *is) found.emplace_back(collection_path_.get());
    }
    return found;
  }

  const Api& api_;
  std::string service_, account_;
  Ref<GHashTable> attributes_;
  Ref<SecretService> connection_;
  Ref<gchar> collection_path_;
  Ref<gchar*> unlocked_;
  Ref<gchar*> locked_;
  std::vector<Item> items_;
  std::optional<CredentialStoreError> failure_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::vector<std::string> library_names) : library_(std::move(library_names)) {}

  std::variant<std::string, CredentialStoreError> get_text(const std::string& service,
                                                           const std::string& account) override {
    std::string found;
    if (auto error = find_text(service, account, [&found](const std::string& text, bool) {
          found = text;
          return true;
        })) {
      return *std::move(error);
    }
    return found;
  }

  std::optional<CredentialStoreError> find_text(const std::string& service, const std::string& account,
                                                const Take& take) override {
    const Api* api = load();
    if (api == nullptr) return unavailable();
    Lookup lookup(*api, service, account);
    if (lookup.failure()) return lookup.failure();
    auto& items = lookup.items();
    if (items.empty()) return no_entry();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto error = lookup.reach(items[i])) return error;
      SecretBytes text;
      if (auto error = read_secret(*api, lookup, items[i], text)) return error;
      if (take(text.bytes(), i + 1 < items.size())) {
        in_use_ = {service, account, items[i].path};
        return std::nullopt;
      }
    }
    in_use_ = {service, account, items.front().path};
    return std::nullopt;
  }

  std::optional<CredentialStoreError> set_text(const std::string& service, const std::string& account,
                                               const std::string& text) override {
    const Api* api = load();
    if (api == nullptr) return unavailable();
    Lookup lookup(*api, service, account);
    // A search that failed or found a collection locked is never followed by a new item.
    if (lookup.failure()) return lookup.failure();
    Ref<SecretValue> value(*api, api->secret_value_new(text.data(), static_cast<gssize>(text.size()), kContentType));
    Ref<GError> error(*api, nullptr);
    if (lookup.items().empty()) return add_item(*api, lookup, value.get(), text);
    Item& item = item_in_use(lookup, service, account);
    if (auto unreached = lookup.reach(item)) return unreached;
    if (auto closed = lookup.open_collection(collection_of(item.path))) return closed;
    replace_secret(*api, lookup, item, value.get(), error.out());
    if (error.get() != nullptr) return classify(*api, *error.get());
    return confirm(*api, lookup, {item.path}, collection_of(item.path), text);
  }

  std::optional<CredentialStoreError> delete_entry(const std::string& service, const std::string& account) override {
    const Api* api = load();
    if (api == nullptr) return unavailable();
    Lookup lookup(*api, service, account);
    if (lookup.failure()) return lookup.failure();
    if (lookup.items().empty()) return no_entry();
    Item& item = item_in_use(lookup, service, account);
    // An item that stays locked was found but not reached.
    if (auto unreached = lookup.reach(item)) return unreached;
    in_use_.reset();
    Ref<GError> error(*api, nullptr);
    if (api->secret_service_delete_item_dbus_path_sync(lookup.connection(), item.path.c_str(), nullptr, error.out())) {
      return std::nullopt;
    }
    if (error.get() != nullptr) return classify(*api, *error.get());
    return platform_failure("the Secret Service did not delete the item");
  }

 private:
  // The item a find of the same names took, when it is still found; else the preferred one.
  Item& item_in_use(Lookup& lookup, const std::string& service, const std::string& account) {
    if (in_use_ && in_use_->service == service && in_use_->account == account) {
      for (Item& item : lookup.items()) {
        if (item.path == in_use_->path) return item;
      }
    }
    return lookup.items().front();
  }

  // The secret of a reached item, checked to be text.
  static std::optional<CredentialStoreError> read_secret(const Api& api, const Lookup& lookup, const Item& item,
                                                         SecretBytes& text) {
    Ref<GError> error(api, nullptr);
    Ref<SecretValue> value(api, api.secret_service_get_secret_for_dbus_path_sync(lookup.connection(), item.path.c_str(),
                                                                                 nullptr, error.out()));
    if (value.get() == nullptr) {
      if (error.get() != nullptr && is_timeout(api, *error.get())) return no_answer();
      return platform_failure("the Secret Service returned no secret for the item");
    }
    gsize length = 0;
    const gchar* bytes = api.secret_value_get(value.get(), &length);
    std::string_view data(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    if (!is_valid_utf8(data)) return CredentialStoreError{CredentialStoreErrorKind::BadEncoding, {}};
    text.bytes().assign(data);
    return std::nullopt;
  }

  // The first key goes to the default collection, by its own path (kwalletd5
  // resolves the alias to the wallet that was the default when it started),
  // unlocked first. Where there is none, the service is asked to make one
  // (the provider's own prompt); that refused or failed, and a default that
  // names a collection the service does not have (gnome-keyring without its
  // login keyring), leave no place for the key.
  static std::optional<CredentialStoreError> add_item(const Api& api, Lookup& lookup, SecretValue* value,
                                                      const std::string& text) {
    std::string target;
    if (lookup.default_collection() != nullptr) {
      target = lookup.default_collection();
    } else {
      auto made = lookup.create_default_collection();
      if (auto* failed = std::get_if<CredentialStoreError>(&made)) return std::move(*failed);
      target = std::get<std::string>(made);
    }
    if (auto closed = lookup.open_collection(target)) return closed;
    Ref<GError> error(api, nullptr);
    if (!api.secret_service_store_sync(lookup.connection(), nullptr, lookup.attributes(), target.c_str(),
                                       kSecretServiceItemLabel, value, nullptr, error.out())) {
      if (error.get() != nullptr && is_missing_object(api, *error.get())) return no_default();
      if (error.get() != nullptr) return classify(api, *error.get());
      return platform_failure("the Secret Service did not store the item");
    }
    Ref<gchar*> unlocked(api, nullptr);
    Ref<gchar*> locked_items(api, nullptr);
    if (auto failed = search_items(api, lookup.connection(), lookup.attributes(), unlocked, locked_items))
      return failed;
    std::vector<std::string> added;
    for (gchar** path = unlocked.get(); path != nullptr && *path != nullptr; ++path) {
      if (is_item_of(*path, target)) added.emplace_back(*path);
    }
    return confirm(api, lookup, added, target, text);
  }

  // A store is believed only when the service gives the text back: one of
  // `items` (of the collection at `collection`) must now hold it. KWallet
  // answers a write to a collection that says it is locked with success and
  // keeps nothing; a key reported stored but not kept would leave a state
  // that no later request can open.
  static std::optional<CredentialStoreError> confirm(const Api& api, Lookup& lookup,
                                                     const std::vector<std::string>& items,
                                                     const std::string& collection, const std::string& text) {
    for (const std::string& path : items) {
      SecretBytes held;
      if (read_secret(api, lookup, Item{path, false}, held)) continue;
      if (held.bytes() == text) return std::nullopt;
    }
    if (lookup.says_locked(collection)) return locked();
    return platform_failure("the keyring reported the key stored, but does not hold it");
  }

  // Setting a secret has no call on a path: the item gets a proxy for it.
  static void replace_secret(const Api& api, const Lookup& lookup, const Item& item, SecretValue* value,
                             GError** error) {
    Ref<SecretItem> proxy(api, api.secret_item_new_for_dbus_path_sync(lookup.connection(), item.path.c_str(),
                                                                      SECRET_ITEM_NONE, nullptr, error));
    if (proxy.get() != nullptr) api.secret_item_set_secret_sync(proxy.get(), value, nullptr, error);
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

  // The item that the last find took, by its names and path.
  struct InUse {
    std::string service, account, path;
  };

  SharedLibrary library_;
  std::optional<Api> api_;
  bool load_failed_ = false;
  std::optional<InUse> in_use_;
};

}  // namespace

std::vector<std::string> secret_service_library_names() { return {"libsecret-1.so.0", "libsecret-1.so"}; }

std::unique_ptr<CredentialStore> make_secret_service_store(std::vector<std::string> library_names) {
  return std::make_unique<SecretServiceStore>(std::move(library_names));
}

}  // namespace kavri
