// Locate without regard to case on a wide text column: letters beyond
// Latin-1 (Cyrillic, Greek) are folded as Latin ones are; exact case, CJK
// and a partial key are found as well; with regard to case nothing is
// folded. Both kinds of database.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/QlbEng.h"
#include "data/DatabaseTestSupport.h"
#include "data/QlbDataSet.h"
#include "tables/TableTestSupport.h"

namespace qlb::data {
namespace folded_locate_test {

using qlb::testing::AddFieldDefs;
using qlb::testing::DatabaseKind;

class FoldedLocateTest : public ::testing::TestWithParam<DatabaseKind>, public qlb::testing::TShopDatabase {
 protected:
  void SetUp() override { UseShop(GetParam()); }
  void TearDown() override {
    table_.Close();
    database_.Close();
  }

  TQlbTable table_{nullptr};
};

TEST_P(FoldedLocateTest, CyrillicAndGreekAreFoldedLikeLatin) {
  table_.SetDatabaseName("Shop");
  table_.SetTableName("Words");
  AddFieldDefs(table_, {{"No", dtInteger}, {"Word", dtWideString, 20}});
  table_.CreateTable();
  table_.Open();
  const std::vector<std::u16string> words = {u"Apple", u"\u041c\u0438\u0440", u"\u0401\u043b\u043a\u0430",
                                             u"\u5317\u4eac", u"\u0391\u03b8\u03ae\u03bd\u03b1", u"Mir"};
  int32_t no = 0;
  for (const std::u16string& word : words) {
    table_.Append();
    table_.FieldByName("No")->SetAsInteger(++no);
    table_.FieldByName("Word")->SetAsWideString(word);
    table_.Post();
  }
  struct TCase {
    std::u16string Key;
    TLocateOptions Options;
    int32_t Found;  // the No found, 0 for none
  };
  const std::vector<TCase> cases = {
      {u"\u041c\u0418\u0420", loCaseInsensitive, 2},                 // МИР
      {u"\u043c\u0438\u0440", loCaseInsensitive, 2},                 // мир
      {u"\u041c\u0438\u0440", 0, 2},                                 // Мир, exact case
      {u"\u041c\u0418\u0420", 0, 0},                                 // МИР, case matters
      {u"\u0451\u041b\u041a\u0410", loCaseInsensitive, 3},           // ёЛКА
      {u"\u5317\u4eac", loCaseInsensitive, 4},                       // CJK
      {u"\u0391\u0398\u0389\u039d\u0391", loCaseInsensitive, 5},     // ΑΘΗΝΑ
      {u"\u043c\u0438", loCaseInsensitive | loPartialKey, 2},        // ми...
      {u"\u041c\u0418\u0420\u042b", loCaseInsensitive, 0},           // МИРЫ
      {u"APPLE", loCaseInsensitive, 1},
  };
  for (const TCase& c : cases) {
    table_.First();
    const bool found = table_.Locate("Word", TQlbValue(c.Key), c.Options);
    EXPECT_EQ(found, c.Found != 0) << c.Found;
    if (found) {
      EXPECT_EQ(table_.FieldByName("No")->AsInteger(), c.Found);
    }
  }
  // With another key field the engine selects by.
  const auto keys = [](int32_t number) {
    return TQlbValue(std::vector<TQlbValue>{TQlbValue(number), TQlbValue(std::u16string(u"\u043c\u0438\u0440"))});
  };
  table_.First();
  EXPECT_TRUE(table_.Locate("No;Word", keys(2), loCaseInsensitive));
  EXPECT_EQ(table_.FieldByName("No")->AsInteger(), 2);
  EXPECT_FALSE(table_.Locate("No;Word", keys(3), loCaseInsensitive));
}

INSTANTIATE_TEST_SUITE_P(BothKinds, FoldedLocateTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         qlb::testing::DatabaseKindName);

}  // namespace folded_locate_test
}  // namespace qlb::data
