// SQL over an enciphered table, for each cipher kind and both kinds of
// database: the result, group and set-operation tables the statements make in
// the session's private folder are enciphered with the session's own key, so
// that no word of the table stands in any file of the folders, nor in what
// the statement's files held when they were closed and deleted (each file is
// kept by a second name while the result is open). A plain table's results
// stay plain and are found so, which shows the search sees those files.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "PlainTextSupport.h"
#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "platform/PlatformFile.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using namespace qlb::testing;

constexpr const char* kTitleMarker = "zyxomantic";
constexpr const char* kNoteMarker = "quillophone";

// Every file of the folder gets a second name in `kept`, so that what is
// written to it until it is deleted stays to be read.
void KeepFiles(const std::string& folder, const std::string& kept) {
  fs::create_directories(kept);
  int n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const fs::path second = fs::path(kept) / (std::to_string(n++) + "_" + entry.path().filename().string());
    std::error_code error;
    fs::create_hard_link(entry.path(), second, error);
    ASSERT_FALSE(error) << entry.path() << ": " << error.message();
  }
}

using TParam = std::tuple<DatabaseKind, uint8_t>;

class ProtectedTempTableTest : public ::testing::TestWithParam<TParam> {
 protected:
  void SetUp() override {
    location_ = DatabaseLocation(dir_.Path(), std::get<0>(GetParam()));
    OpenDatabaseAt(*session_, location_);
  }

  TQlbLocalSession& Session() { return *session_; }
  std::string Error() { return session_->Services()->GetErrorText(); }

  // Vault: 1 Id (LongInt), 2 Title (String 30), 3 Note (Memo); three rows
  // whose titles and notes carry the markers.
  void MakeVault(uint8_t kind) {
    const char16_t* password = kind == kProtectNone ? u"" : u"Vault password";
    const std::vector<TableColumn> columns = {
        {"Id", kColumnLongInt}, {"Title", kColumnString, 30}, {"Note", kColumnMemo}};
    ASSERT_EQ(session_->CreateTable(u"Vault", u"*", kind, password, 5, 1000, ColumnInfos(columns), nullptr, nullptr,
                                    nullptr, false, nullptr),
              0)
        << Error();
    const int16_t slot = session_->OpenTableByName(u"Vault", password, 15, false, false);
    ASSERT_GT(slot, 0) << Error();
    TQlbAccessor& vault = *session_->DefaultAccessor(slot);
    for (int n = 1; n <= 3; ++n) {
      ASSERT_EQ(vault.InitRecord(true), 0);
      ASSERT_EQ(vault.SetFieldAsString(1, AnsiToWide(std::to_string(n)), false), 0);
      ASSERT_EQ(vault.SetFieldAsString(2, AnsiToWide(kTitleMarker + std::string(" ") + std::to_string(n % 2)), false),
                0);
      ASSERT_EQ(vault.SetFieldAsString(3, AnsiToWide(kNoteMarker + std::string(" ") + std::to_string(n)), false), 0);
      ASSERT_EQ(vault.AppendRecord(), 0) << Error();
    }
  }

  // Where a marker stands in the database's or the session's folders.
  std::string MarkerFile() {
    for (const std::string& folder : {std::string(dir_.Path()), platform::ToDiskPath(Session().TempDirectory())}) {
      for (const char* marker : {kTitleMarker, kNoteMarker}) {
        const std::string found = FileHolding(folder, marker);
        if (!found.empty()) return found;
      }
    }
    return "";
  }

  // Runs the query, keeps the files of the private folder by second names
  // while its result is open, and looks for the markers in them once the
  // statement is gone. The result's rows must carry the title marker, so
  // that the values did pass through the statement's tables.
  std::string MarkerFileOfAStatement(const std::u16string& sql, int& keptFiles) {
    const std::string kept = dir_.Path() + "/kept" + std::to_string(++statements_);
    {
      TQlbStatement statement(&Session());
      EXPECT_EQ(statement.Parse(sql), 0) << Error();
      EXPECT_EQ(statement.Prepare(), 0) << Error();
      EXPECT_GE(statement.Execute(), 0) << Error();
      const uint16_t slot = statement.GetResultSet();
      EXPECT_NE(slot, 0);
      if (slot == 0) return "";
      KeepFiles(platform::ToDiskPath(Session().TempDirectory()), kept);
      TQlbAccessor cursor(Session(), "Cursor", slot);
      int32_t rows = 0;
      for (TQlbResult step = cursor.First(); step == 0; step = cursor.Next()) {
        std::string text;
        cursor.GetFieldAsString(1, text);
        EXPECT_NE(text.find(kTitleMarker), std::string::npos) << text;
        ++rows;
      }
      EXPECT_GT(rows, 0) << WideToAnsi(sql);
    }
    keptFiles = static_cast<int>(std::distance(fs::directory_iterator(kept), fs::directory_iterator()));
    std::string found;
    for (const char* marker : {kTitleMarker, kNoteMarker}) {
      if (found.empty()) found = FileHolding(kept, marker);
    }
    fs::remove_all(kept);
    return found;
  }

  TScriptModuleUse module_;
  TempDir dir_;
  RegisteredSession session_;
  std::string location_;
  int statements_ = 0;
};

// Each query, and whether it makes files in the private folder (the others
// keep their rows in memory).
const struct {
  const char16_t* Sql;
  bool MakesFiles;
} kQueries[] = {
    {u"SELECT Title FROM Vault UNION SELECT Title FROM Vault", true},
    {u"SELECT Title, Note FROM Vault UNION ALL SELECT Title, Note FROM Vault", true},
    {u"SELECT Title FROM Vault EXCEPT SELECT Title FROM Vault WHERE Id = 1", true},
    {u"SELECT Title FROM Vault INTERSECT SELECT Title FROM Vault WHERE Id > 1", true},
    {u"SELECT Title, Count(*) FROM Vault GROUP BY Title", true},
    {u"SELECT DISTINCT Title FROM Vault ORDER BY Title", true},
    {u"SELECT Title, Note FROM Vault ORDER BY Title DESC", false},
    {u"SELECT Title FROM Vault WHERE Id IN (SELECT Id FROM Vault WHERE Id > 1) ORDER BY Title", false},
};

TEST_P(ProtectedTempTableTest, NoWordOfTheTableReachesAFileThroughAStatement) {
  MakeVault(std::get<1>(GetParam()));
  ASSERT_EQ(MarkerFile(), "");
  for (const auto& query : kQueries) {
    SCOPED_TRACE(WideToAnsi(query.Sql));
    int kept = 0;
    EXPECT_EQ(MarkerFileOfAStatement(query.Sql, kept), "");
    EXPECT_EQ(kept > 0, query.MakesFiles) << kept;
    EXPECT_EQ(MarkerFile(), "");
  }
}

std::string ParamName(const ::testing::TestParamInfo<TParam>& info) {
  const char* const kinds[] = {"", "", "", "", "Fast", "Blowfish", "Rijndael"};
  return std::string(std::get<0>(info.param) == DatabaseKind::kDirectory ? "Directory" : "Container") +
         kinds[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, ProtectedTempTableTest,
    ::testing::Combine(::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                       ::testing::Values(uint8_t{kProtectFast}, uint8_t{kProtectBlowfish}, uint8_t{kProtectRijndael})),
    ParamName);

// Without an enciphered table the session's tables stay plain: the search
// finds the set operation's table while it is open.
TEST(PlainTempTableTest, APlainTablesResultIsFoundWhereTheSearchLooks) {
  TScriptModuleUse module;
  TempDir dir;
  RegisteredSession session;
  OpenDatabaseAt(*session, DatabaseLocation(dir.Path(), DatabaseKind::kDirectory));
  const std::vector<TableColumn> columns = {{"Id", kColumnLongInt}, {"Title", kColumnString, 30}};
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*session, u"Open", ColumnInfos(columns)), 0);
  const int16_t slot = session->OpenTableByName(u"Open", u"", 15, false, false);
  ASSERT_GT(slot, 0);
  TQlbAccessor& open = *session->DefaultAccessor(slot);
  ASSERT_EQ(open.InitRecord(true), 0);
  ASSERT_EQ(open.SetFieldAsString(2, AnsiToWide(kTitleMarker), false), 0);
  ASSERT_EQ(open.AppendRecord(), 0);
  EXPECT_FALSE(session->HoldsEncipheredTable());
  const std::string kept = dir.Path() + "/kept";
  {
    TQlbStatement statement(&*session);
    ASSERT_EQ(statement.Parse(u"SELECT Title FROM Open UNION SELECT Title FROM Open"), 0);
    ASSERT_EQ(statement.Prepare(), 0);
    ASSERT_GE(statement.Execute(), 0);
    KeepFiles(platform::ToDiskPath(session->TempDirectory()), kept);
  }
  EXPECT_NE(FileHolding(kept, kTitleMarker), "");
}

}  // namespace
}  // namespace qlb
