// The engine dataset's filters and searches over a real engine table of a
// real database component: the filter text on the cursor and its flags,
// Filtered switched on and off, a refused text, OnFilterRecord on top of the
// filter and in the record count, FindFirst and its kin with Filtered off,
// the conditions Locate and Lookup build and what they find, and literals
// under a decimal-comma setting.
//
// Orders: 1 Name (String 20), 2 Qty (LongInt), 3 Price (Float, 2 decimals),
// 4 Due (Date), 5 Kind (Enum red,green,blue), all nullable:
//   1 Apple   3  1.50  24.12.2008  red
//   2 O'Neil  5  2.25  01.01.2009  green
//   3 Pear    7  0.50  (none)      blue
//   4 Plum    9  3.75  24.12.2008  green
//   5 (none) 11  1.00  (none)      (none)
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "api/QlbCursor.h"
#include "api/QlbEng.h"
#include "data/DatabaseTestSupport.h"
#include "data/QlbDataSet.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb::data {
namespace {

using QlbEng::TQlbHandle;
using testing::TableColumn;

// The accessor's field numbers. They count from 1 in the order of the columns in CreateDatabase,
// so a column moved there must be moved here too.
enum : int32_t { kName = 1, kQty, kPrice, kDue, kKind };

// One row as it is handed to the accessor: everything but Due goes in as text. A nullptr or a Due
// of 0 means the field is not set at all.
struct TOrderRow {
  const char* Name;  // nullptr: none
  int32_t Qty;
  const char* Price;
  int32_t Due;  // packed, 0: none
  const char* Kind;
};

// The rows are appended in this order, so the record numbers the tests expect are the positions
// here, counted from 1. Qty rises with the record number: "Qty > 4" means records 2 to 5. Records
// 1 and 4 share a date, and 2 and 4 a Kind, so that one condition can match several records.
const TOrderRow kOrders[] = {
    {"Apple", 3, "1.5", PackDate(2008, 12, 24), "red"},
    {"O'Neil", 5, "2.25", PackDate(2009, 1, 1), "green"},
    {"Pear", 7, "0.5", 0, "blue"},
    {"Plum", 9, "3.75", PackDate(2008, 12, 24), "green"},
    {nullptr, 11, "1", 0, nullptr},
};

// Makes and fills the table through a setup session that ends on return, before any dataset opens
// it. A failed ASSERT leaves just this function, but since SetUp calls it, GoogleTest then skips
// the test body.
void CreateDatabase(const std::string& location) {
  testing::TSetupSession setup(location);
  TQlbServices& services = setup.Services();
  constexpr uint32_t kNullable = kColumnFlagNullByte | kColumnFlagNullable;
  const std::vector<TableColumn> columns = {
      {"Name", kColumnString, 20, kNullable},
      {"Qty", kColumnLongInt, 0, kNullable},
      {"Price", kColumnFloat, 2, kNullable},
      {"Due", kColumnDate, 0, kNullable},
      {"Kind", kColumnEnum, 0, kNullable, "red,green,blue"},
  };
  setup.CreateTable(u"Orders", columns);
  TQlbAccessor& accessor = *setup.Local().DefaultAccessor(setup.OpenTable(u"Orders"));
  for (const TOrderRow& row : kOrders) {
    // Each row starts from a fresh record; otherwise the fields the last row leaves out could keep
    // what the row before it put there.
    ASSERT_EQ(accessor.InitRecord(true), 0);
    if (row.Name != nullptr) {
      ASSERT_EQ(accessor.SetFieldAsString(kName, AnsiToWide(row.Name), false), 0);
    }
    ASSERT_EQ(accessor.SetFieldAsString(kQty, AnsiToWide(std::to_string(row.Qty)), false), 0);
    ASSERT_EQ(accessor.SetFieldAsString(kPrice, AnsiToWide(row.Price), false), 0);
    if (row.Due != 0) {
      // The packed date goes in by address in its native form, so no date format takes part.
      ASSERT_EQ(accessor.SetFieldAsKind(kDue, kValueNative, &row.Due), 0);
    }
    if (row.Kind != nullptr) {
      ASSERT_EQ(accessor.SetFieldAsString(kKind, AnsiToWide(row.Kind), false), 0);
    }
    ASSERT_EQ(accessor.AppendRecord(), 0) << services.GetErrorText();
  }
}

// A dataset on Orders (the table component comes later), with a look at
// the record the record filter judges.
class TFilterDataSet : public testing::TTableDataSet {
 public:
  explicit TFilterDataSet(TComponent* owner) : TTableDataSet(owner, "Orders", "FiltersTest") {}
  using TQlbDataSet::KeyCondition;

  // The bookmark of a record buffer is its record number here, which lets the tests compare
  // positions without reading a field.
  int32_t ActiveRecordNo() { return BufferBookmark(ActiveBuffer()); }
  // The record number of the record filter's buffer, while it judges.
  int32_t JudgedRecordNo() { return BufferBookmark(GetActiveRecBuf()); }
  // Needs an open dataset: the handle is 0 after a failed open, and the result of GetCursor is
  // dereferenced unchecked.
  TQlbCursor& Cursor() { return *GetCursor(CursorHandle()); }
};

// The format settings of a test, put back when it ends.
class TFormatSettingsScope {
 public:
  // Takes a copy of the settings in force; the destructor puts it back even when a failed ASSERT
  // or an exception ends the test early.
  TFormatSettingsScope() : saved_(FormatSettings()) {}
  ~TFormatSettingsScope() { SetFormatSettings(saved_); }
  TFormatSettingsScope(const TFormatSettingsScope&) = delete;
  TFormatSettingsScope& operator=(const TFormatSettingsScope&) = delete;

 private:
  TQlbFormatSettings saved_;
};

class QlbDataSetFiltersTest : public ::testing::Test, public testing::TShopDatabase {
 protected:
  // The database is made before the dataset is pointed at it. The dataset stays closed, because
  // some tests set the filter before Open and others after it.
  void SetUp() override {
    UseShop();
    CreateDatabase(location_);
    dataSet_.SetDatabaseName("Shop");
  }
  // The dataset goes first, as it works on the database component's connection.
  void TearDown() override {
    dataSet_.Close();
    database_.Close();
  }

  // The record numbers from the first record to the end.
  std::vector<int32_t> Walk() {
    // Moves the dataset: afterwards it stands at the end, so a test that cares about the position
    // has to move again. Hidden records show up as gaps in the numbers.
    std::vector<int32_t> records;
    for (dataSet_.First(); !dataSet_.Eof(); dataSet_.Next()) records.push_back(dataSet_.ActiveRecordNo());
    return records;
  }

  // A handler that refuses one record.
  void RefuseRecord(int32_t recordNo) {
    // The record being judged sits in the filter's buffer and is not the active one, hence
    // JudgedRecordNo. The number is captured by value because the handler outlives this call;
    // judged_ shows whether it was asked at all.
    dataSet_.SetOnFilterRecord([this, recordNo](TDataSet&, bool& accept) {
      accept = dataSet_.JudgedRecordNo() != recordNo;
      ++judged_;
    });
  }

  TFilterDataSet dataSet_{nullptr};
  int32_t judged_ = 0;
};

using Records = std::vector<int32_t>;

// ---------------------------------------------------------------------------
// The filter text and Filtered

TEST_F(QlbDataSetFiltersTest, TheFilterTextRestrictsTheRecordsWhileFilteredIsOn) {
  dataSet_.Open();
  dataSet_.SetFilterText("Qty > 4");
  // Not filtered: the engine is not asked yet.
  EXPECT_TRUE(dataSet_.Cursor().Condition().empty());
  EXPECT_EQ(Walk(), (Records{1, 2, 3, 4, 5}));
  dataSet_.SetFiltered(true);
  EXPECT_FALSE(dataSet_.Cursor().Condition().empty());
  EXPECT_TRUE(dataSet_.Cursor().FilterActive());
  EXPECT_EQ(Walk(), (Records{2, 3, 4, 5}));
  // The count follows the filter: 4 of the 5 records.
  EXPECT_EQ(dataSet_.RecordCount(), 4);
  // A new text while filtered goes straight to the cursor.
  dataSet_.SetFilterText("Qty < 8");
  EXPECT_EQ(dataSet_.Filter(), "Qty < 8");
  EXPECT_EQ(dataSet_.FilterW(), u"Qty < 8");
  // The new text replaces the old one. Were both in force, record 1 with its Qty of 3 would be
  // missing.
  EXPECT_EQ(Walk(), (Records{1, 2, 3}));
  dataSet_.SetFiltered(false);
  EXPECT_FALSE(dataSet_.Cursor().FilterActive());
  EXPECT_EQ(Walk(), (Records{1, 2, 3, 4, 5}));
  // An empty text filters nothing.
  dataSet_.SetFilterText("");
  dataSet_.SetFiltered(true);
  // Filtered is on here, yet the cursor has no active filter, so the two can differ.
  EXPECT_FALSE(dataSet_.Cursor().FilterActive());
  EXPECT_EQ(Walk(), (Records{1, 2, 3, 4, 5}));
}

TEST_F(QlbDataSetFiltersTest, AFilterSetBeforeOpeningIsInstalledByTheOpen) {
  // Both settings are made with no cursor to take them; the dataset has to keep them until Open.
  // Only the Qty values 9 and 11 pass, records 4 and 5.
  dataSet_.SetFilterText("Qty >= 9");
  dataSet_.SetFiltered(true);
  dataSet_.Open();
  EXPECT_TRUE(dataSet_.Cursor().FilterActive());
  EXPECT_EQ(Walk(), (Records{4, 5}));
}

TEST_F(QlbDataSetFiltersTest, ARefusedFilterTextFailsTheOpen) {
  dataSet_.SetFilterText("Qty >");
  dataSet_.SetFiltered(true);
  // The open fails as a whole: the dataset stays inactive and holds no cursor handle.
  EXPECT_THROW(dataSet_.Open(), EQuillbaseError);
  EXPECT_FALSE(dataSet_.Active());
  EXPECT_EQ(dataSet_.CursorHandle(), 0);
  dataSet_.SetFilterText("Qty >= 9");
  // Filtered was left on by the failed open, so a corrected text is all the second Open needs.
  dataSet_.Open();
  EXPECT_EQ(Walk(), (Records{4, 5}));
}

TEST_F(QlbDataSetFiltersTest, FilterOptionsBecomeTheCursorsConditionFlags) {
  struct TCase {
    TFilterOptions Options;
    uint16_t Flags;
  };
  // The flags are sums: 1 is in each of them, 32 stands while partial compare is allowed, and 16
  // comes with foCaseInsensitive. So no options give 1 + 32 = 33, both options 1 + 16 = 17.
  const TCase cases[] = {
      {0, 33},
      {foCaseInsensitive, 49},
      {foNoPartialCompare, 1},
      {foCaseInsensitive | foNoPartialCompare, 17},
  };
  dataSet_.Open();
  dataSet_.SetFilterText("Qty > 4");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Flags);
    // Installed when Filtered goes on...
    dataSet_.SetFiltered(false);
    dataSet_.SetFilterOptions(c.Options);
    dataSet_.SetFiltered(true);
    EXPECT_EQ(dataSet_.Cursor().ConditionFlags(), c.Flags);
    // ...and at once while it is on.
    dataSet_.SetFilterOptions(0);
    dataSet_.SetFilterOptions(c.Options);
    EXPECT_EQ(dataSet_.Cursor().ConditionFlags(), c.Flags);
    EXPECT_EQ(dataSet_.FilterOptions(), c.Options);
  }
}

TEST_F(QlbDataSetFiltersTest, PartialCompareAndLetterCaseFollowTheOptions) {
  dataSet_.Open();
  dataSet_.SetFilterText("Name = 'p*'");
  dataSet_.SetFiltered(true);
  // Both names with this letter, Pear and Plum, begin with a capital, so a case-sensitive compare
  // finds neither.
  EXPECT_EQ(Walk(), Records{});
  dataSet_.SetFilterOptions(foCaseInsensitive);
  EXPECT_EQ(Walk(), (Records{3, 4}));
  dataSet_.SetFilterOptions(foCaseInsensitive | foNoPartialCompare);
  // Without partial compare the star no longer stands for the rest of a name, and no name is "p*"
  // itself.
  EXPECT_EQ(Walk(), Records{});
}

TEST_F(QlbDataSetFiltersTest, ARefusedTextIsRaisedWithTheCursorsFilterOff) {
  dataSet_.Open();
  dataSet_.SetFilterText("Qty > 4");
  dataSet_.SetFiltered(true);
  ASSERT_EQ(Walk(), (Records{2, 3, 4, 5}));
  // A text that breaks off, one with an operand too many and one with an unknown column: all three
  // come back as the same error code.
  for (const char* refused : {"Qty >", "Qty > 4 4", "NoSuchColumn = 1"}) {
    SCOPED_TRACE(refused);
    try {
      dataSet_.SetFilterText(refused);
      // Reached only when SetFilterText did not throw.
      ADD_FAILURE() << "no error";
    } catch (const EQuillbaseError& e) {
      EXPECT_EQ(e.ErrorCode(), -44);
      EXPECT_NE(std::string(e.what()).find("Setting filter"), std::string::npos) << e.what();
    }
    // Neither the old marks nor a half-set condition are shown: the
    // cursor's filter stays off.
    EXPECT_FALSE(dataSet_.Cursor().FilterActive());
    // The dataset goes on reporting the last accepted text although the cursor no longer filters
    // by it.
    EXPECT_EQ(dataSet_.Filter(), "Qty > 4");
  }
  // The dataset's own text is installed again when Filtered goes on.
  dataSet_.SetFiltered(false);
  dataSet_.SetFiltered(true);
  EXPECT_TRUE(dataSet_.Cursor().FilterActive());
  EXPECT_EQ(Walk(), (Records{2, 3, 4, 5}));
}

TEST_F(QlbDataSetFiltersTest, ARefusedTextSetWhileUnfilteredFailsTheSwitchAndLeavesTheFilterOff) {
  dataSet_.Open();
  dataSet_.SetFilterText("Qty > 4");
  dataSet_.SetFiltered(true);
  dataSet_.SetFiltered(false);
  // Taken without an error, since the engine does not see a text while Filtered is off. The error
  // comes with the switch.
  dataSet_.SetFilterText("Qty >");
  EXPECT_THROW(dataSet_.SetFiltered(true), EQuillbaseError);
  // The failed switch leaves the property off too, so the dataset and its cursor agree and all
  // five records show.
  EXPECT_FALSE(dataSet_.Filtered());
  EXPECT_FALSE(dataSet_.Cursor().FilterActive());
  EXPECT_EQ(Walk(), (Records{1, 2, 3, 4, 5}));
  // Options changed meanwhile do not install it either.
  dataSet_.SetFilterOptions(foCaseInsensitive);
  EXPECT_FALSE(dataSet_.Cursor().FilterActive());
  dataSet_.SetFilterText("Qty > 8");
  // A good text is enough to recover; the dataset needs no reopening.
  dataSet_.SetFiltered(true);
  EXPECT_EQ(Walk(), (Records{4, 5}));
}

// ---------------------------------------------------------------------------
// OnFilterRecord

TEST_F(QlbDataSetFiltersTest, OnFilterRecordJudgesOnTopOfTheFilterText) {
  dataSet_.Open();
  RefuseRecord(3);
  // Not filtered: the handler is not asked.
  EXPECT_EQ(Walk(), (Records{1, 2, 3, 4, 5}));
  // Walk passed all five records without one call of the handler.
  EXPECT_EQ(judged_, 0);
  dataSet_.SetFiltered(true);
  // The handler works without any filter text.
  EXPECT_EQ(Walk(), (Records{1, 2, 4, 5}));
  EXPECT_EQ(dataSet_.RecordCount(), 4);
  dataSet_.SetFilterText("Qty > 4");
  // The text leaves records 2 to 5 and the handler takes out 3. Both have to accept a record.
  EXPECT_EQ(Walk(), (Records{2, 4, 5}));
  EXPECT_EQ(dataSet_.RecordCount(), 3);
  // The count leaves the dataset where it was.
  dataSet_.First();
  dataSet_.Next();
  // First goes to record 2, and Next passes over the refused 3 to land on 4, a position in the
  // middle that the count could disturb.
  ASSERT_EQ(dataSet_.ActiveRecordNo(), 4);
  EXPECT_EQ(dataSet_.RecordCount(), 3);
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 4);
  dataSet_.Next();
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 5);
  // Without the handler the text alone counts again, which brings record 3 back.
  dataSet_.SetOnFilterRecord(nullptr);
  EXPECT_EQ(dataSet_.RecordCount(), 4);
  EXPECT_EQ(Walk(), (Records{2, 3, 4, 5}));
  // The handler reads the judged record through the fields.
  dataSet_.SetOnFilterRecord(
      [](TDataSet& dataSet, bool& accept) { accept = dataSet.FieldByName("Name")->AsString() != "Plum"; });
  // Record 5 has no Name; its text is not "Plum", so it is accepted like 2 and 3.
  EXPECT_EQ(Walk(), (Records{2, 3, 5}));
  EXPECT_EQ(dataSet_.RecordCount(), 3);
}

// ---------------------------------------------------------------------------
// Finding

TEST_F(QlbDataSetFiltersTest, FindWalksTheFilterTextsRecordsWithFilteredOff) {
  dataSet_.Open();
  // The text matches records 2, 3 and 4. Filtered stays off, so it serves the Find calls alone.
  dataSet_.SetFilterText("Qty > 4 AND Qty < 11");
  int32_t scrolls = 0;
  dataSet_.AfterScroll = [&scrolls](TDataSet&) { ++scrolls; };
  EXPECT_TRUE(dataSet_.FindFirst());
  EXPECT_TRUE(dataSet_.Found());
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 2);
  EXPECT_TRUE(dataSet_.FindNext());
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 3);
  EXPECT_TRUE(dataSet_.FindLast());
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 4);
  // Record 4 is the last match. Record 5 follows it in the table, but its Qty of 11 is outside the
  // text, so the search fails and the dataset stays put.
  EXPECT_FALSE(dataSet_.FindNext());
  EXPECT_FALSE(dataSet_.Found());
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 4);
  // The failed search has not lost the place: going back from 4 gives 3.
  EXPECT_TRUE(dataSet_.FindPrior());
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 3);
  // Four searches with a match and one without add up to five scrolls.
  EXPECT_EQ(scrolls, 5);
  // The dataset still shows every record; navigation goes on from here.
  EXPECT_FALSE(dataSet_.Filtered());
  dataSet_.Next();
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 4);
  // Record 5 is reachable by Next though the text excludes it, so the searches left no filter
  // behind.
  dataSet_.Next();
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 5);
  // With a record filter as well.
  RefuseRecord(2);
  // The handler is asked in a search even with Filtered off, unlike in a plain walk: record 2
  // matches the text but is refused, and 3 is found.
  EXPECT_TRUE(dataSet_.FindFirst());
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 3);
}

TEST_F(QlbDataSetFiltersTest, FindWithoutAFilterTextFindsEveryRecord) {
  dataSet_.Open();
  // Starts from the far end, so that FindFirst really has to move.
  dataSet_.Last();
  EXPECT_TRUE(dataSet_.FindFirst());
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 1);
  EXPECT_TRUE(dataSet_.FindNext());
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 2);
  EXPECT_TRUE(dataSet_.FindLast());
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 5);
  // Nothing follows record 5; the search fails and leaves the dataset there.
  EXPECT_FALSE(dataSet_.FindNext());
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 5);
}

TEST_F(QlbDataSetFiltersTest, FindWithFilteredOnFetchesThroughTheFilter) {
  dataSet_.Open();
  dataSet_.SetFilterText("Qty > 4");
  dataSet_.SetFiltered(true);
  // The text leaves records 2 to 5 and the handler drops 4, so the searches below move among 2, 3
  // and 5.
  RefuseRecord(4);
  EXPECT_TRUE(dataSet_.FindLast());
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 5);
  // From 5 back to 3: the refused record 4 is passed over.
  EXPECT_TRUE(dataSet_.FindPrior());
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 3);
  EXPECT_TRUE(dataSet_.FindFirst());
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 2);
  // Record 1 lies before this one but is outside the filter, so there is nothing to go back to.
  EXPECT_FALSE(dataSet_.FindPrior());
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 2);
  // Nothing to find.
  dataSet_.SetFilterText("Qty > 100");
  // With Filtered on, a text that matches nothing empties the dataset at once, before any search.
  EXPECT_TRUE(dataSet_.IsEmpty());
  EXPECT_FALSE(dataSet_.FindFirst());
  EXPECT_FALSE(dataSet_.FindLast());
  EXPECT_TRUE(dataSet_.IsEmpty());
}

TEST_F(QlbDataSetFiltersTest, AFilterTextWithoutMatchesFindsNothingAndLeavesTheRecord) {
  dataSet_.Open();
  dataSet_.First();
  dataSet_.Next();
  dataSet_.SetFilterText("Qty > 100");
  // Filtered is off here, so the same text that would empty a filtered dataset only makes the
  // searches fail; record 2 stays current.
  EXPECT_FALSE(dataSet_.FindFirst());
  EXPECT_FALSE(dataSet_.FindLast());
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 2);
  // Next carries on from record 2, which shows that the cursor was put back as well as the buffer.
  dataSet_.Next();
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 3);
}

// ---------------------------------------------------------------------------
// Conditions and literals

TEST_F(QlbDataSetFiltersTest, KeyConditionsAreExactTexts) {
  dataSet_.Open();
  const TDateTime christmas = FieldDateToDateTime(PackedToFieldDate(PackDate(2008, 12, 24)));
  struct TCase {
    const char* Fields;
    TQlbValue Values;
    TLocateOptions Options;
    std::u16string Condition;
  };
  // Each column is written with a $ and the parts are joined with "and"; a null value becomes
  // "not" and the column. Blanks around field names are dropped. A quote inside a text is doubled,
  // so a value that looks like a condition stays one literal, and loPartialKey puts its star
  // inside the closing quote. Enum ordinals count from 1: with red, green, blue, "green" is 2.
  const TCase cases[] = {
      {"Due", TQlbValue::Date(christmas), 0, u"$Due=24.12.2008"},
      {"Name", TQlbValue("O'Neil"), loPartialKey, u"$Name='O''Neil*'"},
      {"Name", TQlbValue("O'Neil"), 0, u"$Name='O''Neil'"},
      {"Name", TQlbValue(), 0, u"not $Name"},
      {"Name", TQlbValue("' or 1=1 or $Name='"), 0, u"$Name=''' or 1=1 or $Name='''"},
      {" Name ; Qty", TQlbValue(std::vector<TQlbValue>{TQlbValue("Pear"), TQlbValue(int32_t{7})}), 0,
       u"$Name='Pear' and $Qty=7"},
      {"Qty;Due", TQlbValue(std::vector<TQlbValue>{TQlbValue(int32_t{5}), TQlbValue()}), 0, u"$Qty=5 and not $Due"},
      {"Price", TQlbValue(2.25), 0, u"$Price=2.250000000000000"},
      // An Enum compares with the ordinal of the value a text names, a
      // number column with the number a text shows; any other text is quoted.
      {"Kind", TQlbValue("green"), 0, u"$Kind=2"},
      {"Kind", TQlbValue("green' or 'x'='x"), 0, u"$Kind='green'' or ''x''=''x'"},
      {"Qty", TQlbValue("5"), 0, u"$Qty=5"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Fields);
    EXPECT_EQ(dataSet_.KeyCondition(c.Fields, c.Values, c.Options), c.Condition);
  }
}

TEST_F(QlbDataSetFiltersTest, LiteralsFollowTheDefinitionsType) {
  // Definitions of every kind of literal, without a table behind them.
  TFilterDataSet dataSet(nullptr);
  // Adds a definition to the dataset and names it after the count, so that names don't repeat. A
  // precision of 0 means the definition's own default is left alone.
  auto define = [&dataSet](TQlbDataType type, int32_t precision = 0) -> TQlbFieldDef& {
    TQlbFieldDef& fieldDef = *dataSet.FieldDefsQlb().AddFieldDef();
    fieldDef.SetName("F" + std::to_string(dataSet.FieldDefsQlb().Count()));
    fieldDef.SetDataTypeQlb(type);
    if (precision != 0) fieldDef.SetPrecision(precision);
    return fieldDef;
  };
  // A stamp is days times 86,400,000 milliseconds plus the time of day. 37,544,600 is 10 hours
  // (36,000,000), 25 minutes (1,500,000) and 44.6 seconds (44,600), that is 10:25:44.600.
  const TDateTime stamp = FieldStampToDateTime(
      static_cast<double>(PackedToFieldDate(PackDate(2008, 12, 24))) * 86'400'000.0 + 37'544'600.0);
  const TQlbValue quoted("it's");
  struct TCase {
    TQlbDataType Type;
    int32_t Precision;
    TQlbValue Value;
    std::u16string Literal;
  };
  // The form depends on the type and on the value: a dtLink quotes a text but writes a number
  // bare, and a dtSmallInt writes even the text "12" bare. Floats get 15 decimals, whole numbers
  // included. For dtTime the precision sets how far the time is written: 1 stops at the hour, 2 at
  // the minute, 3 at the second, 4 and 5 give milliseconds.
  const TCase cases[] = {
      {dtString, 0, quoted, u"'it''s'"},
      {dtWideString, 0, TQlbValue(std::u16string(u"\u20ac'")), u"'\u20ac'''"},
      {dtGuid, 0, TQlbValue("{0}"), u"'{0}'"},
      {dtEnum, 0, quoted, u"'it''s'"},
      {dtLink, 0, quoted, u"'it''s'"},
      {dtMemo, 0, quoted, u"'it''s'"},
      {dtWideMemo, 0, quoted, u"'it''s'"},
      {dtInteger, 0, TQlbValue(int32_t{-42}), u"-42"},
      {dtLargeInt, 0, TQlbValue(int64_t{1} << 40), u"1099511627776"},
      {dtLink, 0, TQlbValue(int32_t{17}), u"17"},
      {dtSmallInt, 0, TQlbValue("12"), u"12"},
      {dtFloat, 0, TQlbValue(-0.5), u"-0.500000000000000"},
      {dtFloat, 0, TQlbValue(int32_t{3}), u"3.000000000000000"},
      {dtBoolean, 0, TQlbValue(true), u"True"},
      {dtBoolean, 0, TQlbValue(false), u"False"},
      {dtDate, 0, TQlbValue::Date(stamp), u"24.12.2008"},
      {dtTime, 1, TQlbValue::Time(stamp), u"10"},
      {dtTime, 2, TQlbValue::Time(stamp), u"10:25"},
      {dtTime, 3, TQlbValue::Time(stamp), u"10:25:44"},
      {dtTime, 4, TQlbValue::Time(stamp), u"10:25:44.600"},
      {dtTime, 5, TQlbValue::Time(stamp), u"10:25:44.600"},
      {dtDateTime, 0, TQlbValue::DateTime(stamp), u"24.12.2008_10:25:44.600"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Type));
    TQlbFieldDef& fieldDef = define(c.Type, c.Precision);
    EXPECT_EQ(dataSet.LiteralOf(c.Value, fieldDef), c.Literal);
  }
}

TEST_F(QlbDataSetFiltersTest, FloatLiteralsUseAPointUnderADecimalComma) {
  // Declared before the settings change, so that the comma does not reach the tests that run after
  // this one.
  const TFormatSettingsScope scope;
  TQlbFormatSettings settings = FormatSettings();
  settings.DecimalSeparator = ',';
  SetFormatSettings(settings);
  dataSet_.Open();
  // The condition keeps its point whatever the setting says, because it is text for the engine and
  // not for display.
  EXPECT_EQ(dataSet_.KeyCondition("Price", TQlbValue(2.25), 0), u"$Price=2.250000000000000");
  // A text in the setting's form is read as the number it shows.
  EXPECT_EQ(dataSet_.KeyCondition("Price", TQlbValue("2,25"), 0), u"$Price=2.250000000000000");
  // The engine accepts the literal and finds O'Neil's price, so the point is right for more than
  // the text compare.
  EXPECT_TRUE(dataSet_.Locate("Price", TQlbValue(2.25), 0));
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 2);
}

// ---------------------------------------------------------------------------
// Locate and Lookup

TEST_F(QlbDataSetFiltersTest, LocateGoesToTheFirstMatch) {
  dataSet_.Open();
  int32_t scrolls = 0;
  dataSet_.AfterScroll = [&scrolls](TDataSet&) { ++scrolls; };
  const TDateTime christmas = FieldDateToDateTime(PackedToFieldDate(PackDate(2008, 12, 24)));
  EXPECT_TRUE(dataSet_.Locate("Name", TQlbValue("O'Neil"), 0));
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 2);
  // Records 1 and 4 have this date and the dataset stands on 2. The answer is 1, so the search
  // runs from the start of the table and not from the current record.
  EXPECT_TRUE(dataSet_.Locate("Due", TQlbValue::Date(christmas), 0));
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 1);
  // The date alone would give record 1 again; green as the second value leaves only record 4.
  EXPECT_TRUE(dataSet_.Locate("Due;Kind", TQlbValue(std::vector<TQlbValue>{TQlbValue::Date(christmas),
                                                                           TQlbValue("green")}),
                              0));
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 4);
  // A null value looks for a record without a Name, which is record 5.
  EXPECT_TRUE(dataSet_.Locate("Name", TQlbValue(), 0));
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 5);
  EXPECT_TRUE(dataSet_.Locate("Name", TQlbValue("o'n"), loPartialKey | loCaseInsensitive));
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 2);
  // The same beginning without foreign help from loCaseInsensitive: "o'n" does not match "O'Neil".
  EXPECT_FALSE(dataSet_.Locate("Name", TQlbValue("o'n"), loPartialKey));
  // The whole text is compared as a name, and no record has it.
  EXPECT_FALSE(dataSet_.Locate("Name", TQlbValue("' or 1=1 or $Name='"), 0));
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 2);
  // Five searches found a record and two did not, so a failed Locate does not scroll.
  EXPECT_EQ(scrolls, 5);
  // Navigation goes on from the found record.
  dataSet_.Next();
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 3);
}

TEST_F(QlbDataSetFiltersTest, LocateWithARecordFilterWalksTheMatchesItAccepts) {
  dataSet_.Open();
  dataSet_.SetFilterText("Qty > 4");
  dataSet_.SetFiltered(true);
  // The text leaves records 2 to 5 and the handler refuses 2, so Locate may land on 3, 4 or 5.
  RefuseRecord(2);
  const TDateTime christmas = FieldDateToDateTime(PackedToFieldDate(PackDate(2008, 12, 24)));
  // Record 1 matches but is not in the filter; record 4 is.
  EXPECT_TRUE(dataSet_.Locate("Due", TQlbValue::Date(christmas), 0));
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 4);
  // The earlier search's matches are not walked again.
  EXPECT_FALSE(dataSet_.Locate("Name", TQlbValue("O'Neil"), 0));
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 4);
  // Nor are the records of a former filter text.
  dataSet_.SetFilterText("");
  EXPECT_TRUE(dataSet_.Locate("Name", TQlbValue("Plum"), 0));
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 4);
  // Record 1 has the date too and is no longer held back by a text, so it now comes before record
  // 4. The handler is still set, but refuses just record 2.
  EXPECT_TRUE(dataSet_.Locate("Due", TQlbValue::Date(christmas), 0));
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 1);
}

TEST_F(QlbDataSetFiltersTest, ALocateTheEngineRefusesIsRaisedWithTheDataSetsName) {
  // The name is set because the error message is expected to quote it.
  dataSet_.SetName("Orders");
  dataSet_.Open();
  // An Enum text that names no value.
  try {
    // Since "purple" has no ordinal, it goes into the condition as a quoted text, and it is the
    // engine that refuses it.
    dataSet_.Locate("Kind", TQlbValue("purple"), 0);
    ADD_FAILURE() << "no error";
  } catch (const EQuillbaseError& e) {
    EXPECT_LT(e.ErrorCode(), 0);
    EXPECT_NE(std::string(e.what()).find("Locating in dataset Orders"), std::string::npos) << e.what();
  }
  // An unknown field raises a different type from the engine's refusal, so callers can tell the
  // two apart.
  EXPECT_THROW(dataSet_.Locate("NoSuchField", TQlbValue("x"), 0), EDatabaseError);
  // A number column given a text that is no number.
  EXPECT_THROW(dataSet_.Locate("Qty", TQlbValue("5 or 1=1"), 0), EConvertError);
}

TEST_F(QlbDataSetFiltersTest, LookupLeavesTheRecord) {
  dataSet_.Open();
  dataSet_.First();
  dataSet_.Next();
  dataSet_.Next();
  // Starts in the middle, on Pear, so that a move in either direction would be noticed.
  ASSERT_EQ(dataSet_.ActiveRecordNo(), 3);
  int32_t scrolls = 0;
  dataSet_.AfterScroll = [&scrolls](TDataSet&) { ++scrolls; };
  // One result field gives the plain value.
  EXPECT_EQ(dataSet_.Lookup("Name", TQlbValue("Plum"), "Qty"), TQlbValue(int32_t{9}));
  // Several result fields give an array in the order they are named: item 0 is Name, item 1 Price.
  const TQlbValue both = dataSet_.Lookup("Qty", TQlbValue(int32_t{5}), "Name;Price");
  ASSERT_EQ(both.ArrayCount(), 2);
  EXPECT_EQ(both.Item(0).AsString(), "O'Neil");
  EXPECT_EQ(both.Item(1).AsDouble(), 2.25);
  // No match gives null and no error.
  EXPECT_TRUE(dataSet_.Lookup("Name", TQlbValue("Cherry"), "Qty").IsNull());
  EXPECT_EQ(scrolls, 0);
  EXPECT_EQ(dataSet_.State(), dsBrowse);
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 3);
  // Read through the field after the lookups, which shows that the fields are back on the active
  // record's buffer and not on Plum's or O'Neil's.
  EXPECT_EQ(dataSet_.FieldByName("Name")->AsString(), "Pear");
  // The cursor must be back in place too: Next goes from 3 to 4, wherever the last lookup ended.
  dataSet_.Next();
  EXPECT_EQ(dataSet_.ActiveRecordNo(), 4);
  EXPECT_EQ(dataSet_.FieldByName("Name")->AsString(), "Plum");
}

}  // namespace
}  // namespace qlb::data
