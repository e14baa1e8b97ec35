/*
 * Checks the MD5 functions against fixed digests and against OpenSSL's digest of the same bytes.
 * Whole strings go through MD5String, while pieces go through MD5Init, MD5Update and MD5Final in
 * that order. Both ways end in a digest that MD5Print turns into the text compared.
 */
#include "app/md5.h"

#include <openssl/evp.h>

#include <string>

#include <QString>

#include <gtest/gtest.h>

namespace kestrix {
namespace {

std::string ReferenceMd5(const std::string& bytes) {
  MD5Digest digest{};
  unsigned int size = 0;
  // On failure the returned words can match no printed digest, so the comparison fails instead of
  // passing by accident.
  if (::EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, ::EVP_md5(), nullptr) != 1 ||
      size != digest.size()) {
    return "reference failed";
  }
  return MD5Print(digest);
}

TEST(Md5Test, RfcAppendixVectors) {
  static const struct {
    const char* Text;
    const char* Digest;
  } kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : kCases) EXPECT_EQ(MD5Print(MD5String(std::string(c.Text))), c.Digest) << c.Text;
}

// Padding adds one marker byte and eight length bytes: 55 + 1 + 8 = 64 fits one block, while 56
// needs a second.
TEST(Md5Test, PaddingLengthsMatchTheReference) {
  // 55 bytes leave room for the length in one block, 56 do not, 64 fill it.
  for (const size_t length : {55u, 56u, 63u, 64u, 65u, 1000u}) {
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(MD5Print(MD5String(text)), ReferenceMd5(text)) << length << " bytes";
  }
}

TEST(Md5Test, PiecewiseUpdatesGiveTheWholeDigest) {
  std::string text(1000, 'x');
  // Seven shares no factor with 256, so the low byte runs through all 256 values, zero included.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  MD5Context context;
  MD5Init(context);
  // Pieces grow 1, 4, 7 up to 70, which reaches byte 852, then restart at 3, so they fall short
  // of, cross and exceed the 64-byte block. The min cuts the last piece from 30 bytes to the 13
  // left.
  for (size_t at = 0, step = 1; at < text.size(); at += step, step = step % 70 + 3) {
    MD5Update(context, text.data() + at, std::min(step, text.size() - at));
  }
  MD5Digest digest{};
  MD5Final(context, digest);
  EXPECT_EQ(MD5Print(digest), ReferenceMd5(text));
  EXPECT_FALSE(context.Hash.IsInitialized());  // wiped
}

TEST(Md5Test, ScreenTextIsHashedAsWindows1252) {
  // The euro sign is byte 0x80 in Windows-1252 (three bytes in UTF-8, none in Latin-1).
  EXPECT_EQ(MD5Print(MD5String(QString::fromUtf16(u"\u20AC"))), ReferenceMd5("\x80"));
  EXPECT_EQ(MD5Print(MD5String(std::string("\x80"))), ReferenceMd5("\x80"));
  // The literal is split because a hex escape takes in every hex digit after it, and "\x805" would
  // be read as one escape.
  EXPECT_EQ(MD5Print(MD5String(QString::fromUtf16(u"caf\u00E9 \u20AC5"))), ReferenceMd5("caf\xE9 \x80" "5"));
}

}  // namespace
}  // namespace kestrix
