// A fresh database for the tests of the database, table and dataset
// components: the modules running, a temporary folder made into a database
// by a session of its own, and the database component "Shop" on it.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "data/QlbDataSet.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb::testing {

// The message and fields of the engine error an action raises.
struct TRaised {
  std::string Message;
  int16_t ErrorCode = 0;
  int16_t SessionErrorCode = 0;
  bool Quillbase = false;
};

inline TRaised Raised(const std::function<void()>& action) {
  TRaised raised;
  try {
    action();
    ADD_FAILURE() << "nothing raised";
  } catch (const data::EQuillbaseError& e) {
    raised = {e.what(), e.ErrorCode(), e.SessionErrorCode(), true};
  } catch (const data::EDatabaseError& e) {
    raised.Message = e.what();
  }
  return raised;
}

// One field definition of a table a test creates; Size is the precision of a
// float or time field, and the last member goes to the definition's property
// of that name (a Link or Relation field's table).
struct TTestField {
  std::string Name;
  data::TQlbDataType Type;
  int32_t Size = 0;
  bool Required = false;
  std::string Specification = {};
};

inline void AddFieldDefs(data::TQlbTable& table, const std::vector<TTestField>& fields) {
  for (const TTestField& field : fields) {
    data::TQlbFieldDef& def = *table.FieldDefsQlb().AddFieldDef();
    def.SetName(field.Name);
    def.SetDataTypeQlb(field.Type);
    if (field.Type == data::dtFloat || field.Type == data::dtTime) {
      def.SetPrecision(field.Size);
    } else if (field.Size != 0) {
      def.SetSize(field.Size);
    }
    def.SetRequired(field.Required);
    def.Specification = field.Specification;
  }
}

// A temporary folder and the modules a database needs, in the order they
// must go.
class TTestModules {
 protected:
  TempDir dir_;
  TScriptModuleUse script_;
  TSqlModuleUse sql_;
  QlbEng::TEngineApiUse api_;
};

class TShopDatabase : public TTestModules {
 protected:
  // The component "Shop" on the folder as a database of the kind.
  void UseShop(DatabaseKind kind = DatabaseKind::kDirectory) {
    location_ = DatabaseLocation(dir_.Path(), kind);
    database_.SetDatabaseName("Shop");
    database_.SetLocation(location_);
  }

  std::string location_;
  data::TQlbDatabase database_{nullptr};
};

// A dataset on one table of its database, with a cursor of its own name,
// for the dataset tests that do without the table component.
class TTableDataSet : public data::TQlbDataSet {
 public:
  TTableDataSet(data::TComponent* owner, std::string tableName, std::string cursorName)
      : TQlbDataSet(owner), TableName(std::move(tableName)), cursorName_(std::move(cursorName)) {}

  std::string TableName;

 protected:
  void CreateCursorHandle() override {
    ConnectDatabase();
    const TQlbResult relation = Database()->OpenTable(
        TableName, u"", false, TableOpenFlags(*Database(), false, 15, data::TQlbFlushMode::tfmDefault));
    if (relation <= 0) RaiseError("Opening test table", relation);
    const TQlbResult cursor = QlbEng::OpenCursor(static_cast<QlbEng::TQlbHandle>(relation), cursorName_);
    if (cursor <= 0) RaiseError("Opening test cursor", cursor);
    cursorHandle_ = static_cast<QlbEng::TQlbHandle>(cursor);
  }

 private:
  std::string cursorName_;
};

// A session on the database for making its tables; freed when it goes.
class TSetupSession {
 public:
  explicit TSetupSession(const std::string& location)
      : handle_(static_cast<QlbEng::TQlbHandle>(QlbEng::CreateSession(""))) {
    EXPECT_GT(handle_, 0);
    EXPECT_EQ(QlbEng::OpenDatabase(handle_, location, u"", u"", 0), 0);
  }
  ~TSetupSession() { EXPECT_EQ(QlbEng::FreeSession(handle_), 0); }
  TSetupSession(const TSetupSession&) = delete;
  TSetupSession& operator=(const TSetupSession&) = delete;

  TQlbLocalSession& Local() { return *FindLocalSession(TQlbEngine::Default(), handle_); }
  TQlbServices& Services() { return *Local().Services(); }

  void CreateTable(std::u16string_view name, const std::vector<TableColumn>& columns) {
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(Local(), name, ColumnInfos(columns)), 0)
        << Services().GetErrorText();
  }

  // The slot of the table, opened.
  int16_t OpenTable(std::u16string_view name) {
    const int16_t slot = Local().OpenTableByName(name, u"", 15, false, false);
    EXPECT_GT(slot, 0) << Services().GetErrorText();
    return slot;
  }

  // Appends a record a text, each text in the first column.
  void AppendTexts(int16_t slot, std::initializer_list<const char16_t*> texts) {
    TQlbAccessor& accessor = *Local().DefaultAccessor(slot);
    for (const char16_t* text : texts) {
      ASSERT_EQ(accessor.InitRecord(true), 0);
      ASSERT_EQ(accessor.SetFieldAsString(1, text, false), 0);
      ASSERT_EQ(accessor.AppendRecord(), 0) << Services().GetErrorText();
    }
  }

 private:
  QlbEng::TQlbHandle handle_;
};

}  // namespace qlb::testing
