// The statement nodes that change data (DELETE, INSERT, UPDATE) and the
// schema (CREATE/ALTER TABLE, CREATE INDEX, DROP).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/QlbSqlCommand.h"

namespace qlb {

// ===== Data change and schema nodes (QlbSqlCommand_changes.cpp, QlbSqlCommand_schema.cpp) =====

class TQlbCheckDef;
struct TQlbColumnInfo;

// DELETE FROM table [WHERE condition].
class TQlbSqlDeleteCommand : public TQlbSqlCommand {
 public:
  explicit TQlbSqlDeleteCommand(TQlbLocalSession* session);
  ~TQlbSqlDeleteCommand() override;

  TQlbSearchCondition* Condition() const { return condition_.get(); }
  void SetCondition(std::unique_ptr<TQlbSearchCondition> condition);

  void GetSqlText(std::u16string& text) const override;
  void Accept(TQlbSyntaxNodeVisitor& visitor) override;
  void Prepare(TQlbDbContext& context, uint8_t options) override;
  void AfterParse() override;

 private:
  std::unique_ptr<TQlbSearchCondition> condition_;
};

// INSERT INTO table [(columns)] VALUES (values) or a source query.
class TQlbSqlInsertCommand : public TQlbSqlCommand {
 public:
  explicit TQlbSqlInsertCommand(TQlbLocalSession* session);
  ~TQlbSqlInsertCommand() override;

  void AddColumn(std::unique_ptr<TQlbExpression> column) { columns_.push_back(std::move(column)); }
  void AddValue(std::unique_ptr<TQlbExpression> value) { values_.push_back(std::move(value)); }
  int32_t ColumnCount() const { return static_cast<int32_t>(columns_.size()); }
  // The text of the column reference.
  std::u16string ColumnName(int32_t i) const;
  TQlbExpression& Column(int32_t i) const { return *columns_[static_cast<size_t>(i)]; }
  int32_t ValueCount() const { return static_cast<int32_t>(values_.size()); }
  TQlbExpression& Value(int32_t i) const { return *values_[static_cast<size_t>(i)]; }
  TQlbSqlTableExpression* Source() const { return source_.get(); }
  void SetSource(std::unique_ptr<TQlbSqlTableExpression> source);
  std::unique_ptr<TQlbSqlTableExpression> DetachSource() { return std::move(source_); }
  // The source becomes TABLE name.
  void SetSourceTable(std::string_view name);
  // Computes each value into its column of the current record.
  void AssignValues();

  void GetTableNames(std::string& names) const override;
  void GetSqlText(std::u16string& text) const override;
  void Accept(TQlbSyntaxNodeVisitor& visitor) override;
  // Without a column list the table's leading columns are taken; a value
  // beyond the table's columns is an error (150), not dropped.
  void Bind(TQlbDbContext& context, uint8_t options) override;
  void Prepare(TQlbDbContext& context, uint8_t options) override;
  void AfterParse() override;

 private:
  std::vector<std::unique_ptr<TQlbExpression>> columns_;
  std::vector<std::unique_ptr<TQlbExpression>> values_;
  std::unique_ptr<TQlbSqlTableExpression> source_;
};

// UPDATE table SET column = value, ... [WHERE condition].
class TQlbSqlUpdateCommand : public TQlbSqlCommand {
 public:
  explicit TQlbSqlUpdateCommand(TQlbLocalSession* session);
  ~TQlbSqlUpdateCommand() override;

  void AddColumn(std::unique_ptr<TQlbExpression> column) { columns_.push_back(std::move(column)); }
  void AddValue(std::unique_ptr<TQlbExpression> value) { values_.push_back(std::move(value)); }
  int32_t ColumnCount() const { return static_cast<int32_t>(columns_.size()); }
  TQlbExpression& Column(int32_t i) const { return *columns_[static_cast<size_t>(i)]; }
  int32_t ValueCount() const { return static_cast<int32_t>(values_.size()); }
  TQlbExpression& Value(int32_t i) const { return *values_[static_cast<size_t>(i)]; }
  TQlbSearchCondition* Condition() const { return condition_.get(); }
  void SetCondition(std::unique_ptr<TQlbSearchCondition> condition);
  void AssignValues();

  void GetSqlText(std::u16string& text) const override;
  void Accept(TQlbSyntaxNodeVisitor& visitor) override;
  void Bind(TQlbDbContext& context, uint8_t options) override;
  void Prepare(TQlbDbContext& context, uint8_t options) override;
  void AfterParse() override;

 private:
  std::vector<std::unique_ptr<TQlbExpression>> columns_;
  std::vector<std::unique_ptr<TQlbExpression>> values_;
  std::unique_ptr<TQlbSearchCondition> condition_;
};

// CHECK (condition) of a table statement; only the condition's text counts.
class TQlbSqlCheckConstraint {
 public:
  explicit TQlbSqlCheckConstraint(std::string_view name);
  ~TQlbSqlCheckConstraint();

  void SetCondition(std::unique_ptr<TQlbSearchCondition> condition);
  TQlbSearchCondition* Condition() const { return condition_.get(); }
  // The check of a table of `level`: SQL text and kind 1 from level 5 (and
  // below 1), engine-language text and kind 0 in between, as tables read
  // their stored texts.
  std::unique_ptr<TQlbCheckDef> MakeCheckDef(TQlbServices* services, int32_t level) const;

  std::string Name;

 private:
  std::unique_ptr<TQlbSearchCondition> condition_;
};

// CREATE TABLE.
class TQlbSqlCreateTableCommand : public TQlbSqlCommand {
 public:
  explicit TQlbSqlCreateTableCommand(TQlbLocalSession* session);
  ~TQlbSqlCreateTableCommand() override;

  // Schema statements have no SQL text.
  void GetSqlText(std::u16string& /*text*/) const override {}

  void AddColumn(std::unique_ptr<TQlbSqlColumnDefinition> column) { columns_.push_back(std::move(column)); }
  void AddKey(std::unique_ptr<TQlbNamedDef> key) { Keys.Add(std::move(key)); }
  void AddForeignKey(std::unique_ptr<TQlbNamedDef> key) { ForeignKeys.Add(std::move(key)); }
  void AddCheck(std::unique_ptr<TQlbSqlCheckConstraint> check) { checks_.push_back(std::move(check)); }
  int32_t ColumnCount() const { return static_cast<int32_t>(columns_.size()); }
  TQlbSqlColumnDefinition& Column(int32_t i) const { return *columns_[static_cast<size_t>(i)]; }
  int32_t CheckCount() const { return static_cast<int32_t>(checks_.size()); }
  TQlbSqlCheckConstraint& Check(int32_t i) const { return *checks_[static_cast<size_t>(i)]; }
  // i counts from 1.
  void FillColumnInfo(int32_t i, TQlbColumnInfo& info) const;
  // i counts from 0.
  std::unique_ptr<TQlbCheckDef> MakeCheckDef(int32_t i) const;

  int16_t Level = 4;
  std::u16string Password;
  uint8_t EncryptionKind = 0;
  std::u16string Language;
  int32_t Capacity = 1000000;
  TQlbNamedDefs Keys;
  TQlbNamedDefs ForeignKeys;

 private:
  std::vector<std::unique_ptr<TQlbSqlColumnDefinition>> columns_;
  std::vector<std::unique_ptr<TQlbSqlCheckConstraint>> checks_;
};

// ALTER TABLE.
class TQlbSqlAlterTableCommand : public TQlbSqlCommand {
 public:
  // ENCRYPTION was not written: the table keeps its protection.
  static constexpr int16_t kEncryptionNotGiven = -1;

  explicit TQlbSqlAlterTableCommand(TQlbLocalSession* session);
  ~TQlbSqlAlterTableCommand() override;

  void GetSqlText(std::u16string& /*text*/) const override {}

  // Called in pairs: an empty old name adds a column, no definition drops it.
  void AddOldName(std::string_view name) { oldNames_.emplace_back(name); }
  void AddColumnDefinition(std::unique_ptr<TQlbSqlColumnDefinition> definition) {
    definitions_.push_back(std::move(definition));
  }
  void AddDroppedConstraint(std::string_view name) { droppedConstraints_.emplace_back(name); }
  void AddKey(std::unique_ptr<TQlbNamedDef> key) { Keys.Add(std::move(key)); }
  void AddForeignKey(std::unique_ptr<TQlbNamedDef> key) { ForeignKeys.Add(std::move(key)); }
  void AddCheck(std::unique_ptr<TQlbSqlCheckConstraint> check) { checks_.push_back(std::move(check)); }

  int32_t ChangeCount() const { return static_cast<int32_t>(oldNames_.size()); }
  const std::string& OldName(int32_t i) const { return oldNames_[static_cast<size_t>(i)]; }
  TQlbSqlColumnDefinition* NewDefinition(int32_t i) const { return definitions_[static_cast<size_t>(i)].get(); }
  // Empty when the column is dropped.
  std::string NewColumnName(int32_t i) const;
  uint8_t NewColumnSqlType(int32_t i) const;
  void FillColumnInfo(int32_t i, TQlbColumnInfo& info) const;
  int32_t DroppedConstraintCount() const { return static_cast<int32_t>(droppedConstraints_.size()); }
  const std::string& DroppedConstraint(int32_t i) const { return droppedConstraints_[static_cast<size_t>(i)]; }
  int32_t CheckCount() const { return static_cast<int32_t>(checks_.size()); }
  // For the table's level after the change: `tableLevel` is the level it has
  // now, replaced by LEVEL when the statement gives one.
  std::unique_ptr<TQlbCheckDef> MakeCheckDef(int32_t i, int32_t tableLevel) const;

  int16_t Level = 0;  // 0: not given
  int16_t EncryptionKind = kEncryptionNotGiven;
  std::u16string Language;
  std::string Password;
  TQlbNamedDefs Keys;
  TQlbNamedDefs ForeignKeys;

 private:
  std::vector<std::string> oldNames_;
  std::vector<std::unique_ptr<TQlbSqlColumnDefinition>> definitions_;
  std::vector<std::string> droppedConstraints_;
  std::vector<std::unique_ptr<TQlbSqlCheckConstraint>> checks_;
};

// CREATE [UNIQUE] INDEX name ON table (columns).
class TQlbSqlCreateIndexCommand : public TQlbSqlCommand {
 public:
  explicit TQlbSqlCreateIndexCommand(TQlbLocalSession* session);
  ~TQlbSqlCreateIndexCommand() override;

  void GetSqlText(std::u16string& /*text*/) const override {}

  void AddColumn(std::unique_ptr<TQlbSqlSortSpecification> column) { columns_.Add(std::move(column)); }
  const TQlbSqlSortSpecificationList& Columns() const { return columns_; }
  // {a},-{b}: each column braced, "-" before a descending one.
  std::u16string GetIndexFieldsText() const;
  bool HasIndexName() const { return !IndexName.empty(); }

  std::string IndexName;
  bool Unique = false;

 private:
  TQlbSqlSortSpecificationList columns_;
};

// CREATE FULLTEXTINDEX name ON table (columns) DICTIONARY table.
class TQlbSqlCreateFulltextIndexCommand : public TQlbSqlCommand {
 public:
  explicit TQlbSqlCreateFulltextIndexCommand(TQlbLocalSession* session);
  ~TQlbSqlCreateFulltextIndexCommand() override;

  void GetSqlText(std::u16string& /*text*/) const override {}

  std::string IndexName;
  std::vector<std::string> Columns;
  std::string DictionaryTable;
  bool CreateFlag = false;
  bool UpdateFlag = false;
};

// DROP TABLE table, DROP INDEX table.index (also FULLTEXTINDEX).
class TQlbSqlDropCommand : public TQlbSqlCommand {
 public:
  using TQlbSqlCommand::TQlbSqlCommand;

  void GetSqlText(std::u16string& /*text*/) const override {}

  std::string IndexName;  // empty for DROP TABLE
};

}  // namespace qlb
