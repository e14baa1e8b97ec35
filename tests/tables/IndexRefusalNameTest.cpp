// An index file that cannot be made (a link that dangles where it would go)
// is named in the refusal by its file, not by the index's name.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "foundation/QlbMessages.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbTable.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using namespace qlb::testing;

class IndexRefusalNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    location_ = DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory);
    OpenDatabaseAt(*session_, location_);
    const std::vector<TableColumn> columns{{"Id", kColumnLongInt}, {"Title", kColumnString, 40}};
    // A fatal failure here keeps the test body from running, so it can count on table T.
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*session_, u"T", ColumnInfos(columns)), 0) << Error();
  }
  std::string Error() const { return session_->Services()->GetErrorText(); }

  // Members are destroyed in reverse order, so the session goes before the directory that holds
  // its files.
  TempDir dir_;
  std::string location_;
  RegisteredSession session_;
};

TEST_F(IndexRefusalNameTest, ADanglingLinkWhereAnIndexWouldGoIsNamedByItsFile) {
  const int16_t slot = session_->OpenTableByName(u"T", u"", 15, true, false);
  ASSERT_GT(slot, 0) << Error();
  auto& table = dynamic_cast<TQlbTable&>(*session_->Relation(slot));
  // The target's own directory, nowhere, is never made, so creating the file through the link
  // fails as well.
  fs::create_symlink(dir_.Path() + "/nowhere/missing.ind", location_ + "/T!New.ind");
  TQlbIndexDef title;
  title.Clear();
  // Part 1 of the key is column 2, Title, with its size taken from the opened table.
  title.SetPart(1, 2, static_cast<uint16_t>(table.GetColumnSize(2)), kColumnString);
  // Cleared so that an earlier error cannot supply the detail checked below.
  session_->Services()->ClearError();
  EXPECT_LT(table.CreateIndexFile("New", title, nullptr, 0, false), 0);
  // Only the ending is compared, leaving any leading path free; the bare name New would not match.
  EXPECT_TRUE(session_->Services()->ErrorDetail().ends_with("T!New.ind")) << Error();
  EXPECT_EQ(session_->CloseRelation(slot, true, true), 0);
}

}  // namespace
}  // namespace qlb
