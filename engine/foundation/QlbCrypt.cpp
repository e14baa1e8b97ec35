#include "foundation/QlbCrypt.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <typeinfo>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qlb {
namespace {

// The fast cipher's registers A and B, each 16 bits, held in wider words.
struct FastRegisters {
  uint32_t A;
  uint32_t B;
};

// One byte of one pass. The registers are fed the enciphered byte in both
// directions, so deciphering replays the register sequence of enciphering.
// Branch-free: the parity test is data-dependent and mispredicts half the time.
template <bool kDecipher>
inline void FastStep(FastRegisters& r, uint8_t& d, const TQlbFastCipherSet& set) {
  // A:B as one 32-bit number, plus the addend.
  const uint32_t sum = ((r.A << 16) | r.B) + set.Addend;
  // Shift A:B left through B's top; B's low bit enters A's low bit (A's low
  // bit is 0 after the shift, so adding it never carries).
  uint32_t a = ((sum >> 15) & 0xFFFE) | (sum & 1);
  uint32_t b = ((sum & 0xFFFF) >> 1) | ((sum >> 16) & 0x8000);
  // Even parity of A's low byte: masks, A's high byte swapped with B's low
  // byte, B rotated right by one.
  const uint32_t even = static_cast<uint32_t>(std::popcount(a & 0xFF) & 1) - 1u;
  const uint32_t a1 = a ^ set.Mask1;
  const uint32_t b1 = b ^ set.Mask2;
  const uint32_t a2 = ((b1 & 0xFF) << 8) | (a1 & 0xFF);
  const uint32_t swapped = (b1 & 0xFF00) | (a1 >> 8);
  const uint32_t b2 = ((swapped >> 1) | (swapped << 15)) & 0xFFFF;
  a = (a2 & even) | (a & ~even);
  b = (b2 & even) | (b & ~even);
  if constexpr (kDecipher) {
    a ^= d;
    d = static_cast<uint8_t>(d - (b >> 8));
  } else {
    d = static_cast<uint8_t>(d + (b >> 8));
    a ^= d;
  }
  r.A = a;
  r.B = b ^ ((a & 0xFF) << 8);
}

template <bool kDecipher>
void FastPass(uint8_t* data, size_t count, bool backwards, uint32_t key, const TQlbFastCipherSet& set) {
  // A copy, so that writes through `data` cannot make the compiler reload it.
  const TQlbFastCipherSet local = set;
  FastRegisters r{key & 0xFFFF, key >> 16};
  if (backwards) {
    for (size_t n = count; n-- > 0;) FastStep<kDecipher>(r, data[n], local);
  } else {
    for (size_t n = 0; n < count; ++n) FastStep<kDecipher>(r, data[n], local);
  }
}

template <bool kDecipher>
void FastRun(uint8_t* data, size_t count, uint32_t key) {
  // Deciphering runs the passes in reverse order, each with its own set.
  const int first = kDecipher ? 2 : 0;
  const int step = kDecipher ? -1 : 1;
  for (int i = 0, pass = first; i < 3; ++i, pass += step) {
    FastPass<kDecipher>(data, count, pass == 1, key, kFastCipherSets[pass]);
  }
}

// Two or three buffers side by side in general registers: each chain waits
// on its own step before, so the chains interleaved take little more than
// one, and less than one vector of lanes, whose step is longer.
template <bool kDecipher, size_t kChains>
void FastRunChains(uint8_t* const* units, size_t count, uint32_t key) {
  const int first = kDecipher ? 2 : 0;
  const int step = kDecipher ? -1 : 1;
  for (int i = 0, pass = first; i < 3; ++i, pass += step) {
    const TQlbFastCipherSet set = kFastCipherSets[pass];
    FastRegisters r[kChains];
    uint8_t* u[kChains];
    for (size_t k = 0; k < kChains; ++k) {
      r[k] = FastRegisters{key & 0xFFFF, key >> 16};
      u[k] = units[k];
    }
    if (pass == 1) {
      for (size_t n = count; n-- > 0;) {
#pragma GCC unroll 4
        for (size_t k = 0; k < kChains; ++k) FastStep<kDecipher>(r[k], u[k][n], set);
      }
    } else {
      for (size_t n = 0; n < count; ++n) {
#pragma GCC unroll 4
        for (size_t k = 0; k < kChains; ++k) FastStep<kDecipher>(r[k], u[k][n], set);
      }
    }
  }
}

#if defined(__SSE2__)
// Eight buffers side by side, one 16-bit lane each: one buffer's chain is
// serial, but eight chains fill a 16-byte vector, sixteen a 32-byte one where
// the processor has AVX2 (chosen once at run time). Same steps as FastStep.
constexpr size_t kFastLanes = 8;

using FastVec128 = uint16_t __attribute__((vector_size(16)));
using FastVec256 = uint16_t __attribute__((vector_size(32)));

template <class V>
struct FastLaneConstants {
  V AddLow, AddHigh, Mask1, Mask2;
  explicit FastLaneConstants(const TQlbFastCipherSet& set) {
    AddLow = AddHigh = Mask1 = Mask2 = V{};
    AddLow += static_cast<uint16_t>(set.Addend & 0xFFFF);
    AddHigh += static_cast<uint16_t>(set.Addend >> 16);
    Mask1 += static_cast<uint16_t>(set.Mask1);
    Mask2 += static_cast<uint16_t>(set.Mask2);
  }
};

// FastStep on every lane. Vectors go by reference: by value, a 32-byte one
// would change the calling convention where AVX is not enabled.
template <bool kDecipher, class V>
[[gnu::always_inline]] inline void FastStepLanes(V& a, V& b, V& d, const FastLaneConstants<V>& c) {
  // A:B + addend: B's carry (B + low < B) goes into A; a true lane is all
  // ones. Compared as signed with the top bit flipped: SSE2 has no unsigned
  // compare, and without that the compiler compares lane by lane.
  using Signed = decltype(V{} < V{});
  const V sumB = b + c.AddLow;
  const V carry = reinterpret_cast<V>(reinterpret_cast<Signed>(b ^ 0x8000) > reinterpret_cast<Signed>(sumB ^ 0x8000));
  const V sumA = a + c.AddHigh - carry;
  a = (sumA << 1) | (sumB & 1);
  b = (sumB >> 1) | (sumA & 0x8000);
  V parity = a ^ (a >> 4);
  parity ^= parity >> 2;
  parity ^= parity >> 1;
  const V even = reinterpret_cast<V>((parity & 1) == 0);
  const V a1 = a ^ c.Mask1;
  const V b1 = b ^ c.Mask2;
  const V a2 = (b1 << 8) | (a1 & 0xFF);
  V b2 = (b1 & 0xFF00) | (a1 >> 8);
  b2 = (b2 >> 1) | (b2 << 15);
  a = (even & a2) | (~even & a);
  b = (even & b2) | (~even & b);
  const V key8 = b >> 8;
  if constexpr (kDecipher) {
    a ^= d;
    d = (d - key8) & 0xFF;
  } else {
    d = (d + key8) & 0xFF;
    a ^= d;
  }
  b ^= a << 8;
}

// Sixteen bytes of eight buffers into sixteen vectors, vector p holding
// byte p of each buffer in its 16-bit lanes, and back.
[[gnu::always_inline]] inline void LoadColumns(uint8_t* const* units, size_t at, __m128i* column) {
  __m128i v[8], t[8], u[8];
  for (int k = 0; k < 8; ++k) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units[k] + at));
  for (int m = 0; m < 4; ++m) {
    t[2 * m] = _mm_unpacklo_epi8(v[2 * m], v[2 * m + 1]);
    t[2 * m + 1] = _mm_unpackhi_epi8(v[2 * m], v[2 * m + 1]);
  }
  for (int h = 0; h < 2; ++h) {
    u[4 * h] = _mm_unpacklo_epi16(t[4 * h], t[4 * h + 2]);
    u[4 * h + 1] = _mm_unpackhi_epi16(t[4 * h], t[4 * h + 2]);
    u[4 * h + 2] = _mm_unpacklo_epi16(t[4 * h + 1], t[4 * h + 3]);
    u[4 * h + 3] = _mm_unpackhi_epi16(t[4 * h + 1], t[4 * h + 3]);
  }
  const __m128i zero = _mm_setzero_si128();
  for (int q = 0; q < 4; ++q) {
    const __m128i lo = _mm_unpacklo_epi32(u[q], u[q + 4]);
    const __m128i hi = _mm_unpackhi_epi32(u[q], u[q + 4]);
    column[4 * q] = _mm_unpacklo_epi8(lo, zero);
    column[4 * q + 1] = _mm_unpackhi_epi8(lo, zero);
    column[4 * q + 2] = _mm_unpacklo_epi8(hi, zero);
    column[4 * q + 3] = _mm_unpackhi_epi8(hi, zero);
  }
}

[[gnu::always_inline]] inline void StoreColumns(const __m128i* column, uint8_t* const* units, size_t at) {
  // w[j]: bytes j and j + 8 of every buffer.
  __m128i w[8], x[8], y[8], z[8];
  for (int j = 0; j < 8; ++j) w[j] = _mm_packus_epi16(column[j], column[j + 8]);
  for (int j = 0; j < 4; ++j) {  // x[hi * 4 + j]
    x[j] = _mm_unpacklo_epi8(w[2 * j], w[2 * j + 1]);
    x[4 + j] = _mm_unpackhi_epi8(w[2 * j], w[2 * j + 1]);
  }
  for (int g = 0; g < 4; ++g) {  // x[2g], x[2g + 1] -> y[g], y[4 + g]
    y[g] = _mm_unpacklo_epi16(x[2 * g], x[2 * g + 1]);
    y[4 + g] = _mm_unpackhi_epi16(x[2 * g], x[2 * g + 1]);
  }
  for (int g = 0; g < 4; ++g) {  // y[2g], y[2g + 1] -> z[2g], z[2g + 1]
    z[2 * g] = _mm_unpacklo_epi32(y[2 * g], y[2 * g + 1]);
    z[2 * g + 1] = _mm_unpackhi_epi32(y[2 * g], y[2 * g + 1]);
  }
  for (int g = 0; g < 4; ++g) {  // z[i], z[i + 2] -> buffers 2g, 2g + 1
    const int i = ((g >> 1) << 2) | (g & 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(units[2 * g] + at), _mm_unpacklo_epi64(z[i], z[i + 2]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(units[2 * g + 1] + at), _mm_unpackhi_epi64(z[i], z[i + 2]));
  }
}

// The lanes of kGroups groups of eight buffers, in vectors of V.
template <int kGroups, class V>
struct FastLanes {
  static constexpr int kPerVector = sizeof(V) / sizeof(__m128i);  // groups of eight
  static constexpr int kVectors = kGroups / kPerVector;
  static_assert(kVectors * kPerVector == kGroups);
  V A[kVectors], B[kVectors];
};

// Byte `at` of every buffer. Every lane reads before any writes: a buffer
// may sit in two lanes. (The lane helpers are inlined, so that they take the
// caller's instruction set.)
template <bool kDecipher, int kGroups, class V>
[[gnu::always_inline]] inline void FastLanesByte(FastLanes<kGroups, V>& r, const FastLaneConstants<V>& c,
                                                 uint8_t* const* units, size_t at) {
  constexpr size_t kWidth = FastLanes<kGroups, V>::kPerVector * kFastLanes;
  V bytes[FastLanes<kGroups, V>::kVectors];
  for (size_t i = 0; i < kGroups * kFastLanes; ++i) bytes[i / kWidth][i % kWidth] = units[i][at];
  for (int v = 0; v < FastLanes<kGroups, V>::kVectors; ++v) FastStepLanes<kDecipher>(r.A[v], r.B[v], bytes[v], c);
  for (size_t i = 0; i < kGroups * kFastLanes; ++i) units[i][at] = static_cast<uint8_t>(bytes[i / kWidth][i % kWidth]);
}

// Bytes `at` to `at + 15` of every buffer: each group's columns as eight
// lanes, put side by side in the wider vectors.
template <bool kDecipher, int kGroups, class V>
[[gnu::always_inline]] inline void FastLanesColumns(FastLanes<kGroups, V>& r, const FastLaneConstants<V>& c,
                                                    uint8_t* const* units, size_t at, bool backwards) {
  constexpr int kPerVector = FastLanes<kGroups, V>::kPerVector;
  __m128i group[kGroups][16];
  V column[FastLanes<kGroups, V>::kVectors][16];
  for (int g = 0; g < kGroups; ++g) {
    LoadColumns(units + g * kFastLanes, at, group[g]);
    for (int p = 0; p < 16; ++p) {
      std::memcpy(reinterpret_cast<char*>(&column[g / kPerVector][p]) + g % kPerVector * 16, &group[g][p], 16);
    }
  }
  for (int n = 0; n < 16; ++n) {
    const int p = backwards ? 15 - n : n;
    for (int v = 0; v < FastLanes<kGroups, V>::kVectors; ++v) FastStepLanes<kDecipher>(r.A[v], r.B[v], column[v][p], c);
  }
  for (int g = 0; g < kGroups; ++g) {
    for (int p = 0; p < 16; ++p) {
      std::memcpy(&group[g][p], reinterpret_cast<const char*>(&column[g / kPerVector][p]) + g % kPerVector * 16, 16);
    }
    StoreColumns(group[g], units + g * kFastLanes, at);
  }
}

template <bool kDecipher, int kGroups, class V>
[[gnu::always_inline]] inline void FastPassLanes(uint8_t* const* units, size_t count, bool backwards, uint32_t key,
                                                 const TQlbFastCipherSet& set) {
  const FastLaneConstants<V> c(set);
  FastLanes<kGroups, V> r;
  for (int v = 0; v < FastLanes<kGroups, V>::kVectors; ++v) {
    r.A[v] = r.B[v] = V{};
    r.A[v] += static_cast<uint16_t>(key & 0xFFFF);
    r.B[v] += static_cast<uint16_t>(key >> 16);
  }
  // Whole sixteen-byte columns where they fit; single bytes for the rest,
  // which runs first when the pass runs backwards.
  const size_t columns = count / 16 * 16;
  if (backwards) {
    for (size_t n = count; n-- > columns;) FastLanesByte<kDecipher>(r, c, units, n);
    for (size_t at = columns; at > 0; at -= 16) FastLanesColumns<kDecipher>(r, c, units, at - 16, true);
  } else {
    for (size_t at = 0; at < columns; at += 16) FastLanesColumns<kDecipher>(r, c, units, at, false);
    for (size_t n = columns; n < count; ++n) FastLanesByte<kDecipher>(r, c, units, n);
  }
}

template <bool kDecipher, int kGroups>
void FastPassSse2(uint8_t* const* units, size_t count, bool backwards, uint32_t key, const TQlbFastCipherSet& set) {
  FastPassLanes<kDecipher, kGroups, FastVec128>(units, count, backwards, key, set);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QLB_FAST_AVX2 1
template <bool kDecipher, int kGroups>
__attribute__((target("avx2"))) void FastPassAvx2(uint8_t* const* units, size_t count, bool backwards, uint32_t key,
                                                  const TQlbFastCipherSet& set) {
  FastPassLanes<kDecipher, kGroups, FastVec256>(units, count, backwards, key, set);
}
#else
#define QLB_FAST_AVX2 0
#endif

// Each step of a buffer's chain waits on the step before; groups of eight
// buffers side by side fill that wait. Sixteen-byte vectors take up to four
// groups (more would not fit the registers), AVX2's up to eight, two per
// vector.
template <bool kDecipher>
void FastRunUnits(std::span<uint8_t* const> units, size_t size, uint32_t key, bool wide) {
  if (units.size() == 2) return FastRunChains<kDecipher, 2>(units.data(), size, key);
  if (units.size() == 3) return FastRunChains<kDecipher, 3>(units.data(), size, key);
  static_assert(TQlbEncryption::kUnitsTogether == 8 * kFastLanes, "the writers' groups fill the widest lanes");
  size_t done = 0;
  const int mostGroups = wide ? 8 : 4;
  while (units.size() - done > 1) {
    // A short group repeats its first buffer in the spare lanes: a repeated
    // lane reads the same byte and writes the same result. Lanes read a
    // column before any lane writes it back, so repeats agree. The lanes
    // take every buffer left: one left over would run its chain alone, as
    // long as the whole group took.
    const size_t left = units.size() - done;
    int groups = 1;
    while (groups < mostGroups && left > static_cast<size_t>(groups) * kFastLanes) groups *= 2;
    const size_t lanes = static_cast<size_t>(groups) * kFastLanes;
    uint8_t* group[8 * kFastLanes];
    for (size_t i = 0; i < lanes; ++i) group[i] = units[done + (i < left ? i : 0)];
    const int first = kDecipher ? 2 : 0;
    const int step = kDecipher ? -1 : 1;
    for (int i = 0, pass = first; i < 3; ++i, pass += step) {
      const bool backwards = pass == 1;
      const TQlbFastCipherSet& set = kFastCipherSets[pass];
#if QLB_FAST_AVX2
      if (wide && groups == 8) {
        FastPassAvx2<kDecipher, 8>(group, size, backwards, key, set);
        continue;
      }
      if (wide && groups == 4) {
        FastPassAvx2<kDecipher, 4>(group, size, backwards, key, set);
        continue;
      }
#endif
      if (groups == 4) {
        FastPassSse2<kDecipher, 4>(group, size, backwards, key, set);
      } else if (groups == 2) {
        FastPassSse2<kDecipher, 2>(group, size, backwards, key, set);
      } else {
        FastPassSse2<kDecipher, 1>(group, size, backwards, key, set);
      }
    }
    done += std::min(lanes, units.size() - done);
  }
  if (done < units.size()) FastRun<kDecipher>(units[done], size, key);
}
#else
template <bool kDecipher>
void FastRunUnits(std::span<uint8_t* const> units, size_t size, uint32_t key, bool) {
  for (uint8_t* unit : units) FastRun<kDecipher>(unit, size, key);
}
#endif

bool WideLanes(bool narrowOnly) {
#if QLB_FAST_AVX2
  static const bool available = __builtin_cpu_supports("avx2");
  return available && !narrowOnly;
#else
  (void)narrowOnly;
  return false;
#endif
}

}  // namespace

void FastEncipher(void* buffer, size_t count, uint32_t key) {
  FastRun<false>(static_cast<uint8_t*>(buffer), count, key);
}

void FastDecipher(void* buffer, size_t count, uint32_t key) {
  FastRun<true>(static_cast<uint8_t*>(buffer), count, key);
}

void FastEncipherUnits(std::span<uint8_t* const> units, size_t size, uint32_t key, bool narrowOnly) {
  if (size > 0) FastRunUnits<false>(units, size, key, WideLanes(narrowOnly));
}

void FastDecipherUnits(std::span<uint8_t* const> units, size_t size, uint32_t key, bool narrowOnly) {
  if (size > 0) FastRunUnits<true>(units, size, key, WideLanes(narrowOnly));
}

bool FastCipherHasWideLanes() { return WideLanes(false); }

namespace {
std::atomic<uint64_t> enciphered{0};
void CountEnciphered(size_t bytes) { enciphered.fetch_add(bytes, std::memory_order_relaxed); }
}  // namespace

uint64_t EncipheredByteCount() { return enciphered.load(std::memory_order_relaxed); }

void TQlbEncryption::EncryptUnits(std::span<uint8_t* const> units, size_t size) {
  for (uint8_t* unit : units) Encrypt(unit, size);
}

void TQlbEncryption::DecryptUnits(std::span<uint8_t* const> units, size_t size) {
  for (uint8_t* unit : units) Decrypt(unit, size);
}

void TQlbFastEncryption::EncryptUnits(std::span<uint8_t* const> units, size_t size) {
  CountEnciphered(units.size() * size);
  FastEncipherUnits(units, size, Key);
}

void TQlbFastEncryption::DecryptUnits(std::span<uint8_t* const> units, size_t size) {
  FastDecipherUnits(units, size, Key);
}

TQlbFastEncryption::~TQlbFastEncryption() { WipeMemory(&Key, sizeof Key); }

bool TQlbFastEncryption::SameCipher(const TQlbEncryption& other) const {
  const auto* fast = dynamic_cast<const TQlbFastEncryption*>(&other);
  return fast != nullptr && fast->Key == Key;
}

void TQlbFastEncryption::Encrypt(void* buffer, size_t count) {
  CountEnciphered(count);
  FastEncipher(buffer, count, Key);
}

void TQlbFastEncryption::Decrypt(void* buffer, size_t count) { FastDecipher(buffer, count, Key); }

TQlbCipherEncryption::TQlbCipherEncryption(std::unique_ptr<TQlbBlockCipher> cipher,
                                           const TQlbPasswordDigest& key)
    : Cipher(std::move(cipher)), key_(key) {
  Cipher->CipherMode = cmCBC;
  Cipher->Init(key_.data(), 128);
}

TQlbCipherEncryption::~TQlbCipherEncryption() { WipeMemory(key_.data(), key_.size()); }

bool TQlbCipherEncryption::SameCipher(const TQlbEncryption& other) const {
  const auto* cipher = dynamic_cast<const TQlbCipherEncryption*>(&other);
  return cipher != nullptr && typeid(*cipher) == typeid(*this) && cipher->key_ == key_;
}

void TQlbCipherEncryption::Encrypt(void* buffer, size_t count) {
  CountEnciphered(count);
  Cipher->Reset();
  Cipher->Encrypt(buffer, buffer, count);
}

void TQlbCipherEncryption::EncryptUnits(std::span<uint8_t* const> units, size_t size) {
  CountEnciphered(units.size() * size);
  if (size > 0) Cipher->EncryptCBCUnits(units, size);
}

void TQlbCipherEncryption::Decrypt(void* buffer, size_t count) {
  Cipher->Reset();
  Cipher->Decrypt(buffer, buffer, count);
}

TQlbBlowfishEncryption::TQlbBlowfishEncryption(std::u16string_view password)
    : TQlbBlowfishEncryption(PasswordDigest(password)) {}

TQlbBlowfishEncryption::TQlbBlowfishEncryption(const TQlbPasswordDigest& key)
    : TQlbCipherEncryption(std::make_unique<TQlbBlowfish>(), key) {}

std::unique_ptr<TQlbEncryption> TQlbBlowfishEncryption::Clone() const {
  return std::make_unique<TQlbBlowfishEncryption>(Key());
}

TQlbRijndaelEncryption::TQlbRijndaelEncryption(std::u16string_view password)
    : TQlbRijndaelEncryption(PasswordDigest(password)) {}

TQlbRijndaelEncryption::TQlbRijndaelEncryption(const TQlbPasswordDigest& key)
    : TQlbCipherEncryption(std::make_unique<TQlbRijndael>(), key) {}

std::unique_ptr<TQlbEncryption> TQlbRijndaelEncryption::Clone() const {
  return std::make_unique<TQlbRijndaelEncryption>(Key());
}

TQlbPasswordDigest PasswordDigest(std::u16string_view password) {
  TQlbMD5 md5;
  md5.Init();
  // Little-endian bytes of the code units, a chunk at a time.
  uint8_t chunk[128];
  while (!password.empty()) {
    const size_t units = std::min(password.size(), sizeof chunk / 2);
    for (size_t i = 0; i < units; ++i) {
      chunk[2 * i] = static_cast<uint8_t>(password[i]);
      chunk[2 * i + 1] = static_cast<uint8_t>(password[i] >> 8);
    }
    md5.Update(chunk, 2 * units);
    password.remove_prefix(units);
  }
  WipeMemory(chunk, sizeof chunk);
  TQlbPasswordDigest digest;
  md5.Final(digest.data());
  return digest;
}

uint32_t PasswordChecksum(std::u16string_view password) {
  uint32_t acc = kPasswordChecksumSeed;
  for (size_t i = 0; i < password.size(); ++i) {
    const uint32_t unit = password[i];
    // Positions count from 1, so even indexes are the odd positions.
    const uint32_t value = i % 2 == 0 ? unit << 16 : unit;
    acc = std::rotr(acc + value, kPasswordChecksumRotation);
  }
  return acc;
}

void ScrambleString(std::string& text) {
  std::reverse(text.begin(), text.end());
  for (char& c : text) c = static_cast<char>(static_cast<uint8_t>(c) ^ kScrambleMask);
}

}  // namespace qlb
