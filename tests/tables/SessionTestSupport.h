// Doubles for the tests of the local session and the database context: a
// table whose file is a small text ("FAKETABLE", its password, its columns
// and rows) read from the session's file systems, an accessor that walks its
// rows, an alias over another relation, and a creator of such table files.
#pragma once

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrCompoundFile.h"
#include "foundation/vrFileSystem.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb::testing {

// The text of a table file: password, read-only marker, columns
// ("name:type[:linked]") and rows ("v1|v2|v3").
struct FakeTableFile {
  // The password stands in clear as the second line of the text. An empty one means an unprotected
  // table, which opens whatever password is given.
  std::string Password;
  bool ReadOnly = false;
  std::vector<std::string> Columns = {"Name:1", "Path:1", "Password:1"};
  std::vector<std::vector<std::string>> Rows;

  std::string Text() const {
    std::string text = "FAKETABLE\n" + Password + "\n" + (ReadOnly ? "RO" : "RW") + "\n";
    text += std::to_string(Columns.size()) + "\n";
    for (const auto& c : Columns) text += c + "\n";
    for (const auto& row : Rows) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i];
      text += line + "\n";
    }
    return text;
  }
};

// Empty parts between separators are kept, but a trailing one is not: "a||b" gives three parts,
// "a|" gives one, and an empty text gives none. A row whose last value is empty therefore reads
// back one field short, which FakeAccessor answers with an empty text.
inline std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// Writes a file through a file system (an operating-system one or a container).
inline bool WriteThrough(TvrFileSystem& fileSystem, const std::string& name, const std::string& content) {
  const int32_t handle = fileSystem.FileCreate(name);
  if (handle < 0) return false;
  // A short write counts as a failure. The result is kept until the handle is closed, so the file
  // is closed on both outcomes.
  const bool ok = fileSystem.FileWrite(handle, content.data(), static_cast<int64_t>(content.size()), 0) ==
                  static_cast<int64_t>(content.size());
  fileSystem.FileClose(handle);
  return ok;
}

inline bool WriteOsFile(const std::string& name, const std::string& content) {
  TvrOSFileSystem fileSystem;
  return WriteThrough(fileSystem, name, content);
}

// Writes files into a container file (made when missing).
inline bool WriteContainerFile(const std::string& container, const std::string& name, const std::string& content) {
  // An existing container is kept and gets the file added. Creation is tried just for a missing
  // one, and its failure returns before anything is opened.
  if (!platform::FileExists(container) && !TvrCompoundFileIntf::CreateCompoundFile(container)) return false;
  TvrCompoundFileIntf intf;
  intf.FileName = container;
  intf.Open();
  const bool ok = WriteThrough(intf, name, content);
  intf.Close();
  return ok;
}

// Open() turns the file's text into Columns and Rows, and the navigation methods then work on Rows
// by numbers from 1. Record changes, memos, blobs and locks are stubs that report success and
// change nothing, so a test can't observe an effect through them.
class FakeTable : public TQlbRelation, public IQlbSessionTable {
 public:
  explicit FakeTable(TQlbServices* services) : TQlbRelation(services) { ++Alive; }
  // In a destructor virtual calls stop at the class being destroyed, so IsOpen() here reads open_
  // even for a FakeAlias, whose own flag is already gone. Closing at this level still reaches this
  // class's CloseFiles(), which the base destructor could no longer do.
  ~FakeTable() override {
    if (IsOpen()) Close();
    --Alive;
  }

  // Shared by all instances, aliases included, so a test can check that a session destroyed what
  // it made. Compare it with an earlier reading when other tables may still be alive.
  static inline std::atomic<int> Alive{0};
  // Set to catch an idle release offered to a table that is not open.
  static inline std::atomic<int> ReleasesWhileClosed{0};
  // These two are atomic so that a test can read them while another thread is inside
  // ReleaseIfIdle().
  std::atomic<int> Releases{0};
  std::atomic<uint32_t> LastTick{0};
  std::vector<std::vector<std::string>> Rows;
  std::u16string Path;
  std::u16string PasswordGiven;
  std::string FilePassword;
  bool RelationTable = false;
  bool Temporary = false;
  // Holds 0xFFFF until the first Open() of this object. Open() sets it before its checks, so a
  // refused open shows its mode too.
  uint16_t OpenedWith = 0xFFFF;

  // ---- IQlbSessionTable
  const std::u16string& GetTablePath() const override { return Path; }
  void SetTablePath(std::u16string_view path) override { Path = path; }
  void SetTablePassword(std::u16string_view password) override { PasswordGiven = password; }
  void SetRelationTable(bool on) override { RelationTable = on; }
  bool IsTemporary() const override { return Temporary; }
  void SetTemporary(bool on) override { Temporary = on; }
  // Depends on FilePassword, which is known once Open() has read the file; before that the answer
  // is 1 even for a protected file.
  uint8_t GetProtectionKind() override { return FilePassword.empty() ? 1 : 3; }
  void GetDataFilePassword(std::u16string& password) override { password = AnsiToWide(FilePassword); }
  // The tick is stored before the counter goes up, so a test that sees a new count also sees a
  // tick at least that recent. A call on a closed table is counted in both counters.
  void ReleaseIfIdle(uint32_t now) override {
    if (!open_.load()) ++ReleasesWhileClosed;
    LastTick = now;
    ++Releases;
  }
  TQlbResult DeleteFiles() override {
    const std::string path = WideToAnsi(Path);
    return FileSystemOf(path)->DeleteFile(path) ? 0 : -3;
  }

  // ---- the relation
  bool IsOpen() override { return open_.load(); }
  // Read-only means that no access bit is set in the mode, the same test by which Open() decides
  // whether a file marked RO may be opened.
  bool IsReadOnly() override { return (OpenMode & kAccessBits) == 0; }
  bool IsExclusive() override { return (OpenMode & kExclusiveBit) != 0; }
  void GetName(std::string& name) override {
    // Both separators are accepted, so "db/a.dat" and "db\a.dat" both give "a.dat". A path without
    // one is returned whole.
    const std::string path = WideToAnsi(Path);
    const size_t cut = path.find_last_of("\\/");
    name = cut == std::string::npos ? path : path.substr(cut + 1);
  }
  void GetTableName(std::string& name) override {
    GetName(name);
    // Cuts at the last dot: "a.b.dat" becomes "a.b", and a name without a dot stays as it is.
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
  }
  int16_t GetLevel() override { return 5; }
  int32_t GetRecordSize() override {
    int32_t size = 0;
    for (int32_t n = 1; n <= GetColumnCount(); ++n) size += GetColumnSize(n);
    return size;
  }
  int32_t GetRecordCount() override { return static_cast<int32_t>(Rows.size()); }
  int32_t GetCheckCount() override { return 0; }
  TQlbCheckDef* GetCheck(int32_t) override { return nullptr; }
  int32_t GetForeignKeyCount() override { return 0; }
  TQlbForeignKeyDef* GetForeignKey(int32_t) override { return nullptr; }
  // The checks run in a fixed order: readable file with the marker (-37), password (-38),
  // read-only marker (-115). Each returns before Columns, Rows or open_ change. FilePassword is
  // already set when the password check fails, so the protection kind can be asked after a
  // refusal.
  TQlbResult Open(uint16_t openMode) override {
    OpenedWith = openMode;
    const std::string path = WideToAnsi(Path);
    TvrFileSystem* fs = FileSystemOf(path);
    std::string text;
    if (fs == nullptr || !ReadAll(*fs, path, text) || text.rfind("FAKETABLE\n", 0) != 0) {
      Services->SetError(37, path);
      return -37;
    }
    // From here the lines are taken by position. A text cut short makes at() throw instead of
    // returning a result code, so test files must be complete.
    const std::vector<std::string> lines = Split(text, '\n');
    FilePassword = lines.at(1);
    if (!FilePassword.empty() && WideToAnsi(PasswordGiven) != FilePassword) {
      Services->SetError(38, "");
      return -38;
    }
    if (lines.at(2) == "RO" && (OpenMode & kAccessBits) != 0) {
      Services->SetError(115, path);
      return -115;
    }
    const size_t columns = std::stoul(lines.at(3));
    Columns.Clear();
    uint32_t offset = 0;
    for (size_t i = 0; i < columns; ++i) {
      const std::vector<std::string> parts = Split(lines.at(4 + i), ':');
      const int32_t type = std::stoi(parts.at(1));
      std::unique_ptr<TQlbColumnDef> column;
      // Relation and link columns need the name of the table they lead to, the optional third
      // part. When it is missing, an empty name is passed.
      if (type == kColumnRelation || type == kColumnLink) {
        column = std::make_unique<TQlbAdlColumnDef>(parts[0], parts.size() > 2 ? parts[2] : "", 0,
                                                    static_cast<TQlbColumnType>(type));
      } else {
        column = CreateColumnDef(type, parts[0], 0);
      }
      // Columns are packed without gaps: with sizes 4, 60 and 8 the offsets are 0, 4 and 64. The
      // size is added before the definition is moved into the list, since the pointer is empty
      // afterwards.
      column->Offset = offset;
      offset += column->Size;
      Columns.Add(std::move(column));
    }
    Rows.clear();
    for (size_t i = 4 + columns; i < lines.size(); ++i) {
      // An empty line is no row, so a row made of a single empty value is lost on reading.
      if (!lines[i].empty()) Rows.push_back(Split(lines[i], '|'));
    }
    // Comes after the columns are in place, because GetRecordSize() sums their sizes. The open
    // flag is set last, so another thread that sees it set finds the table filled.
    AllocateRecordBuffer();
    open_ = true;
    return 0;
  }
  TQlbResult CloseFiles() override {
    open_ = false;
    return 0;
  }
  int32_t GetBlobSize(int32_t, int32_t) override { return 0; }
  int32_t GetMemoSize(int32_t, int32_t) override { return 0; }
  TQlbResult ReadMemo(int32_t, int32_t, std::string& text, bool, int32_t) override {
    text.clear();
    return 0;
  }
  uint16_t GetBlobFormat(int32_t, int32_t) override { return 0; }
  TQlbResult ReadBlob(int32_t, int32_t, std::string& data) override {
    data.clear();
    return 0;
  }
  TQlbResult ReadWideMemo(int32_t, int32_t, std::u16string& text) override {
    text.clear();
    return 0;
  }
  TQlbResult CheckIndex(TQlbRelation&) override { return 0; }
  TQlbResult EmptyTable() override { return 0; }
  TQlbResult Flush(bool) override { return 0; }
  TQlbResult DiscardChanges() override { return 0; }
  void GetSourcePath(int32_t, std::string& path) override { path.clear(); }
  void GetColumnOrigin(int32_t, std::string& table, std::string& name) override { table.clear(), name.clear(); }
  int32_t GetCapacity() override { return 1000000; }
  int32_t LookupColumn(std::string_view name) override { return FindColumn(name); }
  void GetPrimaryKeyDef(TQlbIndexDef&) override {}
  int32_t FirstRecordNo() override { return Rows.empty() ? kNotFound : 1; }
  // Record numbers run from 1 to the row count. With three rows, 2 leads to 3 and 3 to kNotFound;
  // PriorRecordNo() gives kNotFound for 1.
  int32_t NextRecordNo(int32_t n) override { return n < GetRecordCount() ? n + 1 : kNotFound; }
  int32_t PriorRecordNo(int32_t n) override { return n > 1 ? n - 1 : kNotFound; }
  int32_t LastRecordNo() override { return Rows.empty() ? kNotFound : GetRecordCount(); }
  TQlbResult AssignRecordId(uint8_t*) override { return 0; }
  TQlbResult AdjustRecordIdCounter(const uint8_t*) override { return 0; }
  TQlbResult ReleaseRecordId(int32_t) override { return 0; }
  TQlbResult ReadRecord(int32_t, uint8_t*) override { return 0; }
  TQlbResult InitRecord(uint8_t*) override { return 0; }
  TQlbResult AppendRecord(uint8_t*, int32_t&, const TQlbPendingBlobs*) override { return 0; }
  TQlbResult DeleteRecord(int32_t, int32_t) override { return 0; }
  TQlbResult ComputeCalculations(uint8_t*, int32_t) override { return 0; }
  int32_t GetNextRecordId() override { return 0; }
  TQlbResult WriteMemo(uint8_t*, int32_t, std::string_view) override { return 0; }
  TQlbResult WriteBlob(uint8_t*, int32_t, std::string_view) override { return 0; }
  TQlbResult WriteWideMemo(uint8_t*, int32_t, std::u16string_view) override { return 0; }
  TQlbResult GetSystemKeyText(int32_t, std::u16string&) override { return -98; }
  int32_t FindFulltextIndex(std::string_view) override { return 0; }
  TQlbResult FulltextSearch(std::string_view, std::u16string_view, int32_t, TQlbFulltextResult&) override {
    return 0;
  }
  uint16_t GetLockFileStatus() override { return 0; }
  int32_t GetReadLockCount() override { return 0; }
  int32_t GetWriteLockCount() override { return 0; }
  TQlbResult Synchronize() override { return 0; }
  TQlbResult LockReadInternal() override { return 0; }
  TQlbResult LockWriteInternal() override { return 0; }
  TQlbResult EnterTableLock() override { return 0; }
  TQlbResult LockRead() override { return 0; }
  TQlbResult LockWrite() override { return 0; }
  TQlbResult UnlockRead() override { return 0; }
  TQlbResult UnlockWrite() override { return 0; }
  TQlbResult LeaveTableLock() override { return 0; }
  TQlbResult LockRecordForEdit(int32_t, IQlbRelationObserver*) override { return 0; }
  TQlbResult RenumberRecordLocks(int32_t, int32_t) override { return 0; }
  TQlbResult UnlockRecordForEdit(int32_t) override { return 0; }
  TQlbResult Resync(uint64_t, int32_t) override { return 0; }

 private:
  // Picks the file system by the folder part with its separator kept, so "db/t.dat" asks for
  // "db/". A bare name asks with an empty view. The view points into path, which must live through
  // the call.
  TvrFileSystem* FileSystemOf(const std::string& path) {
    const size_t cut = path.find_last_of("\\/");
    return Services->GetFileSystem(cut == std::string::npos ? std::string_view{}
                                                            : std::string_view(path).substr(0, cut + 1));
  }
  static bool ReadAll(TvrFileSystem& fs, const std::string& path, std::string& text) {
    const int32_t handle = fs.FileOpen(path, platform::kOpenRead | platform::kShareDenyNone);
    if (handle < 0) return false;
    const int64_t size = fs.FileSize(handle);
    // An empty file, or a size reported as negative, gives an empty text and counts as read.
    // Open() then turns it down because the marker is missing.
    text.assign(static_cast<size_t>(size > 0 ? size : 0), '\0');
    const bool ok = size <= 0 || fs.FileRead(handle, text.data(), size, 0) == size;
    fs.FileClose(handle);
    return ok;
  }

  std::atomic<bool> open_{false};
};

// An alias over another relation: the base's columns under its own name.
class FakeAlias : public FakeTable, public IQlbRelationObserver {
 public:
  // Keeps a reference to the base and registers with it, and the destructor takes the registration
  // back. The base must therefore outlive the alias.
  FakeAlias(TQlbServices* services, std::string name, TQlbRelation& base)
      : FakeTable(services), name_(std::move(name)), base_(base) {
    base_.AddObserver(this);
  }
  ~FakeAlias() override { base_.RemoveObserver(this); }
  void GetName(std::string& name) override { name = name_; }
  void GetTableName(std::string& name) override { name = name_; }
  TQlbResult Open(uint16_t) override {
    Columns.Clear();
    // Clones the definitions, so the alias owns its columns and later changes to the base's list
    // don't reach it. The base must be open by then, or there is nothing to copy. Rows are not
    // taken over: an accessor over the alias sees the alias's own Rows, empty unless a test fills
    // them.
    for (int32_t n = 1; n <= base_.GetColumnCount(); ++n) Columns.Add(base_.GetColumnDef(n).Clone());
    AllocateRecordBuffer();
    aliasOpen_ = true;
    return 0;
  }
  bool IsOpen() override { return aliasOpen_; }
  TQlbResult CloseFiles() override {
    aliasOpen_ = false;
    return 0;
  }
  void GetObserverName(std::string& name) override { name = "VirtualRelation_" + name_; }
  void RecordsChanged(int32_t, int32_t) override {}
  void RecordChanged(int32_t) override {}
  void Reloaded() override {}
  void Emptied() override {}
  void CanReleaseIndex(int16_t, bool&) override {}
  void EventReceived(int32_t) override {}
  bool IsEditingRecord(int32_t) override { return false; }

 private:
  std::string name_;
  TQlbRelation& base_;
  bool aliasOpen_ = false;
};

// An accessor over a FakeTable's rows: the record accessor (which registers
// with its relation as an observer) with its walk, field reads, positions and
// buffer substitution replaced by a row number and a buffer pointer.
class FakeAccessor : public TQlbAccessor {
 public:
  FakeAccessor(TQlbLocalSession& session, std::string name, uint16_t slot)
      : TQlbAccessor(session, name, slot), session_(session) {}
  // -1 stands for no current row, and a field read then returns -19. Rows count from 0 here, while
  // columns count from 1.
  int32_t Row = -1;
  uint8_t* Buffer = own_;

  // Puts the raw row number on the session's stack. RestorePosition() takes the same number of
  // bytes back, so the calls must pair up in last-in, first-out order with other users of that
  // stack.
  void SavePosition() override { session_.Services()->Stack().Push(&Row, sizeof Row); }
  void RestorePosition() override { session_.Services()->Stack().Pop(&Row, sizeof Row); }
  // Row becomes 0 even when the table is empty. The result is then -19, and field reads refuse
  // that row because it isn't below the row count.
  TQlbResult First() override {
    Row = 0;
    return Row < RowCount() ? 0 : -19;
  }
  // At the end Row stays on the last row, so a caller that got -19 can still read it. From -1 a
  // successful call leads to the first row.
  TQlbResult Next() override {
    if (Row + 1 >= RowCount()) return -19;
    ++Row;
    return 0;
  }
  TQlbResult GetFieldAsWideString(int32_t column, std::u16string& text) override {
    // The relation is looked up by slot on each call and no pointer is kept, so a closed or
    // different relation in the slot gives -19 instead of a stale access.
    auto* table = dynamic_cast<FakeTable*>(session_.Relation(GetSlot()));
    if (table == nullptr || Row < 0 || Row >= RowCount()) return -19;
    const auto& row = table->Rows[static_cast<size_t>(Row)];
    // A column number outside the row gives an empty text and success. The row "a|" holds one
    // field, so its column 2 reads as empty.
    text = column >= 1 && static_cast<size_t>(column) <= row.size() ? AnsiToWide(row[column - 1]) : u"";
    return 0;
  }
  // Hands back the pointer in use before. The caller keeps it and passes it to RestoreBuffer(),
  // which lets substitutions nest.
  uint8_t* SubstituteBuffer(uint8_t* buffer) override {
    uint8_t* previous = Buffer;
    Buffer = buffer;
    return previous;
  }
  void RestoreBuffer(uint8_t* buffer) override { Buffer = buffer; }

 private:
  int32_t RowCount() const {
    auto* table = dynamic_cast<FakeTable*>(session_.Relation(GetSlot()));
    return table != nullptr ? static_cast<int32_t>(table->Rows.size()) : 0;
  }
  TQlbLocalSession& session_;
  uint8_t own_[8] = {};
};

// Installs the doubles in a session.
inline void InstallDoubles(TQlbLocalSession& session) {
  // Install the makers before the session opens a table or makes an accessor, since they decide
  // what it gets.
  session.SetTableMaker([](TQlbServices& services) { return std::make_unique<FakeTable>(&services); });
  session.SetAliasMaker([](TQlbServices& services, std::string_view name, TQlbRelation& base) {
    return std::make_unique<FakeAlias>(&services, std::string(name), base);
  });
  // The lambda holds the session by reference, so it must not be called once the session is gone.
  // The new accessor keeps the same reference.
  session.SetAccessorMaker([&session](uint16_t, std::string_view name, uint16_t slot) {
    return std::make_unique<FakeAccessor>(session, std::string(name), slot);
  });
  session.SetTableCreator([](TQlbLocalSession& s, std::u16string_view path, std::span<const TQlbColumnInfo> columns) {
    FakeTableFile file;
    // Drops the three default columns, which would otherwise stand before the requested ones.
    file.Columns.clear();
    for (const TQlbColumnInfo& info : columns) file.Columns.push_back(std::string(info.Name) + ":" + std::to_string(info.Type));
    TvrOSFileSystem fs;
    return WriteThrough(fs, WideToAnsi(path), file.Text()) ? TQlbResult{0} : TQlbResult{-3};
    (void)s;
  });
}

}  // namespace qlb::testing
