// ALTER builds the table anew beside it (~T) with its indexes: a link that
// dangles where one of the new table's index files would go is named in the
// refusal as that file, not as the index.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbTable.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using namespace qlb::testing;

class AlterIndexRefusalNameTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, since gtest skips the body after a
  // fatal failure in SetUp.
  void SetUp() override {
    location_ = DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory);
    OpenDatabaseAt(*session_, location_);
    const std::vector<TableColumn> columns{{"Id", kColumnLongInt}, {"Title", kColumnString, 40}};
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*session_, u"T", ColumnInfos(columns)), 0) << Error();
  }
  std::string Error() const { return session_->Services()->GetErrorText(); }

  // Members are destroyed in reverse order, so session_ goes before the folder its database stands
  // in and before the two module uses. A new member that needs the session belongs below it.
  TScriptModuleUse script_;
  TSqlModuleUse sql_;
  TempDir dir_;
  std::string location_;
  RegisteredSession session_;
};

TEST_F(AlterIndexRefusalNameTest, ADanglingLinkWhereAlterMakesAnIndexIsNamedByItsFile) {
  {
    const int16_t slot = session_->OpenTableByName(u"T", u"", 15, true, false);
    ASSERT_GT(slot, 0) << Error();
    auto& table = dynamic_cast<TQlbTable&>(*session_->Relation(slot));
    TQlbIndexDef title;
    title.Clear();
    // Part 1 of the index is column 2, Title, with its length read from the open table and not
    // repeated here.
    title.SetPart(1, 2, static_cast<uint16_t>(table.GetColumnSize(2)), kColumnString);
    ASSERT_GE(table.CreateIndexFile("ByTitle", title, nullptr, 0, false), 0) << Error();
    ASSERT_EQ(session_->CloseRelation(slot, true, true), 0);
  }
  // Nothing makes the folder nowhere, so the link has no target.
  fs::create_symlink(dir_.Path() + "/nowhere/missing.ind", location_ + "/~T!ByTitle.ind");
  const std::vector<TableColumn> altered{{"Id", kColumnLongInt}, {"Title", kColumnString, 40}, {"Note", kColumnLongInt}};
  const std::vector<TQlbColumnInfo> columns = ColumnInfos(altered);
  // Cleared so that the detail checked below can come only from the opening and the AlterTable
  // call that follow.
  session_->Services()->ClearError();
  EXPECT_LT(session_->AlterTable(session_->OpenTableByName(u"T", u"", 15, true, false), PlainAlteration(columns)), 0);
  EXPECT_TRUE(session_->Services()->ErrorDetail().ends_with("~T!ByTitle.ind")) << Error();
}

}  // namespace
}  // namespace qlb
