#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "backend.h"
#include "keys/master_key.h"
#include "keys/secret_service_store.h"
#include "refusing_libsecret.h"
#include "secret_service_items.h"

namespace kavri::testing {
namespace {

// Fails the running test with the library's message.
void check(GError* error) {
  if (error == nullptr) return;
  ADD_FAILURE() << "libsecret: " << error->message;
  g_error_free(error);
}

GHashTable* table_of(const std::map<std::string, std::string>& attributes) {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  for (const auto& [name, value] : attributes) {
    g_hash_table_insert(table, const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
  }
  return table;
}

SecretServiceItem read_item(SecretItem* item) {
  SecretServiceItem read;
  GHashTable* attributes = secret_item_get_attributes(item);
  GHashTableIter it;
  gpointer name, value;
  g_hash_table_iter_init(&it, attributes);
  while (g_hash_table_iter_next(&it, &name, &value)) {
    read.attributes[static_cast<const char*>(name)] = static_cast<const char*>(value);
  }
  g_hash_table_unref(attributes);
  gchar* label = secret_item_get_label(item);
  read.label = label;
  g_free(label);
  if (SecretValue* secret = secret_item_get_secret(item)) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret, &length);
    read.data.assign(bytes, length);
    secret_value_unref(secret);
  }
  return read;
}

class SecretServiceBackend final : public Backend {
 public:
  CredentialStore& store() override { return *store_; }
  void plant(const std::string& service, const std::string& data) override {
    plant_item({{"service", service}, {"account", kMasterKeyAccount}}, data);
  }
  std::vector<std::string> stored(const std::string& service) override {
    std::vector<std::string> found;
    for (const auto& item : items_of_service(service)) {
      if (item.attributes.count("account") && item.attributes.at("account") == kMasterKeyAccount) {
        found.push_back(item.data);
      }
    }
    return found;
  }
  // gnome-keyring removes any item it has found for an unlocked session, so
  // the refusal is injected at the library: the client is given a library
  // whose item deletion fails as a refusing service answers, with the rest of
  // libsecret behind it.
  Refusing refuse_next_removal() override {
    refusing_ = make_secret_service_store({KAVRI_REFUSING_LIBSECRET});
    return {*refusing_, "Platform secure storage failure: " + std::string(kRefusedRemoval)};
  }

 private:
  std::unique_ptr<CredentialStore> store_ = make_secret_service_store();
  std::unique_ptr<CredentialStore> refusing_;
};

}  // namespace

std::vector<SecretServiceItem> items_of_service(const std::string& service, const char* collection_alias) {
  GError* error = nullptr;
  SecretService* connection = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  check(error);
  error = nullptr;
  SecretCollection* collection = connection ? secret_collection_for_alias_sync(connection, collection_alias,
                                                                               SECRET_COLLECTION_NONE, nullptr, &error)
                                            : nullptr;
  check(error);
  std::vector<SecretServiceItem> found;
  if (collection == nullptr) return found;
  const std::map<std::string, std::string> wanted = {{"service", service}};
  GHashTable* attributes = table_of(wanted);
  error = nullptr;
  GList* items = secret_collection_search_sync(
      collection, nullptr, attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  check(error);
  for (GList* node = items; node != nullptr; node = node->next) {
    found.push_back(read_item(static_cast<SecretItem*>(node->data)));
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  g_object_unref(collection);
  g_object_unref(connection);
  return found;
}

void plant_item(const std::map<std::string, std::string>& attributes, const std::string& data, const char* collection) {
  GHashTable* table = table_of(attributes);
  SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
  GError* error = nullptr;
  secret_service_store_sync(nullptr, nullptr, table, collection, "planted by a test", value, nullptr, &error);
  check(error);
  secret_value_unref(value);
  g_hash_table_unref(table);
}

bool lock_default_collection() {
  GError* error = nullptr;
  SecretService* connection = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (connection == nullptr) return false;
  SecretCollection* collection =
      secret_collection_for_alias_sync(connection, "default", SECRET_COLLECTION_NONE, nullptr, &error);
  if (collection == nullptr) return false;
  GList* objects = g_list_append(nullptr, collection);
  int locked = secret_service_lock_sync(connection, objects, nullptr, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(connection);
  return locked == 1;
}

bool unlock_default_collection(const std::string& password) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  check(error);
  if (bus == nullptr) return false;
  const auto call = [bus](const char* path, const char* interface, const char* method, GVariant* arguments) {
    GError* failed = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, arguments,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &failed);
    check(failed);
    return reply;
  };
  // gnome-keyring takes the password only through a session, which may be a plain one.
  GVariant* session = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                           g_variant_new("(sv)", "plain", g_variant_new_string("")));
  GVariant* alias =
      call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"));
  GVariant* unlocked = nullptr;
  if (session != nullptr && alias != nullptr) {
    const gchar* session_path = nullptr;
    const gchar* collection_path = nullptr;
    g_variant_get(session, "(v&o)", nullptr, &session_path);
    g_variant_get(alias, "(&o)", &collection_path);
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session_path, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
    unlocked = call("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                    "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection_path, secret));
  }
  for (GVariant* reply : {session, alias, unlocked}) {
    if (reply != nullptr) g_variant_unref(reply);
  }
  g_object_unref(bus);
  return unlocked != nullptr;
}

std::unique_ptr<Backend> make_secret_service_backend() { return std::make_unique<SecretServiceBackend>(); }

}  // namespace kavri::testing
