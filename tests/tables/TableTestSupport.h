// What the engine-table tests share: a session with operating-system file
// systems, the test compiler and interpreter, short lock-file waits; making a
// table's files and opening it; reading records back into a plain model; and
// a full check that every index holds exactly the keys of the data file.
#pragma once

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbServices.h"
#include "foundation/vrCompoundFile.h"
#include "foundation/vrFileSystem.h"
#include "platform/PlatformTime.h"
#include "tables/QlbBlobFile.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbLocks.h"
#include "tables/QlbRelList.h"
#include "tables/QlbTable.h"
#include "tables/RelationTestSupport.h"

namespace qlb::testing {

// No unlock flushes or lowers a level at random while it lives: for a test
// that counts flushes or watches a file kept under the level.
struct NoRandomRelease {
  NoRandomRelease() { RandomLockRelease = false; }
  ~NoRandomRelease() { RandomLockRelease = true; }
  NoRandomRelease(const NoRandomRelease&) = delete;
  NoRandomRelease& operator=(const NoRandomRelease&) = delete;
};

// Data-file flags of a column definition.
inline constexpr uint32_t kNullable = 0x20;

struct TableColumn {
  std::string Name;
  uint16_t Type;
  int32_t Size = 0;  // characters of text columns, decimals of Float
  uint32_t Flags = 0;
  std::string Text = {};  // Enum values or the linked table
};

// Operating-system files whose creation, reads or writes fail, while armed,
// for names that end in a given text.
class FaultyFileSystem : public TvrOSFileSystem {
 public:
  std::string FailCreatesOf;
  std::string FailReadsOf;
  std::string FailWritesOf;

  int32_t FileCreate(const std::string& name) override {
    if (Matches(name, FailCreatesOf)) {
      SetLastError(5);
      return -1;
    }
    return Remember(TvrOSFileSystem::FileCreate(name), name);
  }
  int32_t FileOpen(const std::string& name, uint32_t mode) override {
    return Remember(TvrOSFileSystem::FileOpen(name, mode), name);
  }
  int64_t FileRead(int32_t handle, void* buffer, int64_t count, int64_t offset) override {
    if (Matches(NameOf(handle), FailReadsOf)) {
      SetLastError(5);
      return -1;
    }
    return TvrOSFileSystem::FileRead(handle, buffer, count, offset);
  }
  int64_t FileWrite(int32_t handle, const void* buffer, int64_t count, int64_t offset) override {
    if (Matches(NameOf(handle), FailWritesOf)) {
      SetLastError(5);
      return -1;
    }
    return TvrOSFileSystem::FileWrite(handle, buffer, count, offset);
  }
  void FileClose(int32_t handle) override {
    {
      const std::lock_guard<std::mutex> lock(namesMutex_);
      names_.erase(handle);
    }
    TvrOSFileSystem::FileClose(handle);
  }

 protected:
  // The engine's unlock thread closes files too.
  std::string NameOf(int32_t handle) const {
    const std::lock_guard<std::mutex> lock(namesMutex_);
    const auto found = names_.find(handle);
    return found == names_.end() ? std::string() : found->second;
  }

 private:
  static bool Matches(const std::string& name, const std::string& suffix) {
    return !suffix.empty() && name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  int32_t Remember(int32_t handle, const std::string& name) {
    const std::lock_guard<std::mutex> lock(namesMutex_);
    if (handle >= 0) names_[handle] = name;
    return handle;
  }
  mutable std::mutex namesMutex_;
  std::map<int32_t, std::string> names_;
};

// Waits of the lock file in these tests: 1 ms steps, 2,000 attempts.
class ShortLockWaits {
 public:
  ShortLockWaits() : step_(LockFileWaitStep.load()), attempts_(LockFileAttempts.load()) {
    LockFileWaitStep = 1;
    LockFileAttempts = 2000;
  }
  ~ShortLockWaits() {
    LockFileWaitStep = step_;
    LockFileAttempts = attempts_;
  }

 private:
  int32_t step_;
  int32_t attempts_;
};

// A lock-wait limit of `limitMs` in steps of `stepMs`, for a scope: set
// before any child is forked, so that the children wait alike.
class LockWaitLimit {
 public:
  LockWaitLimit(int32_t stepMs, int32_t limitMs)
      : step_(LockFileWaitStep.exchange(stepMs)), attempts_(LockFileAttempts.exchange(limitMs / stepMs)) {}
  ~LockWaitLimit() {
    LockFileWaitStep = step_;
    LockFileAttempts = attempts_;
  }
  LockWaitLimit(const LockWaitLimit&) = delete;
  LockWaitLimit& operator=(const LockWaitLimit&) = delete;

 private:
  int32_t step_;
  int32_t attempts_;
};

// A table object of a test: leaves the relation list when it goes.
struct TableDeleter {
  void operator()(TQlbTable* table) const {
    RelationList().Clear(table->GetHandle());
    delete table;
  }
};
using TablePtr = std::unique_ptr<TQlbTable, TableDeleter>;

// One session of the tests: its services and the tables it registers.
class TableSession {
 public:
  explicit TableSession(uint16_t number, int32_t connectionId = 0) : number_(number) {
    Services = std::make_unique<TQlbServices>(number, TQlbEngine::Default());
    Services->SetSessionId(connectionId != 0 ? connectionId : 4000 + number);
    Services->SetSessionName("Tester" + std::to_string(number));
    Services->SetDatabaseFileSystem(std::make_unique<TvrOSFileSystem>());
    Services->SetSideFileSystem(std::make_unique<TvrOSFileSystem>());
    auto files = std::make_unique<FaultyFileSystem>();
    Files = files.get();
    Services->SetOSFileSystem(std::move(files));
    Services->SetCoder(std::make_unique<TestCoder>(number));
    Services->SetSolver(std::make_unique<TestSolver>(number));
  }
  ~TableSession() = default;
  TableSession(const TableSession&) = delete;
  TableSession& operator=(const TableSession&) = delete;

  // A table object in the next free slot of this session.
  TablePtr NewTable(const std::string& path) {
    TablePtr table(new TQlbTable(Services.get()));
    table->TablePath = path;
    const uint16_t slot = static_cast<uint16_t>(slots_.size() + 1);
    slots_.push_back(slot);
    table->SetRelationSlot(slot);
    RelationList().SetRelation(table->GetHandle(), table.get());
    return table;
  }

  // Creates the files of a table; the object is closed afterwards.
  void Create(const std::string& path, int32_t level, const std::vector<TableColumn>& columns,
              const TQlbNamedDefs* keys = nullptr, const TQlbPrimaryKeyDef* primaryKey = nullptr) {
    auto table = NewTable(path);
    table->CreateFileObjects(Services->GetFileSystem(path.substr(0, path.find_last_of("\\/") + 1)), level);
    TQlbDataFile1& data = *table->DataFile();
    data.SetProtectionKind(kProtectNone);
    for (const TableColumn& c : columns) {
      ASSERT_EQ(data.AddColumn(c.Name, c.Type, c.Size, c.Flags, c.Text, u""), 0) << c.Name;
    }
    if (primaryKey != nullptr) data.SetPrimaryKeyDef(*primaryKey);
    TQlbNamedDefs none;
    ASSERT_EQ(table->CreateFiles(keys != nullptr ? keys : &none, &none), 0) << Services->GetErrorText();
  }

  TablePtr Open(const std::string& path, uint16_t mode = 0x000F, bool repair = false) {
    auto table = NewTable(path);
    table->SetAccessFlags(mode);
    const TQlbResult result = table->OpenRelation(repair ? 1 : 0);
    EXPECT_EQ(result, 0) << Services->GetErrorText();
    return table;
  }

  std::unique_ptr<TQlbServices> Services;
  FaultyFileSystem* Files = nullptr;  // the tables' file system, owned by the services

 private:
  uint16_t number_;
  std::vector<uint16_t> slots_;
};

// What a session's unlock thread does: every few milliseconds, each table
// that has been idle long enough gives its operating-system level back when
// another client waits for it.
class IdleReleaser {
 public:
  explicit IdleReleaser(std::vector<TQlbTable*> tables)
      : tables_(std::move(tables)), thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            {
              std::lock_guard<std::mutex> guard(lock_);
              for (TQlbTable* table : tables_) table->ReleaseIfIdle(platform::TickCountMs());
            }
            platform::SleepMs(2);
          }
        }) {}
  // Tables added must outlive the releaser.
  void Add(TQlbTable* table) {
    std::lock_guard<std::mutex> guard(lock_);
    tables_.push_back(table);
  }

 private:
  std::mutex lock_;
  std::vector<TQlbTable*> tables_;
  std::jthread thread_;
};

// An accessor stand-in: says which record it edits and counts what it hears.
class RecordingObserver : public IQlbRelationObserver {
 public:
  int32_t Editing = 0;
  int32_t ReloadedCount = 0;
  int32_t EmptiedCount = 0;
  std::vector<std::pair<int32_t, int32_t>> Ranges;
  std::vector<int32_t> Changed;

  void GetObserverName(std::string& name) override { name = "Observer"; }
  void RecordsChanged(int32_t first, int32_t last) override { Ranges.emplace_back(first, last); }
  void RecordChanged(int32_t recordNo) override { Changed.push_back(recordNo); }
  void Reloaded() override { ++ReloadedCount; }
  void Emptied() override { ++EmptiedCount; }
  void CanReleaseIndex(int16_t, bool&) override {}
  void EventReceived(int32_t) override {}
  bool IsEditingRecord(int32_t recordNo) override { return Editing != 0 && recordNo == Editing; }
};

// A record in plain values: the column texts and the memo/blob contents.
struct PlainRecord {
  std::vector<std::string> Texts;
  std::map<int32_t, std::string> Chains;
  friend bool operator==(const PlainRecord&, const PlainRecord&) = default;
};

inline PlainRecord ReadPlain(TQlbTable& table, int32_t recordNo) {
  PlainRecord plain;
  std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
  EXPECT_EQ(table.ReadRecord(recordNo, record.data()), 0);
  for (int32_t n = 1; n <= table.GetColumnCount(); ++n) {
    const TQlbColumnType type = table.GetColumnType(n);
    if (type == kColumnMemo) {
      std::string text;
      EXPECT_GE(table.ReadMemoOfRecord(record.data(), n, false, -1, text), 0);
      plain.Chains[n] = text;
      plain.Texts.emplace_back();
    } else if (type == kColumnBlob) {
      std::string data;
      EXPECT_GE(table.ReadBlobOfRecord(record.data(), n, data), 0);
      plain.Chains[n] = data;
      plain.Texts.emplace_back();
    } else if (type == kColumnWideMemo) {
      std::u16string text;
      EXPECT_GE(table.ReadWideMemoOfRecord(record.data(), n, text), 0);
      plain.Chains[n] = WideToAnsi(text);
      plain.Texts.emplace_back();
    } else {
      std::string text;
      table.GetColumnAsText(record.data(), n, text);
      plain.Texts.push_back(text);
    }
  }
  return plain;
}

inline std::vector<PlainRecord> ReadAll(TQlbTable& table) {
  std::vector<PlainRecord> all;
  for (int32_t n = 1; n <= table.GetRecordCount(); ++n) all.push_back(ReadPlain(table, n));
  return all;
}

// Every index holds exactly one key per record, built from the record as the
// data file has it: walks each index in full and compares.
inline ::testing::AssertionResult IndexesMatchData(TQlbTable& table) {
  const int32_t count = table.GetRecordCount();
  std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
  for (int16_t slot = table.GetFirstIndexNo(); slot <= table.GetLastIndexNo(); ++slot) {
    TQlbIndexFile* index = table.GetIndexFile(slot);
    if (index == nullptr) continue;
    if (!table.IsIndexOpen(slot, true)) return ::testing::AssertionFailure() << "index " << slot << " does not open";
    const size_t size = static_cast<size_t>(index->KeySize());
    std::vector<std::vector<uint8_t>> expected;
    for (int32_t n = 1; n <= count; ++n) {
      if (table.ReadRecord(n, record.data()) != 0) return ::testing::AssertionFailure() << "record " << n;
      std::vector<uint8_t> key(size);
      table.BuildKey(record.data(), index->Definition(), key.data(), n);
      expected.push_back(std::move(key));
    }
    std::vector<std::vector<uint8_t>> found;
    std::vector<uint8_t> key(size);
    TQlbResult r = table.FirstKey(slot, key.data());
    while (r == 0) {
      found.push_back(key);
      if (found.size() > static_cast<size_t>(count) + 1) break;
      r = table.NextKey(slot, key.data());
    }
    if (found.size() != expected.size()) {
      return ::testing::AssertionFailure() << index->IndexName << ": " << found.size() << " keys for " << count
                                           << " records";
    }
    for (const std::vector<uint8_t>& k : found) {
      uint32_t recordNo = 0;
      std::memcpy(&recordNo, k.data(), 4);
      if (recordNo < 1 || recordNo > static_cast<uint32_t>(count) || expected[recordNo - 1] != k) {
        return ::testing::AssertionFailure() << index->IndexName << ": stale key of record " << recordNo;
      }
    }
    if (index->KeyCount() != static_cast<uint32_t>(count)) {
      return ::testing::AssertionFailure() << index->IndexName << ": key count " << index->KeyCount();
    }
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// The item table most record tests use: a RecordId, a name, a nullable
// quantity, a code, a memo, a blob and a wide memo.

enum : int32_t { kItemId = 1, kItemName, kItemQty, kItemCode, kItemNote, kItemPhoto, kItemRemark };

inline std::vector<TableColumn> ItemColumns() {
  return {{"Id", kColumnRecordId, 1},  {"Name", kColumnString, 20}, {"Qty", kColumnLongInt, 0, kNullable},
          {"Code", kColumnLongInt},    {"Note", kColumnMemo},       {"Photo", kColumnBlob},
          {"Remark", kColumnWideMemo}};
}

struct ItemModel {
  std::string Name;
  int32_t Qty = 0;
  int32_t Code = 0;
  std::string Note;
  std::string Photo;
  std::u16string Remark;
  friend bool operator==(const ItemModel&, const ItemModel&) = default;
};

inline void PrintTo(const ItemModel& m, std::ostream* os) {
  *os << "{" << m.Name << ", " << m.Qty << ", " << m.Code << ", \"" << m.Note << "\", " << m.Photo.size()
      << " bytes, " << m.Remark.size() << " units}";
}

// A distinct item for every number.
inline ItemModel Item(int32_t i) {
  ItemModel m;
  m.Name = "Item" + std::to_string(i % 7);
  m.Qty = i;
  m.Code = 1000 + i;
  m.Note = "note of " + std::to_string(i);
  m.Photo = std::string(static_cast<size_t>(i % 5) * 300, static_cast<char>('a' + i % 26));
  m.Remark = i % 3 == 0 ? u"" : u"r\u00E9mark " + AnsiToWide(std::to_string(i));
  return m;
}

// Record operations on an item table in model terms.
class Items {
 public:
  explicit Items(TQlbTable& table) : table_(table) {}

  std::vector<uint8_t> NewRecord() const { return std::vector<uint8_t>(static_cast<size_t>(table_.GetRecordSize()) + 1); }

  void Fill(std::vector<uint8_t>& record, const ItemModel& m) const {
    table_.SetColumnFromText(record.data(), kItemName, false, m.Name);
    table_.SetColumnFromText(record.data(), kItemQty, false, std::to_string(m.Qty));
    table_.SetColumnFromText(record.data(), kItemCode, false, std::to_string(m.Code));
  }

  static TQlbPendingBlobs Values(const ItemModel& m) {
    return {{kItemNote, m.Note, u""}, {kItemPhoto, m.Photo, u""}, {kItemRemark, "", m.Remark}};
  }

  TQlbResult Append(const ItemModel& m, int32_t* recordNo = nullptr) const {
    std::vector<uint8_t> record = NewRecord();
    const TQlbResult init = table_.InitRecord(record.data());
    if (init < 0) return init;
    Fill(record, m);
    const TQlbPendingBlobs pending = Values(m);
    int32_t n = 0;
    const TQlbResult result = table_.AppendRecord(record.data(), n, &pending);
    if (recordNo != nullptr) *recordNo = n;
    return result;
  }

  // Rewrites the record; `values` also rewrites its memo, blob and wide memo.
  TQlbResult Modify(int32_t recordNo, const ItemModel& m, bool values = true) const {
    std::vector<uint8_t> record = NewRecord();
    const TQlbResult read = table_.ReadRecord(recordNo, record.data());
    if (read < 0) return read;
    const std::vector<uint8_t> old = record;
    Fill(record, m);
    const TQlbPendingBlobs pending = values ? Values(m) : TQlbPendingBlobs{};
    return table_.ModifyRecord(record.data(), old.data(), recordNo, &pending);
  }

  ItemModel Read(int32_t recordNo) const {
    ItemModel m;
    std::vector<uint8_t> record = NewRecord();
    EXPECT_EQ(table_.ReadRecord(recordNo, record.data()), 0);
    table_.GetColumnAsText(record.data(), kItemName, m.Name);
    table_.GetIntegerColumn(record.data(), kItemQty, m.Qty);
    table_.GetIntegerColumn(record.data(), kItemCode, m.Code);
    EXPECT_GE(table_.ReadMemoOfRecord(record.data(), kItemNote, false, -1, m.Note), 0);
    EXPECT_GE(table_.ReadBlobOfRecord(record.data(), kItemPhoto, m.Photo), 0);
    EXPECT_GE(table_.ReadWideMemoOfRecord(record.data(), kItemRemark, m.Remark), 0);
    return m;
  }

  std::vector<ItemModel> ReadAll() const {
    std::vector<ItemModel> all;
    for (int32_t n = 1; n <= table_.GetRecordCount(); ++n) all.push_back(Read(n));
    return all;
  }

 private:
  TQlbTable& table_;
};

inline std::vector<ItemModel> ItemsUpTo(int32_t n) {
  std::vector<ItemModel> items;
  for (int32_t i = 1; i <= n; ++i) items.push_back(Item(i));
  return items;
}

// The engine error an action raised; 0 when it raised none.
inline int16_t RaisedError(const std::function<void()>& action) {
  try {
    action();
  } catch (const EQlbEngine& e) {
    return e.ErrorCode;
  }
  return 0;
}

// Column descriptions of a table definition, as table creation takes them.
inline std::vector<TQlbColumnInfo> ColumnInfos(const std::vector<TableColumn>& columns) {
  std::vector<TQlbColumnInfo> infos;
  for (const TableColumn& c : columns) {
    TQlbColumnInfo info;
    std::snprintf(info.Name, sizeof info.Name, "%s", c.Name.c_str());
    std::snprintf(info.ExtraText, sizeof info.ExtraText, "%s", c.Text.c_str());
    info.Type = c.Type;
    info.Length = c.Size;
    info.Flags = static_cast<uint8_t>(c.Flags);
    infos.push_back(info);
  }
  return infos;
}

// A local session registered in the process's session list and connected,
// with the makers it starts with; removed (and so disconnected) at the end.
class RegisteredSession {
 public:
  RegisteredSession() {
    std::unique_ptr<TQlbSession> session =
        std::make_unique<TQlbLocalSession>(TQlbEngine::Default());
    number_ = SessionList().Add(session);
    EXPECT_GT(number_, 0);
    local_ = FindLocalSession(TQlbEngine::Default(), number_);
    local_->Connect(static_cast<uint16_t>(number_));
  }
  ~RegisteredSession() { SessionList().Remove(number_); }
  RegisteredSession(const RegisteredSession&) = delete;
  RegisteredSession& operator=(const RegisteredSession&) = delete;

  TQlbLocalSession& operator*() const { return *local_; }
  TQlbLocalSession* operator->() const { return local_; }
  uint16_t Number() const { return static_cast<uint16_t>(number_); }

 private:
  int32_t number_ = 0;
  TQlbLocalSession* local_ = nullptr;
};

// An alteration to the columns in the default driver, unprotected, with no
// keys, checks or foreign keys; the columns must outlive the call.
inline TQlbLocalSession::TAlterForm PlainAlteration(std::span<const TQlbColumnInfo> columns, uint16_t level = 5,
                                                    int32_t recordLimit = 1000000) {
  return {.LanguageDriver = "*",
          .ProtectionKind = kProtectNone,
          .Level = level,
          .RecordLimit = recordLimit,
          .Columns = columns,
          .ColumnCount = static_cast<int16_t>(columns.size())};
}

// The two kinds of database a session opens, for tests that run on both.
enum class DatabaseKind { kDirectory, kContainer };

inline std::string DatabaseKindName(const ::testing::TestParamInfo<DatabaseKind>& info) {
  return info.param == DatabaseKind::kDirectory ? "Directory" : "Container";
}

// The database of the kind in the folder, made on first use: the directory
// "db" or the container "shop.qlbd".
inline std::string DatabaseLocation(const std::string& folder, DatabaseKind kind) {
  if (kind == DatabaseKind::kDirectory) {
    const std::string directory = folder + "/db";
    std::filesystem::create_directories(directory);
    return directory;
  }
  const std::string container = folder + "/shop.qlbd";
  if (!std::filesystem::exists(container)) {
    EXPECT_TRUE(TvrCompoundFileIntf::CreateCompoundFile(container));
  }
  return container;
}

// A name an alteration gives its work table, its files set aside and its
// marker (inside a container the logs carry the container's name first).
inline bool IsAlterationLeftover(const std::string& name) {
  return name.starts_with("~") || name.find("!~") != std::string::npos || name.ends_with("~") ||
         name.ends_with(".alt");
}

// The first file an alteration left behind, or "".
inline std::string AlterationLeftover(DatabaseKind kind, const std::string& location) {
  if (kind == DatabaseKind::kDirectory) {
    for (const auto& entry : std::filesystem::directory_iterator(location)) {
      if (IsAlterationLeftover(entry.path().filename().string())) return entry.path().filename().string();
    }
    return "";
  }
  TvrCompoundFileIntf container;
  container.FileName = location;
  container.Open();
  std::string found;
  TvrSearchRec rec;
  if (container.FindFirst("*", 0, rec)) {
    do {
      if (found.empty() && IsAlterationLeftover(rec.Name)) found = rec.Name;
    } while (container.FindNext(rec));
    container.FindClose(rec);
  }
  container.Close();
  return found;
}

// Points the session at the database at the location and opens it.
inline void OpenDatabaseAt(TQlbLocalSession& session, const std::string& location) {
  session.SetDatabasePath(location);
  EXPECT_EQ(session.OpenDatabase(), 0) << session.Services()->GetErrorText();
}

// A child process's session, numbered 1, on the database at the location;
// false when the database does not open.
inline bool OpenChildSession(TQlbLocalSession& session, const std::string& location) {
  session.Connect(1);
  session.SetDatabasePath(location);
  return session.OpenDatabase() == 0;
}

// Makes a database at the location holding the item table with the first
// `count` items, and closes it again.
inline void MakeItemsDatabase(const std::string& location, int32_t count) {
  RegisteredSession maker;
  OpenDatabaseAt(*maker, location);
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*maker, u"Items", ColumnInfos(ItemColumns())), 0);
  const int16_t slot = maker->OpenTableByName(u"Items", u"", 15 /* shared */, true, false);
  ASSERT_GT(slot, 0);
  Items items(*dynamic_cast<TQlbTable*>(maker->Relation(slot)));
  for (int32_t i = 1; i <= count; ++i) ASSERT_EQ(items.Append(Item(i)), 0);
  ASSERT_EQ(maker->CloseDatabase(), 0);
}

// A client of another process in the table's lock file.
class OtherClient {
 public:
  OtherClient(TQlbLocalSession& session, TQlbTable& table) : lockFile_(*session.Services()->SideFileSystem()) {
    lockFile_.OwnerId = 777;
    lockFile_.UserName = "Other";
    lockFile_.Open(table.SideFileBaseName(), false);
  }
  ~OtherClient() {
    if (writing_) lockFile_.LowerLevel(2, 0);
    lockFile_.Close();
  }
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  bool TakeWriteLevel() {
    writing_ = lockFile_.RaiseLevel(0, 2, false);
    return writing_;
  }
  void GiveBack() {
    if (writing_) lockFile_.LowerLevel(2, 0);
    writing_ = false;
  }
  // Whether the write level can be had now (it is given back at once).
  bool CanWrite() {
    const bool ok = TakeWriteLevel();
    GiveBack();
    return ok;
  }

 private:
  TQlbLockFile lockFile_;
  bool writing_ = false;
};

// Lock waits that give up at once, for the length of a scope: a table another
// client writes is refused before the test notices any wait.
class ImpatientLockWaits {
 public:
  ImpatientLockWaits() : attempts_(LockFileAttempts.load()) { LockFileAttempts = 3; }
  ~ImpatientLockWaits() { LockFileAttempts = attempts_; }
  ImpatientLockWaits(const ImpatientLockWaits&) = delete;
  ImpatientLockWaits& operator=(const ImpatientLockWaits&) = delete;

 private:
  int32_t attempts_;
};

}  // namespace qlb::testing
