/*
 * Checks the byte form of stored code in both directions: the writers that append tokens and
 * operands, and the readers that take them back. Expected codes are written out as byte lists, so
 * a changed token number, width or byte order shows as a plain difference. Reader positions count
 * from 1 and are passed by reference: a successful read moves them past what it took, and the
 * failing reads tried here leave them in place, which lets several tests go on from the same
 * variable. The declared-width tests add a small solver that records where it was asked, and the
 * last test runs the shared fixtures through the literal path.
 */
#include "script/QlbCode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbMessages.h"
#include "script/CodeFixtures.h"
#include "script/QlbTextScan.h"
#include "script/ScriptTestSupport.h"

namespace qlb {
namespace {

TQlbCode Bytes(std::initializer_list<int> bytes) {
  TQlbCode code;
  for (int b : bytes)
    code.push_back(static_cast<char>(b));
  return code;
}

// The variant is filled through the setter, so that the type tag and the value EmitValue reads
// agree.
TQlbVariant Integer(int64_t n) {
  TQlbVariant v;
  QlbVarSetInteger(v, false, n);
  return v;
}

// Three forms exist: 68 with one byte up to 255, 67 with two bytes up to 65535, and 66 with eight
// bytes for the rest. Multi-byte values go low byte first, so 300 is 44 + 1 x 256 and gives 67,
// 44, 1. A negative number has no short form: -1 takes all eight bytes.
TEST(QlbCodeTest, IntegerLiteralsTakeTheSmallestForm) {
  const struct {
    int64_t Value;
    TQlbCode Expected;
  } cases[] = {
      {0, Bytes({68, 0})},
      {200, Bytes({68, 200})},
      {255, Bytes({68, 255})},
      {256, Bytes({67, 0, 1})},
      {300, Bytes({67, 44, 1})},
      {65535, Bytes({67, 255, 255})},
      // 70000 = 0x11170
      {70000, Bytes({66, 0x70, 0x11, 0x01, 0, 0, 0, 0, 0})},
      {65536, Bytes({66, 0, 0, 1, 0, 0, 0, 0, 0})},
      {-1, Bytes({66, 255, 255, 255, 255, 255, 255, 255, 255})},
      {INT64_MIN, Bytes({66, 0, 0, 0, 0, 0, 0, 0, 0x80})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    TQlbCode code;
    EXPECT_EQ(EmitValue(code, Integer(c.Value)), 0);
    EXPECT_EQ(code, c.Expected);
  }
}

// A string differs from the other tags: EmitValue writes only its unit count and units, without
// the token 65, which a caller must put in front itself. An empty variant succeeds and writes
// nothing.
TEST(QlbCodeTest, EachValueTagHasItsLiteral) {
  TQlbVariant real;
  QlbVarSetRaw(real, false, etReal, 0x3FF8000000000000); // 1.5
  TQlbVariant text;
  QlbVarSetString(text, u"abc", false);
  TQlbVariant emptyText;
  QlbVarSetString(emptyText, u"", false);
  TQlbVariant time;
  QlbVarSetTime(time, 0x0102030405060708);
  TQlbVariant date;
  // 2000-02-01: packed 2000 shl 9 or 2 shl 5 or 1 = 0x000FA041.
  QlbVarSetDate(date, PackedToDayNumber(0x000FA041));
  // The date half goes first, in the same packed form as a date alone. The second half is
  // 0x05265BFF, which comes out as FF, 5B, 26, 05.
  TQlbVariant dateTime;
  QlbVarSetDateTime(dateTime, TQlbTimeStamp{0x000FA041, 0x05265C00 - 1});
  TQlbVariant empty;

  const struct {
    const char* Name;
    const TQlbVariant* Value;
    TQlbCode Expected;
  } cases[] = {
      {"real", &real, Bytes({64, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F})},
      {"string", &text, Bytes({3, 0, 97, 0, 98, 0, 99, 0})},
      {"empty string", &emptyText, Bytes({0, 0})},
      {"time", &time, Bytes({94, 8, 7, 6, 5, 4, 3, 2, 1})},
      {"date", &date, Bytes({95, 0x41, 0xA0, 0x0F, 0})},
      {"datetime", &dateTime, Bytes({96, 0x41, 0xA0, 0x0F, 0, 0xFF, 0x5B, 0x26, 0x05})},
      {"empty", &empty, Bytes({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TQlbCode code;
    EXPECT_EQ(EmitValue(code, *c.Value), 0);
    EXPECT_EQ(code, c.Expected);
  }
}

TEST(QlbCodeTest, StringLiteralIsTokenAndWideBlock) {
  TQlbCode code;
  EmitByte(code, kCodeString);
  ASSERT_EQ(EmitWideBlock(code, u"abc"), 0);
  EXPECT_EQ(code, Bytes({65, 3, 0, 97, 0, 98, 0, 99, 0}));
  code.clear();
  EmitByte(code, kCodeString);
  ASSERT_EQ(EmitWideBlock(code, u""), 0);
  EXPECT_EQ(code, Bytes({65, 0, 0}));
}

// The counted block has a one-byte count and the wide block a two-byte count of units, so 255
// bytes and 65535 units are the limits. A refused block must leave the code as it was, not even
// its count written, hence the check that "x" is still alone. With 255 bytes the size is 1 + 1 +
// 255 = 257.
TEST(QlbCodeTest, BlocksThatCannotBeCountedAreRefused) {
  TQlbCode code = "x";
  EXPECT_EQ(EmitCountedBlock(code, std::string(300, '\x44')), -kMsgExpressionTooLong);
  EXPECT_EQ(EmitWideBlock(code, std::u16string(65536, u'a')), -kMsgExpressionTooLong);
  EXPECT_EQ(code, "x");
  ASSERT_EQ(EmitCountedBlock(code, std::string(255, '\x44')), 0);
  EXPECT_EQ(code.size(), 257u);
  EXPECT_EQ(static_cast<uint8_t>(code[1]), 255);
}

TEST(QlbCodeTest, OperandWritersAreLittleEndian) {
  TQlbCode code;
  EmitOp16(code, kCodeVariable, 0x1234);
  EmitInt64Literal(code, 5);
  AppendCodeU32(code, 0xA1B2C3D4);
  AppendCodeBlock(code, "ab");
  TQlbRelationSet set;
  // A slot is found at byte slot / 8, bit slot mod 8: slot 254 is byte 31, bit 6, thus 0x40.
  set.Bytes[0] = 0x02;  // slot 1
  set.Bytes[31] = 0x40; // slot 254
  EmitRelationSet(code, set);
  TQlbCode expected = Bytes(
      {255, 0x34, 0x12, 66, 5, 0, 0, 0, 0, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 0, 0, 97, 98});
  expected += Bytes({0x02}) + std::string(30, '\0') + Bytes({0x40});
  EXPECT_EQ(code, expected);

  // Positions count from 1 here as well. The variable takes 3 bytes and the literal 9, so the
  // 32-bit value starts at position 13, which is offset 12 for substr.
  PutCodeU32(code, 0x01020304, 13);
  EXPECT_EQ(code.substr(12, 4), Bytes({4, 3, 2, 1}));
  // Only three bytes are left from this position to the end, one too few for the value.
  EXPECT_THROW(PutCodeU32(code, 0, code.size() - 2), EvrPreconditionFailed);
}

TEST(QlbCodeTest, ReadCodeConstantReadsEachIntegerForm) {
  const struct {
    TQlbCode Code;
    int64_t Value;
    TQlbResult Error;
    size_t Advance;
  } cases[] = {
      {Bytes({68, 200}), 200, 0, 2},
      {Bytes({67, 44, 1}), 300, 0, 3},
      {Bytes({66, 0x70, 0x11, 0x01, 0, 0, 0, 0, 0}), 70000, 0, 9},
      {Bytes({66, 255, 255, 255, 255, 255, 255, 255, 255}), -1, 0, 9},
      {Bytes({65, 0, 0}), 0, -kMsgNumberExpected, 0},
      {Bytes({}), 0, -kMsgExpressionNotComplete, 0},
      {Bytes({68}), 0, -kMsgExpressionNotComplete, 0},
      {Bytes({67, 44}), 0, -kMsgExpressionNotComplete, 0},
      {Bytes({66, 1, 2, 3, 4, 5, 6, 7}), 0, -kMsgExpressionNotComplete, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code.size());
    size_t position = 1;
    // Starts at a value no case expects, so a success has to store 0 itself.
    TQlbResult error = 99;
    EXPECT_EQ(ReadCodeConstant(c.Code, position, error), c.Value);
    EXPECT_EQ(error, c.Error);
    EXPECT_EQ(position, 1 + c.Advance);
  }
  // A position past the end.
  size_t position = 3;
  TQlbResult error = 0;
  ReadCodeConstant(Bytes({68, 1}), position, error);
  EXPECT_EQ(error, -kMsgExpressionNotComplete);
  EXPECT_EQ(position, 3u);
}

TEST(QlbCodeTest, ReadersAdvanceAndStopAtTheEnd) {
  // Column ref, counted block "ab", wide block "a\x043F", a byte 9, code block "xyz".
  const TQlbCode code =
      Bytes({185, 7, 0x34, 0x12, 2, 97, 98, 2, 0, 97, 0, 0x3F, 0x04, 9, 3, 0, 0, 0, 120, 121, 122});
  size_t position = 1;
  uint8_t table = 0;
  uint16_t column = 0;
  ASSERT_EQ(ReadCodeColumnRef(code, position, table, column), 0);
  EXPECT_EQ(table, 7);
  EXPECT_EQ(column, 0x1234);
  EXPECT_EQ(position, 5u);
  std::string text;
  ASSERT_EQ(ReadCodeText(code, position, text), 0);
  EXPECT_EQ(text, "ab");
  std::u16string wide;
  ASSERT_EQ(ReadCodeWideText(code, position, wide), 0);
  EXPECT_EQ(wide, u"a\x043F");
  ASSERT_EQ(position, 14u);
  // Read as a code block, the byte 9 and what follows claim far more bytes.
  ASSERT_EQ(ReadCodeBlock(code, position, text), -kMsgExpressionNotComplete);
  uint8_t u8 = 0;
  ASSERT_EQ(ReadCodeU8(code, position, u8), 0);
  EXPECT_EQ(u8, 9);
  ASSERT_EQ(ReadCodeBlock(code, position, text), 0);
  EXPECT_EQ(text, "xyz");
  EXPECT_EQ(position, code.size() + 1);
}

TEST(QlbCodeTest, TruncatedOperandsGiveExpressionNotComplete) {
  // Each code ends inside the operand the reader wants.
  const TQlbCode shortCode = Bytes({1, 2, 3});
  const TQlbResult incomplete = -kMsgExpressionNotComplete;
  size_t position = 1;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  double f64 = 0;
  uint8_t u8 = 0;
  TQlbRelationSet set;
  std::string text;
  std::u16string wide;
  // None of these reads resets the position first: each relies on the failed one before it having
  // left it at 1.
  EXPECT_EQ(ReadCodeU32(shortCode, position, u32), incomplete);
  EXPECT_EQ(ReadCodeI64(shortCode, position, i64), incomplete);
  EXPECT_EQ(ReadCodeF64(shortCode, position, f64), incomplete);
  EXPECT_EQ(ReadCodeRelationSet(shortCode, position, set), incomplete);
  EXPECT_EQ(ReadCodeColumnRef(shortCode, position, u8, u16), incomplete);
  // One byte is left at position 3, none at 4, and 0 lies before the first byte. All three give
  // the same error as a cut operand.
  position = 3;
  EXPECT_EQ(ReadCodeU16(shortCode, position, u16), incomplete);
  position = 4;
  EXPECT_EQ(ReadCodeU8(shortCode, position, u8), incomplete);
  position = 0;
  EXPECT_EQ(ReadCodeU8(shortCode, position, u8), incomplete);
  position = 1;
  EXPECT_EQ(ReadCodeText(Bytes({3, 97, 98}), position, text), incomplete);
  EXPECT_EQ(ReadCodeWideText(Bytes({2, 0, 97, 0, 98}), position, wide), incomplete);
  EXPECT_EQ(ReadCodeBlock(Bytes({255, 255, 255, 255, 1}), position, text), incomplete);
  EXPECT_EQ(ReadCodeBlock(Bytes({1, 0, 0}), position, text), incomplete);
  EXPECT_EQ(position, 1u);
  // An empty block at the very end is complete.
  EXPECT_EQ(ReadCodeText(Bytes({0}), position, text), 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(position, 2u);
}

// Variable n holds 10 x n; variable 0 cannot be read. Records where it was
// asked to read.
class TOperandSolver : public testing::TFlagSolver {
 public:
  // The position comes in at the variable token, so one is added to reach its number. It is moved
  // only when the read succeeds, which the unreadable variable case depends on.
  int32_t ReadOperand(std::string_view code, int32_t& position, int16_t& error) override {
    askedAt = position;
    size_t at = static_cast<size_t>(position) + 1;
    uint16_t variable = 0;
    if (ReadCodeU16(code, at, variable) != 0 || variable == 0) {
      error = kMsgFreeText;
      return 0;
    }
    position = static_cast<int32_t>(at);
    return variable * 10;
  }
  // Stays 0 when the solver is not asked, which no real position can be, as they start at 1.
  int32_t askedAt = 0;
};

// The result is the width plus one, which keeps 0 free for "no width": a literal 20 gives 21 and a
// literal 0 gives 1. Without a usable width the position stays at the colon. The unreadable
// variable is the exception: the colon is already passed when the solver is asked, so the position
// ends at 2.
TEST(QlbCodeTest, ReadDeclaredWidthReadsALiteralOrAVariableAfterTheColon) {
  const struct {
    const char* Name;
    TQlbCode Code;
    int32_t Start;
    uint16_t Width;
    int32_t End;
    int32_t AskedAt;  // where the solver was asked, 0 for never
  } cases[] = {
      {"u8 literal", Bytes({58, 68, 20}), 1, 21, 4, 0},
      {"u16 literal", Bytes({58, 67, 0x2C, 0x01}), 1, 301, 5, 0},
      {"zero", Bytes({58, 68, 0}), 1, 1, 4, 0},
      {"inside the code", Bytes({255, 1, 0, 58, 68, 5, 44}), 4, 6, 7, 0},
      {"variable", Bytes({58, 255, 3, 0}), 1, 31, 5, 2},
      {"unreadable variable", Bytes({58, 255, 0, 0}), 1, 0, 2, 2},
      {"i64 literal is no width", Bytes({58, 66, 1, 0, 0, 0, 0, 0, 0, 0}), 1, 0, 1, 0},
      {"no colon", Bytes({68, 20}), 1, 0, 1, 0},
      {"colon alone", Bytes({58, 44}), 1, 0, 1, 0},
      {"colon at the end", Bytes({58}), 1, 0, 1, 0},
      {"truncated literal", Bytes({58, 67, 1}), 1, 0, 1, 0},
      {"past the end", Bytes({58, 68, 20}), 4, 0, 4, 0},
      {"before the start", Bytes({58, 68, 20}), 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TOperandSolver solver;
    int32_t position = c.Start;
    EXPECT_EQ(ReadDeclaredWidth(c.Code, position, solver), c.Width);
    EXPECT_EQ(position, c.End);
    EXPECT_EQ(solver.askedAt, c.AskedAt);
  }
}

// The same bytes give 31 with TOperandSolver above; with the plain flag solver the answer must be
// 0, no width.
TEST(QlbCodeTest, ReadDeclaredWidthOfAVariableIsNoneWithoutTheInterpreter) {
  testing::TFlagSolver solver;
  const TQlbCode code = Bytes({58, 255, 3, 0});
  int32_t position = 1;
  EXPECT_EQ(ReadDeclaredWidth(code, position, solver), 0);
}

} // namespace
} // namespace qlb

namespace qlb {
namespace {

// The literal lines of the shared fixture, through the path a number or string
// literal takes in the compiler: StrToEasyValue and EmitValue, or 65 and the
// wide block of the quoted text.
TEST(QlbCodeTest, LiteralFixturesMatchTheTokenTable) {
  int checked = 0;
  for (const test::TCodeFixture& fixture : test::CodeFixtures()) {
    SCOPED_TRACE(fixture.Source);
    TQlbCode code;
    const std::u16string source = AnsiToWide(fixture.Source);
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (source.size() >= 2 && source.front() == u'\'' && source.back() == u'\'') {
      EmitByte(code, kCodeString);
      ASSERT_EQ(EmitWideBlock(code, source.substr(1, source.size() - 2)), 0);
    } else {
      TQlbVariant value;
      if (StrToEasyValue(source, value) != 0) continue; // not a literal: the compiler's case
      ASSERT_EQ(EmitValue(code, value), 0);
    }
    EXPECT_EQ(code, fixture.Code);
    ++checked;
  }
  // Sources that StrToEasyValue rejects are skipped silently, so a literal it stopped accepting
  // would go unnoticed without this count.
  EXPECT_EQ(checked, 13);
}

} // namespace
} // namespace qlb
