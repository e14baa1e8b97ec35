/*
 * Checks string masking, password checksum and digest, the fast cipher and the encryption objects
 * built on them. Expected results come from a second implementation (FastModel for the fast
 * cipher, OpenSSL for MD5, Blowfish and AES), from frozen byte strings, or from another route
 * through the same library, such as many units at once against one buffer at a time. The frozen
 * strings matter because stored tables depend on those results. Most cases encipher a copy of a
 * known plain text, compare the cipher text, then decipher in place and compare with the plain
 * text. Random inputs use fixed seeds, so a failing case comes back on the next run.
 */
#include "foundation/QlbCrypt.h"

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/CipherTestSupport.h"

namespace qlb {
namespace {

using oracle::Bytes;
using oracle::FromHex;
using oracle::ToHex;

// The fast cipher written out again from its description, one register byte
// at a time, as an independent model of FastEncipher and FastDecipher.
struct FastModel {
  // r[0] = low byte of A, r[1] = high byte of A, r[2] = low of B, r[3] = high of B.
  uint8_t r[4];

  // The shift is done in int after promotion, so the high byte is not lost before the cast back to
  // 16 bits.
  uint16_t A() const { return static_cast<uint16_t>(r[0] | r[1] << 8); }
  uint16_t B() const { return static_cast<uint16_t>(r[2] | r[3] << 8); }
  // Both words arrive by value, so a caller may pass expressions built from A() and B(): they are
  // evaluated before the first byte of r is overwritten.
  void Set(uint16_t a, uint16_t b) {
    r[0] = static_cast<uint8_t>(a);
    r[1] = static_cast<uint8_t>(a >> 8);
    r[2] = static_cast<uint8_t>(b);
    r[3] = static_cast<uint8_t>(b >> 8);
  }

  // One step of the register: add the set's constant, shift A and B in opposite directions while
  // exchanging the bits that fall out, then mix further when the low byte of A has even parity. It
  // does not depend on the data; Pass feeds that in between steps.
  void Advance(const TQlbFastCipherSet& set) {
    // A is the high half of the sum, so a carry out of B reaches A: A = 0x0001 and B = 0xFFFF plus
    // an addend of 1 would give A = 0x0002 and B = 0x0000.
    uint32_t ab = (uint32_t{A()} << 16) + B();
    ab += set.Addend;
    Set(static_cast<uint16_t>(ab >> 16), static_cast<uint16_t>(ab));
    // Both outgoing bits must be read before the shifts below overwrite them: the top bit of A
    // enters B at the top, and the low bit of B enters A at the bottom.
    const int outOfA = (r[1] & 0x80) ? 1 : 0;
    const int outOfB = r[2] & 1;
    Set(static_cast<uint16_t>(A() << 1), static_cast<uint16_t>((B() >> 1) | (outOfA ? 0x8000 : 0)));
    // The left shift has just cleared bit 0 of A, so adding 0 or 1 cannot carry.
    r[0] = static_cast<uint8_t>(r[0] + outOfB);
    int ones = 0;
    for (int bit = 0; bit < 8; ++bit) ones += (r[0] >> bit) & 1;
    // The parity is that of the low byte of A after the outgoing bit of B was added; taken
    // earlier, it would choose the other branch whenever that bit is 1.
    if (ones % 2 == 0) {
      Set(A() ^ set.Mask1, B() ^ set.Mask2);
      // Exchanges the low byte of B with the high byte of A. The order counts: the masks apply
      // before the exchange and the rotation works on the new B.
      std::swap(r[2], r[1]);
      const uint16_t b = B();
      // Rotates B right by one bit, so 0x0001 becomes 0x8000.
      Set(A(), static_cast<uint16_t>((b >> 1) | ((b & 1) << 15)));
    }
  }

  // Runs the register once over the buffer, starting from the key. Each byte gets r[3] added
  // modulo 256, then the enciphered byte is mixed into r[0] and from there into r[3], so a changed
  // byte influences those processed after it.
  static void Pass(uint8_t* data, size_t n, bool backwards, uint32_t key,
                   const TQlbFastCipherSet& set, bool decipher) {
    FastModel m;
    // The low half of the key goes to A and the high half to B: 0x12345678 gives A = 0x5678 and B
    // = 0x1234. Advance then treats A as the upper half, so the halves trade places compared with
    // the key.
    m.Set(static_cast<uint16_t>(key), static_cast<uint16_t>(key >> 16));
    for (size_t i = 0; i < n; ++i) {
      // With n = 4 a backward pass visits indexes 3, 2, 1, 0.
      uint8_t& d = data[backwards ? n - 1 - i : i];
      m.Advance(set);
      if (decipher) {
        m.r[0] ^= d;
        d = static_cast<uint8_t>(d - m.r[3]);
      } else {
        d = static_cast<uint8_t>(d + m.r[3]);
        m.r[0] ^= d;
      }
      m.r[3] ^= m.r[0];
    }
  }

  // Forward, backward, forward, each pass restarted from the same key with its own constants. The
  // backward pass lets late bytes influence early ones, which a forward pass alone cannot do.
  static void Encipher(Bytes& data, uint32_t key) {
    Pass(data.data(), data.size(), false, key, kFastCipherSets[0], false);
    Pass(data.data(), data.size(), true, key, kFastCipherSets[1], false);
    Pass(data.data(), data.size(), false, key, kFastCipherSets[2], false);
  }
};

// Values wrap after 255, so index 256 holds 0 again.
Bytes Counting(size_t size) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i);
  return out;
}

// Low byte first whatever the host's byte order: U+20AC becomes AC 20.
Bytes Utf16Le(std::u16string_view text) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

// ---------------------------------------------------------------------------
// ScrambleString

TEST(ScrambleString, ReversesAndMasksAndIsItsOwnInverse) {
  std::string text = "AB\xE4";
  ScrambleString(text);
  // Byte by byte: reversed order, each xor 0xA7.
  ASSERT_EQ(text.size(), 3u);
  EXPECT_EQ(static_cast<uint8_t>(text[0]), 0xE4 ^ 0xA7);
  // The cast matters where char is signed: 'B' ^ 0xA7 is 0xE5, which would otherwise compare as a
  // negative number.
  EXPECT_EQ(static_cast<uint8_t>(text[1]), 'B' ^ 0xA7);
  EXPECT_EQ(static_cast<uint8_t>(text[2]), 'A' ^ 0xA7);
  ScrambleString(text);
  EXPECT_EQ(text, "AB\xE4");

  std::string empty;
  ScrambleString(empty);
  EXPECT_EQ(empty, "");
}

// ---------------------------------------------------------------------------
// PasswordChecksum and PasswordDigest

TEST(PasswordChecksum, FollowsTheSeedAndRotation) {
  // Without a first unit there is no rotation either; the seed comes back as it is.
  EXPECT_EQ(PasswordChecksum(u""), kPasswordChecksumSeed);
  // The first unit is added in the upper 16 bits, 0x41 as 0x00410000, and the sum is then rotated
  // right by 7.
  EXPECT_EQ(PasswordChecksum(u"A"), std::rotr(kPasswordChecksumSeed + (0x41u << 16), 7));
  // The second unit enters unshifted.
  const uint32_t one = PasswordChecksum(u"\u20AC");
  EXPECT_EQ(PasswordChecksum(u"\u20ACz"), std::rotr(one + 0x7Au, 7));
}

// The test above takes its expectation from kPasswordChecksumSeed and would follow a changed seed;
// these literals would not.
TEST(PasswordChecksum, FrozenValues) {
  // Stored tables of the fast kinds are keyed by these; they must never change.
  static const struct {
    const char16_t* password;
    uint32_t checksum;
  } kCases[] = {
      {u"", 0x5D3A8E6B},
      {u"4711", 0x38EA9F7A},
      {u"geheim", 0x1B5A9215},
      {u"M\u00FCller-\u20AC", 0x66601760},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(PasswordChecksum(c.password), c.checksum) << std::hex << PasswordChecksum(c.password);
  }
}

TEST(PasswordDigest, IsMd5OfTheLittleEndianUtf16Units) {
  // The lengths run from no input to 300 units, whose 600 bytes span several 64-byte MD5 blocks.
  // U+4E2D has two different non-zero bytes, so swapped byte order would show.
  for (std::u16string password : {std::u16string(), std::u16string(u"abc"),
                                  std::u16string(u"M\u00FCller-\u20AC"), std::u16string(300, u'\u4E2D')}) {
    const Bytes bytes = Utf16Le(password);
    const TQlbPasswordDigest digest = PasswordDigest(password);
    EXPECT_EQ(ToHex(digest.data(), digest.size()), ToHex(oracle::OpenSslMd5(bytes.data(), bytes.size())))
        << password.size();
  }
  // "abc" as UTF-16: 61 00 62 00 63 00.
  const TQlbPasswordDigest abc = PasswordDigest(u"abc");
  // The length is given because the text contains zero bytes, at which a C string would end.
  EXPECT_EQ(ToHex(abc.data(), abc.size()), ToHex(oracle::OpenSslMd5("a\0b\0c\0", 6)));
}

// ---------------------------------------------------------------------------
// The fast cipher (kinds 3 and 4)

TEST(FastCipher, AgreesWithTheModelOfItsDescription) {
  std::mt19937 rng(3);
  for (size_t size : {1u, 2u, 3u, 17u, 256u, 1000u}) {
    const uint32_t key = rng();
    const Bytes plain = oracle::RandomBytes(rng, size);
    Bytes expected = plain;
    FastModel::Encipher(expected, key);
    Bytes data = plain;
    FastEncipher(data.data(), data.size(), key);
    // The cipher text is compared before deciphering: two functions with the same mistake could
    // still undo each other.
    ASSERT_EQ(ToHex(data), ToHex(expected)) << size;
    FastDecipher(data.data(), data.size(), key);
    ASSERT_EQ(data, plain) << size;
  }
}

// FastModel reads the same kFastCipherSets as the code under test, so a changed constant would
// pass the comparison with the model. It fails here.
TEST(FastCipher, FrozenVectors) {
  // Stored tables of kinds 3 and 4 were written with exactly these results.
  static const struct {
    uint32_t key;
    size_t size;  // bytes 00 01 02 ...
    const char* cipherText;
  } kCases[] = {
      {0x00000000, 1, "43"},
      {0x12345678, 1, "52"},
      {0x12345678, 2, "c693"},
      {0xDEADBEEF, 16, "3e5fa0f804a6851a91e291c0e66512f6"},
      {0x0000FFFF, 33,
       "e2217d31541ac41d67b1cd1dadceacb2143c3dacf6c59dd538cb6d7cd4369f25df"},
  };
  for (const auto& c : kCases) {
    Bytes data = Counting(c.size);
    FastEncipher(data.data(), data.size(), c.key);
    EXPECT_EQ(ToHex(data), c.cipherText) << std::hex << c.key << ' ' << c.size;
  }
}

// 65,535 is the largest length a 16-bit count can hold; the next test goes beyond it.
TEST(FastCipher, RoundTripsAtTheSizeLimits) {
  std::mt19937 rng(65535);
  for (size_t size : {1u, 2u, 65535u}) {
    const Bytes plain = oracle::RandomBytes(rng, size);
    Bytes data = plain;
    FastEncipher(data.data(), size, 0xCAFEBABE);
    FastDecipher(data.data(), size, 0xCAFEBABE);
    EXPECT_EQ(data, plain) << size;
  }
  // An empty buffer is left alone.
  FastEncipher(nullptr, 0, 1);
  FastDecipher(nullptr, 0, 1);
}

TEST(FastCipher, BuffersBeyond65535BytesAreEncipheredWhole) {
  // Block files allow blocks of up to 65,768 bytes. A 16-bit count would wrap
  // to 0 at 65,536 and leave such a block in the clear.
  for (size_t size : {65536u, 65537u, 65768u}) {
    const Bytes plain(size, 0);
    Bytes expected = plain;
    FastModel::Encipher(expected, 0x0BADF00D);
    Bytes data = plain;
    FastEncipher(data.data(), size, 0x0BADF00D);
    ASSERT_EQ(data, expected) << size;
    // The plain text is all zeros, so a zero in the result is either an untouched byte or a chance
    // hit. The limit below allows for chance: at 65,768 bytes the tail has 233 bytes and fewer
    // than 1 + 14 = 15 may be zero, while at 65,536 and 65,537 none may.
    size_t unchanged = 0;
    for (size_t i = 65535; i < size; ++i) unchanged += data[i] == 0;
    EXPECT_LT(unchanged, 1 + (size - 65535) / 16) << size;
    FastDecipher(data.data(), size, 0x0BADF00D);
    EXPECT_EQ(data, plain) << size;
  }
}

TEST(FastCipher, UnitsSideBySideGetWhatEachGetsAlone) {
  // Groups run in lanes; a short group repeats a unit in the spare lanes.
  std::mt19937 rng(8);
  // Sixteen-byte columns and the bytes past them; one, two, four and eight
  // groups; eight lanes per vector and, where the processor has them, sixteen.
  for (bool narrowOnly : {true, false}) {
  // On a processor without wide lanes both rounds run with eight, and the trace says so.
  SCOPED_TRACE(narrowOnly || !FastCipherHasWideLanes() ? "eight lanes" : "sixteen lanes");
  // The counts sit on and around multiples of the lane numbers, such as 7, 8, 9 and 63, 64, 65; 0
  // passes an empty list.
  for (size_t count : {0u, 1u, 2u, 3u, 4u, 7u, 8u, 9u, 13u, 16u, 17u, 29u, 32u, 33u, 45u, 63u, 64u, 65u, 100u}) {
    for (size_t size : {1u, 15u, 16u, 33u, 95u, 4096u}) {
      const uint32_t key = rng();
      std::vector<Bytes> plain, units;
      std::vector<uint8_t*> pointers;
      for (size_t i = 0; i < count; ++i) plain.push_back(oracle::RandomBytes(rng, size));
      units = plain;
      // The pointers refer to the buffers inside units, so they are taken after the copy and units
      // must not be resized or reassigned while they are in use.
      for (Bytes& u : units) pointers.push_back(u.data());
      FastEncipherUnits(pointers, size, key, narrowOnly);
      for (size_t i = 0; i < count; ++i) {
        Bytes alone = plain[i];
        FastEncipher(alone.data(), size, key);
        ASSERT_EQ(ToHex(units[i]), ToHex(alone)) << count << ' ' << size << ' ' << i;
      }
      FastDecipherUnits(pointers, size, key, narrowOnly);
      ASSERT_EQ(units, plain) << count << ' ' << size;
    }
  }
  }
}

TEST(FastCipher, IndexNodesSideBySideAgreeWithTheModel) {
  // What a one-record write hands the cipher: a few 16 KiB nodes, mostly
  // as they were, with a changed stretch somewhere. Every path (one alone,
  // chains in registers, vector lanes) must give the model's bytes.
  constexpr size_t kNode = 16384;
  std::mt19937 rng(79);
  const Bytes base = oracle::RandomBytes(rng, kNode);
  for (size_t count = 1; count <= 6; ++count) {
    const uint32_t key = rng();
    std::vector<Bytes> plain, units;
    for (size_t i = 0; i < count; ++i) {
      Bytes node = base;
      const size_t from = rng() % kNode;
      // Keeps the stretch inside the node and at least one byte long: from = 16383 leaves a length
      // of 1 + 0.
      const size_t length = 1 + rng() % (kNode - from);
      for (size_t j = from; j < from + length; ++j) node[j] = static_cast<uint8_t>(rng());
      plain.push_back(std::move(node));
    }
    units = plain;
    std::vector<uint8_t*> pointers;
    for (Bytes& u : units) pointers.push_back(u.data());
    FastEncipherUnits(pointers, kNode, key);
    for (size_t i = 0; i < count; ++i) {
      Bytes expected = plain[i];
      // Compares with the model and not with FastEncipher, so a mistake shared by the single and
      // the grouped path would show.
      FastModel::Encipher(expected, key);
      ASSERT_EQ(units[i], expected) << count << ' ' << i;
    }
    FastDecipherUnits(pointers, kNode, key);
    ASSERT_EQ(units, plain) << count;
  }
}

// ---------------------------------------------------------------------------
// The encryption objects

TEST(Encryption, NoEncryptionLeavesEveryBufferUnchanged) {
  TQlbNoEncryption none;
  Bytes data = Counting(300);
  none.Encrypt(data.data(), data.size());
  EXPECT_EQ(data, Counting(300));
  none.Decrypt(data.data(), data.size());
  EXPECT_EQ(data, Counting(300));
}

TEST(Encryption, FastKindUsesTheFastCipherWithItsKey) {
  const uint32_t key = PasswordChecksum(u"geheim");
  TQlbFastEncryption fast(key);
  Bytes data = Counting(40);
  Bytes expected = data;
  FastEncipher(expected.data(), expected.size(), key);
  fast.Encrypt(data.data(), data.size());
  EXPECT_EQ(data, expected);
  fast.Decrypt(data.data(), data.size());
  EXPECT_EQ(data, Counting(40));
}

// True gives Rijndael and false Blowfish, the same meaning the flag has in the oracle calls of
// these tests.
std::unique_ptr<TQlbEncryption> MakeCipherKind(bool aes, std::u16string_view password) {
  if (aes) return std::make_unique<TQlbRijndaelEncryption>(password);
  return std::make_unique<TQlbBlowfishEncryption>(password);
}

// No chaining state may pass from one call to the next: two equal buffers must give equal cipher
// text, or a buffer could not be read back independently of those enciphered before it.
TEST(Encryption, CipherKindsEncipherEachBufferFromTheSameStart) {
  for (bool aes : {true, false}) {
    auto enc = MakeCipherKind(aes, u"geheim");
    Bytes a = Counting(16), b = Counting(16);
    enc->Encrypt(a.data(), a.size());
    enc->Encrypt(b.data(), b.size());
    EXPECT_EQ(a, b) << aes;
    EXPECT_NE(a, Counting(16)) << aes;

    // Twenty bytes leave four over for both block sizes, 8 and 16, so the partial last block is
    // covered for each kind.
    Bytes twenty = Counting(20);
    enc->Encrypt(twenty.data(), twenty.size());
    EXPECT_EQ(twenty.size(), 20u);
    enc->Decrypt(twenty.data(), twenty.size());
    EXPECT_EQ(twenty, Counting(20)) << aes;
  }
}

TEST(Encryption, BlowfishKindCombinesAShortBufferWithTheEncryptedIv) {
  // Independently: key = MD5 of the UTF-16 password, IV = E(zero block),
  // a 3-byte buffer is xored with the first 3 bytes of E(IV).
  const Bytes password = Utf16Le(u"geheim");
  const Bytes key = oracle::OpenSslMd5(password.data(), password.size());
  const Bytes iv = oracle::OpenSslBlock(false, key, Bytes(8, 0));
  // There is no whole block before the short buffer, so the IV stands where the last cipher block
  // would be.
  const Bytes eIv = oracle::OpenSslBlock(false, key, iv);
  TQlbBlowfishEncryption enc(u"geheim");
  uint8_t data[3] = {'a', 'b', 'c'};
  enc.Encrypt(data, 3);
  EXPECT_EQ(data[0], 'a' ^ eIv[0]);
  EXPECT_EQ(data[1], 'b' ^ eIv[1]);
  EXPECT_EQ(data[2], 'c' ^ eIv[2]);
}

TEST(Encryption, EveryKindEnciphersUnitsAsItEnciphersBuffers) {
  // A vector's initializer list copies its elements, which unique_ptr does not allow, so the
  // objects are pushed one by one.
  std::vector<std::unique_ptr<TQlbEncryption>> kinds;
  kinds.push_back(std::make_unique<TQlbFastEncryption>(0x13572468));
  kinds.push_back(std::make_unique<TQlbBlowfishEncryption>(u"units"));
  kinds.push_back(std::make_unique<TQlbRijndaelEncryption>(u"units"));
  std::mt19937 rng(11);
  // Groups that fill the lanes, short ones, one lane past a full group, and
  // sizes with and without a partial last block.
  const struct {
    int count;
    size_t size;
  } shapes[] = {{5, 100}, {1, 21}, {4, 8}, {9, 37}, {17, 4096}, {3, 7},
                {8, 64}, {12, 24}, {16, 256}, {33, 256}, {1, 16384}};
  for (auto& kind : kinds) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::to_string(&kind - kinds.data()) + ": " + std::to_string(shape.count) + " x " +
                   std::to_string(shape.size));
      std::vector<Bytes> units, alone;
      std::vector<uint8_t*> pointers;
      for (int i = 0; i < shape.count; ++i) units.push_back(oracle::RandomBytes(rng, shape.size));
      // The copy is taken before EncryptUnits works in place, so both routes start from the same
      // plain text.
      alone = units;
      for (Bytes& u : units) pointers.push_back(u.data());
      kind->EncryptUnits(pointers, shape.size);
      for (Bytes& a : alone) kind->Encrypt(a.data(), a.size());
      EXPECT_EQ(units, alone);
      kind->DecryptUnits(pointers, shape.size);
      for (Bytes& a : alone) kind->Decrypt(a.data(), a.size());
      EXPECT_EQ(units, alone);
    }
  }
}

TEST(Encryption, CipherKindsAgreeWithOpenSslCbc) {
  std::mt19937 rng(56);
  for (bool aes : {true, false}) {
    const size_t block = aes ? 16 : 8;
    for (size_t size : {1u, 8u, 16u, 20u, 40u, 256u, 1001u}) {
      const Bytes password = Utf16Le(u"Kestrix-Passwort");
      const Bytes key = oracle::OpenSslMd5(password.data(), password.size());
      const Bytes iv = oracle::OpenSslBlock(aes, key, Bytes(block, 0));
      const Bytes plain = oracle::RandomBytes(rng, size);
      // Whole blocks go through CBC and the rest is handled below: 1001 bytes split into 992 + 9
      // for AES and 1000 + 1 for Blowfish.
      const size_t whole = size - size % block;
      Bytes expected = oracle::OpenSsl(aes, key, iv, Bytes(plain.begin(), plain.begin() + whole),
                                       oracle::RefMode::Cbc, true);
      // The tail is xored with the encryption of the last cipher block, or of the IV when there is
      // no whole block. Twenty bytes under AES use E(block 1) for bytes 16 to 19.
      const Bytes last = whole ? Bytes(expected.end() - block, expected.end()) : iv;
      const Bytes t = oracle::OpenSslBlock(aes, key, last);
      for (size_t i = whole; i < size; ++i) expected.push_back(plain[i] ^ t[i - whole]);

      auto enc = MakeCipherKind(aes, u"Kestrix-Passwort");
      Bytes data = plain;
      enc->Encrypt(data.data(), data.size());
      ASSERT_EQ(ToHex(data), ToHex(expected)) << aes << ' ' << size;
    }
  }
}

TEST(Encryption, CipherKindsFrozenVectors) {
  static const struct {
    bool aes;
    const char16_t* password;
    size_t size;  // bytes 00 01 02 ...
    const char* cipherText;
  } kCases[] = {
      {false, u"geheim", 20, "dce3c11942a41cc44c2ae2bd7ecd4b571253396f"},
      {true, u"geheim", 40,
       "c9b33cae93a9f137980da9d7b3699573bd7f29a8c4f6f941f3f3bcc13667c0fb3ee068116382a7d0"},
      {true, u"", 5, "6bb52ba5c9"},
  };
  for (const auto& c : kCases) {
    auto enc = MakeCipherKind(c.aes, c.password);
    Bytes data = Counting(c.size);
    enc->Encrypt(data.data(), data.size());
    EXPECT_EQ(ToHex(data), c.cipherText) << c.aes << ' ' << c.size;
  }
}

TEST(Encryption, EveryKindTakesBuffersOfAnyLength) {
  // Longer than a 16-bit count and than a 65,535-byte scratch buffer; the
  // vectors are exactly sized so an overrun shows under the sanitizers.
  std::mt19937 rng(100000);
  const Bytes plain = oracle::RandomBytes(rng, 100000);
  std::unique_ptr<TQlbEncryption> kinds[] = {
      std::make_unique<TQlbFastEncryption>(PasswordChecksum(u"geheim")),
      std::make_unique<TQlbBlowfishEncryption>(u"geheim"),
      std::make_unique<TQlbRijndaelEncryption>(u"geheim"),
  };
  for (auto& enc : kinds) {
    Bytes data = plain;
    enc->Encrypt(data.data(), data.size());
    // Looks at the end of the buffer: a length cut to 16 bits would be 100,000 - 65,536 = 34,464
    // and leave these bytes as they were. The round trip below would not notice that.
    EXPECT_NE(Bytes(data.end() - 1000, data.end()), Bytes(plain.end() - 1000, plain.end()));
    enc->Decrypt(data.data(), data.size());
    EXPECT_EQ(data, plain);
  }
}

}  // namespace
}  // namespace qlb
