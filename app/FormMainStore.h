// The main window's data components and ResetDB: they work without a window
// (the tests run them headless); TFormMain owns one and passes its Log.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/DataSetBase.h"
#include "api/QlbDataSet.h"
#include "api/QlbQuery.h"

namespace kestrix {

class TMainStore {
 public:
  // (message, tag): one line of the error log.
  using TLogEvent = std::function<void(const std::string& message, const std::string& tag)>;
  // Called before every upgrade action with its text (the SQL statement, or a
  // name such as "Global.Version := 4.7"); a test raises in it to cut a step.
  using TUpgradeHook = std::function<void(const std::string& action)>;

  TMainStore();
  ~TMainStore();
  TMainStore(const TMainStore&) = delete;
  TMainStore& operator=(const TMainStore&) = delete;

  // The database file; the database is closed first.
  void SetDatabaseFile(const std::string& path);
  // Closes the database, upgrades the store until it is current (each step
  // that fails is logged and the store is used as it is) and reopens every
  // table and the orders query.
  void ResetDB();
  // The Version of Global's first row; empty when it can't be read.
  std::string StoreVersion();
  void Close();

  TLogEvent OnLog;
  TUpgradeHook OnUpgradeAction;
  // Set when Orders holds rows after ResetDB (the order inspector's state).
  bool InspectorEnabled = false;

  qlb::TQlbDatabase QlbDatabase1{nullptr};
  qlb::TQlbTableComponent QlbTableOrders{nullptr};
  qlb::TQlbTableComponent QlbTableItems{nullptr};
  qlb::TQlbTableComponent QlbTableItems2{nullptr};
  qlb::TQlbTableComponent QlbTableUsers{nullptr};
  qlb::TQlbTableComponent QlbTableUsers2{nullptr};
  qlb::TQlbTableComponent QlbTableUsers3{nullptr};
  qlb::TQlbTableComponent QlbTableStatus{nullptr};
  qlb::TQlbTableComponent QlbTableTriggers{nullptr};
  qlb::TQlbTableComponent QlbTableGlobal{nullptr};
  qlb::TQlbTableComponent QlbTableMethod{nullptr};
  qlb::TQlbTableComponent QlbTableTemplates{nullptr};
  qlb::TQlbTableComponent QlbTableTemplates2{nullptr};
  qlb::TQlbTableComponent QlbTableRepReports{nullptr};
  qlb::TQlbTableComponent QlbTableRepFolders{nullptr};
  qlb::TQlbTableComponent QlbTableEmail{nullptr};
  qlb::TQlbTableComponent QlbTableEmail2{nullptr};
  qlb::TQlbTableComponent QlbTableOrdersArchive{nullptr};
  qlb::TQlbTableComponent QlbTableItemsArchive{nullptr};
  qlb::TQlbTableComponent QlbTableProxy{nullptr};
  qlb::TQlbQuery QlbQueryOrders{nullptr};
  qlb::TQlbQuery QlbQueryOrders2{nullptr};
  qlb::TQlbQuery QlbQueryItems{nullptr};
  qlb::TQlbQuery QlbQueryUsers{nullptr};
  qlb::TQlbQuery QlbQueryTriggers{nullptr};
  qlb::TQlbQuery QlbQueryEmail{nullptr};
  qlb::TQlbQuery QlbQuery2{nullptr};
  qlb::TDataSource DataSourceOrders{nullptr};
  qlb::TDataSource DataSourceItems{nullptr};

 private:
  // ----- FormMain_store.cpp: the upgrade steps
  void Upgrade();
  void StepTo47();
  void StepTo48();
  void RunAction(const std::string& action, const std::function<void()>& body);
  void ExecUpgradeSQL(const std::string& sql);
  bool TableExists(const std::string& name);
  std::vector<std::string> ColumnsOf(const std::string& name);
  bool HasColumn(const std::string& table, const std::string& column);
  int32_t LevelOf(const std::string& table);
  void SetVersion(const std::string& version);
  void Log(const std::string& message, const std::string& tag);

  std::string name_;
};

}  // namespace kestrix
