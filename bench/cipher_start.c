/* cipher_start [libsecret] [libcrypto|libgcrypt]: opens the libraries named, in
 * that order, and seals 1 KB with AES-256-GCM through the cipher library's
 * first set-up, as a helper process does once; for hyperfine, beside the same
 * program with fewer libraries. "libsecret" first shows what the cipher costs
 * in a process whose credential-store client is already loaded (with libgcrypt
 * among its dependencies), as in a keyed request on Linux. */
#include <dlfcn.h>
#include <gcrypt.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

static unsigned char key[32], nonce[12], tag[16], data[1024];

static void* open_library(const char* name) {
  void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) fprintf(stderr, "%s\n", dlerror());
  return library;
}

/* dlsym's object pointer is copied into the function pointer (ISO C has no cast between them). */
#define BIND(library, name)                    \
  __typeof__(&name) p_##name = NULL;           \
  do {                                         \
    void* symbol = dlsym(library, #name);      \
    memcpy(&p_##name, &symbol, sizeof symbol); \
  } while (0)

static int seal_libcrypto(void) {
  void* library = open_library(LIBCRYPTO_NAME);
  if (library == NULL) return 1;
  BIND(library, EVP_CIPHER_CTX_new);
  BIND(library, EVP_CIPHER_CTX_free);
  BIND(library, EVP_CIPHER_CTX_ctrl);
  BIND(library, EVP_aes_256_gcm);
  BIND(library, EVP_EncryptInit_ex);
  BIND(library, EVP_EncryptUpdate);
  BIND(library, EVP_EncryptFinal_ex);
  EVP_CIPHER_CTX* ctx = p_EVP_CIPHER_CTX_new();
  int n = 0;
  int ok = p_EVP_EncryptInit_ex(ctx, p_EVP_aes_256_gcm(), NULL, key, nonce) == 1 &&
           p_EVP_EncryptUpdate(ctx, data, &n, data, (int)sizeof data) == 1 &&
           p_EVP_EncryptFinal_ex(ctx, data + n, &n) == 1 &&
           p_EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  p_EVP_CIPHER_CTX_free(ctx);
  return ok ? 0 : 1;
}

static int seal_libgcrypt(void) {
  void* library = open_library(LIBGCRYPT_NAME);
  if (library == NULL) return 1;
  BIND(library, gcry_check_version);
  BIND(library, gcry_cipher_open);
  BIND(library, gcry_cipher_close);
  BIND(library, gcry_cipher_setkey);
  BIND(library, gcry_cipher_setiv);
  BIND(library, gcry_cipher_encrypt);
  BIND(library, gcry_cipher_gettag);
  if (p_gcry_check_version("1.6.0") == NULL) return 1;
  gcry_cipher_hd_t h = NULL;
  int ok = p_gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0) == 0 &&
           p_gcry_cipher_setkey(h, key, sizeof key) == 0 && p_gcry_cipher_setiv(h, nonce, sizeof nonce) == 0 &&
           p_gcry_cipher_encrypt(h, data, sizeof data, NULL, 0) == 0 && p_gcry_cipher_gettag(h, tag, sizeof tag) == 0;
  p_gcry_cipher_close(h);
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    int failed = strcmp(argv[i], "libsecret") == 0   ? open_library("libsecret-1.so.0") == NULL
                 : strcmp(argv[i], "libcrypto") == 0 ? seal_libcrypto()
                 : strcmp(argv[i], "libgcrypt") == 0 ? seal_libgcrypt()
                                                     : 2;
    if (failed) return failed;
  }
  return 0;
}
