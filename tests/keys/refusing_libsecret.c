// Loaded by the Secret Service client in place of libsecret: the symbol look-up
// finds this deletion first and every other call in libsecret behind it.
#include <libsecret/secret.h>

#include "refusing_libsecret.h"

gboolean secret_service_delete_item_dbus_path_sync(SecretService* service, const gchar* item_path,
                                                   GCancellable* cancellable, GError** error) {
  (void)service;
  (void)item_path;
  (void)cancellable;
  g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, KAVRI_REFUSED_REMOVAL_MESSAGE);
  return FALSE;
}
