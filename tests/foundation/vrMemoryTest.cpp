/*
 * Checks the byte layout that TvrMemory and the Real48 conversions give to values in raw buffers.
 * Several tests write with a Put method at a byte offset, compare the buffer with bytes spelled
 * out by hand, and read back with the matching Get. The comparison with fixed bytes matters
 * because a writer and a reader that share one mistake would still agree with each other. The Get
 * methods that also take the buffer size are given buffers that are too short, where the expected
 * outcome is an EQlbEngine exception.
 */
#include "foundation/vrMemory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "foundation/QlbErrors.h"

namespace qlb {
namespace {

using Bytes = std::vector<uint8_t>;

// The fields sit back to back at odd offsets: word at 1 to 2, integer at 3 to 6, int64 at 7 to 14,
// double at 15 to 22. The 0xEE left at bytes 0 and 23 shows that no Put writes outside its field.
TEST(TvrMemory, FixedSizeFieldsAreLittleEndian) {
  Bytes buf(32, 0xEE);
  TvrMemory::PutWord(buf.data(), 1, 0x1234);
  TvrMemory::PutInteger(buf.data(), 3, -2);
  TvrMemory::PutInt64(buf.data(), 7, 0x0102030405060708LL);
  TvrMemory::PutDouble(buf.data(), 15, 1.0);
  const Bytes expected = {0xEE, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0x08, 0x07, 0x06, 0x05, 0x04,
                          0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F, 0xEE};
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 24), expected);
  EXPECT_EQ(TvrMemory::GetWord(buf.data(), 1), 0x1234);
  EXPECT_EQ(TvrMemory::GetInteger(buf.data(), 3), -2);
  EXPECT_EQ(TvrMemory::GetInt64(buf.data(), 7), 0x0102030405060708LL);
  EXPECT_EQ(TvrMemory::GetDouble(buf.data(), 15), 1.0);
}

// Byte i holds i * 7, so a swapped or reordered group would show; the last one, 15 * 7 = 105, must
// land at 2 + 15.
TEST(TvrMemory, GuidKeepsItsBytes) {
  TGuid g;
  for (int i = 0; i < 16; ++i) g.Bytes[i] = static_cast<uint8_t>(i * 7);
  Bytes buf(20);
  TvrMemory::PutGuid(buf.data(), 2, g);
  EXPECT_EQ(buf[2 + 15], 105);
  EXPECT_EQ(TvrMemory::GetGuid(buf.data(), 2), g);
}

// The first byte is the exponent, with 0x81 for 1.0; the top bit of the last byte is the sign, and
// the leading one of the mantissa is not stored. So -3.0 = -1.5 * 2 gives exponent 0x82 and last
// byte 0x80 | 0x40 = 0xC0. Exponent 0 stands for the value zero.
TEST(Real48, KnownEncodings) {
  struct Case { double value; TReal48 bytes; };
  const Case cases[] = {
      {1.0, {0x81, 0, 0, 0, 0, 0}},
      {-1.0, {0x81, 0, 0, 0, 0, 0x80}},
      {2.0, {0x82, 0, 0, 0, 0, 0}},
      {0.5, {0x80, 0, 0, 0, 0, 0}},
      {1.5, {0x81, 0, 0, 0, 0, 0x40}},
      {-3.0, {0x82, 0, 0, 0, 0, 0xC0}},
      {0.0, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    TReal48 r;
    ASSERT_TRUE(DoubleToReal48(c.value, r)) << c.value;
    EXPECT_EQ(r, c.bytes) << c.value;
    EXPECT_EQ(Real48ToDouble(c.bytes), c.value);
  }
}

TEST(Real48, RoundTripsWithin39BitsAndRefusesOverflow) {
  for (double v : {3.14159, -123456.789, 1e-30, 1e30, 1.7e38}) {
    TReal48 r;
    ASSERT_TRUE(DoubleToReal48(v, r));
    // With 39 stored mantissa bits the relative rounding error is about 1e-12, so the tolerance
    // scales with the value instead of being fixed.
    EXPECT_NEAR(Real48ToDouble(r), v, std::fabs(v) * 1e-11);
    Bytes buf(8);
    TvrMemory::PutReal48(buf.data(), 1, r);
    EXPECT_EQ(static_cast<double>(TvrMemory::GetReal48(buf.data(), 1)), Real48ToDouble(r));
  }
  TReal48 r;
  // The largest Real48 is about 1.7e38: larger values are refused with false, while values too
  // small are accepted and turn into zero.
  EXPECT_FALSE(DoubleToReal48(1e40, r));
  EXPECT_FALSE(DoubleToReal48(INFINITY, r));
  ASSERT_TRUE(DoubleToReal48(1e-45, r));  // below the smallest: becomes 0
  EXPECT_EQ(r[0], 0);
}

// The count is a single byte, so 255 is the limit even when the maximum passed is -1 and the text
// has 300 characters.
TEST(TvrMemory, ShortStringIsCutTo255) {
  Bytes buf(300);
  TvrMemory::PutShortString(buf.data(), 0, -1, std::string(300, 'x'));
  EXPECT_EQ(buf[0], 255);
  EXPECT_EQ(TvrMemory::GetShortString(buf.data(), buf.size(), 0), std::string(255, 'x'));
}

TEST(TvrMemory, CountedStringsTakeTheSmallerOfMaximumAndLength) {
  Bytes buf(16, 0xEE);
  // The maximum of 10 is not reached, so the count is 4 and nothing is padded: byte 6 keeps its
  // 0xEE.
  TvrMemory::PutAnsiString(buf.data(), 0, 10, "abcd");
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 7), (Bytes{4, 0, 'a', 'b', 'c', 'd', 0xEE}));
  EXPECT_EQ(TvrMemory::GetAnsiString(buf.data(), buf.size(), 0), "abcd");

  // This form has no count. The maximum of 3 leaves out the terminator, so 3 characters take 4
  // bytes.
  TvrMemory::PutPChar(buf.data(), 0, 3, "abcdef");
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 4), (Bytes{'a', 'b', 'c', 0}));
  EXPECT_EQ(TvrMemory::GetPChar(buf.data(), buf.size(), 0), "abc");

  // Count and maximum are in 16-bit units, not bytes: two units are kept, and the euro sign 0x20AC
  // is stored low byte first.
  TvrMemory::PutWideString(buf.data(), 0, 2, u"\u20ACxyz");
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 6), (Bytes{2, 0, 0xAC, 0x20, 'x', 0}));
  EXPECT_EQ(TvrMemory::GetWideString(buf.data(), buf.size(), 0), u"\u20ACx");
}

TEST(TvrMemory, LongCountedStringsReadBackWhole) {
  // The lengths lie on both sides of 32768 because the 16-bit count must be read as unsigned; as a
  // signed number 40000 would come back as -25536. 65535 is the largest count that fits.
  for (size_t n : {32767u, 32768u, 40000u, 65535u}) {
    Bytes buf(2 + 2 * n + 2);
    const std::string text(n, 'q');
    TvrMemory::PutAnsiString(buf.data(), 0, -1, text);
    EXPECT_EQ(TvrMemory::GetAnsiString(buf.data(), buf.size(), 0), text) << n;
    const std::u16string wide(n, u'w');
    TvrMemory::PutWideString(buf.data(), 0, -1, wide);
    EXPECT_EQ(TvrMemory::GetWideString(buf.data(), buf.size(), 0), wide) << n;
  }
}

TEST(TvrMemory, StoredLengthPastTheBufferIsAnEngineError) {
  const Bytes shortString = {5, 'a', 'b'};
  const Bytes ansi = {0x40, 0x9C, 'a'};  // claims 40,000 characters
  const Bytes wide = {3, 0, 'a', 0};
  EXPECT_THROW(TvrMemory::GetShortString(shortString.data(), shortString.size(), 0), EQlbEngine);
  EXPECT_THROW(TvrMemory::GetAnsiString(ansi.data(), ansi.size(), 0), EQlbEngine);
  EXPECT_THROW(TvrMemory::GetWideString(wide.data(), wide.size(), 0), EQlbEngine);
  // Offset 2 leaves one byte of the three, and the count needs two.
  EXPECT_THROW(TvrMemory::GetAnsiString(ansi.data(), ansi.size(), 2), EQlbEngine);  // no room for the count
  EXPECT_THROW(TvrMemory::GetPChar(ansi.data(), ansi.size(), 4), EQlbEngine);
}

TEST(TvrMemory, BoundedFixedReadsRefuseFieldsPastTheBuffer) {
  const Bytes buf = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                     0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11};
  // In 17 bytes the last offset that fits is 17 minus the field size: 16 for a byte, 15 for a
  // word, 13 for 32 bits and 9 for 64 bits. These reads must still succeed.
  EXPECT_EQ(TvrMemory::GetByte(buf.data(), buf.size(), 16), 0x11);
  EXPECT_EQ(TvrMemory::GetWord(buf.data(), buf.size(), 15), 0x1110);
  EXPECT_EQ(TvrMemory::GetUInt32(buf.data(), buf.size(), 13), 0x11100F0Eu);
  EXPECT_EQ(TvrMemory::GetInt64(buf.data(), buf.size(), 9), 0x11100F0E0D0C0B0ALL);
  // Each field starts at the last offset where it would still fit, plus one.
  struct Case {
    const char* Name;
    std::function<void(const Bytes&)> Read;
  };
  const std::vector<Case> cases = {
      {"byte", [](const Bytes& b) { TvrMemory::GetByte(b.data(), b.size(), 17); }},
      {"word", [](const Bytes& b) { TvrMemory::GetWord(b.data(), b.size(), 16); }},
      {"integer", [](const Bytes& b) { TvrMemory::GetInteger(b.data(), b.size(), 14); }},
      {"uint32", [](const Bytes& b) { TvrMemory::GetUInt32(b.data(), b.size(), 14); }},
      {"int64", [](const Bytes& b) { TvrMemory::GetInt64(b.data(), b.size(), 10); }},
      {"double", [](const Bytes& b) { TvrMemory::GetDouble(b.data(), b.size(), 10); }},
      {"real48", [](const Bytes& b) { TvrMemory::GetReal48(b.data(), b.size(), 12); }},
      {"guid", [](const Bytes& b) { TvrMemory::GetGuid(b.data(), b.size(), 2); }},
      {"bytes", [](const Bytes& b) {
         uint8_t out[4];
         TvrMemory::GetBytes(b.data(), b.size(), 14, sizeof out, out);
       }},
      {"offset far past", [](const Bytes& b) { TvrMemory::GetWord(b.data(), b.size(), 1000); }},
  };
  // The error code is compared as well as the type, which EXPECT_THROW alone would not do.
  // ADD_FAILURE records a missing exception and lets the remaining cases run.
  for (const Case& c : cases) {
    try {
      c.Read(buf);
      ADD_FAILURE() << c.Name << ": no error";
    } catch (const EQlbEngine& e) {
      EXPECT_EQ(e.ErrorCode, kMsgValueOutOfRange) << c.Name;
    }
  }
}

TEST(TvrMemory, TerminatedTextsStopAtZeroOrBufferEnd) {
  const Bytes buf = {'x', 'y', 0, 0, 0, 0, 0, 0, 0, 0, 'h', 0, 'i', 0, 0, 0};
  EXPECT_EQ(TvrMemory::GetPChar(buf.data(), buf.size(), 0), "xy");
  EXPECT_EQ(TvrMemory::GetPChar(buf.data(), 2, 0), "xy");  // no zero inside: up to the end
  EXPECT_EQ(TvrMemory::GetPWideChar(buf.data(), buf.size(), 5), u"hi");  // unit 5 is byte 10
  // Size 14 ends right after the 'i' at byte 12, so the text stops at the buffer's end without a
  // terminator.
  EXPECT_EQ(TvrMemory::GetPWideChar(buf.data(), 14, 5), u"hi");
}

}  // namespace
}  // namespace qlb
