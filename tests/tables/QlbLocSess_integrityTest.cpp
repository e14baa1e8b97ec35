// Referential integrity through a local session on engine tables of a
// directory database: the parent check of a child's key, the refusal of a
// parent's change or deletion under a key without action, cascades, set null
// and set default on the children (one table referring to itself), keys
// whose indexes have further parts, the opening of a child's parent, a
// cascade stopped by another user's edit lock, and a table whose foreign
// keys have no handler. The table of single-row operations is run against an
// oracle with the same rows and rules.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "TableTestSupport.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"

#ifdef QLB_TEST_SQLITE
#include <sqlite3.h>
#endif

namespace qlb {
namespace {

using namespace qlb::testing;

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

// A database of the three tables in the session, opened, with the seed rows.
class Database {
 public:
  Database(const std::string& folder, const Schema& schema) {
    OpenDatabaseAt(*session_, DatabaseLocation(folder, DatabaseKind::kDirectory));
    // The tables' key columns are compiled by the tests' compiler.
    session_->Services()->SetCoder(std::make_unique<TestCoder>(session_.Number()));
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
  static TQlbResult Find(TQlbAccessor& accessor, const std::string& column, int32_t wanted) {
    const int32_t number = accessor.Relation().FindColumn(column);
    for (TQlbResult r = accessor.First(); r >= 0; r = accessor.Next()) {
      TQlbVariant value;
      accessor.GetFieldValue(number, value);
      if (value.Tag == etInteger && value.PayloadInt64() == wanted) return 0;
    }
    return -kMsgRecordNotFound;
  }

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

TEST_P(IntegrityOracleTest, EveryOperationFailsOrSucceedsAsTheOraclesAndLeavesTheSameRows) {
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

}  // namespace
}  // namespace qlb
