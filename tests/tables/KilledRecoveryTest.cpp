// A recovery killed at each of its writes in turn. A writer dies in a
// transaction whose changes (records, memos, blobs, index keys, words) had
// reached the files; the next open undoes it, and is itself killed at its
// k-th write. Every later open, in a fresh process, finds the old records
// with every index (ordinary and full text) agreeing with them. (The
// instrumented builds kill it at a spread of its writes: crash::CutPoints.)

#include <filesystem>

#include "CrashTestSupport.h"
#include "ScopedEnv.h"
#include "TableTestSupport.h"
#include "platform/PlatformWriteDeath.h"
#include "tables/QlbFulltextResult.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using namespace qlb::testing;

constexpr int32_t kRows = 12;
const char* const kWords[] = {"alpha", "bravo", "charlie", "delta"};

// Row i of the committed state: its name is one word of four.
ItemModel Row(int32_t i) {
  ItemModel m = Item(i);
  m.Name = kWords[i % 4];
  return m;
}

// A session on the database with the item table open.
class Database {
 public:
  explicit Database(const std::string& location) {
    session_->SetDatabasePath(location);
    if (session_->OpenDatabase() != 0) {
      failure_ = "database does not open: " + Error();
      return;
    }
    slot_ = session_->OpenTableByName(u"Items", u"", 15, true, false);
    if (slot_ <= 0) failure_ = "table does not open: " + Error();
  }
  const std::string& Failure() const { return failure_; }
  TQlbLocalSession& Session() { return *session_; }
  TQlbTable& Table() { return *dynamic_cast<TQlbTable*>(session_->Relation(slot_)); }
  std::string Error() const { return session_->Services()->GetErrorText(); }

  // How many records the word finds, against what it should; "" when equal.
  std::string Finds(const std::string& word, size_t expected) {
    TQlbTable& table = Table();
    TQlbReadLock lock(table);
    TQlbFulltextResult result("", AnsiToWide(word), table.GetRecordCount());
    if (const TQlbResult r = table.FulltextSearch("", AnsiToWide(word), 1, result); r != 0) {
      return "search for " + word + " gives " + std::to_string(r) + ": " + Error();
    }
    size_t found = 0;
    for (int32_t n = 1; n <= table.GetRecordCount(); ++n) found += result.Contains(n) ? 1 : 0;
    if (found == expected) return "";
    return "\"" + word + "\" finds " + std::to_string(found) + " records for " + std::to_string(expected);
  }

 private:
  RegisteredSession session_;
  int16_t slot_ = 0;
  std::string failure_;
};

// The dictionary, the item table with two ordinary indexes and a full-text
// index over the name, and its committed rows.
std::string MakeDatabase(const std::string& location) {
  {
    RegisteredSession session;
    session->SetDatabasePath(location);
    if (session->OpenDatabase() != 0) return "database does not open: " + session->Services()->GetErrorText();
    const std::vector<TableColumn> words{{"Keyword", kColumnString, 40}, {"KeywordId", kColumnRecordId, 1}};
    if (TQlbLocalSession::EngineTableCreator()(*session, u"Words", ColumnInfos(words)) != 0) return "no dictionary";
    auto* dictionary =
        dynamic_cast<TQlbTable*>(session->Relation(session->OpenTableByName(u"Words", u"", 15, true, false)));
    if (dictionary == nullptr) return "dictionary does not open";
    TQlbIndexDef keyword;
    keyword.Clear();
    keyword.SetPart(1, 1, static_cast<uint16_t>(dictionary->GetColumnSize(1)), kColumnString);
    if (dictionary->CreateIndexFile("Keyword", keyword, nullptr, 0, false) < 0) return "no keyword index";
    if (TQlbLocalSession::EngineTableCreator()(*session, u"Items", ColumnInfos(ItemColumns())) != 0) {
      return "no table";
    }
  }
  Database db(location);
  if (!db.Failure().empty()) return db.Failure();
  TQlbTable& table = db.Table();
  for (const auto& [name, column] : {std::pair{"ByCode", kItemCode}, std::pair{"ByName", kItemName}}) {
    TQlbIndexDef definition;
    definition.Clear();
    definition.SetPart(1, static_cast<uint16_t>(column), static_cast<uint16_t>(table.GetColumnSize(column)),
                       static_cast<uint8_t>(table.GetColumnType(column)));
    if (table.CreateIndexFile(name, definition, nullptr, 0, false) < 0) return "no index: " + db.Error();
  }
  if (table.AddFulltextIndex("Text", "Name", {}, "Words") != 0) return "no full-text index: " + db.Error();
  for (int32_t i = 1; i <= kRows; ++i) {
    if (Items(table).Append(Row(i)) != 0) return "row not appended: " + db.Error();
  }
  return "";
}

// A writer dies in its transaction once its changes are in the files: new
// keys and words, other memos and blobs, records appended and removed as
// many as there were (a count that differs from the indexes' asks for a
// rebuild by itself).
std::string DieInTransaction(const std::string& location) {
  Database db(location);
  if (!db.Failure().empty()) return db.Failure();
  TQlbTable& table = db.Table();
  if (db.Session().StartTransaction() != 0) return "no transaction: " + db.Error();
  for (int32_t n = 1; n <= kRows; n += 3) {
    ItemModel changed = Row(n);
    changed.Name = "yankee";
    changed.Code = 9000 + n;
    changed.Note = std::string(700, 'x');
    changed.Photo = std::string(2000, 'y');
    if (Items(table).Modify(n, changed) != 0) return "not changed: " + db.Error();
  }
  for (int32_t n = 1; n <= 2; ++n) {
    ItemModel added = Row(100 + n);
    added.Name = "zulu";
    if (Items(table).Append(added) != 0) return "not appended: " + db.Error();
  }
  if (table.DeleteRecord(2, 0) != 0 || table.DeleteRecord(5, 0) != 0) return "not deleted: " + db.Error();
  if (table.Flush(false) != 0) return "not flushed: " + db.Error();
  ::kill(::getpid(), SIGKILL);
  return "alive";
}

// The committed rows, every index agreeing with them; "" when so.
std::string CheckOldState(const std::string& location) {
  Database db(location);
  if (!db.Failure().empty()) return db.Failure();
  TQlbTable& table = db.Table();
  if (table.GetRecordCount() != kRows) return "records: " + std::to_string(table.GetRecordCount());
  for (int32_t n = 1; n <= kRows; ++n) {
    if (Items(table).Read(n) != Row(n)) return "record " + std::to_string(n) + " is not the committed one";
  }
  if (const ::testing::AssertionResult match = IndexesMatchData(table); !match) {
    return std::string("indexes: ") + match.message();
  }
  for (int32_t w = 0; w < 4; ++w) {
    if (std::string wrong = db.Finds(kWords[w], kRows / 4); !wrong.empty()) return wrong;
  }
  for (const char* gone : {"yankee", "zulu"}) {
    if (std::string wrong = db.Finds(gone, 0); !wrong.empty()) return wrong;
  }
  return "";
}

class KilledRecoveryTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  std::string Location(const std::string& name) {
    return dir_.Path() + "/" + name + (GetParam() == DatabaseKind::kContainer ? ".qlbd" : "");
  }
  // A container goes with its journal.
  std::string Copied(const std::string& from, const std::string& name) {
    const std::string to = Location(name);
    for (const std::string suffix : {"", "-journal"}) {
      fs::remove_all(to + suffix);
      if (fs::exists(from + suffix)) fs::copy(from + suffix, to + suffix, fs::copy_options::recursive);
    }
    return to;
  }

  // A database at the location with a dead writer's log, and the writes of
  // its recovering open, counted once on a copy.
  void LeaveLog(const std::string& left, int64_t& writes) {
    if (GetParam() == DatabaseKind::kContainer) {
      ASSERT_TRUE(TvrCompoundFileIntf::CreateCompoundFile(left));
    } else {
      fs::create_directories(left);
    }
    ASSERT_EQ(crash::InChild([&] { return MakeDatabase(left); }), "");
    const std::string died = crash::InChild([&] { return DieInTransaction(left); });
    ASSERT_NE(died.find("signal 9"), std::string::npos) << died;
    const std::string whole = Copied(left, "whole");
    const std::string counted = crash::InChild([&]() -> std::string {
      if (!platform::ArmWriteDeath(0, false)) return "no write hook";
      Database db(whole);
      if (!db.Failure().empty()) return db.Failure();
      return "writes " + std::to_string(platform::WritesSinceArmed());
    });
    ASSERT_TRUE(counted.starts_with("writes ")) << counted;
    writes = std::stoll(counted.substr(7));
    // A container's transaction is one unit of its journal: the dead
    // writer's changes never reach the tables, and the open rolls back the
    // journal only.
    ASSERT_GT(writes, GetParam() == DatabaseKind::kDirectory ? 10 : 0);
    ASSERT_EQ(crash::InChild([&] { return CheckOldState(whole); }), "");
  }

  TempDir dir_;
};

TEST_P(KilledRecoveryTest, EveryLaterOpenFindsTheOldRowsAndIndexesAgreeingWithThem) {
  ShortLockWaits waits;
  const ScopedEnv allowed("QLB_TEST_WRITE_DEATH", "1");
  const std::string left = Location("left");
  int64_t writes = 0;
  ASSERT_NO_FATAL_FAILURE(LeaveLog(left, writes));
  for (const int64_t at : crash::CutPoints(writes)) {
    SCOPED_TRACE("recovery killed at write " + std::to_string(at) + " of " + std::to_string(writes));
    const std::string copy = Copied(left, "copy");
    const std::string killed = crash::InChild([&]() -> std::string {
      if (!platform::ArmWriteDeath(at, false)) return "no write hook";
      Database db(copy);
      return "survived: " + db.Failure();
    });
    ASSERT_NE(killed.find("signal 9"), std::string::npos) << killed;
    // Twice: the first open finishes what the kill cut short, the second
    // finds it done.
    ASSERT_EQ(crash::InChild([&] { return CheckOldState(copy); }), "");
    ASSERT_EQ(crash::InChild([&] { return CheckOldState(copy); }), "");
  }
}

// The same recovery on a disk that refuses every write from its k-th on: the
// process goes on, reads and closes; a later one finds the old rows.
TEST_P(KilledRecoveryTest, EveryLaterOpenAfterARefusedRecoveryFindsTheOldRowsAndAgreeingIndexes) {
  ShortLockWaits waits;
  const ScopedEnv allowed("QLB_TEST_WRITE_DEATH", "1");
  const std::string left = Location("left");
  int64_t writes = 0;
  ASSERT_NO_FATAL_FAILURE(LeaveLog(left, writes));
  for (const int64_t from : crash::CutPoints(writes)) {
    SCOPED_TRACE("every write of the recovery refused from write " + std::to_string(from) + " of " +
                 std::to_string(writes));
    const std::string copy = Copied(left, "copy");
    const std::string refused = crash::InChild([&]() -> std::string {
      if (!platform::ArmWriteFailure(from)) return "no write hook";
      Database db(copy);
      // Whatever the open answered, reading goes on as a program's does.
      if (db.Failure().empty()) (void)db.Table().GetRecordCount();
      return "";
    });
    ASSERT_EQ(refused, "");
    ASSERT_EQ(crash::InChild([&] { return CheckOldState(copy); }), "");
    ASSERT_EQ(crash::InChild([&] { return CheckOldState(copy); }), "");
  }
}

INSTANTIATE_TEST_SUITE_P(BothKinds, KilledRecoveryTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

}  // namespace
}  // namespace qlb
