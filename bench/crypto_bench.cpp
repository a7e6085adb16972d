// AES-256-GCM over a state-sized buffer through each library the helper can
// use: libcrypto (OpenSSL's EVP) and libgcrypt. The faster is the floor for
// sealing and unsealing a large state.
#include <benchmark/benchmark.h>
#include <gcrypt.h>
#include <openssl/evp.h>

#include <vector>

namespace {

struct Buffers {
  explicit Buffers(std::size_t size) : data(size, 'x') {}
  std::vector<unsigned char> key = std::vector<unsigned char>(32, 7), nonce = std::vector<unsigned char>(12, 9),
                             tag = std::vector<unsigned char>(16), data;
};

// In place, as the helper seals.
void Seal_OpenSSL(benchmark::State& state) {
  Buffers b(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, b.key.data(), b.nonce.data());
    EVP_EncryptUpdate(ctx, b.data.data(), &n, b.data.data(), static_cast<int>(b.data.size()));
    EVP_EncryptFinal_ex(ctx, b.data.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, b.tag.data());
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(b.tag.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.data.size()));
}

void Seal_Libgcrypt(benchmark::State& state) {
  gcry_check_version(nullptr);
  Buffers b(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    gcry_cipher_hd_t h = nullptr;
    gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0);
    gcry_cipher_setkey(h, b.key.data(), b.key.size());
    gcry_cipher_setiv(h, b.nonce.data(), b.nonce.size());
    gcry_cipher_encrypt(h, b.data.data(), b.data.size(), nullptr, 0);
    gcry_cipher_gettag(h, b.tag.data(), b.tag.size());
    gcry_cipher_close(h);
    benchmark::DoNotOptimize(b.tag.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.data.size()));
}

}  // namespace

BENCHMARK(Seal_OpenSSL)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(Seal_Libgcrypt)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
