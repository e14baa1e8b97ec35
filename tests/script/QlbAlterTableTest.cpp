// Table alteration in a real session with the engine language's compiler:
// a candidate key made by table creation keeps refusing duplicates after the
// alteration renames its column, and a user index is made again over the
// renamed column from its text.

#include <string>
#include <utility>
#include <vector>

#include "SolverTestSupport.h"
#include "foundation/QlbMessages.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

using namespace qlb::testing;

class AlterTableScriptTest : public ::testing::Test, public SolverSession {
 protected:
  // Streamed behind the assertions, so it is called only when one fails and then reads the error
  // text of that moment.
  std::string Error() { return Services().GetErrorText(); }

  // Appends a record through the slot's default accessor, columns as text.
  TQlbResult Append(int32_t slot, const std::vector<std::pair<const char*, std::string>>& values) {
    TQlbAccessor& accessor = *Session().DefaultAccessor(slot);
    TQlbRelation& relation = accessor.Relation();
    EXPECT_EQ(accessor.Insert(), 0);
    for (const auto& [column, text] : values) {
      // Columns are looked up by name on each call, so the same helper serves before and after the
      // renaming.
      EXPECT_EQ(accessor.SetFieldAsAnsiString(relation.FindColumn(column), text, false), 0) << column;
    }
    const TQlbResult posted = accessor.Post();
    // A refused record is still pending in the accessor. Cancel drops it so that the next Append
    // can start a new one.
    if (posted < 0) accessor.Cancel();
    return posted;
  }
};

// The last argument is the number of the existing column whose data is taken over, or 0 for a new
// column.
TQlbColumnInfo Column(const char* name, uint16_t type, int32_t length, uint16_t from) {
  TQlbColumnInfo info = ColumnInfos({{name, type, length}}).front();
  info.ColumnNumber = from;
  return info;
}

TEST_F(AlterTableScriptTest, ACandidateKeyStillRefusesDuplicatesAfterItsColumnIsRenamed) {
  TQlbNamedDefs keys;
  keys.Add(std::make_unique<TQlbCandidateKeyDef>("ByCode", "Code", true));
  const std::vector<TQlbColumnInfo> columns = {Column("Code", kColumnLongInt, 0, 0),
                                               Column("Label", kColumnString, 20, 0)};
  ASSERT_EQ(Session().CreateTable(u"Parts", u"*", kProtectNone, u"", 5, 1000, columns, &keys, nullptr, nullptr,
                                  true, nullptr),
            0)
      << Error();
  const int16_t slot = Session().OpenTableByName(u"Parts", u"", 15, true, false);
  ASSERT_GT(slot, 0) << Error();
  ASSERT_EQ(Append(slot, {{"Code", "1"}, {"Label", "bolt"}}), 0) << Error();
  ASSERT_EQ(Append(slot, {{"Code", "2"}, {"Label", "nut"}}), 0) << Error();
  ASSERT_GE(Session().Relation(slot)->CreateIndex("ByLabel", "$Label", {}, 1000, false), 0) << Error();

  TQlbNamedDefs renamedKeys;
  // The key keeps its name ByCode, but its definition is handed over with the new column name. The
  // user index ByLabel is not passed along.
  renamedKeys.Add(std::make_unique<TQlbCandidateKeyDef>("ByCode", "PartNo", true));
  // Types and lengths stay as they were; only the names change, with columns 1 and 2 as sources.
  const std::vector<TQlbColumnInfo> altered = {Column("PartNo", kColumnLongInt, 0, 1),
                                               Column("Title", kColumnString, 20, 2)};
  TQlbLocalSession::TAlterForm alteration = testing::PlainAlteration(altered, 5, 1000);
  // Only the address is stored, so renamedKeys has to live until AlterTable returns.
  alteration.CandidateKeys = &renamedKeys;
  ASSERT_GE(Session().AlterTable(slot, alteration),
            0)
      << Error();

  TQlbRelation& parts = *Session().Relation(slot);
  ASSERT_TRUE(parts.IsOpen());
  EXPECT_EQ(parts.FindColumn("PartNo"), 1);
  EXPECT_EQ(parts.GetRecordCount(), 2);
  // Code 2 belongs to the nut added before the alteration, so the refusal shows that the key
  // covers the old records too. Code 3 is then accepted, and the count of 3 shows that the refused
  // record left nothing behind.
  EXPECT_EQ(Append(slot, {{"PartNo", "2"}, {"Title", "washer"}}), -kMsgRecordsNotUnique);
  EXPECT_EQ(Append(slot, {{"PartNo", "3"}, {"Title", "washer"}}), 0) << Error();
  EXPECT_EQ(parts.GetRecordCount(), 3);

  const int16_t byLabel = parts.IndexNoByName("ByLabel");
  ASSERT_GE(byLabel, 0);
  std::string text;
  TQlbRelation::TIndexTextOptions options;
  options.LengthMode = 1;
  parts.GetIndexFieldsText(byLabel, options, text);
  // The index was made over "$Label", so its text has followed the column to its new name.
  EXPECT_EQ(text, "$Title");
  EXPECT_TRUE(IndexesMatchData(dynamic_cast<TQlbTable&>(parts)));
}

}  // namespace
}  // namespace qlb
