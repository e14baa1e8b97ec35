#include "tables/QlbIndexFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/vrMemory.h"

namespace qlb {
namespace {

// A reader over a byte vector, refusing bytes beyond it.
TQlbOwnerAreaReader ReaderOf(const std::vector<uint8_t>& bytes) {
  return [&bytes](size_t offset, void* destination, size_t count) {
    if (offset + count > bytes.size()) return false;
    std::memcpy(destination, bytes.data() + offset, count);
    return true;
  };
}

void PutPart(std::vector<uint8_t>& b, size_t at, uint16_t column, uint16_t length, uint8_t option) {
  TvrMemory::PutWord(b.data(), at, column);
  TvrMemory::PutWord(b.data(), at + 2, length);
  b[at + 4] = option;
}

TQlbIndexDef ThreeParts() {
  TQlbIndexDef d;
  d.SetPart(1, 2, 21, 1);                                   // column 2, 21 bytes, String
  d.SetPart(2, 5 | TQlbIndexDef::kDescending, 4, 7);        // column 5 descending, Date
  d.SetPart(3, 1, 4, 11);                                   // column 1, LongInt
  return d;
}

// ---------------------------------------------------------------------------
// Definition

TEST(IndexDefTest, KeyLengthAndPartCountStopAtTheFirstEmptyPart) {
  TQlbIndexDef d = ThreeParts();
  d.SetPart(5, 9, 100, 1);  // beyond the gap at part 4: not part of the key
  EXPECT_EQ(d.PartCount(), 3);
  EXPECT_EQ(d.KeyLength(), 29);
  EXPECT_EQ(d.KeyLength(2), 25);
  EXPECT_EQ(d.PartCount(2), 2);
  EXPECT_EQ(d.KeyLength(0), 0);
  EXPECT_FALSE(d.IsExpression());
  EXPECT_EQ(d.PartColumn(2), 0x8005);
}

TEST(IndexDefTest, ExpressionIndexHasOnePartOf256Bytes) {
  TQlbIndexDef d;
  d.SetPart(1, TQlbIndexDef::kExpressionColumn, 8, 2);
  d.SetExpressionText("Upper(Name)");
  EXPECT_TRUE(d.IsExpression());
  EXPECT_EQ(d.PartCount(), 1);
  EXPECT_EQ(d.KeyLength(), 256);
  EXPECT_EQ(d.Bytes[10], 11);
  EXPECT_EQ(d.ExpressionText(), "Upper(Name)");
  d.SetExpressionText(std::string(300, 'x'));
  EXPECT_EQ(d.ExpressionText().size(), 255u);
}

// ---------------------------------------------------------------------------
// Owner area below level 4

TEST(IndexOwnerAreaTest, UniqueLevel3IndexWithThreePartsMatchesHandBuiltBytes) {
  TQlbIndexOwnerArea area;
  area.Definition = ThreeParts();
  area.Unique = true;
  area.Distinct = true;
  area.PartCount = 3;
  area.KeyCount = 0x01020304;
  area.KeySize = 33;

  std::vector<uint8_t> expected(57, 0);
  PutPart(expected, 0, 2, 21, 1);
  PutPart(expected, 5, 0x8005, 4, 7);
  PutPart(expected, 10, 1, 4, 11);
  PutPart(expected, 45, 0, 0, 255);  // part 10: the unique mark
  expected[50] = 1;                  // distinct
  TvrMemory::PutUInt32(expected.data(), 51, 0x01020304);
  TvrMemory::PutWord(expected.data(), 55, 33);
  EXPECT_EQ(IndexOwnerAreaSize(3, area), 57);
  EXPECT_EQ(EncodeIndexOwnerArea(3, area), expected);

  TQlbIndexOwnerArea back;
  ASSERT_EQ(DecodeIndexOwnerArea(3, ReaderOf(expected), back), 0);
  EXPECT_TRUE(back.Unique);
  EXPECT_TRUE(back.Distinct);
  EXPECT_FALSE(back.Expression);
  EXPECT_EQ(back.PartCount, 3);
  EXPECT_EQ(back.KeyCount, 0x01020304u);
  EXPECT_EQ(back.KeySize, 33);
  EXPECT_EQ(back.Definition.KeyLength(), 29);
  EXPECT_EQ(back.Definition.PartColumn(2), 0x8005);
}

TEST(IndexOwnerAreaTest, Level3IndexWithTenPartsIsNotUnique) {
  TQlbIndexOwnerArea area;
  for (int n = 1; n <= 10; ++n) area.Definition.SetPart(n, static_cast<uint16_t>(n), 2, 4);
  area.PartCount = 10;
  area.Distinct = false;
  area.KeyCount = 7;
  area.KeySize = 24;
  const auto bytes = EncodeIndexOwnerArea(2, area);
  TQlbIndexOwnerArea back;
  ASSERT_EQ(DecodeIndexOwnerArea(2, ReaderOf(bytes), back), 0);
  EXPECT_FALSE(back.Unique);
  EXPECT_FALSE(back.Distinct);
  EXPECT_EQ(back.PartCount, 10);
  EXPECT_EQ(back.Definition.Bytes, area.Definition.Bytes);
}

TEST(IndexOwnerAreaTest, Level3ExpressionIndexKeepsItsTextInTheParts) {
  TQlbIndexOwnerArea area;
  area.Definition.SetPart(1, TQlbIndexDef::kExpressionColumn, 20, 1);
  area.Definition.SetExpressionText("Name+City");
  area.Expression = true;
  area.PartCount = 1;
  area.KeySize = 260;
  const auto bytes = EncodeIndexOwnerArea(3, area);
  ASSERT_EQ(bytes.size(), 57u);
  EXPECT_EQ(bytes[10], 9);
  EXPECT_EQ(std::string(bytes.begin() + 11, bytes.begin() + 20), "Name+City");
  TQlbIndexOwnerArea back;
  ASSERT_EQ(DecodeIndexOwnerArea(3, ReaderOf(bytes), back), 0);
  EXPECT_TRUE(back.Expression);
  EXPECT_EQ(back.PartCount, 1);
  EXPECT_EQ(back.ExpressionText, u"Name+City");
  EXPECT_EQ(back.KeySize, 260);
}

// ---------------------------------------------------------------------------
// Owner area from level 4

TEST(IndexOwnerAreaTest, Level4PartsMatchHandBuiltBytes) {
  TQlbIndexOwnerArea area;
  area.Definition = ThreeParts();
  area.PartCount = 3;
  area.Unique = false;
  area.Distinct = false;
  area.KeyCount = 1000;
  area.KeySize = 33;

  std::vector<uint8_t> expected(11 + 15, 0);
  TvrMemory::PutUInt32(expected.data(), 0, 1000);
  expected[4] = 0;  // distinct
  expected[5] = 0;  // expression
  expected[6] = 0;  // unique
  TvrMemory::PutWord(expected.data(), 7, 3);
  PutPart(expected, 9, 2, 21, 1);
  PutPart(expected, 14, 0x8005, 4, 7);
  PutPart(expected, 19, 1, 4, 11);
  TvrMemory::PutWord(expected.data(), 24, 33);
  EXPECT_EQ(IndexOwnerAreaSize(4, area), 26);
  EXPECT_EQ(EncodeIndexOwnerArea(4, area), expected);

  TQlbIndexOwnerArea back;
  ASSERT_EQ(DecodeIndexOwnerArea(4, ReaderOf(expected), back), 0);
  EXPECT_EQ(back.KeyCount, 1000u);
  EXPECT_FALSE(back.Unique);
  EXPECT_FALSE(back.Distinct);
  EXPECT_EQ(back.PartCount, 3);
  EXPECT_EQ(back.KeySize, 33);
  EXPECT_EQ(back.Definition.Bytes, area.Definition.Bytes);
}

TEST(IndexOwnerAreaTest, Level5ExpressionIndexOf20CharactersTakes56Bytes) {
  const std::u16string text = u"@Upper(Name)+Str(Id)";
  ASSERT_EQ(text.size(), 20u);
  TQlbIndexOwnerArea area;
  area.Definition.SetPart(1, TQlbIndexDef::kExpressionColumn, 256, 1);
  area.Expression = true;
  area.Unique = true;
  area.Distinct = true;
  area.PartCount = 1;
  area.KeyCount = 5;
  area.KeySize = 260;
  area.ExpressionText = text;

  std::vector<uint8_t> expected(56, 0);
  TvrMemory::PutUInt32(expected.data(), 0, 5);
  expected[4] = 1;
  expected[5] = 1;
  expected[6] = 1;
  TvrMemory::PutWord(expected.data(), 7, 1);
  expected[9] = 1;                               // option of part 1
  TvrMemory::PutWord(expected.data(), 10, 256);  // length of part 1
  TvrMemory::PutWord(expected.data(), 12, 20);
  for (size_t i = 0; i < 20; ++i) TvrMemory::PutWord(expected.data(), 14 + 2 * i, text[i]);
  TvrMemory::PutWord(expected.data(), 54, 260);
  EXPECT_EQ(IndexOwnerAreaSize(5, area), 56);
  EXPECT_EQ(EncodeIndexOwnerArea(5, area), expected);

  TQlbIndexOwnerArea back;
  ASSERT_EQ(DecodeIndexOwnerArea(5, ReaderOf(expected), back), 0);
  EXPECT_TRUE(back.Expression);
  EXPECT_TRUE(back.Unique);
  EXPECT_EQ(back.ExpressionText, text);
  EXPECT_TRUE(back.Definition.IsExpression());
  EXPECT_EQ(back.Definition.PartLength(1), 256);
  EXPECT_EQ(back.Definition.PartOption(1), 1);
  EXPECT_EQ(back.Definition.ExpressionText(), "@Upper(Name)+Str(Id)");
  EXPECT_EQ(back.KeySize, 260);
}

TEST(IndexOwnerAreaTest, Level4IndexOf256PartsRoundTrips) {
  TQlbIndexOwnerArea area;
  for (int n = 1; n <= 256; ++n) area.Definition.SetPart(n, static_cast<uint16_t>(n), 1, 4);
  area.PartCount = 256;
  area.KeySize = 260;
  const auto bytes = EncodeIndexOwnerArea(4, area);
  EXPECT_EQ(bytes.size(), 11u + 5 * 256);
  TQlbIndexOwnerArea back;
  ASSERT_EQ(DecodeIndexOwnerArea(4, ReaderOf(bytes), back), 0);
  EXPECT_EQ(back.Definition.Bytes, area.Definition.Bytes);
  EXPECT_EQ(back.PartCount, 256);
}

TEST(IndexOwnerAreaTest, UnreadableOrOutOfRangeAreasAreRefused) {
  TQlbIndexOwnerArea area;
  area.Definition = ThreeParts();
  area.PartCount = 3;
  area.KeySize = 33;
  const auto good = EncodeIndexOwnerArea(4, area);

  struct Case {
    const char* Name;
    int32_t Level;
    std::vector<uint8_t> Bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"cut short", 4, std::vector<uint8_t>(good.begin(), good.end() - 1)});
  auto tooManyParts = good;
  TvrMemory::PutWord(tooManyParts.data(), 7, 257);
  tooManyParts.resize(11 + 5 * 257);
  cases.push_back({"257 parts", 4, tooManyParts});
  std::vector<uint8_t> longText(16 + 2 * 300, 0);
  longText[5] = 1;
  TvrMemory::PutWord(longText.data(), 12, 300);
  cases.push_back({"expression text of 300 units", 5, longText});
  cases.push_back({"short area cut short", 3, std::vector<uint8_t>(56, 0)});
  for (const Case& c : cases) {
    TQlbIndexOwnerArea back;
    EXPECT_EQ(DecodeIndexOwnerArea(c.Level, ReaderOf(c.Bytes), back), -2) << c.Name;
  }
}

}  // namespace
}  // namespace qlb
