// The engine's cipher framework: a hash base with MD5, a cipher base, a
// block-cipher base with five chaining modes over one-block functions, the
// Rijndael (AES) and Blowfish block functions, and Base64 text routines. The
// table encryption (QlbCrypt) is its caller; it calls nothing but the
// standard library and the engine's exception classes.
//
// What this framework adds to the published algorithms, and what stored
// tables depend on:
// - Init without an IV makes the IV the encryption of an all-zero block.
// - Reset returns the chaining value (CV) to the IV.
// - No mode pads. In every mode but CFB-8 whole blocks are processed first;
//   the last r = count mod B bytes are combined with the first r bytes of
//   E(CV) (CTR: E(counter), then the counter steps). CV is left where the
//   call ended, so consecutive calls continue one stream until Reset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/QlbErrors.h"

namespace qlb {

class EQlbHash : public EvrException {
 public:
  using EvrException::EvrException;
};

class EQlbCipher : public EvrException {
 public:
  using EvrException::EvrException;
};

class EQlbBlockCipher : public EQlbCipher {
 public:
  using EQlbCipher::EQlbCipher;
};

enum TQlbCipherMode : uint8_t {
  cmCBC = 0,
  cmCFB8bit = 1,
  cmCFBblock = 2,
  cmOFB = 3,
  cmCTR = 4,
};

// Overwrites `size` bytes with `value` in a way the compiler may not drop,
// for key material about to be released.
void WipeMemory(void* data, size_t size, uint8_t value = 0);

// out[i] := a[i] xor b[i]; out may be a or b.
void XorBuffer(const uint8_t* a, const uint8_t* b, uint8_t* out, size_t count);

// Adds 1 to a big-endian number of `size` bytes, wrapping at the top.
void IncrementCounter(uint8_t* counter, size_t size);

// ---------------------------------------------------------------------------
// Hashes. Calling order: Init, Update any number of times, Final. Final
// leaves the hash wiped, so it must be initialised again before reuse.

class TQlbHash {
 public:
  virtual ~TQlbHash() = default;
  TQlbHash(const TQlbHash&) = delete;
  TQlbHash& operator=(const TQlbHash&) = delete;

  virtual int Id() const { return -1; }
  virtual std::string Algorithm() const { return {}; }
  virtual int HashSize() const { return -1; }  // bits

  virtual bool SelfTest() { return false; }
  virtual void Init() {}
  // `digest` receives HashSize() / 8 bytes.
  virtual void Final(uint8_t* /*digest*/) {}
  virtual void Wipe() {}
  virtual void Update(const void* /*buffer*/, size_t /*count*/) {}

  void UpdateString(std::string_view text) { Update(text.data(), text.size()); }
  bool IsInitialized() const { return Initialized; }

 protected:
  TQlbHash() = default;
  void CheckInitialized() const;

  bool Initialized = false;
};

class TQlbMD5 final : public TQlbHash {
 public:
  static constexpr int kDigestBytes = 16;

  TQlbMD5() = default;
  ~TQlbMD5() override;

  int Id() const override { return 16; }
  std::string Algorithm() const override { return "MD5"; }
  int HashSize() const override { return 128; }

  bool SelfTest() override;
  void Init() override;
  void Final(uint8_t* digest) override;
  void Wipe() override;
  void Update(const void* buffer, size_t count) override;

 private:
  void Compress();

  std::array<uint32_t, 4> ChainingWords{};
  uint32_t LengthLow = 0;   // message length in bits, low word
  uint32_t LengthHigh = 0;  // and high word
  std::array<uint8_t, 64> Buffer{};
  uint32_t BufferFill = 0;
};

// ---------------------------------------------------------------------------
// Ciphers. Calling order: Init once, then any sequence of Encrypt, Decrypt
// and Reset. A later Init wipes first and starts over. A new cipher is not
// initialised; destroying a cipher wipes its key material.

class TQlbCipher {
 public:
  virtual ~TQlbCipher() = default;
  TQlbCipher(const TQlbCipher&) = delete;
  TQlbCipher& operator=(const TQlbCipher&) = delete;

  virtual int Id() const { return -1; }
  virtual std::string Algorithm() const { return {}; }
  virtual int MaxKeySize() const { return -1; }  // bits

  virtual bool SelfTest() { return false; }
  // `key` holds keySizeBits / 8 bytes; `iv` is one block, or null for the
  // default IV. The size must be a multiple of 4 from 8 to MaxKeySize(),
  // else EQlbCipher "Invalid key size" (and the cipher stays wiped).
  virtual void Init(const void* key, uint32_t keySizeBits, const void* iv = nullptr);
  virtual void Wipe() { Initialized = false; }
  virtual void Reset() {}
  // In place when in == out. Output length equals input length.
  virtual void Encrypt(const void* /*in*/, void* /*out*/, size_t /*count*/) {}
  virtual void Decrypt(const void* /*in*/, void* /*out*/, size_t /*count*/) {}
  virtual std::string EncryptString(std::string_view text);
  virtual std::string DecryptString(std::string_view text);

  bool IsInitialized() const { return Initialized; }

 protected:
  TQlbCipher() = default;

  bool Initialized = false;
};

class TQlbBlockCipher : public TQlbCipher {
 public:
  TQlbCipherMode CipherMode = cmCBC;

  virtual int BlockSize() const { return -1; }  // bits

  void Encrypt(const void* in, void* out, size_t count) override;
  void Decrypt(const void* in, void* out, size_t count) override;
  std::string EncryptString(std::string_view text) override;
  std::string DecryptString(std::string_view text) override;

  // IV := block (BlockSize() / 8 bytes), then Reset.
  virtual void SetIV(const void* /*block*/) {}
  // Delivers the current chaining value, not the IV.
  virtual void GetIV(void* /*block*/) const {}

  // One block, raising EQlbBlockCipher when not initialised.
  void EncryptBlock(const void* in, void* out);
  void DecryptBlock(const void* in, void* out);

  virtual void EncryptCBC(const void*, void*, size_t) {}
  virtual void DecryptCBC(const void*, void*, size_t) {}
  virtual void EncryptCFB8bit(const void*, void*, size_t) {}
  virtual void DecryptCFB8bit(const void*, void*, size_t) {}
  virtual void EncryptCFBblock(const void*, void*, size_t) {}
  virtual void DecryptCFBblock(const void*, void*, size_t) {}
  virtual void EncryptOFB(const void*, void*, size_t) {}
  virtual void DecryptOFB(const void*, void*, size_t) {}
  virtual void EncryptCTR(const void*, void*, size_t) {}
  virtual void DecryptCTR(const void*, void*, size_t) {}

  // Several buffers of `size` bytes in place, each in CBC from the IV as
  // Reset and Encrypt would do it alone; the CV is left at the IV. A cipher
  // that can run the independent chains side by side overrides it.
  virtual void EncryptCBCUnits(std::span<uint8_t* const> units, size_t size);
  virtual bool RunsCBCUnitsTogether() const { return false; }

 protected:
  TQlbBlockCipher() = default;

  // Raises EQlbBlockCipher "Cipher not initialized".
  void CheckInitialized() const;

  // Builds the key schedule from keySizeBits / 8 key bytes.
  virtual void InitKey(const void* /*key*/, uint32_t /*keySizeBits*/) {}
  // The algorithm's one-block functions, called only when initialised.
  virtual void CipherBlock(const uint8_t* /*in*/, uint8_t* /*out*/) const {}
  virtual void DecipherBlock(const uint8_t* /*in*/, uint8_t* /*out*/) const {}
};

// The IV, the chaining value and the ten modes for one block size.
template <size_t kBlockBytes>
class TQlbBlockCipherSized : public TQlbBlockCipher {
 public:
  ~TQlbBlockCipherSized() override;

  int BlockSize() const override { return static_cast<int>(kBlockBytes * 8); }

  void Init(const void* key, uint32_t keySizeBits, const void* iv = nullptr) override;
  void Wipe() override;
  void Reset() override;
  void SetIV(const void* block) override;
  void GetIV(void* block) const override;

  void EncryptCBC(const void* in, void* out, size_t count) override;
  void DecryptCBC(const void* in, void* out, size_t count) override;
  void EncryptCFB8bit(const void* in, void* out, size_t count) override;
  void DecryptCFB8bit(const void* in, void* out, size_t count) override;
  void EncryptCFBblock(const void* in, void* out, size_t count) override;
  void DecryptCFBblock(const void* in, void* out, size_t count) override;
  void EncryptOFB(const void* in, void* out, size_t count) override;
  void DecryptOFB(const void* in, void* out, size_t count) override;
  void EncryptCTR(const void* in, void* out, size_t count) override;
  void DecryptCTR(const void* in, void* out, size_t count) override;

 protected:
  using Block = std::array<uint8_t, kBlockBytes>;

  TQlbBlockCipherSized();

  // out := in xor the first r bytes of E(CV), CV := E(CV): the tail rule.
  void Tail(const uint8_t* in, uint8_t* out, size_t r);
  void CFBblock(const uint8_t* in, uint8_t* out, size_t count, bool decrypt);
  void CFB8bit(const uint8_t* in, uint8_t* out, size_t count, bool decrypt);
  void KeyStream(const uint8_t* in, uint8_t* out, size_t count, bool counter);

  Block IV;
  Block CV;
};

using TQlbBlockCipher64 = TQlbBlockCipherSized<8>;
using TQlbBlockCipher128 = TQlbBlockCipherSized<16>;

// Rijndael with 128-bit blocks and 128-, 192- or 256-bit keys (AES). The
// processor's AES instructions serve every block when it has them; the round
// tables otherwise, or always when built with `tablesOnly`.
class TQlbRijndael final : public TQlbBlockCipher128 {
 public:
  explicit TQlbRijndael(bool tablesOnly = false);
  ~TQlbRijndael() override;

  // Whether this processor has the AES instructions (asked once).
  static bool HardwareAvailable();
  bool UsesHardware() const { return UseHardware; }

  int Id() const override { return 9; }
  std::string Algorithm() const override { return "Rijndael"; }
  int MaxKeySize() const override { return 256; }

  bool SelfTest() override;
  void Wipe() override;

  void EncryptCBC(const void* in, void* out, size_t count) override;
  void DecryptCBC(const void* in, void* out, size_t count) override;
  // With the AES instructions the chains of several units run interleaved.
  void EncryptCBCUnits(std::span<uint8_t* const> units, size_t size) override;
  bool RunsCBCUnitsTogether() const override { return UseHardware; }

 protected:
  void InitKey(const void* key, uint32_t keySizeBits) override;
  void CipherBlock(const uint8_t* in, uint8_t* out) const override;
  void DecipherBlock(const uint8_t* in, uint8_t* out) const override;

 private:
  static constexpr int kMaxRoundKeyWords = 4 * (14 + 1);
  static constexpr int kMaxRoundKeyBytes = 4 * kMaxRoundKeyWords;

  void TableCipherBlock(const uint8_t* in, uint8_t* out) const;
  void TableDecipherBlock(const uint8_t* in, uint8_t* out) const;

  bool UseHardware;
  int Rounds = 0;
  std::array<uint32_t, kMaxRoundKeyWords> EncryptionKeys{};
  std::array<uint32_t, kMaxRoundKeyWords> DecryptionKeys{};
  // The same schedules as the instructions take them: byte strings, and the
  // inverse cipher's keys in its order of use.
  alignas(16) std::array<uint8_t, kMaxRoundKeyBytes> HardwareEncryptionKeys{};
  alignas(16) std::array<uint8_t, kMaxRoundKeyBytes> HardwareDecryptionKeys{};
};

// Blowfish with 64-bit blocks taken as two big-endian halves; keys of 8 to
// 448 bits.
class TQlbBlowfish final : public TQlbBlockCipher64 {
 public:
  TQlbBlowfish();
  ~TQlbBlowfish() override;

  int Id() const override { return 5; }
  std::string Algorithm() const override { return "Blowfish"; }
  int MaxKeySize() const override { return 448; }

  bool SelfTest() override;
  void Wipe() override;

  // CBC decryption needs no block before the one it deciphers but the
  // cipher text, so it runs several blocks of one chain side by side;
  // encryption runs several chains side by side.
  void DecryptCBC(const void* in, void* out, size_t count) override;
  void EncryptCBCUnits(std::span<uint8_t* const> units, size_t size) override;
  bool RunsCBCUnitsTogether() const override { return true; }

 protected:
  void InitKey(const void* key, uint32_t keySizeBits) override;
  void CipherBlock(const uint8_t* in, uint8_t* out) const override;
  void DecipherBlock(const uint8_t* in, uint8_t* out) const override;

 private:
  void EncipherHalves(uint32_t& left, uint32_t& right) const;
  void DecipherHalves(uint32_t& left, uint32_t& right) const;

  std::array<std::array<uint32_t, 256>, 4> SBoxes;
  std::array<uint32_t, 18> PArray;
};

// ---------------------------------------------------------------------------
// Base64 (RFC 4648 alphabet, "=" padding, no line breaks).

// Writes ((count + 2) / 3) * 4 characters to `out`; returns that count.
size_t Base64Encode(const void* in, char* out, size_t count);

// Reads count / 4 groups of 4 characters (a shorter rest is ignored) and
// writes up to 3 bytes per group to `out`, which holds (count / 4) * 3 bytes.
// A "=" in the third place ends the group after 1 byte (the fourth must then
// be "=" too), in the fourth after 2. Returns the bytes written. Any other
// character outside the alphabet raises EConvertError: Base64 text comes from
// outside and is checked, never guessed at.
size_t Base64Decode(const char* in, void* out, size_t count);

std::string Base64EncodeString(std::string_view data);
std::string Base64DecodeString(std::string_view text);

}  // namespace qlb
