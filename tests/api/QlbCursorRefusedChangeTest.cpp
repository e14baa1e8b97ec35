// A cursor on a table whose schema change the disk refused: every entry
// answers as before the change or refuses, never with the sizes of a table
// that is not open (a caller that sizes its buffer by them overruns it), and
// a cursor asked for once the disk takes writes again finds the table. The
// same for the table's own entries, and for opening and closing it by name;
// and a row the disk refused is in no count, in the session or out of it.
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
// rights a folder's mode does not limit); or it refuses nothing.
enum class Refusal { kWrites, kReadOnlyFolder, kNone };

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

// The child's side of the disk's refusal, taken before anything else: the
// container's background rounds held (only the change writes while the
// disk refuses), or the process a user whom the folder's mode limits.
struct TRefusalTaken {
  TRefusalTaken(const std::string& folder, Refusal refusal) {
    if (refusal == Refusal::kWrites) TvrCompoundFileThread::Instance().Stop();
    if (refusal == Refusal::kReadOnlyFolder && !BecomeNobody(folder)) Error = "still root";
  }
  std::string Error;
};

// A child's session on the database; `Error` says why there is none.
struct TChildSession : TRefusalTaken {
  TChildSession(const std::string& folder, const std::string& location, Refusal refusal)
      : TRefusalTaken(folder, refusal) {
    if (!Error.empty()) return;
    Session = static_cast<TQlbHandle>(QlbEng::CreateSession(""));
    if (Session <= 0 || QlbEng::OpenDatabase(Session, location, u"", u"", 0) != 0) Error = "no database";
  }
  ~TChildSession() {
    if (Session > 0) QlbEng::FreeSession(Session);
  }
  TChildSession(const TChildSession&) = delete;
  TChildSession& operator=(const TChildSession&) = delete;

  TScriptModuleUse Script;
  TSqlModuleUse Sql;
  QlbEng::TEngineApiUse Api;
  TQlbHandle Session = 0;
};

// Items made with 30 rows and open in the session (its handle in
// `relation`): empty, or what went wrong.
std::string MakeItems(TQlbHandle session, TQlbHandle& relation) {
  TQlbLocalSession& local = *FindLocalSession(TQlbEngine::Default(), session);
  if (TQlbLocalSession::EngineTableCreator()(
          local, u"Items", ColumnInfos({{"Name", kColumnString, 20}, {"Qty", kColumnLongInt}})) != 0) {
    return "no table";
  }
  const TQlbResult opened = QlbEng::OpenTable(session, u"Items", u"", 15, 0, 0);
  if (opened <= 0) {
    int16_t code = 0;
    std::array<char, 512> text{};
    QlbEng::GetLastError(session, code, text);
    return "table does not open: " + std::to_string(opened) + " " + text.data();
  }
  relation = static_cast<TQlbHandle>(opened);
  for (int n = 0; n < 30; ++n) {
    if (RunSql(session, "INSERT INTO Items VALUES ('n" + std::to_string(n) + "', " + std::to_string(n) + ")") < 0)
      return "no rows";
  }
  return "";
}

// The disk refuses from here on: empty, or why it does not.
std::string Refuse(Refusal refusal, const std::string& folder) {
  if (refusal == Refusal::kWrites && !platform::ArmWriteFailure(1)) return "no write hook";
  if (refusal == Refusal::kReadOnlyFolder && ::chmod(folder.c_str(), 0555) != 0) return "folder stays writable";
  return "";
}

void TakeWritesAgain(const std::string& folder) {
  platform::ArmWriteDeath(0, false);
  ::chmod(folder.c_str(), 0755);
}

// A change in a kind of database, refused one way; the flag is the test's.
using TRefusedChange = std::tuple<DatabaseKind, int, Refusal, bool>;

class RefusedChangeTest : public ::testing::TestWithParam<TRefusedChange> {
protected:
  DatabaseKind Kind() const { return std::get<0>(GetParam()); }
  const TChange& Change() const { return kChanges[std::get<1>(GetParam())]; }
  Refusal HowRefused() const { return std::get<2>(GetParam()); }
  bool Flag() const { return std::get<3>(GetParam()); }
  std::string Location() const { return DatabaseLocation(dir_.Path(), Kind()); }
  // Runs `body` in a child, on a session whose database holds Items (30
  // rows, open, its handle given), the disk's refusal prepared: its text is
  // the outcome.
  std::string WithItems(const std::function<std::string(TQlbHandle session, TQlbHandle relation)>& body) {
    const ScopedEnv allowed("QLB_TEST_WRITE_DEATH", "1");
    return crash::InChild([&]() -> std::string {
      const TChildSession child(dir_.Path(), Location(), HowRefused());
      if (!child.Error.empty()) return child.Error;
      TQlbHandle relation = 0;
      if (const std::string made = MakeItems(child.Session, relation); !made.empty()) return made;
      return body(child.Session, relation);
    });
  }
  TempDir dir_;
};

// Every change in both kinds, refused both ways, the flag named as given.
auto RefusedChanges() {
  return ::testing::Combine(::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                            ::testing::Range(0, static_cast<int>(std::size(kChanges))),
                            ::testing::Values(Refusal::kWrites, Refusal::kReadOnlyFolder), ::testing::Bool());
}

std::string KindName(DatabaseKind kind) { return kind == DatabaseKind::kDirectory ? "Directory" : "Container"; }
std::string RefusalName(Refusal refusal) { return refusal == Refusal::kWrites ? "RefusedWrites" : "ReadOnlyFolder"; }

auto RefusedChangeName(const char* flagSet, const char* flagClear) {
  return [flagSet, flagClear](const ::testing::TestParamInfo<TRefusedChange>& info) {
    return KindName(std::get<0>(info.param)) + kChanges[std::get<1>(info.param)].Name +
           RefusalName(std::get<2>(info.param)) + (std::get<3>(info.param) ? flagSet : flagClear);
  };
}

class CursorRefusedChangeTest : public RefusedChangeTest {};

TEST_P(CursorRefusedChangeTest, ACursorAnswersAsBeforeOrRefusesAfterTheDiskRefusedAChange) {
  const DatabaseKind kind = Kind();
  const TChange& change = Change();
  const Refusal refusal = HowRefused();
  const bool cursorKept = Flag();
  const std::string location = Location();
  const std::string outcome = WithItems([&](TQlbHandle session, TQlbHandle relation) -> std::string {
    auto cursor = static_cast<TQlbHandle>(QlbEng::OpenCursor(relation, "C"));
    if (cursor <= 0) return "no cursor";
    const std::string before = Sizes(cursor);
    if (QlbEng::GetRecordSize(cursor) <= 0 || QlbEng::GetRecordCount(cursor) != 30)
      return "before: " + before;
    // A cursor open keeps an alteration off the table: the program opens
    // its cursor once the change is over.
    if (!cursorKept && QlbEng::CloseCursor(cursor) != 0) return "cursor stays";

    const std::string folder = FolderOf(location, kind);
    if (const std::string refused = Refuse(refusal, folder); !refused.empty()) return refused;
    const int32_t result = change.Run(session, relation);
    if (!cursorKept) {
      // A cursor that cannot be had is a clear answer too.
      cursor = static_cast<TQlbHandle>(QlbEng::OpenCursor(relation, "C"));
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
    TakeWritesAgain(folder);
    if (cursor == 0)
      cursor = static_cast<TQlbHandle>(QlbEng::OpenCursor(relation, "C"));
    if (result < 0 && Sizes(cursor) != before) {
      findings += "writable again: " + Sizes(cursor) + " for " + before + "; ";
    }
    if (QlbEng::GotoFirst(cursor) < 0) findings += "no first record; ";
    return findings;
  });
  EXPECT_EQ(outcome, "");
}

INSTANTIATE_TEST_SUITE_P(BothKinds, CursorRefusedChangeTest, RefusedChanges(),
                         RefusedChangeName("CursorKept", "CursorAfter"));

// The same change through the table's handle and its name: the table
// answers as before the change or refuses clearly (-1, the reason recorded,
// never "already open" nor an invalid handle), opens again by its name once
// the disk takes writes, takes rows then, and closes like any other.
class TableRefusedChangeTest : public RefusedChangeTest {};

int16_t LastErrorCode(TQlbHandle session) {
  int16_t code = 0;
  std::array<char, 512> text{};
  QlbEng::GetLastError(session, code, text);
  return code;
}

std::string LastErrorText(TQlbHandle session) {
  int16_t code = 0;
  std::array<char, 512> text{};
  QlbEng::GetLastError(session, code, text);
  return " (" + std::to_string(code) + " " + text.data() + ")";
}

// The handle of Items: opened, or found by its name where it is open.
TQlbHandle ItemsHandle(TQlbHandle session) {
  const TQlbResult opened = QlbEng::OpenTable(session, u"Items", u"", 15, 0, 0);
  if (opened == kApiCannotOpenTable && LastErrorCode(session) == -kMsgTableAlreadyOpen)
    return static_cast<TQlbHandle>(QlbEng::GetRelationHandle(session, u"Items"));
  return static_cast<TQlbHandle>(opened);
}

// What the table's handle answers where it must answer 30 rows or refuse
// clearly: empty when it does.
std::string CountOrRefusal(TQlbHandle session, TQlbHandle relation, const std::string& when) {
  const int32_t count = QlbEng::GetTableRecordCount(relation);
  if (count == 30) return "";
  int16_t code = 0;
  std::array<char, 512> text{};
  QlbEng::GetLastError(session, code, text);
  if (count == kApiCannotOpenTable && code != 0 && code != -kMsgTableAlreadyOpen) return "";
  return when + ": count " + std::to_string(count) + " (" + std::to_string(code) + " " + text.data() + "); ";
}

TEST_P(TableRefusedChangeTest, TheTableAnswersAsBeforeOrRefusesAndOpensAgainByName) {
  const DatabaseKind kind = Kind();
  const TChange& change = Change();
  const Refusal refusal = HowRefused();
  const bool closeFirst = Flag();
  const std::string location = Location();
  const std::string outcome = WithItems([&](TQlbHandle session, TQlbHandle relation) -> std::string {
    const std::string folder = FolderOf(location, kind);
    if (const std::string refused = Refuse(refusal, folder); !refused.empty()) return refused;
    const int32_t result = change.Run(session, relation);
    std::string findings;
    if (result < 0) {
      findings += CountOrRefusal(session, relation, "after the refusal");
      if (closeFirst) {
        // A table whose last changes the disk refuses closes with that
        // failure as its result.
        const TQlbResult closed = QlbEng::CloseTable(relation);
        if (closed != 0 && (closed == kApiInvalidRelation || LastErrorCode(session) == 0))
          findings += "closing gives " + std::to_string(closed) + "; ";
      } else {
        const TQlbResult again = QlbEng::OpenTable(session, u"Items", u"", 15, 0, 0);
        if (again > 0 && again != relation) findings += "the name opens another handle; ";
        findings += CountOrRefusal(session, again > 0 ? static_cast<TQlbHandle>(again) : relation,
                                   "opened by name (" + std::to_string(again) + ")");
      }
    }
    // The disk takes writes again: the name opens the table, which takes a
    // row and closes.
    TakeWritesAgain(folder);
    // A table open in the session is found by its name; opening it again is
    // refused as already open.
    const auto takesARow = [&]() -> std::string {
      const TQlbHandle again = ItemsHandle(session);
      if (again <= 0) return "the name gives " + std::to_string(again) + LastErrorText(session);
      std::string found;
      if (const int32_t count = QlbEng::GetTableRecordCount(again); count != 30)
        found += "count " + std::to_string(count) + "; ";
      if (const int32_t inserted = RunSql(session, "INSERT INTO Items VALUES ('new', 99)"); inserted < 0)
        return found + "an insert gives " + std::to_string(inserted) + LastErrorText(session);
      if (const int32_t count = QlbEng::GetTableRecordCount(again); count != 31)
        found += "after the insert: count " + std::to_string(count) + "; ";
      if (const TQlbResult closed = QlbEng::CloseTable(again); closed != 0)
        found += "closing gives " + std::to_string(closed) + "; ";
      return found;
    };
    std::string writable = takesARow();
    // A container that could not write the undo of its unit is to be opened
    // anew; then it takes writes again.
    if (!writable.empty() && kind == DatabaseKind::kContainer && refusal == Refusal::kWrites) {
      QlbEng::CloseDatabase(session);
      if (QlbEng::OpenDatabase(session, location, u"", u"", 0) != 0)
        return findings + "the database does not open again";
      writable = takesARow();
    }
    if (!writable.empty()) findings += "writable again: " + writable;
    return findings;
  });
  EXPECT_EQ(outcome, "");
}

INSTANTIATE_TEST_SUITE_P(BothKinds, TableRefusedChangeTest, RefusedChanges(),
                         RefusedChangeName("ClosedFirst", "OpenedByName"));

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


// A row the disk refuses at the session's first write (the folder turned
// read-only, or every write refused): the session counts the rows it had,
// the refused row reads nowhere, and once the disk takes writes (the
// database opened anew where the container could not write its own undo) a
// row goes in and a fresh process counts what the session counts.
class RefusedRowTest : public ::testing::TestWithParam<std::tuple<DatabaseKind, Refusal, bool>> {
protected:
  TempDir dir_;
};

TEST_P(RefusedRowTest, TheSessionCountsTheRowsItHadAndAFreshProcessAgrees) {
  const DatabaseKind kind = std::get<0>(GetParam());
  const Refusal refusal = std::get<1>(GetParam());
  const bool throughCursor = std::get<2>(GetParam());
  const std::string location = DatabaseLocation(dir_.Path(), kind);
  const ScopedEnv allowed("QLB_TEST_WRITE_DEATH", "1");
  const auto countInFreshProcess = [&]() {
    return crash::InChild([&]() -> std::string {
      const TChildSession child(dir_.Path(), location, Refusal::kNone);
      if (!child.Error.empty()) return child.Error;
      TQlbHandle relation = 0;
      if (QlbEng::TableExists(child.Session, "Items") == 0) {
        if (const std::string made = MakeItems(child.Session, relation); !made.empty()) return made;
      }
      return std::to_string(QlbEng::GetTableRecordCount(ItemsHandle(child.Session)));
    });
  };
  ASSERT_EQ(countInFreshProcess(), "30");
  const std::string outcome = crash::InChild([&]() -> std::string {
    const TChildSession child(dir_.Path(), location, refusal);
    if (!child.Error.empty()) return child.Error;
    const TQlbHandle session = child.Session;
    auto relation = static_cast<TQlbHandle>(QlbEng::OpenTable(session, u"Items", u"", 15, 0, 0));
    auto cursor = static_cast<TQlbHandle>(QlbEng::OpenCursor(relation, "C"));
    if (relation <= 0 || cursor <= 0) return "no table";
    const std::string folder = FolderOf(location, kind);
    if (const std::string refused = Refuse(refusal, folder); !refused.empty()) return refused;
    const auto insert = [&](std::string_view name) -> int32_t {
      if (!throughCursor) return RunSql(session, "INSERT INTO Items VALUES ('" + std::string(name) + "', 7)");
      if (const int32_t begun = QlbEng::BeginInsert(cursor); begun < 0) return begun;
      const int32_t posted = QlbEng::PostInsert(cursor);
      if (posted < 0) QlbEng::CancelInsert(cursor);
      return posted;
    };
    std::string findings;
    // Twice: a second refusal keeps the count too.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      if (const int32_t result = insert("refused"); result >= 0) {
        findings += "the refused row went in (" + std::to_string(result) + "); ";
        break;
      }
      for (const int32_t count : {QlbEng::GetTableRecordCount(relation), QlbEng::GetRecordCount(cursor)}) {
        if (count != 30 && !(count == kApiCannotOpenTable && LastErrorCode(session) != 0))
          findings += "refusal " + std::to_string(attempt) + ": count " + std::to_string(count) + "; ";
      }
      if (QlbEng::GotoRecordId(cursor, 31) > 0) findings += "the refused row reads; ";
    }
    // The disk takes writes again. (A directory's lock file whose write was
    // refused still counts its table as locked by another session: no row
    // is asked of it here.)
    TakeWritesAgain(folder);
    if (kind == DatabaseKind::kDirectory && refusal == Refusal::kWrites) return findings;
    const int32_t taken = insert("taken");
    if (taken < 0 && kind == DatabaseKind::kDirectory)
      findings += "writable again, an insert gives " + std::to_string(taken) + LastErrorText(session) + "; ";
    if (taken < 0 && kind == DatabaseKind::kContainer) {
      QlbEng::CloseCursor(cursor);
      QlbEng::CloseDatabase(session);
      if (QlbEng::OpenDatabase(session, location, u"", u"", 0) != 0)
        return findings + "the database does not open again";
      relation = static_cast<TQlbHandle>(QlbEng::OpenTable(session, u"Items", u"", 15, 0, 0));
      cursor = static_cast<TQlbHandle>(QlbEng::OpenCursor(relation, "C"));
      if (insert("taken") < 0) findings += "opened anew, an insert gives" + LastErrorText(session) + "; ";
    }
    if (const int32_t count = QlbEng::GetTableRecordCount(relation); count != 31)
      findings += "writable again: count " + std::to_string(count) + "; ";
    return findings;
  });
  EXPECT_EQ(outcome, "");
  EXPECT_EQ(countInFreshProcess(), kind == DatabaseKind::kDirectory && refusal == Refusal::kWrites ? "30" : "31");
}

INSTANTIATE_TEST_SUITE_P(
    BothKinds, RefusedRowTest,
    ::testing::Combine(::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                       ::testing::Values(Refusal::kWrites, Refusal::kReadOnlyFolder), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<DatabaseKind, Refusal, bool>>& info) {
      return KindName(std::get<0>(info.param)) + RefusalName(std::get<1>(info.param)) +
             (std::get<2>(info.param) ? "Cursor" : "Sql");
    });

} // namespace
} // namespace qlb
