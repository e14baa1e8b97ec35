// The system tables: "sys_UserTables" (table name, path, password) and
// "sys_UserColumns" (table name, column name, type code), both read and
// written through their default accessors by column position. A table the
// session opens by name is recorded, a table it closes or drops loses its
// rows, a renamed table's rows follow it. Every walk compares table names
// as the session does, without regard to case and accents.
#include <string>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbServices.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {
namespace {

// Column positions of both tables.
constexpr int32_t kNameColumn = 1;
constexpr int32_t kPathColumn = 2;
constexpr int32_t kPasswordColumn = 3;
constexpr int32_t kColumnNameColumn = 2;
constexpr int32_t kTypeColumn = 3;

std::string RelationName(TQlbRelation& relation) {
  std::string name;
  relation.GetTableName(name);
  return name;
}

// Whether the current row's column 1 names the table.
bool RowNames(TQlbAccessor& rows, std::string_view name) {
  std::string text;
  return rows.GetFieldAsString(kNameColumn, text) >= 0 &&
         CompareShortFolded(std::string_view(text).substr(0, 255), name.substr(0, 255)) == 0;
}

// Only a password that the system table's own cipher hides is written down.
bool KeepsPasswords(uint8_t protectionKind) {
  return protectionKind == kProtectBlowfish || protectionKind == kProtectRijndael;
}

// The stored path of a renamed table: the new file name in the old folder,
// with the old extension when the new name has none.
std::string RenamedPath(std::string_view oldPath, std::string_view newName) {
  std::string path(PathDirectory(oldPath));
  path += PathFileName(newName);
  if (PathExtension(newName).empty()) path += PathExtension(oldPath);
  return path;
}

}  // namespace

TQlbAccessor* TQlbLocalSession::SystemTableRows(std::string_view tableName) const {
  if (!systemTables_) return nullptr;
  const int32_t slot = RelationNumberByName(tableName);
  return slot > 0 ? DefaultAccessor(slot) : nullptr;
}

int16_t TQlbLocalSession::DatabaseLevel() {
  TQlbRelation* tables = systemTables_ ? RelationByName(kUserTablesName) : nullptr;
  return tables != nullptr ? tables->GetLevel() : 1;
}

void TQlbLocalSession::RecordInSystemTables(TQlbRelation& relation) {
  TQlbAccessor* tables = SystemTableRows(kUserTablesName);
  TQlbAccessor* columns = SystemTableRows(kUserColumnsName);
  if (tables == nullptr || columns == nullptr) return;
  const std::string name = RelationName(relation);
  if (name == kUserTablesName || name == kUserColumnsName || SystemTablesContain(name)) return;

  std::u16string password;
  auto* table = dynamic_cast<IQlbSessionTable*>(&relation);
  if (table != nullptr && KeepsPasswords(SystemTablesProtection())) table->GetDataFilePassword(password);
  if (tables->Insert() == 0) {
    tables->SetFieldAsAnsiString(kNameColumn, name, false);
    tables->SetFieldAsAnsiString(kPathColumn, WideToAnsi(SessionTablePath(relation)), false);
    tables->SetFieldAsAnsiString(kPasswordColumn, WideToAnsi(password), false);
    if (tables->Post() < 0) tables->Cancel();
  }
  for (int32_t n = 1; n <= relation.GetColumnCount(); ++n) {
    if (columns->Insert() != 0) continue;
    columns->SetFieldAsAnsiString(kNameColumn, name, false);
    columns->SetFieldAsAnsiString(kColumnNameColumn, relation.GetColumnDef(n).Name, false);
    columns->SetFieldAsAnsiString(kTypeColumn, std::to_string(relation.GetColumnType(n)), false);
    if (columns->Post() < 0) columns->Cancel();
  }
}

bool TQlbLocalSession::SystemTablesContain(std::string_view name) {
  TQlbAccessor* tables = SystemTableRows(kUserTablesName);
  if (tables == nullptr) return false;
  for (TQlbResult step = tables->First(); step == 0; step = tables->Next()) {
    if (RowNames(*tables, name)) return true;
  }
  return false;
}

void TQlbLocalSession::RemoveFromSystemTables(TQlbRelation& relation) {
  TQlbAccessor* tables = SystemTableRows(kUserTablesName);
  TQlbAccessor* columns = SystemTableRows(kUserColumnsName);
  if (tables == nullptr || columns == nullptr) return;
  const std::string name = RelationName(relation);
  for (TQlbResult step = tables->First(); step == 0; step = tables->Next()) {
    if (!RowNames(*tables, name)) continue;
    tables->Delete();
    break;
  }
  // A deleted row's place is taken by the following one (the last record
  // moves into the gap), which is examined next. A delete that fails ends
  // the walk: the row would be met again and again.
  TQlbResult step = columns->First();
  while (step == 0) {
    if (!RowNames(*columns, name)) {
      step = columns->Next();
      continue;
    }
    if (columns->Delete() < 0 || columns->RecordNo() < 1) break;
  }
}

void TQlbLocalSession::RenameInSystemTables(std::string_view oldName, std::string_view newName) {
  TQlbAccessor* tables = SystemTableRows(kUserTablesName);
  TQlbAccessor* columns = SystemTableRows(kUserColumnsName);
  if (tables == nullptr || columns == nullptr) return;
  const std::string oldTable = TQlbRelation::TableNameFromFile(oldName);
  const std::string newTable = TQlbRelation::TableNameFromFile(newName);
  for (TQlbResult step = tables->First(); step == 0; step = tables->Next()) {
    if (!RowNames(*tables, oldTable)) continue;
    // The path moves with the name: the table is found there at the next
    // opening of the database.
    std::string path;
    tables->GetFieldAsString(kPathColumn, path);
    if (tables->Edit() != 0) break;
    tables->SetFieldAsAnsiString(kNameColumn, newTable, false);
    tables->SetFieldAsAnsiString(kPathColumn, RenamedPath(path, newName), false);
    if (tables->Post() < 0) tables->Cancel();
    break;
  }
  for (TQlbResult step = columns->First(); step == 0;) {
    if (!RowNames(*columns, oldTable)) {
      step = columns->Next();
      continue;
    }
    if (columns->Edit() != 0) break;
    columns->SetFieldAsAnsiString(kNameColumn, newTable, false);
    if (columns->Post() < 0) {
      // A row that keeps its old name would be met again and again.
      columns->Cancel();
      break;
    }
  }
}

}  // namespace qlb
