// Referential integrity through a local session on engine tables of a
// directory database: the parent check of a child's key, the refusal of a
// parent's change or deletion under a key without action, cascades, set null
// and set default on the children (one table referring to itself), keys
// whose indexes have further parts, the opening of a child's parent, a
// cascade stopped by another user's edit lock, and a table whose foreign
// keys have no handler. The table of single-row operations is run against an
// oracle with the same rows and rules.

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CrashTestSupport.h"
#include "ScopedEnv.h"
#include "TableTestSupport.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "platform/PlatformWriteDeath.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"

#ifdef QLB_TEST_SQLITE
#include <sqlite3.h>
#endif

namespace qlb {
namespace {

using namespace qlb::testing;
namespace fs = std::filesystem;

using Value = std::optional<int32_t>;  // none: NULL
constexpr Value kNull = std::nullopt;

struct ColumnValue {
  std::string Column;
  Value Content;
};

enum class OpKind { kInsert, kUpdate, kDelete };

// One single-row statement: an insert of the values, or an update (of the
// one value) or a deletion of the row whose column holds the number.
struct Operation {
  std::string Name;
  OpKind Kind;
  std::string Table;
  std::vector<ColumnValue> Values;
  std::string WhereColumn = {};
  int32_t WhereValue = 0;
};

std::string Text(const Value& value) { return value ? std::to_string(*value) : "NULL"; }

// The statement for the oracle.
std::string Sql(const Operation& op) {
  switch (op.Kind) {
    case OpKind::kInsert: {
      std::string columns;
      std::string values;
      for (const ColumnValue& v : op.Values) {
        columns += (columns.empty() ? "" : ",") + v.Column;
        values += (values.empty() ? "" : ",") + Text(v.Content);
      }
      return "INSERT INTO " + op.Table + "(" + columns + ") VALUES(" + values + ")";
    }
    case OpKind::kUpdate:
      return "UPDATE " + op.Table + " SET " + op.Values[0].Column + "=" + Text(op.Values[0].Content) + " WHERE " +
             op.WhereColumn + "=" + std::to_string(op.WhereValue);
    case OpKind::kDelete:
      return "DELETE FROM " + op.Table + " WHERE " + op.WhereColumn + "=" + std::to_string(op.WhereValue);
  }
  return {};
}

// A table's rows as "Id|column|...", sorted.
using Rows = std::vector<std::string>;

// The tables of these tests, all of 32-bit integers:
//   Dept(Id, Code) with a unique key on Code, the parent of
//   Emp(Id, Dept) whose key EmpDept refers to Dept(Code), and
//   Staff(Id, Boss) with a unique key on Id, whose key StaffBoss refers to
//   Staff(Id) itself.
// Under set default Emp.Dept is not nullable, so its default is 0 (the
// "unassigned" department); elsewhere the children's key columns take NULL.
struct Schema {
  uint8_t Action = kActionNone;  // both actions of both keys
};

const std::vector<std::string> kTableNames = {"Dept", "Emp", "Staff"};

const std::vector<Operation> kSeed = {
    {"", OpKind::kInsert, "Dept", {{"Id", 1}, {"Code", 0}}},
    {"", OpKind::kInsert, "Dept", {{"Id", 2}, {"Code", 10}}},
    {"", OpKind::kInsert, "Dept", {{"Id", 3}, {"Code", 20}}},
    {"", OpKind::kInsert, "Dept", {{"Id", 4}, {"Code", 30}}},
    {"", OpKind::kInsert, "Emp", {{"Id", 1}, {"Dept", 10}}},
    {"", OpKind::kInsert, "Emp", {{"Id", 2}, {"Dept", 10}}},
    {"", OpKind::kInsert, "Emp", {{"Id", 3}, {"Dept", 20}}},
    {"", OpKind::kInsert, "Emp", {{"Id", 4}, {"Dept", 0}}},
    {"", OpKind::kInsert, "Staff", {{"Id", 1}, {"Boss", kNull}}},
    {"", OpKind::kInsert, "Staff", {{"Id", 2}, {"Boss", 1}}},
    {"", OpKind::kInsert, "Staff", {{"Id", 3}, {"Boss", 1}}},
    {"", OpKind::kInsert, "Staff", {{"Id", 4}, {"Boss", 2}}},
    {"", OpKind::kInsert, "Staff", {{"Id", 5}, {"Boss", 4}}},
};

const std::vector<Operation> kOperations = {
    {"OrphanChild", OpKind::kInsert, "Emp", {{"Id", 9}, {"Dept", 99}}},
    {"NullKeyChild", OpKind::kInsert, "Emp", {{"Id", 9}, {"Dept", kNull}}},
    {"ChildOfAParent", OpKind::kInsert, "Emp", {{"Id", 9}, {"Dept", 20}}},
    {"ChildKeyToOrphan", OpKind::kUpdate, "Emp", {{"Dept", 99}}, "Id", 1},
    {"ChildKeyToNull", OpKind::kUpdate, "Emp", {{"Dept", kNull}}, "Id", 1},
    {"DeleteParentWithChildren", OpKind::kDelete, "Dept", {}, "Code", 10},
    {"DeleteParentWithoutChildren", OpKind::kDelete, "Dept", {}, "Code", 30},
    {"DeleteTheDefaultParent", OpKind::kDelete, "Dept", {}, "Code", 0},
    {"ChangeParentKeyWithChildren", OpKind::kUpdate, "Dept", {{"Code", 11}}, "Code", 10},
    {"ChangeParentKeyWithoutChildren", OpKind::kUpdate, "Dept", {{"Code", 31}}, "Code", 30},
    {"ChangeOtherParentColumn", OpKind::kUpdate, "Dept", {{"Id", 7}}, "Code", 10},
    {"DeleteSelfParentOfATree", OpKind::kDelete, "Staff", {}, "Id", 1},
    {"DeleteSelfParentOfALeaf", OpKind::kDelete, "Staff", {}, "Id", 4},
    {"ChangeSelfParentKey", OpKind::kUpdate, "Staff", {{"Id", 40}}, "Id", 4},
    {"OrphanSelfChild", OpKind::kInsert, "Staff", {{"Id", 9}, {"Boss", 77}}},
    {"SelfChildOfAParent", OpKind::kInsert, "Staff", {{"Id", 9}, {"Boss", 5}}},
};

// A session on the database in the folder. Made, the database gets the
// three tables with the seed rows; otherwise the session joins it as another
// user. The tables are opened.
class Database {
 public:
  enum TMode { kMake, kJoin, kEmpty };

  Database(const std::string& folder, const Schema& schema, TMode mode = kMake,
           DatabaseKind kind = DatabaseKind::kDirectory) {
    OpenDatabaseAt(*session_, DatabaseLocation(folder, kind));
    // The tables' key columns are compiled by the tests' compiler.
    session_->Services()->SetCoder(std::make_unique<TestCoder>(session_.Number()));
    if (mode == kEmpty) return;
    if (mode == kJoin) {
      for (const std::string& name : kTableNames) Open(name);
      return;
    }
    const uint32_t empDeptFlags = schema.Action == kActionSetDefault ? 0 : kNullable;
    Make("Dept", {{"Id", kColumnLongInt}, {"Code", kColumnLongInt}}, Keys({{"DeptCode", "Code"}}), {});
    Make("Emp", {{"Id", kColumnLongInt}, {"Dept", kColumnLongInt, 0, empDeptFlags}}, {},
         ForeignKeys({{"EmpDept", "Dept", "Dept", "Code", schema.Action}}));
    Make("Staff", {{"Id", kColumnLongInt}, {"Boss", kColumnLongInt, 0, kNullable}}, Keys({{"StaffId", "Id"}}),
         ForeignKeys({{"StaffBoss", "Boss", "Staff", "Id", schema.Action}}));
    for (const std::string& name : kTableNames) Open(name);
    for (const Operation& row : kSeed) EXPECT_EQ(Run(row), 0) << Error();
  }

  struct KeySpec {
    std::string Name;
    std::string Columns;
  };
  struct ForeignKeySpec {
    std::string Name;
    std::string Columns;
    std::string Parent;
    std::string ParentColumns;
    uint8_t Action;
  };
  static std::unique_ptr<TQlbNamedDefs> Keys(const std::vector<KeySpec>& keys) {
    auto list = std::make_unique<TQlbNamedDefs>();
    for (const KeySpec& k : keys) list->Add(std::make_unique<TQlbCandidateKeyDef>(k.Name, k.Columns, false));
    return list;
  }
  static std::unique_ptr<TQlbNamedDefs> ForeignKeys(const std::vector<ForeignKeySpec>& keys) {
    auto list = std::make_unique<TQlbNamedDefs>();
    for (const ForeignKeySpec& k : keys) {
      list->Add(std::make_unique<TQlbForeignKeyDef>(k.Name, k.Columns, k.Parent, k.ParentColumns, k.Action,
                                                    k.Action));
    }
    return list;
  }

  // Makes a level-5 table's files with its unique keys and foreign keys, as
  // table creation does, and leaves them closed.
  void Make(const std::string& name, const std::vector<TableColumn>& columns, std::unique_ptr<TQlbNamedDefs> keys,
            std::unique_ptr<TQlbNamedDefs> foreignKeys) {
    if (!keys) keys = std::make_unique<TQlbNamedDefs>();
    if (!foreignKeys) foreignKeys = std::make_unique<TQlbNamedDefs>();
    std::u16string path;
    session_->ResolveTablePath(AnsiToWide(name), path);
    TQlbTable table(session_->Services());
    table.TablePath = WideToAnsi(path);
    // The compiler finds the table by its slot while the keys are compiled.
    table.SetRelationSlot(static_cast<uint16_t>(session_->FreeSlot()));
    RelationList().SetRelation(table.GetHandle(), &table);
    const std::string directory = table.TablePath.substr(0, table.TablePath.find_last_of("\\/") + 1);
    table.CreateFileObjects(session_->Services()->GetFileSystem(directory), 5);
    TQlbDataFile1& data = *table.DataFile();
    data.SetProtectionKind(kProtectNone);
    for (const TableColumn& c : columns) EXPECT_EQ(data.AddColumn(c.Name, c.Type, c.Size, c.Flags, c.Text, u""), 0);
    EXPECT_EQ(table.CreateFiles(keys.get(), foreignKeys.get()), 0) << Error();
    RelationList().Clear(table.GetHandle());
  }

  int16_t Open(const std::string& name) {
    const int16_t slot = session_->OpenTableByName(AnsiToWide(name), u"", 15, true, false);
    EXPECT_GT(slot, 0) << name << ": " << Error();
    return slot;
  }
  int16_t Slot(const std::string& name) const {
    return static_cast<int16_t>(session_->RelationNumberByName(name));
  }
  TQlbTable& Table(const std::string& name) const { return *dynamic_cast<TQlbTable*>(session_->Relation(Slot(name))); }
  std::string Error() const { return session_->Services()->GetErrorText(); }
  TQlbLocalSession& Session() const { return *session_; }

  // Runs the operation through an accessor of the table: 0 or the failure.
  TQlbResult Run(const Operation& op) const {
    TQlbAccessor accessor(*session_, "Tester", static_cast<uint16_t>(Slot(op.Table)));
    TQlbRelation& relation = accessor.Relation();
    TQlbResult result = 0;
    if (op.Kind == OpKind::kInsert) {
      result = accessor.Insert();
    } else {
      result = Find(accessor, op.WhereColumn, op.WhereValue);
      if (result >= 0 && op.Kind == OpKind::kUpdate) result = accessor.Edit();
      if (result >= 0 && op.Kind == OpKind::kDelete) return accessor.Delete();
    }
    for (const ColumnValue& v : op.Values) {
      if (result < 0) break;
      TQlbVariant value;
      if (v.Content) {
        QlbVarSetInteger(value, false, *v.Content);
      } else {
        QlbVarSetNull(value);
      }
      result = accessor.SetFieldValue(relation.FindColumn(v.Column), value);
    }
    if (result >= 0) result = accessor.Post();
    if (result < 0) accessor.Cancel();
    return result;
  }

  // The operation as one statement: in a transaction, kept only when it
  // succeeds. The failure's text stays in `failure`.
  TQlbResult RunAtomically(const Operation& op, std::string& failure) const {
    EXPECT_EQ(session_->StartTransaction(), 0) << Error();
    const TQlbResult result = Run(op);
    failure = result < 0 ? Error() : std::string();
    EXPECT_EQ(session_->EndTransaction(result >= 0), 0) << Error();
    return result;
  }

  // Stands the accessor on the first record whose column holds the number.
  static TQlbResult Find(TQlbAccessor& accessor, const std::string& column, int32_t wanted) {
    const int32_t number = accessor.Relation().FindColumn(column);
    for (TQlbResult r = accessor.First(); r >= 0; r = accessor.Next()) {
      TQlbVariant value;
      accessor.GetFieldValue(number, value);
      if (value.Tag == etInteger && value.PayloadInt64() == wanted) return 0;
    }
    return -kMsgRecordNotFound;
  }

  Rows ReadRows(const std::string& name) const {
    TQlbTable& table = Table(name);
    Rows rows;
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    for (int32_t n = 1; n <= table.GetRecordCount(); ++n) {
      EXPECT_EQ(table.ReadRecord(n, record.data()), 0);
      std::string row;
      for (int32_t c = 1; c <= table.GetColumnCount(); ++c) {
        TQlbVariant value;
        table.GetColumnVariant(record.data(), c, value);
        row += (c > 1 ? "|" : "") + (QlbVarIsNull(value) ? std::string("NULL") : QlbVarToText(value));
      }
      rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }

 private:
  RegisteredSession session_;
};

class IntegrityTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

std::string ActionName(uint8_t action) {
  switch (action) {
    case kActionNone: return "NoAction";
    case kActionSetNull: return "SetNull";
    case kActionSetDefault: return "SetDefault";
    default: return "Cascade";
  }
}

const Rows kSeedDept = {"1|0", "2|10", "3|20", "4|30"};
const Rows kSeedEmp = {"1|10", "2|10", "3|20", "4|0"};

TEST_F(IntegrityTest, ForeignKeysWithoutTheSessionsCheckRefuseEveryChangeOfTheChild) {
  Database database(dir_.Path(), Schema{kActionCascade});
  database.Table("Emp").ParentCheck = nullptr;
  const Operation changes[] = {
      {"Insert", OpKind::kInsert, "Emp", {{"Id", 9}, {"Dept", 20}}},
      {"Update", OpKind::kUpdate, "Emp", {{"Dept", 20}}, "Id", 1},
  };
  for (const Operation& op : changes) {
    SCOPED_TRACE(op.Name);
    EXPECT_EQ(database.Run(op), -kMsgFreeText);
    EXPECT_EQ(database.Error(), "Referential integrity is not available for Emp.dat");
  }
  EXPECT_EQ(database.ReadRows("Emp"), kSeedEmp);
  // A table without foreign keys needs no check.
  database.Table("Dept").ParentCheck = nullptr;
  EXPECT_EQ(database.Run({"", OpKind::kInsert, "Dept", {{"Id", 5}, {"Code", 40}}}), 0) << database.Error();
}

TEST_F(IntegrityTest, OpeningAChildOpensItsParentAndAParentThatCannotBeOpenedFailsWith184) {
  { Database made(dir_.Path(), Schema{}); }
  Database later(dir_.Path(), Schema{}, Database::kEmpty);
  const int16_t emp = later.Open("Emp");
  const int16_t dept = later.Slot("Dept");
  ASSERT_GT(dept, 0);
  EXPECT_EQ(later.Table("Emp").ForeignKeyLinks(0).ParentSlot, dept);
  EXPECT_EQ(later.Run({"", OpKind::kInsert, "Emp", {{"Id", 9}, {"Dept", 99}}}), -kMsgParentRowMissing);
  EXPECT_EQ(later.Run({"", OpKind::kInsert, "Emp", {{"Id", 9}, {"Dept", 30}}}), 0) << later.Error();

  later.Make("Lost", {{"Id", kColumnLongInt}, {"Ref", kColumnLongInt}}, nullptr,
             Database::ForeignKeys({{"LostRef", "Ref", "Nowhere", "Id", kActionNone}}));
  EXPECT_EQ(later.Session().OpenTableByName(u"Lost", u"", 15, true, false), -kMsgParentTableMissing);
  EXPECT_EQ(later.Error(), "Parent table \"Nowhere\" could not be found or opened");
  EXPECT_EQ(later.Slot("Lost"), 0);
  EXPECT_EQ(later.Slot("Emp"), emp);
}

// The child's key is the first part of its unique key (Order, LineNo), the
// parent's of its unique key (Id, Year): searches and ranges cover every
// value of the further part, however low or high.
TEST_F(IntegrityTest, KeysWhoseIndexesHaveFurtherPartsFindTheirParentsAndChildren) {
  Database database(dir_.Path(), Schema{}, Database::kEmpty);
  database.Make("Orders", {{"Id", kColumnLongInt}, {"Year", kColumnLongInt}},
                Database::Keys({{"OrderKey", "Id,Year"}}), nullptr);
  database.Make("Lines", {{"Order", kColumnLongInt}, {"LineNo", kColumnLongInt}},
                Database::Keys({{"LineKey", "Order,LineNo"}}),
                Database::ForeignKeys({{"LineOrder", "Order", "Orders", "Id", kActionCascade}}));
  database.Open("Lines");
  TQlbTable& lines = database.Table("Lines");
  const TQlbForeignKeyLinks& links = lines.ForeignKeyLinks(0);
  ASSERT_EQ(lines.GetIndexFile(links.LocalIndex)->Definition().PartCount(), 2);
  ASSERT_EQ(database.Table("Orders").GetIndexFile(links.ParentIndex)->Definition().PartCount(), 2);
  const Operation seed[] = {
      {"", OpKind::kInsert, "Orders", {{"Id", 5}, {"Year", -3}}},
      {"", OpKind::kInsert, "Orders", {{"Id", 6}, {"Year", 2024}}},
      {"", OpKind::kInsert, "Lines", {{"Order", 5}, {"LineNo", -2147483647}}},
      {"", OpKind::kInsert, "Lines", {{"Order", 5}, {"LineNo", 0}}},
      {"", OpKind::kInsert, "Lines", {{"Order", 5}, {"LineNo", 2147483647}}},
      {"", OpKind::kInsert, "Lines", {{"Order", 6}, {"LineNo", 1}}},
  };
  for (const Operation& op : seed) ASSERT_EQ(database.Run(op), 0) << database.Error();

  struct Step {
    Operation Op;
    TQlbResult Result;
    Rows Lines;
  };
  const Step steps[] = {
      {{"ChildOfAParentWithAnyYear", OpKind::kInsert, "Lines", {{"Order", 5}, {"LineNo", 9}}},
       0,
       {"5|-2147483647", "5|0", "5|2147483647", "5|9", "6|1"}},
      {{"Orphan", OpKind::kInsert, "Lines", {{"Order", 7}, {"LineNo", 1}}},
       -kMsgParentRowMissing,
       {"5|-2147483647", "5|0", "5|2147483647", "5|9", "6|1"}},
      {{"CascadedKeyChange", OpKind::kUpdate, "Orders", {{"Id", 50}}, "Id", 5},
       0,
       {"50|-2147483647", "50|0", "50|2147483647", "50|9", "6|1"}},
      {{"CascadedDeletion", OpKind::kDelete, "Orders", {}, "Id", 50}, 0, {"6|1"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Op.Name);
    EXPECT_EQ(database.Run(step.Op), step.Result) << database.Error();
    EXPECT_EQ(database.ReadRows("Lines"), step.Lines);
    EXPECT_TRUE(IndexesMatchData(lines));
  }
}

// The other user's session waits on the same lock file.
class PatientLockWaits {
 public:
  PatientLockWaits() : step_(LockFileWaitStep.load()), attempts_(LockFileAttempts.load()) {
    LockFileWaitStep = 1;
    LockFileAttempts = 20000;
  }
  ~PatientLockWaits() {
    LockFileWaitStep = step_;
    LockFileAttempts = attempts_;
  }
  PatientLockWaits(const PatientLockWaits&) = delete;
  PatientLockWaits& operator=(const PatientLockWaits&) = delete;

 private:
  int32_t step_;
  int32_t attempts_;
};

// Another user edits Emp 2, the second child of department 10: the cascade
// has changed Emp 1 when it meets the lock.
// Outside a transaction the change is one of its own with its cascade: the
// failure undoes the parent's change as a transaction's rollback does, also
// under a write lock the caller holds on the parent, where what the caller
// wrote under it before stays.
TEST_F(IntegrityTest, CascadeStoppedByAnotherUsersEditLockFailsAndUndoesTheParentsChange) {
  PatientLockWaits waits;
  const Operation change{"Change", OpKind::kUpdate, "Dept", {{"Code", 11}}, "Code", 10};
  const Operation deletion{"Delete", OpKind::kDelete, "Dept", {}, "Code", 10};
  const Operation before{"Before", OpKind::kUpdate, "Dept", {{"Code", 31}}, "Code", 30};
  const Rows afterBefore = {"1|0", "2|10", "3|20", "4|31"};
  struct Case {
    std::string Name;
    const Operation& Op;
    bool InTransaction;
    Rows Dept;
    Rows Emp;
    bool UnderLock = false;
  };
  const Case cases[] = {
      {"ChangeInATransaction", change, true, kSeedDept, kSeedEmp},
      {"ChangeOutsideATransaction", change, false, kSeedDept, kSeedEmp},
      {"DeletionInATransaction", deletion, true, kSeedDept, kSeedEmp},
      {"DeletionOutsideATransaction", deletion, false, kSeedDept, kSeedEmp},
      {"ChangeUnderTheCallersLock", change, false, afterBefore, kSeedEmp, true},
      {"DeletionUnderTheCallersLock", deletion, false, afterBefore, kSeedEmp, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string folder = dir_.Path() + "/" + c.Name;
    Database mine(folder, Schema{kActionCascade});
    Database other(folder, Schema{kActionCascade}, Database::kJoin);
    TQlbAccessor editor(other.Session(), "Editor", static_cast<uint16_t>(other.Slot("Emp")));
    ASSERT_EQ(Database::Find(editor, "Id", 2), 0);
    ASSERT_EQ(editor.Edit(), 0) << other.Error();

    if (c.InTransaction) {
      ASSERT_EQ(mine.Session().StartTransaction(), 0);
    }
    if (c.UnderLock) {
      ASSERT_EQ(mine.Table("Dept").LockWrite(), 0) << mine.Error();
      ASSERT_EQ(mine.Run(before), 0) << mine.Error();
    }
    EXPECT_EQ(mine.Run(c.Op), -kMsgRecordBeingEdited);
    if (c.InTransaction) {
      EXPECT_EQ(mine.Session().EndTransaction(false), 0) << mine.Error();
    }
    if (c.UnderLock) {
      // The caller's lock is still its own.
      EXPECT_EQ(mine.Table("Dept").GetWriteLockCount(), 1);
      EXPECT_EQ(mine.Table("Dept").UnlockWrite(), 0) << mine.Error();
      EXPECT_EQ(mine.Table("Dept").GetWriteLockCount(), 0);
    }
    EXPECT_EQ(mine.ReadRows("Dept"), c.Dept);
    EXPECT_EQ(mine.ReadRows("Emp"), c.Emp);
    EXPECT_TRUE(IndexesMatchData(mine.Table("Emp")));
    EXPECT_EQ(editor.Cancel(), 0);
  }
}

// Staff 1 is deleted and Staff 5, the last record, moves into its place;
// then the cascade deletes the others, Staff 5 among them, each deletion
// moving the last record into its gap. Followed in the order told, the
// moves must leave each observer's record where it is (here: nowhere): the
// parent's move is told before its children's.
TEST_F(IntegrityTest, CascadeInATableReferringToItselfTellsItsMovesInTheOrderTheyHappen) {
  Database database(dir_.Path(), Schema{kActionCascade});
  TQlbTable& staff = database.Table("Staff");
  auto idAt = [&](int32_t recordNo) {
    std::vector<uint8_t> record(static_cast<size_t>(staff.GetRecordSize()) + 1);
    EXPECT_EQ(staff.ReadRecord(recordNo, record.data()), 0);
    int32_t id = 0;
    staff.GetIntegerColumn(record.data(), 1, id);
    return id;
  };
  std::map<int32_t, int32_t> followed;  // record number -> Id
  for (int32_t n = 1; n <= staff.GetRecordCount(); ++n) followed[n] = idAt(n);
  RecordingObserver observer;
  staff.AddObserver(&observer);
  EXPECT_EQ(database.Run({"", OpKind::kDelete, "Staff", {}, "Id", 1}), 0) << database.Error();
  staff.RemoveObserver(&observer);
  for (const auto& [gap, moved] : observer.Ranges) {
    followed.erase(gap);
    if (moved != gap) {
      followed[gap] = followed[moved];
      followed.erase(moved);
    }
  }
  std::map<int32_t, int32_t> actual;
  for (int32_t n = 1; n <= staff.GetRecordCount(); ++n) actual[n] = idAt(n);
  EXPECT_EQ(followed, actual);
  EXPECT_EQ(database.ReadRows("Staff"), Rows{});
}

// The actions the rules leave open run after the parent's change, like a
// cascade: no child keeps a key whose parent is gone.
TEST_F(IntegrityTest, SetNullAndSetDefaultRewriteTheChildrenOfADeletedOrChangedParent) {
  struct Case {
    uint8_t Action;
    const char* Op;
    Rows Emp;
  };
  const Case cases[] = {
      {kActionSetNull, "Delete", {"1|NULL", "2|NULL", "3|20", "4|0"}},
      {kActionSetNull, "Change", {"1|NULL", "2|NULL", "3|20", "4|0"}},
      {kActionSetDefault, "Delete", {"1|0", "2|0", "3|20", "4|0"}},
      {kActionSetDefault, "Change", {"1|0", "2|0", "3|20", "4|0"}},
  };
  int32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(ActionName(c.Action) + c.Op);
    Database database(dir_.Path() + "/" + std::to_string(++n), Schema{c.Action});
    const Operation op = std::string(c.Op) == "Delete"
                             ? Operation{"", OpKind::kDelete, "Dept", {}, "Code", 10}
                             : Operation{"", OpKind::kUpdate, "Dept", {{"Code", 11}}, "Code", 10};
    EXPECT_EQ(database.Run(op), 0) << database.Error();
    EXPECT_EQ(database.ReadRows("Emp"), c.Emp);
    // A rewritten child can be changed again: its key is NULL or a parent's.
    EXPECT_EQ(database.Run({"", OpKind::kUpdate, "Emp", {{"Id", 7}}, "Id", 1}), 0) << database.Error();
  }
}

#ifdef QLB_TEST_SQLITE

// The oracle: the same tables and rows in an in-memory database with its
// foreign keys enforced.
class Oracle {
 public:
  explicit Oracle(const Schema& schema) {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    const std::string action =
        schema.Action == kActionNone      ? "NO ACTION"
        : schema.Action == kActionSetNull ? "SET NULL"
        : schema.Action == kActionSetDefault ? "SET DEFAULT"
                                             : "CASCADE";
    const std::string rules = " ON UPDATE " + action + " ON DELETE " + action;
    const std::string empDept =
        schema.Action == kActionSetDefault ? "Dept INTEGER NOT NULL DEFAULT 0" : "Dept INTEGER";
    Exec("PRAGMA foreign_keys=ON");
    Exec("CREATE TABLE Dept(Id INTEGER, Code INTEGER UNIQUE)");
    Exec("CREATE TABLE Emp(Id INTEGER, " + empDept + " REFERENCES Dept(Code)" + rules + ")");
    Exec("CREATE TABLE Staff(Id INTEGER UNIQUE, Boss INTEGER REFERENCES Staff(Id)" + rules + ")");
    for (const Operation& row : kSeed) EXPECT_TRUE(Run(row)) << Sql(row);
  }
  ~Oracle() { sqlite3_close(db_); }
  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;

  bool Run(const Operation& op) { return sqlite3_exec(db_, Sql(op).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

  Rows ReadRows(const std::string& table) {
    Rows rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, ("SELECT * FROM " + table).c_str(), -1, &statement, nullptr), SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        row += (c > 0 ? "|" : "") + (sqlite3_column_type(statement, c) == SQLITE_NULL
                                         ? std::string("NULL")
                                         : std::to_string(sqlite3_column_int(statement, c)));
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

 private:
  void Exec(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

  sqlite3* db_ = nullptr;
};

class IntegrityOracleTest : public IntegrityTest, public ::testing::WithParamInterface<uint8_t> {};

INSTANTIATE_TEST_SUITE_P(EachAction, IntegrityOracleTest,
                         ::testing::Values(kActionNone, kActionSetNull, kActionSetDefault, kActionCascade),
                         [](const ::testing::TestParamInfo<uint8_t>& info) { return ActionName(info.param); });

TEST_P(IntegrityOracleTest, EveryOperationFailsOrSucceedsAsInTheOracleAndLeavesTheSameRows) {
  const Schema schema{GetParam()};
  int32_t n = 0;
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.Name + ": " + Sql(op));
    Database database(dir_.Path() + "/" + std::to_string(++n), schema);
    Oracle oracle(schema);
    std::string failure;
    const TQlbResult result = database.RunAtomically(op, failure);
    EXPECT_EQ(result >= 0, oracle.Run(op)) << "our result " << result << " " << failure;
    for (const std::string& table : kTableNames) {
      EXPECT_EQ(database.ReadRows(table), oracle.ReadRows(table)) << table;
      EXPECT_TRUE(IndexesMatchData(database.Table(table))) << table;
    }
  }
}

#endif  // QLB_TEST_SQLITE

// ---------------------------------------------------------------------------
// A parent deleted or its key changed outside a transaction, killed at every
// file write of the change, or on a disk that refuses every write from one
// on: a fresh process finds the parent and its children as they were, or
// the parent's change with all of its cascade.

enum class CascadePath { kAccessor, kTable };

struct CascadeCrashCase {
  DatabaseKind Kind;
  CascadePath Path;
  OpKind Change;
  bool UnderLock = false;  // the caller holds the parent's write lock around the change
};

std::string CascadeCrashCaseName(const ::testing::TestParamInfo<CascadeCrashCase>& info) {
  const CascadeCrashCase& c = info.param;
  return std::string(c.Kind == DatabaseKind::kDirectory ? "Directory" : "Container") +
         (c.Path == CascadePath::kAccessor ? "Accessor" : "Table") + (c.Change == OpKind::kDelete ? "Delete" : "Update") +
         (c.UnderLock ? "UnderLock" : "");
}

class CascadeCrashTest : public ::testing::TestWithParam<CascadeCrashCase> {
 protected:
  // Dept 10 (record 2) goes, or its code becomes 11, through an accessor or
  // the table itself, under the caller's own write lock on Dept if asked.
  static TQlbResult Change(Database& database, const CascadeCrashCase& c) {
    if (!c.UnderLock) return Change(database, c.Path, c.Change);
    TQlbTable& dept = database.Table("Dept");
    if (const TQlbResult locked = dept.LockWrite(); locked < 0) return locked;
    const TQlbResult result = Change(database, c.Path, c.Change);
    const TQlbResult unlocked = dept.UnlockWrite();
    return result < 0 ? result : unlocked;
  }
  static TQlbResult Change(Database& database, CascadePath path, OpKind change) {
    if (path == CascadePath::kAccessor || change == OpKind::kUpdate) {
      return database.Run({"", change, "Dept", change == OpKind::kUpdate ? std::vector<ColumnValue>{{"Code", 11}}
                                                                         : std::vector<ColumnValue>{},
                           "Code", 10});
    }
    return database.Table("Dept").DeleteRecord(2, 0);
  }

  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(
    BothKinds, CascadeCrashTest,
    ::testing::Values(CascadeCrashCase{DatabaseKind::kDirectory, CascadePath::kAccessor, OpKind::kDelete},
                      CascadeCrashCase{DatabaseKind::kDirectory, CascadePath::kTable, OpKind::kDelete},
                      CascadeCrashCase{DatabaseKind::kDirectory, CascadePath::kAccessor, OpKind::kUpdate},
                      CascadeCrashCase{DatabaseKind::kContainer, CascadePath::kAccessor, OpKind::kDelete},
                      CascadeCrashCase{DatabaseKind::kContainer, CascadePath::kTable, OpKind::kDelete},
                      CascadeCrashCase{DatabaseKind::kDirectory, CascadePath::kTable, OpKind::kDelete, true},
                      CascadeCrashCase{DatabaseKind::kDirectory, CascadePath::kAccessor, OpKind::kUpdate, true},
                      CascadeCrashCase{DatabaseKind::kContainer, CascadePath::kTable, OpKind::kDelete, true}),
    CascadeCrashCaseName);

TEST_P(CascadeCrashTest, ParentChangedOutsideATransactionKeepsItsChildrenOrTakesThemAlongAtEveryWrite) {
  const CascadeCrashCase test = GetParam();
  const ScopedEnv allowed("QLB_TEST_WRITE_DEATH", "1");
  const std::string source = dir_.Path() + "/source";
  const std::string work = dir_.Path() + "/work";
  fs::create_directories(source);
  ASSERT_EQ(crash::InChild([&]() -> std::string {
              Database made(source, Schema{kActionCascade}, Database::kMake, test.Kind);
              return ::testing::Test::HasFailure() ? "not made: " + made.Error() : "";
            }),
            "");
  auto copy = [&] {
    fs::remove_all(work);
    fs::copy(source, work, fs::copy_options::recursive);
  };
  const Rows newDept = test.Change == OpKind::kDelete ? Rows{"1|0", "3|20", "4|30"}
                                                      : Rows{"1|0", "2|11", "3|20", "4|30"};
  const Rows newEmp = test.Change == OpKind::kDelete ? Rows{"3|20", "4|0"} : Rows{"1|11", "2|11", "3|20", "4|0"};
  auto check = [&]() -> std::string {
    return crash::InChild([&]() -> std::string {
      Database database(work, Schema{kActionCascade}, Database::kJoin, test.Kind);
      const Rows dept = database.ReadRows("Dept");
      const Rows emp = database.ReadRows("Emp");
      if (!IndexesMatchData(database.Table("Dept")) || !IndexesMatchData(database.Table("Emp"))) {
        return "an index does not match its table";
      }
      if (dept == kSeedDept && emp == kSeedEmp) return "old";
      if (dept == newDept && emp == newEmp) return "new";
      std::string text = "Dept";
      for (const std::string& row : dept) text += " " + row;
      text += ", Emp";
      for (const std::string& row : emp) text += " " + row;
      return text;
    });
  };
  // The change's writes, counted in a worker that finishes.
  copy();
  const std::string counted = crash::InChild([&]() -> std::string {
    Database database(work, Schema{kActionCascade}, Database::kJoin, test.Kind);
    if (!platform::ArmWriteDeath(0, false)) return "no write hook";
    if (Change(database, test) < 0) return "change failed: " + database.Error();
    return "writes " + std::to_string(platform::WritesSinceArmed());
  });
  ASSERT_TRUE(counted.starts_with("writes ")) << counted;
  const int64_t writes = std::stoll(counted.substr(7));
  ASSERT_GT(writes, 2);
  ASSERT_EQ(check(), "new");
  // Every 10th write with the default QLB_CRASH_POINTS, every one with 200
  // or more; the first and last few always.
  const int64_t step = std::max(1, 200 / crash::EnvNumber("QLB_CRASH_POINTS", 20));
  std::set<int64_t> points;
  for (int64_t at = 1; at <= writes; at += step) points.insert(at);
  for (int64_t at = 1; at <= std::min<int64_t>(writes, 3); ++at) points.insert(at);
  for (int64_t at = std::max<int64_t>(writes - 3, 1); at <= writes; ++at) points.insert(at);
  int32_t olds = 0;
  for (const int64_t at : points) {
    SCOPED_TRACE("death at write " + std::to_string(at) + " of " + std::to_string(writes));
    copy();
    const std::string died = crash::InChild([&]() -> std::string {
      Database database(work, Schema{kActionCascade}, Database::kJoin, test.Kind);
      if (!platform::ArmWriteDeath(at, false)) return "no write hook";
      Change(database, test);
      return "lived";
    });
    ASSERT_NE(died.find("[child died of signal 9]"), std::string::npos) << died;
    const std::string verdict = check();
    ASSERT_TRUE(verdict == "old" || verdict == "new") << verdict;
    if (verdict == "old") ++olds;
  }
  EXPECT_GT(olds, 0);
  // A disk that refuses every write from one on: the program goes on and
  // closes; a change that said it succeeded is there whole.
  for (const int64_t from : crash::CutPoints(writes + 1)) {
    SCOPED_TRACE("every write refused from write " + std::to_string(from) + " of " + std::to_string(writes));
    copy();
    const std::string outcome = crash::InChild([&]() -> std::string {
      Database database(work, Schema{kActionCascade}, Database::kJoin, test.Kind);
      if (!platform::ArmWriteFailure(from)) return "no write hook";
      return Change(database, test) >= 0 ? "done" : "failed";
    });
    ASSERT_TRUE(outcome == "done" || outcome == "failed") << outcome;
    const std::string verdict = check();
    ASSERT_TRUE(verdict == "old" || verdict == "new") << verdict;
    if (outcome == "done") {
      EXPECT_EQ(verdict, "new");
    }
  }
}

}  // namespace
}  // namespace qlb
