// The engine dataset's field values and editing over real engine tables of a
// real database component: the type maps, the field definitions read from
// the cursor, every engine type written and read back (and checked in the
// engine record), empty texts against NULL, dates against C++20 <chrono>,
// times rounded per precision, Enum and Link values, the auto-increment of
// an added record, and the events of the editing operations.
//
// Customers: 1 Name (String 20, unique index ByName), 2 Id (RecordId);
// records Zed, Ann and Bob with the ids 0, 1 and 2 (Zed cannot be linked:
// a Link of 0 is no link). Kinds: one column of each kind (numbers in the
// K constants below), no records.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "data/DatabaseTestSupport.h"
#include "data/QlbDataSet.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb::data {
namespace data_set_fields_test {

using QlbEng::TQlbHandle;
using testing::TableColumn;

// Column numbers of Kinds.
enum : int32_t {
  // The numbers count from 1 in the order of the kinds list in CreateDatabase, so a column added
  // or moved there must be added or moved here at the same place.
  kName = 1,
  kCount,
  kSmall,
  kReal,
  kTiny,
  kFlag,
  kDay,
  kColor,
  kCust,
  kClock,
  kMinutes,
  kMillis,
  kHours,
  kStamp,
  kWide,
  kBig,
  kKey,
  kNote,
  kData,
  kText,
  kLetter,
  // Must stay last: the field definition test uses this number, 22, as the count of columns as
  // well.
  kId,
};

constexpr uint32_t kNullable = kColumnFlagNullable;

// Builds both tables in a session of its own, which ends when the function returns and so before a
// test opens its dataset. The ASSERT at the end leaves only this function, not SetUp, when the
// index cannot be made.
void CreateDatabase(const std::string& location) {
  testing::TSetupSession setup(location);
  TQlbLocalSession& local = setup.Local();
  TQlbServices& services = setup.Services();
  const std::vector<TableColumn> customers = {{"Name", kColumnString, 20, kNullable}, {"Id", kColumnRecordId}};
  setup.CreateTable(u"Customers", customers);
  // The number after the type is the length for Name and Wide but the precision for Real and the
  // time columns: 1 hours, 2 minutes, 3 seconds, 4 milliseconds. The last text is the value list
  // of the Enum column or the table a Link column points to. Id has no nullable flag, which makes
  // its field a required one.
  const std::vector<TableColumn> kinds = {
      {"Name", kColumnString, 20, kNullable},
      {"Count", kColumnLongInt, 0, kNullable},
      {"Small", kColumnSmallInt, 0, kNullable},
      {"Real", kColumnFloat, 2, kNullable},
      {"Tiny", kColumnByte, 0, kNullable},
      {"Flag", kColumnBoolean, 0, kNullable},
      {"Day", kColumnDate, 0, kNullable},
      {"Color", kColumnEnum, 0, kNullable, "red,green,blue"},
      {"Cust", kColumnLink, 0, kNullable, "Customers"},
      {"Clock", kColumnTime, 3, kNullable},
      {"Minutes", kColumnTime, 2, kNullable},
      {"Millis", kColumnTime, 4, kNullable},
      {"Hours", kColumnTime, 1, kNullable},
      {"Stamp", kColumnTimeStamp, 0, kNullable},
      {"Wide", kColumnWideString, 20, kNullable},
      {"Big", kColumnHugeInt, 0, kNullable},
      {"Key", kColumnGuid, 0, kNullable},
      {"Note", kColumnMemo, 0, kNullable},
      {"Data", kColumnBlob, 0, kNullable},
      {"Text", kColumnWideMemo, 0, kNullable},
      {"Letter", kColumnChar, 0, kNullable},
      {"Id", kColumnRecordId},
  };
  setup.CreateTable(u"Kinds", kinds);

  const int16_t slot = setup.OpenTable(u"Customers");
  setup.AppendTexts(slot, {u"Zed", u"Ann", u"Bob"});
  // Made after the three names are in the table. The failed post test depends on this index being
  // unique: it posts a second Ann and a second Bob and expects an error for each.
  ASSERT_GE(local.Relation(slot)->CreateIndex("ByName", "Name", nullptr, 0, true), 0) << services.GetErrorText();
}

// A dataset on one table of its database (the table component comes later).
class TFieldsDataSet : public testing::TTableDataSet {
 public:
  // Stands on Kinds unless a test sets TableName to Customers, which has to happen before Open.
  explicit TFieldsDataSet(TComponent* owner) : TTableDataSet(owner, "Kinds", "FieldsTest") {}

  // Gives the bytes of the active record buffer, so a test can see what a field wrote before the
  // record is posted.
  TRecordBuffer ActiveBytes() { return ActiveBuffer(); }
  TQlbDataType TypeOf(int32_t fieldNo) { return FieldDefsQlb().ByFieldNo(fieldNo)->DataTypeQlb(); }
  // Goes straight to InternalAddRecord with a buffer the test filled itself, without Append, field
  // writes or Post.
  void AddRecord(TRecordBuffer buffer) { InternalAddRecord(buffer, true); }
  TNavigationState Navigation() const { return navigationState_; }
};

// GoogleTest makes a new fixture object for each test and runs SetUp on it, so records and
// definitions of one test do not reach the next.
class FieldsTest : public ::testing::Test, public testing::TShopDatabase {
 protected:
  // The dataset is named but not opened, because some tests first change its table, its fields or
  // its definitions. The component name is where the "Kinds: " in front of the expected error
  // texts comes from, and it stays so when the table is Customers.
  void SetUp() override {
    UseShop();
    CreateDatabase(location_);
    dataSet_.SetDatabaseName("Shop");
    dataSet_.SetName("Kinds");
  }
  // The dataset works through the database component, so it is closed first.
  void TearDown() override {
    dataSet_.Close();
    database_.Close();
  }

  // The result of the lookup is dereferenced unchecked, so the number must belong to an existing
  // field. The tests call this only after Open.
  TField& Field(int32_t fieldNo) { return *dataSet_.Fields().FieldByNumber(fieldNo); }

  // The engine record of the cursor's current record.
  std::vector<uint8_t> EngineRecord() {
    // Sized from the open dataset, so the cursor must be open. The check below is an EXPECT
    // because GoogleTest's ASSERT macros cannot be used in a function that returns a value.
    std::vector<uint8_t> record(static_cast<size_t>(dataSet_.RecordSize()));
    EXPECT_EQ(QlbEng::GetRecordBuffer(dataSet_.CursorHandle(), record), 0);
    return record;
  }
  // Asks the engine's cursor and not the dataset's definitions, so tests can hold the two against
  // each other and find a column's place in a raw record.
  TQlbColumnInfo Column(int32_t n) {
    TQlbColumnInfo info;
    EXPECT_EQ(QlbEng::GetFieldDesc(dataSet_.CursorHandle(), n, info), 0);
    return info;
  }
  // Reopens the dataset on its first record, so that values come from the file.
  void Reopen() {
    // Only posted records are there after this. A test with several records starts again on the
    // first one and has to step to the others.
    dataSet_.Close();
    dataSet_.Open();
    dataSet_.First();
  }

  TFieldsDataSet dataSet_{nullptr};
};

// The field date number of a calendar day, counted by <chrono>.
int32_t ChronoFieldDate(std::chrono::year_month_day day) {
  using std::chrono::sys_days;
  using namespace std::chrono_literals;
  // The first of January of year 1 is 0 days from itself and gets number 1, which leaves 0 free
  // for no date. 1970-01-01 becomes 719162 + 1 = 719163.
  return static_cast<int32_t>((sys_days(day) - sys_days(std::chrono::year(1) / 1 / 1)).count()) + 1;
}

// Ms(10, 15, 44, 600) is (615 * 60 + 44) * 1000 + 600 = 36944600. The last millisecond of a day
// gives 86399999, well inside 32 bits.
int32_t Ms(int h, int m, int s, int ms) { return ((h * 60 + m) * 60 + s) * 1000 + ms; }

// ---------------------------------------------------------------------------
// Type maps

TEST(FieldTypeMaps, EngineTypesWithoutADataTypeAreUnknownAndCharIsAString) {
  // The map is not one to one: 0 and 1 both give dtString. The gaps at 14 and 15, numbers past 21
  // and the largest 16-bit value must come back as dtUnknown and not as a neighbouring type.
  const struct {
    uint16_t Engine;
    TQlbDataType Type;
  } cases[] = {
      {0, dtString},      {1, dtString},      {2, dtSmallInt},  {3, dtFloat},      {4, dtByte},
      {5, dtBoolean},     {6, dtDate},        {7, dtMemo},      {8, dtEnum},       {9, dtAutoInc},
      {10, dtLink},       {11, dtBlob},       {12, dtRelation}, {13, dtTime},      {14, dtUnknown},
      {15, dtUnknown},    {16, dtInteger},    {17, dtDateTime}, {18, dtWideString}, {19, dtWideMemo},
      {20, dtLargeInt},   {21, dtGuid},       {22, dtUnknown},  {25, dtUnknown},   {65535, dtUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(DataTypeOfEngineType(c.Engine), c.Type) << c.Engine;
}

TEST(FieldTypeMaps, EachDataTypeHasItsEngineAndFieldType) {
  // Several data types share one field type: Enum, Link and Relation are edited as text and give
  // ftString, and Byte uses ftSmallint. The data type therefore cannot be recovered from the field
  // type alone.
  const struct {
    TQlbDataType Type;
    uint16_t Engine;
    TFieldType Field;
  } cases[] = {
      {dtUnknown, kNoEngineType, ftUnknown}, {dtString, 1, ftString},        {dtInteger, 16, ftInteger},
      {dtSmallInt, 2, ftSmallint},           {dtFloat, 3, ftFloat},          {dtByte, 4, ftSmallint},
      {dtBoolean, 5, ftBoolean},             {dtDate, 6, ftDate},            {dtMemo, 7, ftMemo},
      {dtEnum, 8, ftString},                 {dtAutoInc, 9, ftAutoInc},      {dtLink, 10, ftString},
      {dtBlob, 11, ftBlob},                  {dtTime, 13, ftTime},           {dtRelation, 12, ftString},
      {dtDateTime, 17, ftDateTime},          {dtWideString, 18, ftWideString}, {dtWideMemo, 19, ftBlob},
      {dtLargeInt, 20, ftLargeint},          {dtGuid, 21, ftGuid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Type));
    EXPECT_EQ(EngineTypeOfDataType(c.Type), c.Engine);
    EXPECT_EQ(FieldTypeOfDataType(c.Type), c.Field);
    // Every engine type of a new table reads back as the same data type.
    if (c.Type != dtUnknown) {
      // This round trip holds only when it starts from the data type. Starting from engine type 0
      // gives dtString, and dtString gives engine type 1.
      EXPECT_EQ(DataTypeOfEngineType(c.Engine), c.Type);
    }
  }
}

TEST(FieldTypeMaps, FieldTypesToDataTypesAndParameterTypes) {
  // The two maps are independent, and neither can be worked out from the other. ftWord is
  // dtInteger but goes to the engine as type 2, where dtInteger itself is 16; ftTypedBinary is
  // dtBlob but has no parameter type, which is shown as -1.
  const struct {
    TFieldType Field;
    TQlbDataType Type;
    int32_t Engine;
  } cases[] = {
      {ftString, dtString, 1}, {ftSmallint, dtSmallInt, 2}, {ftWord, dtInteger, 2}, {ftInteger, dtInteger, 16},
      {ftBoolean, dtBoolean, 5}, {ftFloat, dtFloat, 3}, {ftCurrency, dtFloat, 3}, {ftBCD, dtFloat, 3},
      {ftDate, dtDate, 6}, {ftTime, dtTime, 13}, {ftDateTime, dtDateTime, 17}, {ftBytes, dtBlob, 11},
      {ftVarBytes, dtBlob, 11}, {ftBlob, dtBlob, 11}, {ftGraphic, dtBlob, 11}, {ftTypedBinary, dtBlob, -1},
      {ftFmtMemo, dtMemo, 11}, {ftParadoxOle, dtUnknown, 11}, {ftAutoInc, dtAutoInc, 9}, {ftMemo, dtMemo, 7},
      {ftWideString, dtWideString, 18}, {ftLargeint, dtLargeInt, 20}, {ftGuid, dtGuid, 21},
      {ftWideMemo, dtWideMemo, -1}, {ftVariant, dtUnknown, -1}, {ftUnknown, dtUnknown, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FieldTypeName(c.Field));
    EXPECT_EQ(DataTypeOfFieldType(c.Field), c.Type);
    EXPECT_EQ(EngineTypeOfFieldType(c.Field), c.Engine);
  }
}

// ---------------------------------------------------------------------------
// Field definitions

TEST_F(FieldsTest, FieldDefinitionsComeFromTheCursorsColumns) {
  dataSet_.Open();
  // The counts are ASSERTs because the loop below dereferences a definition for each column number
  // it looks up.
  ASSERT_EQ(dataSet_.FieldDefsQlb().Count(), kId);
  ASSERT_EQ(dataSet_.FieldDefs().Count(), kId);
  ASSERT_EQ(dataSet_.FieldCount(), kId);
  // Size is what the field needs for its text, not the bytes in the record: 255 for a Link, and 38
  // for a GUID, which is 32 hex digits, 4 hyphens and 2 braces. For Real and the time columns the
  // column's number arrives as Precision, and Size stays 0.
  const struct {
    int32_t No;
    TQlbDataType Type;
    TFieldType Field;
    int32_t Size;
    int32_t Precision;
    std::string Specification;
  } cases[] = {
      {kName, dtString, ftString, 20, 0, ""},         {kCount, dtInteger, ftInteger, 0, 0, ""},
      {kSmall, dtSmallInt, ftSmallint, 0, 0, ""},     {kReal, dtFloat, ftFloat, 0, 2, ""},
      {kTiny, dtByte, ftSmallint, 0, 0, ""},          {kFlag, dtBoolean, ftBoolean, 0, 0, ""},
      {kDay, dtDate, ftDate, 0, 0, ""},               {kColor, dtEnum, ftString, 20, 0, "red,green,blue"},
      {kCust, dtLink, ftString, 255, 0, "Customers"}, {kClock, dtTime, ftTime, 0, 3, ""},
      {kMinutes, dtTime, ftTime, 0, 2, ""},           {kStamp, dtDateTime, ftDateTime, 0, 0, ""},
      {kWide, dtWideString, ftWideString, 20, 0, ""}, {kBig, dtLargeInt, ftLargeint, 0, 0, ""},
      {kKey, dtGuid, ftGuid, 38, 0, ""},              {kNote, dtMemo, ftMemo, 0, 0, ""},
      {kData, dtBlob, ftBlob, 0, 0, ""},              {kText, dtWideMemo, ftBlob, 0, 0, ""},
      {kLetter, dtString, ftString, 1, 0, ""},        {kId, dtAutoInc, ftAutoInc, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.No);
    TQlbFieldDef& def = *dataSet_.FieldDefsQlb().ByFieldNo(c.No);
    // Name, offset, width and flags are compared with the engine's own description of the column,
    // so the test does not depend on how a record is laid out.
    const TQlbColumnInfo info = Column(c.No);
    EXPECT_EQ(def.Name(), info.Name);
    EXPECT_EQ(def.ColumnNo, c.No);
    EXPECT_EQ(def.DataTypeQlb(), c.Type);
    EXPECT_EQ(def.FieldDef().DataType(), c.Field);
    EXPECT_EQ(def.Size(), c.Size);
    EXPECT_EQ(def.Precision(), c.Precision);
    EXPECT_EQ(def.RecordOffset, info.RecordOffset);
    EXPECT_EQ(def.Width, info.Size);
    EXPECT_EQ(def.Flags, info.Flags);
    // The empty specification in the table's row for the record id is only a filler and is not
    // compared.
    if (c.No != kId) {
      EXPECT_EQ(def.Specification, c.Specification);
    }
    // Nullable columns are not required; the record id is, and read-only.
    EXPECT_EQ(def.Required(), c.No == kId);
    EXPECT_EQ(Field(c.No).ReadOnly(), c.No == kId);
    EXPECT_EQ(Field(c.No).FieldName(), info.Name);
  }
  // The field classes of the engine's own kinds.
  EXPECT_NE(dynamic_cast<TQlbStringField*>(&Field(kName)), nullptr);
  EXPECT_NE(dynamic_cast<TQlbStringField*>(&Field(kCust)), nullptr);
  EXPECT_NE(dynamic_cast<TQlbLargeIntField*>(&Field(kBig)), nullptr);
  EXPECT_NE(dynamic_cast<TQlbBlobField*>(&Field(kData)), nullptr);
  EXPECT_NE(dynamic_cast<TQlbBlobField*>(&Field(kText)), nullptr);
}

// The dataset stays closed here. The engine definitions and the base definitions are two lists
// that have to keep in step, and the test changes now one and now the other.
TEST_F(FieldsTest, FieldDefsFollowTheirBaseDefinitions) {
  TQlbFieldDefs& defs = dataSet_.FieldDefsQlb();
  TQlbFieldDef& autoInc = *defs.AddFieldDef();
  // Adding an engine definition has added a base definition too.
  EXPECT_EQ(dataSet_.FieldDefs().Count(), 1);
  autoInc.SetName("Number");
  autoInc.SetDataTypeQlb(dtAutoInc);
  // Choosing the type filled in a default specification; nothing in the test set one. The Enum
  // definition below gets its default value list the same way.
  EXPECT_EQ(autoInc.Specification, "$1");
  EXPECT_EQ(dataSet_.FieldDefs().Items(0)->DataType(), ftAutoInc);
  TQlbFieldDef& choice = *defs.AddFieldDef();
  choice.SetDataTypeQlb(dtEnum);
  EXPECT_EQ(choice.Specification, "one,two,three");
  EXPECT_EQ(choice.FieldDef().DataType(), ftString);

  // A base type changed behind its back is followed on reading.
  choice.FieldDef().SetDataType(ftWord);
  // The base type ftWord goes through the field type map, which gives dtInteger, so the dtEnum set
  // earlier no longer counts.
  EXPECT_EQ(choice.DataTypeQlb(), dtInteger);
  autoInc.SetIsSpecial(true);
  EXPECT_TRUE(autoInc.IsSpecial());
  EXPECT_EQ(autoInc.Flags, TQlbFieldDef::kFlagSpecial);

  // Rebuilt from base definitions: through the type table, auto-increments
  // with their default.
  TFieldDefs base(nullptr);
  base.Add("Amount", ftCurrency, 0, true);
  base.Add("Serial", ftAutoInc);
  // Assign replaces and does not append: two definitions were there, and two, not four, are there
  // afterwards. The references autoInc and choice belong to the old ones and must not be used from
  // here on.
  defs.Assign(base);
  ASSERT_EQ(defs.Count(), 2);
  ASSERT_EQ(dataSet_.FieldDefs().Count(), 2);
  EXPECT_EQ(defs.Items(0)->Name(), "Amount");
  EXPECT_EQ(defs.Items(0)->DataTypeQlb(), dtFloat);
  EXPECT_TRUE(defs.Items(0)->Required());
  EXPECT_EQ(defs.Items(1)->Specification, "$1");

  // Its own base definitions as the source.
  defs.Assign(dataSet_.FieldDefs());
  ASSERT_EQ(defs.Count(), 2);
  EXPECT_EQ(dataSet_.FieldDefs().Items(1)->Name(), "Serial");

  // A copy of engine definitions keeps what the engine said.
  defs.Items(0)->ColumnNo = 4;
  defs.Items(0)->CalcExpression = "$Price * 2";
  TFieldsDataSet other(nullptr);
  other.FieldDefsQlb().Assign(defs);
  ASSERT_EQ(other.FieldDefsQlb().Count(), 2);
  EXPECT_EQ(other.FieldDefsQlb().Items(0)->ColumnNo, 4);
  EXPECT_EQ(other.FieldDefsQlb().Items(0)->CalcExpression, "$Price * 2");
  EXPECT_EQ(other.FieldDefs().Items(0)->Name(), "Amount");

  // Without its base definition a definition cannot answer.
  dataSet_.FieldDefs().Clear();
  // The inner catch looks at the text and throws again, so that EXPECT_THROW still sees the
  // exception and checks its type.
  EXPECT_THROW(
      {
        try {
          (void)defs.Items(0)->Name();
        } catch (const EDatabaseError& error) {
          EXPECT_NE(std::string(error.what()).find("FieldDef does not exist."), std::string::npos);
          throw;
        }
      },
      EDatabaseError);
}

// ---------------------------------------------------------------------------
// Values

TEST_F(FieldsTest, EachEngineTypeIsWrittenAndReadBack) {
  dataSet_.Open();
  // All sixteen bytes differ, so a swapped or lost byte shows when the GUID is compared at the
  // end.
  const TGuid guid = {{0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
  const std::string guidText = GuidToText(guid.Bytes);
  const int32_t day = ChronoFieldDate(std::chrono::year(2008) / 12 / 24);
  // The field's own form of a date-time is milliseconds in a double: the day number, 733400 for
  // this date, times the milliseconds of a day, plus 66605250 for the time. The sum is about
  // 6.3e13, far below 2^53, so it is held exactly and can be compared with EXPECT_EQ after
  // reading.
  const double stamp = static_cast<double>(day) * kMsPerDay + Ms(18, 30, 5, 250);
  dataSet_.Append();
  Field(kName).SetAsString("Tea");
  Field(kCount).SetAsInteger(-123456);
  Field(kSmall).SetAsInteger(-321);
  Field(kReal).SetAsFloat(2.75);
  // 200 does not fit a signed byte, so it would come back negative if the column were read as one.
  Field(kTiny).SetAsInteger(200);
  Field(kFlag).SetAsBoolean(true);
  // SetData takes the field's native form, for a date the int32 day number, without a detour
  // through TDateTime or text.
  Field(kDay).SetData(&day);
  Field(kColor).SetAsString("green");
  Field(kCust).SetAsString("2");
  // Whole seconds, because Clock has precision 3 and would round a fraction away.
  const int32_t clock = Ms(10, 15, 44, 0);
  Field(kClock).SetData(&clock);
  Field(kStamp).SetData(&stamp);
  // Cyrillic and accented Latin letters together do not fit the usual Windows code pages, so a
  // detour through a narrow string would lose some of them.
  Field(kWide).SetAsWideString(u"\u0416ar \u00e9t\u00e9");
  Field(kBig).SetAsLargeInt(int64_t{1} << 40);
  Field(kKey).SetAsString(guidText);
  Field(kLetter).SetAsString("x");
  dataSet_.Post();
  Reopen();

  EXPECT_EQ(Field(kName).AsString(), "Tea");
  EXPECT_EQ(Field(kCount).AsInteger(), -123456);
  EXPECT_EQ(Field(kSmall).AsInteger(), -321);
  EXPECT_DOUBLE_EQ(Field(kReal).AsFloat(), 2.75);
  EXPECT_EQ(Field(kTiny).AsInteger(), 200);
  EXPECT_TRUE(Field(kFlag).AsBoolean());
  int32_t dayBack = 0;
  ASSERT_TRUE(Field(kDay).GetData(&dayBack));
  EXPECT_EQ(dayBack, day);
  EXPECT_EQ(Field(kColor).AsString(), "green");
  EXPECT_EQ(Field(kCust).AsString(), "2");
  EXPECT_EQ(Field(kCust).AsInteger(), 2);
  int32_t clockBack = 0;
  ASSERT_TRUE(Field(kClock).GetData(&clockBack));
  EXPECT_EQ(clockBack, clock);
  double stampBack = 0;
  ASSERT_TRUE(Field(kStamp).GetData(&stampBack));
  EXPECT_EQ(stampBack, stamp);
  EXPECT_EQ(Field(kWide).AsWideString(), u"\u0416ar \u00e9t\u00e9");
  EXPECT_EQ(Field(kBig).AsLargeInt(), int64_t{1} << 40);
  EXPECT_EQ(Field(kKey).AsString(), guidText);
  EXPECT_EQ(Field(kLetter).AsString(), "x");
  // The test never writes Id; the engine gives the number when the record is added. Only its sign
  // is checked, not where counting begins.
  EXPECT_GE(Field(kId).AsInteger(), 0);
  // Nothing was written to the memo and blobs, and the unwritten times are NULL.
  EXPECT_TRUE(Field(kNote).IsNull());
  EXPECT_TRUE(Field(kData).IsNull());
  EXPECT_TRUE(Field(kText).IsNull());
  EXPECT_TRUE(Field(kMinutes).IsNull());

  // The engine holds its own forms.
  const std::vector<uint8_t> record = EngineRecord();
  const int32_t level = dataSet_.TableLevel();
  auto info = [&](int32_t n) { return Column(n); };
  int32_t packed = 0;
  ASSERT_TRUE(ReadColumnInteger(record.data(), info(kDay).RecordOffset, info(kDay).Size, packed, level, false));
  // The field works with a running day number, the engine with a packed year, month and day. The
  // value has thus been converted once on writing and once on reading.
  EXPECT_EQ(packed, PackDate(2008, 12, 24));
  TQlbTimeStamp engineStamp;
  const TQlbColumnInfo stampColumn = info(kStamp);
  ASSERT_TRUE(ReadColumnTimeStamp(record.data(), stampColumn.RecordOffset, stampColumn.Size, engineStamp, level,
                                  (stampColumn.Flags & kColumnFlagNullByte) != 0));
  EXPECT_EQ(engineStamp.Date, PackDate(2008, 12, 24));
  EXPECT_EQ(engineStamp.Time, Ms(18, 30, 5, 250));
  uint8_t ordinal = 0;
  const TQlbColumnInfo colorColumn = info(kColor);
  ASSERT_TRUE(ReadColumnEnum(record.data(), colorColumn.RecordOffset, colorColumn.Size, ordinal, level, false));
  // Ordinals count from 1 in the value list: in red,green,blue the text green is number 2.
  EXPECT_EQ(ordinal, 2);
  TGuid guidBack;
  const TQlbColumnInfo keyColumn = info(kKey);
  ASSERT_TRUE(ReadColumnGuid(record.data(), keyColumn.RecordOffset, keyColumn.Size, guidBack, level,
                             (keyColumn.Flags & kColumnFlagNullByte) != 0));
  EXPECT_EQ(guidBack, guid);
}

TEST_F(FieldsTest, AnEmptyStringIsAValueAndClearingStoresNull) {
  dataSet_.Open();
  dataSet_.Append();
  Field(kName).SetAsString("");
  Field(kWide).SetAsWideString(u"");
  EXPECT_FALSE(Field(kName).IsNull());
  dataSet_.Post();
  dataSet_.Append();
  // A value is written first, so that Clear has something to remove and the NULL is not just the
  // state of a new record.
  Field(kName).SetAsString("gone");
  Field(kName).Clear();
  Field(kWide).Clear();
  EXPECT_TRUE(Field(kName).IsNull());
  dataSet_.Post();
  Reopen();
  EXPECT_FALSE(Field(kName).IsNull());
  EXPECT_EQ(Field(kName).AsString(), "");
  EXPECT_FALSE(Field(kWide).IsNull());
  // Moves on to the second record, the cleared one; the first one holds the empty texts.
  dataSet_.Next();
  EXPECT_TRUE(Field(kName).IsNull());
  EXPECT_TRUE(Field(kWide).IsNull());
}

TEST_F(FieldsTest, DateZeroIsNoValueAndDayNumbersCountAsChronoDoes) {
  using std::chrono::year;
  dataSet_.Open();
  dataSet_.Append();
  EXPECT_TRUE(Field(kDay).IsNull());
  // Chosen around the edges of the calendar: the first day, which is number 1, the day after a
  // February without a 29th in 1900 and 2100, the leap day of 2000, which is one because 2000
  // divides by 400, and the last day with a four-digit year.
  const std::chrono::year_month_day days[] = {
      year(1) / 1 / 1,   year(1899) / 12 / 30, year(1900) / 3 / 1,  year(1970) / 1 / 1,
      year(2000) / 2 / 29, year(2008) / 12 / 24, year(2100) / 3 / 1, year(9999) / 12 / 31,
  };
  for (const auto& ymd : days) {
    const int32_t fieldDate = ChronoFieldDate(ymd);
    SCOPED_TRACE(fieldDate);
    Field(kDay).SetData(&fieldDate);
    // The record buffer holds the packed date of the same calendar day.
    const TQlbColumnInfo column = Column(kDay);
    int32_t packed = 0;
    // Looks into the active buffer because the record is not posted yet; the engine's cursor does
    // not have it.
    ASSERT_TRUE(ReadColumnInteger(dataSet_.ActiveBytes(), column.RecordOffset, column.Size, packed,
                                  dataSet_.TableLevel(), false));
    // The <chrono> month and day convert only to unsigned, and only explicitly, hence the two
    // casts; the year converts to int directly.
    EXPECT_EQ(packed, PackDate(static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                               static_cast<int>(static_cast<unsigned>(ymd.day()))));
    int32_t back = 0;
    ASSERT_TRUE(Field(kDay).GetData(&back));
    EXPECT_EQ(back, fieldDate);
  }
  // 1899-12-30 is the date-time origin.
  Field(kDay).SetAsDateTime(0.0);
  int32_t origin = 0;
  ASSERT_TRUE(Field(kDay).GetData(&origin));
  EXPECT_EQ(origin, ChronoFieldDate(year(1899) / 12 / 30));

  Field(kDay).Clear();
  EXPECT_TRUE(Field(kDay).IsNull());
  dataSet_.Post();
  Reopen();
  EXPECT_TRUE(Field(kDay).IsNull());
  EXPECT_TRUE(Field(kStamp).IsNull());
}

TEST_F(FieldsTest, TimesRoundToTheColumnsPrecisionAndStayInTheDay) {
  dataSet_.Open();
  // Rounding is to the nearest unit: 44.6 seconds lift 10:15 to 10:16 for minutes, while 29.999
  // seconds leave it at 10:15. 23:59:45 would round to 24:00, which is no time of day, so 23:59 is
  // kept. The last row shows that midnight, stored as 0, is a value and not NULL.
  const struct {
    int32_t Column;
    int32_t Written;
    int32_t Stored;
  } cases[] = {
      {kMinutes, Ms(10, 15, 44, 600), Ms(10, 16, 0, 0)},
      {kClock, Ms(10, 15, 44, 600), Ms(10, 15, 45, 0)},
      {kMillis, Ms(10, 15, 44, 600), Ms(10, 15, 44, 600)},
      {kMinutes, Ms(10, 15, 29, 999), Ms(10, 15, 0, 0)},
      {kClock, Ms(10, 15, 44, 499), Ms(10, 15, 44, 0)},
      // Rounding past the day's end keeps the day's last unit.
      {kMinutes, Ms(23, 59, 45, 0), Ms(23, 59, 0, 0)},
      {kClock, Ms(23, 59, 59, 700), Ms(23, 59, 59, 0)},
      {kMillis, Ms(23, 59, 59, 999), Ms(23, 59, 59, 999)},
      {kClock, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Column) + " " + std::to_string(c.Written));
    dataSet_.Append();
    Field(c.Column).SetData(&c.Written);
    // The -1 cannot be a stored time, so a GetData that reports success without writing anything
    // is noticed.
    int32_t shown = -1;
    ASSERT_TRUE(Field(c.Column).GetData(&shown));
    // The rounding is done by the write itself: the field shows the stored value before Post.
    EXPECT_EQ(shown, c.Stored);
    dataSet_.Post();
    // Each case appends a record of its own, and the newest one is the last.
    dataSet_.Last();
    int32_t stored = -1;
    ASSERT_TRUE(Field(c.Column).GetData(&stored));
    EXPECT_EQ(stored, c.Stored);
  }
}

TEST_F(FieldsTest, ATimeFieldOfAnotherPrecisionRefusesValues) {
  dataSet_.Open();
  dataSet_.Append();
  const int32_t time = Ms(8, 0, 0, 0);
  auto expectRefused = [&](int32_t column) {
    try {
      Field(column).SetData(&time);
      ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& error) {
      EXPECT_EQ(std::string(error.what()), "Kinds: This precision is not allowed for a Quillbase time field");
    }
  };
  // A column of hours.
  expectRefused(kHours);
  // The column still holds milliseconds; only the definition changes, on the open dataset. The
  // refusal shows that the check reads the precision from the definition at each write.
  dataSet_.FieldDefsQlb().ByFieldNo(kMillis)->SetPrecision(5);
  expectRefused(kMillis);
  EXPECT_TRUE(Field(kMillis).IsNull());
  dataSet_.Cancel();
}

TEST_F(FieldsTest, EnumTextsAreLookedUpInTheValueList) {
  dataSet_.Open();
  dataSet_.Append();
  try {
    Field(kColor).SetAsString("purple");
    ADD_FAILURE() << "no error";
  } catch (const EDatabaseError& error) {
    EXPECT_EQ(std::string(error.what()), "Kinds: 'purple' is not a valid enumeration value for this field");
  }
  // The text is looked up before anything is stored, so the refused one leaves the field as it
  // was.
  EXPECT_TRUE(Field(kColor).IsNull());
  Field(kColor).SetAsString("blue");
  EXPECT_EQ(Field(kColor).AsString(), "blue");
  // The empty text is no value.
  Field(kColor).SetAsString("");
  // Unlike in a string column, where the empty text is kept as a value of its own.
  EXPECT_TRUE(Field(kColor).IsNull());
  Field(kColor).SetAsString("red");
  dataSet_.Post();
  Reopen();
  EXPECT_EQ(Field(kColor).AsString(), "red");
}

TEST_F(FieldsTest, LinkTextsFindTheirRecordOrAskTheResolveHandler) {
  dataSet_.Open();
  struct TCall {
    int32_t FieldNo;
    std::u16string Text;
  };
  std::vector<TCall> calls;
  int32_t answer = 0;
  bool resolve = false;
  // The handler is called with cancel already true, so one that does nothing refuses the text. To
  // accept it, the handler must set the record number and also set cancel to false.
  dataSet_.OnResolveLink = [&](TComponent* sender, int32_t fieldNo, const std::u16string& text, int32_t& recordId,
                               bool& cancel) {
    EXPECT_EQ(sender, &dataSet_);
    EXPECT_TRUE(cancel);
    calls.push_back({fieldNo, text});
    if (resolve) {
      recordId = answer;
      cancel = false;
    }
  };
  dataSet_.Append();
  // An exact key: the handler is not asked.
  Field(kCust).SetAsString("1");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(Field(kCust).AsInteger(), 1);
  EXPECT_EQ(Field(kCust).AsString(), "1");

  // Only a near key: refused unless the handler resolves it.
  const std::string refused = "\"-1\" ist kein g\xFCltiger Wert f\xFCr das Feld \"Cust\"";
  try {
    Field(kCust).SetAsString("-1");
    ADD_FAILURE() << "no error";
  } catch (const EConvertError& error) {
    EXPECT_EQ(std::string(error.what()), refused);
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].FieldNo, kCust);
  EXPECT_EQ(calls[0].Text, u"-1");
  // The refused text has left the link written before it in place.
  EXPECT_EQ(Field(kCust).AsInteger(), 1);
  resolve = true;
  answer = 2;
  Field(kCust).SetAsString("-1");
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(Field(kCust).AsInteger(), 2);
  // No key at all goes the same way.
  answer = 1;
  Field(kCust).SetAsString("77");
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(Field(kCust).AsInteger(), 1);
  // Without a handler.
  dataSet_.OnResolveLink = nullptr;
  EXPECT_THROW(Field(kCust).SetAsString("-1"), EConvertError);

  // A record number whose key text cannot be read shows in parentheses.
  Field(kCust).SetAsInteger(17);
  EXPECT_EQ(Field(kCust).AsInteger(), 17);
  EXPECT_EQ(Field(kCust).AsString(), "(17)");
  Field(kCust).SetAsString("");
  EXPECT_TRUE(Field(kCust).IsNull());
  // A NULL link reads as 0, the number that stands for no link.
  EXPECT_EQ(Field(kCust).AsInteger(), 0);
  Field(kCust).SetAsInteger(2);
  dataSet_.Post();
  Reopen();
  EXPECT_EQ(Field(kCust).AsString(), "2");
}

TEST_F(FieldsTest, GuidTextsAreCheckedAndAnEmptyTextIsNull) {
  dataSet_.Open();
  dataSet_.Append();
  EXPECT_THROW(Field(kKey).SetAsString("{not a guid}"), EConvertError);
  EXPECT_TRUE(Field(kKey).IsNull());
  Field(kKey).SetAsString("{00000000-0000-0000-0000-000000000001}");
  EXPECT_EQ(Field(kKey).AsString(), "{00000000-0000-0000-0000-000000000001}");
  Field(kKey).SetAsString("");
  EXPECT_TRUE(Field(kKey).IsNull());
  dataSet_.Cancel();
}

TEST_F(FieldsTest, LargeIntFieldsTakeVariantsAsSixtyFourBitNumbers) {
  dataSet_.Open();
  dataSet_.Append();
  // The first two values lie outside 32 bits, -5000000000 being below the smallest int32 of
  // -2147483648, so a conversion through a 32-bit integer would spoil them. The text is 2^40 in
  // decimal.
  const struct {
    TQlbValue Value;
    int64_t Stored;
  } cases[] = {
      {TQlbValue(std::string("1099511627776")), int64_t{1} << 40},
      {TQlbValue(int64_t{-5'000'000'000}), -5'000'000'000},
      {TQlbValue(int32_t{7}), 7},
  };
  for (const auto& c : cases) {
    Field(kBig).SetAsVariant(c.Value);
    EXPECT_EQ(Field(kBig).AsLargeInt(), c.Stored);
  }
  Field(kBig).SetAsVariant(TQlbValue::Null());
  EXPECT_TRUE(Field(kBig).IsNull());
  dataSet_.Cancel();
}

TEST_F(FieldsTest, WritingChecksTheStateTheRequiredAndTheReadOnlyFields) {
  dataSet_.Open();
  // Compares the whole message. The handler catches only EDatabaseError, so an exception of
  // another family fails the test by leaving it.
  auto expectMessage = [](const std::function<void()>& write, const std::string& message) {
    try {
      write();
      ADD_FAILURE() << "no error for " << message;
    } catch (const EDatabaseError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  };
  // Must come before Append: the dataset is still browsing, and the state is what the write is
  // refused for.
  expectMessage([&] { Field(kName).SetAsString("x"); }, "Kinds: Dataset not in edit or insert mode");
  dataSet_.Append();
  expectMessage([&] { Field(kId).SetAsInteger(5); }, "Kinds: Field 'Id' cannot be modified");
  // Id is both read-only and required. For Clear the required check wins, so the message differs
  // from the one for writing a number.
  expectMessage([&] { Field(kId).Clear(); }, "Kinds: Field 'Id' must have a value");
  // A field's own validation runs before the value is written.
  Field(kCount).OnValidate = [](TField& field) { DatabaseErrorFmt("%s refused", {field.FieldName()}); };
  expectMessage([&] { Field(kCount).SetAsInteger(3); }, "Count refused");
  EXPECT_TRUE(Field(kCount).IsNull());
  Field(kCount).OnValidate = nullptr;
  int32_t changes = 0;
  Field(kCount).OnChange = [&](TField&) { ++changes; };
  Field(kCount).SetAsInteger(3);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(dataSet_.Modified());
  dataSet_.Cancel();
}

TEST_F(FieldsTest, CalculatedFieldsLiveBesideTheEngineRecord) {
  dataSet_.TableName = "Customers";
  // Fields added before Open are the ones the dataset works with, so this one has just Name and
  // Label. They are looked up by name, as Label has no engine column.
  auto name = std::make_unique<TStringField>(nullptr);
  name->SetFieldName("Name");
  name->SetSize(20);
  dataSet_.Fields().Add(std::move(name));
  auto label = std::make_unique<TStringField>(nullptr);
  label->SetFieldName("Label");
  label->SetSize(30);
  label->SetFieldKind(fkCalculated);
  dataSet_.Fields().Add(std::move(label));
  std::vector<std::string> refusals;
  // Runs again for each record shown and after each change of a field, so the number of refusals
  // is not fixed. The test looks only at the first and makes sure there is one.
  dataSet_.OnCalcFields = [&](TDataSet& ds) {
    ds.FieldByName("Label")->SetAsString("<" + ds.FieldByName("Name")->AsString() + ">");
    // The engine record is not written while fields are calculated.
    try {
      // Label may be written at this point, but Name may not, even while the record is being
      // edited. If this write went through, Name would read as x below and not as Ann or Amy.
      ds.FieldByName("Name")->SetAsString("x");
    } catch (const EDatabaseError& error) {
      refusals.push_back(error.what());
    }
  };
  dataSet_.Open();
  dataSet_.First();
  EXPECT_EQ(dataSet_.FieldByName("Label")->AsString(), "<Zed>");
  dataSet_.Next();
  EXPECT_EQ(dataSet_.FieldByName("Label")->AsString(), "<Ann>");
  ASSERT_FALSE(refusals.empty());
  EXPECT_EQ(refusals[0], "Kinds: Dataset not in edit or insert mode");
  EXPECT_EQ(dataSet_.FieldByName("Name")->AsString(), "Ann");

  // Edited values are calculated again; the label is not the engine's.
  dataSet_.Edit();
  dataSet_.FieldByName("Name")->SetAsString("Amy");
  EXPECT_EQ(dataSet_.FieldByName("Label")->AsString(), "<Amy>");
  // In edit state the calculated field takes a value directly, and it stays until the next
  // calculation.
  dataSet_.FieldByName("Label")->SetAsString("mine");
  EXPECT_EQ(dataSet_.FieldByName("Label")->AsString(), "mine");
  dataSet_.FieldByName("Label")->Clear();
  EXPECT_TRUE(dataSet_.FieldByName("Label")->IsNull());
  dataSet_.Post();
  // Post brings on another calculation, so the cleared Label is filled again from Name.
  EXPECT_EQ(dataSet_.FieldByName("Label")->AsString(), "<Amy>");
}

// ---------------------------------------------------------------------------
// Editing

TEST_F(FieldsTest, AppendRecordKeepsTheAutoIncrementTheEngineAssigned) {
  dataSet_.Open();
  // The values go to the fields in order, here Name and Count; the fields after them stay unset.
  dataSet_.AppendRecord({TQlbValue("first"), TQlbValue(int32_t{5})});
  dataSet_.AppendRecord({TQlbValue("second")});
  dataSet_.First();
  const int32_t first = Field(kId).AsInteger();
  dataSet_.Next();
  const int32_t second = Field(kId).AsInteger();
  EXPECT_EQ(Field(kName).AsString(), "second");
  // Compared with the first number and not with a constant, so the test does not fix where the
  // engine starts to count.
  EXPECT_EQ(second, first + 1);

  // An added record whose buffer holds another number in the column.
  std::vector<uint8_t> buffer(static_cast<size_t>(dataSet_.RecordSize()));
  // Starts from a copy of the second record, so all columns are valid before Id and Name are
  // overwritten.
  std::memcpy(buffer.data(), dataSet_.ActiveBytes(), buffer.size());
  const TQlbColumnInfo id = Column(kId);
  WriteColumnInteger(buffer.data(), id.RecordOffset, id.Size, 999, false, dataSet_.TableLevel(),
                     (id.Flags & kColumnFlagNullByte) != 0);
  WriteColumnString(buffer.data(), Column(kName).RecordOffset, Column(kName).Size, "third", false,
                    dataSet_.TableLevel(), true);
  dataSet_.AddRecord(buffer.data());
  EXPECT_EQ(dataSet_.Navigation(), TQlbDataSet::nsPositioned);
  // The record was added without the editing methods, so the dataset is told to read again before
  // it moves to the end.
  dataSet_.Refresh();
  dataSet_.Last();
  EXPECT_EQ(Field(kName).AsString(), "third");
  // The 999 in the buffer is ignored: the engine carries on with its own count.
  EXPECT_EQ(Field(kId).AsInteger(), second + 1);
  EXPECT_EQ(dataSet_.RecordCount(), 3);
}

TEST_F(FieldsTest, EditingOperationsRunTheirEventsInOrder) {
  dataSet_.Open();
  std::vector<std::string> events;
  // The returned handler copies the pointer to the name, which is a literal, but refers to the
  // local events list. Closing is not logged on purpose of this lifetime: TearDown closes the
  // dataset after the test body has ended, when that list is gone.
  auto log = [&](const char* name) { return [&events, name](TDataSet&) { events.push_back(name); }; };
  dataSet_.BeforeInsert = log("BeforeInsert");
  dataSet_.AfterInsert = log("AfterInsert");
  dataSet_.OnNewRecord = log("OnNewRecord");
  dataSet_.BeforeEdit = log("BeforeEdit");
  dataSet_.AfterEdit = log("AfterEdit");
  dataSet_.BeforePost = log("BeforePost");
  dataSet_.AfterPost = log("AfterPost");
  dataSet_.BeforeCancel = log("BeforeCancel");
  dataSet_.AfterCancel = log("AfterCancel");
  dataSet_.BeforeDelete = log("BeforeDelete");
  dataSet_.AfterDelete = log("AfterDelete");
  dataSet_.BeforeScroll = log("BeforeScroll");
  dataSet_.AfterScroll = log("AfterScroll");
  using TSteps = std::vector<std::string>;
  // The steps build on each other and must run in this order: the record made by the first one is
  // edited, survives both cancels and is deleted by the last one.
  const struct {
    const char* Name;
    std::function<void()> Run;
    TSteps Events;
    TDataSetState State;
    const char* Shown;
  } steps[] = {
      {"insert",
       [&] {
         dataSet_.Insert();
         Field(kName).SetAsString("one");
       },
       {"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll"},
       dsInsert,
       "one"},
      {"post insert", [&] { dataSet_.Post(); }, {"BeforePost", "AfterPost"}, dsBrowse, "one"},
      {"edit",
       [&] {
         dataSet_.Edit();
         Field(kName).SetAsString("two");
       },
       {"BeforeEdit", "AfterEdit"},
       dsEdit,
       "two"},
      {"post edit", [&] { dataSet_.Post(); }, {"BeforePost", "AfterPost"}, dsBrowse, "two"},
      {"edit and cancel",
       [&] {
         dataSet_.Edit();
         Field(kName).SetAsString("three");
         dataSet_.Cancel();
       },
       {"BeforeEdit", "AfterEdit", "BeforeCancel", "AfterCancel"},
       dsBrowse,
       "two"},
      {"insert and cancel",
       [&] {
         // Cancelling an insert also moves back to the record shown before, so scroll events
         // appear inside the cancel. Cancelling an edit stays on its record and has none.
         dataSet_.Insert();
         dataSet_.Cancel();
       },
       {"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll", "BeforeCancel", "BeforeScroll",
        "AfterCancel", "AfterScroll"},
       dsBrowse,
       "two"},
      {"delete",
       [&] { dataSet_.Delete(); },
       {"BeforeDelete", "BeforeScroll", "AfterDelete", "AfterScroll"},
       dsBrowse,
       nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Name);
    // Emptied before each step, so that a step answers only for its own events.
    events.clear();
    step.Run();
    EXPECT_EQ(events, step.Events);
    EXPECT_EQ(dataSet_.State(), step.State);
    if (step.Shown != nullptr) {
      EXPECT_EQ(Field(kName).AsString(), step.Shown);
      if (step.State == dsBrowse) {
        // Checked only while browsing, when no insert is pending. The count is still 1 after the
        // cancelled insert.
        EXPECT_EQ(dataSet_.RecordCount(), 1);
      }
    }
  }
  // Deleting the only record leaves nothing to fetch either way.
  EXPECT_EQ(dataSet_.RecordCount(), 0);
  EXPECT_TRUE(dataSet_.Eof());
  EXPECT_TRUE(dataSet_.Bof());
  // Moving on in an empty dataset is no error, and the field read after it gives NULL.
  dataSet_.Next();
  EXPECT_TRUE(dataSet_.Eof());
  EXPECT_TRUE(Field(kName).IsNull());
}

TEST_F(FieldsTest, AFailedPostKeepsTheInsertAndItsValues) {
  dataSet_.TableName = "Customers";
  dataSet_.Open();
  dataSet_.Append();
  dataSet_.FieldByName("Name")->SetAsString("Ann");
  // Ann is already in Customers, and the unique index refuses a second one.
  EXPECT_THROW(dataSet_.Post(), EQuillbaseError);
  EXPECT_EQ(dataSet_.State(), dsInsert);
  EXPECT_EQ(dataSet_.FieldByName("Name")->AsString(), "Ann");
  // The same insert goes on: only the name is replaced, with no new Append.
  dataSet_.FieldByName("Name")->SetAsString("Cid");
  dataSet_.Post();
  // The three records of the set-up and Cid; the failed attempt has left nothing behind.
  EXPECT_EQ(dataSet_.RecordCount(), 4);
  EXPECT_EQ(dataSet_.FieldByName("Name")->AsString(), "Cid");

  // An edit that fails the same way stays an edit.
  dataSet_.First();
  dataSet_.Edit();
  dataSet_.FieldByName("Name")->SetAsString("Bob");
  EXPECT_THROW(dataSet_.Post(), EQuillbaseError);
  EXPECT_EQ(dataSet_.State(), dsEdit);
  dataSet_.Cancel();
  // Cancel drops the refused Bob and shows the value from the table again.
  EXPECT_EQ(dataSet_.FieldByName("Name")->AsString(), "Zed");
}

TEST_F(FieldsTest, ARecordDeletedElsewhereIsNeitherEditedNorDeleted) {
  dataSet_.TableName = "Customers";
  dataSet_.Open();
  dataSet_.First();
  const TQlbResult relation = QlbEng::GetCursorRelation(dataSet_.CursorHandle());
  // A second cursor on the same relation deletes the record the dataset stands on. The dataset is
  // not told and still shows it, so Edit and Delete have to find out for themselves. The result is
  // checked right below because a failed open also comes back as a number.
  const auto other = static_cast<TQlbHandle>(QlbEng::OpenCursor(static_cast<TQlbHandle>(relation), "Other"));
  ASSERT_GT(other, 0);
  ASSERT_EQ(QlbEng::GotoRecordId(other, 1), 1);
  ASSERT_EQ(QlbEng::DeleteRecord(other), 0);
  ASSERT_EQ(QlbEng::CloseCursor(other), 0);
  const std::function<void()> operations[] = {[&] { dataSet_.Edit(); }, [&] { dataSet_.Delete(); }};
  for (const auto& operation : operations) {
    try {
      operation();
      ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& error) {
      EXPECT_EQ(std::string(error.what()), "Kinds: This record has been deleted");
    }
    // The refused operation leaves the dataset browsing, which also lets the second one start from
    // the same state as the first.
    EXPECT_EQ(dataSet_.State(), dsBrowse);
  }
}

}  // namespace data_set_fields_test
}  // namespace qlb::data
