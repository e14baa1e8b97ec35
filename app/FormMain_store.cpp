// ResetDB and the upgrade steps of the order store. Each step is resumable:
// an action whose effect is already in the store is skipped, so a step cut
// short (no transaction spans it) completes at the next call, and Version is
// written last so that it never claims a step that did not finish.
#include <atomic>
#include <cctype>
#include <exception>
#include <string>
#include <vector>

#include "app/FormMainStore.h"
#include "app/store/OrderStore.h"

namespace kestrix {

namespace {

std::string NextDatabaseName() {
  static std::atomic<int32_t> counter{0};
  return "QlbDatabase1_" + std::to_string(++counter);
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters for characters above 127: where char is signed they are negative, and
    // tolower is undefined for such values.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Tables that go to level 5 in the step to 4.7; Orders stays at level 4.
const char* const kLevel5Tables[] = {"OrdersArchve", "Items",  "ItemsArchive", "Users",      "Global",    "Triggers",
                                     "Method",       "Status", "Templates",    "RepFolders", "RepReports"};

// The shape of the Email table from 4.8 on.
const std::vector<std::string> kEmailColumns = {"From", "Plaintext", "ID"};

}  // namespace

// Names and configures the datasets without opening any. The file is set later with
// SetDatabaseFile, and ResetDB does the opening.
TMainStore::TMainStore() : name_(NextDatabaseName()) {
  QlbDatabase1.SetDatabaseName(name_);
  QlbDatabase1.SetDatabaseType(qlb::data::TQlbDatabaseType::dbtSingleFile);
  QlbDatabase1.SetIndexPageSize(4096);
  QlbDatabase1.SetBlobBlockSize(512);
  const std::pair<qlb::data::TQlbTable*, const char*> tables[] = {
      {&QlbTableOrders, "Orders"},       {&QlbTableItems, "Items"},
      {&QlbTableItems2, "Items"},        {&QlbTableUsers, "Users"},
      {&QlbTableUsers2, "Users"},        {&QlbTableUsers3, "Users"},
      {&QlbTableStatus, "Status"},       {&QlbTableTriggers, "Triggers"},
      {&QlbTableGlobal, "Global"},       {&QlbTableMethod, "Method"},
      {&QlbTableTemplates, "Templates"}, {&QlbTableTemplates2, "Templates"},
      {&QlbTableRepReports, "RepReports"}, {&QlbTableRepFolders, "RepFolders"},
      {&QlbTableEmail, "Email"},         {&QlbTableEmail2, "Email"},
      {&QlbTableOrdersArchive, "OrdersArchve"}, {&QlbTableItemsArchive, "ItemsArchive"},
      {&QlbTableProxy, "Proxy"},
  };
  for (const auto& [table, name] : tables) {
    // The tables and queries find their database by this name, so it has to be the one
    // QlbDatabase1 was given above.
    table->SetDatabaseName(name_);
    table->SetTableName(name);
    table->SetTableLevel(5);
    table->Capacity = 10000000;
    table->FlushMode = qlb::data::TQlbFlushMode::tfmDefault;
  }
  for (qlb::data::TQlbQuery* query : {&QlbQueryOrders, &QlbQueryOrders2, &QlbQueryItems, &QlbQueryUsers, &QlbQueryTriggers,
                                &QlbQueryEmail, &QlbQuery2}) {
    query->SetDatabaseName(name_);
    query->RequestLive = true;
  }
  QlbQueryOrders.SetSQLText("SELECT * FROM Orders");
  QlbQuery2.SetSQLText("Select max(shopperid)from orders");
  // The orders come from a query and the lines from a table object, which is why the two are
  // opened in different places in ResetDB.
  DataSourceOrders.SetDataSet(&QlbQueryOrders);
  DataSourceItems.SetDataSet(&QlbTableItems);
}

TMainStore::~TMainStore() {
  try {
    // An exception that left a destructor would end the program, so a failing close has to be
    // caught here.
    Close();
  } catch (const std::exception&) {
    // A destructor reports nothing; the file is closed by the session's end.
  }
}

void TMainStore::Close() { QlbDatabase1.Close(); }

void TMainStore::SetDatabaseFile(const std::string& path) {
  // The database is closed before its location changes and is left closed; ResetDB opens it at the
  // new place.
  QlbDatabase1.Close();
  QlbDatabase1.SetLocation(path);
}

void TMainStore::Log(const std::string& message, const std::string& tag) {
  if (OnLog) OnLog(message, tag);
}

std::string TMainStore::StoreVersion() {
  try {
    QlbTableGlobal.Open();
    QlbTableGlobal.First();
    // An empty Global table gives the same empty text as a failed read below. Upgrade treats both
    // as a store older than 4.7. The table is left open here, and the upgrade steps close it
    // before they alter anything.
    const std::string version = QlbTableGlobal.Eof() ? "" : QlbTableGlobal.FieldByName("Version")->AsString();
    return version;
  } catch (const std::exception&) {
    return {};
  }
}

void TMainStore::ResetDB() {
  QlbDatabase1.Close();
  // The upgrade comes before the datasets are opened, because it alters, renames and drops tables
  // they use. It logs its own failures, so the opening below is attempted even after a step was
  // cut short.
  Upgrade();
  try {
    // QlbQueryOrders is left out on purpose of the order below: whether it is opened depends on
    // there being a row in Orders.
    qlb::data::TDataSet* const reopened[] = {
        &QlbTableOrders,     &QlbQuery2,          &QlbTableItems,         &QlbTableItems2,
        &QlbTableUsers,      &QlbTableUsers2,     &QlbTableUsers3,        &QlbTableEmail,
        &QlbTableEmail2,     &QlbTableProxy,      &QlbTableOrdersArchive, &QlbTableItemsArchive,
        &QlbTableTriggers,   &QlbTableRepReports, &QlbTableRepFolders,    &QlbTableStatus,
        &QlbTableMethod,     &QlbTableTemplates,  &QlbTableTemplates2,    &QlbTableGlobal};
    // The first table that cannot be opened ends the whole sequence: the later ones stay closed,
    // the error is logged, and the inspector is not enabled.
    for (qlb::data::TDataSet* dataSet : reopened) dataSet->Open();
    // The orders grid shows its columns while the query is closed (a store
    // without orders): the query keeps fields made from its definitions.
    if (QlbQueryOrders.FieldCount() == 0) {
      // Creating the fields again would double them, so this runs just while the query has none; a
      // later ResetDB finds them and skips it.
      QlbQueryOrders.FieldDefs().Update();
      for (int32_t i = 0; i < QlbQueryOrders.FieldDefs().Count(); ++i) {
        QlbQueryOrders.FieldDefs().Items(i)->CreateField(nullptr);
      }
    }
    QlbTableOrders.First();
    if (QlbTableOrders.Eof()) {
      QlbQueryOrders.Close();
    } else {
      QlbQueryOrders.Open();
      QlbQueryOrders.Refresh();
      InspectorEnabled = true;
    }
  } catch (const std::exception& e) {
    Log(e.what(), " method: ResetDB");
  }
}

void TMainStore::Upgrade() {
  // One step per pass; a pass that changes nothing (a failure) ends the loop.
  for (int32_t pass = 0; pass < 3; ++pass) {
    try {
      QlbDatabase1.Open();
      // For a store older than 4.7, the first pass runs StepTo47, the second reads "4.7" and runs
      // StepTo48, and the third reads "4.8" and returns.
      const std::string version = StoreVersion();
      if (version == "4.8" || version == "4.9") return;
      if (version == "4.7") {
        StepTo48();
      } else {
        // Any other version lands here, an empty one included. The step checks what is already in
        // place, so it does not depend on which older version it meets.
        StepTo47();
      }
      if (StoreVersion() == version) return;
    } catch (const std::exception& e) {
      // The version is the last thing a step writes, so after a failure the old one still stands
      // and the next ResetDB takes up the same step.
      Log(e.what(), " method:ResetDB failed updating DB");
      return;
    }
  }
}

// Announces the action before it runs, so an OnUpgradeAction handler that throws keeps the action
// from happening and ends the step.
void TMainStore::RunAction(const std::string& action, const std::function<void()>& body) {
  if (OnUpgradeAction) OnUpgradeAction(action);
  body();
}

// The statement's text serves as the action's name, so a listener sees exactly what is about to
// run.
void TMainStore::ExecUpgradeSQL(const std::string& sql) {
  RunAction(sql, [&] { QlbDatabase1.ExecSQL(sql); });
}

bool TMainStore::TableExists(const std::string& name) {
  qlb::data::TQlbTable table(nullptr);
  table.SetDatabaseName(name_);
  table.SetTableName(name);
  return table.Exists();
}

// Returns the names in the table's own order and spelling, which StepTo48 relies on when it
// compares them with kEmailColumns. The table is closed again before the caller goes on to alter
// it.
std::vector<std::string> TMainStore::ColumnsOf(const std::string& name) {
  qlb::data::TQlbTable table(nullptr);
  table.SetDatabaseName(name_);
  table.SetTableName(name);
  table.Open();
  std::vector<std::string> columns;
  for (int32_t i = 0; i < table.FieldDefsQlb().Count(); ++i) columns.push_back(table.FieldDefsQlb().Items(i)->Name());
  table.Close();
  return columns;
}

bool TMainStore::HasColumn(const std::string& table, const std::string& column) {
  for (const std::string& name : ColumnsOf(table)) {
    // Case is ignored, and StepTo47 needs that: it asks for "New" but adds the column as "new". An
    // exact comparison would try to add it again on a repeated run.
    if (SameText(name, column)) return true;
  }
  return false;
}

int32_t TMainStore::LevelOf(const std::string& name) {
  qlb::data::TQlbTable table(nullptr);
  table.SetDatabaseName(name_);
  table.SetTableName(name);
  table.Open();
  // The level is read while the table is open and kept in a local, so the table can be closed
  // before the caller changes that level.
  const int32_t level = table.TableLevel();
  table.Close();
  return level;
}

void TMainStore::SetVersion(const std::string& version) {
  // Writes the version into the first row of Global and leaves the table open, like StoreVersion.
  RunAction("Global.Version := " + version, [&] {
    QlbTableGlobal.Open();
    QlbTableGlobal.First();
    QlbTableGlobal.Edit();
    QlbTableGlobal.FieldByName("Version")->SetAsString(version);
    QlbTableGlobal.Post();
  });
}

// 25 fills only an empty port: one the user set is kept.
void TMainStore::FillEmptyProxyPort() {
  RunAction("Proxy.Port := 25", [&] {
    QlbTableProxy.Open();
    QlbTableProxy.First();
    // A port that is present leaves this condition false, so running the step again does not touch
    // it.
    if (QlbTableProxy.Eof() || QlbTableProxy.FieldByName("Port")->IsNull()) {
      QlbTableProxy.Edit();
      QlbTableProxy.FieldByName("Port")->SetAsInteger(25);
      QlbTableProxy.Post();
    }
    QlbTableProxy.Close();
  });
}

void TMainStore::StepTo47() {
  // StoreVersion left Global open, and this step may change that table's level further down.
  QlbTableGlobal.Close();
  if (!TableExists("Proxy")) ExecUpgradeSQL("CREATE TABLE Proxy(User char(20),Pass char(20),Server char(20),Port integer)");
  if (!HasColumn("Orders", "Gift_voucher_value")) {
    ExecUpgradeSQL("Alter Table  Orders Level 4 add Gift_voucher_value float ");
  }
  if (!HasColumn("Orders", "Gift_voucher_code")) ExecUpgradeSQL("Alter Table  Orders add Gift_voucher_code char(20) ");
  if (!HasColumn("Orders", "New")) ExecUpgradeSQL("Alter Table  Orders   add new boolean Default True");
  if (!HasColumn("Orders", "id")) ExecUpgradeSQL("Alter Table  Orders add id autoinc ");
  for (const char* table : kLevel5Tables) {
    // Tables already at level 5 are passed over. If an earlier run stopped after Items, this one
    // goes on with ItemsArchive, the next in the list.
    if (LevelOf(table) != 5) ExecUpgradeSQL(std::string("Alter Table  ") + table + " Level 5");
  }
  for (const char* table : {"Orders", "OrdersArchve"}) {
    const std::string name = table;
    // After the rename no "Date" column is found any more, so a second run does nothing here. The
    // same column in Items is renamed by StepTo48.
    if (HasColumn(name, "Date")) ExecUpgradeSQL("Alter Table  " + name + " RENAME Date TO Invoice_date ");
    if (HasColumn(name, "Time")) ExecUpgradeSQL("Alter Table  " + name + " RENAME Time TO Invoice_time ");
  }
  // The marker row holds only its status and id; a cut step leaves at most one.
  bool marked = false;
  {
    qlb::data::TQlbTable orders(nullptr);
    orders.SetDatabaseName(name_);
    orders.SetTableName("Orders");
    orders.Open();
    for (orders.First(); !orders.Eof() && !marked; orders.Next()) {
      // An unpaid order that has a ShopperID or a Username is not taken for the marker: all three
      // conditions must hold in the same row.
      marked = orders.FieldByName("Status")->AsString() == "Unpaid" && orders.FieldByName("ShopperID")->IsNull() &&
               orders.FieldByName("Username")->IsNull();
    }
    // The table is closed before the insert below writes to it.
    orders.Close();
  }
  if (!marked) ExecUpgradeSQL("Insert into  Orders  (Status) values ('Unpaid')");
  FillEmptyProxyPort();
  SetVersion("4.7");
}

void TMainStore::StepTo48() {
  // The sender survives only while the old Email table does; a table dropped
  // by a cut step is recreated with the placeholder, which blocks sending
  // until the user sets a sender again.
  std::string sender(kPlaceholderSender);
  // Stays true when there is no Email table at all, so one that was dropped by an interrupted run
  // is created again.
  bool recreate = true;
  if (TableExists("Email")) {
    // The comparison is exact in names, case and order, so an Email table of any other shape is
    // rebuilt.
    recreate = ColumnsOf("Email") != kEmailColumns;
    QlbTableEmail.Open();
    QlbTableEmail.First();
    const bool empty = QlbTableEmail.Eof();
    // The address has to be read before the table is dropped below, as it is stored nowhere else
    // in this step.
    if (!empty) sender = QlbTableEmail.FieldByName("From")->AsString();
    QlbTableEmail.Close();
    // A table that already has the new shape and a row keeps its own sender; the emptied text
    // makes the write further down be skipped. A table of the new shape without a row still gets
    // the placeholder.
    if (!recreate && !empty) sender.clear();
    if (recreate) ExecUpgradeSQL("Drop Table  Email ");
  }
  QlbTableGlobal.Close();
  if (recreate) {
    // From is a reserved word in SQL, hence the quotes. The three columns match kEmailColumns, so
    // the next run sees the table as finished.
    ExecUpgradeSQL("CREATE TABLE Email(\"From\" char(50),Plaintext boolean Default false, ID autoinc)");
  }
  if (!sender.empty()) {
    // Runs after the table has its new shape and puts back either the sender read from the old
    // table or the placeholder.
    RunAction("Email.From := sender", [&] {
      QlbTableEmail.Open();
      QlbTableEmail.First();
      QlbTableEmail.Edit();
      QlbTableEmail.FieldByName("From")->SetAsString(sender);
      QlbTableEmail.Post();
      QlbTableEmail.Close();
    });
  }
  FillEmptyProxyPort();
  if (HasColumn("Items", "Date")) ExecUpgradeSQL("Alter Table  Items RENAME Date TO Invoice_date ");
  // Written after everything else in the step. Upgrade reads it on its next pass and stops there.
  SetVersion("4.8");
}

}  // namespace kestrix
