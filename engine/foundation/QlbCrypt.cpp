#include "foundation/QlbCrypt.h"

#include <algorithm>
#include <bit>

namespace qlb {
namespace {

// One pass of the fast cipher over the buffer. The registers are fed the
// enciphered byte in both directions, so deciphering replays the register
// sequence of enciphering.
template <bool kDecipher>
void FastPass(uint8_t* data, size_t count, bool backwards, uint32_t key,
              const TQlbFastCipherSet& set) {
  // Locals, so that writes through `data` cannot make the compiler reload them.
  const uint32_t addend = set.Addend;
  const uint16_t mask1 = set.Mask1;
  const uint16_t mask2 = set.Mask2;
  uint16_t a = static_cast<uint16_t>(key);
  uint16_t b = static_cast<uint16_t>(key >> 16);
  for (size_t n = 0; n < count; ++n) {
    uint8_t& d = data[backwards ? count - 1 - n : n];
    // A:B as one 32-bit number, plus the addend.
    const uint32_t sum = ((uint32_t{a} << 16) | b) + addend;
    a = static_cast<uint16_t>(sum >> 16);
    b = static_cast<uint16_t>(sum);
    // Shift A:B left through B's top; B's low bit is added to A's low byte.
    const uint16_t fromA = a >> 15;
    const uint16_t fromB = b & 1;
    a = static_cast<uint16_t>(a << 1);
    b = static_cast<uint16_t>((b >> 1) | (fromA << 15));
    a = static_cast<uint16_t>((a & 0xFF00) | ((a + fromB) & 0xFF));
    if (std::popcount(static_cast<uint8_t>(a)) % 2 == 0) {
      a ^= mask1;
      b ^= mask2;
      const uint16_t lowB = b & 0xFF;
      const uint16_t highA = a >> 8;
      a = static_cast<uint16_t>((lowB << 8) | (a & 0xFF));
      b = static_cast<uint16_t>((b & 0xFF00) | highA);
      b = std::rotr(b, 1);
    }
    if constexpr (kDecipher) {
      a ^= d;
      d = static_cast<uint8_t>(d - (b >> 8));
    } else {
      d = static_cast<uint8_t>(d + (b >> 8));
      a ^= d;
    }
    b ^= static_cast<uint16_t>((a & 0xFF) << 8);
  }
}

}  // namespace

void FastEncipher(void* buffer, size_t count, uint32_t key) {
  auto* data = static_cast<uint8_t*>(buffer);
  FastPass<false>(data, count, false, key, kFastCipherSets[0]);
  FastPass<false>(data, count, true, key, kFastCipherSets[1]);
  FastPass<false>(data, count, false, key, kFastCipherSets[2]);
}

void FastDecipher(void* buffer, size_t count, uint32_t key) {
  auto* data = static_cast<uint8_t*>(buffer);
  FastPass<true>(data, count, false, key, kFastCipherSets[2]);
  FastPass<true>(data, count, true, key, kFastCipherSets[1]);
  FastPass<true>(data, count, false, key, kFastCipherSets[0]);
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
