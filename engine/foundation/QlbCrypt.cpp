#include "foundation/QlbCrypt.h"

#include <algorithm>
#include <bit>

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

#if defined(__SSE2__)
// Eight buffers side by side, one 16-bit lane each: one buffer's chain is
// serial, but eight chains fill the vector unit. Same steps as FastStep.
// Two or four groups of eight run interleaved where there are that many
// buffers: each step waits on the one before, and the other groups fill
// that wait.
constexpr size_t kFastLanes = 8;

struct FastLaneConstants {
  __m128i AddLow, AddHigh, Mask1, Mask2;
  explicit FastLaneConstants(const TQlbFastCipherSet& set)
      : AddLow(_mm_set1_epi16(static_cast<int16_t>(set.Addend & 0xFFFF))),
        AddHigh(_mm_set1_epi16(static_cast<int16_t>(set.Addend >> 16))),
        Mask1(_mm_set1_epi16(static_cast<int16_t>(set.Mask1))),
        Mask2(_mm_set1_epi16(static_cast<int16_t>(set.Mask2))) {}
};

template <bool kDecipher>
inline __m128i FastStepLanes(__m128i& a, __m128i& b, __m128i d, const FastLaneConstants& c) {
  const __m128i top = _mm_set1_epi16(static_cast<int16_t>(0x8000));
  const __m128i lowByte = _mm_set1_epi16(0x00FF);
  const __m128i one = _mm_set1_epi16(1);
  // A:B + addend: B's carry (B + low < B, unsigned) goes into A.
  const __m128i sumB = _mm_add_epi16(b, c.AddLow);
  const __m128i carry = _mm_cmpgt_epi16(_mm_xor_si128(b, top), _mm_xor_si128(sumB, top));
  const __m128i sumA = _mm_sub_epi16(_mm_add_epi16(a, c.AddHigh), carry);
  a = _mm_or_si128(_mm_slli_epi16(sumA, 1), _mm_and_si128(sumB, one));
  b = _mm_or_si128(_mm_srli_epi16(sumB, 1), _mm_and_si128(sumA, top));
  __m128i parity = _mm_xor_si128(a, _mm_srli_epi16(a, 4));
  parity = _mm_xor_si128(parity, _mm_srli_epi16(parity, 2));
  parity = _mm_xor_si128(parity, _mm_srli_epi16(parity, 1));
  const __m128i even = _mm_cmpeq_epi16(_mm_and_si128(parity, one), _mm_setzero_si128());
  const __m128i a1 = _mm_xor_si128(a, c.Mask1);
  const __m128i b1 = _mm_xor_si128(b, c.Mask2);
  const __m128i a2 = _mm_or_si128(_mm_slli_epi16(b1, 8), _mm_and_si128(a1, lowByte));
  __m128i b2 = _mm_or_si128(_mm_andnot_si128(lowByte, b1), _mm_srli_epi16(a1, 8));
  b2 = _mm_or_si128(_mm_srli_epi16(b2, 1), _mm_slli_epi16(b2, 15));
  a = _mm_or_si128(_mm_and_si128(even, a2), _mm_andnot_si128(even, a));
  b = _mm_or_si128(_mm_and_si128(even, b2), _mm_andnot_si128(even, b));
  const __m128i key8 = _mm_srli_epi16(b, 8);
  if constexpr (kDecipher) {
    a = _mm_xor_si128(a, d);
    d = _mm_and_si128(_mm_sub_epi16(d, key8), lowByte);
  } else {
    d = _mm_and_si128(_mm_add_epi16(d, key8), lowByte);
    a = _mm_xor_si128(a, d);
  }
  b = _mm_xor_si128(b, _mm_slli_epi16(a, 8));
  return d;
}

// Sixteen bytes of eight buffers into sixteen vectors, vector p holding
// byte p of each buffer in its 16-bit lanes, and back.
inline void LoadColumns(uint8_t* const* units, size_t at, __m128i* column) {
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

inline void StoreColumns(const __m128i* column, uint8_t* const* units, size_t at) {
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

template <bool kDecipher, int kGroups>
void FastPassLanes(uint8_t* const* units, size_t count, bool backwards, uint32_t key,
                   const TQlbFastCipherSet& set) {
  const FastLaneConstants c(set);
  __m128i a[kGroups], b[kGroups];
  for (int g = 0; g < kGroups; ++g) {
    a[g] = _mm_set1_epi16(static_cast<int16_t>(key & 0xFFFF));
    b[g] = _mm_set1_epi16(static_cast<int16_t>(key >> 16));
  }
  // Whole sixteen-byte columns where they fit; single bytes for the rest,
  // which runs first when the pass runs backwards.
  const size_t columns = count / 16 * 16;
  auto single = [&](size_t at) {
    // Every lane reads before any writes: a buffer may sit in two lanes.
    alignas(16) uint16_t bytes[kGroups][kFastLanes];
    for (size_t i = 0; i < kGroups * kFastLanes; ++i) bytes[i / kFastLanes][i % kFastLanes] = units[i][at];
    for (int g = 0; g < kGroups; ++g) {
      auto* lanes = reinterpret_cast<__m128i*>(bytes[g]);
      _mm_store_si128(lanes, FastStepLanes<kDecipher>(a[g], b[g], _mm_load_si128(lanes), c));
    }
    for (size_t i = 0; i < kGroups * kFastLanes; ++i) units[i][at] = static_cast<uint8_t>(bytes[i / kFastLanes][i % kFastLanes]);
  };
  auto block = [&](size_t at) {
    __m128i column[kGroups][16];
    for (int g = 0; g < kGroups; ++g) LoadColumns(units + g * kFastLanes, at, column[g]);
    for (int n = 0; n < 16; ++n) {
      const int p = backwards ? 15 - n : n;
      for (int g = 0; g < kGroups; ++g) column[g][p] = FastStepLanes<kDecipher>(a[g], b[g], column[g][p], c);
    }
    for (int g = 0; g < kGroups; ++g) StoreColumns(column[g], units + g * kFastLanes, at);
  };
  if (backwards) {
    for (size_t n = count; n-- > columns;) single(n);
    for (size_t at = columns; at > 0; at -= 16) block(at - 16);
  } else {
    for (size_t at = 0; at < columns; at += 16) block(at);
    for (size_t n = columns; n < count; ++n) single(n);
  }
}

template <bool kDecipher>
void FastRunUnits(std::span<uint8_t* const> units, size_t size, uint32_t key) {
  size_t done = 0;
  while (units.size() - done > 1) {
    // A short group repeats its first buffer in the spare lanes: a repeated
    // lane reads the same byte and writes the same result. Lanes read a
    // column before any lane writes it back, so repeats agree.
    const size_t left = units.size() - done;
    const int groups = left > 2 * kFastLanes ? 4 : left > kFastLanes + kFastLanes / 2 ? 2 : 1;
    const size_t lanes = static_cast<size_t>(groups) * kFastLanes;
    uint8_t* group[4 * kFastLanes];
    for (size_t i = 0; i < lanes; ++i) group[i] = units[done + (i < left ? i : 0)];
    const int first = kDecipher ? 2 : 0;
    const int step = kDecipher ? -1 : 1;
    for (int i = 0, pass = first; i < 3; ++i, pass += step) {
      if (groups == 4) {
        FastPassLanes<kDecipher, 4>(group, size, pass == 1, key, kFastCipherSets[pass]);
      } else if (groups == 2) {
        FastPassLanes<kDecipher, 2>(group, size, pass == 1, key, kFastCipherSets[pass]);
      } else {
        FastPassLanes<kDecipher, 1>(group, size, pass == 1, key, kFastCipherSets[pass]);
      }
    }
    done += std::min(lanes, units.size() - done);
  }
  if (done < units.size()) FastRun<kDecipher>(units[done], size, key);
}
#else
template <bool kDecipher>
void FastRunUnits(std::span<uint8_t* const> units, size_t size, uint32_t key) {
  for (uint8_t* unit : units) FastRun<kDecipher>(unit, size, key);
}
#endif

}  // namespace

void FastEncipher(void* buffer, size_t count, uint32_t key) {
  FastRun<false>(static_cast<uint8_t*>(buffer), count, key);
}

void FastDecipher(void* buffer, size_t count, uint32_t key) {
  FastRun<true>(static_cast<uint8_t*>(buffer), count, key);
}

void FastEncipherUnits(std::span<uint8_t* const> units, size_t size, uint32_t key) {
  if (size > 0) FastRunUnits<false>(units, size, key);
}

void FastDecipherUnits(std::span<uint8_t* const> units, size_t size, uint32_t key) {
  if (size > 0) FastRunUnits<true>(units, size, key);
}

void TQlbEncryption::EncryptUnits(std::span<uint8_t* const> units, size_t size) {
  for (uint8_t* unit : units) Encrypt(unit, size);
}

void TQlbEncryption::DecryptUnits(std::span<uint8_t* const> units, size_t size) {
  for (uint8_t* unit : units) Decrypt(unit, size);
}

void TQlbFastEncryption::EncryptUnits(std::span<uint8_t* const> units, size_t size) {
  FastEncipherUnits(units, size, Key);
}

void TQlbFastEncryption::DecryptUnits(std::span<uint8_t* const> units, size_t size) {
  FastDecipherUnits(units, size, Key);
}

TQlbFastEncryption::~TQlbFastEncryption() { WipeMemory(&Key, sizeof Key); }

void TQlbFastEncryption::Encrypt(void* buffer, size_t count) { FastEncipher(buffer, count, Key); }

void TQlbFastEncryption::Decrypt(void* buffer, size_t count) { FastDecipher(buffer, count, Key); }

TQlbCipherEncryption::TQlbCipherEncryption(std::unique_ptr<TQlbBlockCipher> cipher,
                                           const TQlbPasswordDigest& key)
    : Cipher(std::move(cipher)), key_(key) {
  Cipher->CipherMode = cmCBC;
  Cipher->Init(key_.data(), 128);
}

TQlbCipherEncryption::~TQlbCipherEncryption() { WipeMemory(key_.data(), key_.size()); }

void TQlbCipherEncryption::Encrypt(void* buffer, size_t count) {
  Cipher->Reset();
  Cipher->Encrypt(buffer, buffer, count);
}

void TQlbCipherEncryption::EncryptUnits(std::span<uint8_t* const> units, size_t size) {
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
