// The main window's data components and ResetDB: they work without a window
// (the tests run them headless); TFormMain owns one and passes its Log.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/DataSetBase_links.h"
#include "data/QlbDataSet.h"
#include "data/QlbQuery.h"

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

  qlb::data::TQlbDatabase QlbDatabase1{nullptr};
  qlb::data::TQlbTable QlbTableOrders{nullptr};
  qlb::data::TQlbTable QlbTableItems{nullptr};
  qlb::data::TQlbTable QlbTableItems2{nullptr};
  qlb::data::TQlbTable QlbTableUsers{nullptr};
  qlb::data::TQlbTable QlbTableUsers2{nullptr};
  qlb::data::TQlbTable QlbTableUsers3{nullptr};
  qlb::data::TQlbTable QlbTableStatus{nullptr};
  qlb::data::TQlbTable QlbTableTriggers{nullptr};
  qlb::data::TQlbTable QlbTableGlobal{nullptr};
  qlb::data::TQlbTable QlbTableMethod{nullptr};
  qlb::data::TQlbTable QlbTableTemplates{nullptr};
  qlb::data::TQlbTable QlbTableTemplates2{nullptr};
  qlb::data::TQlbTable QlbTableRepReports{nullptr};
  qlb::data::TQlbTable QlbTableRepFolders{nullptr};
  qlb::data::TQlbTable QlbTableEmail{nullptr};
  qlb::data::TQlbTable QlbTableEmail2{nullptr};
  qlb::data::TQlbTable QlbTableOrdersArchive{nullptr};
  qlb::data::TQlbTable QlbTableItemsArchive{nullptr};
  qlb::data::TQlbTable QlbTableProxy{nullptr};
  qlb::data::TQlbQuery QlbQueryOrders{nullptr};
  qlb::data::TQlbQuery QlbQueryOrders2{nullptr};
  qlb::data::TQlbQuery QlbQueryItems{nullptr};
  qlb::data::TQlbQuery QlbQueryUsers{nullptr};
  qlb::data::TQlbQuery QlbQueryTriggers{nullptr};
  qlb::data::TQlbQuery QlbQueryEmail{nullptr};
  qlb::data::TQlbQuery QlbQuery2{nullptr};
  qlb::data::TDataSource DataSourceOrders{nullptr};
  qlb::data::TDataSource DataSourceItems{nullptr};

 private:
  // ----- FormMain_store.cpp: the upgrade steps
  void Upgrade();
  void StepTo47();
  void StepTo48();
  void FillEmptyProxyPort();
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
