// SQL over a container whose journal is planted as a link to a file
// elsewhere: every statement that changes the container is refused with the
// write error naming the journal, as the engine API reports it, and neither
// the link's target nor the container gets a byte.
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "foundation/QlbMessages.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using QlbEng::TQlbHandle;

std::string Contents(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The statement's result; its error as the API tells it in `error`.
int32_t RunSql(TQlbHandle session, std::string_view sql, std::string& error) {
  const auto statement = static_cast<TQlbHandle>(QlbEng::AllocStatement(session));
  int32_t result = QlbEng::ParseStatement(statement, std::u16string(sql.begin(), sql.end()));
  if (result == 0) result = QlbEng::PrepareStatement(statement);
  if (result == 0) result = QlbEng::ExecuteStatement(statement, 0);
  int16_t code = 0;
  std::array<char, 512> text{};
  EXPECT_EQ(QlbEng::GetLastError(session, code, text), 0);
  error = result < 0 ? std::to_string(code) + " " + text.data() : "";
  QlbEng::FreeStatement(statement);
  return result;
}

struct SqlJournalCase {
  const char* Name;
  std::vector<const char*> Before;  // run before the journal is planted
  const char* Statement;
};

void PrintTo(const SqlJournalCase& c, std::ostream* os) { *os << c.Name; }

constexpr const char* kCreate = "CREATE TABLE T (Id INTEGER, Title VARCHAR(40))";
constexpr const char* kIndex = "CREATE INDEX ByTitle ON T (Title)";
constexpr const char* kRow1 = "INSERT INTO T VALUES (1, 'a')";
constexpr const char* kRow2 = "INSERT INTO T VALUES (3, 'c')";

const SqlJournalCase kSqlJournalCases[] = {
    {"FirstInsert", {kCreate}, "INSERT INTO T VALUES (2, 'b')"},
    {"FirstInsertIndexed", {kCreate, kIndex}, "INSERT INTO T VALUES (2, 'b')"},
    {"Insert", {kCreate, kIndex, kRow1, kRow2}, "INSERT INTO T VALUES (2, 'b')"},
    {"InsertSelect", {kCreate, kIndex, kRow1, kRow2}, "INSERT INTO T SELECT Id + 10, Title FROM T"},
    {"Update", {kCreate, kIndex, kRow1, kRow2}, "UPDATE T SET Title = 'z'"},
    {"Delete", {kCreate, kIndex, kRow1, kRow2}, "DELETE FROM T WHERE Id = 1"},
    {"CreateTable", {kCreate, kRow1}, "CREATE TABLE U (Id INTEGER)"},
    {"CreateIndex", {kCreate, kRow1}, "CREATE INDEX ByTitle ON T (Title)"},
    {"DropIndex", {kCreate, kIndex, kRow1}, "DROP INDEX T.ByTitle"},
    {"AlterTable", {kCreate, kRow1}, "ALTER TABLE T ADD X INTEGER"},
    {"DropTable", {kCreate, kRow1}, "DROP TABLE T"},
};

class PlantedJournalSqlTest : public ::testing::TestWithParam<SqlJournalCase> {
 protected:
  TScriptModuleUse script_;
  TSqlModuleUse sql_;
  QlbEng::TEngineApiUse api_;
};

TEST_P(PlantedJournalSqlTest, TheStatementIsRefusedNamingTheJournal) {
  testing::TempDir dir;
  const std::string location = testing::DatabaseLocation(dir.Path(), testing::DatabaseKind::kContainer);
  const std::string journal = location + "-journal";
  const std::string target = dir.Path() + "/target";
  const std::string targetBytes = "someone else's bytes";
  std::ofstream(target, std::ios::binary) << targetBytes;
  std::string error;
  {
    const auto session = static_cast<TQlbHandle>(QlbEng::CreateSession(""));
    ASSERT_EQ(QlbEng::OpenDatabase(session, location, u"", u"", 0), 0);
    for (const char* sql : GetParam().Before) ASSERT_GE(RunSql(session, sql, error), 0) << sql << ": " << error;
    ASSERT_EQ(QlbEng::FreeSession(session), 0);
  }
  const std::string container = Contents(location);
  fs::create_symlink(target, journal);

  const auto session = static_cast<TQlbHandle>(QlbEng::CreateSession(""));
  ASSERT_EQ(QlbEng::OpenDatabase(session, location, u"", u"", 0), 0);
  EXPECT_LT(RunSql(session, GetParam().Statement, error), 0);
  EXPECT_EQ(error, std::to_string(-kMsgFileWriteError) + " Error while writing to file \"" + journal + "\"");
  QlbEng::FreeSession(session);

  EXPECT_EQ(Contents(target), targetBytes);
  EXPECT_TRUE(fs::is_symlink(journal));
  EXPECT_EQ(Contents(location), container);
}

INSTANTIATE_TEST_SUITE_P(Statements, PlantedJournalSqlTest, ::testing::ValuesIn(kSqlJournalCases),
                         [](const ::testing::TestParamInfo<SqlJournalCase>& info) { return info.param.Name; });

}  // namespace
}  // namespace qlb
