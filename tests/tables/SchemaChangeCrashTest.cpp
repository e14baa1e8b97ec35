// Schema changes killed at every change they make to the files, or meeting a
// disk that refuses every change from some point on (a directory's also a
// full disk, which refuses only the writes): a table "A" (rows with
// a memo, a blob and a wide memo, the indexes ByK and ByV and a full-text
// index) is renamed, loses or gains an index, gains, loses or changes a
// column, gains a second full-text index or has its indexes made again. In
// a container every page write counts (the harness of the platform layer);
// in a directory every write, size change, creation, deletion and rename of
// a file (a file system that counts them). A fresh process then opens the
// database: the table is wholly as before the change or wholly as after it,
// every index agrees with the data, and nothing the change made on the way
// is left beside it. After a refusal the worker's own session still has the
// table as it was, or, where the disk would not let it open again, a table
// that refuses every use.
//
// Every few changes with the default QLB_CRASH_POINTS, every one with 200 or
// more (make crash-long).

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "CrashTestSupport.h"
#include "ScopedEnv.h"
#include "TableTestSupport.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbPageMan.h"
#include "foundation/vrCompoundFile.h"
#include "platform/PlatformWriteDeath.h"
#include "tables/QlbFulltextResult.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using crash::InChild;
using namespace qlb::testing;

constexpr int32_t kRows = 120;
constexpr int32_t kWiderName = 30;  // the name column has 20 characters

// How a change is cut short: killed, every change of the files refused (a
// folder turned read-only), or only the writes (a full disk, on which
// names still come and go).
enum class TCut { kKill, kRefuseAll, kDiskFull };

// Operating-system files whose changes are counted: the chosen one kills
// the process, or it and every later one (every later write, on a full
// disk) fail.
class CountedChanges : public TvrOSFileSystem {
 public:
  void Arm(int64_t at, TCut cut) {
    count_ = 0;
    at_ = at;
    refuse_ = cut != TCut::kKill;
    namesToo_ = cut != TCut::kDiskFull;
    thread_ = std::this_thread::get_id();
  }
  int64_t Changes() const { return count_.load(); }

  int32_t FileCreate(const std::string& name) override {
    return Allowed(namesToo_) ? TvrOSFileSystem::FileCreate(name) : -1;
  }
  int64_t FileWrite(int32_t handle, const void* buffer, int64_t count, int64_t offset) override {
    return Allowed(true) ? TvrOSFileSystem::FileWrite(handle, buffer, count, offset) : -1;
  }
  bool SetFileSize(int32_t handle, int64_t size) override {
    return Allowed(true) && TvrOSFileSystem::SetFileSize(handle, size);
  }
  bool DeleteFile(const std::string& name) override {
    return Allowed(namesToo_) && TvrOSFileSystem::DeleteFile(name);
  }
  bool RenameFile(const std::string& oldName, const std::string& newName) override {
    return Allowed(namesToo_) && TvrOSFileSystem::RenameFile(oldName, newName);
  }

 private:
  // Only the changes of the thread that runs the schema change count: the
  // unlock thread's flushes come when they come.
  bool Allowed(bool refusable) {
    if (std::this_thread::get_id() != thread_) return at_ <= 0 || !refuse_ || !refusable || count_ < at_;
    const int64_t n = ++count_;
    if (at_ <= 0) return true;
    if (!refuse_) {
      if (n == at_) ::kill(::getpid(), SIGKILL);
      return true;
    }
    if (n < at_ || !refusable) return true;
    SetLastError(112);  // the disk is full
    return false;
  }
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> at_{0};
  std::atomic<bool> refuse_{false};
  std::atomic<bool> namesToo_{true};
  std::atomic<std::thread::id> thread_;
};

// The test compiler with the "$" that marks columns in the index texts an
// alteration reads back.
class AlterCoder : public TestCoder {
 public:
  using TestCoder::TestCoder;
  TQlbResult CompileIndexDescription(std::string_view text, uint16_t tableSlot,
                                     std::span<uint8_t, kIndexFieldsBytes> list) override {
    std::string plain(text);
    std::erase(plain, '$');
    return TestCoder::CompileIndexDescription(plain, tableSlot, list);
  }
};

// A session on the database; in a directory its table files go through a
// counting file system.
class Database {
 public:
  Database(DatabaseKind kind, const std::string& location, std::string& error) {
    session_->SetDatabasePath(location);
    if (session_->OpenDatabase() != 0) {
      error = "database does not open: " + Error();
      return;
    }
    TQlbServices& services = *session_->Services();
    services.SetCoder(std::make_unique<AlterCoder>(session_.Number()));
    if (kind == DatabaseKind::kDirectory) {
      PageManager().RemoveFileSystem(services.OSFileSystem());
      auto files = std::make_unique<CountedChanges>();
      files_ = files.get();
      services.SetOSFileSystem(std::move(files));
      PageManager().AddFileSystem(files_);
    }
  }
  ~Database() {
    if (files_ != nullptr) PageManager().RemoveFileSystem(files_);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The table open by name, or null (`error` says why).
  TQlbTable* Open(std::u16string_view name, std::string* error = nullptr) {
    const int16_t slot = session_->OpenTableByName(name, u"", 15, true, true);
    if (slot <= 0) {
      if (error != nullptr) *error = Error();
      return nullptr;
    }
    return dynamic_cast<TQlbTable*>(session_->Relation(slot));
  }
  // Kills at the `at`-th change (0: counts only), or refuses from it on.
  bool Arm(int64_t at, TCut cut) {
    if (files_ != nullptr) {
      files_->Arm(at, cut);
      return true;
    }
    return cut != TCut::kKill ? platform::ArmWriteFailure(at) : platform::ArmWriteDeath(at, false);
  }
  int64_t Changes() const { return files_ != nullptr ? files_->Changes() : platform::WritesSinceArmed(); }

  TQlbLocalSession& Session() { return *session_; }
  std::string Error() const { return session_->Services()->GetErrorText(); }

 private:
  RegisteredSession session_;
  CountedChanges* files_ = nullptr;
};

ItemModel Row(int32_t i) {
  ItemModel m = Item(i);
  m.Code = 5000 + i;
  return m;
}

TQlbResult MakeIndex(TQlbTable& table, const char* name, int32_t column) {
  TQlbIndexDef definition;
  definition.Clear();
  definition.SetPart(1, static_cast<uint16_t>(column), static_cast<uint16_t>(table.GetColumnSize(column)),
                     static_cast<uint8_t>(table.GetColumnType(column)));
  return table.CreateIndexFile(name, definition, nullptr, 0, false);
}

std::string MakeDatabase(DatabaseKind kind, const std::string& location, bool withFulltext) {
  std::string error;
  Database db(kind, location, error);
  if (!error.empty()) return error;
  TQlbLocalSession& session = db.Session();
  const std::vector<TableColumn> words{{"Keyword", kColumnString, 40}, {"KeywordId", kColumnRecordId, 1}};
  if (TQlbLocalSession::EngineTableCreator()(session, u"Words", ColumnInfos(words)) != 0) {
    return "dictionary not made: " + db.Error();
  }
  TQlbTable* dictionary = db.Open(u"Words", &error);
  if (dictionary == nullptr) return "dictionary does not open: " + error;
  if (MakeIndex(*dictionary, "Keyword", 1) < 0) return "keyword index not made: " + db.Error();
  if (TQlbLocalSession::EngineTableCreator()(session, u"A", ColumnInfos(ItemColumns())) != 0) {
    return "table not made: " + db.Error();
  }
  TQlbTable* table = db.Open(u"A", &error);
  if (table == nullptr) return "table does not open: " + error;
  if (MakeIndex(*table, "ByK", kItemCode) < 0 || MakeIndex(*table, "ByV", kItemName) < 0) {
    return "index not made: " + db.Error();
  }
  for (int32_t i = 1; i <= kRows; ++i) {
    if (Items(*table).Append(Row(i)) < 0) return "append: " + db.Error();
  }
  if (withFulltext && table->AddFulltextIndex("Text", "Note", {}, "Words") != 0) {
    return "full-text index not made: " + db.Error();
  }
  return "";
}

// The names of the files in the database.
std::vector<std::string> Files(DatabaseKind kind, const std::string& location) {
  std::vector<std::string> names;
  if (kind == DatabaseKind::kDirectory) {
    for (const auto& entry : fs::directory_iterator(location)) names.push_back(entry.path().filename().string());
    return names;
  }
  TvrCompoundFileIntf container;
  container.FileName = location;
  container.Open();
  TvrSearchRec rec;
  if (container.FindFirst("*", 0, rec)) {
    do {
      names.push_back(rec.Name);
    } while (container.FindNext(rec));
    container.FindClose(rec);
  }
  container.Close();
  return names;
}

bool SameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What the open table is: its rows against the model (by column name, so
// that every layout reads), its indexes against its data, the words of its
// full-text indexes, and no file of its name that it does not own.
std::string CheckTable(Database& db, DatabaseKind kind, const std::string& location, TQlbTable& table,
                       const std::string& name, bool withByV) {
  if (table.GetRecordCount() != kRows) return name + " has " + std::to_string(table.GetRecordCount()) + " rows";
  std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
  const int32_t nameColumn = table.FindColumn("Name");
  const int32_t codeColumn = table.FindColumn("Code");
  const int32_t noteColumn = table.FindColumn("Note");
  const int32_t photoColumn = table.FindColumn("Photo");
  if (nameColumn <= 0 || codeColumn <= 0 || noteColumn <= 0 || photoColumn <= 0) return name + " lost a column";
  for (int32_t n = 1; n <= kRows; ++n) {
    if (table.ReadRecord(n, record.data()) != 0) return "record " + std::to_string(n) + " does not read";
    ItemModel m;
    table.GetColumnAsText(record.data(), nameColumn, m.Name);
    table.GetIntegerColumn(record.data(), codeColumn, m.Code);
    if (table.ReadMemoOfRecord(record.data(), noteColumn, false, -1, m.Note) < 0 ||
        table.ReadBlobOfRecord(record.data(), photoColumn, m.Photo) < 0) {
      return "the memo or blob of record " + std::to_string(n) + " does not read";
    }
    const ItemModel want = Row(n);
    if (m.Name != want.Name || m.Code != want.Code || m.Note != want.Note || m.Photo != want.Photo) {
      return "record " + std::to_string(n) + " is not the row it was";
    }
  }
  for (const char* index : {"ByK", "ByV"}) {
    if (table.IndexNumberByName(index) < 0 && (withByV || index != std::string("ByV"))) {
      return std::string("index ") + index + " is not listed";
    }
  }
  if (const ::testing::AssertionResult match = IndexesMatchData(table); !match) {
    return std::string("index walk: ") + match.message();
  }
  for (int32_t position = 1; position <= table.FulltextIndexCount(); ++position) {
    const std::string index = table.FulltextNames()[static_cast<size_t>(position - 1)];
    // Item i's note is "note of i": "note" is in every record.
    TQlbReadLock lock(table);
    TQlbFulltextResult found("", u"note", table.GetRecordCount());
    if (table.FulltextSearch(index, u"note", 1, found) != 0) {
      return "full-text search in " + index + " fails: " + db.Error();
    }
    for (int32_t n = 1; n <= kRows; ++n) {
      if (!found.Contains(n)) return "full-text " + index + " misses record " + std::to_string(n);
    }
  }
  // Every file named after the table is one of its own.
  std::set<std::string> own;
  const auto add = [&](const std::string& path) { own.insert(TQlbTable::FileOf(path)); };
  add(table.TablePath);
  add(TQlbTable::WithExtension(table.TablePath, ".mmo"));
  add(TQlbTable::WithExtension(table.TablePath, ".blb"));
  for (int16_t slot = table.GetFirstIndexNo(); slot <= table.GetLastIndexNo(); ++slot) {
    if (const TQlbIndexFile* index = table.GetIndexFile(slot)) add(index->FileName);
  }
  for (const std::string& fulltext : table.FulltextNames()) add(table.FulltextFileName(fulltext));
  for (const std::string& file : Files(kind, location)) {
    const bool named = file.size() > name.size() && SameNoCase(file.substr(0, name.size()), name) &&
                       (file[name.size()] == '.' || file[name.size()] == '!');
    bool owned = false;
    for (const std::string& o : own) owned = owned || SameNoCase(o, file);
    // The lock file goes with the last process that uses the table; an
    // index file no list names is the next creation's to take over.
    if (named && !owned && (file.ends_with(".ind") || file.ends_with(".ift"))) return "unlisted " + file;
    if (named && !owned && !file.ends_with(".net")) return file + " left behind";
  }
  return "";
}

// The first file a change left; with `table`, another table's log (a
// dictionary's, undone when the full-text index first uses it) is no
// matter.
std::string Leftovers(DatabaseKind kind, const std::string& location, const std::string& table = "") {
  for (const std::string& file : Files(kind, location)) {
    const bool otherLog = !table.empty() && file.ends_with(".tra") && !SameNoCase(file, table + ".tra") &&
                          !file.ends_with("!" + table + ".tra");
    if (otherLog) continue;
    if (file.find('~') != std::string::npos || file.ends_with(".alt") || file.ends_with(".tra") ||
        file.ends_with(".ren") || file.ends_with(".$$i")) {
      return file + " left behind";
    }
  }
  return "";
}

// A schema change: what it does, and what a fresh session finds ("old",
// "new", or what is wrong) with the table open under the name it found.
struct TChange {
  const char* Name;
  std::function<TQlbResult(Database&, TQlbTable&)> Run;
  std::function<std::string(TQlbTable&)> State;
  bool Renames = false;
  // Makes the index whose file a change cut short may leave unlisted.
  std::function<TQlbResult(TQlbTable&)> Remake = {};
  // A session's entry, which lets no exception out; a table's operation
  // may raise, as it does inside the engine, and is then failed.
  bool SessionEntry = false;
  // The table starts without its full-text index.
  bool WithoutFulltext = false;
};

std::vector<TQlbColumnInfo> Layout(const std::function<void(std::vector<TQlbColumnInfo>&)>& change) {
  std::vector<TQlbColumnInfo> infos = ColumnInfos(ItemColumns());
  for (size_t i = 0; i < infos.size(); ++i) infos[i].ColumnNumber = static_cast<uint16_t>(i + 1);
  change(infos);
  return infos;
}

// CREATE INDEX as a user gives it: the table's own creation.
TQlbResult MakeUserIndex(TQlbTable& table, std::string_view name, std::string_view columns) {
  return table.CreateIndex(name, columns, {}, kRows, false);
}

TQlbResult Alter(Database& db, TQlbTable& table, const std::vector<TQlbColumnInfo>& columns) {
  return db.Session().AlterTable(table.GetRelationSlot(), PlainAlteration(columns));
}

const TChange kChanges[] = {
    {"Rename", [](Database& db, TQlbTable&) { return db.Session().RenameTable(u"A", u"A2", u""); },
     [](TQlbTable&) { return std::string(); }, true, {}, true},
    {"DropIndex", [](Database&, TQlbTable& t) { return t.DropIndex(t.IndexNumberByName("ByV")); },
     [](TQlbTable& t) { return t.IndexNumberByName("ByV") >= 0 ? "old" : "new"; }, false,
     [](TQlbTable& t) { return MakeUserIndex(t, "ByV", "Name"); }},
    {"CreateIndex", [](Database&, TQlbTable& t) { return MakeUserIndex(t, "ByQ", "Qty"); },
     [](TQlbTable& t) { return t.IndexNumberByName("ByQ") >= 0 ? "new" : "old"; }, false,
     [](TQlbTable& t) { return MakeUserIndex(t, "ByQ", "Qty"); }},
    {"AddColumn",
     [](Database& db, TQlbTable& t) {
       return Alter(db, t, Layout([](auto& c) {
                      c.push_back(ColumnInfos({{"Added", kColumnLongInt, 0, kNullable}}).front());
                    }));
     },
     [](TQlbTable& t) { return t.FindColumn("Added") > 0 ? "new" : "old"; }, false, {}, true},
    {"DropColumn",
     [](Database& db, TQlbTable& t) { return Alter(db, t, Layout([](auto& c) { c.erase(c.begin() + 2); })); },
     [](TQlbTable& t) { return t.FindColumn("Qty") > 0 ? "old" : "new"; }, false, {}, true},
    {"ModifyColumn",
     [](Database& db, TQlbTable& t) { return Alter(db, t, Layout([](auto& c) { c[1].Length = kWiderName; })); },
     [](TQlbTable& t) { return t.GetColumnSize(kItemName) >= kWiderName ? "new" : "old"; }, false, {}, true},
    {"AddFulltextIndex",
     [](Database&, TQlbTable& t) { return t.AddFulltextIndex("More", "Note", {}, "Words"); },
     [](TQlbTable& t) { return t.FulltextIndexCount() == 1 ? "old" : "new"; }, false,
     [](TQlbTable& t) { return t.AddFulltextIndex("More", "Note", {}, "Words"); }},
    // The dictionary is no other index's: nothing opens it but the change.
    {"AddFirstFulltextIndex", [](Database&, TQlbTable& t) { return t.AddFulltextIndex("Text", "Note", {}, "Words"); },
     [](TQlbTable& t) { return t.FulltextIndexCount() == 0 ? "old" : "new"; }, false,
     [](TQlbTable& t) { return t.AddFulltextIndex("Text", "Note", {}, "Words"); }, false, true},
    {"RegenerateIndexes", [](Database&, TQlbTable& t) { return t.RegenerateIndexes({}); },
     [](TQlbTable&) { return std::string("old"); }},
};

// The table as a fresh session finds it: "old", "new" or what is wrong.
std::string Examine(Database& db, DatabaseKind kind, const std::string& location, const TChange& change,
                    bool remake) {
  std::string error;
  std::string verdict;
  std::string name = "A";
  if (change.Renames) {
    std::string oldError;
    std::string newError;
    TQlbTable* old = db.Open(u"A", &oldError);
    TQlbTable* renamed = db.Open(u"A2", &newError);
    if ((old == nullptr) == (renamed == nullptr)) {
      return old == nullptr ? "neither A nor A2 opens: " + oldError + " / " + newError : "both A and A2 open";
    }
    verdict = old != nullptr ? "old" : "new";
    name = old != nullptr ? "A" : "A2";
    if (const std::string wrong = CheckTable(db, kind, location, old != nullptr ? *old : *renamed, name, true);
        !wrong.empty()) {
      return verdict + ", but " + wrong;
    }
  } else {
    TQlbTable* table = db.Open(u"A", &error);
    if (table == nullptr) return "A does not open: " + error;
    // The open of the table alone clears what the change left.
    if (const std::string left = Leftovers(kind, location, "A"); !left.empty()) return "after the open, " + left;
    verdict = change.State(*table);
    if (verdict != "old" && verdict != "new") return verdict;
    const bool dropped = verdict == "new" && change.Name == std::string("DropIndex");
    std::string wrong = CheckTable(db, kind, location, *table, name, !dropped);
    // A file no list names: making its index again takes it over.
    if (wrong.starts_with("unlisted ") && change.Remake && remake) {
      if (change.Remake(*table) < 0) {
        return verdict + ", but with " + wrong + " the index is not made again: " + db.Error();
      }
      wrong = CheckTable(db, kind, location, *table, name, true);
    }
    if (!wrong.empty()) return verdict + ", but " + wrong;
  }
  return verdict;
}

// What a fresh process finds after the change was cut short; what the
// change left is looked for once the process closed what it opened (an
// open table keeps its log for the next write). `otherLogs`: after a
// refusal, another table's write the disk refused keeps its log for that
// table's next open to undo.
std::string Verdict(DatabaseKind kind, const std::string& location, const TChange& change,
                    bool otherLogs = false) {
  std::string verdict;
  // First as a user finds it, then with an index a file no list names made
  // again.
  for (const bool remake : {false, true}) {
    bool unlisted = false;
    {
      std::string error;
      Database db(kind, location, error);
      if (!error.empty()) return error;
      verdict = Examine(db, kind, location, change, remake);
      unlisted = !remake && change.Remake && verdict.find(", but unlisted ") != std::string::npos;
      if (verdict != "old" && verdict != "new" && !unlisted) return verdict;
    }
    if (const std::string left = Leftovers(kind, location, otherLogs ? "A" : ""); !left.empty()) {
      return verdict + ", but " + left;
    }
    if (!unlisted) break;
  }
  return verdict;
}

// After a refusal, the worker's session: the table as it was, or one that
// refuses every use clearly; never one that answers with nothing.
std::string SessionAfterRefusal(Database& db, const TChange& change, int32_t recordSize) {
  TQlbLocalSession& session = db.Session();
  const int32_t slot = session.RelationNumberByName(change.Renames ? "A2" : "A");
  const int32_t found = slot > 0 ? slot : session.RelationNumberByName("A");
  if (found <= 0) return "";  // closed: the next open starts afresh
  auto* table = dynamic_cast<TQlbTable*>(session.Relation(found));
  if (table == nullptr) return "";
  if (table->IsOpen()) {
    if (table->GetRecordCount() != kRows) {
      return "the session's table has " + std::to_string(table->GetRecordCount()) + " rows";
    }
    if (!change.Renames && change.State(*table) == "old" && table->GetRecordSize() != recordSize) {
      return "the session's table has records of " + std::to_string(table->GetRecordSize()) + " bytes";
    }
    return "";
  }
  // Not open: every use must say so.
  if (table->GetRecordSize() == 0 || table->GetRecordCount() == 0) {
    std::vector<uint8_t> record(static_cast<size_t>(recordSize) + 1);
    if (table->ReadRecord(1, record.data()) >= 0) return "a closed table reads";
  }
  const int16_t again = session.OpenTableByName(u"A", u"", 15, true, true);
  if (again > 0) {
    auto* reopened = dynamic_cast<TQlbTable*>(session.Relation(again));
    if (reopened == nullptr || !reopened->IsOpen()) {
      return "the name opens a table that is not open (size " +
             std::to_string(reopened != nullptr ? reopened->GetRecordSize() : -1) + ")";
    }
  }
  return "";
}

struct TCase {
  DatabaseKind Kind;
  size_t Change;
};

class SchemaChangeCrashTest : public ::testing::TestWithParam<TCase> {
 protected:
  const TChange& Change() const { return kChanges[GetParam().Change]; }
  DatabaseKind Kind() const { return GetParam().Kind; }
  std::string Template() {
    fs::create_directories(dir_.Path() + "/template");
    return DatabaseLocation(dir_.Path() + "/template", Kind());
  }
  std::string Copy(const std::string& from) {
    const std::string to = dir_.Path() + (Kind() == DatabaseKind::kDirectory ? "/work" : "/work.qlbd");
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
    return to;
  }

  // "changes <n>" after a change that ran whole; with `at`, how it ended.
  std::string Work(const std::string& location, int64_t at, TCut cut) {
    return InChild([&]() -> std::string {
      std::string error;
      Database db(Kind(), location, error);
      if (!error.empty()) return error;
      TQlbTable* table = db.Open(u"A", &error);
      if (table == nullptr) return "A does not open: " + error;
      const int32_t recordSize = table->GetRecordSize();
      if (!db.Arm(at, cut)) return "no write hook";
      TQlbResult result = 0;
      bool raised = false;
      try {
        result = Change().Run(db, *table);
      } catch (const std::exception& e) {
        if (Change().SessionEntry || at == 0) return std::string("an exception left the change: ") + e.what();
        raised = true;
      }
      if (at == 0) return result < 0 ? "the change fails: " + db.Error() : "changes " + std::to_string(db.Changes());
      if (result >= 0 && !raised) return "done";
      if (!raised && db.Error().empty()) return "a failure without an error (" + std::to_string(result) + ")";
      if (const std::string wrong = SessionAfterRefusal(db, Change(), recordSize); !wrong.empty()) return wrong;
      // The disk takes writes again: the table's name opens a whole table,
      // or says why it does not.
      if (cut != TCut::kKill && db.Arm(0, TCut::kKill)) {
        const int16_t again = db.Session().OpenTableByName(Change().Renames ? u"A2" : u"A", u"", 15, true, true);
        const int16_t slot = again > 0 ? again : db.Session().OpenTableByName(u"A", u"", 15, true, true);
        auto* reopened = slot > 0 ? dynamic_cast<TQlbTable*>(db.Session().Relation(slot)) : nullptr;
        if (slot > 0 && (reopened == nullptr || !reopened->IsOpen() || reopened->GetRecordSize() <= 0 ||
                         reopened->GetRecordCount() != kRows)) {
          return "once the disk takes writes, the name gives a table that is not whole";
        }
        if (slot <= 0 && db.Error().empty()) return "once the disk takes writes, the table neither opens nor says why";
      }
      return "failed";
    });
  }

  void Run(TCut cut) {
    const bool refuse = cut != TCut::kKill;
    const int32_t points = crash::EnvNumber("QLB_CRASH_POINTS", 20);
    const ScopedEnv allowed("QLB_TEST_WRITE_DEATH", "1");
    const std::string source = Template();
    ASSERT_EQ(InChild([&] { return MakeDatabase(Kind(), source, !Change().WithoutFulltext); }), "");
    const std::string counted = Work(Copy(source), 0, TCut::kKill);
    ASSERT_TRUE(counted.starts_with("changes ")) << counted;
    const int64_t changes = std::stoll(counted.substr(8));
    ASSERT_GT(changes, 1);
    const std::string whole = Copy(source);
    ASSERT_TRUE(Work(whole, 0, TCut::kKill).starts_with("changes "));
    const std::string after = InChild([&] { return Verdict(Kind(), whole, Change()); });
    ASSERT_EQ(after, Change().Name == std::string("RegenerateIndexes") ? "old" : "new");

    const int64_t step = points >= 200 ? 1 : std::max<int64_t>(1, changes / std::max(points, 1));
    std::set<int64_t> at;
    for (int64_t k = 1; k <= changes; k += step) at.insert(k);
    for (int64_t k = std::max<int64_t>(1, changes - 2); k <= changes; ++k) at.insert(k);
    int32_t olds = 0;
    int32_t news = 0;
    for (const int64_t k : at) {
      SCOPED_TRACE(std::string(refuse ? "refused from change " : "killed at change ") + std::to_string(k) + " of " +
                   std::to_string(changes));
      const std::string location = Copy(source);
      const std::string ended = Work(location, k, cut);
      // A container's background rounds write too: the last points may
      // come after the change's end.
      const bool finished = ended == "done" || ended.starts_with("changes ");
      if (refuse) {
        ASSERT_TRUE(finished || ended == "failed") << ended;
      } else {
        ASSERT_TRUE(finished || ended.find("[child died of signal 9]") != std::string::npos) << ended;
      }
      // A renamed table's folder is moved first: what the rename left names
      // its files wherever the database is. (A container's names are its
      // own; it goes nowhere without its journal.)
      std::string checked = location;
      if (Change().Renames && Kind() == DatabaseKind::kDirectory) {
        checked = dir_.Path() + "/moved";
        fs::remove_all(checked);
        fs::rename(location, checked);
      }
      const std::string verdict = InChild([&] { return Verdict(Kind(), checked, Change(), refuse); });
      ASSERT_TRUE(verdict == "old" || verdict == "new") << verdict << " (the worker: " << ended << ")";
      if (finished) {
        EXPECT_EQ(verdict, after);
      }
      (verdict == "old" ? olds : news) += 1;
    }
    std::printf("%lld changes, step %lld%s: %d old, %d new\n", static_cast<long long>(changes),
                static_cast<long long>(step), refuse ? " (refused from then on)" : "", olds, news);
    // Killed at its first change, no change is made. (A refused write may
    // still be in the log that the next open completes.)
    if (!refuse) {
      EXPECT_GT(olds, 0);
    }
  }

  ShortLockWaits waits_;
  TempDir dir_;
};

TEST_P(SchemaChangeCrashTest, KilledAtEveryChangeLeavesTheTableWholeBeforeOrAfter) { Run(TCut::kKill); }

TEST_P(SchemaChangeCrashTest, RefusedFromEveryChangeOnLeavesTheTableWholeBeforeOrAfter) { Run(TCut::kRefuseAll); }

// A container's renames and deletions are writes of its pages: only a
// directory's go on while the disk is full.
class FullDiskSchemaChangeTest : public SchemaChangeCrashTest {};

TEST_P(FullDiskSchemaChangeTest, WritesRefusedFromEveryChangeOnLeaveTheTableWholeBeforeOrAfter) {
  Run(TCut::kDiskFull);
}

std::vector<TCase> Cases(std::initializer_list<DatabaseKind> kinds) {
  std::vector<TCase> cases;
  for (const DatabaseKind kind : kinds) {
    for (size_t n = 0; n < std::size(kChanges); ++n) cases.push_back({kind, n});
  }
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<TCase>& info) {
  return std::string(kChanges[info.param.Change].Name) +
         (info.param.Kind == DatabaseKind::kDirectory ? "Directory" : "Container");
}

INSTANTIATE_TEST_SUITE_P(BothKinds, SchemaChangeCrashTest,
                         ::testing::ValuesIn(Cases({DatabaseKind::kDirectory, DatabaseKind::kContainer})), CaseName);
INSTANTIATE_TEST_SUITE_P(Directory, FullDiskSchemaChangeTest, ::testing::ValuesIn(Cases({DatabaseKind::kDirectory})),
                         CaseName);

}  // namespace
}  // namespace qlb

namespace qlb {
namespace {

// A marker is outside input: one that names a file beyond its folder moves
// nothing, and the table opens.
TEST(ChangeMarkerTest, AMarkerNamingAFileOutsideItsFolderMovesNothing) {
  TempDir dir;
  const std::string location = DatabaseLocation(dir.Path(), DatabaseKind::kDirectory);
  MakeItemsDatabase(location, 3);
  const std::string victim = dir.Path() + "/victim.txt";
  std::ofstream(victim) << "keep me";
  // The data file "moved" to the table's name: the marker's other names
  // would move on under theirs.
  std::ofstream(location + "/Items.ren") << "QLBRENAME\nR\tGone.dat\tItems.dat\nR\t../victim.txt\tStolen.txt\nE\n";
  RegisteredSession session;
  OpenDatabaseAt(*session, location);
  EXPECT_GT(session->OpenTableByName(u"Items", u"", 15, true, false), 0) << session->Services()->GetErrorText();
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_FALSE(fs::exists(location + "/Stolen.txt"));
  EXPECT_FALSE(fs::exists(location + "/Items.ren"));
}

}  // namespace
}  // namespace qlb

namespace qlb {
namespace {

// The same for an alteration's marker: its names are the table's folder's.
TEST(ChangeMarkerTest, AnAlterationMarkerNamingAFileOutsideItsFolderMovesNothing) {
  TempDir dir;
  const std::string location = DatabaseLocation(dir.Path(), DatabaseKind::kDirectory);
  MakeItemsDatabase(location, 3);
  const std::string victim = dir.Path() + "/victim.txt";
  std::ofstream(victim) << "keep me";
  // An old file "aside" to be put back under a name outside the folder.
  std::ofstream(location + "/Items.alt") << "QLBALTER\nA\t" << victim << "\t" << location << "/Items.net~\n";
  std::ofstream(location + "/Items.net~") << "aside";
  RegisteredSession session;
  OpenDatabaseAt(*session, location);
  EXPECT_GT(session->OpenTableByName(u"Items", u"", 15, true, false), 0) << session->Services()->GetErrorText();
  std::string kept;
  std::getline(std::ifstream(victim), kept);
  EXPECT_EQ(kept, "keep me");
  EXPECT_FALSE(fs::exists(location + "/Items.alt"));
}

}  // namespace
}  // namespace qlb
