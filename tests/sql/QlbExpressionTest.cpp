/*
 * Checks how the text of an SQL literal becomes a typed variant, and how the list of SQL variables
 * finds its entries. The literal tests go through two helpers: one returns the converted value,
 * the other turns a raised engine error into a code and description that can be compared. The
 * column type picks the conversion, while a column definition and a locale flag matter only to
 * some types. The last test needs no conversion and works on the variable list alone.
 */
#include "sql/QlbExpression.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "tables/QlbColumns.h"

namespace qlb {
namespace {

// The variant starts out empty and is filled in place. A refused text leaves here as an exception,
// so tests that expect a refusal call LiteralError instead.
TQlbVariant Literal(std::u16string_view text, uint8_t type, const TQlbColumnDef* def = nullptr, bool locale = false) {
  TQlbVariant value;
  LiteralTextToValue(text, type, def, locale, value);
  return value;
}

// The code and description of the error a conversion raises; 0 for none.
std::pair<int16_t, std::string> LiteralError(std::u16string_view text, uint8_t type,
                                             const TQlbColumnDef* def = nullptr, bool locale = false) {
  try {
    Literal(text, type, def, locale);
  } catch (const EQlbEngine& e) {
    return {e.ErrorCode, WideToAnsi(e.Description)};
  }
  return {0, ""};
}

TEST(SqlLiteralTest, IntegerTypesReadA64BitNumber) {
  // The number needs more than 32 bits, so the loop shows that even SmallInt and Byte literals
  // come back whole: the range of the column type is not applied at this step.
  for (uint8_t type : {kColumnSmallInt, kColumnByte, kColumnRecordId, kColumnLink, kColumnLongInt, kColumnHugeInt}) {
    const TQlbVariant v = Literal(u"-9000000000", type);
    EXPECT_EQ(v.Tag, etInteger);
    EXPECT_EQ(v.PayloadInt64(), -9000000000LL);
    EXPECT_EQ(LiteralError(u"12a", type), std::make_pair(int16_t{kMsgInvalidNumber}, std::string("12a")));
  }
}

TEST(SqlLiteralTest, TextTypesKeepTheText) {
  for (uint8_t type : {kColumnChar, kColumnString, kColumnMemo, kColumnWideString, kColumnWideMemo}) {
    const TQlbVariant v = Literal(u"it's \u20AC", type);
    EXPECT_EQ(v.Tag, etString);
    EXPECT_EQ(v.Text, u"it's \u20AC");
  }
  const TQlbVariant guid = Literal(u"{abc-\u00e9}", kColumnGuid);
  // A GUID is upper-cased, and not just its ASCII letters: é becomes É as well.
  EXPECT_EQ(guid.Text, u"{ABC-\u00C9}");
}

TEST(SqlLiteralTest, BooleanWords) {
  struct Case {
    std::u16string Text;
    int64_t Expected;
  };
  for (const Case& c : {Case{u"ja", 1}, {u"TRUE", 1}, {u"false", 0}, {u"NEIN", 0}}) {
    const TQlbVariant v = Literal(c.Text, kColumnBoolean);
    EXPECT_EQ(v.Tag, etInteger);
    EXPECT_EQ(v.PayloadInt64(), c.Expected);
  }
  EXPECT_EQ(LiteralError(u"yes", kColumnBoolean),
            std::make_pair(int16_t{kMsgTypeMismatch}, std::string("\"yes\"->Boolean")));
}

TEST(SqlLiteralTest, EnumNamesAndNumbers) {
  const std::vector<std::string> values{"Red", "Green"};
  const TQlbEnumColumnDef colour("Colour", values, 0, kColumnEnum);
  // Enum values count from 1 in the order of the definition, so Green, the second name, gives 2,
  // and the text "2" gives the same. "0" lies before the first value and is refused like an
  // unknown name.
  EXPECT_EQ(Literal(u"Green", kColumnEnum, &colour).PayloadInt64(), 2);
  EXPECT_EQ(Literal(u"2", kColumnEnum, &colour).PayloadInt64(), 2);
  for (const char16_t* bad : {u"0", u"Blue"}) {
    EXPECT_EQ(LiteralError(bad, kColumnEnum, &colour).first, kMsgUnknownIdentifier);
  }
  // Without the column definition there are no names to search, so even Green is unknown.
  EXPECT_EQ(LiteralError(u"Green", kColumnEnum).first, kMsgUnknownIdentifier);
}

TEST(SqlLiteralTest, DatesTimesAndStamps) {
  const TQlbVariant time = Literal(u"12:30:15", kColumnTime);
  EXPECT_EQ(time.Tag, etTime);
  // Times count in units of 100 nanoseconds from midnight: 12:30:15 is 45015 seconds, times
  // 10,000,000.
  EXPECT_EQ(time.PayloadInt64(), 450150000000LL);
  EXPECT_EQ(LiteralError(u"25:99", kColumnTime).first, kMsgInvalidTime);

  const TQlbVariant date = Literal(u"24.12.2026", kColumnDate);
  EXPECT_EQ(date.Tag, etDate);
  EXPECT_EQ(date.PayloadInt64(), PackedToDayNumber(PackDate(2026, 12, 24)));
  EXPECT_EQ(Literal(u"2026-12-24", kColumnDate).PayloadInt64(), date.PayloadInt64());
  // Only the first 255 characters are read, and the detail holds them.
  const std::u16string longText = u"24.12.2026" + std::u16string(290, u'x');
  const auto refused = LiteralError(longText, kColumnDate);
  EXPECT_EQ(refused.first, kMsgInvalidDate);
  EXPECT_EQ(refused.second.size(), 255u);

  const TQlbVariant stamp = Literal(u"24.12.2026_18:00", kColumnTimeStamp);
  EXPECT_EQ(stamp.Tag, etDateTime);
  EXPECT_EQ(LiteralError(u"soon", kColumnTimeStamp).first, kMsgInvalidTimestamp);
}

TEST(SqlLiteralTest, LocaleFallbackReadsTheFormatSettings) {
  // The format settings outlive this test, so the old ones are kept here and put back at the end;
  // otherwise later tests would read numbers with swapped separators.
  const TQlbFormatSettings saved = FormatSettings();
  TQlbFormatSettings settings = CLocaleFormatSettings();
  settings.DecimalSeparator = ',';
  settings.ThousandSeparator = '.';
  SetFormatSettings(settings);
  EXPECT_EQ(LiteralError(u"1.234,5", kColumnFloat).first, kMsgInvalidNumber);
  // With the locale flag the dot groups thousands and the comma starts the decimals, giving
  // 1234.5. Without the flag the same text is refused, and 2.5 still reads with a decimal point
  // whatever the settings say.
  EXPECT_DOUBLE_EQ(Literal(u"1.234,5", kColumnFloat, nullptr, true).PayloadDouble(), 1234.5);
  EXPECT_DOUBLE_EQ(Literal(u"2.5", kColumnFloat).PayloadDouble(), 2.5);
  SetFormatSettings(saved);
}

TEST(SqlLiteralTest, TypesWithoutLiteralForms) {
  EXPECT_EQ(Literal(u"anything", kColumnRelation).Tag, etNothing);
  const TQlbVariant blob = Literal(u"AB", kColumnBlob);
  EXPECT_EQ(blob.Tag, etBytes);
  EXPECT_EQ(blob.PayloadInt64(), 6);
  for (uint8_t type : {uint8_t{14}, uint8_t{15}, kSqlTypeUnknown, kSqlTypeNull, uint8_t{22}}) {
    TQlbVariant v;
    // The 7 is a marker: these types must leave the output variant untouched, so a caller cannot
    // count on it being cleared.
    QlbVarSetInteger(v, false, 7);
    LiteralTextToValue(u"x", type, nullptr, false, v);
    EXPECT_EQ(v.PayloadInt64(), 7) << int(type);
  }
}

TEST(SqlVariableTest, ListFindsNamesFolded) {
  TQlbSqlVariableList list;
  EXPECT_EQ(list.FindByName("city"), nullptr);
  list.Add(std::make_unique<TQlbSqlVariable>("city", nullptr));
  // A variable takes its type from its column definition; city has none and reports the unknown
  // type, while zip reports LongInt. Lookup ignores case, but Name() returns the spelling given at
  // creation.
  list.Add(std::make_unique<TQlbSqlVariable>("zip", std::make_unique<TQlbColumnDef>("zip", 0, kColumnLongInt)));
  ASSERT_NE(list.FindByName("CITY"), nullptr);
  EXPECT_EQ(list.FindByName("CITY")->Name(), "city");
  EXPECT_EQ(list.FindByName("CITY")->GetType(), kSqlTypeUnknown);
  EXPECT_EQ(list.FindByName("Zip")->GetType(), kColumnLongInt);
  EXPECT_TRUE(QlbVarIsEmpty(list.Items(0).Value));
  EXPECT_EQ(SqlTypeDisplayName(kSqlTypeNull), "NULL");
  EXPECT_EQ(SqlTypeDisplayName(kColumnString), "string");
}

}  // namespace
}  // namespace qlb
