// AES-256-GCM through OpenSSL over a state-sized buffer: the floor for sealing
// and unsealing a large state.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

void Seal_OpenSSL(benchmark::State& state) {
  std::vector<unsigned char> key(32, 7), nonce(12, 9), tag(16);
  std::vector<unsigned char> plain(static_cast<std::size_t>(state.range(0)), 'x'), sealed(plain.size());
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(ctx, sealed.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, sealed.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(tag.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}

}  // namespace

BENCHMARK(Seal_OpenSSL)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
