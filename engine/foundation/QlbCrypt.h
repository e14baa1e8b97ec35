// Table encryption: the objects that encipher and decipher the buffers of a
// protected table's data, memo and blob files in place, and the engine's
// password routines. The data file creates one object per table from its
// protection kind; streams and block files call it for every buffer. The
// block-cipher kinds call the cipher framework (QlbCipher).
//
// Protection kinds and their objects:
//   1 none                         TQlbNoEncryption
//   2 password only, data plain    (no object)
//   3 classic, numeric code        TQlbFastEncryption (key derived by the data file)
//   4 fast                         TQlbFastEncryption (key PasswordChecksum(password))
//   5 Blowfish                     TQlbBlowfishEncryption (key PasswordDigest(password))
//   6 Rijndael                     TQlbRijndaelEncryption (key PasswordDigest(password))
//
// Every kind keeps a buffer's length and enciphers each buffer on its own:
// the result depends only on the key and the buffer, never on earlier ones.
// - Kinds 5 and 6: the cipher is initialised with the 16-byte digest as a
//   128-bit key and the default IV (E(zero block)); each buffer is enciphered
//   in CBC from that IV, and a last partial block is combined with the first
//   bytes of E(CV) (see QlbCipher.h).
// - Kinds 3 and 4: the fast cipher below, with the fixed constant sets of
//   kFastCipherSets.
//
// The fixed values in this header (checksum seed and rotation, scramble mask,
// fast-cipher constant sets) are part of the stored format: tables written
// with them are readable only with the same values. Never change them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "foundation/QlbCipher.h"

namespace qlb {

// PasswordChecksum: acc := seed; for each UTF-16 unit u at position i from 1:
// acc := rotr32(acc + (i odd ? u << 16 : u), rotation).
constexpr uint32_t kPasswordChecksumSeed = 0x5D3A8E6B;
constexpr int kPasswordChecksumRotation = 7;

// ScrambleString: bytes reversed, each xor this mask.
constexpr uint8_t kScrambleMask = 0xA7;

// One pass of the fast cipher: a 32-bit addend and two 16-bit masks.
struct TQlbFastCipherSet {
  uint32_t Addend;
  uint16_t Mask1;
  uint16_t Mask2;
};

// Pass 1 runs first to last, pass 2 last to first, pass 3 first to last.
constexpr TQlbFastCipherSet kFastCipherSets[3] = {
    {0x7F4A7C15, 0xA3D1, 0x5E2B},
    {0x2C9B1E67, 0x6C8F, 0xB714},
    {0xD35A09C3, 0x19E6, 0xE4A9},
};

class TQlbEncryption {
 public:
  virtual ~TQlbEncryption() = default;
  TQlbEncryption(const TQlbEncryption&) = delete;
  TQlbEncryption& operator=(const TQlbEncryption&) = delete;

  // In place; any count, any content; the length is kept. Never fails.
  virtual void Encrypt(void* buffer, size_t count) = 0;
  virtual void Decrypt(void* buffer, size_t count) = 0;
  // Several buffers of `size` bytes, each exactly as Encrypt/Decrypt would
  // do it alone. A kind whose cipher is one long chain per buffer overrides
  // these to run the independent chains side by side.
  virtual void EncryptUnits(std::span<uint8_t* const> units, size_t size);
  virtual void DecryptUnits(std::span<uint8_t* const> units, size_t size);
  // How many buffers the writers gather for one call: the kinds that run
  // buffers side by side fill all their lanes with this many.
  static constexpr size_t kUnitsTogether = 64;
  // True when EncryptUnits is faster than one Encrypt per buffer, so that a
  // writer gains by gathering buffers first.
  virtual bool RunsUnitsTogether() const { return false; }
  // False where the bytes go to the file as they are: nothing to keep
  // deciphered.
  virtual bool Transforms() const { return true; }
  // True when `other` enciphers every buffer as this one does (same kind and
  // key), so that their buffers may go to one EncryptUnits call.
  virtual bool SameCipher(const TQlbEncryption& /*other*/) const { return false; }
  // An object of the same kind and key with its own state, for a user on
  // another thread (the page cache).
  virtual std::unique_ptr<TQlbEncryption> Clone() const = 0;

 protected:
  TQlbEncryption() = default;
};

class TQlbNoEncryption final : public TQlbEncryption {
 public:
  TQlbNoEncryption() = default;
  void Encrypt(void*, size_t) override {}
  void Decrypt(void*, size_t) override {}
  bool Transforms() const override { return false; }
  std::unique_ptr<TQlbEncryption> Clone() const override { return std::make_unique<TQlbNoEncryption>(); }
};

class TQlbFastEncryption final : public TQlbEncryption {
 public:
  explicit TQlbFastEncryption(uint32_t key) : Key(key) {}
  ~TQlbFastEncryption() override;

  void Encrypt(void* buffer, size_t count) override;
  void Decrypt(void* buffer, size_t count) override;
  void EncryptUnits(std::span<uint8_t* const> units, size_t size) override;
  void DecryptUnits(std::span<uint8_t* const> units, size_t size) override;
  bool RunsUnitsTogether() const override { return true; }
  bool SameCipher(const TQlbEncryption& other) const override;
  std::unique_ptr<TQlbEncryption> Clone() const override { return std::make_unique<TQlbFastEncryption>(Key); }

 private:
  uint32_t Key;
};

// A block cipher in CBC, reset to its IV before every buffer.
using TQlbPasswordDigest = std::array<uint8_t, TQlbMD5::kDigestBytes>;

class TQlbCipherEncryption : public TQlbEncryption {
 public:
  ~TQlbCipherEncryption() override;
  void Encrypt(void* buffer, size_t count) override;
  void Decrypt(void* buffer, size_t count) override;
  void EncryptUnits(std::span<uint8_t* const> units, size_t size) override;
  bool RunsUnitsTogether() const override { return Cipher->RunsCBCUnitsTogether(); }
  bool SameCipher(const TQlbEncryption& other) const override;

 protected:
  // Keys the cipher with the digest as a 128-bit key and the default IV.
  TQlbCipherEncryption(std::unique_ptr<TQlbBlockCipher> cipher, const TQlbPasswordDigest& key);
  const TQlbPasswordDigest& Key() const { return key_; }

 private:
  std::unique_ptr<TQlbBlockCipher> Cipher;
  TQlbPasswordDigest key_;  // kept for Clone
};

class TQlbBlowfishEncryption final : public TQlbCipherEncryption {
 public:
  explicit TQlbBlowfishEncryption(std::u16string_view password);
  explicit TQlbBlowfishEncryption(const TQlbPasswordDigest& key);
  std::unique_ptr<TQlbEncryption> Clone() const override;
};

class TQlbRijndaelEncryption final : public TQlbCipherEncryption {
 public:
  explicit TQlbRijndaelEncryption(std::u16string_view password);
  explicit TQlbRijndaelEncryption(const TQlbPasswordDigest& key);
  std::unique_ptr<TQlbEncryption> Clone() const override;
};

// MD5 of the password's UTF-16 units as little-endian bytes, no terminator.
TQlbPasswordDigest PasswordDigest(std::u16string_view password);

// The 32-bit key of the fast cipher for a password (see the constants above).
uint32_t PasswordChecksum(std::u16string_view password);

// Bytes the table encryption objects enciphered in this process so far (the
// benchmarks count what a write costs with it).
uint64_t EncipheredByteCount();

// Reverses the bytes and xors each with kScrambleMask; its own inverse.
void ScrambleString(std::string& text);

// The fast cipher, in place over `count` bytes (0 leaves the buffer alone).
// Any count is enciphered whole; up to 65,535 bytes the result is the one
// the cipher's 16-bit count always gave.
void FastEncipher(void* buffer, size_t count, uint32_t key);
void FastDecipher(void* buffer, size_t count, uint32_t key);

// The same over several buffers of `size` bytes each; every buffer gets
// exactly what FastEncipher/FastDecipher alone would give it. Processors with
// AVX2 run sixteen buffers per vector; `narrowOnly` keeps to eight, as on
// those without (the tests run both).
void FastEncipherUnits(std::span<uint8_t* const> units, size_t size, uint32_t key, bool narrowOnly = false);
void FastDecipherUnits(std::span<uint8_t* const> units, size_t size, uint32_t key, bool narrowOnly = false);
bool FastCipherHasWideLanes();

}  // namespace qlb
