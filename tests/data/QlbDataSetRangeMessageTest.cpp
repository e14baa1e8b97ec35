// What a dataset says when it refuses a number for a signed column: the
// engine's own text for the engine's refusal of the lowest value (not the
// API's text of the same number), and a range in the field's refusal that
// leaves out the lowest value the engine keeps for itself. Both kinds.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/QlbEng.h"
#include "data/DatabaseTestSupport.h"
#include "data/QlbDataSet.h"
#include "foundation/vrMemory.h"
#include "tables/QlbColumns.h"
#include "tables/TableTestSupport.h"

namespace qlb::data {
namespace data_set_range_message_test {

using testing::DatabaseKind;

class RangeMessageTest : public ::testing::TestWithParam<DatabaseKind>, public testing::TShopDatabase {
 protected:
  void SetUp() override {
    UseShop(GetParam());
    testing::TSetupSession setup(location_);
    setup.CreateTable(u"W", {{"Small", kColumnSmallInt, 0, kColumnFlagNullable},
                             {"Count", kColumnLongInt, 0, kColumnFlagNullable},
                             {"Big", kColumnHugeInt, 0, kColumnFlagNullable}});
    dataSet_.SetDatabaseName("Shop");
    dataSet_.SetName("W");
  }
  void TearDown() override {
    dataSet_.Close();
    database_.Close();
  }

  TField& Field(int32_t fieldNo) { return *dataSet_.Fields().FieldByNumber(fieldNo); }

  std::string Refusal(const std::function<void()>& action) {
    try {
      action();
    } catch (const EDatabaseError& e) {
      return e.what();
    }
    return "nothing raised";
  }

  testing::TTableDataSet dataSet_{nullptr, "W", "RangeTest"};
};

TEST_P(RangeMessageTest, ARefusedNumberIsToldWithTheRangeThatHolds) {
  struct TCase {
    int32_t Field;
    int64_t Value;
    std::string Message;
  };
  const std::vector<TCase> cases = {
      {1, 40000, "40000 is not a valid value for field 'Small'. The allowed range is -32767 to 32767"},
      {1, INT16_MIN, "-32768 is not a valid value for field 'Small'. The allowed range is -32767 to 32767"},
      {2, INT32_MIN,
       "-2147483648 is not a valid value for field 'Count'. The allowed range is -2147483647 to 2147483647"},
      {3, INT64_MIN,
       "-9223372036854775808 is not a valid value for field 'Big'. The allowed range is -9223372036854775807 to "
       "9223372036854775807"},
  };
  dataSet_.Open();
  dataSet_.Append();
  for (const TCase& c : cases) {
    EXPECT_EQ(Refusal([&] { Field(c.Field).SetAsLargeInt(c.Value); }), c.Message);
  }
  // The values just inside are taken.
  Field(1).SetAsInteger(-32767);
  Field(2).SetAsInteger(-2147483647);
  Field(3).SetAsLargeInt(-9223372036854775807);
  dataSet_.Post();
}

TEST_P(RangeMessageTest, TheEnginesRefusalOfTheLowestValueIsToldInItsOwnWords) {
  dataSet_.Open();
  const struct {
    int32_t Field;
    int64_t Lowest;
    const char* Name;
  } widths[] = {{1, INT16_MIN, "Small"}, {2, INT32_MIN, "Count"}, {3, INT64_MIN, "Big"}};
  for (const auto& width : widths) {
    dataSet_.Append();
    // The field's own buffer, past the field's range check.
    uint8_t bytes[8];
    TvrMemory::PutInt64(bytes, 0, width.Lowest);
    Field(width.Field).SetData(bytes);
    const std::string message = Refusal([&] { dataSet_.Post(); });
    EXPECT_EQ(message.find("identifier"), std::string::npos) << message;
    const std::string told = std::string(": The value is outside the allowed range: \"") + width.Name + "\"";
    EXPECT_TRUE(message.ends_with(told)) << message;
    dataSet_.Cancel();
  }
}

INSTANTIATE_TEST_SUITE_P(BothKinds, RangeMessageTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         testing::DatabaseKindName);

}  // namespace data_set_range_message_test
}  // namespace qlb::data
