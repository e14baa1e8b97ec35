/*
 * Exercises index keys: building them from records, texts, values and expressions, ordering them,
 * and using them to search, sort and follow links between tables. A key is a byte buffer with the
 * record number in its first four bytes and the parts behind it, in the order of the definition.
 * Typically a test turns texts into a record and the record into a key, then compares keys or
 * walks an index. A relation keeps working with its session's services, so the session is declared
 * first, and relations are registered before indexes are created on them. The last fixture checks
 * the direct comparison of single-part keys against the general one.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "foundation/QlbBits.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbRelation.h"
#include "tables/RelationTestSupport.h"

namespace qlb {
namespace {

using testing::ColumnShape;
using testing::MemoryRelation;
using testing::RelationSession;
using Key = std::vector<uint8_t>;

// Each tuple gives the column word, the byte length and the type of one part, and parts are
// numbered from 1 in the order listed. The column word may carry flag bits beside the column
// number. The length counts all bytes stored: a nullable string of 20 characters takes 22, made of
// a length byte, the characters and a null byte.
TQlbIndexDef Def(std::initializer_list<std::tuple<uint16_t, uint16_t, uint8_t>> parts) {
  TQlbIndexDef def;
  int32_t n = 0;
  for (const auto& [column, length, type] : parts) def.SetPart(++n, column, length, type);
  return def;
}

// Combined by OR with the column number in a part's column word to turn that part's order around.
constexpr uint16_t kDesc = TQlbIndexDef::kDescending;

// GoogleTest constructs the fixture anew for each test, so every test starts with an empty table,
// and the first index it creates gets slot 0.
class KeysTest : public ::testing::Test {
 protected:
  KeysTest() {
    people_.Open(0x0F);
    people_.Register(1);
  }

  // The key of a record made from texts, for a definition.
  Key KeyOf(MemoryRelation& relation, const TQlbIndexDef& def, const std::vector<std::string>& texts,
            int32_t recordNo) {
    std::vector<uint8_t> record = relation.NewRecord();
    for (size_t i = 0; i < texts.size(); ++i) {
      // An empty text leaves its column as the blank record has it, which is NULL for the nullable
      // columns. So {"", "", "10"} sets column 3 and nothing else.
      if (!texts[i].empty()) relation.SetColumnFromText(record.data(), static_cast<int32_t>(i + 1), false, texts[i]);
    }
    // KeyLength counts the parts alone; the 4 extra bytes take the record number in front of them.
    Key key(static_cast<size_t>(def.KeyLength()) + 4);
    // ASSERT_EQ cannot be used in a function that returns a value, so a failure is recorded here
    // and the test goes on with the key as it is.
    EXPECT_EQ(relation.BuildKey(record.data(), def, key.data(), recordNo), 0);
    return key;
  }
  bool Before(MemoryRelation& relation, const TQlbIndexDef& def, const Key& a, const Key& b) {
    // CompareKeys reports equal parts through this flag; callers of the helper need the order
    // alone, so the flag is dropped.
    uint8_t distinct = 1;
    return relation.CompareKeys(a.data(), b.data(), distinct, def);
  }

  // Must stay declared before the relation, whose initializer takes the address of its services.
  // Members are destroyed in reverse order, so the session also outlives the relation.
  RelationSession session_;
  // 1 Name, 2 City, 3 Age, 4 Born, 5 Big, 6 At (ticks), 7 Score, 8 Note
  MemoryRelation people_{&session_.Services, "People", 4,
                         {{"Name", kColumnString, 20, true},
                          {"City", kColumnString, 20, true},
                          {"Age", kColumnLongInt, 0, true},
                          {"Born", kColumnDate, 0, true},
                          {"Big", kColumnHugeInt, 0, true},
                          {"At", kColumnTime, 4, true},
                          {"Score", kColumnFloat, 2, true},
                          {"Note", kColumnMemo}}};
};

TEST_F(KeysTest, ColumnPartsAreCopiedInTheirLayout) {
  const TQlbIndexDef def = Def({{3, 5, kColumnLongInt}, {1, 22, kColumnString}});
  const Key key = KeyOf(people_, def, {"Ann", "", "258"}, 9);
  // Age fills bytes 4 to 8 (four value bytes and a null byte) and Name fills bytes 9 to 30, giving
  // 31 bytes in all. The parts follow the definition, not the column order of the table.
  ASSERT_EQ(key.size(), 4u + 5 + 22);
  EXPECT_EQ(TvrMemory::GetInteger(key.data(), 0), 9);
  // 258 needs two bytes, so a value cut to one byte would show up here as 2.
  EXPECT_EQ(TvrMemory::GetInteger(key.data(), 4), 258);
  EXPECT_EQ(key[8], 1);  // null byte: present
  EXPECT_EQ(key[9], 3);  // length of "Ann"
  EXPECT_EQ(std::string(key.begin() + 10, key.begin() + 13), "Ann");
  // The null byte is the last of the part's 22 bytes, behind the unused room for characters, and
  // not directly after "Ann".
  EXPECT_EQ(key.back(), 1);
}

// Text parts compare without regard to case, so "same" and "SAME" tie and record 3 comes before
// record 5. The cleared flag tells the caller that the record number alone decided.
TEST_F(KeysTest, EqualKeysSortByRecordNumberAndClearTheDistinctFlag) {
  const TQlbIndexDef def = Def({{1, 22, kColumnString}});
  const Key a = KeyOf(people_, def, {"same"}, 3);
  const Key b = KeyOf(people_, def, {"SAME"}, 5);
  uint8_t distinct = 1;
  EXPECT_TRUE(people_.CompareKeys(a.data(), b.data(), distinct, def));
  EXPECT_EQ(distinct, 0);
  // Set again because the first call cleared it.
  distinct = 1;
  EXPECT_FALSE(people_.CompareKeys(b.data(), a.data(), distinct, def));
  // KeysEqual looks at the parts alone: the record numbers 3 and 5 differ and the keys still count
  // as equal.
  EXPECT_TRUE(people_.KeysEqual(a.data(), b.data(), def));
  EXPECT_TRUE(people_.IsKeyMatch(a.data(), b.data(), def));
  // With record number 0 in the second key the parts are still equal, yet IsKeyMatch refuses it;
  // this is where it differs from KeysEqual.
  Key zero = b;
  TvrMemory::PutInteger(zero.data(), 0, 0);
  EXPECT_FALSE(people_.IsKeyMatch(a.data(), zero.data(), def));
}

TEST_F(KeysTest, DescendingPartsSortLargerValuesFirstAndNullFirstWhenAscending) {
  const TQlbIndexDef up = Def({{3, 5, kColumnLongInt}});
  // The direction lives in the definition and not in the key bytes, so keys built with the
  // ascending definition can be compared under this one as well.
  const TQlbIndexDef down = Def({{3 | kDesc, 5, kColumnLongInt}});
  const Key nullAge = KeyOf(people_, up, {"", "", ""}, 1);
  const Key negative = KeyOf(people_, up, {"", "", "-5"}, 2);
  const Key ten = KeyOf(people_, up, {"", "", "10"}, 3);
  EXPECT_TRUE(Before(people_, up, nullAge, negative));
  EXPECT_TRUE(Before(people_, up, negative, ten));
  EXPECT_TRUE(Before(people_, down, ten, negative));
  EXPECT_FALSE(Before(people_, down, negative, ten));
  // Both keys have record number 1, so what separates them is the part: NULL is a different value
  // from a stored 0.
  EXPECT_FALSE(people_.KeysEqual(nullAge.data(), KeyOf(people_, up, {"", "", "0"}, 1).data(), up));
}

// Read with the least byte first, the values are 1 and 2 times 2^32. A comparison that looked at
// the low four bytes alone would call them equal and merge distinct times.
TEST_F(KeysTest, LongTimesCompareOnAllTheirBits) {
  // Ticks of 8 bytes: values that agree in their low 32 bits.
  const uint8_t a[] = {0, 0, 0, 0, 1, 0, 0, 0};
  const uint8_t b[] = {0, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(people_.CompareColumnValues(a, b, false, 8, kColumnTime), -1);
  EXPECT_EQ(people_.CompareColumnValues(b, a, false, 8, kColumnTime), 1);
}

TEST_F(KeysTest, ComparingValuesOfEachType) {
  struct Case {
    uint8_t Type;
    std::vector<uint8_t> Low, High;
  };
  // In each row Low must sort before High. The signed types use a negative Low whose bytes, read
  // as unsigned, would be the larger value. In the timestamp row the first four bytes decide (1
  // before 2) although the last four are 9 and 1. In the wide string row 'a' precedes 'B' although
  // its code, 0x61, is above 0x42, so case is folded.
  const Case cases[] = {
      {kColumnByte, {1}, {200}},
      {kColumnSmallInt, {0xFF, 0xFF}, {1, 0}},  // -1 < 1
      {kColumnLongInt, {0, 0, 0, 0x80}, {0, 0, 0, 0}},
      {kColumnHugeInt, {0, 0, 0, 0, 0, 0, 0, 0x80}, {1, 0, 0, 0, 0, 0, 0, 0}},
      {kColumnTimeStamp, {1, 0, 0, 0, 9, 0, 0, 0}, {2, 0, 0, 0, 1, 0, 0, 0}},
      {kColumnWideString, {1, 0, 'a', 0, 0, 0}, {1, 0, 'B', 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Checked in both directions and against itself, since sorting relies on the comparison being
    // antisymmetric and giving 0 for equal values.
    EXPECT_EQ(people_.CompareColumnValues(c.Low.data(), c.High.data(), false, static_cast<uint16_t>(c.Low.size()), c.Type), -1)
        << int(c.Type);
    EXPECT_EQ(people_.CompareColumnValues(c.High.data(), c.Low.data(), false, static_cast<uint16_t>(c.Low.size()), c.Type), 1);
    EXPECT_EQ(people_.CompareColumnValues(c.Low.data(), c.Low.data(), false, static_cast<uint16_t>(c.Low.size()), c.Type), 0);
  }
  uint8_t nan[8], one[8];
  // A NaN is unordered under the language's own operators, which would break sorting and tree
  // searches. Here it gets a fixed place above 1.0 and equals itself.
  TvrMemory::PutDouble(nan, 0, std::numeric_limits<double>::quiet_NaN());
  TvrMemory::PutDouble(one, 0, 1.0);
  EXPECT_EQ(people_.CompareColumnValues(one, nan, false, 8, kColumnFloat), -1);
  EXPECT_EQ(people_.CompareColumnValues(nan, nan, false, 8, kColumnFloat), 0);
}

TEST_F(KeysTest, ConvertedPartsGoThroughTheValueAndAreCut) {
  // Age into a string part; Name cut to 3 characters.
  const TQlbIndexDef def = Def({{3, 8, kColumnString}, {1, 5, kColumnString}});
  // The first part has 8 bytes, at 4 to 11. The second starts at 12 and has 5: a length byte, room
  // for 3 characters and the null byte. That room is what cuts "Katherine" to "Kat".
  const Key key = KeyOf(people_, def, {"Katherine", "", "42"}, 1);
  EXPECT_EQ(key[4], 2);
  // The part's type differs from the column's, so the number 42 is written as text instead of
  // being copied as four bytes.
  EXPECT_EQ(std::string(key.begin() + 5, key.begin() + 7), "42");
  EXPECT_EQ(key[12], 3);
  EXPECT_EQ(std::string(key.begin() + 13, key.begin() + 16), "Kat");
  EXPECT_EQ(key[16], 1);  // the column's null byte ends the part
}

// With the swap on, "Smith^John" is stored in the key as "John^Smith", and KeyToRecord swaps it
// back. Both directions have to agree, or a record rebuilt from a key would hold the name the
// wrong way round.
TEST_F(KeysTest, CaretSwapStoresTheTextAroundItsFirstCaretSwapped) {
  session_.Services.SetCaretSwap(true);
  const TQlbIndexDef def = Def({{1, 22, kColumnString}});
  const Key key = KeyOf(people_, def, {"Smith^John"}, 1);
  EXPECT_EQ(std::string(key.begin() + 5, key.begin() + 5 + key[4]), "John^Smith");
  // KeyToRecord takes the layout from an index slot, so an index with the same single part as the
  // definition above is needed before it can read the key.
  ASSERT_EQ(people_.CreateIndex("ByName", "Name", nullptr, 0, false), 0);
  std::vector<uint8_t> record = people_.NewRecord();
  people_.KeyToRecord(0, key.data(), record.data());
  std::string name;
  people_.GetStringColumn(record.data(), 1, name);
  EXPECT_EQ(name, "Smith^John");
}

TEST_F(KeysTest, VariablePartsTakeTheSessionVariable) {
  session_.Services.SetCaretSwap(true);
  // The 0x4000 bit marks a part that is filled from the session and not from a column. The record
  // below stays blank, so the text found in the key cannot have come from it.
  const TQlbIndexDef def = Def({{0x4000 | 1, 21, kColumnString}});
  Key key(4 + 21);
  std::vector<uint8_t> record = people_.NewRecord();
  ASSERT_EQ(people_.BuildKey(record.data(), def, key.data(), 2), 0);
  EXPECT_EQ(std::string(key.begin() + 5, key.begin() + 5 + key[4]), "John^Smith");
}

TEST_F(KeysTest, ExpressionPartsAreCompiledOncePerRelation) {
  TQlbIndexDef def = Def({{TQlbIndexDef::kExpressionColumn, 21, kColumnString}});
  // The text is kept in the definition beside the parts; the part itself just says that an
  // expression supplies the value.
  def.SetExpressionText("upper(Name)");
  for (int i = 0; i < 100; ++i) {
    const Key key = KeyOf(people_, def, {"abc" + std::to_string(i)}, i + 1);
    // A definition with an expression reports 256 bytes of parts, although its one part was
    // declared with 21. Buffers therefore have to be sized from KeyLength and not by adding up the
    // declared lengths.
    ASSERT_EQ(key.size(), 4u + 256);
    EXPECT_EQ(std::string(key.begin() + 5, key.begin() + 5 + key[4]), "ABC" + std::to_string(i));
  }
  // The code compiled for the first key is used again for the other 99, while the expression is
  // evaluated for each record.
  EXPECT_EQ(session_.Coder->Compiles, 1);
  EXPECT_EQ(session_.Solver->Calculations, 100);
  // Reopening the relation has to compile the same definition again: code kept across a close
  // could refer to the relation's earlier state.
  people_.Close();
  people_.Open(0x0F);
  KeyOf(people_, def, {"x"}, 1);
  EXPECT_EQ(session_.Coder->Compiles, 2);  // a closed relation forgets its code
}

TEST_F(KeysTest, ExpressionFromLevelFiveDropsTheMarkCharacter) {
  MemoryRelation sql(&session_.Services, "Sql", 5, {{"Name", kColumnString, 20}});
  sql.Open(0x0F);
  sql.Register(3);
  TQlbIndexDef def = Def({{TQlbIndexDef::kExpressionColumn, 21, kColumnString}});
  // At level 5 the first character of the expression text is not part of the expression. The level
  // 4 table in the test before this one passes "upper(Name)" without such a character.
  def.SetExpressionText("@upper(Name)");
  const Key key = KeyOf(sql, def, {"abc"}, 1);
  EXPECT_EQ(std::string(key.begin() + 5, key.begin() + 8), "ABC");
}

TEST_F(KeysTest, MissingLanguageMakesExpressionKeysFailNotSucceed) {
  // The argument leaves this session without the language parts that the other tests use to
  // compile and evaluate expressions.
  RelationSession bare(false);
  MemoryRelation relation(&bare.Services, "Bare", 4, {{"Name", kColumnString, 20}});
  relation.Open(1);
  TQlbIndexDef def = Def({{TQlbIndexDef::kExpressionColumn, 21, kColumnString}});
  def.SetExpressionText("upper(Name)");
  std::vector<uint8_t> record = relation.NewRecord();
  // Room for the record number and the 256 bytes of an expression definition.
  Key key(260);
  // The failure must reach the caller both as the result and as the session's error code. A key
  // returned with result 0 but no calculated value would be filed at a wrong place in the index.
  EXPECT_EQ(relation.BuildKey(record.data(), def, key.data(), 1), -135);
  EXPECT_EQ(bare.Services.ErrorCode(), -135);
}

// A value's key made straight from the value is the one BuildKey makes of a
// blank record holding it, for every type and limit; other parts and values
// of another kind are refused.
TEST_F(KeysTest, ValueKeysEqualTheKeysOfARecordHoldingTheValue) {
  // Has columns with and without a null byte, so both part layouts are compared.
  MemoryRelation numbers(&session_.Services, "Numbers", 4,
                         {{"B", kColumnByte, 0, true},
                          {"S", kColumnSmallInt, 0, true},
                          {"L", kColumnLongInt, 0, true},
                          {"H", kColumnHugeInt, 0, true},
                          {"D", kColumnDate, 0, true},
                          {"Plain", kColumnLongInt, 0, false},
                          {"Name", kColumnString, 20, true}});
  numbers.Open(0x0F);
  const auto whole = [](int64_t n) {
    TQlbVariant v;
    QlbVarSetInteger(v, false, n);
    return v;
  };
  const auto date = [](int64_t day) {
    TQlbVariant v;
    QlbVarSetDate(v, day);
    return v;
  };
  const auto text = [](std::u16string_view t) {
    TQlbVariant v;
    QlbVarSetString(v, t, false);
    return v;
  };
  // Each entry pairs a column number with values at or near the limits of its type, and around
  // zero for the signed ones. The last text has exactly 20 characters and so fills its column
  // without being cut.
  const std::vector<std::pair<int32_t, std::vector<TQlbVariant>>> cases = {
      {1, {whole(1), whole(127), whole(255)}},
      {2, {whole(-32767), whole(-1), whole(0), whole(32767)}},
      {3, {whole(INT32_MIN + 1L), whole(-258), whole(0), whole(1), whole(INT32_MAX)}},
      {4, {whole(INT64_MIN + 1), whole(-1), whole(INT64_MAX)}},
      {5, {date(1), date(738000), date(INT32_MAX)}},
      {6, {whole(INT32_MIN + 1L), whole(0), whole(42), whole(INT32_MAX)}},
      {7, {text(u""), text(u"Ann"), text(u"exactly twenty chars")}},
  };
  for (const auto& [column, values] : cases) {
    const TQlbColumnDef& def = numbers.GetColumnDef(column);
    // Takes size and type from the column itself, so the part covers the whole column without
    // conversion. That is the kind of definition BuildValueKey accepts.
    const TQlbIndexDef index = Def({{static_cast<uint16_t>(column), static_cast<uint16_t>(def.Size),
                                     static_cast<uint8_t>(def.Type)}});
    for (const TQlbVariant& value : values) {
      std::vector<uint8_t> record = numbers.NewRecord();
      ASSERT_EQ(numbers.StoreColumnValue(record.data(), column, value), 0) << def.Name;
      Key expected(static_cast<size_t>(index.KeyLength()) + 4);
      ASSERT_EQ(numbers.BuildKey(record.data(), index, expected.data(), 7), 0);
      // Filled with 0xAA while the expected key starts as zeros. A byte that BuildValueKey leaves
      // unwritten, such as the room behind a short text, makes the two differ.
      Key key(expected.size(), 0xAA);
      ASSERT_TRUE(numbers.BuildValueKey(index, value, key.data(), 7)) << def.Name;
      EXPECT_EQ(key, expected) << def.Name;
    }
  }
  // Large enough for each definition below; the refused calls are judged by their result alone and
  // the contents do not matter.
  Key key(64);
  // A part that converts or cuts the column, two parts, a value of another
  // kind, NULL, an old level's keys.
  EXPECT_FALSE(numbers.BuildValueKey(Def({{3, 9, kColumnHugeInt}}), whole(5), key.data(), 1));
  EXPECT_FALSE(numbers.BuildValueKey(Def({{7, 5, kColumnString}}), text(u"Ann"), key.data(), 1));
  EXPECT_FALSE(numbers.BuildValueKey(Def({{3, 5, kColumnLongInt}, {2, 3, kColumnSmallInt}}), whole(5), key.data(), 1));
  TQlbVariant real;
  // The real 2.0 has a whole value and would fit the column, but the kind of the variant decides,
  // so it is refused.
  QlbVarSetRaw(real, false, etReal, std::bit_cast<uint64_t>(2.0));
  EXPECT_FALSE(numbers.BuildValueKey(Def({{3, 5, kColumnLongInt}}), real, key.data(), 1));
  EXPECT_FALSE(numbers.BuildValueKey(Def({{3, 5, kColumnLongInt}}), TQlbVariant{}, key.data(), 1));
  // A level 1 table is refused even though the part matches its column in size and type, so a
  // caller has to be ready to build the key through a record instead.
  MemoryRelation old(&session_.Services, "Old", 1, {{"L", kColumnLongInt, 0, false}});
  old.Open(0x0F);
  EXPECT_FALSE(old.BuildValueKey(Def({{1, static_cast<uint16_t>(old.GetColumnDef(1).Size), kColumnLongInt}}),
                                 whole(5), key.data(), 1));
}

TEST_F(KeysTest, OldLevelKeysUseSixByteRealsAndCutStrings) {
  MemoryRelation old(&session_.Services, "Old", 1, {{"Name", kColumnString, 20}, {"Score", kColumnFloat, 2}});
  old.Open(0x0F);
  // The string part has a length byte and room for 5 characters, without a null byte, and the real
  // takes 6 bytes. With the record number that makes 4 + 6 + 6 = 16.
  const TQlbIndexDef def = Def({{1, 6, kColumnString}, {2, 6, kColumnFloat}});
  const Key key = KeyOf(old, def, {"Abcdefgh", "2.5"}, 1);
  ASSERT_EQ(key.size(), 16u);
  EXPECT_EQ(key[4], 5);
  EXPECT_EQ(std::string(key.begin() + 5, key.begin() + 10), "Abcde");
  EXPECT_EQ(static_cast<double>(TvrMemory::GetReal48(key.data(), 10)), 2.5);
  // Cut and folded, both names become the same five letters, so the second part is compared and 1
  // comes before 2.5. The record number 2 would have put this key last, so it was not what
  // decided.
  const Key lower = KeyOf(old, def, {"abcdefgh", "1"}, 2);
  EXPECT_TRUE(Before(old, def, lower, key));  // same text folded; the score decides
}

TEST_F(KeysTest, ValidDefinitionsNameIndexableColumnsOfTheirTypeAndWidth) {
  EXPECT_TRUE(people_.IsValidKeyDef(Def({{1, 22, kColumnString}, {3, 5, kColumnLongInt}})));
  // 9 bytes hold a length byte, 7 characters and the null byte. Text parts may be shorter than
  // their column because a cut text can still be ordered; a number has no such shorter form.
  EXPECT_TRUE(people_.IsValidKeyDef(Def({{1, 9, kColumnString}})));  // a shorter text part
  EXPECT_FALSE(people_.IsValidKeyDef(Def({{8, 4, kColumnMemo}})));
  EXPECT_FALSE(people_.IsValidKeyDef(Def({{3, 4, kColumnLongInt}})));  // not the column's width
  EXPECT_FALSE(people_.IsValidKeyDef(Def({{3, 5, kColumnSmallInt}})));  // not the column's type
  EXPECT_FALSE(people_.IsValidKeyDef(Def({{9, 4, kColumnLongInt}})));   // no such column
  // A definition without parts would give every record the same empty key, so it is not valid.
  EXPECT_FALSE(people_.IsValidKeyDef(TQlbIndexDef{}));
  // Both parts are of the column's own type, but together they come to 32789 bytes and the first
  // is far wider than the column.
  EXPECT_FALSE(people_.IsValidKeyDef(Def({{1, 32767, kColumnString}, {1, 22, kColumnString}})));
}

TEST_F(KeysTest, KeyFromTextFillsOpenPartsWithTheTypesLimits) {
  ASSERT_EQ(people_.CreateIndex("NameCity", "Name, City", nullptr, 0, false), 0);
  // The city begins with bytes near the top of the character range, so an upper bound that fills
  // the open City part with anything lower would leave this record out.
  const int32_t smith = people_.Add({"Smith", "\xFE\xFE\xFE Zagreb"});
  ASSERT_GT(smith, 0);
  TQlbIndexFile* index = people_.GetIndexFile(0);
  Key upper(static_cast<size_t>(index->KeySize()));
  Key lower(upper.size());
  // The text has a field for Name alone. The same text gives both bounds, and the record number
  // passed in selects whether the open City part gets the highest or the lowest value.
  ASSERT_EQ(people_.KeyFromText(0, u',', u"Smith", upper.data(), TQlbRelation::kUpperRecordNo), 0);
  ASSERT_EQ(people_.KeyFromText(0, u',', u"Smith", lower.data(), TQlbRelation::kLowerRecordNo), 0);
  const Key stored = KeyOf(people_, index->Definition(), {"Smith", "\xFE\xFE\xFE Zagreb"}, smith);
  EXPECT_TRUE(Before(people_, index->Definition(), stored, upper));
  EXPECT_TRUE(Before(people_, index->Definition(), lower, stored));
  EXPECT_FALSE(people_.IsKeyOutsideRange(0, lower.data(), upper.data(), stored.data()));
  // "Smithe" begins with "Smith" but is a different name. The Name part was given in the text and
  // is closed, so it has to match as a whole and not as a prefix.
  const Key jones = KeyOf(people_, index->Definition(), {"Smithe", ""}, 1);
  EXPECT_TRUE(people_.IsKeyOutsideRange(0, lower.data(), upper.data(), jones.data()));
}

TEST_F(KeysTest, OpenUpperBoundsCoverEveryValueOfTheirType) {
  struct Case {
    const char* Description;
    int32_t Column;
    const char* Extreme;  // a value near the top of the type
  };
  // Each index puts Name first and a column of another type second, so that giving just the name
  // leaves the second part open.
  const Case cases[] = {
      {"Name, Big", 5, "9223372036854775807"}, {"Name, At", 6, "23:59:30"},
      {"Name, Score", 7, "1e300"},             {"Name, Born", 4, "31.12.9999"},
      {"Name, Age", 3, "2147483647"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const int16_t slot = people_.CreateIndex("R" + std::to_string(n++), c.Description, nullptr, 0, false);
    ASSERT_GE(slot, 0) << c.Description;
    TQlbIndexFile* index = people_.GetIndexFile(slot);
    std::vector<std::string> texts(8);
    texts[0] = "Top";
    texts[static_cast<size_t>(c.Column - 1)] = c.Extreme;
    const Key stored = KeyOf(people_, index->Definition(), texts, 1000);
    Key upper(static_cast<size_t>(index->KeySize()));
    ASSERT_EQ(people_.KeyFromText(slot, u',', u"Top", upper.data(), TQlbRelation::kUpperRecordNo), 0);
    // The extreme value sits in a record with a high number, and the bound still has to sort
    // behind it; otherwise a range search over "Top" would miss the record.
    EXPECT_TRUE(Before(people_, index->Definition(), stored, upper)) << c.Description;
    Key lower(upper.size());
    // The lower bound must not exclude a NULL, the first value in an ascending part. The check
    // below allows the record to tie with the bound, but not to sort before it.
    ASSERT_EQ(people_.KeyFromText(slot, u',', u"Top", lower.data(), TQlbRelation::kLowerRecordNo), 0);
    texts[static_cast<size_t>(c.Column - 1)] = "";  // NULL: the lowest value
    EXPECT_FALSE(Before(people_, index->Definition(), KeyOf(people_, index->Definition(), texts, 1), lower))
        << c.Description;
  }
  // The HugeInt part of the upper bound is the largest 64-bit value.
  TQlbIndexFile* big = people_.GetIndexFile(0);
  Key upper(static_cast<size_t>(big->KeySize()));
  people_.KeyFromText(0, u',', u"Top", upper.data(), TQlbRelation::kUpperRecordNo);
  // The offset skips the 4 bytes of the record number and the 22 of the Name part.
  EXPECT_EQ(TvrMemory::GetInt64(upper.data(), 4 + 22), std::numeric_limits<int64_t>::max());
}

TEST_F(KeysTest, FieldsInParenthesesKeepTheirSeparators) {
  ASSERT_EQ(people_.CreateIndex("Three", "Name, City, Age", nullptr, 0, false), 0);
  Key key(static_cast<size_t>(people_.GetIndexFile(0)->KeySize()));
  // Commas separate fields except between parentheses. The parentheses and the blanks around them
  // are dropped, so the fields are "x", "a,b" and "7", and City keeps its comma.
  ASSERT_EQ(people_.KeyFromText(0, u',', u"x, (a,b) ,7", key.data(), 0), 0);
  std::vector<uint8_t> record = people_.NewRecord();
  people_.KeyToRecord(0, key.data(), record.data());
  std::string text;
  people_.GetStringColumn(record.data(), 1, text);
  EXPECT_EQ(text, "x");
  people_.GetStringColumn(record.data(), 2, text);
  EXPECT_EQ(text, "a,b");
  int32_t age = 0;
  people_.GetIntegerColumn(record.data(), 3, age);
  EXPECT_EQ(age, 7);
  // A field that cannot be read as its column's type gives -55, instead of being taken as 0 or as
  // an open part.
  EXPECT_EQ(people_.KeyFromText(0, u',', u"x,y,notanumber", key.data(), 0), -55);
}

TEST_F(KeysTest, BoundTextsGiveKeysOrNumbers) {
  ASSERT_EQ(people_.CreateIndex("ByAge", "Age", nullptr, 0, false), 0);
  Key value(static_cast<size_t>(people_.GetIndexFile(0)->KeySize()));
  // With 2 as the first argument the text becomes a key of the index. The third argument selects
  // the end of the range: the low end gets record number 1 and the high end 0x7FFFFFFF, so the two
  // together enclose all records with age 30.
  EXPECT_EQ(people_.ParseBoundText(2, 0, true, u',', value.data(), u"30"), 0);
  EXPECT_EQ(TvrMemory::GetInteger(value.data(), 0), 1);
  EXPECT_EQ(TvrMemory::GetInteger(value.data(), 4), 30);
  EXPECT_EQ(people_.ParseBoundText(2, 0, false, u',', value.data(), u"30"), 0);
  EXPECT_EQ(TvrMemory::GetInteger(value.data(), 0), 0x7FFFFFFF);
  // With 1 as the first argument the text is a plain number, written to the first four bytes of
  // the buffer without any key parts.
  EXPECT_EQ(people_.ParseBoundText(1, 0, true, u',', value.data(), u"123"), 0);
  EXPECT_EQ(TvrMemory::GetInteger(value.data(), 0), 123);
  // A malformed number is reported by a positive character code and not by a negative error, so
  // testing the result for being below 0 would miss it.
  EXPECT_EQ(people_.ParseBoundText(1, 0, true, u',', value.data(), u"12x"), '.');
}

TEST_F(KeysTest, RangeKeysOpenThePartsAfterTheGivenOne) {
  ASSERT_EQ(people_.CreateIndex("NameAge", "Name, -Age", nullptr, 0, false), 0);
  const TQlbIndexDef& def = people_.GetIndexFile(0)->Definition();
  Key key = KeyOf(people_, def, {"Lee", "", "30"}, TQlbRelation::kUpperRecordNo);
  // The last argument keeps the first part, Name, and opens those behind it, so the age of 30 is
  // overwritten.
  ASSERT_EQ(people_.BuildRangeKey(key.data(), 0, true, 1), 0);
  // Age is descending: on the ascending side it gets its smallest value (NULL).
  EXPECT_EQ(key[4 + 22 + 4], 0);
  // The other side, made in the same buffer: Name is untouched by the call before and Age is
  // replaced again. In a descending part the largest value sorts first, so it marks the start of
  // the range.
  ASSERT_EQ(people_.BuildRangeKey(key.data(), 0, false, 1), 0);
  EXPECT_EQ(TvrMemory::GetInteger(key.data(), 4 + 22), std::numeric_limits<int32_t>::max());
}

TEST_F(KeysTest, KeyPartsAndValuesFromKeys) {
  ASSERT_EQ(people_.CreateIndex("AgeName", "Age, Name:5", nullptr, 0, false), 0);
  uint32_t offset = 99;
  // The part number counts from 1, while the offset counts from the first part and leaves out the
  // 4 bytes of the record number.
  EXPECT_EQ(people_.KeyPartOfColumn(3, 0, offset), 1);
  EXPECT_EQ(offset, 0u);
  // Name is cut to 5 characters in this index, so the key cannot give back the full column and is
  // reported the same way as City, which is not in the index at all.
  EXPECT_EQ(people_.KeyPartOfColumn(1, 0, offset), 0xFFFF);  // shorter than the column
  EXPECT_EQ(people_.KeyPartOfColumn(2, 0, offset), 0xFFFF);
  const Key key = KeyOf(people_, people_.GetIndexFile(0)->Definition(), {"Amy", "", "31"}, 1);
  TQlbVariant value;
  EXPECT_TRUE(people_.GetKeyPartValue(key.data(), 0, value, 3, 2));
  EXPECT_EQ(value.PayloadInt64(), 31);
  EXPECT_FALSE(people_.GetKeyPartValue(key.data(), 0, value, 3, 1));

  // The values stand in the order of the index parts (Age, then Name) and not in the order of the
  // table's columns.
  TQlbVariant values[2];
  QlbVarSetInteger(values[0], false, 31);
  QlbVarSetString(values[1], u"Amy", false);
  Key built(key.size());
  ASSERT_EQ(people_.BuildKeyFromValues(0, values, 2, built.data(), 1), 0);
  // Compares all bytes, including the record number and the unused room of the text, so keys made
  // from values and from records can be used in place of each other.
  EXPECT_EQ(built, key);
  EXPECT_EQ(people_.BuildKeyFromValues(7, values, 2, built.data(), 1), -6);
  // The session keeps the slot number that was asked for, so the message can name the missing
  // index.
  EXPECT_EQ(session_.Services.ErrorDetail(), "#7");
}

TEST_F(KeysTest, IndexWalkGoesBothWaysAndRefusesMissingIndexes) {
  // Records 1, 2 and 3 hold b, a and c, so the index order is 2, 1, 3 and cannot be mistaken for
  // the order of the records.
  people_.Add({"b"});
  people_.Add({"a"});
  people_.Add({"c"});
  ASSERT_EQ(people_.CreateIndex("ByName", "Name", nullptr, 0, false), 0);
  Key key(static_cast<size_t>(people_.GetIndexFile(0)->KeySize()));
  ASSERT_EQ(people_.LastKey(0, key.data()), 0);
  EXPECT_EQ(TvrMemory::GetInteger(key.data(), 0), 3);
  // The buffer is both input and output: the walk goes on from the key it holds and puts the
  // neighbour in its place.
  ASSERT_EQ(people_.PriorKey(0, key.data()), 0);
  EXPECT_EQ(TvrMemory::GetInteger(key.data(), 0), 1);
  ASSERT_EQ(people_.FirstKey(0, key.data()), 0);
  EXPECT_EQ(TvrMemory::GetInteger(key.data(), 0), 2);
  // Going back from the first key gives 1, a plain end of the walk, whereas a slot without an
  // index gives a negative error.
  EXPECT_EQ(people_.PriorKey(0, key.data()), 1);
  EXPECT_EQ(people_.FirstKey(5, key.data()), -95);
  // Every walk step has to give back its read lock, including the ones that ended or failed. A
  // lock left over would still be counted here.
  EXPECT_EQ(people_.ReadLocks, 0);
}

TEST_F(KeysTest, FindRecordByKeyFindsTheMatchingRecordOnly) {
  people_.Add({"b", "", "2"});
  people_.Add({"a", "", "1"});
  ASSERT_EQ(people_.CreateIndex("ByName", "Name", nullptr, 0, false), 0);
  std::vector<uint8_t> probe = people_.NewRecord();
  // The probe has no Age while the stored record has 2. They match all the same, because just the
  // indexed column takes part, and without regard to case.
  people_.SetColumnFromText(probe.data(), 1, false, "B");
  EXPECT_EQ(people_.FindRecordByKey(probe.data(), 0), 1);
  // "ab" falls between "a" and "b", so a search in the tree stops at a neighbour. That neighbour
  // has to be compared and rejected; "z" below covers stopping behind the last key.
  people_.SetColumnFromText(probe.data(), 1, false, "ab");
  EXPECT_EQ(people_.FindRecordByKey(probe.data(), 0), 0);
  people_.SetColumnFromText(probe.data(), 1, false, "z");
  EXPECT_EQ(people_.FindRecordByKey(probe.data(), 0), 0);
}

TEST_F(KeysTest, KeyTextsJoinTheParts) {
  ASSERT_EQ(people_.CreateIndex("NameAge", "Name:3, Age", nullptr, 0, false), 0);
  std::vector<uint8_t> record = people_.NewRecord();
  people_.SetColumnFromText(record.data(), 1, false, "Johnson  ");
  people_.SetColumnFromText(record.data(), 3, false, "44");
  std::u16string text;
  // The text follows the index: Name is cut to 3 characters as in the key, and the parts are
  // joined by a comma and a blank.
  people_.GetKeyText(record.data(), 0, text);
  EXPECT_EQ(text, u"Joh, 44");
}

TEST_F(KeysTest, FindIndexByDefMatchesLongerLastPartsUnlessExact) {
  ASSERT_EQ(people_.CreateIndex("ByName", "Name:20", nullptr, 0, false), 0);
  // A part of 11 bytes is shorter than that of the index. An index on more characters also orders
  // by the first few, so it serves unless an exact match is asked for; the reverse does not hold,
  // and the longer definition below finds nothing.
  const TQlbIndexDef shorter = Def({{1, 11, kColumnString}});
  EXPECT_EQ(people_.FindIndexByDef(shorter, false, false), 0);
  EXPECT_EQ(people_.FindIndexByDef(shorter, true, false), -1);
  const TQlbIndexDef longer = Def({{1, 30, kColumnString}});
  EXPECT_EQ(people_.FindIndexByDef(longer, false, false), -1);
  const TQlbIndexDef byAge = Def({{3, 5, kColumnLongInt}});
  EXPECT_EQ(people_.FindIndexByDef(byAge, false, false), -1);
  // With the last argument true a missing index is created under a temporary name in the next free
  // slot. Later searches find it, even with that argument false.
  const int16_t temp = people_.FindIndexByDef(byAge, false, true);
  ASSERT_EQ(temp, 1);
  EXPECT_EQ(people_.GetIndexFile(temp)->IndexName, "tmp001");
  EXPECT_EQ(people_.FindIndexByDef(byAge, true, false), 1);

  // The short form is the leading bytes of a full definition; taken from the same definition, it
  // has to lead to the same slot.
  uint8_t fields[kShortIndexFieldsBytes] = {};
  std::copy_n(byAge.Bytes.begin(), kShortIndexFieldsBytes, fields);
  EXPECT_EQ(people_.FindIndexForFields(std::span<const uint8_t, kShortIndexFieldsBytes>(fields), true, false), 1);
  EXPECT_EQ(people_.FindIndexByDescription("Age"), 1);
  EXPECT_EQ(people_.FindIndexByDescription("Name:5"), 0);
  EXPECT_EQ(people_.FindIndexByDescription("City"), -1);
}

TEST_F(KeysTest, SortRecordSetOrdersTheListAndReportsTheFirstFailure) {
  people_.Add({"c", "", "1"});
  people_.Add({"a", "", "2"});
  people_.Add({"b", "", "3"});
  people_.Add({"a", "", "1"});
  TQlbBookmarkList list(16);
  for (int32_t n : {1, 2, 3, 4}) list.Add(n);
  ASSERT_EQ(people_.SortRecordSet("Name, -Age", list), 0);
  std::vector<int32_t> order;
  for (int32_t i = 0; i < list.Used(); ++i) order.push_back(list.GetItem(i));
  // Name sorts first: the two records with "a" come in front, and the descending age puts record 2
  // (age 2) before record 4 (age 1). Then follow b and c.
  EXPECT_EQ(order, (std::vector<int32_t>{2, 4, 3, 1}));
  EXPECT_EQ(people_.ReadLocks, 0);

  // Makes a read fail in the middle of the sort. The list may then be in any order, but it must
  // still hold all four bookmarks.
  people_.FailReadAt = 2;
  EXPECT_EQ(people_.SortRecordSet("Name", list), -2);
  EXPECT_EQ(list.LiveCount(), 4);  // no record is lost
  // Reading works again from here, so the next error comes from the unknown column name alone.
  people_.FailReadAt = 0;
  EXPECT_EQ(people_.SortRecordSet("Nothing", list), -14);
}

// The sort of a record set stays within c * n * log2(n) comparisons for
// inputs that make a quadratic sort show: already sorted, reversed, shuffled
// and all equal (equal keys fall back to the record number).
TEST_F(KeysTest, SortRecordSetComparesAtMostNLogNTimes) {
  constexpr int32_t kRecords = 3000;
  constexpr double kFactor = 2.0;
  struct Case {
    const char* Name;
    std::function<int32_t(int32_t)> AgeOf;  // of the record's position 0..n-1
  };
  const Case cases[] = {
      {"ascending", [](int32_t i) { return i; }},
      {"descending", [](int32_t i) { return kRecords - i; }},
      {"shuffled", [](int32_t i) { return static_cast<int32_t>((static_cast<int64_t>(i) * 1237) % kRecords); }},
      {"all equal", [](int32_t) { return 7; }},
  };
  uint64_t comparisons = 0;
  people_.SortCompareHook = [&comparisons] { ++comparisons; };
  // For 3000 records this is about 69,300 comparisons. A sort that compares each pair would need
  // about 4.5 million, so the factor leaves room for details of the method without letting a
  // quadratic one through.
  const double bound = kFactor * kRecords * std::log2(static_cast<double>(kRecords));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MemoryRelation& table = people_;
    // An empty table numbers its records from 1 again, which the lookup of ages by record number
    // further down relies on.
    table.Records().clear();
    TQlbBookmarkList list(kRecords);
    for (int32_t i = 0; i < kRecords; ++i) list.Add(table.Add({"", "", std::to_string(c.AgeOf(i))}));
    // Reset after filling the table, so the sort alone is counted.
    comparisons = 0;
    ASSERT_EQ(table.SortRecordSet("Age", list), 0);
    // Shows that the hook is really called; with a counter stuck at 0 the upper limit would hold
    // for any sort.
    EXPECT_GT(comparisons, 0u);
    EXPECT_LE(static_cast<double>(comparisons), bound);
    ASSERT_EQ(list.Used(), kRecords);
    int32_t previousAge = std::numeric_limits<int32_t>::min();
    int32_t previousNo = 0;
    for (int32_t i = 0; i < list.Used(); ++i) {
      const int32_t recordNo = list.GetItem(i);
      const int32_t age = c.AgeOf(recordNo - 1);
      // The pair of age and record number must grow strictly from item to item. That checks the
      // order and, with the length checked above, also rules out a record that appears twice in
      // place of another.
      ASSERT_TRUE(age > previousAge || (age == previousAge && recordNo > previousNo)) << "at " << i;
      previousAge = age;
      previousNo = recordNo;
    }
  }
  // The hook holds a reference to the local counter and is removed before the counter goes out of
  // scope.
  people_.SortCompareHook = nullptr;
}

TEST_F(KeysTest, InsertBookmarkSortedKeepsTheIndexOrder) {
  people_.Add({"d"});
  people_.Add({"b"});
  people_.Add({"c"});
  people_.Add({"a"});
  ASSERT_EQ(people_.CreateIndex("ByName", "Name", nullptr, 0, false), 0);
  TQlbBookmarkList list(8);
  // The list has to be in index order before the first insertion, because a new item is placed
  // relative to those already there. Record 2 (b) therefore goes in before record 1 (d).
  list.Add(2);  // b
  list.Add(1);  // d
  ASSERT_EQ(people_.InsertBookmarkSorted(3, list, 0), 0);  // c
  ASSERT_EQ(people_.InsertBookmarkSorted(4, list, 0), 0);  // a
  std::vector<int32_t> order;
  for (int32_t i = 0; i < list.Used(); ++i) order.push_back(list.GetItem(i));
  // Record 3 (c) goes between b and d, and record 4 (a) to the front, so both a middle and a first
  // position are covered.
  EXPECT_EQ(order, (std::vector<int32_t>{4, 2, 3, 1}));
}

// Orders link to Customers; Customers keep "sys_Inr" (RecordId) and
// "sys_Id" (Name).
class LinkTest : public ::testing::Test {
 protected:
  LinkTest() {
    customers_.Open(0x0F);
    customers_.Register(2);
    // EXPECT is used because a constructor cannot contain the fatal ASSERT form. The slots matter:
    // the call to SetSystemSlots below names them as 0 and 1.
    EXPECT_EQ(customers_.CreateIndex("sys_Inr", "Id", nullptr, 0, false), 0);
    EXPECT_EQ(customers_.CreateIndex("sys_Id", "Name", nullptr, 0, true), 1);
    customers_.SetSystemSlots(0, 1, -1);
    orders_.Open(0x0F);
    orders_.Register(1);
    // The link column finds its table by the number that table was registered under, which is 2
    // for Customers.
    static_cast<TQlbAdlColumnDef&>(orders_.GetColumnDef(2)).FirstSlot = 2;
  }

  RelationSession session_;
  MemoryRelation customers_{&session_.Services, "Customers", 4, {{"Id", kColumnRecordId}, {"Name", kColumnString, 20}}};
  MemoryRelation orders_{&session_.Services, "Orders", 4,
                         {{"Id", kColumnRecordId}, {"Customer", kColumnLink, 0, false, {}, "Customers"}}};
};

TEST_F(LinkTest, FindByLinkKeyFindsOnlyAnEqualKey) {
  customers_.Add({"", "Baker"});
  customers_.Add({"", "Dale"});
  int32_t found = -1;
  // The name is found without regard to case, and the result is the record number.
  EXPECT_EQ(customers_.FindByLinkKey(u"dale", found), 2);
  EXPECT_EQ(found, 2);
  EXPECT_EQ(customers_.FindByLinkKey(u"Carter", found), 0);  // Dale follows: still a miss
  // The result is 0 for both misses, so it alone tells whether the name exists. The output value
  // differs: 1 here, where a later key follows, and 0 for "Zorro", which lies behind the last one.
  EXPECT_EQ(found, 1);
  EXPECT_EQ(customers_.FindByLinkKey(u"Zorro", found), 0);
  EXPECT_EQ(found, 0);
  // Orders has no system indexes, so there is nothing to search. That is an error, unlike a name
  // that is not found.
  EXPECT_EQ(orders_.FindByLinkKey(u"x", found), -64);
  EXPECT_EQ(session_.Services.ErrorCode(), -64);
}

TEST_F(LinkTest, ResolvingAnUnknownNameAppendsToTheLinkedTable) {
  customers_.Add({"", "Baker"});
  customers_.Add({"", "Dale"});
  // A name already present is resolved to its record and the table does not grow.
  EXPECT_EQ(orders_.ResolveLinkText(2, u"Dale"), 2);
  EXPECT_EQ(customers_.GetRecordCount(), 2);
  const int32_t id = orders_.ResolveLinkText(2, u"Carter");
  EXPECT_EQ(id, 3);
  EXPECT_EQ(customers_.GetRecordCount(), 3);
  int32_t found = 0;
  // The appended customer must also be in the name index; otherwise resolving the same name again
  // would append a second one.
  EXPECT_EQ(customers_.FindByLinkKey(u"Carter", found), 3);
  std::vector<uint8_t> order = orders_.NewRecord();
  // Setting a link column from text goes through the same resolving and stores the number of the
  // linked record, here 1, instead of the text.
  ASSERT_EQ(orders_.SetColumnValue(order.data(), 2, kValueText, "Baker", false), 0);
  int32_t link = 0;
  orders_.GetLinkColumn(order.data(), 2, link);
  EXPECT_EQ(link, 1);
  std::u16string text;
  // The way back: from the stored link 3 to the name of the customer.
  ASSERT_EQ(orders_.ReadLinkColumn(2, 3, text), 0);
  EXPECT_EQ(text, u"Carter");
}

TEST_F(LinkTest, RecordNumbersByRecordId) {
  customers_.Add({"", "Baker"});
  customers_.Add({"", "Dale"});
  EXPECT_EQ(customers_.FindRecordNoById(2), 2);
  EXPECT_EQ(customers_.FindRecordNoById(7), 0);
  // An id of 0 finds no record, just as an unknown id does.
  EXPECT_EQ(customers_.FindRecordNoById(0), 0);
  EXPECT_EQ(orders_.FindRecordNoById(1), 0);  // no system indexes
}

TEST_F(LinkTest, LinkPartsSortByTheLinkedRecordsPlace) {
  customers_.Add({"", "Baker"});
  customers_.Add({"", "Dale"});
  const TQlbIndexDef def = Def({{2, 4, kColumnLinkPart}});
  std::vector<uint8_t> order = orders_.NewRecord();
  Key key(8);
  // Links to Dale, the second of two customers, so the part holds 2.
  orders_.SetLinkColumn(order.data(), 2, false, 2);
  ASSERT_EQ(orders_.BuildKey(order.data(), def, key.data(), 1), 0);
  EXPECT_EQ(TvrMemory::GetInteger(key.data(), 4), 2);
  orders_.SetLinkColumn(order.data(), 2, false, 99);
  ASSERT_EQ(orders_.BuildKey(order.data(), def, key.data(), 1), 0);
  // With two customers the next place is 3, so orders with a dangling link sort together at the
  // end.
  EXPECT_EQ(TvrMemory::GetInteger(key.data(), 4), 3);  // not there: after every record
  // No table is registered under 9. Building the key still succeeds, and the part gets 0 because
  // no place can be looked up.
  static_cast<TQlbAdlColumnDef&>(orders_.GetColumnDef(2)).FirstSlot = 9;
  ASSERT_EQ(orders_.BuildKey(order.data(), def, key.data(), 1), 0);
  EXPECT_EQ(TvrMemory::GetInteger(key.data(), 4), 0);
}

TEST_F(LinkTest, LinkFieldsOfKeyTextsAreResolvedByDisplayKey) {
  customers_.Add({"", "Baker"});
  customers_.Add({"", "Dale"});
  ASSERT_EQ(orders_.CreateIndex("ByCustomer", "Customer", nullptr, 0, false), 0);
  Key key(static_cast<size_t>(orders_.GetIndexFile(0)->KeySize()));
  ASSERT_EQ(orders_.KeyFromText(0, u',', u"Dale", key.data(), 0), 0);
  EXPECT_EQ(TvrMemory::GetInteger(key.data(), 4), 2);
  // A field made of digits is taken as the link itself and is not looked up: 17 goes into the key
  // although there are just two customers.
  ASSERT_EQ(orders_.KeyFromText(0, u',', u"17", key.data(), 0), 0);
  EXPECT_EQ(TvrMemory::GetInteger(key.data(), 4), 17);
}

// A Relation column: Tags of a Post are pairs in "PostTags" (relation table,
// with its pair index in slot 3) pointing into "Tags".
TEST(RelationColumns, RelationTextAppendsMissingTagsAndNewPairsOnce) {
  RelationSession session;
  MemoryRelation tags(&session.Services, "Tags", 4, {{"Id", kColumnRecordId}, {"Name", kColumnString, 20}});
  MemoryRelation pairs(&session.Services, "PostTags", 4, {{"Post", kColumnLongInt}, {"Tag", kColumnLongInt}});
  MemoryRelation posts(&session.Services, "Posts", 4,
                       {{"Id", kColumnRecordId}, {"Tags", kColumnRelation, 0, false, {}, "Tags"}});
  tags.Open(0x0F);
  tags.Register(2);
  ASSERT_EQ(tags.CreateIndex("sys_Inr", "Id", nullptr, 0, false), 0);
  ASSERT_EQ(tags.CreateIndex("sys_Id", "Name", nullptr, 0, false), 1);
  tags.SetSystemSlots(0, 1, -1);
  pairs.Open(0x0F);
  pairs.Register(3);
  // These three indexes serve to fill slots 0 to 2, so that the pair index lands in slot 3.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pairs.CreateIndex("P" + std::to_string(i), "Tag", nullptr, 0, false), i);
  ASSERT_EQ(pairs.CreateIndex("Pairs", "Post, Tag", nullptr, 0, false), 3);
  posts.Open(0x0F);
  posts.Register(1);
  auto& column = static_cast<TQlbAdlColumnDef&>(posts.GetColumnDef(2));
  // For a relation column the first number names the table of pairs (registered as 3) and the
  // second the table pointed to (registered as 2).
  column.FirstSlot = 3;
  column.SecondSlot = 2;
  tags.Add({"", "red"});

  std::vector<uint8_t> post = posts.NewRecord();
  // The pairs carry the id of the post, so it has to be set before the column is stored.
  posts.SetRecordId(post.data(), 5);
  // The text splits at slashes, blanks around a name are dropped and the empty name between the
  // two slashes is skipped. "red" exists; "blue" and "green" are appended as tags 2 and 3.
  ASSERT_EQ(posts.SetColumnValue(post.data(), 2, kValueText, " red / blue//green ", false), 0);
  EXPECT_EQ(tags.GetRecordCount(), 3);
  ASSERT_EQ(pairs.GetRecordCount(), 3);
  // The second pair must join post 5 to tag 2, the one just made for "blue".
  int32_t post5 = 0, tag = 0;
  pairs.GetIntegerColumn(pairs.Records()[1].data(), 1, post5);
  pairs.GetIntegerColumn(pairs.Records()[1].data(), 2, tag);
  EXPECT_EQ(post5, 5);
  EXPECT_EQ(tag, 2);
  TQlbVariant again;
  QlbVarSetString(again, u"blue/yellow", false);
  // Storing adds to what is there: "yellow" brings a new tag and a new pair, and the pairs for red
  // and green stay although the new text does not name them.
  ASSERT_EQ(posts.StoreColumnValue(post.data(), 2, again), 0);
  EXPECT_EQ(pairs.GetRecordCount(), 4);  // blue was there already
  EXPECT_EQ(tags.GetRecordCount(), 4);
}

// ---------------------------------------------------------------------------
// The direct comparison of single-part keys against the generic walk.

class KeyShapeTest : public ::testing::Test {
 protected:
  KeyShapeTest() {
    for (MemoryRelation* r : {&current_, &older_}) {
      r->Open(0x0F);
    }
  }

  // Random part bytes for a kind, with edge values and shared prefixes often.
  Key RandomKey(std::mt19937& random, uint16_t length, bool text, int32_t recordNo) {
    // Holds letters in both cases, accented letters as single bytes and characters from the edges
    // of the range, so that folding and ordering differences between the two paths have a chance
    // to show.
    static constexpr uint8_t kChars[] = {'a', 'A', 'b', 'B', 'z', 'Z', 's', 'S', '^', ' ', '0', '9', '~', 0x7F, 0x80,
                                         0x8A, 0x9A, 0xC4, 0xE4, 0xD6, 0xF6, 0xDC, 0xFC, 0xDF, 0xE9, 0xC9, 0xFF, 0x01};
    // All bytes start as zero, so those not filled below have a defined value in both comparisons.
    Key key(4u + length);
    TvrMemory::PutInteger(key.data(), 0, recordNo);
    uint8_t* part = key.data() + 4;
    if (text) {
      for (uint16_t i = 0; i < length; ++i) part[i] = kChars[random() % std::size(kChars)];
      // The length byte, sometimes larger than the room (clamped on reading).
      part[0] = static_cast<uint8_t>(random() % 4 == 0 ? random() % 256 : random() % length);
    } else {
      static constexpr int64_t kEdges[] = {0, 1, -1, 2, -2, INT16_MIN, INT16_MAX, INT32_MIN, INT32_MAX,
                                           INT64_MIN, INT64_MAX, 255, 256, -256};
      // Half the values are edges of the integer types. The others are spread over the signed
      // 32-bit range, as a 32-bit random number less 2^31.
      const int64_t value = random() % 2 == 0 ? kEdges[random() % std::size(kEdges)]
                                              : static_cast<int64_t>(random()) - (int64_t{1} << 31);
      // Writes the least byte first and cuts the value to the length of the part, so 256 begins
      // with the bytes 0 and 1.
      for (uint16_t i = 0; i < length && i < 8; ++i) part[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    }
    // Where the part has no null byte, this clears the last byte of the value or the last
    // character instead, which is just another valid input.
    if (random() % 6 == 0) part[length - 1] = 0;  // null (where the part has a null byte)
    return key;
  }

  // A second key close to the first: equal, one byte changed, cut or grown.
  Key Neighbour(std::mt19937& random, const Key& a, bool text, int32_t recordNo) {
    Key b = a;
    TvrMemory::PutInteger(b.data(), 0, recordNo);
    // Random keys seldom agree for long, so near-equal pairs are made on purpose. For numbers the
    // last two cases change nothing, which leaves keys that differ at most in their record number.
    switch (random() % 4) {
      case 0: break;
      // Flips a single bit behind the record number. In a text this can hit the length byte, a
      // character or the null byte.
      case 1: b[4 + random() % (b.size() - 4)] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
      case 2: if (text) b[4] = static_cast<uint8_t>(b[4] > 0 ? b[4] - 1 : 0); break;
      // The cast wraps 255 to 0, and the length may pass the room in the part; both paths have to
      // clamp it alike.
      default: if (text) b[4] = static_cast<uint8_t>(b[4] + 1); break;
    }
    return b;
  }

  // Every pair compared both ways by both paths: results and flags agree.
  void ExpectSameOrder(MemoryRelation& relation, const TQlbIndexDef& def, bool text) {
    const TQlbKeyShape shape = relation.KeyShapeOf(def);
    // A generic shape has no direct comparison to check, so the run stops here instead of going on
    // without meaning.
    ASSERT_NE(shape.Kind, TQlbKeyShape::kGeneric);
    // The fixed seed gives the same keys on each run, so a failing pair number can be reproduced.
    std::mt19937 random(20240501);
    const uint16_t length = def.PartLength(1);
    for (int i = 0; i < 4000; ++i) {
      // Record numbers come from 0 to 4 alone, so equal parts often meet with equal as well as
      // different record numbers, and the tie-break is checked too.
      const Key a = RandomKey(random, length, text, static_cast<int32_t>(random() % 5));
      const Key b = i % 2 == 0 ? Neighbour(random, a, text, static_cast<int32_t>(random() % 5))
                               : RandomKey(random, length, text, static_cast<int32_t>(random() % 5));
      // The pair of a key with itself covers full equality, where neither may come before the
      // other.
      for (const auto& [x, y] : {std::pair(&a, &b), std::pair(&b, &a), std::pair(&a, &a)}) {
        // Both flags start at 1 for each call, because a comparison reports equal parts by
        // clearing the flag.
        uint8_t genericFlag = 1, fastFlag = 1;
        const bool generic = relation.CompareKeys(x->data(), y->data(), genericFlag, def);
        const bool fast = shape.Less(x->data(), y->data(), fastFlag);
        ASSERT_EQ(fast, generic) << "pair " << i;
        ASSERT_EQ(fastFlag, genericFlag) << "pair " << i;
      }
    }
  }

  RelationSession session_;
  // 1 Name (null byte), 2 Code (none), 3 Age, 4 Born, 5 Big, 6 Small, 7 Score
  std::vector<ColumnShape> columns_ = {{"Name", kColumnString, 20, true},   {"Code", kColumnString, 12, false},
                                       {"Age", kColumnLongInt, 0, true},    {"Born", kColumnDate, 0, false},
                                       {"Big", kColumnHugeInt, 0, true},    {"Small", kColumnSmallInt, 0, true},
                                       {"Score", kColumnFloat, 2, true}};
  // Built from the same columns as the older table, so the two differ in level alone. The session
  // and the column list must be declared before them, since both are used in these initializers.
  MemoryRelation current_{&session_.Services, "Current", 4, columns_};
  MemoryRelation older_{&session_.Services, "Older", 3, columns_};
};

TEST_F(KeyShapeTest, SinglePartKeysCompareDirectlyAsTheGenericWalkDoes) {
  struct Case {
    uint16_t Column;
    uint8_t Type;
    bool Text;
  };
  const Case cases[] = {
      {1, kColumnString, true},   {1 | kDesc, kColumnString, true},   {2, kColumnString, true},
      {3, kColumnLongInt, false}, {3 | kDesc, kColumnLongInt, false}, {4, kColumnDate, false},
      {5, kColumnHugeInt, false}, {5 | kDesc, kColumnHugeInt, false}, {6, kColumnSmallInt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "column word " << c.Column);
    // The size is looked up by plain column number, so the direction flag is taken off first; the
    // definition below gets the word with the flag.
    const int32_t column = c.Column & ~kDesc;
    const TQlbIndexDef def = Def({{c.Column, current_.GetColumnSize(column), c.Type}});
    ExpectSameOrder(current_, def, c.Text);
  }
  // Below the new level, parts without a null byte take the direct path too.
  ExpectSameOrder(older_, Def({{1, older_.GetColumnSize(1), kColumnString}}), true);
  ExpectSameOrder(older_, Def({{4 | kDesc, older_.GetColumnSize(4), kColumnDate}}), false);
}

// A direct comparison looks at one part in one fixed way. Each of these definitions needs more
// than that, and giving it a direct shape would order its index differently from CompareKeys.
TEST_F(KeyShapeTest, OtherKeysKeepTheGenericWalk) {
  const struct {
    MemoryRelation* Relation;
    TQlbIndexDef Definition;
  } cases[] = {
      {&current_, Def({{3, 5, kColumnLongInt}, {1, 22, kColumnString}})},  // two parts
      {&current_, Def({{7, 9, kColumnFloat}})},                           // no direct form
      {&current_, Def({{TQlbIndexDef::kExpressionColumn, 41, kColumnString}})},
      {&older_, Def({{3, older_.GetColumnSize(3), kColumnLongInt}})},     // null byte decides last
      {&current_, Def({{3, 3, kColumnLongInt}})},                         // too short for its value
  };
  for (const auto& c : cases) EXPECT_EQ(c.Relation->KeyShapeOf(c.Definition).Kind, TQlbKeyShape::kGeneric);
}

TEST_F(KeyShapeTest, IndexFilesCompareWithTheShapeOfTheirDefinition) {
  current_.Register(1);
  // Ages 30, 10, NULL and 20 in records 1 to 4; in descending order that is 1, 4, 2 and then the
  // NULL in 3.
  current_.Add({"", "", "30"});
  current_.Add({"", "", "10"});
  current_.Add({"", "", ""});  // null
  current_.Add({"", "", "20"});
  const int16_t slot = current_.CreateIndex("ByAge", "-Age", nullptr, 0, false);
  ASSERT_GE(slot, 0);
  TQlbIndexFile* index = current_.Index(slot);
  // The index derives its shape from its definition when it is created; with the wrong kind or
  // direction its tree would be built in another order than searches expect.
  EXPECT_EQ(index->KeyShape().Kind, TQlbKeyShape::kInteger32);
  EXPECT_TRUE(index->KeyShape().Descending);
  std::vector<int32_t> order;
  Key key(static_cast<size_t>(index->KeySize()));
  // Each step reads the current key from the buffer and replaces it with the next one; a result
  // other than 0 ends the loop.
  for (TQlbResult r = current_.FirstKey(slot, key.data()); r == 0; r = current_.NextKey(slot, key.data())) {
    order.push_back(TvrMemory::GetInteger(key.data(), 0));
  }
  EXPECT_EQ(order, (std::vector<int32_t>{1, 4, 2, 3}));
}

// A text index's tree orders with the shape's compare for text: the same order
// the generic walk gives, over names that share long prefixes and differ only
// by case, accent, ß, ÿ or trailing characters.
TEST_F(KeyShapeTest, TextIndexFilesOrderAsTheGenericWalk) {
  // Some literals are split after a hexadecimal escape because the letter that follows would
  // otherwise be read as another hex digit, as with the "e" after \xDF.
  const char* const names[] = {"anna.abernathy10@x", "Anna.Abernathy1@x", "ANNA.ABERNATHY1@X", "anna.abernathy1@x ",
                               "M\xFCller.Stra\xDF" "e", "Mueller.Strasse", "mueller.strasse", "\xFF" "abc",
                               "yabc", "Yabc",  "", "anna.abernathy1@",   "\xC9milie.Dufresne", "emilie.dufresne"};
  current_.Register(1);
  for (const char* name : names) current_.Add({name});
  const int16_t slot = current_.CreateIndex("ByName", "Name", nullptr, 0, false);
  ASSERT_GE(slot, 0);
  TQlbIndexFile* index = current_.Index(slot);
  // Makes sure the tree was ordered by the direct text comparison; with a generic shape the check
  // below would compare the general walk with itself.
  ASSERT_EQ(index->KeyShape().Kind, TQlbKeyShape::kText);
  std::vector<Key> keys;
  Key key(static_cast<size_t>(index->KeySize()));
  for (TQlbResult r = current_.FirstKey(slot, key.data()); r == 0; r = current_.NextKey(slot, key.data())) {
    keys.push_back(key);
  }
  // All names must come back, including the empty one and those that are equal when case is
  // ignored.
  ASSERT_EQ(keys.size(), std::size(names));
  // Checking neighbours is enough, since the order is transitive. Names that tie are kept apart by
  // their record numbers, so each key has to come strictly before the next.
  for (size_t i = 1; i < keys.size(); ++i) {
    uint8_t flag = 1;
    EXPECT_TRUE(current_.CompareKeys(keys[i - 1].data(), keys[i].data(), flag, index->Definition()))
        << "keys " << i - 1 << " and " << i;
  }
}

}  // namespace
}  // namespace qlb
