/*
 * Reads hand-built byte buffers through TMemorySource and checks both the values and the position
 * that results. Multi-byte fields are little-endian, and each successful read moves the position
 * on, so reads have to follow the layout of the buffer. A read that needs more bytes than are left
 * raises EQlbEngine with the error code handed to the constructor. The table-driven test calls the
 * reads through the TByteSource interface.
 */
#include "foundation/QlbByteSource.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "foundation/QlbErrors.h"

namespace qlb {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int16_t kDamaged = 134;

TEST(TMemorySource, ReadsEachFieldInOrder) {
  const Bytes buf = {
      0x7F,                                            // U8
      0x34, 0x12,                                      // U16 0x1234
      0xFE, 0xFF, 0xFF, 0xFF,                          // I32 -2
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // I64
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // F64 1.0
      0x81, 0x00, 0x00, 0x00, 0x00, 0x00,              // Real48 1.0 (exponent 129)
      2,    'a',  'b',  'z',                           // Counted(3): the byte after the text is slack
      9,    'c',  'd',                                 // Counted(2): a stored length above 2 is cut
      3,    0,    'x',  'y',  'z',                     // Str8
      2,    0,    'h',  0,    'i',  0,                 // Str16
      0xA9, 0x03,                                      // Units(1): U+03A9
  };
  TMemorySource in(buf.data(), buf.size(), kDamaged);
  EXPECT_EQ(in.U8(), 0x7F);
  EXPECT_EQ(in.U16(), 0x1234);
  EXPECT_EQ(in.I32(), -2);
  EXPECT_EQ(in.I64(), 0x0102030405060708LL);
  EXPECT_EQ(in.F64(), 1.0);
  EXPECT_EQ(in.Real48(), 1.0);
  // Takes four bytes: the length byte 2 and the full three text bytes. Only "ab" is returned, and
  // the 'z' is skipped so that the next field starts in the right place.
  EXPECT_EQ(in.Counted(3), "ab");
  EXPECT_EQ(in.Counted(2), "cd");
  EXPECT_EQ(in.Str8(), "xyz");
  // The length prefix counts 16-bit units, not bytes, so a 2 here is followed by four bytes of
  // text.
  EXPECT_EQ(in.Str16(), u"hi");
  EXPECT_EQ(in.Units(1), u"\u03A9");
  EXPECT_EQ(in.Position(), buf.size());
  EXPECT_EQ(in.Remaining(), 0u);
}

TEST(TMemorySource, ReadPastTheEndRaisesTheOwnersError) {
  const Bytes buf = {0x01, 0x02, 0x03};
  TMemorySource in(buf.data(), buf.size(), kDamaged, u"t.dat");
  EXPECT_EQ(in.U16(), 0x0201);
  try {
    in.U16();  // one byte left
    FAIL() << "read past the end";
  } catch (const EQlbEngine& e) {
    EXPECT_EQ(e.ErrorCode, kDamaged);
    EXPECT_EQ(e.Description, u"t.dat");
  }
  EXPECT_EQ(in.Position(), 2u);  // a failed read takes nothing
  EXPECT_EQ(in.U8(), 0x03);
}

TEST(TMemorySource, FieldsThatRunPastTheBufferFail) {
  // Each buffer is one byte short of what its read needs, or holds a stored
  // length that runs past it.
  struct Case {
    const char* Name;
    Bytes Buffer;
    std::function<void(TByteSource&)> Read;
  };
  // Counted(2) fails although its stored length of 1 would fit, because the field always takes
  // three bytes. The Str16 prefix 0x40, 0x9C is 0x9C40, or 40000 units, with a single unit behind
  // it.
  const std::vector<Case> cases = {
      {"U8 of nothing", {}, [](TByteSource& s) { s.U8(); }},
      {"U32", {1, 2, 3}, [](TByteSource& s) { s.U32(); }},
      {"I64", {1, 2, 3, 4, 5, 6, 7}, [](TByteSource& s) { s.I64(); }},
      {"F64", {1, 2, 3, 4, 5, 6, 7}, [](TByteSource& s) { s.F64(); }},
      {"Real48", {0x81, 0, 0, 0, 0}, [](TByteSource& s) { s.Real48(); }},
      {"Counted", {1, 'a'}, [](TByteSource& s) { s.Counted(2); }},
      {"Str8 length", {5, 0, 'a', 'b'}, [](TByteSource& s) { s.Str8(); }},
      {"Str16 length", {0x40, 0x9C, 'a', 0}, [](TByteSource& s) { s.Str16(); }},
      {"Units", {'a', 0, 'b'}, [](TByteSource& s) { s.Units(2); }},
  };
  for (const Case& c : cases) {
    // For the empty case data() may be null, so the size of 0 has to stop the read before the
    // pointer is used.
    TMemorySource in(c.Buffer.data(), c.Buffer.size(), kDamaged);
    try {
      c.Read(in);
      // Unlike FAIL, this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << c.Name << ": no error";
    } catch (const EQlbEngine& e) {
      EXPECT_EQ(e.ErrorCode, kDamaged) << c.Name;
    }
  }
}

}  // namespace
}  // namespace qlb
