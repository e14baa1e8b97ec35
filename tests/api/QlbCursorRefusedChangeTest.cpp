// A cursor on a table whose schema change the disk refused: every entry
// answers as before the change or refuses, never with the sizes of a table
// that is not open (a caller that sizes its buffer by them overruns it), and
// a cursor asked for once the disk takes writes again finds the table.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CrashTestSupport.h"
#include "ScopedEnv.h"
#include "SqlRunSupport.h"
#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbResultCodes.h"
#include "foundation/vrCompoundFile.h"
#include "platform/PlatformWriteDeath.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using QlbEng::TQlbHandle;
using namespace qlb::testing;

// Both sizes as the cursor answers them, or its refusals.
std::string Sizes(TQlbHandle cursor) {
  return std::to_string(QlbEng::GetRecordSize(cursor)) + "/" +
         std::to_string(QlbEng::GetRecordCount(cursor));
}

struct TChange {
  const char* Name;
  std::function<int32_t(TQlbHandle session, TQlbHandle relation)> Run;
};

const TChange kChanges[] = {
    {"CreateIndex",
     [](TQlbHandle, TQlbHandle relation) {
       return QlbEng::CreateIndex(relation, "ByQty", "Qty", 0, 0, {});
     }},
    {"SqlCreateIndex",
     [](TQlbHandle session, TQlbHandle) {
       return RunSql(session, "CREATE INDEX ByName ON Items (Name)");
     }},
    {"SqlAlter",
     [](TQlbHandle session, TQlbHandle) {
       return RunSql(session, "ALTER TABLE Items ADD Note VARCHAR(10)");
     }},
};

// How the disk refuses the change: every write from the first on, or the
// database's folder turns read-only (for a user other than root, whose
// rights a folder's mode does not limit).
enum class Refusal { kWrites, kReadOnlyFolder };

// The child gives up root for a user of no rights, owning the folder.
bool BecomeNobody(const std::string& folder) {
  constexpr uid_t kNobody = 65534;
  std::error_code error;
  if (::chown(folder.c_str(), kNobody, kNobody) != 0) return false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    if (::chown(entry.path().c_str(), kNobody, kNobody) != 0) return false;
  }
  return !error && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

// The folder of the database's files: the directory, or the container's.
std::string FolderOf(const std::string& location, DatabaseKind kind) {
  return kind == DatabaseKind::kDirectory ? location
                                          : std::filesystem::path(location).parent_path().string();
}

class CursorRefusedChangeTest
    : public ::testing::TestWithParam<std::tuple<DatabaseKind, int, Refusal, bool>> {
protected:
  TempDir dir_;
};

TEST_P(CursorRefusedChangeTest, ACursorAnswersAsBeforeOrRefusesAfterTheDiskRefusedAChange) {
  const DatabaseKind kind = std::get<0>(GetParam());
  const TChange& change = kChanges[std::get<1>(GetParam())];
  const Refusal refusal = std::get<2>(GetParam());
  const bool cursorKept = std::get<3>(GetParam());
  const std::string location = DatabaseLocation(dir_.Path(), kind);
  const ScopedEnv allowed("QLB_TEST_WRITE_DEATH", "1");
  const std::string outcome = crash::InChild([&]() -> std::string {
    // Only the change writes while the disk refuses.
    if (refusal == Refusal::kWrites) TvrCompoundFileThread::Instance().Stop();
    if (refusal == Refusal::kReadOnlyFolder && !BecomeNobody(dir_.Path())) return "still root";
    TScriptModuleUse script;
    TSqlModuleUse sql;
    QlbEng::TEngineApiUse api;
    const auto session = static_cast<TQlbHandle>(QlbEng::CreateSession(""));
    if (session <= 0 || QlbEng::OpenDatabase(session, location, u"", u"", 0) != 0)
      return "no database";
    TQlbLocalSession& local = *FindLocalSession(TQlbEngine::Default(), session);
    if (TQlbLocalSession::EngineTableCreator()(
            local, u"Items", ColumnInfos({{"Name", kColumnString, 20}, {"Qty", kColumnLongInt}})) !=
        0) {
      return "no table";
    }
    const TQlbResult relation = QlbEng::OpenTable(session, u"Items", u"", 15, 0, 0);
    if (relation <= 0) {
      int16_t code = 0;
      std::array<char, 512> text{};
      QlbEng::GetLastError(session, code, text);
      return "table does not open: " + std::to_string(relation) + " " + text.data();
    }
    for (int n = 0; n < 30; ++n) {
      if (RunSql(session, "INSERT INTO Items VALUES ('n" + std::to_string(n) + "', " +
                              std::to_string(n) + ")") < 0) {
        return "no rows";
      }
    }
    auto cursor =
        static_cast<TQlbHandle>(QlbEng::OpenCursor(static_cast<TQlbHandle>(relation), "C"));
    if (cursor <= 0) return "no cursor";
    const std::string before = Sizes(cursor);
    if (QlbEng::GetRecordSize(cursor) <= 0 || QlbEng::GetRecordCount(cursor) != 30)
      return "before: " + before;
    // A cursor open keeps an alteration off the table: the program opens
    // its cursor once the change is over.
    if (!cursorKept && QlbEng::CloseCursor(cursor) != 0) return "cursor stays";

    const std::string folder = FolderOf(location, kind);
    if (refusal == Refusal::kWrites && !platform::ArmWriteFailure(1)) return "no write hook";
    if (refusal == Refusal::kReadOnlyFolder && ::chmod(folder.c_str(), 0555) != 0)
      return "folder stays writable";
    const int32_t result = change.Run(session, static_cast<TQlbHandle>(relation));
    if (!cursorKept) {
      // A cursor that cannot be had is a clear answer too.
      cursor = static_cast<TQlbHandle>(QlbEng::OpenCursor(static_cast<TQlbHandle>(relation), "C"));
      if (cursor <= 0) cursor = 0;
    }
    std::string findings;
    const std::string after = Sizes(cursor);
    if (result >= 0) {
      // The change went through after all: the table is the changed one.
      if (QlbEng::GetRecordSize(cursor) <= 0 || QlbEng::GetRecordCount(cursor) != 30) {
        findings += "change made, and " + after + " for " + before + "; ";
      }
    } else if (after != before &&
               (QlbEng::GetRecordSize(cursor) >= 0 || QlbEng::GetRecordCount(cursor) >= 0)) {
      findings +=
          "refused change (" + std::to_string(result) + ") left " + after + " for " + before + "; ";
    }
    // The disk takes writes again: the cursor finds its table as it was.
    platform::ArmWriteDeath(0, false);
    ::chmod(folder.c_str(), 0755);
    if (cursor == 0)
      cursor = static_cast<TQlbHandle>(QlbEng::OpenCursor(static_cast<TQlbHandle>(relation), "C"));
    if (result < 0 && Sizes(cursor) != before) {
      findings += "writable again: " + Sizes(cursor) + " for " + before + "; ";
    }
    if (QlbEng::GotoFirst(cursor) < 0) findings += "no first record; ";
    QlbEng::FreeSession(session);
    return findings;
  });
  EXPECT_EQ(outcome, "");
}

INSTANTIATE_TEST_SUITE_P(
    BothKinds, CursorRefusedChangeTest,
    ::testing::Combine(::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                       ::testing::Range(0, static_cast<int>(std::size(kChanges))),
                       ::testing::Values(Refusal::kWrites, Refusal::kReadOnlyFolder),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<DatabaseKind, int, Refusal, bool>>& info) {
      return std::string(std::get<0>(info.param) == DatabaseKind::kDirectory ? "Directory"
                                                                             : "Container") +
             kChanges[std::get<1>(info.param)].Name +
             (std::get<2>(info.param) == Refusal::kWrites ? "RefusedWrites" : "ReadOnlyFolder") +
             (std::get<3>(info.param) ? "CursorKept" : "CursorAfter");
    });

// The state such a failure leaves, made directly: the table closed in its
// slot under an open cursor.
class CursorOnClosedTableTest : public ::testing::TestWithParam<DatabaseKind> {
protected:
  TempDir dir_;
  TScriptModuleUse script_;
  TSqlModuleUse sql_;
  QlbEng::TEngineApiUse api_;
};

TEST_P(CursorOnClosedTableTest, EveryEntryRefusesUntilTheTableOpensAgain) {
  const auto session = static_cast<TQlbHandle>(QlbEng::CreateSession(""));
  ASSERT_GT(session, 0);
  ASSERT_EQ(QlbEng::OpenDatabase(session, DatabaseLocation(dir_.Path(), GetParam()), u"", u"", 0),
            0);
  TQlbLocalSession& local = *FindLocalSession(TQlbEngine::Default(), session);
  ASSERT_EQ(
      TQlbLocalSession::EngineTableCreator()(
          local, u"Items", ColumnInfos({{"Name", kColumnString, 20}, {"Qty", kColumnLongInt}})),
      0);
  const auto relation =
      static_cast<TQlbHandle>(QlbEng::OpenTable(session, u"Items", u"", 15, 0, 0));
  ASSERT_GT(relation, 0);
  for (int n = 0; n < 5; ++n)
    ASSERT_GE(RunSql(session, "INSERT INTO Items VALUES ('n', " + std::to_string(n) + ")"), 0);
  const auto cursor = static_cast<TQlbHandle>(QlbEng::OpenCursor(relation, "C"));
  ASSERT_GT(cursor, 0);
  const int32_t size = QlbEng::GetRecordSize(cursor);
  ASSERT_GT(size, 0);
  ASSERT_EQ(QlbEng::GetRecordCount(cursor), 5);

  ASSERT_EQ(local.Relation(local.RelationNumberByName("Items"))->Close(), 0);
  std::vector<uint8_t> buffer(static_cast<size_t>(size));
  const std::pair<const char*, int32_t> answers[] = {
      {"GetRecordSize", QlbEng::GetRecordSize(cursor)},
      {"GetRecordCount", QlbEng::GetRecordCount(cursor)},
      {"GetFieldCount", QlbEng::GetFieldCount(cursor)},
      {"GotoFirst", QlbEng::GotoFirst(cursor)},
      {"GotoLast", QlbEng::GotoLast(cursor)},
      {"GetRecordBuffer", QlbEng::GetRecordBuffer(cursor, buffer)},
      {"BeginInsert", QlbEng::BeginInsert(cursor)},
  };
  for (const auto& [entry, answer] : answers)
    EXPECT_EQ(answer, kApiCannotOpenTable) << entry;
  int16_t code = 0;
  std::array<char, 512> text{};
  ASSERT_EQ(QlbEng::GetLastError(session, code, text), 0);
  EXPECT_EQ(code, -kMsgCannotOpenFile) << text.data();
  EXPECT_NE(std::string(text.data()).find("Items"), std::string::npos) << text.data();

  // A cursor asked for opens the table again, and the first finds it too.
  const auto second = static_cast<TQlbHandle>(QlbEng::OpenCursor(relation, "D"));
  ASSERT_GT(second, 0);
  for (const TQlbHandle each : {cursor, second}) {
    EXPECT_EQ(QlbEng::GetRecordSize(each), size);
    EXPECT_EQ(QlbEng::GetRecordCount(each), 5);
    EXPECT_GE(QlbEng::GotoFirst(each), 0);
    EXPECT_GE(QlbEng::GetRecordBuffer(each, buffer), 0);
  }
  EXPECT_EQ(QlbEng::FreeSession(session), 0);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, CursorOnClosedTableTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         DatabaseKindName);

} // namespace
} // namespace qlb
