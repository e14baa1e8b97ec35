// CREATE, ALTER and DROP commands. The statement's command list makes them
// for the schema nodes of the parser; they turn what a node says into calls
// of the local session (create, alter, drop a table) and of the engine table
// (add or drop an index or a full-text index). They read no rows; the
// session operations take the access they need themselves.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbResultCodes.h"
#include "foundation/QlbServices.h"
#include "script/QlbTextScan.h"
#include "sql/QlbSqlCommand_changes.h"
#include "sql/QlbStatement.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/QlbTable.h"

namespace qlb {
namespace {

// How a schema command opens its table: shared for an index or a
// restructuring (the session takes the table exclusively itself), exclusive
// for a table that is dropped.
constexpr uint16_t kSchemaOpenFlags = 63743;
// 63999 is 63743 plus 256, so the two modes differ in a single bit. TQlbDropCommand has to choose
// the same one in OpenRelations and in Execute.
constexpr uint16_t kDropTableOpenFlags = 63999;
// The kind the names Classic and Fast stand for: without a language the
// table keeps its protection and language.
constexpr int16_t kClassicEncryption = 3;

// The field may fill its whole array without a closing zero, so the search for the end stops at
// size. The result is a view into the field: it changes when the field is overwritten.
std::string_view FieldText(const char* field, size_t size) { return {field, strnlen(field, size)}; }

// Cuts the text to size - 1 bytes and fills the rest with zeros, so the field always ends in one:
// ten characters into a field of eight store seven. The size must be at least 1, or size - 1 wraps
// around, and the text must not lie inside the field itself, because memcpy allows no overlap.
void SetField(char* field, size_t size, std::string_view text) {
  const size_t length = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), length);
  std::memset(field + length, 0, size - length);
}

// Turns the session's slot number into a plain result: a negative code passes through, anything
// else becomes 0. The slot is not kept, so Execute asks for it again by name.
int32_t OpenNamedTable(TQlbLocalSession& session, std::string_view name, uint16_t flags) {
  const int16_t opened = session.OpenStatementTable(AnsiToWide(name), flags);
  return opened < 0 ? opened : 0;
}

// The engine table of the name; none when it cannot be opened or is another
// kind of relation. Another statement's end may have closed what the
// preparation opened.
TQlbTable* OpenTable(TQlbLocalSession& session, std::string_view name, int32_t& slot,
                     uint16_t flags = kSchemaOpenFlags) {
  // The slot is written even when the open fails and then holds no usable number, so callers test
  // the returned pointer. The session keeps the relation; the caller must not delete it.
  slot = session.OpenStatementTable(AnsiToWide(name), flags);
  return slot > 0 ? dynamic_cast<TQlbTable*>(session.Relation(slot)) : nullptr;
}

}  // namespace

// The node is moved only into a command that matches its class. When the result is none, the
// caller still owns the node and can offer it elsewhere.
std::unique_ptr<TQlbCommand> MakeSchemaCommand(TQlbLocalSession* session, std::unique_ptr<TQlbSqlCommand>& node) {
  TQlbSqlCommand* raw = node.get();
  if (dynamic_cast<TQlbSqlCreateTableCommand*>(raw) != nullptr ||
      dynamic_cast<TQlbSqlCreateIndexCommand*>(raw) != nullptr ||
      dynamic_cast<TQlbSqlCreateFulltextIndexCommand*>(raw) != nullptr) {
    return std::make_unique<TQlbCreateCommand>(session, std::move(node));
  }
  if (dynamic_cast<TQlbSqlAlterTableCommand*>(raw) != nullptr) {
    return std::make_unique<TQlbAlterTableCommand>(session, std::move(node));
  }
  if (dynamic_cast<TQlbSqlDropCommand*>(raw) != nullptr) {
    return std::make_unique<TQlbDropCommand>(session, std::move(node));
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// CREATE

int32_t TQlbCreateCommand::OpenRelations() {
  context_ = std::make_unique<TQlbDbContext>(session_, false);
  // Cleared first, so that a table made by an earlier preparation is not credited to this one.
  madeByPrepare_ = false;
  if (dynamic_cast<TQlbSqlCreateTableCommand*>(node_.get()) != nullptr) {
    // A table that exists already is left to Execute, which reports it.
    if (!session_->TableFileExists(node_->Name)) madeByPrepare_ = CreateTable() >= 0;
    // A failed creation is not reported here. The flag then stays false, Execute tries again, and
    // the result of that attempt is the one returned.
    return 0;
  }
  // A full-text index also ends here with nothing opened; its Execute relies on a table that is
  // open already.
  if (dynamic_cast<TQlbSqlCreateIndexCommand*>(node_.get()) == nullptr) return 0;
  return OpenNamedTable(*session_, node_->Name, kSchemaOpenFlags);
}

// Runs from OpenRelations or from Execute. Keys are cloned and checks made afresh, so the node
// keeps its own definitions and the same command can run again.
int32_t TQlbCreateCommand::CreateTable() {
  auto& create = dynamic_cast<TQlbSqlCreateTableCommand&>(*node_);
  TQlbNamedDefs keys;
  for (int32_t i = 0; i < create.Keys.Count(); ++i) keys.Add(create.Keys.GetItem(i)->Clone());
  std::vector<TQlbColumnInfo> columns(static_cast<size_t>(create.ColumnCount()));
  // Columns count from 1 in the node and from 0 in the vector: column 1 goes to columns[0].
  for (int32_t i = 1; i <= create.ColumnCount(); ++i) create.FillColumnInfo(i, columns[static_cast<size_t>(i - 1)]);
  // The parents the foreign keys name are compiled against while open.
  for (int32_t i = 0; i < create.ForeignKeys.Count(); ++i) {
    const auto* key = dynamic_cast<const TQlbForeignKeyDef*>(create.ForeignKeys.GetItem(i));
    if (key != nullptr) session_->OpenStatementTable(AnsiToWide(key->ParentTable), kSchemaOpenFlags);
  }
  TQlbResult result = 0;
  try {
    TQlbNamedDefs checks;
    // Done inside the try, so an engine error raised while a check is made gives the same result
    // code as a failed creation.
    for (int32_t i = 0; i < create.CheckCount(); ++i) checks.Add(create.MakeCheckDef(i));
    result = session_->CreateTable(AnsiToWide(create.Name), create.Language, create.EncryptionKind, create.Password,
                                   static_cast<uint16_t>(create.Level), create.Capacity, columns, &keys, &checks,
                                   &create.ForeignKeys, true, nullptr);
  } catch (const EQlbEngine& e) {
    RecordException(e);
    return kApiCouldNotCreateTable;
  }
  if (result < 0) return kApiCouldNotCreateTable;
  // Opening it once records the new table in the system tables.
  const int16_t slot = session_->OpenTable(AnsiToWide(create.Name), create.Password, kSchemaOpenFlags, false);
  // A failed open leaves no slot to close and does not undo the success: the table exists, and the
  // result of its creation is returned.
  if (slot > 0) session_->CloseRelation(slot, true, true);
  return result;
}

int32_t TQlbCreateCommand::Execute() {
  if (dynamic_cast<TQlbSqlCreateTableCommand*>(node_.get()) != nullptr) {
    if (madeByPrepare_) {
      // The flag answers for one execution only. A second Execute without a new preparation goes
      // to CreateTable, where an existing table is met.
      madeByPrepare_ = false;
      return 0;
    }
    return CreateTable();
  }

  int32_t slot = 0;
  if (auto* index = dynamic_cast<TQlbSqlCreateIndexCommand*>(node_.get())) {
    TQlbTable* table = OpenTable(*session_, index->Name, slot);
    if (table == nullptr) return kApiCannotOpenTable;
    try {
      return table->CreateIndex(index->IndexName, WideToAnsi(index->GetIndexFieldsText()), nullptr, 0, index->Unique);
    } catch (const EQlbEngine& e) {
      return RecordException(e);
    }
  }

  // The table must be open already: this command opens none.
  auto& fulltext = dynamic_cast<TQlbSqlCreateFulltextIndexCommand&>(*node_);
  slot = session_->RelationNumberByName(fulltext.Name);
  auto* table = slot > 0 ? dynamic_cast<TQlbTable*>(session_->Relation(slot)) : nullptr;
  if (table == nullptr) return kApiCannotOpenTable;
  std::string columns;
  // Builds one comma-separated list: the columns A and B become "A,B".
  for (const std::string& column : fulltext.Columns) columns += (columns.empty() ? "" : ",") + column;
  try {
    return table->AddFulltextIndex(fulltext.IndexName, columns, nullptr, fulltext.DictionaryTable);
  } catch (const EQlbEngine& e) {
    return RecordException(e);
  }
}

// ---------------------------------------------------------------------------
// ALTER TABLE

int32_t TQlbAlterTableCommand::OpenRelations() {
  context_ = std::make_unique<TQlbDbContext>(session_, false);
  return OpenNamedTable(*session_, node_->Name, kSchemaOpenFlags);
}

// Copies the table's present columns, keys, checks and foreign keys into local lists, applies the
// statement's changes to them in order, and hands the session the complete new structure. Until
// that last call the table itself is untouched, so an early return leaves it as it was.
int32_t TQlbAlterTableCommand::Execute() {
  auto& alter = dynamic_cast<TQlbSqlAlterTableCommand&>(*node_);
  int32_t slot = 0;
  TQlbTable* table = OpenTable(*session_, alter.Name, slot);
  if (table == nullptr) return kApiCannotOpenTable;

  // A level below 1 means that the statement gave none. The capacity has no such choice here and
  // is carried over.
  const int32_t level = alter.Level >= 1 ? alter.Level : table->GetLevel();
  const int32_t capacity = table->GetCapacity();
  int32_t protection = alter.EncryptionKind;
  std::string language = WideToAnsi(alter.Language);
  const bool keepsProtection =
      alter.EncryptionKind == TQlbSqlAlterTableCommand::kEncryptionNotGiven ||
      (alter.EncryptionKind == kClassicEncryption && alter.Language.empty());
  if (keepsProtection) {
    // With no kind given but a language named, the protection stays and the new language is used.
    // Kind 3 with a language does not come here and takes both from the statement.
    protection = table->DataFile()->ProtectionKind();
    if (alter.Language.empty()) language = table->DataFile()->LanguageDriver();
  }

  std::vector<TQlbColumnInfo> columns(static_cast<size_t>(table->GetColumnCount()));
  for (int32_t n = 1; n <= table->GetColumnCount(); ++n) table->GetColumnInfo(n, columns[static_cast<size_t>(n - 1)]);
  // Names match as the table matches them.
  const bool exact = table->CaseSensitiveNames();
  // Searches the list as changed so far, so a later change must use the name an earlier rename
  // gave. Each change searches anew, because push_back and erase invalidate iterators.
  const auto find = [&](std::string_view name) {
    return std::find_if(columns.begin(), columns.end(), [&](const TQlbColumnInfo& info) {
      const std::string_view own = FieldText(info.Name, sizeof info.Name);
      return exact ? own == name : CompareShortFolded(own, name) == 0;
    });
  };
  for (int32_t i = 0; i < alter.ChangeCount(); ++i) {
    const std::string& oldName = alter.OldName(i);
    TQlbSqlColumnDefinition* definition = alter.NewDefinition(i);
    // An empty old name means a new column, which goes to the end of the list.
    if (oldName.empty()) {
      TQlbColumnInfo added{};
      alter.FillColumnInfo(i, added);
      columns.push_back(added);
      continue;
    }
    const auto column = find(oldName);
    if (column == columns.end()) {
      RecordError(kMsgNotADataField, oldName);
      return kStmtCannotExecute;
    }
    // An old name without a definition drops the column.
    if (definition == nullptr) {
      columns.erase(column);
    } else if (definition->SqlType == 0) {
      // The spelling the column holds, which can differ in letter case from the statement's when
      // names match folded.
      const std::string listed(FieldText(column->Name, sizeof column->Name));
      for (TQlbColumnInfo& info : columns) {
        if (info.Type != kColumnRecordId) continue;
        // The new text is built apart, since the source is a view into the very field that
        // SetField overwrites.
        std::string replaced;
        ReplaceIdentifier(FieldText(info.ExtraText, sizeof info.ExtraText), listed, definition->Name, replaced);
        SetField(info.ExtraText, sizeof info.ExtraText, replaced);
      }
      SetField(column->Name, sizeof column->Name, definition->Name);
    } else {
      TQlbColumnInfo modified{};
      alter.FillColumnInfo(i, modified);
      // A new definition replaces everything except the column's number and stored name, which
      // still identify the existing column. An added column has no such values to take over.
      modified.ColumnNumber = column->ColumnNumber;
      SetField(modified.Name, sizeof modified.Name, FieldText(column->Name, sizeof column->Name));
      *column = modified;
    }
  }

  TQlbNamedDefs keys;
  if (table->HasPrimaryKey()) keys.Add(table->PrimaryKeyDef());
  for (int32_t i = 0; i < table->CandidateKeys().Count(); ++i) {
    const auto* key = dynamic_cast<const TQlbCandidateKeyDef*>(table->CandidateKeys().GetItem(i));
    // The primary key was added above; without this test it would enter the list twice.
    if (key != nullptr && key->IsPrimary == 0) keys.Add(key->Clone());
  }
  TQlbNamedDefs checks;
  for (int32_t n = 0; n < table->GetCheckCount(); ++n) {
    if (TQlbCheckDef* check = table->GetCheck(n)) checks.Add(check->Clone());
  }
  TQlbNamedDefs foreignKeys;
  for (int32_t n = 0; n < table->GetForeignKeyCount(); ++n) {
    if (TQlbForeignKeyDef* key = table->GetForeignKey(n)) foreignKeys.Add(key->Clone());
  }
  // The statement gives only a name, not the kind of constraint, so all three lists are searched.
  // Removal comes before the additions below, so one statement can drop a constraint and add
  // another under the same name.
  for (int32_t i = 0; i < alter.DroppedConstraintCount(); ++i) {
    keys.RemoveByName(alter.DroppedConstraint(i));
    checks.RemoveByName(alter.DroppedConstraint(i));
    foreignKeys.RemoveByName(alter.DroppedConstraint(i));
  }
  for (int32_t i = 0; i < alter.Keys.Count(); ++i) keys.Add(alter.Keys.GetItem(i)->Clone());
  for (int32_t i = 0; i < alter.ForeignKeys.Count(); ++i) foreignKeys.Add(alter.ForeignKeys.GetItem(i)->Clone());
  try {
    for (int32_t i = 0; i < alter.CheckCount(); ++i) checks.Add(alter.MakeCheckDef(i, table->GetLevel()));
    // The lists are passed as pointers to locals and have to live until the call returns.
    return session_->AlterTable(slot, {.LanguageDriver = language,
                                       .ProtectionKind = static_cast<uint8_t>(protection),
                                       .Password = AnsiToWide(alter.Password),
                                       .Level = static_cast<uint16_t>(level),
                                       .RecordLimit = capacity,
                                       .Columns = columns,
                                       .ColumnCount = static_cast<int16_t>(columns.size()),
                                       .CandidateKeys = &keys,
                                       .Checks = &checks,
                                       .ForeignKeys = &foreignKeys});
  } catch (const EQlbEngine& e) {
    return RecordException(e);
  }
}

// ---------------------------------------------------------------------------
// DROP

int32_t TQlbDropCommand::OpenRelations() {
  context_ = std::make_unique<TQlbDbContext>(session_, false);
  const auto& drop = dynamic_cast<const TQlbSqlDropCommand&>(*node_);
  return OpenNamedTable(*session_, drop.Name, drop.IndexName.empty() ? kDropTableOpenFlags : kSchemaOpenFlags);
}

int32_t TQlbDropCommand::Execute() {
  const auto& drop = dynamic_cast<const TQlbSqlDropCommand&>(*node_);
  int32_t slot = 0;
  TQlbTable* table =
      OpenTable(*session_, drop.Name, slot, drop.IndexName.empty() ? kDropTableOpenFlags : kSchemaOpenFlags);
  if (table == nullptr) return kApiCannotOpenTable;
  // Without an index name the whole table goes. The pointer obtained above is not used after this
  // call.
  if (drop.IndexName.empty()) return session_->DropTable(drop.Name, u"", 0, {}, 0);

  try {
    TQlbResult result = 0;
    {
      // An index another session or process made since this session opened
      // the table is known once the table is read again.
      const TQlbReadLock seen(*table);
    }
    // Index numbers start at 0 but full-text positions at 1, hence the different tests. An
    // ordinary index is looked for first and wins if both kinds bear the name. The read lock has
    // ended with its block before either drop runs.
    if (const int16_t index = table->IndexNoByName(drop.IndexName); index >= 0) {
      result = table->DropIndex(index);
    } else if (const int32_t position = table->FindFulltextIndex(drop.IndexName); position > 0) {
      result = table->DropFulltextIndex(position);
    } else {
      RecordError(kMsgIndexNotFound, drop.IndexName);
      return kApiNoIndex;
    }
    // Any nonzero result, positive ones included, becomes the one statement error.
    return result != 0 ? kStmtCannotExecute : 0;
  } catch (const EQlbEngine& e) {
    RecordException(e);
    return kStmtCannotExecute;
  }
}

}  // namespace qlb
