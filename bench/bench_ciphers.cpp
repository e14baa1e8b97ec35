// Throughput of the table ciphers on 8 KiB buffers (a typical page): AES and
// Blowfish in CBC, MD5, and the fast cipher. The OpenSSL rows run the same
// work on the same buffers as a reference; OpenSSL uses the processor's AES
// instructions where present, the engine's AES is table-driven.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "foundation/QlbCipher.h"
#include "foundation/QlbCrypt.h"

namespace {

// Measures bytes per second for ciphers and digests, with the engine's classes and OpenSSL driven
// by separate loops over equally seeded data. Key, buffer and context setup comes before the timed
// loop, so an iteration covers only the work on the data and the restart of the chaining or digest
// state. The CBC loops are shared: thin wrappers choose the cipher and the direction. UnitsRow
// does the same for calls that take several buffers at once, and counts the bytes of all of them.
constexpr size_t kBufferSize = 8192;

// The same seed and size always give the same bytes, which is how separate benchmarks get
// identical keys and data without sharing any. Each byte is the low eight bits of one generator
// draw.
std::vector<uint8_t> RandomBuffer(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Works in place, so each iteration takes the previous one's output as its input. That is fine for
// decryption too: without padding, any whole number of blocks can be decrypted. 8192 bytes make
// 512 AES blocks of 16 bytes or 1024 Blowfish blocks of 8.
template <typename Cipher>
void QlbCbc(benchmark::State& state, bool encrypt) {
  const auto key = RandomBuffer(16, 1);
  auto buffer = RandomBuffer(kBufferSize, 2);
  Cipher cipher;
  // The length is given in bits: 128 for the 16 key bytes.
  cipher.Init(key.data(), 128);
  for (auto _ : state) {
    cipher.Reset();
    if (encrypt) {
      cipher.EncryptCBC(buffer.data(), buffer.data(), buffer.size());
    } else {
      cipher.DecryptCBC(buffer.data(), buffer.data(), buffer.size());
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}

// Blowfish lives in OpenSSL's legacy provider; both stay loaded for the run.
void LoadProviders() {
  // Loading any provider explicitly stops OpenSSL from loading the default one by itself, so AES
  // and MD5 need this line once legacy is loaded. The static locals make each load happen once per
  // process.
  static OSSL_PROVIDER* const kDefault = OSSL_PROVIDER_load(nullptr, "default");
  static OSSL_PROVIDER* const kLegacy = OSSL_PROVIDER_load(nullptr, "legacy");
  (void)kDefault;
  (void)kLegacy;
}

void OpenSslCbc(benchmark::State& state, const char* name, bool encrypt) {
  LoadProviders();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr) {
    // Nothing but the failed fetch has happened yet, so returning here leaves nothing to free.
    state.SkipWithError("cipher not available in OpenSSL");
    return;
  }
  // Seeds 1 and 2 are those of QlbCbc, so both sides start from the same key and data. Here the
  // output goes to a separate buffer and the input stays unchanged between iterations.
  const auto key = RandomBuffer(16, 1);
  const auto iv = RandomBuffer(16, 3);
  auto buffer = RandomBuffer(kBufferSize, 2);
  std::vector<uint8_t> out(kBufferSize + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The cipher is set first without a key, because the key length has to be fixed before the key
  // is handed over; Blowfish accepts several lengths.
  EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr);
  EVP_CIPHER_CTX_set_key_length(ctx, 16);
  // A direction of -1 keeps the one chosen in the first call.
  EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.data(), -1, nullptr);
  // With padding on, decryption would hold back the last block until a final call. With it off,
  // the update alone puts out all 8192 bytes, a whole number of blocks for both ciphers.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int written = 0;
    // Passing no key keeps the existing key schedule, so only the chaining state is restarted.
    EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv.data(), -1, nullptr);  // back to the IV
    EVP_CipherUpdate(ctx, out.data(), &written, buffer.data(), static_cast<int>(buffer.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}

// BENCHMARK registers functions that take only the state, so these wrappers bind the cipher and
// the direction.
void BM_AesCbcEncrypt_Qlb(benchmark::State& s) { QlbCbc<qlb::TQlbRijndael>(s, true); }
void BM_AesCbcEncrypt_OpenSsl(benchmark::State& s) { OpenSslCbc(s, "AES-128-CBC", true); }
void BM_AesCbcDecrypt_Qlb(benchmark::State& s) { QlbCbc<qlb::TQlbRijndael>(s, false); }
void BM_AesCbcDecrypt_OpenSsl(benchmark::State& s) { OpenSslCbc(s, "AES-128-CBC", false); }
void BM_BlowfishCbcEncrypt_Qlb(benchmark::State& s) { QlbCbc<qlb::TQlbBlowfish>(s, true); }
void BM_BlowfishCbcEncrypt_OpenSsl(benchmark::State& s) { OpenSslCbc(s, "BF-CBC", true); }
void BM_BlowfishCbcDecrypt_Qlb(benchmark::State& s) { QlbCbc<qlb::TQlbBlowfish>(s, false); }
void BM_BlowfishCbcDecrypt_OpenSsl(benchmark::State& s) { OpenSslCbc(s, "BF-CBC", false); }

BENCHMARK(BM_AesCbcEncrypt_Qlb);
BENCHMARK(BM_AesCbcEncrypt_OpenSsl);
BENCHMARK(BM_AesCbcDecrypt_Qlb);
BENCHMARK(BM_AesCbcDecrypt_OpenSsl);
BENCHMARK(BM_BlowfishCbcEncrypt_Qlb);
BENCHMARK(BM_BlowfishCbcEncrypt_OpenSsl);
BENCHMARK(BM_BlowfishCbcDecrypt_Qlb);
BENCHMARK(BM_BlowfishCbcDecrypt_OpenSsl);

void BM_Md5_Qlb(benchmark::State& state) {
  const auto buffer = RandomBuffer(kBufferSize, 4);
  uint8_t digest[16];
  qlb::TQlbMD5 md5;
  for (auto _ : state) {
    // The object is reused, so each digest needs its own Init.
    md5.Init();
    md5.Update(buffer.data(), buffer.size());
    md5.Final(digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}
BENCHMARK(BM_Md5_Qlb);

void BM_Md5_OpenSsl(benchmark::State& state) {
  const auto buffer = RandomBuffer(kBufferSize, 4);
  uint8_t digest[16];
  unsigned int len = 0;
  for (auto _ : state) {
    // One call does the work of init, update and final, including setting up a digest context.
    EVP_Digest(buffer.data(), buffer.size(), digest, &len, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}
BENCHMARK(BM_Md5_OpenSsl);

void BM_FastEncipher_Qlb(benchmark::State& state) {
  auto buffer = RandomBuffer(kBufferSize, 5);
  for (auto _ : state) {
    // Enciphers in place, so the data changes from one iteration to the next while its length
    // stays the same.
    qlb::FastEncipher(buffer.data(), buffer.size(), 0x12345678);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}
BENCHMARK(BM_FastEncipher_Qlb);

// Several buffers at once, as the page cache hands a run of nodes or blocks
// to the table cipher (state.range(0) buffers of 8 KiB).
template <typename Encipher>
void UnitsRow(benchmark::State& state, Encipher&& encipher) {
  const auto count = static_cast<size_t>(state.range(0));
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<uint8_t*> units;
  for (size_t i = 0; i < count; ++i) buffers.push_back(RandomBuffer(kBufferSize, static_cast<uint32_t>(10 + i)));
  // The units are borrowed pointers into buffers, which must not be resized or destroyed while
  // they are in use.
  for (auto& b : buffers) units.push_back(b.data());
  for (auto _ : state) {
    encipher(std::span<uint8_t* const>(units), kBufferSize);
    benchmark::DoNotOptimize(units.front());
  }
  // Counts all the buffers: with an argument of 4, one iteration is 4 * 8192 = 32768 bytes, so the
  // rates compare directly with the single-buffer rows.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * kBufferSize));
}

void BM_FastEncipherUnits_Qlb(benchmark::State& state) {
  UnitsRow(state, [](std::span<uint8_t* const> u, size_t size) { qlb::FastEncipherUnits(u, size, 0x12345678); });
}
// A one-record write hands over a few index nodes: two to four is the
// common case.
BENCHMARK(BM_FastEncipherUnits_Qlb)->Arg(2)->Arg(3)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Arg(64);

void BM_BlowfishCbcEncryptUnits_Qlb(benchmark::State& state) {
  // Constructed before the timed loop, so its setup is not part of the result.
  qlb::TQlbBlowfishEncryption blowfish(u"bench");
  UnitsRow(state, [&](std::span<uint8_t* const> u, size_t size) { blowfish.EncryptUnits(u, size); });
}
BENCHMARK(BM_BlowfishCbcEncryptUnits_Qlb)->Arg(4)->Arg(8)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
