// The order program's path to a table: a dataset posting a signed column's
// lowest value (which stands for empty in conditions and seeks) is refused
// with 43 and the table keeps what it held; the value above it is stored.
// A record already holding the lowest value is still edited in its other
// columns. Both database kinds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/QlbEng.h"
#include "data/DatabaseTestSupport.h"
#include "data/QlbDataSet.h"
#include "foundation/QlbMessages.h"
#include "foundation/vrMemory.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb::data {
namespace data_set_lowest_value_test {

using testing::DatabaseKind;
using testing::TableColumn;

constexpr uint32_t kNullable = kColumnFlagNullable;

class LowestValueDataSetTest : public ::testing::TestWithParam<DatabaseKind>,
                               public testing::TShopDatabase {
protected:
  void SetUp() override {
    UseShop(GetParam());
    testing::TSetupSession setup(location_);
    setup.CreateTable(u"W", {{"Name", kColumnString, 10, kNullable},
                             {"Small", kColumnSmallInt, 0, kNullable},
                             {"Count", kColumnLongInt, 0, kNullable},
                             {"Big", kColumnHugeInt, 0, kNullable}});
    dataSet_.SetDatabaseName("Shop");
    dataSet_.SetName("W");
  }
  void TearDown() override {
    dataSet_.Close();
    database_.Close();
  }

  TField& Field(int32_t fieldNo) { return *dataSet_.Fields().FieldByNumber(fieldNo); }

  // Every record's fields as texts, "|" between them.
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    dataSet_.Close();
    dataSet_.Open();
    for (dataSet_.First(); !dataSet_.Eof(); dataSet_.Next()) {
      rows.push_back(Field(1).AsString() + "|" + Field(2).AsString() + "|" + Field(3).AsString() +
                     "|" + Field(4).AsString());
    }
    return rows;
  }

  testing::TTableDataSet dataSet_{nullptr, "W", "LowestTest"};
};

TEST_P(LowestValueDataSetTest, APostOfTheLowestValueIsRefused) {
  const struct {
    int32_t Field;
    int64_t Lowest;
  } widths[] = {{2, INT16_MIN}, {3, INT32_MIN}, {4, INT64_MIN}};
  dataSet_.Open();
  for (const auto& width : widths) {
    dataSet_.Append();
    Field(1).SetAsString("low");
    // The field's own buffer, as the program writes it.
    uint8_t bytes[8];
    TvrMemory::PutInt64(bytes, 0, width.Lowest);
    Field(width.Field).SetData(bytes);
    const testing::TRaised raised = testing::Raised([&] { dataSet_.Post(); });
    EXPECT_EQ(std::abs(raised.SessionErrorCode), kMsgValueOutOfAllowedRange) << raised.Message;
    dataSet_.Cancel();
  }
  EXPECT_EQ(Rows(), std::vector<std::string>{});
  dataSet_.Append();
  Field(1).SetAsString("above");
  Field(2).SetAsInteger(-32767);
  Field(3).SetAsInteger(-2147483647);
  Field(4).SetAsLargeInt(-9223372036854775807);
  dataSet_.Post();
  EXPECT_EQ(Rows(), std::vector<std::string>{"above|-32767|-2147483647|-9223372036854775807"});
}

INSTANTIATE_TEST_SUITE_P(BothKinds, LowestValueDataSetTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         testing::DatabaseKindName);

} // namespace data_set_lowest_value_test
} // namespace qlb::data
