// Engine tables as import and export partners: a table file of a local
// session seen through the external-table interface, so that the engine API's
// copy loops move records between a cursor and another engine table. Writing
// creates the table from the column descriptions the export gives it;
// reading opens an existing one. Between Open and Close the table occupies a
// relation slot of the session like any other open table. Calls the local
// session's table creation, opening and closing and the slot's default
// accessor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/QlbExtTable.h"
#include "tables/QlbColumns.h"

namespace qlb {

class TQlbAccessor;
class TQlbEngine;
class TQlbLocalSession;
class TQlbRelation;

// Column indexes are 0-based (engine column index + 1). Every failure raises
// ETable naming the file, its ErrorCode the engine message number of the
// result that failed.
class TExtQlbTable : public TExternalTable {
 public:
  // The record capacity of a table created for an export.
  static constexpr int32_t kCreatedCapacity = 10000000;

  // The session is looked up by its number at Open.
  TExtQlbTable(TQlbEngine& engine, uint16_t sessionNumber);
  // Closes the table when it is still open; nothing is raised.
  ~TExtQlbTable() override;

  int32_t GetFieldCount() override;
  // An index outside the columns raises EvrPreconditionFailed.
  void GetFieldName(int32_t index, std::string& name) override;
  int32_t GetFieldType(int32_t index) override;
  // The stored width of the column.
  int32_t GetFieldSize(int32_t index) override;
  // The record count in the accessor's order, and its position - 1.
  int32_t GetSize() override;
  int32_t GetPosition() override;
  // A Float as the shortest text that reads back to it.
  void GetFieldValue(int32_t index, std::u16string& value) override;
  // Ignored for RecordId columns: a new record draws its own value. An empty
  // value stores NULL, in a string column an empty text; SetFieldNull stores
  // NULL.
  void SetFieldValue(int32_t index, std::u16string_view value) override;
  bool KeepsNull() const override { return true; }
  void SetFieldNull(int32_t index) override;
  // Whether the value GetFieldValue read last for the column was NULL.
  bool FieldIsNull(int32_t index, std::u16string_view value) override;
  bool HoldsBytes() const override { return true; }
  void GetFieldBytes(int32_t index, std::string& bytes) override;
  void SetFieldBytes(int32_t index, std::string_view bytes) override;
  std::string RecordPlace() override;
  // A name without extension gets ".dat". Writing creates the table of the
  // descriptions first ("Could not create Quillbase table "%s"."); then the
  // table is opened ("Could not open Quillbase table "%s".").
  void Open() override;
  // Writing: the relation's pending data is written. The relation is closed
  // when its slot still holds it; slot, accessor and descriptions are
  // cleared in any case.
  void Close() override;
  // Drops the table Open made.
  void Discard() override;
  // Past the last record the position is cleared, so that Eof holds; a
  // failure to read raises ETable.
  void First() override;
  void Next() override;
  void Append() override;
  void Post() override;
  // Writes the relation's pending data (not final).
  void Flush() override;
  bool Eof() override;
  // Nothing: the columns come from the descriptions.
  void AddField(const std::string& name, int32_t type, int32_t size) override;

  // Declares a column of the table to be created (before a writing Open).
  void AddColumnDesc(const TQlbColumnInfo& info);
  const std::vector<TQlbColumnInfo>& ColumnDescs() const { return columns_; }

  // The level of a table to be created.
  int16_t TableLevel = 0;

 private:
  TQlbAccessor& Accessor();
  TQlbRelation& Relation();
  // The open relation's column of the 0-based index.
  int32_t ColumnOf(int32_t index);
  // After First or Next: the end clears the position, a failure raises.
  void Moved(TQlbResult result);
  // Closes the relation when its slot still holds it; the final flush's
  // result (0 when nothing was written).
  TQlbResult Release();

  TQlbEngine& engine_;
  uint16_t sessionNumber_;
  TQlbLocalSession* session_ = nullptr;  // between Open and Close
  uint16_t slot_ = 0;
  TQlbAccessor* accessor_ = nullptr;
  TQlbRelation* relation_ = nullptr;  // compared only: does the slot still hold it?
  std::vector<TQlbColumnInfo> columns_;
  int32_t readIndex_ = -1;  // the column GetFieldValue read last
  bool readPresent_ = false;
};

}  // namespace qlb
