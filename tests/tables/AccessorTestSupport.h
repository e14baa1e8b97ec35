// What the accessor tests share: a registered local session on a directory
// database in a fresh folder, engine tables created and taken into its slots
// (each with its real default accessor), records appended through the
// relation, indexes made from column lists, and a plain model of the rows.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TableTestSupport.h"
#include "TestTempDir.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbServices.h"
#include "foundation/vrMemory.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelList.h"
#include "tables/QlbTable.h"

namespace qlb::testing {

// One part of an index made by a test: a column and its direction.
struct IndexPart {
  int32_t Column;
  bool Descending = false;
};

class AccessorSession {
 public:
  AccessorSession() {
    std::unique_ptr<TQlbSession> owned = std::make_unique<TQlbLocalSession>(TQlbEngine::Default());
    number_ = SessionList().Add(owned);
    EXPECT_GT(number_, 0);
    session_ = FindLocalSession(TQlbEngine::Default(), number_);
    session_->Connect(static_cast<uint16_t>(number_));
    session_->SetDatabasePath(dir_.Path());
    EXPECT_EQ(session_->OpenDatabase(), 0);
  }
  ~AccessorSession() { SessionList().Remove(number_); }
  AccessorSession(const AccessorSession&) = delete;
  AccessorSession& operator=(const AccessorSession&) = delete;

  TQlbLocalSession& Session() const { return *session_; }
  TQlbServices& Services() const { return *session_->Services(); }
  uint16_t Number() const { return static_cast<uint16_t>(number_); }
  std::string Path(const std::string& leaf) const { return dir_.Path() + "/" + leaf; }

  // Creates the table's files, opens it, appends the rows (column texts) and
  // takes it into a free slot: the slot.
  int16_t AddTable(const std::string& name, const std::vector<TableColumn>& columns,
                   const std::vector<std::vector<std::string>>& rows = {}, int32_t level = 5) {
    const std::string path = Path(name + ".dat");
    {
      TablePtr table = Registered(path);
      table->CreateFileObjects(Services().GetFileSystem(dir_.Path() + "/"), level);
      TQlbDataFile1& data = *table->DataFile();
      data.SetProtectionKind(kProtectNone);
      for (const TableColumn& c : columns) {
        EXPECT_EQ(data.AddColumn(c.Name, c.Type, c.Size, c.Flags, c.Text, u""), 0) << c.Name;
      }
      TQlbNamedDefs none;
      EXPECT_EQ(table->CreateFiles(&none, &none), 0) << Services().GetErrorText();
    }
    TablePtr table = Registered(path);
    table->SetAccessFlags(0x000F);
    const TQlbResult opened = table->OpenRelation(0);
    EXPECT_EQ(opened, 0) << Services().GetErrorText();
    if (opened != 0) return static_cast<int16_t>(opened);
    for (const std::vector<std::string>& row : rows) AppendTo(*table, row, {});
    // The session takes the table over; the handle stays registered by it.
    return session_->AddRelation(std::unique_ptr<TQlbRelation>(table.release()));
  }

  TQlbTable& Table(int32_t slot) const { return dynamic_cast<TQlbTable&>(*session_->Relation(slot)); }

  // A non-unique index of the parts; its slot.
  int16_t AddIndex(int32_t slot, const std::string& name, const std::vector<IndexPart>& parts) {
    TQlbTable& table = Table(slot);
    TQlbIndexDef definition;
    definition.Clear();
    int32_t n = 1;
    for (const IndexPart& part : parts) {
      const uint16_t column = static_cast<uint16_t>(part.Column | (part.Descending ? TQlbIndexDef::kDescending : 0));
      definition.SetPart(n++, column, static_cast<uint16_t>(table.GetColumnSize(part.Column)),
                         static_cast<uint8_t>(table.GetColumnType(part.Column)));
    }
    const int16_t index = table.CreateIndexFile(name, definition, nullptr, 0, false);
    EXPECT_GE(index, 0) << Services().GetErrorText();
    return index;
  }

  // Appends a record of texts (one per column, empty for none) and block
  // values; its number.
  int32_t Append(int32_t slot, const std::vector<std::string>& texts, const TQlbPendingBlobs& blocks = {}) {
    return AppendTo(Table(slot), texts, blocks);
  }
  int32_t AppendTo(TQlbTable& table, const std::vector<std::string>& texts, const TQlbPendingBlobs& blocks) {
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    EXPECT_EQ(table.InitRecord(record.data()), 0);
    for (size_t i = 0; i < texts.size(); ++i) {
      if (!texts[i].empty()) table.SetColumnFromText(record.data(), static_cast<int32_t>(i + 1), false, texts[i]);
    }
    int32_t recordNo = 0;
    EXPECT_EQ(table.AppendRecord(record.data(), recordNo, &blocks), 0) << Services().GetErrorText();
    return recordNo;
  }

  // Rewrites one column of a record from a text.
  void Modify(int32_t slot, int32_t recordNo, int32_t column, const std::string& text) {
    TQlbTable& table = Table(slot);
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    ASSERT_EQ(table.ReadRecord(recordNo, record.data()), 0);
    const std::vector<uint8_t> old = record;
    table.SetColumnFromText(record.data(), column, false, text);
    const TQlbPendingBlobs none;
    ASSERT_EQ(table.ModifyRecord(record.data(), old.data(), recordNo, &none), 0) << Services().GetErrorText();
  }

 private:
  TablePtr Registered(const std::string& path) {
    TablePtr table(new TQlbTable(session_->Services()));
    table->TablePath = path;
    const uint16_t slot = static_cast<uint16_t>(session_->FirstFreeSlot());
    table->SetRelationSlot(slot);
    RelationList().SetRelation(table->GetHandle(), table.get());
    return table;
  }

  ShortLockWaits waits_;
  TempDir dir_;
  int32_t number_ = 0;
  TQlbLocalSession* session_ = nullptr;
};

// A filter from a function of the accessor.
class FunctionFilter : public IQlbRecordFilter {
 public:
  explicit FunctionFilter(std::function<int32_t(TQlbAccessor&)> test) : test_(std::move(test)) {}
  int32_t Test(TQlbAccessor& accessor) override {
    ++Calls;
    return test_(accessor);
  }
  int32_t Calls = 0;

 private:
  std::function<int32_t(TQlbAccessor&)> test_;
};

// The record number in a key buffer.
inline int32_t KeyRecord(const uint8_t* key) { return TvrMemory::GetInteger(key, 0); }

// The column of the accessor's current record as text.
inline std::string Field(TQlbAccessor& accessor, int32_t column) {
  std::string text;
  accessor.GetFieldAsString(column, text);
  return text;
}

}  // namespace qlb::testing
