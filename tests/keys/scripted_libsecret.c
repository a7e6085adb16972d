// Loaded by the Secret Service client in place of libsecret, in front of the
// real one: each call below answers as its environment variable says, and
// otherwise as libsecret and the keyring behind it do. Only the client's own
// calls, which it binds from this library, come here; libsecret's calls among
// its own parts and into GLib never do.
//   KAVRI_SCRIPT_SEARCH  timeout | fail | locked-items (found items reported locked)
//   KAVRI_SCRIPT_ALIAS   none (no collection is the default)
//   KAVRI_SCRIPT_LOCKED  always | until-unlock (every collection reports Locked;
//                        until-unlock also hides the items until Unlock is called)
//   KAVRI_SCRIPT_UNLISTED set: the service lists no collection (kwalletd5 lists
//                        only the wallets there were when it started)
//   KAVRI_SCRIPT_UNLOCK  refuse | timeout (unlocking an item)
//   KAVRI_SCRIPT_STORE   missing-login | dropped (reported stored, nothing kept) |
//                        dropped-while-locked (so while the collections report Locked:
//                        KWallet's) (adding an item)
//   KAVRI_SCRIPT_CREATE  at-once | prompt-path | prompt-paths | dismissed (the
//                        collection the service is asked to make is its session
//                        collection, given at once, or through a prompt whose
//                        result is one path or a list of them; or the prompt is dismissed)
//   KAVRI_SCRIPT_CASE    names the case, so that an Unlock of one case is not seen by the next
#define _GNU_SOURCE
#define SECRET_API_SUBJECT_TO_CHANGE
#include <dlfcn.h>
#include <libsecret/secret.h>
#include <string.h>

#include "scripted_libsecret.h"

static gboolean scripted(const char* variable, const char* value) {
  const char* set = g_getenv(variable);
  return set != NULL && strcmp(set, value) == 0;
}

static const char* current_case(void) {
  const char* name = g_getenv("KAVRI_SCRIPT_CASE");
  return name != NULL ? name : "";
}

// The case in which Unlock was last called on collections.
static char unlocked_case[256];

static gboolean collections_unlocked(void) { return strcmp(unlocked_case, current_case()) == 0; }

static gboolean collections_locked(void) {
  return scripted("KAVRI_SCRIPT_LOCKED", "always") ||
         (scripted("KAVRI_SCRIPT_LOCKED", "until-unlock") && !collections_unlocked());
}

// The real function of that name, the next one after this library's.
static void* real(const char* name) { return dlsym(RTLD_NEXT, name); }

static void empty_list(gchar*** paths) {
  if (paths == NULL) return;
  g_strfreev(*paths);
  *paths = g_new0(gchar*, 1);
}

// The search's answer as scripted, from what the keyring answered.
static gboolean script_search(gboolean found, gchar*** unlocked, gchar*** locked, GError** error) {
  if (!found) return FALSE;
  if (scripted("KAVRI_SCRIPT_SEARCH", "timeout") || scripted("KAVRI_SCRIPT_SEARCH", "fail")) {
    empty_list(unlocked);
    empty_list(locked);
    if (scripted("KAVRI_SCRIPT_SEARCH", "timeout")) {
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, KAVRI_SCRIPTED_TIMEOUT_MESSAGE);
    } else {
      g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, KAVRI_SCRIPTED_SEARCH_MESSAGE);
    }
    return FALSE;
  }
  if (scripted("KAVRI_SCRIPT_LOCKED", "until-unlock") && !collections_unlocked()) {
    empty_list(unlocked);
    empty_list(locked);
  }
  if (scripted("KAVRI_SCRIPT_SEARCH", "locked-items") && unlocked != NULL && locked != NULL) {
    g_strfreev(*locked);
    *locked = *unlocked;
    *unlocked = g_new0(gchar*, 1);
  }
  return TRUE;
}

gboolean secret_service_search_for_dbus_paths_finish(SecretService* self, GAsyncResult* result, gchar*** unlocked,
                                                     gchar*** locked, GError** error) {
  gboolean (*finish)(SecretService*, GAsyncResult*, gchar***, gchar***, GError**) =
      real("secret_service_search_for_dbus_paths_finish");
  return script_search(finish(self, result, unlocked, locked, error), unlocked, locked, error);
}

gboolean secret_service_search_for_dbus_paths_sync(SecretService* self, const SecretSchema* schema,
                                                   GHashTable* attributes, GCancellable* cancellable, gchar*** unlocked,
                                                   gchar*** locked, GError** error) {
  gboolean (*search)(SecretService*, const SecretSchema*, GHashTable*, GCancellable*, gchar***, gchar***, GError**) =
      real("secret_service_search_for_dbus_paths_sync");
  return script_search(search(self, schema, attributes, cancellable, unlocked, locked, error), unlocked, locked, error);
}

gchar* secret_service_read_alias_dbus_path_finish(SecretService* self, GAsyncResult* result, GError** error) {
  gchar* (*finish)(SecretService*, GAsyncResult*, GError**) = real("secret_service_read_alias_dbus_path_finish");
  gchar* path = finish(self, result, error);
  if (!scripted("KAVRI_SCRIPT_ALIAS", "none")) return path;
  g_free(path);
  return NULL;
}

// The made-up prompt of a collection's creation, and the subscription to its Completed signal.
static const char kScriptedPrompt[] = "/org/freedesktop/secrets/prompt/kavri_scripted";
static const char kSessionCollection[] = "/org/freedesktop/secrets/collection/session";
static const guint kPromptSubscription = 0x7ffffff0;
static GDBusSignalCallback prompt_callback;
static gpointer prompt_data;
static GDestroyNotify prompt_data_free;

static gboolean complete_prompt(gpointer unused) {
  (void)unused;
  GVariant* result;
  if (scripted("KAVRI_SCRIPT_CREATE", "prompt-paths")) {
    const gchar* paths[] = {kSessionCollection, NULL};
    result = g_variant_new_objv(paths, 1);
  } else if (scripted("KAVRI_SCRIPT_CREATE", "prompt-path")) {
    result = g_variant_new_object_path(kSessionCollection);
  } else {
    result = g_variant_new_objv(NULL, 0);
  }
  GVariant* parameters =
      g_variant_ref_sink(g_variant_new("(bv)", scripted("KAVRI_SCRIPT_CREATE", "dismissed"), result));
  if (prompt_callback != NULL) {
    prompt_callback(NULL, "org.freedesktop.secrets", kScriptedPrompt, "org.freedesktop.Secret.Prompt", "Completed",
                    parameters, prompt_data);
  }
  g_variant_unref(parameters);
  return G_SOURCE_REMOVE;
}

guint g_dbus_connection_signal_subscribe(GDBusConnection* connection, const gchar* sender, const gchar* interface_name,
                                         const gchar* member, const gchar* object_path, const gchar* arg0,
                                         GDBusSignalFlags flags, GDBusSignalCallback callback, gpointer user_data,
                                         GDestroyNotify user_data_free_func) {
  guint (*subscribe)(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GDBusSignalFlags, GDBusSignalCallback, gpointer, GDestroyNotify) =
      real("g_dbus_connection_signal_subscribe");
  if (object_path == NULL || strcmp(object_path, kScriptedPrompt) != 0) {
    return subscribe(connection, sender, interface_name, member, object_path, arg0, flags, callback, user_data,
                     user_data_free_func);
  }
  prompt_callback = callback;
  prompt_data = user_data;
  prompt_data_free = user_data_free_func;
  return kPromptSubscription;
}

void g_dbus_connection_signal_unsubscribe(GDBusConnection* connection, guint subscription_id) {
  void (*unsubscribe)(GDBusConnection*, guint) = real("g_dbus_connection_signal_unsubscribe");
  if (subscription_id != kPromptSubscription) {
    unsubscribe(connection, subscription_id);
    return;
  }
  if (prompt_data_free != NULL) prompt_data_free(prompt_data);
  prompt_callback = NULL;
  prompt_data = NULL;
  prompt_data_free = NULL;
}

GVariant* g_dbus_connection_call_sync(GDBusConnection* connection, const gchar* bus_name, const gchar* object_path,
                                      const gchar* interface_name, const gchar* method_name, GVariant* parameters,
                                      const GVariantType* reply_type, GDBusCallFlags flags, gint timeout_msec,
                                      GCancellable* cancellable, GError** error) {
  GVariant* (*call)(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                    const GVariantType*, GDBusCallFlags, gint, GCancellable*, GError**) =
      real("g_dbus_connection_call_sync");
  if (strcmp(method_name, "Get") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
    const gchar* property = NULL;
    g_variant_get(parameters, "(&s&s)", NULL, &property);
    if (strcmp(property, "Locked") == 0 && collections_locked()) {
      g_variant_unref(g_variant_ref_sink(parameters));
      return g_variant_new("(v)", g_variant_new_boolean(TRUE));
    }
    if (strcmp(property, "Collections") == 0 && g_getenv("KAVRI_SCRIPT_UNLISTED") != NULL) {
      g_variant_unref(g_variant_ref_sink(parameters));
      return g_variant_new("(v)", g_variant_new_objv(NULL, 0));
    }
  }
  if (strcmp(method_name, "CreateCollection") == 0 && g_getenv("KAVRI_SCRIPT_CREATE") != NULL) {
    g_variant_unref(g_variant_ref_sink(parameters));
    if (scripted("KAVRI_SCRIPT_CREATE", "at-once")) return g_variant_new("(oo)", kSessionCollection, "/");
    return g_variant_new("(oo)", "/", kScriptedPrompt);
  }
  if (strcmp(method_name, "Prompt") == 0 && strcmp(object_path, kScriptedPrompt) == 0) {
    g_variant_unref(g_variant_ref_sink(parameters));
    // The prompt completes once the caller's context runs again, as a signal would arrive.
    GSource* later = g_idle_source_new();
    g_source_set_callback(later, complete_prompt, NULL, NULL);
    g_source_attach(later, g_main_context_get_thread_default());
    g_source_unref(later);
    return g_variant_new("()");
  }
  return call(connection, bus_name, object_path, interface_name, method_name, parameters, reply_type, flags,
              timeout_msec, cancellable, error);
}

gint secret_service_unlock_dbus_paths_sync(SecretService* self, const gchar** paths, GCancellable* cancellable,
                                           gchar*** unlocked, GError** error) {
  gint (*unlock)(SecretService*, const gchar**, GCancellable*, gchar***, GError**) =
      real("secret_service_unlock_dbus_paths_sync");
  if (scripted("KAVRI_SCRIPT_LOCKED", "always")) return 0;
  g_strlcpy(unlocked_case, current_case(), sizeof unlocked_case);
  return unlock(self, paths, cancellable, unlocked, error);
}

gint secret_service_unlock_sync(SecretService* service, GList* objects, GCancellable* cancellable, GList** unlocked,
                                GError** error) {
  gint (*unlock)(SecretService*, GList*, GCancellable*, GList**, GError**) = real("secret_service_unlock_sync");
  if (scripted("KAVRI_SCRIPT_UNLOCK", "refuse")) return 0;
  if (scripted("KAVRI_SCRIPT_UNLOCK", "timeout")) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, KAVRI_SCRIPTED_TIMEOUT_MESSAGE);
    return -1;
  }
  return unlock(service, objects, cancellable, unlocked, error);
}

gboolean secret_service_store_sync(SecretService* service, const SecretSchema* schema, GHashTable* attributes,
                                   const gchar* collection, const gchar* label, SecretValue* value,
                                   GCancellable* cancellable, GError** error) {
  gboolean (*store)(SecretService*, const SecretSchema*, GHashTable*, const gchar*, const gchar*, SecretValue*,
                    GCancellable*, GError**) = real("secret_service_store_sync");
  if (scripted("KAVRI_SCRIPT_STORE", "missing-login")) {
    g_set_error_literal(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT,
                        "Object does not exist at path \u201c/org/freedesktop/secrets/collection/login\u201d");
    return FALSE;
  }
  if (scripted("KAVRI_SCRIPT_STORE", "dropped") ||
      (scripted("KAVRI_SCRIPT_STORE", "dropped-while-locked") && collections_locked())) {
    return TRUE;
  }
  return store(service, schema, attributes, collection, label, value, cancellable, error);
}
