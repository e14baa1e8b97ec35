// Helpers of the grid tests: a real local session in a fresh folder through
// the database component, an Orders table made by the table component, and
// a table that counts the records it reads.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "data/QlbDataSet.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"

namespace kestrix::testing {

// A table component that counts the records its cursor hands to the buffers,
// and that can deny having record positions (as a cursor without them does).
class TCountingTable : public qlb::data::TQlbTable {
 public:
  using TQlbTable::TQlbTable;
  int Reads = 0;
  bool Positions = true;

  bool IsSequenced() override { return Positions && TQlbTable::IsSequenced(); }

 protected:
  qlb::data::TGetResult GetRecord(qlb::data::TRecordBuffer buffer, qlb::data::TGetMode getMode,
                                  bool doCheck) override {
    const qlb::data::TGetResult result = TQlbTable::GetRecord(buffer, getMode, doCheck);
    if (result == qlb::data::grOK) ++Reads;
    return result;
  }
};

// Orders: ShopperID Integer, Username String 30, Invoice_date Date,
// Invoice_time Time, Total Float (2 decimals), Status String 20; a Total
// below 0 is refused.
class TGridDatabase {
 public:
  TGridDatabase() {
    const std::string location = dir_.Path() + "/db";
    std::filesystem::create_directories(location);
    database_.SetDatabaseName("Grid");
    database_.SetLocation(location);
  }
  ~TGridDatabase() {
    tables_.clear();
    database_.Close();
  }
  TGridDatabase(const TGridDatabase&) = delete;
  TGridDatabase& operator=(const TGridDatabase&) = delete;

  qlb::data::TQlbDatabase& Database() { return database_; }

  // A new, open and empty Orders table.
  TCountingTable& MakeOrders() {
    TCountingTable& table = Table();
    const struct {
      const char* Name;
      qlb::data::TQlbDataType Type;
      int32_t Size;
    } kFields[] = {
        {"ShopperID", qlb::data::dtInteger, 0}, {"Username", qlb::data::dtString, 30},
        {"Invoice_date", qlb::data::dtDate, 0}, {"Invoice_time", qlb::data::dtTime, 3},
        {"Total", qlb::data::dtFloat, 2},       {"Status", qlb::data::dtString, 20},
    };
    for (const auto& field : kFields) {
      qlb::data::TQlbFieldDef& def = *table.FieldDefsQlb().AddFieldDef();
      def.SetName(field.Name);
      def.SetDataTypeQlb(field.Type);
      if (field.Type == qlb::data::dtFloat || field.Type == qlb::data::dtTime) {
        def.SetPrecision(field.Size);
      } else if (field.Size != 0) {
        def.SetSize(field.Size);
      }
    }
    table.Constraints().Add()->ImportedConstraint = "$Total >= 0";
    table.CreateTable();
    table.Open();
    return table;
  }

  // Another component on the Orders table, open.
  TCountingTable& OpenOrders() {
    TCountingTable& table = Table();
    table.Open();
    return table;
  }

 private:
  TCountingTable& Table() {
    tables_.push_back(std::make_unique<TCountingTable>(nullptr));
    TCountingTable& table = *tables_.back();
    table.SetDatabaseName("Grid");
    table.SetTableName("Orders");
    return table;
  }

  qlb::testing::TempDir dir_;
  qlb::TScriptModuleUse script_;
  qlb::TSqlModuleUse sql_;
  qlb::QlbEng::TEngineApiUse api_;
  qlb::data::TQlbDatabase database_{nullptr};
  std::vector<std::unique_ptr<TCountingTable>> tables_;
};

}  // namespace kestrix::testing
