// A container's lock, move and journal files, beside it in its folder,
// planted as links to a file elsewhere: every use of the table refuses with a message
// naming the side file, and the link's target is neither read nor written
// (its bytes stay, and the kernel's watch on its folder sees no open). The
// journal is met by every change of the container's tables and of its
// catalogue, each of which names it.

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "TableTestSupport.h"
#include "tables/QlbLocSessIntf.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using namespace qlb::testing;

// Whether any file of the folder was opened, read or made since the watch
// began.
class FolderTouched {
 public:
  explicit FolderTouched(const std::string& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS | IN_CREATE | IN_MODIFY), 0);
  }
  ~FolderTouched() { ::close(fd_); }
  FolderTouched(const FolderTouched&) = delete;
  FolderTouched& operator=(const FolderTouched&) = delete;
  bool Any() {
    alignas(inotify_event) char buffer[4096];
    return ::read(fd_, buffer, sizeof buffer) > 0;
  }

 private:
  int fd_;
};

std::string Contents(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct PlantedCase {
  const char* Name;    // of the side file
  const char* Target;  // what the linked file holds
};

class ContainerSideFileLinksTest : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(ContainerSideFileLinksTest, APlantedLinkIsRefusedByNameAndItsTargetIsUntouched) {
  ShortLockWaits waits;
  TempDir dir;
  const std::string outside = dir.Path() + "/out";
  fs::create_directories(outside);
  const std::string target = outside + "/target";
  std::ofstream(target, std::ios::binary) << GetParam().Target;
  const std::string location = DatabaseLocation(dir.Path(), DatabaseKind::kContainer);
  {
    RegisteredSession session;
    OpenDatabaseAt(*session, location);
    const std::vector<TableColumn> columns{{"Id", kColumnLongInt}, {"Title", kColumnString, 40}};
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*session, u"T", ColumnInfos(columns)), 0);
  }
  const std::string side = GetParam().Name;
  fs::remove(dir.Path() + "/" + side);
  fs::create_symlink(target, dir.Path() + "/" + side);

  FolderTouched touched(outside);
  RegisteredSession session;
  OpenDatabaseAt(*session, location);
  std::string refusals;
  const int16_t slot = session->OpenTableByName(u"T", u"", 15, true, false);
  if (slot <= 0) {
    refusals = session->Services()->GetErrorText();
  } else {
    auto& table = dynamic_cast<TQlbTable&>(*session->Relation(slot));
    // Every way to the side files: appends, a deletion that moves a record,
    // and a transaction.
    for (int32_t id = 1; id <= 3; ++id) {
      std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
      ASSERT_EQ(table.InitRecord(record.data()), 0);
      table.SetColumnFromText(record.data(), 1, false, std::to_string(id));
      int32_t recordNo = 0;
      if (table.AppendRecord(record.data(), recordNo, nullptr) < 0) refusals += session->Services()->GetErrorText() + "\n";
    }
    if (table.GetRecordCount() > 1 && table.DeleteRecord(1, 0) < 0) {
      refusals += session->Services()->GetErrorText() + "\n";
    }
    if (session->StartTransaction() == 0) {
      std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
      ASSERT_EQ(table.InitRecord(record.data()), 0);
      int32_t recordNo = 0;
      if (table.AppendRecord(record.data(), recordNo, nullptr) < 0) refusals += session->Services()->GetErrorText() + "\n";
      if (session->EndTransaction(true) != 0) refusals += session->Services()->GetErrorText() + "\n";
    }
  }
  SCOPED_TRACE(refusals);
  EXPECT_FALSE(touched.Any());
  EXPECT_EQ(Contents(target), GetParam().Target);
  // A link is either refused by its name or taken away without a look at
  // its target; it is never used.
  if (fs::is_symlink(dir.Path() + "/" + side)) {
    EXPECT_NE(refusals.find(side), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Planted, ContainerSideFileLinksTest,
                         ::testing::Values(PlantedCase{"shop!T.net", ""},
                                           PlantedCase{"shop!T.net", "someone else's bytes"},
                                           PlantedCase{"shop!T.mov", ""},
                                           PlantedCase{"shop!T.mov", "someone else's bytes"},
                                           PlantedCase{"shop.qlbd-journal", ""},
                                           PlantedCase{"shop.qlbd-journal", "someone else's bytes"}),
                         [](const ::testing::TestParamInfo<PlantedCase>& info) {
                           std::string name = info.param.Name;
                           name = name.substr(name.find_last_of(".-") + 1);
                           return name + (*info.param.Target != '\0' ? "Filled" : "Empty");
                         });

// ---------------------------------------------------------------------------
// The journal planted as a link, met by each kind of change

enum : int32_t { kId = 1, kTitle, kNote };

// The container's tables T (Id, Title, Note memo; index ByTitle), Other of
// the same columns, and Plain (Id, Title).
class PlantedJournal {
 public:
  PlantedJournal() : outside_(dir_.Path() + "/out"), target_(outside_ + "/target") {
    fs::create_directories(outside_);
    std::ofstream(target_, std::ios::binary) << kTargetBytes;
    location_ = DatabaseLocation(dir_.Path(), DatabaseKind::kContainer);
  }

  static constexpr const char* kTargetBytes = "someone else's bytes";

  void Make(int32_t records) {
    RegisteredSession session;
    Prepare(session);
    const std::vector<TableColumn> columns{{"Id", kColumnLongInt}, {"Title", kColumnString, 40}, {"Note", kColumnMemo}};
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*session, u"T", ColumnInfos(columns)), 0);
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*session, u"Other", ColumnInfos(columns)), 0);
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*session, u"Plain", ColumnInfos({{"Id", kColumnLongInt}, {"Title", kColumnString, 40}})), 0);
    {
      TQlbTable& plain = Open(session, u"Plain");
      for (int32_t id = 1; id <= records; ++id) ASSERT_EQ(Append(plain, id), 0) << session->Services()->GetErrorText();
    }
    TQlbTable& table = Open(session, u"T");
    ASSERT_GE(table.CreateIndex("ByTitle", "Title", nullptr, 0, false), 0) << session->Services()->GetErrorText();
    for (int32_t id = 1; id <= records; ++id) ASSERT_EQ(Append(table, id), 0) << session->Services()->GetErrorText();
  }

  void Plant() { fs::create_symlink(target_, Journal()); }
  void Unplant() { fs::remove(Journal()); }

  // A session of the container that compiles index descriptions.
  void Prepare(RegisteredSession& session) const {
    OpenDatabaseAt(*session, location_);
    session->Services()->SetCoder(std::make_unique<TestCoder>(session.Number()));
    session->Services()->SetSolver(std::make_unique<TestSolver>(session.Number()));
  }

  static TQlbTable& Open(RegisteredSession& session, std::u16string_view name) {
    const int16_t slot = session->OpenTableByName(name, u"", 15, true, false);
    EXPECT_GT(slot, 0) << session->Services()->GetErrorText();
    return dynamic_cast<TQlbTable&>(*session->Relation(slot));
  }

  static TQlbResult Append(TQlbTable& table, int32_t id) {
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    if (const TQlbResult init = table.InitRecord(record.data()); init < 0) return init;
    table.SetColumnFromText(record.data(), kId, false, std::to_string(id));
    table.SetColumnFromText(record.data(), kTitle, false, "title " + std::to_string(id));
    const TQlbPendingBlobs note{{kNote, "note of " + std::to_string(id), u""}};
    int32_t recordNo = 0;
    return table.AppendRecord(record.data(), recordNo, table.GetColumnCount() >= kNote ? &note : nullptr);
  }

  // Changes the title, and the note to `note` unless it is empty.
  static TQlbResult Retitle(TQlbTable& table, int32_t recordNo, const std::string& note = "") {
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    if (const TQlbResult read = table.ReadRecord(recordNo, record.data()); read < 0) return read;
    const std::vector<uint8_t> old = record;
    table.SetColumnFromText(record.data(), kTitle, false, "changed");
    const TQlbPendingBlobs values{{kNote, note, u""}};
    return table.ModifyRecord(record.data(), old.data(), recordNo, note.empty() ? nullptr : &values);
  }

  // Id and title of every record of the table, in record order.
  std::vector<std::string> Rows(std::u16string_view name) {
    RegisteredSession session;
    Prepare(session);
    std::vector<std::string> rows;
    const int16_t slot = session->OpenTableByName(name, u"", 15, true, false);
    if (slot <= 0) return rows;
    auto& table = dynamic_cast<TQlbTable&>(*session->Relation(slot));
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    for (int32_t n = 1; n <= table.GetRecordCount(); ++n) {
      EXPECT_EQ(table.ReadRecord(n, record.data()), 0);
      std::string id;
      std::string title;
      table.GetColumnAsText(record.data(), kId, id);
      table.GetColumnAsText(record.data(), kTitle, title);
      rows.push_back(id + " " + title);
    }
    return rows;
  }

  std::string Journal() const { return location_ + "-journal"; }
  const std::string& Outside() const { return outside_; }
  const std::string& Target() const { return target_; }

 private:
  ShortLockWaits waits_;
  TempDir dir_;
  std::string outside_;
  std::string target_;
  std::string location_;
};

// A change as the API runs it: an engine exception that leaves it is
// recorded and returned, as at the boundary.
using TJournalChange = std::function<TQlbResult(RegisteredSession&, PlantedJournal&)>;

struct JournalCase {
  const char* Name;
  int32_t Records;  // in T before the journal is planted
  TJournalChange Change;
};

void PrintTo(const JournalCase& c, std::ostream* os) { *os << c.Name; }

TQlbResult InTransaction(RegisteredSession& session, const std::function<TQlbResult()>& change) {
  if (const TQlbResult started = session->StartTransaction(); started != 0) return started;
  if (const TQlbResult changed = change(); changed < 0) {
    session->EndTransaction(false);
    return changed;
  }
  return session->EndTransaction(true);
}

const std::vector<TableColumn> kAltered{{"Id", kColumnLongInt}, {"Title", kColumnString, 60}, {"Note", kColumnMemo}};

const JournalCase kJournalCases[] = {
    {"FirstAppend", 0, [](RegisteredSession& s, PlantedJournal&) { return PlantedJournal::Append(PlantedJournal::Open(s, u"T"), 1); }},
    {"Append", 3, [](RegisteredSession& s, PlantedJournal&) { return PlantedJournal::Append(PlantedJournal::Open(s, u"T"), 4); }},
    {"Update", 3, [](RegisteredSession& s, PlantedJournal&) { return PlantedJournal::Retitle(PlantedJournal::Open(s, u"T"), 2); }},
    {"Delete", 3, [](RegisteredSession& s, PlantedJournal&) { return PlantedJournal::Open(s, u"T").DeleteRecord(2, 0); }},
    {"Empty", 3, [](RegisteredSession& s, PlantedJournal&) { return PlantedJournal::Open(s, u"T").EmptyTable(); }},
    // Plain: no memo and no index, so the transaction's log is the first
    // file the commit writes.
    {"FirstAppendCommitted", 0,
     [](RegisteredSession& s, PlantedJournal&) {
       TQlbTable& table = PlantedJournal::Open(s, u"Plain");
       return InTransaction(s, [&] { return PlantedJournal::Append(table, 1); });
     }},
    {"UpdateCommitted", 3,
     [](RegisteredSession& s, PlantedJournal&) {
       TQlbTable& table = PlantedJournal::Open(s, u"Plain");
       return InTransaction(s, [&] { return PlantedJournal::Retitle(table, 2); });
     }},
    {"ChangesCommitted", 3,
     [](RegisteredSession& s, PlantedJournal&) {
       TQlbTable& table = PlantedJournal::Open(s, u"T");
       return InTransaction(s, [&] {
         TQlbResult r = PlantedJournal::Append(table, 4);
         if (r >= 0) r = PlantedJournal::Retitle(table, 1);
         if (r >= 0) r = table.DeleteRecord(3, 0);
         return r;
       });
     }},
    // More than the log holds back: its entries reach the container before
    // the commit.
    {"LargeTransaction", 3,
     [](RegisteredSession& s, PlantedJournal&) {
       TQlbTable& table = PlantedJournal::Open(s, u"T");
       return InTransaction(s, [&] {
         for (int32_t n = 0; n < 40; ++n) {
           const std::string note(10000, static_cast<char>('a' + n % 26));
           if (const TQlbResult r = PlantedJournal::Retitle(table, 1 + n % 3, note); r < 0) return r;
         }
         return TQlbResult{0};
       });
     }},
    // A second session's write ends the unit the transaction holds: the
    // transaction's commit is told of the journal too.
    {"CommitAfterASecondSessionWrote", 3,
     [](RegisteredSession& s, PlantedJournal& db) {
       TQlbTable& table = PlantedJournal::Open(s, u"T");
       return InTransaction(s, [&] {
         if (const TQlbResult r = PlantedJournal::Retitle(table, 2); r < 0) return r;
         RegisteredSession second;
         db.Prepare(second);
         EXPECT_EQ(PlantedJournal::Append(PlantedJournal::Open(second, u"Other"), 1), -kMsgFileWriteError);
         EXPECT_EQ(second->Services()->ErrorDetail(), db.Journal());
         return TQlbResult{0};
       });
     }},
    {"CreateTable", 3,
     [](RegisteredSession& s, PlantedJournal&) {
       return TQlbLocalSession::EngineTableCreator()(*s, u"U", ColumnInfos(kAltered));
     }},
    {"AlterTable", 3,
     [](RegisteredSession& s, PlantedJournal&) {
       PlantedJournal::Open(s, u"T");
       const std::vector<TQlbColumnInfo> columns = ColumnInfos(kAltered);
       return s->AlterTable(s->OpenTableByName(u"T", u"", 15, true, false), PlainAlteration(columns));
     }},
    {"DropTable", 3, [](RegisteredSession& s, PlantedJournal&) { return s->DropTable("T", u"", 0, {}, 0); }},
    {"RenameTable", 3, [](RegisteredSession& s, PlantedJournal&) { return s->RenameTable(u"T", u"V", u""); }},
    {"CreateIndex", 3,
     [](RegisteredSession& s, PlantedJournal&) {
       return static_cast<TQlbResult>(PlantedJournal::Open(s, u"T").CreateIndex("ById", "Id", nullptr, 0, false));
     }},
    {"DropIndex", 3,
     [](RegisteredSession& s, PlantedJournal&) {
       TQlbTable& table = PlantedJournal::Open(s, u"T");
       return table.DropIndex(table.IndexNumberByName("ByTitle"));
     }},
};

class PlantedJournalTest : public ::testing::TestWithParam<JournalCase> {};

TEST_P(PlantedJournalTest, TheChangeIsRefusedNamingTheJournalAndTheTargetIsUntouched) {
  PlantedJournal db;
  db.Make(GetParam().Records);
  const std::vector<std::string> before = db.Rows(u"T");
  ASSERT_EQ(before.size(), static_cast<size_t>(GetParam().Records));
  db.Plant();
  {
    FolderTouched touched(db.Outside());
    RegisteredSession session;
    db.Prepare(session);
    TQlbResult result;
    try {
      result = GetParam().Change(session, db);
    } catch (const std::exception&) {
      result = RecordCaughtException(*session->Services(), kMsgException);
    }
    EXPECT_EQ(result, -kMsgFileWriteError) << session->Services()->GetErrorText();
    EXPECT_EQ(session->Services()->ErrorCode(), -kMsgFileWriteError);
    EXPECT_EQ(session->Services()->ErrorDetail(), db.Journal());
    EXPECT_FALSE(touched.Any());
  }
  EXPECT_EQ(Contents(db.Target()), PlantedJournal::kTargetBytes);
  EXPECT_TRUE(fs::is_symlink(db.Journal()));
  // Nothing of the change reached the container.
  db.Unplant();
  EXPECT_EQ(db.Rows(u"T"), before);
  EXPECT_EQ(db.Rows(u"Plain"), before);
  EXPECT_TRUE(db.Rows(u"U").empty());
}

INSTANTIATE_TEST_SUITE_P(Changes, PlantedJournalTest, ::testing::ValuesIn(kJournalCases),
                         [](const ::testing::TestParamInfo<JournalCase>& info) { return info.param.Name; });

}  // namespace
}  // namespace qlb
