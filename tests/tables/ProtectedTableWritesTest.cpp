// Protected tables written one record at a time. A write outside a
// transaction enciphers and writes only the cipher units it changed; the
// files stay byte for byte what the builds before this one wrote from the
// same work, so each build reads the other's tables. The fixture holds the
// files an earlier build wrote for each kind (QLB_WRITE_PROTECTED_FIXTURE=dir
// writes them again).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "ProcessTestSupport.h"
#include "TableTestSupport.h"
#include "TestTempDir.h"
#include "foundation/QlbCrypt.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using namespace qlb::testing;

struct KindCase {
  const char* Name;
  uint8_t Kind;
  const char16_t* Password;
};

constexpr KindCase kKinds[] = {
    {"password", kProtectPassword, u"fixture-secret"}, {"classic", kProtectClassic, u"fixture;4711"},
    {"fast", kProtectFast, u"fixture-secret"},         {"Blowfish", kProtectBlowfish, u"fixture-secret"},
    {"Rijndael", kProtectRijndael, u"fixture-secret"},
};

constexpr int32_t kRecords = 60;
constexpr const char* kCities[] = {"Aberdeen", "Frankfurt", "Heidelberg", "Lyon", "Tromso"};

// What record `no` holds after the work below; `changed` after a modify.
std::string NameOf(int32_t no, bool changed) {
  return (changed ? "Changed " : "Name ") + std::to_string((no * 7) % 61);
}
std::string NoteOf(int32_t no, bool changed) {
  std::string note;
  for (int32_t i = 0; i < no % 4 + 1; ++i) note += "note " + std::to_string(no) + (changed ? " again; " : "; ");
  return note;
}
std::string PhotoOf(int32_t no) {
  std::string photo(static_cast<size_t>(40 + no * 5), '\0');
  for (size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>((i * 31 + static_cast<size_t>(no)) & 0xFF);
  return photo;
}
bool Modified(int32_t no) { return no % 5 == 0 && no <= 40; }
bool Deleted(int32_t no) { return no == 3 || no == 17 || no == 44 || no == 59; }

// The table's own files: data, memo, blob and indexes (the database's
// control and lock files say nothing about the table's bytes).
std::map<std::string, std::string> FilesOf(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() ||
        (extension != ".dat" && extension != ".mmo" && extension != ".blb" && extension != ".ind")) {
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return files;
}

class ProtectedTableWritesTest : public ::testing::TestWithParam<KindCase> {
 protected:
  std::string Error() { return session_->Services()->GetErrorText(); }
  TQlbTable& Table() { return *dynamic_cast<TQlbTable*>(session_->Relation(slot_)); }

  // The database is opened first unless Write opened it already.
  void Open(const std::string& folder, bool openDatabase = true) {
    if (openDatabase) OpenDatabaseAt(*session_, folder);
    slot_ = session_->OpenTableByName(u"Orders", GetParam().Password, 15, true, false);
    ASSERT_GT(slot_, 0) << Error();
  }
  void Close() { ASSERT_EQ(session_->CloseRelation(slot_, true, true), 0) << Error(); }

  // Level 4, three indexes, a memo and a blob column: 60 records appended in
  // one transaction, then modifies and deletes one record per write.
  void Write(const std::string& folder) {
    OpenDatabaseAt(*session_, folder);
    const std::vector<TableColumn> columns{{"No", kColumnLongInt},
                                           {"Name", kColumnString, 30},
                                           {"City", kColumnString, 20},
                                           {"Note", kColumnMemo},
                                           {"Photo", kColumnBlob}};
    ASSERT_EQ(session_->CreateTable(u"Orders", u"*", GetParam().Kind, GetParam().Password, 4, 1000,
                                    ColumnInfos(columns), nullptr, nullptr, nullptr, false, nullptr),
              0)
        << Error();
    slot_ = session_->OpenTableByName(u"Orders", GetParam().Password, 15, true, false);
    ASSERT_GT(slot_, 0) << Error();
    TQlbTable& table = Table();
    for (const auto& [name, column] : {std::pair{"ByNo", 1}, std::pair{"ByName", 2}, std::pair{"ByCity", 3}}) {
      TQlbIndexDef definition;
      definition.Clear();
      definition.SetPart(1, static_cast<uint16_t>(column), static_cast<uint16_t>(table.GetColumnSize(column)),
                         static_cast<uint8_t>(table.GetColumnType(column)));
      ASSERT_GE(table.CreateIndexFile(name, definition, nullptr, 0, false), 0) << Error();
    }
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    ASSERT_EQ(session_->StartTransaction(), 0) << Error();
    for (int32_t no = 1; no <= kRecords; ++no) {
      table.InitRecord(record.data());
      table.SetIntegerColumn(record.data(), 1, false, no);
      table.SetStringColumn(record.data(), 2, false, NameOf(no, false));
      table.SetStringColumn(record.data(), 3, false, kCities[no % 5]);
      const TQlbPendingBlobs pending{{4, NoteOf(no, false), u""}, {5, PhotoOf(no), u""}};
      int32_t recordNo = 0;
      ASSERT_EQ(table.AppendRecord(record.data(), recordNo, &pending), 0) << Error();
    }
    ASSERT_EQ(session_->EndTransaction(true), 0) << Error();
    for (int32_t no = 1; no <= kRecords; ++no) {
      if (!Modified(no)) continue;
      ASSERT_EQ(table.ReadRecord(no, record.data()), 0) << Error();
      const std::vector<uint8_t> old = record;
      table.SetStringColumn(record.data(), 2, false, NameOf(no, true));
      const TQlbPendingBlobs pending{{4, NoteOf(no, true), u""}};
      ASSERT_EQ(table.ModifyRecord(record.data(), old.data(), no, &pending), 0) << Error();
    }
    // A delete may move another record into the freed place: found by key.
    for (int32_t no = 1; no <= kRecords; ++no) {
      if (!Deleted(no)) continue;
      table.InitRecord(record.data());
      table.SetIntegerColumn(record.data(), 1, false, no);
      const int32_t recordNo = table.FindRecordByKey(record.data(), table.IndexNoByName("ByNo"));
      ASSERT_GT(recordNo, 0) << no;
      ASSERT_EQ(table.DeleteRecord(recordNo, 0), 0) << Error();
    }
    Close();
  }

  // Every record as the work left it, through the index on the name too.
  void ExpectRecords() {
    TQlbTable& table = Table();
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    int32_t live = 0;
    for (int32_t n = table.FirstRecordNo(); n > 0; n = table.NextRecordNo(n)) {
      ASSERT_EQ(table.ReadRecord(n, record.data()), 0) << Error();
      int32_t no = 0;
      ASSERT_TRUE(table.GetIntegerColumn(record.data(), 1, no));
      ASSERT_FALSE(Deleted(no)) << no;
      std::string name, note, photo;
      table.GetStringColumn(record.data(), 2, name);
      EXPECT_EQ(name, NameOf(no, Modified(no))) << no;
      ASSERT_EQ(table.ReadMemoOfRecord(record.data(), 4, false, -1, note), 0) << Error();
      EXPECT_EQ(note, NoteOf(no, Modified(no))) << no;
      ASSERT_EQ(table.ReadBlobOfRecord(record.data(), 5, photo), 0) << Error();
      EXPECT_EQ(photo, PhotoOf(no)) << no;
      std::vector<uint8_t> probe(record.size());
      table.InitRecord(probe.data());
      table.SetStringColumn(probe.data(), 2, false, name);
      EXPECT_EQ(table.FindRecordByKey(probe.data(), table.IndexNoByName("ByName")), n) << no;
      ++live;
    }
    EXPECT_EQ(live, kRecords - 4);
  }

  TempDir dir_;
  RegisteredSession session_;
  int16_t slot_ = 0;
};

fs::path FixtureFolder(const KindCase& kind) { return fs::path(QLB_TABLES_FIXTURE_DIR) / "protected-writes" / kind.Name; }

TEST_P(ProtectedTableWritesTest, FilesAreThoseEarlierBuildsWroteAndReadBack) {
  const std::string folder = dir_.Path() + "/db";
  fs::create_directories(folder);
  Write(folder);
  if (const char* out = std::getenv("QLB_WRITE_PROTECTED_FIXTURE"); out != nullptr && *out != '\0') {
    const fs::path target = fs::path(out) / GetParam().Name;
    fs::create_directories(target);
    for (const auto& [name, bytes] : FilesOf(folder)) std::ofstream(target / name, std::ios::binary) << bytes;
    GTEST_SKIP() << "fixture written to " << target;
  }
  Open(folder, false);
  ExpectRecords();
  // The data file's header holds a name made afresh for each table: its
  // records are compared, every other file whole.
  const auto header = static_cast<size_t>(Table().DataFile()->HeaderSize());
  Close();
  const auto written = FilesOf(folder);
  const auto stored = FilesOf(FixtureFolder(GetParam()));
  ASSERT_EQ(stored.size(), 6u);
  for (const auto& [name, bytes] : stored) {
    ASSERT_TRUE(written.contains(name)) << name;
    const size_t from = name.ends_with(".dat") ? header : 0;
    ASSERT_GT(bytes.size(), from) << name;
    EXPECT_TRUE(written.at(name).compare(from, std::string::npos, bytes, from) == 0) << name << " differs from the fixture";
  }
  EXPECT_EQ(written.size(), stored.size());
}

TEST_P(ProtectedTableWritesTest, FixtureOfAnEarlierBuildReads) {
  const std::string folder = dir_.Path() + "/db";
  fs::create_directories(folder);
  for (const auto& [name, bytes] : FilesOf(FixtureFolder(GetParam()))) {
    std::ofstream(fs::path(folder) / name, std::ios::binary) << bytes;
  }
  Open(folder);
  ExpectRecords();
  Close();
}

// A one-record modify outside a transaction enciphers its record, a unit
// or two of each index it changes and of the memo, not whole tiles of them.
TEST_P(ProtectedTableWritesTest, OneRecordModifyEnciphersWhatItChanged) {
  if (GetParam().Kind == kProtectPassword) GTEST_SKIP() << "this kind keeps the data plain";
  const std::string folder = dir_.Path() + "/db";
  fs::create_directories(folder);
  Write(folder);
  Open(folder, false);
  TQlbTable& table = Table();
  std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
  ASSERT_EQ(table.ReadRecord(2, record.data()), 0) << Error();
  const std::vector<uint8_t> old = record;
  table.SetStringColumn(record.data(), 2, false, "Renamed");
  const uint64_t before = EncipheredByteCount();
  ASSERT_EQ(table.ModifyRecord(record.data(), old.data(), 2, nullptr), 0) << Error();
  const uint64_t enciphered = EncipheredByteCount() - before;
  // The name index's node losing the old key and the one taking the new
  // key (4 KiB each here), the record itself and its undo image; whole
  // tiles of every index and of the memo came to three times that.
  EXPECT_GT(enciphered, 0u);
  EXPECT_LE(enciphered, 2u * 4096u + 2u * static_cast<uint64_t>(table.GetRecordSize())) << enciphered;
  Close();
}

// The undo image a change logs is the record as the data file enciphered it
// before: taken from beside the kept record, it is not enciphered again, and
// the log undoes the change as before.
TEST_P(ProtectedTableWritesTest, LoggedImageIsNotEncipheredAgain) {
  if (GetParam().Kind == kProtectPassword) GTEST_SKIP() << "this kind keeps the data plain";
  const std::string folder = dir_.Path() + "/db";
  fs::create_directories(folder);
  Write(folder);
  Open(folder, false);
  TQlbTable& table = Table();
  const auto size = static_cast<uint64_t>(table.GetRecordSize());
  std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
  ASSERT_EQ(session_->StartTransaction(), 0) << Error();
  for (const int32_t n : {2, 9}) {
    ASSERT_EQ(table.ReadRecord(n, record.data()), 0) << Error();
    const std::vector<uint8_t> old = record;
    table.SetStringColumn(record.data(), 2, false, "Renamed " + std::to_string(n));
    const uint64_t before = EncipheredByteCount();
    ASSERT_EQ(table.ModifyRecord(record.data(), old.data(), n, nullptr), 0) << Error();
    // The new record alone; the index nodes wait for the commit.
    EXPECT_EQ(EncipheredByteCount() - before, size) << n;
  }
  // A delete logs the deleted and the moved record's images the same way;
  // the rollback puts every one back.
  ASSERT_EQ(table.DeleteRecord(4, 0), 0) << Error();
  ASSERT_EQ(session_->EndTransaction(false), 0) << Error();
  Close();
  Open(folder, false);
  ExpectRecords();
  Close();
}

// Inside a transaction the index nodes wait for the commit, which enciphers
// each changed node once, however many of the changes fell in it.
TEST_P(ProtectedTableWritesTest, CommitEnciphersEachChangedNodeOnce) {
  if (GetParam().Kind == kProtectPassword) GTEST_SKIP() << "this kind keeps the data plain";
  const std::string folder = dir_.Path() + "/db";
  fs::create_directories(folder);
  Write(folder);
  Open(folder, false);
  TQlbTable& table = Table();
  std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
  ASSERT_EQ(session_->StartTransaction(), 0) << Error();
  for (const int32_t n : {2, 9, 12, 21, 33}) {
    ASSERT_EQ(table.ReadRecord(n, record.data()), 0) << Error();
    const std::vector<uint8_t> old = record;
    table.SetStringColumn(record.data(), 2, false, "Renamed " + std::to_string(n));
    ASSERT_EQ(table.ModifyRecord(record.data(), old.data(), n, nullptr), 0) << Error();
  }
  const uint64_t before = EncipheredByteCount();
  ASSERT_EQ(session_->EndTransaction(true), 0) << Error();
  // The name index of 60 keys is one 4 KiB node: five changes in it, one
  // node enciphered.
  EXPECT_EQ(EncipheredByteCount() - before, 4096u);
  Close();
}

// A protected table's records are kept deciphered once read or written; a
// kept record is used only while the file's bytes under it are still the
// ones it was deciphered from.
class ProtectedRecordReadsTest : public ::testing::TestWithParam<std::tuple<KindCase, DatabaseKind>> {
 protected:
  const KindCase& Kind() const { return std::get<0>(GetParam()); }
  std::string Location() { return DatabaseLocation(dir_.Path(), std::get<1>(GetParam())); }

  // Ten records "Name 1" .. "Name 10", an index on the number.
  void Make() {
    RegisteredSession maker;
    OpenDatabaseAt(*maker, Location());
    const std::vector<TableColumn> columns{{"No", kColumnLongInt}, {"Name", kColumnString, 30}};
    ASSERT_EQ(maker->CreateTable(u"Orders", u"*", Kind().Kind, Kind().Password, 4, 1000, ColumnInfos(columns),
                                 nullptr, nullptr, nullptr, false, nullptr),
              0)
        << maker->Services()->GetErrorText();
    const int16_t slot = maker->OpenTableByName(u"Orders", Kind().Password, 15, true, false);
    ASSERT_GT(slot, 0) << maker->Services()->GetErrorText();
    TQlbTable& table = *dynamic_cast<TQlbTable*>(maker->Relation(slot));
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    for (int32_t no = 1; no <= 10; ++no) {
      table.InitRecord(record.data());
      table.SetIntegerColumn(record.data(), 1, false, no);
      table.SetStringColumn(record.data(), 2, false, "Name " + std::to_string(no));
      int32_t recordNo = 0;
      ASSERT_EQ(table.AppendRecord(record.data(), recordNo, nullptr), 0) << maker->Services()->GetErrorText();
    }
    ASSERT_EQ(maker->CloseRelation(slot, true, true), 0);
  }

  static TQlbTable* Open(TQlbLocalSession& session, const KindCase& kind, int16_t& slot) {
    slot = session.OpenTableByName(u"Orders", kind.Password, 15, true, false);
    return slot > 0 ? dynamic_cast<TQlbTable*>(session.Relation(slot)) : nullptr;
  }
  // Record n's name, or "?" when it cannot be read.
  static std::string NameAt(TQlbTable& table, int32_t n) {
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    if (table.ReadRecord(n, record.data()) != 0) return "?";
    std::string name;
    table.GetStringColumn(record.data(), 2, name);
    return name;
  }
  static TQlbResult Rename(TQlbTable& table, int32_t n, const std::string& name) {
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    if (const TQlbResult r = table.ReadRecord(n, record.data()); r != 0) return r;
    const std::vector<uint8_t> old = record;
    table.SetStringColumn(record.data(), 2, false, name);
    return table.ModifyRecord(record.data(), old.data(), n, nullptr);
  }

  TempDir dir_;
};

TEST_P(ProtectedRecordReadsTest, RolledBackChangeIsReadAsItWasBefore) {
  Make();
  RegisteredSession session;
  OpenDatabaseAt(*session, Location());
  int16_t slot = 0;
  TQlbTable* opened = Open(*session, Kind(), slot);
  ASSERT_NE(opened, nullptr) << session->Services()->GetErrorText();
  TQlbTable& table = *opened;
  ASSERT_EQ(NameAt(table, 4), "Name 4");
  ASSERT_EQ(session->StartTransaction(), 0);
  ASSERT_EQ(Rename(table, 4, "Rolled back"), 0) << session->Services()->GetErrorText();
  EXPECT_EQ(NameAt(table, 4), "Rolled back");
  ASSERT_EQ(session->EndTransaction(false), 0);
  EXPECT_EQ(NameAt(table, 4), "Name 4");
  ASSERT_EQ(session->CloseRelation(slot, true, true), 0);
}

TEST_P(ProtectedRecordReadsTest, ChangeOfAnotherSessionIsRead) {
  Make();
  RegisteredSession mine, theirs;
  OpenDatabaseAt(*mine, Location());
  OpenDatabaseAt(*theirs, Location());
  int16_t mySlot = 0, theirSlot = 0;
  TQlbTable* myTable = Open(*mine, Kind(), mySlot);
  TQlbTable* theirTable = Open(*theirs, Kind(), theirSlot);
  ASSERT_TRUE(myTable != nullptr && theirTable != nullptr);
  TQlbTable& table = *myTable;
  TQlbTable& other = *theirTable;
  for (int32_t n = 1; n <= 10; ++n) ASSERT_EQ(NameAt(table, n), "Name " + std::to_string(n));
  ASSERT_EQ(Rename(other, 6, "Theirs"), 0) << theirs->Services()->GetErrorText();
  EXPECT_EQ(NameAt(table, 6), "Theirs");
  EXPECT_EQ(NameAt(table, 5), "Name 5");
  ASSERT_EQ(theirs->CloseRelation(theirSlot, true, true), 0);
  ASSERT_EQ(mine->CloseRelation(mySlot, true, true), 0);
}

// The child is forked before the parent opens anything; pipes order the steps.
TEST_P(ProtectedRecordReadsTest, ChangeOfAnotherProcessIsRead) {
  Make();
  const std::string location = Location();
  const KindCase kind = Kind();
  testing::Pipe go, written, done;
  testing::Child child([&] {
    if (go.Receive() != 'g') return 1;
    TQlbLocalSession session(TQlbEngine::Default());
    if (!OpenChildSession(session, location)) return 2;
    int16_t slot = 0;
    TQlbTable* table = Open(session, kind, slot);
    int code = table != nullptr ? 0 : 3;
    for (int32_t n = 2; code == 0 && n <= 10; n += 3) {
      if (Rename(*table, n, "Child " + std::to_string(n)) != 0) code = 4;
    }
    written.Send(code == 0 ? 'w' : 'x');
    if (done.Receive() != 'd' && code == 0) code = 5;
    if (slot > 0) session.CloseRelation(slot, true, true);
    session.Disconnect();
    return code;
  });
  RegisteredSession session;
  OpenDatabaseAt(*session, location);
  int16_t slot = 0;
  TQlbTable* opened = Open(*session, kind, slot);
  ASSERT_NE(opened, nullptr) << session->Services()->GetErrorText();
  TQlbTable& table = *opened;
  for (int32_t n = 1; n <= 10; ++n) ASSERT_EQ(NameAt(table, n), "Name " + std::to_string(n));
  go.Send('g');
  ASSERT_EQ(written.Receive(), 'w');
  // Seen while the child still has the table open.
  for (int32_t n = 1; n <= 10; ++n) {
    EXPECT_EQ(NameAt(table, n), (n % 3 == 2 ? "Child " : "Name ") + std::to_string(n)) << n;
  }
  done.Send('d');
  EXPECT_EQ(child.Wait(), 0);
  ASSERT_EQ(session->CloseRelation(slot, true, true), 0);
}

constexpr KindCase kCipherKinds[] = {kKinds[1], kKinds[2], kKinds[3], kKinds[4]};

INSTANTIATE_TEST_SUITE_P(
    Kinds, ProtectedRecordReadsTest,
    ::testing::Combine(::testing::ValuesIn(kCipherKinds),
                       ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer)),
    [](const ::testing::TestParamInfo<std::tuple<KindCase, DatabaseKind>>& info) {
      return std::string(std::get<0>(info.param).Name) +
             (std::get<1>(info.param) == DatabaseKind::kDirectory ? "Directory" : "Container");
    });

INSTANTIATE_TEST_SUITE_P(Kinds, ProtectedTableWritesTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace qlb
