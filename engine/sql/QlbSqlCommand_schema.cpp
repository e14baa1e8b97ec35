// The schema nodes of the statement tree: what CREATE TABLE, ALTER TABLE,
// CREATE INDEX, CREATE FULLTEXTINDEX and DROP say, in the forms the schema
// commands hand to the tables (column descriptions, check definitions, index
// field texts).
#include "foundation/QlbCodePages.h"
#include "sql/QlbSqlCommand_changes.h"
#include "tables/QlbCalc.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocSess.h"

namespace qlb {

// ---------------------------------------------------------------------------
// Check constraints

TQlbSqlCheckConstraint::TQlbSqlCheckConstraint(std::string_view name) : Name(name) {}

TQlbSqlCheckConstraint::~TQlbSqlCheckConstraint() = default;

// Takes ownership of the condition and frees an earlier one. A null pointer is accepted and leaves
// a constraint whose definition is built from an empty text.
void TQlbSqlCheckConstraint::SetCondition(std::unique_ptr<TQlbSearchCondition> condition) {
  condition_ = std::move(condition);
}

// Levels 1 to 4 get the condition as script text, the others as SQL text: level 4 gives script,
// levels 0 and 5 give SQL.
std::unique_ptr<TQlbCheckDef> TQlbSqlCheckConstraint::MakeCheckDef(TQlbServices* services, int32_t level) const {
  const bool sql = level < 1 || level >= 5;
  std::u16string text;
  if (condition_) {
    if (sql) {
      condition_->GetSqlText(text);
    } else {
      condition_->GetScriptText(text);
    }
  }
  // The kind must follow the same flag as the text, or the condition would be read in the wrong
  // language.
  return std::make_unique<TQlbCheckDef>(
      Name, CreateConditionOfKind(sql ? kExpressionSql : kExpressionEngine, services, text));
}

// ---------------------------------------------------------------------------
// CREATE TABLE

TQlbSqlCreateTableCommand::TQlbSqlCreateTableCommand(TQlbLocalSession* session) : TQlbSqlCommand(session) {}

TQlbSqlCreateTableCommand::~TQlbSqlCreateTableCommand() = default;

// Counts columns from 1 while Column counts from 0: i = 1 fills info from Column(0).
void TQlbSqlCreateTableCommand::FillColumnInfo(int32_t i, TQlbColumnInfo& info) const {
  Column(i - 1).FillColumnInfo(info);
}

// Counts checks from 0, unlike the columns above, and does not test the range. Without a session
// the services passed on are null.
std::unique_ptr<TQlbCheckDef> TQlbSqlCreateTableCommand::MakeCheckDef(int32_t i) const {
  return checks_[static_cast<size_t>(i)]->MakeCheckDef(session_ != nullptr ? session_->Services() : nullptr, Level);
}

// ---------------------------------------------------------------------------
// ALTER TABLE

TQlbSqlAlterTableCommand::TQlbSqlAlterTableCommand(TQlbLocalSession* session) : TQlbSqlCommand(session) {}

TQlbSqlAlterTableCommand::~TQlbSqlAlterTableCommand() = default;

// An i for which NewDefinition has no definition gives an empty name, not an error.
std::string TQlbSqlAlterTableCommand::NewColumnName(int32_t i) const {
  const TQlbSqlColumnDefinition* definition = NewDefinition(i);
  return definition != nullptr ? definition->Name : std::string();
}

uint8_t TQlbSqlAlterTableCommand::NewColumnSqlType(int32_t i) const {
  const TQlbSqlColumnDefinition* definition = NewDefinition(i);
  return definition != nullptr ? definition->SqlType : 0;
}

// Without a definition info stays as the caller passed it, so it must be initialised beforehand.
void TQlbSqlAlterTableCommand::FillColumnInfo(int32_t i, TQlbColumnInfo& info) const {
  const TQlbSqlColumnDefinition* definition = NewDefinition(i);
  if (definition != nullptr) definition->FillColumnInfo(info);
}

std::unique_ptr<TQlbCheckDef> TQlbSqlAlterTableCommand::MakeCheckDef(int32_t i, int32_t tableLevel) const {
  // A statement level of 0 gives way to the table's. Passed on as it is, 0 would select SQL text;
  // with Level 0 and tableLevel 4 the check is built for 4, as script text.
  const int32_t level = Level != 0 ? Level : tableLevel;
  return checks_[static_cast<size_t>(i)]->MakeCheckDef(session_ != nullptr ? session_->Services() : nullptr, level);
}

// ---------------------------------------------------------------------------
// CREATE INDEX and CREATE FULLTEXTINDEX

TQlbSqlCreateIndexCommand::TQlbSqlCreateIndexCommand(TQlbLocalSession* session) : TQlbSqlCommand(session) {}

TQlbSqlCreateIndexCommand::~TQlbSqlCreateIndexCommand() = default;

// Joins the columns' script texts with commas in their stored order. No columns give an empty
// text.
std::u16string TQlbSqlCreateIndexCommand::GetIndexFieldsText() const {
  std::u16string text;
  for (int32_t n = 0; n < columns_.Count(); ++n) {
    if (n > 0) text += u',';
    columns_.Items(n).GetScriptText(text);
  }
  return text;
}

TQlbSqlCreateFulltextIndexCommand::TQlbSqlCreateFulltextIndexCommand(TQlbLocalSession* session)
    : TQlbSqlCommand(session) {}

TQlbSqlCreateFulltextIndexCommand::~TQlbSqlCreateFulltextIndexCommand() = default;

}  // namespace qlb
