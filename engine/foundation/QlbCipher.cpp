/*
 * Supplies MD5, the Rijndael (AES) and Blowfish block ciphers, their shared chaining modes and
 * Base64. A cipher's Init checks the key size, expands the key through InitKey and copies IV into
 * CV; each mode call then advances CV, so calls continue one stream until Reset or SetIV. The
 * modes are written once over CipherBlock and DecipherBlock, and both ciphers replace some CBC
 * methods with interleaved versions that must give the same bytes and the same final CV. Bytes
 * after the last whole block are xored with an encrypted CV, so output is as long as input.
 */
#include "foundation/QlbCipher.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
// Set at build time for x86 processors; whether the instructions are really used is decided at run
// time by HardwareAvailable.
#define QLB_AES_HARDWARE 1
#include <emmintrin.h>
#include <wmmintrin.h>
#else
#define QLB_AES_HARDWARE 0
#endif

namespace qlb {
namespace {

constexpr const char* kHashNotInitialized = "Hash not initialized";
constexpr const char* kInvalidKeySize = "Invalid key size";
constexpr const char* kCipherNotInitialized = "Cipher not initialized";

// Builds the word from single bytes, so neither the alignment of p nor the host's byte order
// matters. Widening to uint32_t before the shift keeps p[0] << 24 out of the sign bit of int.
inline uint32_t LoadBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// MD5 stores its words least significant byte first, unlike the two ciphers, which use the
// big-endian pair above.
inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// out := a xor b over one block, a word at a time; any of them may alias.
template <size_t kBytes>
inline void XorBlock(const uint8_t* a, const uint8_t* b, uint8_t* out) {
  // The loop moves 8 bytes at a time, so a block size that is not a multiple of 8 would run past
  // the block's end.
  static_assert(kBytes % 8 == 0);
  for (size_t i = 0; i < kBytes; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    x ^= y;
    std::memcpy(out + i, &x, 8);
  }
}

}  // namespace

void WipeMemory(void* data, size_t size, uint8_t value) {
  std::memset(data, value, size);
  // Tells the compiler the bytes are read afterwards, so the store stays.
  asm volatile("" : : "r"(data) : "memory");
}

void XorBuffer(const uint8_t* a, const uint8_t* b, uint8_t* out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = a[i] ^ b[i];
}

// Treats the bytes as one big-endian number. A byte that wraps to 0 carries into the one before
// it, so 00 FF becomes 01 00, and FF FF wraps round to 00 00.
void IncrementCounter(uint8_t* counter, size_t size) {
  // The test decrements i after comparing it, so the body sees size - 1 down to 0 and the unsigned
  // index is not used after passing 0.
  for (size_t i = size; i-- > 0;) {
    if (++counter[i] != 0) return;
  }
}

// ---------------------------------------------------------------------------
// MD5 (RFC 1321)

void TQlbHash::CheckInitialized() const {
  if (!Initialized) throw EQlbHash(kHashNotInitialized);
}

namespace {

// floor(|sin(i + 1)| * 2^32)
constexpr uint32_t kMd5Sines[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE,
    0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE,
    0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA,
    0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED,
    0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C,
    0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05,
    0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039,
    0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1,
    0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391,
};

// One row per round of sixteen steps; within a row the four shifts repeat, which is why Compress
// indexes them with i & 3.
constexpr int kMd5Shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr uint32_t kMd5Init[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};

}  // namespace

TQlbMD5::~TQlbMD5() { Wipe(); }

// Also restarts a hash that is under way. Wipe has to come first, because it clears the chaining
// words and the Initialized flag that are set after it.
void TQlbMD5::Init() {
  Wipe();
  std::memcpy(ChainingWords.data(), kMd5Init, sizeof kMd5Init);
  Initialized = true;
}

// Leaves the object unusable until the next Init: Update and Final throw while Initialized is
// false.
void TQlbMD5::Wipe() {
  WipeMemory(ChainingWords.data(), sizeof ChainingWords);
  WipeMemory(Buffer.data(), sizeof Buffer);
  LengthLow = 0;
  LengthHigh = 0;
  BufferFill = 0;
  Initialized = false;
}

// Mixes the full buffer into ChainingWords in 64 steps and empties the buffer. Update calls it
// whenever the buffer fills, and Final once or twice for the padding.
void TQlbMD5::Compress() {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(Buffer.data() + 4 * i);
  uint32_t a = ChainingWords[0], b = ChainingWords[1], c = ChainingWords[2], d = ChainingWords[3];
  // Performs one step and moves the four variables on by one role: the old b becomes c, c becomes
  // d and d becomes a. The argument f is computed from b, c and d by the caller before the roles
  // move.
  auto step = [&](uint32_t f, int i, int g, int s) {
    const uint32_t t = a + f + kMd5Sines[i] + x[g];
    a = d;
    d = c;
    c = b;
    b = b + std::rotl(t, s);
  };
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) step((b & c) | (~b & d), i, i, kMd5Shifts[0][i & 3]);
#pragma GCC unroll 16
  // Each round reads the sixteen message words in another order. Here (5 * i + 1) & 15 starts with
  // 81 & 15 = 1 and goes on with 6 and 11.
  for (int i = 16; i < 32; ++i) step((b & d) | (c & ~d), i, (5 * i + 1) & 15, kMd5Shifts[1][i & 3]);
#pragma GCC unroll 16
  // The word index starts with (3 * 32 + 5) & 15 = 5 and goes on with 8 and 11.
  for (int i = 32; i < 48; ++i) step(b ^ c ^ d, i, (3 * i + 5) & 15, kMd5Shifts[2][i & 3]);
#pragma GCC unroll 16
  // The word index starts with (7 * 48) & 15 = 0 and goes on with 7 and 14.
  for (int i = 48; i < 64; ++i) step(c ^ (b | ~d), i, (7 * i) & 15, kMd5Shifts[3][i & 3]);
  // The result is added to the previous chaining value instead of replacing it, which ties each
  // block to those before it.
  ChainingWords[0] += a;
  ChainingWords[1] += b;
  ChainingWords[2] += c;
  ChainingWords[3] += d;
  // The words are a copy of message bytes, so they are cleared from the stack.
  WipeMemory(x, sizeof x);
  // Final depends on these zeros: it writes only the 0x80 mark and the length and takes the rest
  // of its padding from here.
  std::memset(Buffer.data(), 0, Buffer.size());
  BufferFill = 0;
}

void TQlbMD5::Update(const void* buffer, size_t count) {
  CheckInitialized();
  // The message length is counted in bits modulo 2^64 and kept as two 32-bit halves, the form in
  // which Final stores it.
  const uint64_t bits = ((uint64_t{LengthHigh} << 32) | LengthLow) + uint64_t{count} * 8;
  LengthLow = static_cast<uint32_t>(bits);
  LengthHigh = static_cast<uint32_t>(bits >> 32);
  const auto* p = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    // Takes what still fits. With 60 bytes buffered and 10 arriving, 4 complete the block,
    // Compress empties the buffer, and the other 6 go in on the next pass.
    const size_t take = std::min<size_t>(count, Buffer.size() - BufferFill);
    std::memcpy(Buffer.data() + BufferFill, p, take);
    BufferFill += static_cast<uint32_t>(take);
    p += take;
    count -= take;
    // Compressing as soon as the buffer is full means that Update leaves BufferFill below the
    // buffer size, so Final has room for its 0x80 byte.
    if (BufferFill == Buffer.size()) Compress();
  }
}

// Pads the message, writes the 16-byte digest and wipes the state, so another message needs a new
// Init.
void TQlbMD5::Final(uint8_t* digest) {
  CheckInitialized();
  Buffer[BufferFill] = 0x80;
  // The last 8 bytes belong to the length. After 55 buffered bytes the mark lies at index 55 and
  // all fits in one block; after 56 it would lie where the length goes, so this block is
  // compressed first and the length follows in a zeroed one.
  if (BufferFill >= 56) Compress();
  StoreLE32(Buffer.data() + 56, LengthLow);
  StoreLE32(Buffer.data() + 60, LengthHigh);
  Compress();
  for (int i = 0; i < 4; ++i) StoreLE32(digest + 4 * i, ChainingWords[i]);
  Wipe();
}

// Hashes known texts through the same Init, update and Final calls that users make. A failed case
// keeps the result false, whatever the later ones give.
bool TQlbMD5::SelfTest() {
  static constexpr struct {
    const char* text;
    uint8_t digest[16];
  } kCases[] = {
      {"abc",
       {0x90, 0x01, 0x50, 0x98, 0x3C, 0xD2, 0x4F, 0xB0, 0xD6, 0x96, 0x3F, 0x7D, 0x28, 0xE1, 0x7F, 0x72}},
      {"abcdefghijklmnopqrstuvwxyz",
       {0xC3, 0xFC, 0xD3, 0xD7, 0x61, 0x92, 0xE4, 0x00, 0x7D, 0xFB, 0x49, 0x6C, 0xCA, 0x67, 0xE1, 0x3B}},
  };
  bool ok = true;
  for (const auto& c : kCases) {
    TQlbMD5 md5;
    uint8_t digest[16];
    md5.Init();
    md5.UpdateString(c.text);
    md5.Final(digest);
    ok = ok && std::memcmp(digest, c.digest, 16) == 0;
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Cipher bases

void TQlbCipher::Init(const void* /*key*/, uint32_t keySizeBits, const void* /*iv*/) {
  // An object may be initialized again; the old key material is dropped before the new size is
  // even checked.
  if (Initialized) Wipe();
  // A key must hold at least one whole byte: a shorter one would leave the
  // algorithms with no key bytes at all (Blowfish would cycle through none).
  const int maxBits = MaxKeySize();
  // Sizes go in steps of 4 bits, so 40 and 44 pass and 42 does not. The test for a negative
  // maximum comes before the cast, which would turn it into a very large limit.
  if (keySizeBits < 8 || keySizeBits % 4 != 0 || maxBits < 0 ||
      keySizeBits > static_cast<uint32_t>(maxBits)) {
    throw EQlbCipher(kInvalidKeySize);
  }
  // Set before the derived Init carries on, because its closing Reset checks this flag.
  Initialized = true;
}

// Encrypts a copy in place and returns it as Base64, so the result is printable text. Input and
// output are the same buffer, which the Encrypt of each cipher has to allow.
std::string TQlbCipher::EncryptString(std::string_view text) {
  std::string data(text);
  Encrypt(data.data(), data.data(), data.size());
  return Base64EncodeString(data);
}

// Text with characters outside the Base64 alphabet raises EConvertError before anything is
// decrypted and before CV moves.
std::string TQlbCipher::DecryptString(std::string_view text) {
  std::string data = Base64DecodeString(text);
  Decrypt(data.data(), data.data(), data.size());
  return data;
}

void TQlbBlockCipher::CheckInitialized() const {
  if (!Initialized) throw EQlbBlockCipher(kCipherNotInitialized);
}

// Works on one bare block: CV is neither read nor changed, so this can be called in the middle of
// a stream without disturbing it.
void TQlbBlockCipher::EncryptBlock(const void* in, void* out) {
  CheckInitialized();
  CipherBlock(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out));
}

void TQlbBlockCipher::DecryptBlock(const void* in, void* out) {
  CheckInitialized();
  DecipherBlock(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out));
}

void TQlbBlockCipher::Encrypt(const void* in, void* out, size_t count) {
  // CipherMode is consulted only here and in Decrypt; a caller of EncryptCBC or one of the other
  // mode methods gets that mode whatever the setting.
  switch (CipherMode) {
    case cmCBC: EncryptCBC(in, out, count); break;
    case cmCFB8bit: EncryptCFB8bit(in, out, count); break;
    case cmCFBblock: EncryptCFBblock(in, out, count); break;
    case cmOFB: EncryptOFB(in, out, count); break;
    case cmCTR: EncryptCTR(in, out, count); break;
    default: assert(!"unknown cipher mode");
  }
}

void TQlbBlockCipher::Decrypt(const void* in, void* out, size_t count) {
  switch (CipherMode) {
    case cmCBC: DecryptCBC(in, out, count); break;
    case cmCFB8bit: DecryptCFB8bit(in, out, count); break;
    case cmCFBblock: DecryptCFBblock(in, out, count); break;
    case cmOFB: DecryptOFB(in, out, count); break;
    case cmCTR: DecryptCTR(in, out, count); break;
    default: assert(!"unknown cipher mode");
  }
}

// Uses the 8-bit CFB mode whatever CipherMode says, as DecryptString does, so the pair agrees even
// when the setting differs between them. Both start from the current CV, which must be the same on
// each side.
std::string TQlbBlockCipher::EncryptString(std::string_view text) {
  std::string data(text);
  EncryptCFB8bit(data.data(), data.data(), data.size());
  return Base64EncodeString(data);
}

std::string TQlbBlockCipher::DecryptString(std::string_view text) {
  std::string data = Base64DecodeString(text);
  DecryptCFB8bit(data.data(), data.data(), data.size());
  return data;
}

// ---------------------------------------------------------------------------
// The chaining modes for one block size

template <size_t kBlockBytes>
TQlbBlockCipherSized<kBlockBytes>::TQlbBlockCipherSized() {
  // The same filling that Wipe and the destructor leave behind, so an object without a key looks
  // alike before its first Init and after a Wipe.
  IV.fill(0xFF);
  CV.fill(0xFF);
}

template <size_t kBlockBytes>
TQlbBlockCipherSized<kBlockBytes>::~TQlbBlockCipherSized() {
  WipeMemory(IV.data(), kBlockBytes, 0xFF);
  WipeMemory(CV.data(), kBlockBytes, 0xFF);
}

template <size_t kBlockBytes>
void TQlbBlockCipherSized<kBlockBytes>::Init(const void* key, uint32_t keySizeBits, const void* iv) {
  // The order is fixed: the size check must pass before InitKey reads the key, and InitKey must
  // have run before CipherBlock can derive an IV below.
  TQlbCipher::Init(key, keySizeBits, iv);
  InitKey(key, keySizeBits);
  if (iv != nullptr) {
    std::memcpy(IV.data(), iv, kBlockBytes);
  } else {
    // Without a given IV, the encrypted zero block takes its place. It depends on the key alone,
    // so two objects with the same key start alike and can read each other's output.
    const Block zero{};
    CipherBlock(zero.data(), IV.data());
  }
  Reset();
}

template <size_t kBlockBytes>
void TQlbBlockCipherSized<kBlockBytes>::Wipe() {
  WipeMemory(IV.data(), kBlockBytes, 0xFF);
  WipeMemory(CV.data(), kBlockBytes, 0xFF);
  TQlbBlockCipher::Wipe();
}

template <size_t kBlockBytes>
void TQlbBlockCipherSized<kBlockBytes>::Reset() {
  CheckInitialized();
  // IV keeps the start value and CV is the copy the modes advance, so this rewinds to the start of
  // a stream without expanding the key again.
  CV = IV;
}

template <size_t kBlockBytes>
void TQlbBlockCipherSized<kBlockBytes>::SetIV(const void* block) {
  CheckInitialized();
  std::memcpy(IV.data(), block, kBlockBytes);
  Reset();
}

// Hands out the running CV, not the stored IV. Passed to SetIV of an object with the same key, it
// lets that object carry on where this one stands.
template <size_t kBlockBytes>
void TQlbBlockCipherSized<kBlockBytes>::GetIV(void* block) const {
  CheckInitialized();
  std::memcpy(block, CV.data(), kBlockBytes);
}

// Encrypts each unit in place as a message of its own that starts from the IV, and leaves CV at
// the IV. Both ciphers override this with interleaved versions, which have to match it byte for
// byte.
void TQlbBlockCipher::EncryptCBCUnits(std::span<uint8_t* const> units, size_t size) {
  for (uint8_t* unit : units) {
    Reset();
    EncryptCBC(unit, unit, size);
  }
  Reset();
}

// Handles the last r bytes, fewer than a block, by xoring them with E(CV). Xor undoes itself, so
// encryption and decryption share this, and decryption too must run the forward cipher here. CV is
// left holding E(CV).
template <size_t kBlockBytes>
void TQlbBlockCipherSized<kBlockBytes>::Tail(const uint8_t* in, uint8_t* out, size_t r) {
  if (r == 0) return;
  CipherBlock(CV.data(), CV.data());
  XorBuffer(in, CV.data(), out, r);
}

template <size_t kBlockBytes>
void TQlbBlockCipherSized<kBlockBytes>::EncryptCBC(const void* inV, void* outV, size_t count) {
  CheckInitialized();
  const auto* in = static_cast<const uint8_t*>(inV);
  auto* out = static_cast<uint8_t*>(outV);
  // With 16-byte blocks, 37 bytes give whole = 32 and a tail of 5.
  const size_t whole = count - count % kBlockBytes;
  for (size_t i = 0; i < whole; i += kBlockBytes) {
    // The plaintext is xored into CV and encrypted there, so CV ends as the ciphertext block,
    // which is the chaining value the next block needs.
    XorBlock<kBlockBytes>(in + i, CV.data(), CV.data());
    CipherBlock(CV.data(), CV.data());
    std::memcpy(out + i, CV.data(), kBlockBytes);
  }
  Tail(in + whole, out + whole, count - whole);
}

template <size_t kBlockBytes>
void TQlbBlockCipherSized<kBlockBytes>::DecryptCBC(const void* inV, void* outV, size_t count) {
  CheckInitialized();
  const auto* in = static_cast<const uint8_t*>(inV);
  auto* out = static_cast<uint8_t*>(outV);
  const size_t whole = count - count % kBlockBytes;
  Block cipherText, plain;
  for (size_t i = 0; i < whole; i += kBlockBytes) {
    std::memcpy(cipherText.data(), in + i, kBlockBytes);  // in may be out
    DecipherBlock(cipherText.data(), plain.data());
    XorBlock<kBlockBytes>(plain.data(), CV.data(), out + i);
    // The saved copy is used because out + i may already have overwritten the ciphertext at in +
    // i.
    CV = cipherText;
  }
  Tail(in + whole, out + whole, count - whole);
}

// CFB with whole-block feedback. Both directions run the block cipher forwards and xor its output
// with the data; they differ only in whether the ciphertext, which becomes the next CV, is the
// input or the result.
template <size_t kBlockBytes>
void TQlbBlockCipherSized<kBlockBytes>::CFBblock(const uint8_t* in, uint8_t* out, size_t count,
                                                 bool decrypt) {
  CheckInitialized();
  const size_t whole = count - count % kBlockBytes;
  for (size_t i = 0; i < whole; i += kBlockBytes) {
    CipherBlock(CV.data(), CV.data());
    if (decrypt) {
      // Decrypting in place would destroy the ciphertext before it could be fed back, so it is
      // copied first.
      Block cipherText;
      std::memcpy(cipherText.data(), in + i, kBlockBytes);
      XorBlock<kBlockBytes>(cipherText.data(), CV.data(), out + i);
      CV = cipherText;
    } else {
      // When encrypting, the result is itself the ciphertext, so it can be formed straight in CV.
      XorBlock<kBlockBytes>(in + i, CV.data(), CV.data());
      std::memcpy(out + i, CV.data(), kBlockBytes);
    }
  }
  Tail(in + whole, out + whole, count - whole);
}

// Spends one block encryption on each byte: the data byte is xored with t[0], then CV moves up by
// one byte and takes the ciphertext byte at its end. There is no tail rule, so a stream may be
// split between calls at any byte.
template <size_t kBlockBytes>
void TQlbBlockCipherSized<kBlockBytes>::CFB8bit(const uint8_t* in, uint8_t* out, size_t count,
                                                bool decrypt) {
  CheckInitialized();
  Block t;
  for (size_t i = 0; i < count; ++i) {
    CipherBlock(CV.data(), t.data());
    // Read before out[i] is written, since the buffers may be the same and decryption feeds this
    // byte back.
    const uint8_t inByte = in[i];
    const uint8_t outByte = inByte ^ t[0];
    out[i] = outByte;
    std::memmove(CV.data(), CV.data() + 1, kBlockBytes - 1);
    CV[kBlockBytes - 1] = decrypt ? inByte : outByte;
  }
}

// Xors the data with a key stream that does not depend on it, so one routine both encrypts and
// decrypts. With counter set, CV counts up and its encryption is the stream (CTR); otherwise each
// E(CV) replaces CV and is the stream itself (OFB).
template <size_t kBlockBytes>
void TQlbBlockCipherSized<kBlockBytes>::KeyStream(const uint8_t* in, uint8_t* out, size_t count,
                                                  bool counter) {
  CheckInitialized();
  const size_t whole = count - count % kBlockBytes;
  Block t;
  for (size_t i = 0; i < whole; i += kBlockBytes) {
    if (counter) {
      CipherBlock(CV.data(), t.data());
      // CV advances only after its value has been encrypted into t, so the first block uses the IV
      // itself.
      IncrementCounter(CV.data(), kBlockBytes);
      XorBlock<kBlockBytes>(in + i, t.data(), out + i);
    } else {
      CipherBlock(CV.data(), CV.data());
      XorBlock<kBlockBytes>(in + i, CV.data(), out + i);
    }
  }
  // A partial block uses up a whole stream block and its unused bytes are dropped. With 16-byte
  // blocks, two calls of 20 bytes therefore give other output than one call of 40; only calls
  // ending on a block boundary can be joined.
  const size_t r = count - whole;
  if (r == 0) return;
  if (counter) {
    CipherBlock(CV.data(), t.data());
    IncrementCounter(CV.data(), kBlockBytes);
    XorBuffer(in + whole, t.data(), out + whole, r);
  } else {
    Tail(in + whole, out + whole, r);
  }
}

template <size_t kBlockBytes>
void TQlbBlockCipherSized<kBlockBytes>::EncryptCFB8bit(const void* in, void* out, size_t count) {
  CFB8bit(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), count, false);
}

template <size_t kBlockBytes>
void TQlbBlockCipherSized<kBlockBytes>::DecryptCFB8bit(const void* in, void* out, size_t count) {
  CFB8bit(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), count, true);
}

template <size_t kBlockBytes>
void TQlbBlockCipherSized<kBlockBytes>::EncryptCFBblock(const void* in, void* out, size_t count) {
  CFBblock(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), count, false);
}

template <size_t kBlockBytes>
void TQlbBlockCipherSized<kBlockBytes>::DecryptCFBblock(const void* in, void* out, size_t count) {
  CFBblock(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), count, true);
}

template <size_t kBlockBytes>
void TQlbBlockCipherSized<kBlockBytes>::EncryptOFB(const void* in, void* out, size_t count) {
  // The last argument selects the counter, not the direction: both OFB methods pass false and both
  // CTR methods pass true.
  KeyStream(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), count, false);
}

template <size_t kBlockBytes>
void TQlbBlockCipherSized<kBlockBytes>::DecryptOFB(const void* in, void* out, size_t count) {
  KeyStream(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), count, false);
}

template <size_t kBlockBytes>
void TQlbBlockCipherSized<kBlockBytes>::EncryptCTR(const void* in, void* out, size_t count) {
  KeyStream(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), count, true);
}

template <size_t kBlockBytes>
void TQlbBlockCipherSized<kBlockBytes>::DecryptCTR(const void* in, void* out, size_t count) {
  KeyStream(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), count, true);
}

// The template's methods are defined in this source file, so the two sizes in use, 8 bytes for
// Blowfish and 16 for Rijndael, are instantiated here for other sources to link against.
template class TQlbBlockCipherSized<8>;
template class TQlbBlockCipherSized<16>;

// ---------------------------------------------------------------------------
// Rijndael. The round tables combine SubBytes, ShiftRows' byte choice and
// MixColumns (or their inverses) into four lookups per column; they are
// computed at compile time from the field arithmetic of GF(2^8).

namespace {

// Doubles an element of the field. A bit shifted out at the top is folded back in as 0x1B: 0x40
// becomes 0x80, and 0x80 becomes 0x1B.
constexpr uint8_t GfDouble(uint8_t x) {
  return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00));
}

// Multiplies by shifting and adding, where adding is xor. For b = 3 it combines a with its double,
// so GfMul(0x80, 3) is 0x80 ^ 0x1B = 0x9B.
constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  while (b != 0) {
    if (b & 1) product ^= a;
    a = GfDouble(a);
    b >>= 1;
  }
  return product;
}

// S and InvS are the byte substitution and its inverse. Te and Td hold one table for each byte
// position in a column, eight tables of 1 KiB altogether.
struct AesTables {
  uint8_t S[256];
  uint8_t InvS[256];
  uint32_t Te[4][256];
  uint32_t Td[4][256];
};

constexpr uint8_t Rotl8(uint8_t x, int n) {
  return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

constexpr AesTables MakeAesTables() {
  AesTables t{};
  // Powers of the generator 3 give logarithms, and with them inverses.
  uint8_t exp[256]{};
  uint8_t log[256]{};
  uint8_t x = 1;
  // The powers of 3 run through all 255 non-zero elements before repeating, so this fills log for
  // each of them. Zero has no logarithm and is handled apart below.
  for (int i = 0; i < 255; ++i) {
    exp[i] = x;
    log[x] = static_cast<uint8_t>(i);
    // Adding x to its double multiplies it by 3.
    x = static_cast<uint8_t>(x ^ GfDouble(x));
  }
  for (int i = 0; i < 256; ++i) {
    // The inverse of 3^n is 3^(255 - n). The remainder matters for the element 1, whose logarithm
    // is 0: exp[255] is not filled, while exp[0] is 1.
    const uint8_t inv = i == 0 ? 0 : exp[(255 - log[i]) % 255];
    // The substitution combines the inverse with four of its rotations and a constant. Zero is
    // taken as its own inverse, so S[0] is 0x63.
    const uint8_t s = static_cast<uint8_t>(inv ^ Rotl8(inv, 1) ^ Rotl8(inv, 2) ^ Rotl8(inv, 3) ^
                                           Rotl8(inv, 4) ^ 0x63);
    t.S[i] = s;
    // The substitution maps no two bytes to the same value, so writing the inverse at index s
    // fills the whole of InvS.
    t.InvS[s] = static_cast<uint8_t>(i);
  }
  for (int i = 0; i < 256; ++i) {
    const uint8_t s = t.S[i];
    // Holds what a byte in the top row adds to its mixed column: 2s, s, s and 3s from the top byte
    // down. For i = 0, s is 0x63 and the word is 0xC66363A5.
    const uint32_t te = (uint32_t{GfMul(s, 2)} << 24) | (uint32_t{s} << 16) | (uint32_t{s} << 8) |
                        uint32_t{GfMul(s, 3)};
    const uint8_t v = t.InvS[i];
    // The same for decryption, with the coefficients 14, 9, 13 and 11 of the inverse mixing
    // applied to the inverse substitution.
    const uint32_t td = (uint32_t{GfMul(v, 14)} << 24) | (uint32_t{GfMul(v, 9)} << 16) |
                        (uint32_t{GfMul(v, 13)} << 8) | uint32_t{GfMul(v, 11)};
    for (int k = 0; k < 4; ++k) {
      // A byte k rows lower adds the same coefficients moved down by k rows, which is a rotation
      // to the right by 8 * k bits.
      t.Te[k][i] = std::rotr(te, 8 * k);
      t.Td[k][i] = std::rotr(td, 8 * k);
    }
  }
  return t;
}

// Evaluated by the compiler, so the tables are constant data and need no set-up call before the
// first cipher is used.
constexpr AesTables kAes = MakeAesTables();

// Each constant doubles the one before it in the field, in the top byte, which is why 0x1B follows
// 0x80. Ten are enough: a 4-word key uses them all, longer keys use fewer.
constexpr uint32_t kRcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                                0x20000000, 0x40000000, 0x80000000, 0x1B000000, 0x36000000};

// Substitutes each of the four bytes where it stands; the rotation the key schedule needs is done
// by the caller.
inline uint32_t SubWord(uint32_t w) {
  return (uint32_t{kAes.S[w >> 24]} << 24) | (uint32_t{kAes.S[(w >> 16) & 0xFF]} << 16) |
         (uint32_t{kAes.S[(w >> 8) & 0xFF]} << 8) | uint32_t{kAes.S[w & 0xFF]};
}

inline uint32_t InvMixColumn(uint32_t w) {
  // Td includes InvS, so S in front of it leaves the bare column mixing.
  return kAes.Td[0][kAes.S[w >> 24]] ^ kAes.Td[1][kAes.S[(w >> 16) & 0xFF]] ^
         kAes.Td[2][kAes.S[(w >> 8) & 0xFF]] ^ kAes.Td[3][kAes.S[w & 0xFF]];
}

#if QLB_AES_HARDWARE
// Only these functions use the AES instructions, so the rest of the build
// runs on any processor of the family; they are called only after
// HardwareAvailable said yes. Round keys are 16-byte aligned byte strings.
#define QLB_AES_TARGET __attribute__((target("aes,sse2")))

// Prepares the keys in the order the decryption instructions take them: reversed, with the inner
// ones passed through the inverse column mixing. For 10 rounds, dk[0] is ek[10], dk[1] is the
// converted ek[9] and dk[10] is ek[0].
QLB_AES_TARGET void HardwareDecryptionSchedule(const uint8_t* encryption, int rounds,
                                               uint8_t* decryption) {
  const auto* ek = reinterpret_cast<const __m128i*>(encryption);
  auto* dk = reinterpret_cast<__m128i*>(decryption);
  _mm_store_si128(dk, _mm_load_si128(ek + rounds));
  for (int r = 1; r < rounds; ++r) {
    _mm_store_si128(dk + r, _mm_aesimc_si128(_mm_load_si128(ek + rounds - r)));
  }
  _mm_store_si128(dk + rounds, _mm_load_si128(ek));
}

// Uses rounds + 1 keys: one xored in before the first round, one for each full round, and one for
// the last round, which has its own instruction because it skips the column mixing.
QLB_AES_TARGET inline __m128i HardwareEncrypt(__m128i b, const __m128i* rk, int rounds) {
  b = _mm_xor_si128(b, _mm_load_si128(rk));
  for (int r = 1; r < rounds; ++r) b = _mm_aesenc_si128(b, _mm_load_si128(rk + r));
  return _mm_aesenclast_si128(b, _mm_load_si128(rk + rounds));
}

// The mirror of HardwareEncrypt, but rk must be the schedule made by HardwareDecryptionSchedule;
// the encryption keys would not work here, not even in reverse order.
QLB_AES_TARGET inline __m128i HardwareDecrypt(__m128i b, const __m128i* rk, int rounds) {
  b = _mm_xor_si128(b, _mm_load_si128(rk));
  for (int r = 1; r < rounds; ++r) b = _mm_aesdec_si128(b, _mm_load_si128(rk + r));
  return _mm_aesdeclast_si128(b, _mm_load_si128(rk + rounds));
}

QLB_AES_TARGET void HardwareEncryptBlock(const uint8_t* keys, int rounds, const uint8_t* in,
                                         uint8_t* out) {
  // The caller's block may lie at any address, hence the unaligned load and store. It is loaded
  // whole before the result is stored, so in and out may be the same.
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   HardwareEncrypt(b, reinterpret_cast<const __m128i*>(keys), rounds));
}

QLB_AES_TARGET void HardwareDecryptBlock(const uint8_t* keys, int rounds, const uint8_t* in,
                                         uint8_t* out) {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   HardwareDecrypt(b, reinterpret_cast<const __m128i*>(keys), rounds));
}

// Each block needs the ciphertext before it, so a single chain cannot be interleaved. The chaining
// value stays in a register and goes back to cv once at the end, ready for Tail or the next call.
QLB_AES_TARGET void HardwareEncryptCbc(const uint8_t* keys, int rounds, uint8_t* cv,
                                       const uint8_t* in, uint8_t* out, size_t blocks) {
  const auto* rk = reinterpret_cast<const __m128i*>(keys);
  __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  for (size_t i = 0; i < blocks; ++i) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
    chain = HardwareEncrypt(_mm_xor_si128(p, chain), rk, rounds);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), chain);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv), chain);
}

// Several units, each its own CBC chain from the IV: a chain waits on its
// own blocks only, so up to eight chains run interleaved to hide the
// instructions' latency. Each unit's whole blocks only; `cvs` gets each
// chain's last value for the tail rule.
QLB_AES_TARGET void HardwareEncryptCbcUnits(const uint8_t* keys, int rounds, const uint8_t* iv,
                                            uint8_t* const* units, size_t count, size_t blocks, __m128i* cvs) {
  constexpr size_t kLanes = 8;
  const auto* rk = reinterpret_cast<const __m128i*>(keys);
  const __m128i start = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  for (size_t done = 0; done < count; done += kLanes) {
    // The last group may be short: 10 units make one group of 8 and one of 2.
    const size_t used = std::min(kLanes, count - done);
    __m128i chain[kLanes];
    // All eight lanes get a value because the round loops below run over all of them, which keeps
    // their count constant. Lanes from used on compute results that are not stored.
    for (size_t j = 0; j < kLanes; ++j) chain[j] = start;
    for (size_t i = 0; i < blocks; ++i) {
      const __m128i k0 = _mm_load_si128(rk);
      for (size_t j = 0; j < used; ++j) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units[done + j] + 16 * i));
        // Joins three xors ahead of the first round: the plaintext, the lane's chaining value and
        // the first round key.
        chain[j] = _mm_xor_si128(_mm_xor_si128(p, chain[j]), k0);
      }
      // Rounds are the outer loop and lanes the inner one, so neighbouring instructions belong to
      // different chains and need not wait for one another.
      for (int r = 1; r < rounds; ++r) {
        const __m128i k = _mm_load_si128(rk + r);
#pragma GCC unroll 8
        for (size_t j = 0; j < kLanes; ++j) chain[j] = _mm_aesenc_si128(chain[j], k);
      }
      const __m128i kLast = _mm_load_si128(rk + rounds);
#pragma GCC unroll 8
      for (size_t j = 0; j < kLanes; ++j) chain[j] = _mm_aesenclast_si128(chain[j], kLast);
      for (size_t j = 0; j < used; ++j) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(units[done + j] + 16 * i), chain[j]);
      }
    }
    for (size_t j = 0; j < used; ++j) cvs[done + j] = chain[j];
  }
}

// Each block's decryption is independent of the others, so several run
// interleaved to hide the instructions' latency. All of a group's
// ciphertext is read before any plaintext is written: in may be out.
QLB_AES_TARGET void HardwareDecryptCbc(const uint8_t* keys, int rounds, uint8_t* cv,
                                       const uint8_t* in, uint8_t* out, size_t blocks) {
  constexpr size_t kLanes = 8;
  const auto* rk = reinterpret_cast<const __m128i*>(keys);
  __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  size_t i = 0;
  // Takes full groups of eight; the loop after it handles the 0 to 7 blocks that remain.
  for (; i + kLanes <= blocks; i += kLanes) {
    __m128i c[kLanes], b[kLanes];
    const __m128i k0 = _mm_load_si128(rk);
#pragma GCC unroll 8
    for (size_t j = 0; j < kLanes; ++j) {
      // The ciphertext is kept in c because it is needed twice: here as the cipher's input, and
      // later as the chaining value of the next lane.
      c[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (i + j)));
      b[j] = _mm_xor_si128(c[j], k0);
    }
    for (int r = 1; r < rounds; ++r) {
      const __m128i k = _mm_load_si128(rk + r);
#pragma GCC unroll 8
      for (size_t j = 0; j < kLanes; ++j) b[j] = _mm_aesdec_si128(b[j], k);
    }
    const __m128i kLast = _mm_load_si128(rk + rounds);
#pragma GCC unroll 8
    for (size_t j = 0; j < kLanes; ++j) {
      b[j] = _mm_aesdeclast_si128(b[j], kLast);
      // Lane 0 chains to the last ciphertext of the group before, or to cv at the start, and the
      // others to their left neighbour's ciphertext.
      b[j] = _mm_xor_si128(b[j], j == 0 ? chain : c[j - 1]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (i + j)), b[j]);
    }
    chain = c[kLanes - 1];
  }
  for (; i < blocks; ++i) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
    const __m128i p = _mm_xor_si128(HardwareDecrypt(c, rk, rounds), chain);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), p);
    chain = c;
  }
  // cv ends as the last ciphertext block, just as the portable loop leaves it, and keeps its value
  // when blocks is 0.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv), chain);
}

#undef QLB_AES_TARGET
#endif  // QLB_AES_HARDWARE

}  // namespace

bool TQlbRijndael::HardwareAvailable() {
#if QLB_AES_HARDWARE
  // A static local, so the processor is asked once and later calls reuse the answer.
  static const bool available = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
  return available;
#else
  return false;
#endif
}

// Passing true keeps to the table code even on a processor that has the instructions. The choice
// is fixed for the object's life, and InitKey prepares the hardware keys only when it was made.
TQlbRijndael::TQlbRijndael(bool tablesOnly) : UseHardware(!tablesOnly && HardwareAvailable()) {}

TQlbRijndael::~TQlbRijndael() {
  // Each class clears its own keys in its destructor: by the time the base destructor runs, this
  // part of the object is gone, and a virtual call from there would not reach it.
  WipeMemory(EncryptionKeys.data(), sizeof EncryptionKeys);
  WipeMemory(DecryptionKeys.data(), sizeof DecryptionKeys);
  WipeMemory(HardwareEncryptionKeys.data(), sizeof HardwareEncryptionKeys);
  WipeMemory(HardwareDecryptionKeys.data(), sizeof HardwareDecryptionKeys);
}

void TQlbRijndael::Wipe() {
  // The same key is held in four schedules, as words for the tables and as bytes for the
  // instructions, so all of them have to be cleared.
  Rounds = 0;
  WipeMemory(EncryptionKeys.data(), sizeof EncryptionKeys);
  WipeMemory(DecryptionKeys.data(), sizeof DecryptionKeys);
  WipeMemory(HardwareEncryptionKeys.data(), sizeof HardwareEncryptionKeys);
  WipeMemory(HardwareDecryptionKeys.data(), sizeof HardwareDecryptionKeys);
  TQlbBlockCipher128::Wipe();
}

// Expands the key into the encryption schedule, derives the decryption schedule from it and, with
// hardware in use, converts both to byte form.
void TQlbRijndael::InitKey(const void* key, uint32_t keySizeBits) {
  const size_t keyBytes = keySizeBits / 8;
  // A key between the AES sizes is filled up with zero bytes: 5 bytes become 16, 20 become 24 and
  // 28 become 32. The buffer holds 32, so MaxKeySize must not allow more than 256 bits.
  uint8_t padded[32] = {};
  std::memcpy(padded, key, keyBytes);
  const int keyWords = keyBytes <= 16 ? 4 : keyBytes <= 24 ? 6 : 8;
  // Gives 10, 12 or 14 rounds for 4, 6 or 8 key words, and so 44, 52 or 60 schedule words, four
  // for each round key.
  Rounds = keyWords + 6;
  const int totalWords = 4 * (Rounds + 1);
  uint32_t* w = EncryptionKeys.data();
  for (int i = 0; i < keyWords; ++i) w[i] = LoadBE32(padded + 4 * i);
  for (int i = keyWords; i < totalWords; ++i) {
    uint32_t temp = w[i - 1];
    // The first word of each stretch of keyWords words is rotated, substituted and given a round
    // constant. An 8-word key has one more substitution in the middle of the stretch.
    if (i % keyWords == 0) {
      temp = SubWord(std::rotl(temp, 8)) ^ kRcon[i / keyWords - 1];
    } else if (keyWords > 6 && i % keyWords == 4) {
      temp = SubWord(temp);
    }
    w[i] = w[i - keyWords] ^ temp;
  }
  // Equivalent inverse cipher: round keys in reverse order, the inner ones
  // passed through the inverse column mixing.
  uint32_t* dk = DecryptionKeys.data();
  for (int round = 0; round <= Rounds; ++round) {
    for (int c = 0; c < 4; ++c) {
      const uint32_t k = w[4 * (Rounds - round) + c];
      // The first and last keys are used where there is no column mixing, so they are copied
      // unchanged.
      dk[4 * round + c] = (round == 0 || round == Rounds) ? k : InvMixColumn(k);
    }
  }
  // The padded copy still holds the key, so it is cleared from the stack.
  WipeMemory(padded, sizeof padded);
#if QLB_AES_HARDWARE
  if (UseHardware) {
    // The instructions read a round key as bytes in cipher order, so the words, which carry row 0
    // in their top byte, are stored big-endian.
    for (int i = 0; i < totalWords; ++i) StoreBE32(HardwareEncryptionKeys.data() + 4 * i, w[i]);
    HardwareDecryptionSchedule(HardwareEncryptionKeys.data(), Rounds,
                               HardwareDecryptionKeys.data());
  }
#endif
}

// The chaining modes call this with the same block as input and output. That works on both paths,
// since each loads all 16 bytes before it stores any.
void TQlbRijndael::CipherBlock(const uint8_t* in, uint8_t* out) const {
#if QLB_AES_HARDWARE
  if (UseHardware) {
    HardwareEncryptBlock(HardwareEncryptionKeys.data(), Rounds, in, out);
    return;
  }
#endif
  TableCipherBlock(in, out);
}

void TQlbRijndael::DecipherBlock(const uint8_t* in, uint8_t* out) const {
#if QLB_AES_HARDWARE
  if (UseHardware) {
    HardwareDecryptBlock(HardwareDecryptionKeys.data(), Rounds, in, out);
    return;
  }
#endif
  TableDecipherBlock(in, out);
}

void TQlbRijndael::EncryptCBC(const void* inV, void* outV, size_t count) {
#if QLB_AES_HARDWARE
  if (UseHardware) {
    // The base method makes this check itself, but the hardware path returns without calling it.
    CheckInitialized();
    const auto* in = static_cast<const uint8_t*>(inV);
    auto* out = static_cast<uint8_t*>(outV);
    const size_t whole = count - count % 16;
    HardwareEncryptCbc(HardwareEncryptionKeys.data(), Rounds, CV.data(), in, out, whole / 16);
    // CV must already hold the last ciphertext block, as Tail encrypts it to get the bytes for the
    // rest.
    Tail(in + whole, out + whole, count - whole);
    return;
  }
#endif
  TQlbBlockCipher128::EncryptCBC(inV, outV, count);
}

void TQlbRijndael::EncryptCBCUnits(std::span<uint8_t* const> units, size_t size) {
#if QLB_AES_HARDWARE
  if (UseHardware) {
    CheckInitialized();
    const size_t whole = size - size % 16;
    // Units are taken 64 at a time so that their last chaining values fit a fixed array on the
    // stack; within such a group the callee works in lanes of eight.
    constexpr size_t kGroup = 64;
    __m128i cvs[kGroup];
    for (size_t done = 0; done < units.size(); done += kGroup) {
      const size_t n = std::min(kGroup, units.size() - done);
      // The chains start from IV, not CV, in line with the Reset the base method makes before each
      // unit.
      HardwareEncryptCbcUnits(HardwareEncryptionKeys.data(), Rounds, IV.data(), units.data() + done, n,
                              whole / 16, cvs);
      // Units made of whole blocks have no rest, so the values in cvs are not needed.
      if (whole == size) continue;
      for (size_t j = 0; j < n; ++j) {
        // Tail works on CV, so the unit's own last chaining value has to be put there first. With
        // no whole blocks that value is the IV.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(CV.data()), cvs[j]);
        Tail(units[done + j] + whole, units[done + j] + whole, size - whole);
      }
    }
    WipeMemory(cvs, sizeof cvs);
    // Tail has moved CV, and the base method ends with it back at the IV, so the same is done
    // here.
    Reset();
    return;
  }
#endif
  TQlbBlockCipher128::EncryptCBCUnits(units, size);
}

void TQlbRijndael::DecryptCBC(const void* inV, void* outV, size_t count) {
#if QLB_AES_HARDWARE
  if (UseHardware) {
    CheckInitialized();
    const auto* in = static_cast<const uint8_t*>(inV);
    auto* out = static_cast<uint8_t*>(outV);
    const size_t whole = count - count % 16;
    HardwareDecryptCbc(HardwareDecryptionKeys.data(), Rounds, CV.data(), in, out, whole / 16);
    // Whole blocks went through the decryption keys, but Tail runs the forward cipher and so needs
    // the encryption keys too.
    Tail(in + whole, out + whole, count - whole);
    return;
  }
#endif
  TQlbBlockCipher128::DecryptCBC(inV, outV, count);
}

// The portable path. Each state word is one column with row 0 in its top byte, and a round turns
// four columns into four new ones by table lookup.
void TQlbRijndael::TableCipherBlock(const uint8_t* in, uint8_t* out) const {
  const uint32_t* rk = EncryptionKeys.data();
  const auto& te = kAes.Te;
  uint32_t s0 = LoadBE32(in) ^ rk[0];
  uint32_t s1 = LoadBE32(in + 4) ^ rk[1];
  uint32_t s2 = LoadBE32(in + 8) ^ rk[2];
  uint32_t s3 = LoadBE32(in + 12) ^ rk[3];
  for (int round = 1; round < Rounds; ++round) {
    rk += 4;
    // The row shift lies in the choice of words: column 0 takes its rows from s0, s1, s2 and s3,
    // column 1 from s1, s2, s3 and s0. The four results go to new variables, as each old word is
    // needed by all four columns.
    const uint32_t t0 = te[0][s0 >> 24] ^ te[1][(s1 >> 16) & 0xFF] ^ te[2][(s2 >> 8) & 0xFF] ^
                        te[3][s3 & 0xFF] ^ rk[0];
    const uint32_t t1 = te[0][s1 >> 24] ^ te[1][(s2 >> 16) & 0xFF] ^ te[2][(s3 >> 8) & 0xFF] ^
                        te[3][s0 & 0xFF] ^ rk[1];
    const uint32_t t2 = te[0][s2 >> 24] ^ te[1][(s3 >> 16) & 0xFF] ^ te[2][(s0 >> 8) & 0xFF] ^
                        te[3][s1 & 0xFF] ^ rk[2];
    const uint32_t t3 = te[0][s3 >> 24] ^ te[1][(s0 >> 16) & 0xFF] ^ te[2][(s1 >> 8) & 0xFF] ^
                        te[3][s2 & 0xFF] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  const uint8_t* s = kAes.S;
  // The last round has no column mixing, so it uses the plain substitution bytes and puts them
  // together without the Te tables.
  auto last = [s](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return (uint32_t{s[a >> 24]} << 24) | (uint32_t{s[(b >> 16) & 0xFF]} << 16) |
           (uint32_t{s[(c >> 8) & 0xFF]} << 8) | uint32_t{s[d & 0xFF]};
  };
  StoreBE32(out, last(s0, s1, s2, s3) ^ rk[0]);
  StoreBE32(out + 4, last(s1, s2, s3, s0) ^ rk[1]);
  StoreBE32(out + 8, last(s2, s3, s0, s1) ^ rk[2]);
  StoreBE32(out + 12, last(s3, s0, s1, s2) ^ rk[3]);
}

// Has the same shape as TableCipherBlock, which works because the inner decryption keys were
// passed through the inverse mixing in InitKey. The output of the encryption schedule would not
// fit here.
void TQlbRijndael::TableDecipherBlock(const uint8_t* in, uint8_t* out) const {
  const uint32_t* rk = DecryptionKeys.data();
  const auto& td = kAes.Td;
  uint32_t s0 = LoadBE32(in) ^ rk[0];
  uint32_t s1 = LoadBE32(in + 4) ^ rk[1];
  uint32_t s2 = LoadBE32(in + 8) ^ rk[2];
  uint32_t s3 = LoadBE32(in + 12) ^ rk[3];
  for (int round = 1; round < Rounds; ++round) {
    rk += 4;
    // The inverse row shift goes the other way: column 0 takes its rows from s0, s3, s2 and s1.
    const uint32_t t0 = td[0][s0 >> 24] ^ td[1][(s3 >> 16) & 0xFF] ^ td[2][(s2 >> 8) & 0xFF] ^
                        td[3][s1 & 0xFF] ^ rk[0];
    const uint32_t t1 = td[0][s1 >> 24] ^ td[1][(s0 >> 16) & 0xFF] ^ td[2][(s3 >> 8) & 0xFF] ^
                        td[3][s2 & 0xFF] ^ rk[1];
    const uint32_t t2 = td[0][s2 >> 24] ^ td[1][(s1 >> 16) & 0xFF] ^ td[2][(s0 >> 8) & 0xFF] ^
                        td[3][s3 & 0xFF] ^ rk[2];
    const uint32_t t3 = td[0][s3 >> 24] ^ td[1][(s2 >> 16) & 0xFF] ^ td[2][(s1 >> 8) & 0xFF] ^
                        td[3][s0 & 0xFF] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  const uint8_t* v = kAes.InvS;
  // The closing round once more leaves out the mixing, with InvS in place of S.
  auto last = [v](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return (uint32_t{v[a >> 24]} << 24) | (uint32_t{v[(b >> 16) & 0xFF]} << 16) |
           (uint32_t{v[(c >> 8) & 0xFF]} << 8) | uint32_t{v[d & 0xFF]};
  };
  StoreBE32(out, last(s0, s3, s2, s1) ^ rk[0]);
  StoreBE32(out + 4, last(s1, s0, s3, s2) ^ rk[1]);
  StoreBE32(out + 8, last(s2, s1, s0, s3) ^ rk[2]);
  StoreBE32(out + 12, last(s3, s2, s1, s0) ^ rk[3]);
}

namespace {

// A known-answer vector of a block cipher: key, plaintext, ciphertext.
struct BlockVector {
  const char* keyHex;
  const char* plainHex;
  const char* cipherHex;
};

// Turns pairs of digits into bytes and returns how many it wrote; "4e" gives 4 << 4 | 14 = 0x4E.
// Input must be hexadecimal digits, which are not checked, and out must have room for all of them.
size_t FromHex(const char* hex, uint8_t* out) {
  auto nibble = [](char c) {
    // Or-ing with 0x20 folds capital letters to small ones, so both cases are read.
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
  };
  size_t n = 0;
  for (; hex[0] != 0 && hex[1] != 0; hex += 2) {
    out[n++] = static_cast<uint8_t>(nibble(hex[0]) << 4 | nibble(hex[1]));
  }
  return n;
}

// Encrypts and decrypts each vector as a bare block and compares the result with the expected
// bytes. The block length comes from the plaintext's digits, so the same code serves 8-byte and
// 16-byte ciphers.
template <typename Cipher>
bool RunSelfTest(const BlockVector* vectors, size_t count) {
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    uint8_t key[64], plain[16], cipherText[16], work[16];
    const size_t keyBytes = FromHex(vectors[i].keyHex, key);
    const size_t blockBytes = FromHex(vectors[i].plainHex, plain);
    FromHex(vectors[i].cipherHex, cipherText);
    Cipher cipher;
    cipher.Init(key, static_cast<uint32_t>(keyBytes * 8));
    cipher.EncryptBlock(plain, work);
    ok = ok && std::memcmp(work, cipherText, blockBytes) == 0;
    // Decrypts the expected ciphertext and not the computed one, so that a fault in encryption
    // does not hide or cause one in decryption.
    cipher.DecryptBlock(cipherText, work);
    ok = ok && std::memcmp(work, plain, blockBytes) == 0;
  }
  return ok;
}

}  // namespace

// The vectors cover the three key lengths of 16, 24 and 32 bytes, and with them 10, 12 and 14
// rounds.
bool TQlbRijndael::SelfTest() {
  static constexpr BlockVector kVectors[] = {
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
  };
  return RunSelfTest<TQlbRijndael>(kVectors, std::size(kVectors));
}

// ---------------------------------------------------------------------------
// Blowfish. Initial P-array and S-boxes: the hexadecimal digits of pi's
// fractional part, in order.

namespace {

// Starting values for the 18 subkeys: one for each of the sixteen rounds and two for the final
// xor. InitKey copies them before mixing in the key.
constexpr std::array<uint32_t, 18> kBlowfishP = {{
    0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344, 0xA4093822, 0x299F31D0,
    0x082EFA98, 0xEC4E6C89, 0x452821E6, 0x38D01377, 0xBE5466CF, 0x34E90C6C,
    0xC0AC29B7, 0xC97C50DD, 0x3F84D5B5, 0xB5470917, 0x9216D5D9, 0x8979FB1B,
}};
// The first of four boxes, one for each byte of the word entering the round function. This one is
// indexed by the top byte and S3 by the lowest.
constexpr std::array<uint32_t, 256> kBlowfishS0 = {{
    0xD1310BA6, 0x98DFB5AC, 0x2FFD72DB, 0xD01ADFB7, 0xB8E1AFED, 0x6A267E96,
    0xBA7C9045, 0xF12C7F99, 0x24A19947, 0xB3916CF7, 0x0801F2E2, 0x858EFC16,
    0x636920D8, 0x71574E69, 0xA458FEA3, 0xF4933D7E, 0x0D95748F, 0x728EB658,
    0x718BCD58, 0x82154AEE, 0x7B54A41D, 0xC25A59B5, 0x9C30D539, 0x2AF26013,
    0xC5D1B023, 0x286085F0, 0xCA417918, 0xB8DB38EF, 0x8E79DCB0, 0x603A180E,
    0x6C9E0E8B, 0xB01E8A3E, 0xD71577C1, 0xBD314B27, 0x78AF2FDA, 0x55605C60,
    0xE65525F3, 0xAA55AB94, 0x57489862, 0x63E81440, 0x55CA396A, 0x2AAB10B6,
    0xB4CC5C34, 0x1141E8CE, 0xA15486AF, 0x7C72E993, 0xB3EE1411, 0x636FBC2A,
    0x2BA9C55D, 0x741831F6, 0xCE5C3E16, 0x9B87931E, 0xAFD6BA33, 0x6C24CF5C,
    0x7A325381, 0x28958677, 0x3B8F4898, 0x6B4BB9AF, 0xC4BFE81B, 0x66282193,
    0x61D809CC, 0xFB21A991, 0x487CAC60, 0x5DEC8032, 0xEF845D5D, 0xE98575B1,
    0xDC262302, 0xEB651B88, 0x23893E81, 0xD396ACC5, 0x0F6D6FF3, 0x83F44239,
    0x2E0B4482, 0xA4842004, 0x69C8F04A, 0x9E1F9B5E, 0x21C66842, 0xF6E96C9A,
    0x670C9C61, 0xABD388F0, 0x6A51A0D2, 0xD8542F68, 0x960FA728, 0xAB5133A3,
    0x6EEF0B6C, 0x137A3BE4, 0xBA3BF050, 0x7EFB2A98, 0xA1F1651D, 0x39AF0176,
    0x66CA593E, 0x82430E88, 0x8CEE8619, 0x456F9FB4, 0x7D84A5C3, 0x3B8B5EBE,
    0xE06F75D8, 0x85C12073, 0x401A449F, 0x56C16AA6, 0x4ED3AA62, 0x363F7706,
    0x1BFEDF72, 0x429B023D, 0x37D0D724, 0xD00A1248, 0xDB0FEAD3, 0x49F1C09B,
    0x075372C9, 0x80991B7B, 0x25D479D8, 0xF6E8DEF7, 0xE3FE501A, 0xB6794C3B,
    0x976CE0BD, 0x04C006BA, 0xC1A94FB6, 0x409F60C4, 0x5E5C9EC2, 0x196A2463,
    0x68FB6FAF, 0x3E6C53B5, 0x1339B2EB, 0x3B52EC6F, 0x6DFC511F, 0x9B30952C,
    0xCC814544, 0xAF5EBD09, 0xBEE3D004, 0xDE334AFD, 0x660F2807, 0x192E4BB3,
    0xC0CBA857, 0x45C8740F, 0xD20B5F39, 0xB9D3FBDB, 0x5579C0BD, 0x1A60320A,
    0xD6A100C6, 0x402C7279, 0x679F25FE, 0xFB1FA3CC, 0x8EA5E9F8, 0xDB3222F8,
    0x3C7516DF, 0xFD616B15, 0x2F501EC8, 0xAD0552AB, 0x323DB5FA, 0xFD238760,
    0x53317B48, 0x3E00DF82, 0x9E5C57BB, 0xCA6F8CA0, 0x1A87562E, 0xDF1769DB,
    0xD542A8F6, 0x287EFFC3, 0xAC6732C6, 0x8C4F5573, 0x695B27B0, 0xBBCA58C8,
    0xE1FFA35D, 0xB8F011A0, 0x10FA3D98, 0xFD2183B8, 0x4AFCB56C, 0x2DD1D35B,
    0x9A53E479, 0xB6F84565, 0xD28E49BC, 0x4BFB9790, 0xE1DDF2DA, 0xA4CB7E33,
    0x62FB1341, 0xCEE4C6E8, 0xEF20CADA, 0x36774C01, 0xD07E9EFE, 0x2BF11FB4,
    0x95DBDA4D, 0xAE909198, 0xEAAD8E71, 0x6B93D5A0, 0xD08ED1D0, 0xAFC725E0,
    0x8E3C5B2F, 0x8E7594B7, 0x8FF6E2FB, 0xF2122B64, 0x8888B812, 0x900DF01C,
    0x4FAD5EA0, 0x688FC31C, 0xD1CFF191, 0xB3A8C1AD, 0x2F2F2218, 0xBE0E1777,
    0xEA752DFE, 0x8B021FA1, 0xE5A0CC0F, 0xB56F74E8, 0x18ACF3D6, 0xCE89E299,
    0xB4A84FE0, 0xFD13E0B7, 0x7CC43B81, 0xD2ADA8D9, 0x165FA266, 0x80957705,
    0x93CC7314, 0x211A1477, 0xE6AD2065, 0x77B5FA86, 0xC75442F5, 0xFB9D35CF,
    0xEBCDAF0C, 0x7B3E89A0, 0xD6411BD3, 0xAE1E7E49, 0x00250E2D, 0x2071B35E,
    0x226800BB, 0x57B8E0AF, 0x2464369B, 0xF009B91E, 0x5563911D, 0x59DFA6AA,
    0x78C14389, 0xD95A537F, 0x207D5BA2, 0x02E5B9C5, 0x83260376, 0x6295CFA9,
    0x11C81968, 0x4E734A41, 0xB3472DCA, 0x7B14A94A, 0x1B510052, 0x9A532915,
    0xD60F573F, 0xBC9BC6E4, 0x2B60A476, 0x81E67400, 0x08BA6FB5, 0x571BE91F,
    0xF296EC6B, 0x2A0DD915, 0xB6636521, 0xE7B9F9B6, 0xFF34052E, 0xC5855664,
    0x53B02D5D, 0xA99F8FA1, 0x08BA4799, 0x6E85076A,
}};
constexpr std::array<uint32_t, 256> kBlowfishS1 = {{
    0x4B7A70E9, 0xB5B32944, 0xDB75092E, 0xC4192623, 0xAD6EA6B0, 0x49A7DF7D,
    0x9CEE60B8, 0x8FEDB266, 0xECAA8C71, 0x699A17FF, 0x5664526C, 0xC2B19EE1,
    0x193602A5, 0x75094C29, 0xA0591340, 0xE4183A3E, 0x3F54989A, 0x5B429D65,
    0x6B8FE4D6, 0x99F73FD6, 0xA1D29C07, 0xEFE830F5, 0x4D2D38E6, 0xF0255DC1,
    0x4CDD2086, 0x8470EB26, 0x6382E9C6, 0x021ECC5E, 0x09686B3F, 0x3EBAEFC9,
    0x3C971814, 0x6B6A70A1, 0x687F3584, 0x52A0E286, 0xB79C5305, 0xAA500737,
    0x3E07841C, 0x7FDEAE5C, 0x8E7D44EC, 0x5716F2B8, 0xB03ADA37, 0xF0500C0D,
    0xF01C1F04, 0x0200B3FF, 0xAE0CF51A, 0x3CB574B2, 0x25837A58, 0xDC0921BD,
    0xD19113F9, 0x7CA92FF6, 0x94324773, 0x22F54701, 0x3AE5E581, 0x37C2DADC,
    0xC8B57634, 0x9AF3DDA7, 0xA9446146, 0x0FD0030E, 0xECC8C73E, 0xA4751E41,
    0xE238CD99, 0x3BEA0E2F, 0x3280BBA1, 0x183EB331, 0x4E548B38, 0x4F6DB908,
    0x6F420D03, 0xF60A04BF, 0x2CB81290, 0x24977C79, 0x5679B072, 0xBCAF89AF,
    0xDE9A771F, 0xD9930810, 0xB38BAE12, 0xDCCF3F2E, 0x5512721F, 0x2E6B7124,
    0x501ADDE6, 0x9F84CD87, 0x7A584718, 0x7408DA17, 0xBC9F9ABC, 0xE94B7D8C,
    0xEC7AEC3A, 0xDB851DFA, 0x63094366, 0xC464C3D2, 0xEF1C1847, 0x3215D908,
    0xDD433B37, 0x24C2BA16, 0x12A14D43, 0x2A65C451, 0x50940002, 0x133AE4DD,
    0x71DFF89E, 0x10314E55, 0x81AC77D6, 0x5F11199B, 0x043556F1, 0xD7A3C76B,
    0x3C11183B, 0x5924A509, 0xF28FE6ED, 0x97F1FBFA, 0x9EBABF2C, 0x1E153C6E,
    0x86E34570, 0xEAE96FB1, 0x860E5E0A, 0x5A3E2AB3, 0x771FE71C, 0x4E3D06FA,
    0x2965DCB9, 0x99E71D0F, 0x803E89D6, 0x5266C825, 0x2E4CC978, 0x9C10B36A,
    0xC6150EBA, 0x94E2EA78, 0xA5FC3C53, 0x1E0A2DF4, 0xF2F74EA7, 0x361D2B3D,
    0x1939260F, 0x19C27960, 0x5223A708, 0xF71312B6, 0xEBADFE6E, 0xEAC31F66,
    0xE3BC4595, 0xA67BC883, 0xB17F37D1, 0x018CFF28, 0xC332DDEF, 0xBE6C5AA5,
    0x65582185, 0x68AB9802, 0xEECEA50F, 0xDB2F953B, 0x2AEF7DAD, 0x5B6E2F84,
    0x1521B628, 0x29076170, 0xECDD4775, 0x619F1510, 0x13CCA830, 0xEB61BD96,
    0x0334FE1E, 0xAA0363CF, 0xB5735C90, 0x4C70A239, 0xD59E9E0B, 0xCBAADE14,
    0xEECC86BC, 0x60622CA7, 0x9CAB5CAB, 0xB2F3846E, 0x648B1EAF, 0x19BDF0CA,
    0xA02369B9, 0x655ABB50, 0x40685A32, 0x3C2AB4B3, 0x319EE9D5, 0xC021B8F7,
    0x9B540B19, 0x875FA099, 0x95F7997E, 0x623D7DA8, 0xF837889A, 0x97E32D77,
    0x11ED935F, 0x16681281, 0x0E358829, 0xC7E61FD6, 0x96DEDFA1, 0x7858BA99,
    0x57F584A5, 0x1B227263, 0x9B83C3FF, 0x1AC24696, 0xCDB30AEB, 0x532E3054,
    0x8FD948E4, 0x6DBC3128, 0x58EBF2EF, 0x34C6FFEA, 0xFE28ED61, 0xEE7C3C73,
    0x5D4A14D9, 0xE864B7E3, 0x42105D14, 0x203E13E0, 0x45EEE2B6, 0xA3AAABEA,
    0xDB6C4F15, 0xFACB4FD0, 0xC742F442, 0xEF6ABBB5, 0x654F3B1D, 0x41CD2105,
    0xD81E799E, 0x86854DC7, 0xE44B476A, 0x3D816250, 0xCF62A1F2, 0x5B8D2646,
    0xFC8883A0, 0xC1C7B6A3, 0x7F1524C3, 0x69CB7492, 0x47848A0B, 0x5692B285,
    0x095BBF00, 0xAD19489D, 0x1462B174, 0x23820E00, 0x58428D2A, 0x0C55F5EA,
    0x1DADF43E, 0x233F7061, 0x3372F092, 0x8D937E41, 0xD65FECF1, 0x6C223BDB,
    0x7CDE3759, 0xCBEE7460, 0x4085F2A7, 0xCE77326E, 0xA6078084, 0x19F8509E,
    0xE8EFD855, 0x61D99735, 0xA969A7AA, 0xC50C06C2, 0x5A04ABFC, 0x800BCADC,
    0x9E447A2E, 0xC3453484, 0xFDD56705, 0x0E1E9EC9, 0xDB73DBD3, 0x105588CD,
    0x675FDA79, 0xE3674340, 0xC5C43465, 0x713E38D8, 0x3D28F89E, 0xF16DFF20,
    0x153E21E7, 0x8FB03D4A, 0xE6E39F2B, 0xDB83ADF7,
}};
constexpr std::array<uint32_t, 256> kBlowfishS2 = {{
    0xE93D5A68, 0x948140F7, 0xF64C261C, 0x94692934, 0x411520F7, 0x7602D4F7,
    0xBCF46B2E, 0xD4A20068, 0xD4082471, 0x3320F46A, 0x43B7D4B7, 0x500061AF,
    0x1E39F62E, 0x97244546, 0x14214F74, 0xBF8B8840, 0x4D95FC1D, 0x96B591AF,
    0x70F4DDD3, 0x66A02F45, 0xBFBC09EC, 0x03BD9785, 0x7FAC6DD0, 0x31CB8504,
    0x96EB27B3, 0x55FD3941, 0xDA2547E6, 0xABCA0A9A, 0x28507825, 0x530429F4,
    0x0A2C86DA, 0xE9B66DFB, 0x68DC1462, 0xD7486900, 0x680EC0A4, 0x27A18DEE,
    0x4F3FFEA2, 0xE887AD8C, 0xB58CE006, 0x7AF4D6B6, 0xAACE1E7C, 0xD3375FEC,
    0xCE78A399, 0x406B2A42, 0x20FE9E35, 0xD9F385B9, 0xEE39D7AB, 0x3B124E8B,
    0x1DC9FAF7, 0x4B6D1856, 0x26A36631, 0xEAE397B2, 0x3A6EFA74, 0xDD5B4332,
    0x6841E7F7, 0xCA7820FB, 0xFB0AF54E, 0xD8FEB397, 0x454056AC, 0xBA489527,
    0x55533A3A, 0x20838D87, 0xFE6BA9B7, 0xD096954B, 0x55A867BC, 0xA1159A58,
    0xCCA92963, 0x99E1DB33, 0xA62A4A56, 0x3F3125F9, 0x5EF47E1C, 0x9029317C,
    0xFDF8E802, 0x04272F70, 0x80BB155C, 0x05282CE3, 0x95C11548, 0xE4C66D22,
    0x48C1133F, 0xC70F86DC, 0x07F9C9EE, 0x41041F0F, 0x404779A4, 0x5D886E17,
    0x325F51EB, 0xD59BC0D1, 0xF2BCC18F, 0x41113564, 0x257B7834, 0x602A9C60,
    0xDFF8E8A3, 0x1F636C1B, 0x0E12B4C2, 0x02E1329E, 0xAF664FD1, 0xCAD18115,
    0x6B2395E0, 0x333E92E1, 0x3B240B62, 0xEEBEB922, 0x85B2A20E, 0xE6BA0D99,
    0xDE720C8C, 0x2DA2F728, 0xD0127845, 0x95B794FD, 0x647D0862, 0xE7CCF5F0,
    0x5449A36F, 0x877D48FA, 0xC39DFD27, 0xF33E8D1E, 0x0A476341, 0x992EFF74,
    0x3A6F6EAB, 0xF4F8FD37, 0xA812DC60, 0xA1EBDDF8, 0x991BE14C, 0xDB6E6B0D,
    0xC67B5510, 0x6D672C37, 0x2765D43B, 0xDCD0E804, 0xF1290DC7, 0xCC00FFA3,
    0xB5390F92, 0x690FED0B, 0x667B9FFB, 0xCEDB7D9C, 0xA091CF0B, 0xD9155EA3,
    0xBB132F88, 0x515BAD24, 0x7B9479BF, 0x763BD6EB, 0x37392EB3, 0xCC115979,
    0x8026E297, 0xF42E312D, 0x6842ADA7, 0xC66A2B3B, 0x12754CCC, 0x782EF11C,
    0x6A124237, 0xB79251E7, 0x06A1BBE6, 0x4BFB6350, 0x1A6B1018, 0x11CAEDFA,
    0x3D25BDD8, 0xE2E1C3C9, 0x44421659, 0x0A121386, 0xD90CEC6E, 0xD5ABEA2A,
    0x64AF674E, 0xDA86A85F, 0xBEBFE988, 0x64E4C3FE, 0x9DBC8057, 0xF0F7C086,
    0x60787BF8, 0x6003604D, 0xD1FD8346, 0xF6381FB0, 0x7745AE04, 0xD736FCCC,
    0x83426B33, 0xF01EAB71, 0xB0804187, 0x3C005E5F, 0x77A057BE, 0xBDE8AE24,
    0x55464299, 0xBF582E61, 0x4E58F48F, 0xF2DDFDA2, 0xF474EF38, 0x8789BDC2,
    0x5366F9C3, 0xC8B38E74, 0xB475F255, 0x46FCD9B9, 0x7AEB2661, 0x8B1DDF84,
    0x846A0E79, 0x915F95E2, 0x466E598E, 0x20B45770, 0x8CD55591, 0xC902DE4C,
    0xB90BACE1, 0xBB8205D0, 0x11A86248, 0x7574A99E, 0xB77F19B6, 0xE0A9DC09,
    0x662D09A1, 0xC4324633, 0xE85A1F02, 0x09F0BE8C, 0x4A99A025, 0x1D6EFE10,
    0x1AB93D1D, 0x0BA5A4DF, 0xA186F20F, 0x2868F169, 0xDCB7DA83, 0x573906FE,
    0xA1E2CE9B, 0x4FCD7F52, 0x50115E01, 0xA70683FA, 0xA002B5C4, 0x0DE6D027,
    0x9AF88C27, 0x773F8641, 0xC3604C06, 0x61A806B5, 0xF0177A28, 0xC0F586E0,
    0x006058AA, 0x30DC7D62, 0x11E69ED7, 0x2338EA63, 0x53C2DD94, 0xC2C21634,
    0xBBCBEE56, 0x90BCB6DE, 0xEBFC7DA1, 0xCE591D76, 0x6F05E409, 0x4B7C0188,
    0x39720A3D, 0x7C927C24, 0x86E3725F, 0x724D9DB9, 0x1AC15BB4, 0xD39EB8FC,
    0xED545578, 0x08FCA5B5, 0xD83D7CD3, 0x4DAD0FC4, 0x1E50EF5E, 0xB161E6F8,
    0xA28514D9, 0x6C51133C, 0x6FD5C7E7, 0x56E14EC4, 0x362ABFCE, 0xDDC6C837,
    0xD79A3234, 0x92638212, 0x670EFA8E, 0x406000E0,
}};
constexpr std::array<uint32_t, 256> kBlowfishS3 = {{
    0x3A39CE37, 0xD3FAF5CF, 0xABC27737, 0x5AC52D1B, 0x5CB0679E, 0x4FA33742,
    0xD3822740, 0x99BC9BBE, 0xD5118E9D, 0xBF0F7315, 0xD62D1C7E, 0xC700C47B,
    0xB78C1B6B, 0x21A19045, 0xB26EB1BE, 0x6A366EB4, 0x5748AB2F, 0xBC946E79,
    0xC6A376D2, 0x6549C2C8, 0x530FF8EE, 0x468DDE7D, 0xD5730A1D, 0x4CD04DC6,
    0x2939BBDB, 0xA9BA4650, 0xAC9526E8, 0xBE5EE304, 0xA1FAD5F0, 0x6A2D519A,
    0x63EF8CE2, 0x9A86EE22, 0xC089C2B8, 0x43242EF6, 0xA51E03AA, 0x9CF2D0A4,
    0x83C061BA, 0x9BE96A4D, 0x8FE51550, 0xBA645BD6, 0x2826A2F9, 0xA73A3AE1,
    0x4BA99586, 0xEF5562E9, 0xC72FEFD3, 0xF752F7DA, 0x3F046F69, 0x77FA0A59,
    0x80E4A915, 0x87B08601, 0x9B09E6AD, 0x3B3EE593, 0xE990FD5A, 0x9E34D797,
    0x2CF0B7D9, 0x022B8B51, 0x96D5AC3A, 0x017DA67D, 0xD1CF3ED6, 0x7C7D2D28,
    0x1F9F25CF, 0xADF2B89B, 0x5AD6B472, 0x5A88F54C, 0xE029AC71, 0xE019A5E6,
    0x47B0ACFD, 0xED93FA9B, 0xE8D3C48D, 0x283B57CC, 0xF8D56629, 0x79132E28,
    0x785F0191, 0xED756055, 0xF7960E44, 0xE3D35E8C, 0x15056DD4, 0x88F46DBA,
    0x03A16125, 0x0564F0BD, 0xC3EB9E15, 0x3C9057A2, 0x97271AEC, 0xA93A072A,
    0x1B3F6D9B, 0x1E6321F5, 0xF59C66FB, 0x26DCF319, 0x7533D928, 0xB155FDF5,
    0x03563482, 0x8ABA3CBB, 0x28517711, 0xC20AD9F8, 0xABCC5167, 0xCCAD925F,
    0x4DE81751, 0x3830DC8E, 0x379D5862, 0x9320F991, 0xEA7A90C2, 0xFB3E7BCE,
    0x5121CE64, 0x774FBE32, 0xA8B6E37E, 0xC3293D46, 0x48DE5369, 0x6413E680,
    0xA2AE0810, 0xDD6DB224, 0x69852DFD, 0x09072166, 0xB39A460A, 0x6445C0DD,
    0x586CDECF, 0x1C20C8AE, 0x5BBEF7DD, 0x1B588D40, 0xCCD2017F, 0x6BB4E3BB,
    0xDDA26A7E, 0x3A59FF45, 0x3E350A44, 0xBCB4CDD5, 0x72EACEA8, 0xFA6484BB,
    0x8D6612AE, 0xBF3C6F47, 0xD29BE463, 0x542F5D9E, 0xAEC2771B, 0xF64E6370,
    0x740E0D8D, 0xE75B1357, 0xF8721671, 0xAF537D5D, 0x4040CB08, 0x4EB4E2CC,
    0x34D2466A, 0x0115AF84, 0xE1B00428, 0x95983A1D, 0x06B89FB4, 0xCE6EA048,
    0x6F3F3B82, 0x3520AB82, 0x011A1D4B, 0x277227F8, 0x611560B1, 0xE7933FDC,
    0xBB3A792B, 0x344525BD, 0xA08839E1, 0x51CE794B, 0x2F32C9B7, 0xA01FBAC9,
    0xE01CC87E, 0xBCC7D1F6, 0xCF0111C3, 0xA1E8AAC7, 0x1A908749, 0xD44FBD9A,
    0xD0DADECB, 0xD50ADA38, 0x0339C32A, 0xC6913667, 0x8DF9317C, 0xE0B12B4F,
    0xF79E59B7, 0x43F5BB3A, 0xF2D519FF, 0x27D9459C, 0xBF97222C, 0x15E6FC2A,
    0x0F91FC71, 0x9B941525, 0xFAE59361, 0xCEB69CEB, 0xC2A86459, 0x12BAA8D1,
    0xB6C1075E, 0xE3056A0C, 0x10D25065, 0xCB03A442, 0xE0EC6E0E, 0x1698DB3B,
    0x4C98A0BE, 0x3278E964, 0x9F1F9532, 0xE0D392DF, 0xD3A0342B, 0x8971F21E,
    0x1B0A7441, 0x4BA3348C, 0xC5BE7120, 0xC37632D8, 0xDF359F8D, 0x9B992F2E,
    0xE60B6F47, 0x0FE3F11D, 0xE54CDA54, 0x1EDAD891, 0xCE6279CF, 0xCD3E7E6F,
    0x1618B166, 0xFD2C1D05, 0x848FD2C5, 0xF6FB2299, 0xF523F357, 0xA6327623,
    0x93A83531, 0x56CCCD02, 0xACF08162, 0x5A75EBB5, 0x6E163697, 0x88D273CC,
    0xDE966292, 0x81B949D0, 0x4C50901B, 0x71C65614, 0xE6C6C7BD, 0x327A140A,
    0x45E1D006, 0xC3F27B9A, 0xC9AA53FD, 0x62A80F00, 0xBB25BFE2, 0x35BDD2F6,
    0x71126905, 0xB2040222, 0xB6CBCF7C, 0xCD769C2B, 0x53113EC0, 0x1640E3D3,
    0x38ABBD60, 0x2547ADF0, 0xBA38209C, 0xF746CE76, 0x77AFA1C5, 0x20756060,
    0x85CBFE4E, 0x8AE88DD8, 0x7AAAF9B0, 0x4CF9AA7E, 0x1948C25C, 0x02FB8A8C,
    0x01C36AE4, 0xD6EBE1F9, 0x90D4F869, 0xA65CDEA0, 0x3F09252D, 0xC208E69F,
    0xB74E6132, 0xCE77E25B, 0x578FDFE3, 0x3AC372E6,
}};

}  // namespace

TQlbBlowfish::TQlbBlowfish() {
  // Fills the tables with the value Wipe leaves; they become usable only through InitKey.
  for (auto& box : SBoxes) box.fill(0xFFFFFFFF);
  PArray.fill(0xFFFFFFFF);
}

TQlbBlowfish::~TQlbBlowfish() {
  WipeMemory(SBoxes.data(), sizeof SBoxes, 0xFF);
  WipeMemory(PArray.data(), sizeof PArray, 0xFF);
}

void TQlbBlowfish::Wipe() {
  WipeMemory(SBoxes.data(), sizeof SBoxes, 0xFF);
  WipeMemory(PArray.data(), sizeof PArray, 0xFF);
  TQlbBlockCipher64::Wipe();
}

// Runs the sixteen rounds two at a time. The halves trade roles from one round to the next instead
// of being swapped, so the second round's subkey is xored into r together with f(l).
void TQlbBlowfish::EncipherHalves(uint32_t& left, uint32_t& right) const {
  const auto& s = SBoxes;
  auto f = [&s](uint32_t x) {
    // The additions must wrap modulo 2^32, which unsigned arithmetic guarantees, and the order of
    // add, xor, add is part of the cipher.
    return ((s[0][x >> 24] + s[1][(x >> 16) & 0xFF]) ^ s[2][(x >> 8) & 0xFF]) + s[3][x & 0xFF];
  };
  uint32_t l = left, r = right;
#pragma GCC unroll 8
  for (int i = 0; i < 16; i += 2) {
    l ^= PArray[i];
    r ^= f(l) ^ PArray[i + 1];
    l ^= f(r);
  }
  // The halves cross over here: the new left comes from r with subkey 17 and the new right from l
  // with subkey 16.
  left = r ^ PArray[17];
  right = l ^ PArray[16];
}

// The same network with the subkeys read backwards, so no separate decryption schedule exists. The
// loop uses 17 down to 2 and leaves 0 and 1 for the end.
void TQlbBlowfish::DecipherHalves(uint32_t& left, uint32_t& right) const {
  const auto& s = SBoxes;
  auto f = [&s](uint32_t x) {
    return ((s[0][x >> 24] + s[1][(x >> 16) & 0xFF]) ^ s[2][(x >> 8) & 0xFF]) + s[3][x & 0xFF];
  };
  uint32_t l = left, r = right;
#pragma GCC unroll 8
  for (int i = 17; i > 1; i -= 2) {
    l ^= PArray[i];
    r ^= f(l) ^ PArray[i - 1];
    l ^= f(r);
  }
  left = r ^ PArray[0];
  right = l ^ PArray[1];
}

// Each round's table loads wait on the round before; blocks side by side
// keep the load ports busy while one block waits. Every lane is its own
// variable in a general register: held in arrays indexed by a loop, the lanes
// went through the stack on every round, and vectorised, every table index
// and load crossed between vector and general registers.
#if defined(__GNUC__) && !defined(__clang__)
#define QLB_SCALAR_LANES __attribute__((optimize("no-tree-vectorize")))
#else
#define QLB_SCALAR_LANES
#endif

namespace {

// Four blocks of 8 bytes are worked on side by side, so one pass of DecryptCBC covers 32 bytes.
constexpr size_t kBlowfishLanes = 4;
using BlowfishLanes = std::array<uint32_t, kBlowfishLanes>;
using BlowfishBoxes = std::array<std::array<uint32_t, 256>, 4>;

// Calls fn with each lane's index as a constant, so that no lane is indexed
// at run time.
template <class Fn>
inline void EachLane(Fn&& fn) {
  // Expands into four calls with the indexes 0 to 3. Each index has a type of its own, which is
  // also what lets a callback test it with if constexpr.
  [&]<size_t... K>(std::index_sequence<K...>) {
    (fn(std::integral_constant<size_t, K>{}), ...);
  }(std::make_index_sequence<kBlowfishLanes>{});
}

inline uint32_t BlowfishF(const BlowfishBoxes& s, uint32_t x) {
  return ((s[0][x >> 24] + s[1][(x >> 16) & 0xFF]) ^ s[2][(x >> 8) & 0xFF]) + s[3][x & 0xFF];
}

// The sixteen rounds and the final swap on every lane; deciphering takes the
// P-array backwards.
template <bool Decipher>
inline void BlowfishRounds(const BlowfishBoxes& s, const std::array<uint32_t, 18>& p, BlowfishLanes& l,
                           BlowfishLanes& r) {
  for (int i = 0; i < 16; i += 2) {
    // Enciphering uses subkeys 0 and 1 first and 14 and 15 last; deciphering uses 17 and 16 first
    // and 3 and 2 last. Either way the two left over are applied after the loop.
    const uint32_t p0 = p[Decipher ? 17 - i : i], p1 = p[Decipher ? 16 - i : i + 1];
    // All lanes finish this half-step before the next one begins, so the table loads of
    // independent blocks stand next to each other.
    EachLane([&](auto k) {
      l[k] ^= p0;
      r[k] ^= BlowfishF(s, l[k]) ^ p1;
    });
    EachLane([&](auto k) { l[k] ^= BlowfishF(s, r[k]); });
  }
  const uint32_t pl = p[Decipher ? 0 : 17], pr = p[Decipher ? 1 : 16];
  EachLane([&](auto k) {
    // Needs the temporary because r[k] is overwritten before l[k] receives its new value.
    const uint32_t left = r[k] ^ pl;
    r[k] = l[k] ^ pr;
    l[k] = left;
  });
}

}  // namespace

// Deciphers whole blocks in groups of four and then one by one. In decryption each block depends
// only on ciphertext, which is at hand from the start, so the lanes do not wait for each other.
QLB_SCALAR_LANES void TQlbBlowfish::DecryptCBC(const void* inV, void* outV, size_t count) {
  CheckInitialized();
  const auto* in = static_cast<const uint8_t*>(inV);
  auto* out = static_cast<uint8_t*>(outV);
  const size_t whole = count - count % 8;
  uint32_t prevL = LoadBE32(CV.data()), prevR = LoadBE32(CV.data() + 4);
  size_t i = 0;
  // With whole = 40, one pass here covers 32 bytes and the loop below takes the last block.
  for (; i + 8 * kBlowfishLanes <= whole; i += 8 * kBlowfishLanes) {
    BlowfishLanes cl, cr, l, r;
    EachLane([&](auto k) {
      // l and r are deciphered where they are, while cl and cr keep the ciphertext to chain the
      // following lane. All four blocks are read before any is written.
      l[k] = cl[k] = LoadBE32(in + i + 8 * k);  // in may be out
      r[k] = cr[k] = LoadBE32(in + i + 8 * k + 4);
    });
    BlowfishRounds<true>(SBoxes, PArray, l, r);
    EachLane([&](auto k) {
      uint32_t beforeL = prevL, beforeR = prevR;
      // Lane 0 keeps the block before the group. For that lane the branch is left out at compile
      // time, as cl[k - 1] would be an index below the array.
      if constexpr (k > 0) {
        beforeL = cl[k - 1];
        beforeR = cr[k - 1];
      }
      StoreBE32(out + i + 8 * k, l[k] ^ beforeL);
      StoreBE32(out + i + 8 * k + 4, r[k] ^ beforeR);
    });
    prevL = cl[kBlowfishLanes - 1];
    prevR = cr[kBlowfishLanes - 1];
  }
  for (; i < whole; i += 8) {
    const uint32_t cl = LoadBE32(in + i), cr = LoadBE32(in + i + 4);
    uint32_t l = cl, r = cr;
    DecipherHalves(l, r);
    StoreBE32(out + i, l ^ prevL);
    StoreBE32(out + i + 4, r ^ prevR);
    prevL = cl;
    prevR = cr;
  }
  // CV has to be stored before Tail, which encrypts it for the rest and would otherwise use the
  // value from before this call.
  StoreBE32(CV.data(), prevL);
  StoreBE32(CV.data() + 4, prevR);
  Tail(in + whole, out + whole, count - whole);
}

// Gives each lane a unit of its own, since blocks within one CBC encryption chain depend on each
// other. The result matches the base method, which handles unit after unit.
QLB_SCALAR_LANES void TQlbBlowfish::EncryptCBCUnits(std::span<uint8_t* const> units, size_t size) {
  CheckInitialized();
  const size_t whole = size - size % 8;
  const uint32_t ivL = LoadBE32(IV.data()), ivR = LoadBE32(IV.data() + 4);
  for (size_t done = 0; done < units.size(); done += kBlowfishLanes) {
    // A short group repeats its first unit in the spare lanes: every lane
    // reads a block before any lane writes it, so the repeats agree.
    const size_t used = std::min(kBlowfishLanes, units.size() - done);
    std::array<uint8_t*, kBlowfishLanes> u;
    BlowfishLanes l, r;
    EachLane([&](auto k) {
      u[k] = units[done + (k < used ? k : 0)];
      l[k] = ivL;
      r[k] = ivR;
    });
    for (size_t i = 0; i < whole; i += 8) {
      EachLane([&](auto k) {
        // l and r carry the lane's last ciphertext, or the IV at first, so xoring the plaintext
        // into them is the CBC step and the rounds turn them into the next ciphertext.
        l[k] ^= LoadBE32(u[k] + i);
        r[k] ^= LoadBE32(u[k] + i + 4);
      });
      BlowfishRounds<false>(SBoxes, PArray, l, r);
      EachLane([&](auto k) {
        StoreBE32(u[k] + i, l[k]);
        StoreBE32(u[k] + i + 4, r[k]);
      });
    }
    if (whole < size) {
      // The tail rule: the rest xor the first bytes of E(CV), once per unit.
      BlowfishRounds<false>(SBoxes, PArray, l, r);
      // Only the lanes in use may write here. A spare lane repeats the first unit, and a second
      // xor with the same stream would undo the first.
      for (size_t k = 0; k < used; ++k) {
        uint8_t stream[8];
        StoreBE32(stream, l[k]);
        StoreBE32(stream + 4, r[k]);
        XorBuffer(u[k] + whole, stream, u[k] + whole, size - whole);
      }
    }
  }
  // CV was not used by the lanes; setting it to the IV gives the same end state as the base
  // method.
  Reset();
}

// Mixes the key into the subkeys, then replaces all 18 subkeys and 1024 box words with the
// cipher's own output. That is 521 block encryptions for one key, so changing keys costs far more
// than encrypting a block.
void TQlbBlowfish::InitKey(const void* key, uint32_t keySizeBits) {
  const auto* k = static_cast<const uint8_t*>(key);
  const size_t keyBytes = keySizeBits / 8;  // at least 1: Init refuses shorter keys
  // Starts from the constants each time, because the previous key has overwritten both the boxes
  // and the subkeys.
  SBoxes = {kBlowfishS0, kBlowfishS1, kBlowfishS2, kBlowfishS3};
  PArray = kBlowfishP;
  size_t next = 0;
  for (uint32_t& p : PArray) {
    uint32_t word = 0;
    for (int b = 0; b < 4; ++b) {
      // The key is repeated as often as needed to cover 72 bytes. A 5-byte key gives the first
      // word bytes 0, 1, 2, 3 and the second word bytes 4, 0, 1, 2.
      word = (word << 8) | k[next];
      next = next + 1 == keyBytes ? 0 : next + 1;
    }
    p ^= word;
  }
  // The two halves carry on through both loops. Each step encrypts the output of the one before
  // with tables already partly replaced, so the subkeys must come first and the boxes follow in
  // order.
  uint32_t l = 0, r = 0;
  for (size_t i = 0; i < PArray.size(); i += 2) {
    EncipherHalves(l, r);
    PArray[i] = l;
    PArray[i + 1] = r;
  }
  for (auto& box : SBoxes) {
    for (size_t i = 0; i < box.size(); i += 2) {
      EncipherHalves(l, r);
      box[i] = l;
      box[i + 1] = r;
    }
  }
}

// Both words are loaded before either is stored, so in and out may be the same block, as the
// chaining modes require.
void TQlbBlowfish::CipherBlock(const uint8_t* in, uint8_t* out) const {
  uint32_t l = LoadBE32(in), r = LoadBE32(in + 4);
  EncipherHalves(l, r);
  StoreBE32(out, l);
  StoreBE32(out + 4, r);
}

void TQlbBlowfish::DecipherBlock(const uint8_t* in, uint8_t* out) const {
  uint32_t l = LoadBE32(in), r = LoadBE32(in + 4);
  DecipherHalves(l, r);
  StoreBE32(out, l);
  StoreBE32(out + 4, r);
}

bool TQlbBlowfish::SelfTest() {
  static constexpr BlockVector kVectors[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
  };
  return RunSelfTest<TQlbBlowfish>(kVectors, std::size(kVectors));
}

// ---------------------------------------------------------------------------
// Base64 (RFC 4648)

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Zero could not mark an invalid character, since it is the value of 'A'.
constexpr int8_t kNotBase64 = -1;

// Turns the alphabet round: 'A' maps to 0 and '/' to 63. Everything else, including '=' and white
// space, stays at kNotBase64.
constexpr std::array<int8_t, 256> MakeBase64Values() {
  std::array<int8_t, 256> values{};
  values.fill(kNotBase64);
  for (int i = 0; i < 64; ++i) values[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  return values;
}

constexpr std::array<int8_t, 256> kBase64Values = MakeBase64Values();

[[noreturn]] void InvalidBase64() { throw EConvertError("Invalid Base64 text"); }

inline uint32_t Base64Value(char c) {
  // The cast keeps the index within 0..255 where char is signed and the character lies above 127.
  const int8_t v = kBase64Values[static_cast<uint8_t>(c)];
  if (v == kNotBase64) InvalidBase64();
  return static_cast<uint32_t>(v);
}

}  // namespace

// Writes four characters for each three bytes, or part of three, and returns their number. The
// caller provides (count + 2) / 3 * 4 characters of room; no terminating zero is written.
size_t Base64Encode(const void* inV, char* out, size_t count) {
  const auto* in = static_cast<const uint8_t*>(inV);
  char* const start = out;
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit indexes: the bytes of "Man"
    // give "TWFu".
    const uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *out++ = kBase64Alphabet[group >> 18];
    *out++ = kBase64Alphabet[(group >> 12) & 63];
    *out++ = kBase64Alphabet[(group >> 6) & 63];
    *out++ = kBase64Alphabet[group & 63];
  }
  const size_t rest = count - i;
  if (rest > 0) {
    // One or two bytes are left, and the missing ones count as zero bits. "M" becomes "TQ==" and
    // "Ma" becomes "TWE=".
    const uint32_t group = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    *out++ = kBase64Alphabet[group >> 18];
    *out++ = kBase64Alphabet[(group >> 12) & 63];
    *out++ = rest == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
    *out++ = '=';
  }
  return static_cast<size_t>(out - start);
}

size_t Base64Decode(const char* in, void* outV, size_t count) {
  auto* out = static_cast<uint8_t*>(outV);
  uint8_t* const start = out;
  for (size_t i = 0; i + 4 <= count; i += 4) {
    const char* g = in + i;
    // The first two characters must be digits of the alphabet, as even a single byte needs both; a
    // '=' here is refused by Base64Value.
    uint32_t group = (Base64Value(g[0]) << 18) | (Base64Value(g[1]) << 12);
    // A '=' in third place means the group carries one byte, and the fourth character must then be
    // '=' too.
    if (g[2] == '=') {
      if (g[3] != '=') InvalidBase64();
      *out++ = static_cast<uint8_t>(group >> 16);
      continue;
    }
    group |= Base64Value(g[2]) << 6;
    // A '=' in last place only means that the group carries two bytes.
    if (g[3] == '=') {
      *out++ = static_cast<uint8_t>(group >> 16);
      *out++ = static_cast<uint8_t>(group >> 8);
      continue;
    }
    group |= Base64Value(g[3]);
    *out++ = static_cast<uint8_t>(group >> 16);
    *out++ = static_cast<uint8_t>(group >> 8);
    *out++ = static_cast<uint8_t>(group);
  }
  return static_cast<size_t>(out - start);
}

std::string Base64EncodeString(std::string_view data) {
  // The exact length, rounded up to whole groups: 1 to 3 bytes give 4 characters, 4 bytes give 8
  // and no bytes give none.
  std::string text((data.size() + 2) / 3 * 4, '\0');
  Base64Encode(data.data(), text.data(), data.size());
  return text;
}

std::string Base64DecodeString(std::string_view text) {
  // Reserves three bytes for each group, the most it can yield, and then cuts to the length
  // decoded. "TWFuTQ==" reserves 6 bytes and keeps 4.
  std::string data(text.size() / 4 * 3, '\0');
  data.resize(Base64Decode(text.data(), data.data(), text.size()));
  return data;
}

}  // namespace qlb
