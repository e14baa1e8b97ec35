/*
 * Checks MD5, the Rijndael and Blowfish ciphers with their chaining modes, string encryption and
 * Base64 against published vectors and against OpenSSL. A cipher object carries a chaining value
 * from call to call, so most tests follow the order Init, run, Reset, run back. Rijndael tests are
 * parameterized to run once on the hardware path and once on the tables. Where OpenSSL has no
 * equal mode, Reference rebuilds the expected bytes from single encrypted blocks. Random data
 * comes from generators with fixed seeds, so a failure repeats on the next run.
 */
#include "foundation/QlbCipher.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "foundation/CipherTestSupport.h"

namespace qlb {
namespace {

using oracle::Bytes;
using oracle::FromHex;
using oracle::OpenSsl;
using oracle::OpenSslBlock;
using oracle::RefMode;
using oracle::ToHex;

constexpr TQlbCipherMode kAllModes[] = {cmCBC, cmCFB8bit, cmCFBblock, cmOFB, cmCTR};

// Hashes the text with a fresh object in a single update, which gives the split-update test a
// digest to compare with.
std::string Md5Hex(std::string_view text) {
  TQlbMD5 md5;
  uint8_t digest[16];
  md5.Init();
  md5.UpdateString(text);
  md5.Final(digest);
  return ToHex(digest, 16);
}

// Handles the whole input in one call, which matters because a partial last block is treated
// specially per call. It does not reset the chaining value, so a caller that wants to decrypt what
// it just encrypted must call Reset in between.
Bytes RunMode(TQlbBlockCipher& cipher, TQlbCipherMode mode, const Bytes& in, bool encrypt) {
  cipher.CipherMode = mode;
  Bytes out(in.size());
  if (encrypt) {
    cipher.Encrypt(in.data(), out.data(), in.size());
  } else {
    cipher.Decrypt(in.data(), out.data(), in.size());
  }
  return out;
}

Bytes CurrentCV(const TQlbBlockCipher& cipher) {
  // BlockSize is in bits: 128 gives a 16-byte buffer for Rijndael, 64 gives 8 bytes for Blowfish.
  Bytes cv(static_cast<size_t>(cipher.BlockSize() / 8));
  cipher.GetIV(cv.data());
  return cv;
}

// Every Rijndael test runs on both paths: the processor's AES instructions
// (skipped where it has none) and the round tables.
struct TRijndaelPath {
  // Becomes the last part of the test name through PathName, so it must be unique and hold only
  // characters that GoogleTest accepts there.
  const char* name;
  // Goes to the TQlbRijndael constructor; true keeps the object off the AES instructions even
  // where the processor has them.
  bool tablesOnly;
};

constexpr TRijndaelPath kRijndaelPaths[] = {{"Hardware", false}, {"Tables", true}};

class RijndaelPathTest : public ::testing::TestWithParam<TRijndaelPath> {
 protected:
  void SetUp() override {
    // Only the hardware run can be skipped. A skip in SetUp also keeps the test body from running,
    // so the bodies need no check of their own.
    if (!TablesOnly() && !TQlbRijndael::HardwareAvailable()) {
      GTEST_SKIP() << "no AES instructions on this processor";
    }
  }
  bool TablesOnly() const { return GetParam().tablesOnly; }
};

std::string PathName(const ::testing::TestParamInfo<TRijndaelPath>& info) {
  return info.param.name;
}

// The derived classes add nothing; TEST_P takes the suite name from the class, so each group of
// tests gets its own name while sharing the path parameter and the skip.
class Rijndael : public RijndaelPathTest {};
class BlockCipherModes : public RijndaelPathTest {};
class BlockCipherInit : public RijndaelPathTest {};
class CipherStrings : public RijndaelPathTest {};

// Each suite needs its own instantiation, since a TEST_P without one has no parameters to run
// with.
INSTANTIATE_TEST_SUITE_P(Paths, Rijndael, ::testing::ValuesIn(kRijndaelPaths), PathName);
INSTANTIATE_TEST_SUITE_P(Paths, BlockCipherModes, ::testing::ValuesIn(kRijndaelPaths), PathName);
INSTANTIATE_TEST_SUITE_P(Paths, BlockCipherInit, ::testing::ValuesIn(kRijndaelPaths), PathName);
INSTANTIATE_TEST_SUITE_P(Paths, CipherStrings, ::testing::ValuesIn(kRijndaelPaths), PathName);

// ---------------------------------------------------------------------------
// MD5

TEST(Md5, MatchesRfc1321TestSuite) {
  // The 62-character text leaves no room for the padding and length in its 64-byte block, and the
  // 80-digit text overfills the block, so both need a second one.
  static const struct {
    const char* text;
    const char* digest;
  } kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456"
       "7890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Md5Hex(c.text), c.digest) << '"' << c.text << '"';
}

TEST(Md5, SplitUpdatesGiveTheSameDigest) {
  TQlbMD5 md5;
  uint8_t digest[16];
  md5.Init();
  // An empty update must leave the state as it was: the digest below is that of "a" alone.
  md5.UpdateString("");
  md5.UpdateString("a");
  md5.Final(digest);
  EXPECT_EQ(ToHex(digest, 16), "0cc175b9c0f1b6a831c399e269772661");

  const std::string text(200, 'x');
  const std::string whole = Md5Hex(text);
  // The cuts sit around the places where buffering changes: 63 leaves one byte free in the 64-byte
  // block, 64 fills it exactly and 65 starts the next. The same object serves all rounds because
  // Init starts a new hash after Final.
  for (size_t cut : {1u, 55u, 56u, 63u, 64u, 65u, 128u, 199u}) {
    md5.Init();
    md5.UpdateString(std::string_view(text).substr(0, cut));
    md5.UpdateString(std::string_view(text).substr(cut));
    md5.Final(digest);
    EXPECT_EQ(ToHex(digest, 16), whole) << cut;
  }
}

TEST(Md5, AgreesWithOpenSslAcrossPaddingBoundaries) {
  std::mt19937 rng(1321);
  // MD5 adds at least one padding byte and an 8-byte length, so 55 bytes still fit in one block
  // and 56 need another. Sizes up to 300 cross that point and the block end several times.
  for (size_t size = 0; size <= 300; ++size) {
    const Bytes data = oracle::RandomBytes(rng, size);
    TQlbMD5 md5;
    uint8_t digest[16];
    md5.Init();
    md5.Update(data.data(), data.size());
    md5.Final(digest);
    ASSERT_EQ(ToHex(digest, 16), ToHex(oracle::OpenSslMd5(data.data(), size))) << size;
  }
}

TEST(Md5, UseBeforeInitOrAfterFinalRaises) {
  TQlbMD5 md5;
  uint8_t digest[16];
  EXPECT_FALSE(md5.IsInitialized());
  try {
    md5.UpdateString("a");
    FAIL() << "no exception";
  } catch (const EQlbHash& e) {
    EXPECT_STREQ(e.what(), "Hash not initialized");
  }
  // Final needs a preceding Init just as an update does; it does not return the digest of an empty
  // message.
  EXPECT_THROW(md5.Final(digest), EQlbHash);
  md5.Init();
  // Init followed directly by Final is valid, since an empty message has a digest.
  md5.Final(digest);
  EXPECT_FALSE(md5.IsInitialized());  // Final wipes
  EXPECT_THROW(md5.UpdateString("a"), EQlbHash);
}

TEST(Md5, IdentityAndSelfTest) {
  TQlbMD5 md5;
  EXPECT_EQ(md5.Id(), 16);
  EXPECT_EQ(md5.Algorithm(), "MD5");
  // The size is in bits, so 128 matches the 16-byte digest buffers used in these tests.
  EXPECT_EQ(md5.HashSize(), 128);
  EXPECT_TRUE(md5.SelfTest());
}

// ---------------------------------------------------------------------------
// Rijndael and Blowfish blocks

TEST_P(Rijndael, MatchesFips197AppendixC) {
  static const struct {
    const char* key;
    const char* cipherText;
  } kCases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
  for (const auto& c : kCases) {
    const Bytes key = FromHex(c.key);
    TQlbRijndael aes(TablesOnly());
    // Init takes the key size in bits, hence the factor 8: the 24-byte key is passed as 192.
    aes.Init(key.data(), static_cast<uint32_t>(key.size() * 8));
    uint8_t block[16];
    // EncryptBlock handles one block with no chaining, which is why the result can be compared
    // with the published block although no IV was set.
    aes.EncryptBlock(plain.data(), block);
    EXPECT_EQ(ToHex(block, 16), c.cipherText) << c.key;
    // Input and output are the same buffer, so this also checks that a block may be deciphered in
    // place.
    aes.DecryptBlock(block, block);
    EXPECT_EQ(ToHex(block, 16), ToHex(plain)) << c.key;
  }
}

TEST_P(Rijndael, ShortKeysAreZeroPaddedToTheNextShape) {
  // A 20-byte key runs as AES-192 over the key with four zero bytes added.
  std::mt19937 rng(20);
  const Bytes key = oracle::RandomBytes(rng, 20);
  Bytes padded = key;
  padded.resize(24, 0);
  const Bytes block = oracle::RandomBytes(rng, 16);
  TQlbRijndael aes(TablesOnly());
  aes.Init(key.data(), 160);
  uint8_t out[16];
  aes.EncryptBlock(block.data(), out);
  // The reference gets the padded 24-byte key, while the cipher was given only 20 bytes and 160
  // bits, so equal output shows that the missing bytes count as zero.
  EXPECT_EQ(ToHex(out, 16), ToHex(OpenSslBlock(true, padded, block)));
  // 132 bits is allowed (a multiple of 4) and uses the first 16 bytes.
  aes.Init(key.data(), 132);
  // 132 / 8 gives 16 whole bytes and the odd 4 bits are dropped, so the result is AES-128 over the
  // first 16 of the 20 key bytes. The second Init also replaces the earlier 192-bit schedule.
  aes.EncryptBlock(block.data(), out);
  EXPECT_EQ(ToHex(out, 16), ToHex(OpenSslBlock(true, Bytes(key.begin(), key.begin() + 16), block)));
}

TEST(Blowfish, MatchesPublishedEcbVectors) {
  // Each row holds the key, the plaintext and the ciphertext of one 8-byte block.
  static const char* const kCases[][3] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
      {"0131D6D2C48B1627", "5CD54CA83DEF57DA", "0BADA7D5A475A3FD"},
      {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
      {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
      {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
      {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
      {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
      {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
      {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
      {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
      {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
      {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
      {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
      {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
      {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
      {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
      {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
      {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
      {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
      {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
      {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
      {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
      {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
      {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
      {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
      {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
  };
  for (const auto& c : kCases) {
    const Bytes key = FromHex(c[0]);
    const Bytes plain = FromHex(c[1]);
    const Bytes expected = FromHex(c[2]);
    TQlbBlowfish bf;
    bf.Init(key.data(), 64);
    uint8_t block[8];
    bf.EncryptBlock(plain.data(), block);
    // The published strings are in upper case and ToHex writes lower case, so the expected value
    // goes through FromHex and ToHex before it is compared.
    EXPECT_EQ(ToHex(block, 8), ToHex(expected)) << c[0];
    bf.DecryptBlock(block, block);
    EXPECT_EQ(ToHex(block, 8), ToHex(plain)) << c[0];
  }
}

TEST(Blowfish, MatchesPublishedVariableKeyLengthVectors) {
  // Key prefixes of 1 to 24 bytes, plaintext FEDCBA9876543210.
  static const char* const kCipherTexts[] = {
      "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05",
      "B39E44481BDB1E6E", "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82",
      "15750E7A4F4EC577", "122BA70B3AB64AE0", "3A833C9AFFC537F6", "9409DA87A90F6BF2",
      "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F", "93142887EE3BE15C",
      "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
      "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
  };
  const Bytes key = FromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
  const Bytes plain = FromHex("FEDCBA9876543210");
  for (size_t n = 1; n <= 24; ++n) {
    TQlbBlowfish bf;
    // Only the first n bytes of the long key count. With n = 1 the key is the single byte F0 and
    // the expected block is entry 0 of the table.
    bf.Init(key.data(), static_cast<uint32_t>(n * 8));
    uint8_t block[8];
    bf.EncryptBlock(plain.data(), block);
    EXPECT_EQ(ToHex(block, 8), ToHex(FromHex(kCipherTexts[n - 1]))) << n;
  }
}

TEST(Blowfish, MatchesPublishedChainingVectors) {
  // "7654321 Now is the time for " with its terminating zero: 29 bytes, so
  // CFB-64 and OFB-64 end in a 5-byte tail.
  const Bytes key = FromHex("0123456789ABCDEFF0E1D2C3B4A59687");
  const Bytes iv = FromHex("FEDCBA9876543210");
  // The literal has 28 characters; the explicit length of 29 takes in its terminating zero, which
  // a plain conversion from the literal would leave out.
  const std::string text("7654321 Now is the time for ", 29);
  const Bytes plain(text.begin(), text.end());
  static const struct {
    TQlbCipherMode mode;
    // Number of bytes passed to the cipher. For CBC the 29 bytes of text grow to 32, four whole
    // blocks, so the object's own rule for a partial block does not come into play.
    size_t length;
    const char* cipherText;
  } kCases[] = {
      {cmCBC, 32, "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC"},
      {cmCFBblock, 29, "E73214A2822139CAF26ECF6D2EB9E76E3DA3DE04D1517200519D57A6C3"},
      {cmOFB, 29, "E73214A2822139CA62B343CC5B65587310DD908D0C241B2263C2CF80DA"},
  };
  for (const auto& c : kCases) {
    Bytes in = plain;
    in.resize(c.length, 0);  // CBC: the published run zero-fills to whole blocks
    TQlbBlowfish bf;
    bf.Init(key.data(), 128, iv.data());
    const Bytes out = RunMode(bf, c.mode, in, true);
    EXPECT_EQ(ToHex(out), ToHex(FromHex(c.cipherText))) << int(c.mode);
    // Encryption has moved the chaining value on. Reset puts back the IV given to Init; without it
    // decryption would start from the wrong value.
    bf.Reset();
    EXPECT_EQ(RunMode(bf, c.mode, out, false), in) << int(c.mode);
  }
}

TEST(BlockCiphers, IdentityAndSelfTests) {
  TQlbRijndael aes;
  EXPECT_EQ(aes.Id(), 9);
  EXPECT_EQ(aes.Algorithm(), "Rijndael");
  EXPECT_EQ(aes.MaxKeySize(), 256);
  EXPECT_EQ(aes.BlockSize(), 128);
  EXPECT_EQ(aes.CipherMode, cmCBC);
  EXPECT_TRUE(aes.SelfTest());
  EXPECT_FALSE(aes.IsInitialized());  // the self-test leaves this object alone

  TQlbBlowfish bf;
  EXPECT_EQ(bf.Id(), 5);
  EXPECT_EQ(bf.Algorithm(), "Blowfish");
  // 448 bits are 56 bytes, the longest Blowfish key that the random comparison with OpenSSL draws.
  EXPECT_EQ(bf.MaxKeySize(), 448);
  EXPECT_EQ(bf.BlockSize(), 64);
  EXPECT_EQ(bf.CipherMode, cmCBC);
  EXPECT_TRUE(bf.SelfTest());
}

TEST_P(Rijndael, UsesTheChosenPath) {
  TQlbRijndael aes(TablesOnly());
  // Holds for the hardware run only because SetUp has already skipped processors without AES
  // instructions; there UsesHardware could not be true.
  EXPECT_EQ(aes.UsesHardware(), !TablesOnly());
}

TEST_P(Rijndael, LongCbcStreamsSplitAnywhereMatchOpenSsl) {
  // Long enough for several groups of blocks deciphered together, split so
  // calls end inside a group and on partial blocks.
  std::mt19937 rng(77);
  for (size_t keyBytes : {16u, 24u, 32u}) {
    const Bytes key = oracle::RandomBytes(rng, keyBytes);
    const Bytes iv = oracle::RandomBytes(rng, 16);
    // 37 blocks is not a multiple of 2, 4 or 8, so a decryptor that works on such groups also has
    // single blocks left over at the end.
    const Bytes plain = oracle::RandomBytes(rng, 16 * 37);
    const Bytes expected = OpenSsl(true, key, iv, plain, RefMode::Cbc, true);
    TQlbRijndael aes(TablesOnly());
    aes.Init(key.data(), static_cast<uint32_t>(keyBytes * 8), iv.data());
    EXPECT_EQ(ToHex(RunMode(aes, cmCBC, plain, true)), ToHex(expected)) << keyBytes;
    // The first call takes 3, 8, 9 or 17 blocks and the second the remaining 34, 29, 28 or 20, so
    // the chaining value has to pass correctly between calls at varied places.
    for (size_t first : {16u * 3, 16u * 8, 16u * 9, 16u * 17}) {
      aes.Reset();
      Bytes buffer = expected;
      // Decrypting in place overwrites the ciphertext that the following block needs for its XOR,
      // so the cipher has to keep that ciphertext before writing the plaintext.
      aes.Decrypt(buffer.data(), buffer.data(), first);
      aes.Decrypt(buffer.data() + first, buffer.data() + first, buffer.size() - first);
      EXPECT_EQ(buffer, plain) << keyBytes << ' ' << first;
      // After CBC decryption the chaining value is the last ciphertext block. It is taken from
      // expected because buffer holds plaintext by now.
      EXPECT_EQ(CurrentCV(aes), Bytes(expected.end() - 16, expected.end()));
    }
  }
}

// ---------------------------------------------------------------------------
// Modes against NIST SP 800-38A (AES-128)

TEST_P(BlockCipherModes, MatchSp80038aVectors) {
  const Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes plain = FromHex(
      "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
  const Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
  static const struct {
    TQlbCipherMode mode;
    const char* iv;  // null: 000102...0f
    // Number of plaintext bytes used: 64 takes all four blocks, while the 18 bytes of the CFB-8
    // case run just past the point where the 16-byte register holds nothing but ciphertext.
    size_t length;
    const char* cipherText;
  } kCases[] = {
      {cmCBC, nullptr, 64,
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {cmCFBblock, nullptr, 64,
       "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
       "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
      {cmOFB, nullptr, 64,
       "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
       "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e"},
      {cmCTR, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", 64,
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {cmCFB8bit, nullptr, 18, "3b79424c9c0dd436bace9e0ed4586a4f32b9"},
  };
  for (const auto& c : kCases) {
    // CTR starts from its own counter block; the other modes share the common IV.
    const Bytes start = c.iv ? FromHex(c.iv) : iv;
    const Bytes in(plain.begin(), plain.begin() + static_cast<ptrdiff_t>(c.length));
    TQlbRijndael aes(TablesOnly());
    aes.Init(key.data(), 128, start.data());
    const Bytes out = RunMode(aes, c.mode, in, true);
    EXPECT_EQ(ToHex(out), c.cipherText) << int(c.mode);
    aes.Reset();
    EXPECT_EQ(ToHex(RunMode(aes, c.mode, out, false)), ToHex(in)) << int(c.mode);
  }
}

// ---------------------------------------------------------------------------
// Init, IV, Reset, Wipe

TEST_P(BlockCipherInit, RefusesBadKeySizes) {
  // The key has 64 bytes so that even the largest size tried, 512 bits, stays inside the buffer.
  const Bytes key(64, 0x11);
  TQlbRijndael aes(TablesOnly());
  TQlbBlowfish bf;
  // 4 bits would leave no key byte at all, so it is refused as well.
  for (uint32_t bits : {0u, 4u, 130u, 257u, 260u, 512u}) {
    try {
      aes.Init(key.data(), bits);
      FAIL() << bits;
    } catch (const EQlbCipher& e) {
      EXPECT_STREQ(e.what(), "Invalid key size");
    }
    EXPECT_FALSE(aes.IsInitialized()) << bits;
  }
  // 452 is a multiple of 4 and fails only because it exceeds 448. The two calls after it try the
  // largest size and a single key byte.
  EXPECT_THROW(bf.Init(key.data(), 452), EQlbCipher);
  EXPECT_NO_THROW(bf.Init(key.data(), 448));
  EXPECT_NO_THROW(bf.Init(key.data(), 8));
  EXPECT_NO_THROW(aes.Init(key.data(), 256));
  // A failed Init on an initialised cipher leaves it wiped.
  EXPECT_THROW(aes.Init(key.data(), 130), EQlbCipher);
  // The valid 256-bit key from the earlier Init must be gone too, so that a caller who ignores the
  // error cannot go on encrypting under the old key.
  EXPECT_FALSE(aes.IsInitialized());
}

TEST_P(BlockCipherInit, EveryOperationBeforeInitRaises) {
  TQlbRijndael aes(TablesOnly());
  // Serves as IV, input and output, and further down also as the 16-byte key for Init.
  uint8_t block[16] = {};
  // Runs the call and requires both the exception type and its text. ADD_FAILURE lets the later
  // calls be checked even if one of them does not raise.
  const auto expectNotInitialized = [](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const EQlbBlockCipher& e) {
      EXPECT_STREQ(e.what(), "Cipher not initialized");
    }
  };
  expectNotInitialized([&] { aes.Reset(); });
  expectNotInitialized([&] { aes.SetIV(block); });
  expectNotInitialized([&] { aes.GetIV(block); });
  expectNotInitialized([&] { aes.EncryptBlock(block, block); });
  expectNotInitialized([&] { aes.DecryptBlock(block, block); });
  for (TQlbCipherMode mode : kAllModes) {
    aes.CipherMode = mode;
    expectNotInitialized([&] { aes.Encrypt(block, block, 16); });
    // A count of 0 raises as well, so the check for an initialized cipher has to come before any
    // early return for empty input.
    expectNotInitialized([&] { aes.Decrypt(block, block, 0); });
  }
  expectNotInitialized([&] { aes.EncryptString("x"); });
  // After a Wipe the same holds.
  aes.Init(block, 128);
  aes.Wipe();
  EXPECT_FALSE(aes.IsInitialized());
  expectNotInitialized([&] { aes.EncryptBlock(block, block); });
}

TEST_P(BlockCipherInit, DefaultIvIsTheEncryptedZeroBlockAndResetReturnsToIt) {
  std::mt19937 rng(7);
  const Bytes key = oracle::RandomBytes(rng, 16);
  // Encrypting a block of zeros under the key gives the IV that Init uses when none is passed. It
  // depends on the key alone, so two objects with the same key and no IV start from the same
  // state.
  const Bytes zeroE = OpenSslBlock(true, key, Bytes(16, 0));
  TQlbRijndael aes(TablesOnly());
  aes.Init(key.data(), 128);
  EXPECT_EQ(CurrentCV(aes), zeroE);

  const Bytes plain = oracle::RandomBytes(rng, 16);
  // One whole CBC block: its ciphertext becomes the chaining value, so GetIV no longer returns the
  // starting IV afterwards.
  const Bytes out = RunMode(aes, cmCBC, plain, true);
  EXPECT_EQ(CurrentCV(aes), out);  // GetIV delivers the chaining value
  aes.Reset();
  EXPECT_EQ(CurrentCV(aes), zeroE);

  const Bytes iv = oracle::RandomBytes(rng, 16);
  aes.SetIV(iv.data());
  EXPECT_EQ(CurrentCV(aes), iv);
}

TEST_P(BlockCipherInit, ReinitAndWipeStartOver) {
  std::mt19937 rng(8);
  const Bytes key1 = oracle::RandomBytes(rng, 32), key2 = oracle::RandomBytes(rng, 32);
  // 37 bytes leave a 5-byte tail for both ciphers, after two Rijndael blocks or four Blowfish
  // blocks, so the whole-block and the tail code both run.
  const Bytes data = oracle::RandomBytes(rng, 37);
  for (bool aes : {true, false}) {
    std::unique_ptr<TQlbBlockCipher> a, b;
    if (aes) {
      a = std::make_unique<TQlbRijndael>(TablesOnly());
      b = std::make_unique<TQlbRijndael>(TablesOnly());
    } else {
      a = std::make_unique<TQlbBlowfish>();
      b = std::make_unique<TQlbBlowfish>();
    }
    a->Init(key1.data(), 256);
    // A second Init without a Wipe must leave nothing of key1 behind; the comparison with b, which
    // has only seen key2, would show it.
    a->Init(key2.data(), 256);
    b->Init(key2.data(), 256);
    EXPECT_EQ(RunMode(*a, cmCBC, data, true), RunMode(*b, cmCBC, data, true));
    a->Wipe();
    a->Init(key2.data(), 256);
    // The run above moved b's chaining value on. Reset takes it back to the start, where a already
    // stands after its new Init.
    b->Reset();
    EXPECT_EQ(RunMode(*a, cmCBC, data, true), RunMode(*b, cmCBC, data, true));
  }
}

// ---------------------------------------------------------------------------
// The modes' own rules: the tail, zero counts, continuation, in-place use

TEST_P(BlockCipherModes, ShortCbcBufferIsXoredWithTheEncryptedIv) {
  std::mt19937 rng(5);
  const Bytes key = oracle::RandomBytes(rng, 16);
  const Bytes plain = oracle::RandomBytes(rng, 5);
  TQlbRijndael aes(TablesOnly());
  aes.Init(key.data(), 128);
  const Bytes iv = CurrentCV(aes);
  // With fewer bytes than a block there is nothing to chain, so the tail is XORed with the
  // encrypted chaining value, here the encrypted IV.
  const Bytes eIv = OpenSslBlock(true, key, iv);
  const Bytes out = RunMode(aes, cmCBC, plain, true);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(out[i], plain[i] ^ eIv[i]) << i;
  // The tail also moves the chaining value on to that encrypted block, so a later call does not
  // reuse the same XOR bytes.
  EXPECT_EQ(CurrentCV(aes), eIv);
  aes.Reset();
  // XOR undoes itself, so decrypting the tail needs the same encrypted IV, not a deciphered block.
  // Reset is what brings that IV back.
  EXPECT_EQ(RunMode(aes, cmCBC, out, false), plain);
}

TEST_P(BlockCipherModes, ZeroCountChangesNothing) {
  const Bytes key(16, 0x42);
  for (TQlbCipherMode mode : kAllModes) {
    TQlbRijndael aes(TablesOnly());
    aes.Init(key.data(), 128);
    const Bytes before = CurrentCV(aes);
    uint8_t out[4] = {1, 2, 3, 4};
    aes.CipherMode = mode;
    // The output pointer lies one byte after the input, so writing even one byte would alter
    // out[1], which must still be 2 at the end.
    aes.Encrypt(out, out + 1, 0);
    aes.Decrypt(out, out + 1, 0);
    EXPECT_EQ(CurrentCV(aes), before) << int(mode);
    EXPECT_EQ(out[1], 2) << int(mode);
  }
}

TEST_P(BlockCipherModes, SplittingAtABlockBoundaryContinuesTheStream) {
  std::mt19937 rng(24);
  const Bytes key = oracle::RandomBytes(rng, 16);
  // 24 bytes are one Rijndael block and a half: a split at 16 falls on the block boundary and a
  // split at 8 falls inside the first block.
  const Bytes plain = oracle::RandomBytes(rng, 24);
  for (TQlbCipherMode mode : kAllModes) {
    TQlbRijndael aes(TablesOnly());
    aes.Init(key.data(), 128);
    aes.CipherMode = mode;
    const Bytes whole = RunMode(aes, mode, plain, true);

    // Encrypts the same plaintext in two calls from the starting IV. Only the chaining value links
    // the calls, so the result shows whether it carries all that the second call needs.
    auto split = [&](size_t first) {
      aes.Reset();
      Bytes out(24);
      aes.Encrypt(plain.data(), out.data(), first);
      aes.Encrypt(plain.data() + first, out.data() + first, 24 - first);
      return out;
    };
    EXPECT_EQ(split(16), whole) << int(mode);
    // The tail rule applies to each call's own last partial block.
    if (mode == cmCFB8bit) {
      // CFB-8 moves its register on by one byte for each byte handled, so it has no partial blocks
      // and can be split at any byte.
      EXPECT_EQ(split(8), whole);
    } else {
      // In the other modes the first call ends with a partial block and the second starts on a
      // fresh one, so the output no longer matches that of a single call. Callers must therefore
      // split a stream at block boundaries and decrypt with a matching split.
      EXPECT_NE(split(8), whole) << int(mode);
    }
    // Decryption follows the same split.
    aes.Reset();
    Bytes back(24);
    aes.Decrypt(whole.data(), back.data(), 16);
    aes.Decrypt(whole.data() + 16, back.data() + 16, 8);
    EXPECT_EQ(back, plain) << int(mode);
  }
}

TEST_P(BlockCipherModes, InPlaceGivesTheSameResultAsSeparateBuffers) {
  std::mt19937 rng(99);
  const Bytes key = oracle::RandomBytes(rng, 16);
  for (bool useAes : {true, false}) {
    for (TQlbCipherMode mode : kAllModes) {
      // The sizes cover a lone tail, exact blocks and blocks with a tail: 33 is two Rijndael
      // blocks and one byte, 100 is six blocks and 4 bytes, or twelve Blowfish blocks and 4 bytes.
      for (size_t size : {1u, 8u, 15u, 16u, 33u, 100u}) {
        std::unique_ptr<TQlbBlockCipher> c;
        if (useAes) c = std::make_unique<TQlbRijndael>(TablesOnly());
        else c = std::make_unique<TQlbBlowfish>();
        c->Init(key.data(), 128);
        c->CipherMode = mode;
        const Bytes plain = oracle::RandomBytes(rng, size);
        // The result from separate buffers is the yardstick; the in-place run starts from the same
        // IV after Reset and must give the same bytes.
        const Bytes apart = RunMode(*c, mode, plain, true);
        c->Reset();
        Bytes buffer = plain;
        c->Encrypt(buffer.data(), buffer.data(), size);
        EXPECT_EQ(buffer, apart) << useAes << ' ' << int(mode) << ' ' << size;
        c->Reset();
        c->Decrypt(buffer.data(), buffer.data(), size);
        EXPECT_EQ(buffer, plain) << useAes << ' ' << int(mode) << ' ' << size;
      }
    }
  }
}

TEST_P(BlockCipherModes, CounterCarriesAcrossTheWholeBlock) {
  // The counter is big-endian: adding 1 to 0001FFFF turns the last two bytes to 00 and carries
  // into the second, giving 00020000.
  uint8_t counter[4] = {0x00, 0x01, 0xFF, 0xFF};
  IncrementCounter(counter, 4);
  EXPECT_EQ(ToHex(counter, 4), "00020000");
  uint8_t top[2] = {0xFF, 0xFF};
  // An overflow of the whole counter wraps to zero without an error.
  IncrementCounter(top, 2);
  EXPECT_EQ(ToHex(top, 2), "0000");

  // CTR from an all-ones counter: the second block uses the counter 0.
  const Bytes key(16, 0x24);
  const Bytes ones(16, 0xFF);
  TQlbRijndael aes(TablesOnly());
  aes.Init(key.data(), 128, ones.data());
  // Encrypting zeros yields the bare key stream, so each output block is simply the encrypted
  // counter that was used for it.
  const Bytes out = RunMode(aes, cmCTR, Bytes(32, 0), true);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), OpenSslBlock(true, key, ones));
  EXPECT_EQ(Bytes(out.begin() + 16, out.end()), OpenSslBlock(true, key, Bytes(16, 0)));
  // The counter went from all ones to 0 and then to 1, so the chaining value is already the
  // counter for the next block.
  EXPECT_EQ(CurrentCV(aes), FromHex("00000000000000000000000000000001"));
}

// ---------------------------------------------------------------------------
// Every mode against OpenSSL on random keys and lengths

// Our result for one call from the IV, built from OpenSSL: its own mode where
// it has the same one, else (CBC tail, Blowfish CFB-8 and CTR) from its ECB.
Bytes Reference(bool aes, const Bytes& key, const Bytes& iv, const Bytes& in, TQlbCipherMode mode,
                bool encrypt) {
  const size_t block = aes ? 16 : 8;
  // Rounds down to whole blocks: 37 bytes give 32 for AES, and the other 5 are the tail.
  const size_t whole = in.size() - in.size() % block;
  auto ecb = [&](const Bytes& b) { return OpenSslBlock(aes, key, b); };
  switch (mode) {
    case cmCBC: {
      Bytes head(in.begin(), in.begin() + static_cast<ptrdiff_t>(whole));
      Bytes out = OpenSsl(aes, key, iv, head, RefMode::Cbc, encrypt);
      // CBC chains on ciphertext in both directions, which is the output when encrypting and the
      // input when decrypting.
      const Bytes& cipherText = encrypt ? out : head;
      // With no whole block there is no ciphertext to chain on, so the tail uses the IV itself.
      Bytes cv = whole ? Bytes(cipherText.end() - static_cast<ptrdiff_t>(block), cipherText.end()) : iv;
      const Bytes t = ecb(cv);
      // The tail is XORed the same way for encryption and decryption, with t as the encrypted
      // chaining value. If the input ends on a block boundary the loop does not run.
      for (size_t i = whole; i < in.size(); ++i) out.push_back(in[i] ^ t[i - whole]);
      return out;
    }
    case cmCFBblock: return OpenSsl(aes, key, iv, in, RefMode::Cfb128, encrypt);
    case cmOFB: return OpenSsl(aes, key, iv, in, RefMode::Ofb, encrypt);
    case cmCFB8bit:
      if (aes) return OpenSsl(aes, key, iv, in, RefMode::Cfb8, encrypt);
      {
        Bytes cv = iv, out;
        for (uint8_t b : in) {
          // Only the first byte of the encrypted register is used, so each data byte costs a whole
          // block encryption.
          const uint8_t o = b ^ ecb(cv)[0];
          out.push_back(o);
          cv.erase(cv.begin());
          // The register drops its first byte and takes in the ciphertext byte, which is the
          // result o when encrypting but the input b when decrypting. Feeding back the other one
          // would break every later byte.
          cv.push_back(encrypt ? o : b);
        }
        return out;
      }
    case cmCTR:
      if (aes) return OpenSsl(aes, key, iv, in, RefMode::Ctr, encrypt);
      {
        Bytes cv = iv, out;
        for (size_t i = 0; i < in.size(); i += block) {
          const Bytes t = ecb(cv);
          // The counter moves on only after t has been computed, so the first block uses the IV
          // unchanged.
          IncrementCounter(cv.data(), cv.size());
          // The last block may be short: with 20 bytes and 8-byte blocks the third round adds 4
          // bytes and leaves the rest of t unused.
          for (size_t j = i; j < std::min(in.size(), i + block); ++j) out.push_back(in[j] ^ t[j - i]);
        }
        return out;
      }
  }
  // Each case above returns, so only a mode value outside the five reaches this.
  return {};
}

TEST_P(BlockCipherModes, AgreeWithOpenSslOnRandomKeysAndLengths) {
  std::mt19937 rng(38);
  for (int round = 0; round < 40; ++round) {
    const bool aes = round % 2 == 0;
    // AES keys have 16, 24 or 32 bytes. Blowfish keys have 1 to 56, so odd lengths and the maximum
    // can come up.
    const size_t keyBytes = aes ? 16 + 8 * static_cast<size_t>(rng() % 3) : 1 + rng() % 56;
    const Bytes key = oracle::RandomBytes(rng, keyBytes);
    const Bytes iv = oracle::RandomBytes(rng, aes ? 16 : 8);
    // Sizes run from 0 to 199, which lets empty input and partial last blocks occur.
    const size_t size = rng() % 200;
    const Bytes plain = oracle::RandomBytes(rng, size);
    for (TQlbCipherMode mode : kAllModes) {
      std::unique_ptr<TQlbBlockCipher> c;
      if (aes) c = std::make_unique<TQlbRijndael>(TablesOnly());
      else c = std::make_unique<TQlbBlowfish>();
      c->Init(key.data(), static_cast<uint32_t>(keyBytes * 8), iv.data());
      const Bytes out = RunMode(*c, mode, plain, true);
      // Stops the test at the first mismatch; the message gives mode, key length and size, which
      // is enough to find the case again.
      ASSERT_EQ(ToHex(out), ToHex(Reference(aes, key, iv, plain, mode, true)))
          << (aes ? "AES" : "Blowfish") << " mode " << int(mode) << " key " << keyBytes
          << " size " << size;
      c->Reset();
      ASSERT_EQ(RunMode(*c, mode, out, false), plain);
      // Decrypt random bytes too: OpenSSL and we must agree on any input.
      const Bytes noise = oracle::RandomBytes(rng, size);
      c->Reset();
      ASSERT_EQ(ToHex(RunMode(*c, mode, noise, false)),
                ToHex(Reference(aes, key, iv, noise, mode, false)))
          << (aes ? "AES" : "Blowfish") << " mode " << int(mode) << " size " << size;
    }
  }
}

// ---------------------------------------------------------------------------
// String encryption

TEST_P(CipherStrings, EncryptStringIsCfb8ThenBase64AndContinuesTheStream) {
  const Bytes key(16, 0x5A);
  // Both objects get the same key and no IV, so they start from the same chaining value and b can
  // retrace the first step of a.
  TQlbRijndael a(TablesOnly()), b(TablesOnly());
  a.Init(key.data(), 128);
  b.Init(key.data(), 128);
  // The \xFC is a single byte outside ASCII: the string is encrypted byte by byte, with no
  // character conversion.
  const std::string text = "Kunde M\xFCller, Bestellung 4711";
  const std::string enc1 = a.EncryptString(text);
  const std::string enc2 = a.EncryptString(text);
  EXPECT_NE(enc1, enc2);  // CV carried on

  std::string raw = text;
  // Performs the first half of EncryptString by hand, in place. CFB-8 keeps the length, so raw
  // needs no extra room and the Base64 step can follow directly.
  b.EncryptCFB8bit(raw.data(), raw.data(), raw.size());
  EXPECT_EQ(enc1, Base64EncodeString(raw));

  a.Reset();
  // The two strings have to be decrypted in the order they were made, since the second continues
  // from the chaining value the first one leaves.
  EXPECT_EQ(a.DecryptString(enc1), text);
  EXPECT_EQ(a.DecryptString(enc2), text);

  TQlbBlowfish bf;
  bf.Init(key.data(), 128);
  const std::string enc = bf.EncryptString(text);
  bf.Reset();
  EXPECT_EQ(bf.DecryptString(enc), text);
  // Bad Base64 surfaces as the converter's EConvertError, not as a cipher exception, so callers of
  // DecryptString have to expect both kinds.
  EXPECT_THROW(bf.DecryptString("not*base64"), EConvertError);
}

// ---------------------------------------------------------------------------
// Base64

TEST(Base64, MatchesRfc4648TestVectors) {
  static const char* const kCases[][2] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Base64EncodeString(c[0]), c[1]);
    EXPECT_EQ(Base64DecodeString(c[1]), c[0]);
  }
  char out[8];
  // The bits of FF EF split into 63, 62 and, after two zero bits are added, 60, which are '/', '+'
  // and '8'; one '=' fills the group. This covers the two symbols that are neither letters nor
  // digits.
  EXPECT_EQ(Base64Encode("\xFF\xEF", out, 2), 4u);
  EXPECT_EQ(std::string(out, 4), "/+8=");
  uint8_t bytes[3];
  // The last argument counts input characters and the result counts bytes written: four characters
  // with one '=' give two bytes.
  EXPECT_EQ(Base64Decode("/+8=", bytes, 4), 2u);
  EXPECT_EQ(ToHex(bytes, 2), "ffef");
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::mt19937 rng(64);
  for (size_t size = 0; size < 70; ++size) {
    const Bytes data = oracle::RandomBytes(rng, size);
    const std::string raw(data.begin(), data.end());
    const std::string text = Base64EncodeString(raw);
    // Each started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8,
    // and an empty input gives an empty text.
    ASSERT_EQ(text.size(), (size + 2) / 3 * 4);
    ASSERT_EQ(Base64DecodeString(text), raw) << size;
  }
}

TEST(Base64, RefusesCharactersOutsideTheAlphabet) {
  // Each bad character lies inside a complete group of four, since a shorter rest would not be
  // read at all. Besides foreign characters the list has '=' in the first or second place, a
  // letter after '=' and the '-' and '_' of the URL variant. Blanks and line breaks are refused,
  // not skipped.
  for (const char* bad : {"Zm9v!A==", "Zm 9", "Zm9\n", "=Zg=", "Z===", "Zg=A", "Zm9v\xC3\xA4Zg",
                          "Zm-_"}) {
    EXPECT_THROW(Base64DecodeString(bad), EConvertError) << bad;
  }
  // The explicit length keeps the zero byte in the string; converted from a plain literal it would
  // end after "Zm" and raise nothing.
  EXPECT_THROW(Base64DecodeString(std::string("Zm\0v", 4)), EConvertError);
}

TEST(Base64, ReadsWholeGroupsOnly) {
  // The last two characters are dropped without an error, so a caller that must detect truncated
  // text has to check the length itself.
  EXPECT_EQ(Base64DecodeString("Zm9vYg"), "foo");   // a short rest is not read
  // Each "Zg==" gives one 'f' and decoding then goes on, so encoded pieces that carry their own
  // padding can be joined and read in one call.
  EXPECT_EQ(Base64DecodeString("Zg==Zg=="), "ff");  // padding ends each group
}

}  // namespace
}  // namespace qlb
