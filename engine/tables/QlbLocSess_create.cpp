// Creating tables: a new engine table from column descriptions, candidate
// keys, checks and foreign keys, with the relation tables of its Relation
// columns; and a new table with the columns of an open relation. The table
// is built in a slot of its own for the time of the creation (the compiler
// resolves its column names through the slot) and is left closed.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbLevels.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrFileSystem.h"
#include "foundation/vrUtils.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/QlbTable.h"

namespace qlb {
namespace {

constexpr uint16_t kHighestLevel = 5;
// From this level a condition or calculation is SQL unless marked "@".
// Below this level a table name must be an identifier of the script language.
constexpr uint16_t kFreeNameLevel = 4;
// On a RecordId column: its identifier index is unique.
constexpr uint8_t kUniqueIdentifierFlag = 0x40;
// Relation columns that get a relation table; further ones get none.
constexpr size_t kMaxRelationTables = 10;
constexpr int32_t kRelationTableLimitFactor = 10;
constexpr size_t kMaxColumnName = 40;
// What CreateTableLike gives a relation that is no engine table.
constexpr std::string_view kAnyDriver = "*";
constexpr int32_t kLikeRecordLimit = 1000000;

// The file name without directory and extension.
std::string BareName(std::string_view path) {
  std::string_view file = PathFileName(path);
  const size_t dot = file.rfind('.');
  if (dot != std::string_view::npos) file = file.substr(0, dot);
  return std::string(file);
}

// A fixed text field of a column description, up to its first zero.
std::string_view FieldText(const char* field, size_t size) { return {field, strnlen(field, size)}; }

void SetField(char* field, size_t size, std::string_view text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

bool SizedType(uint16_t type) {
  return type == kColumnString || type == kColumnWideString || type == kColumnFloat || type == kColumnRecordId ||
         type == kColumnTime;
}

bool TextedType(uint16_t type) {
  return type == kColumnEnum || type == kColumnLink || type == kColumnRelation || type == kColumnRecordId;
}

// The text a check is stored with: an engine-language condition of a table
// that reads conditions as SQL keeps its "@", so that it opens as written.
std::u16string StoredConditionText(TQlbCondition& condition, int32_t level) {
  if (LevelMarksEngineCode(level) && !condition.IsSql()) return u"@" + condition.Text;
  return condition.Text;
}

// What one creation has found in its column descriptions.
struct TColumnScan {
  bool HasRecordId = false;
  bool UniqueIdentifier = false;
  std::string DisplayDefinition;
  bool HasRelation = false;
  // The Relation columns that get a relation table: name and linked table.
  std::vector<std::pair<std::string, std::string>> RelationTables;
};

// Whether the old table of an alteration already has the relation table of
// a Relation column of this name.
bool OldTableHasRelationTable(TQlbRelation* oldTable, const std::string& fileName) {
  if (oldTable == nullptr) return false;
  for (int32_t n = 1; n <= oldTable->GetColumnCount(); ++n) {
    if (oldTable->GetColumnType(n) != kColumnRelation) continue;
    std::string oldFile;
    if (oldTable->MakeRelationFileName(oldTable->GetColumnDef(n).Name, oldFile) < 0) continue;
    if (CompareShortFolded(oldFile, fileName) == 0) return true;
  }
  return false;
}

// The columns of a description into the data file; 0 or the first failure
// (recorded by the data file with the column's name).
TQlbResult AddColumns(TQlbTable& table, std::span<const TQlbColumnInfo> columns, TQlbRelation* oldTable,
                      TColumnScan& scan) {
  TQlbDataFile1& data = *table.DataFile();
  for (const TQlbColumnInfo& info : columns) {
    const uint16_t type = info.Type;
    if (type == kColumnDirect || type == kColumnHLine || type > kColumnGuid) continue;
    const std::string_view name = FieldText(info.Name, sizeof info.Name);
    const std::string_view extra = FieldText(info.ExtraText, sizeof info.ExtraText);
    const TQlbResult added =
        data.AddColumn(name, type, SizedType(type) ? info.Length : 0, info.Flags,
                       TextedType(type) ? extra : std::string_view{},
                       AnsiToWide(FieldText(info.CalculationText, sizeof info.CalculationText)));
    if (added < 0) return added;
    if (type == kColumnRecordId) {
      scan.HasRecordId = true;
      scan.UniqueIdentifier = (info.Flags & kUniqueIdentifierFlag) != 0;
      scan.DisplayDefinition.assign(extra);
    }
    if (type != kColumnRelation) continue;
    scan.HasRelation = true;
    if (scan.RelationTables.size() >= kMaxRelationTables) continue;
    std::string fileName;
    if (oldTable != nullptr && table.MakeRelationFileName(name, fileName) == 0 &&
        OldTableHasRelationTable(oldTable, fileName)) {
      continue;
    }
    scan.RelationTables.emplace_back(name, extra);
  }
  return 0;
}

}  // namespace

// The slot a table holds while it is being created: given back, and the
// table freed with it, on every way out.
class TQlbLocalSession::TCreationSlot {
 public:
  explicit TCreationSlot(TQlbLocalSession& session) : session_(session) {}
  ~TCreationSlot() {
    if (slot_ > 0) session_.RemoveRelation(slot_);
  }
  TCreationSlot(const TCreationSlot&) = delete;
  TCreationSlot& operator=(const TCreationSlot&) = delete;

  int16_t Take(std::unique_ptr<TQlbRelation> table) {
    const int16_t slot = session_.AddRelation(std::move(table));
    if (slot > 0) slot_ = slot;
    return slot;
  }
  int16_t Slot() const { return slot_; }

 private:
  TQlbLocalSession& session_;
  int16_t slot_ = 0;
};

TQlbResult TQlbLocalSession::CreateTable(std::u16string_view name, std::u16string_view languageDriver,
                                         uint8_t protectionKind, std::u16string_view password, uint16_t level,
                                         int32_t recordLimit, std::span<const TQlbColumnInfo> columns,
                                         const TQlbNamedDefs* candidateKeys, const TQlbNamedDefs* checks,
                                         const TQlbNamedDefs* foreignKeys, bool createRelationTables,
                                         TQlbRelation* oldTable) {
  Precondition(services_ != nullptr, "CreateTable before Connect");
  const std::string ansiName = WideToAnsi(name);
  // A read-only session changes nothing in its database; its own temporary
  // tables live outside it.
  if (ReadOnly && (tempDirectory_.empty() || ansiName.rfind(tempDirectory_, 0) != 0)) {
    return services_->Fail(kMsgOperationNotPermitted, ansiName);
  }
  if (level < 1 || level > kHighestLevel) level = kHighestLevel;
  const std::string driver = WideToAnsi(languageDriver);
  if (const TQlbResult checked = services_->CheckLanguageDriver(driver); checked < 0) {
    services_->SetError(static_cast<int16_t>(-checked), driver);
    return checked;
  }
  if (columns.empty()) {
    return services_->Fail(kMsgNotSupportedAtLevel, ansiName);
  }
  const std::string bare = BareName(ansiName);
  if (bare.empty() || (level < kFreeNameLevel && bare.front() != '~' && CheckIdentifier(bare) != 0)) {
    return services_->Fail(kMsgInvalidIdentifier, bare);
  }
  if (RelationNumberByName(bare) > 0) {
    return services_->Fail(kMsgTableAlreadyOpen, bare);
  }

  std::u16string path;
  ResolveTablePath(name, path);
  const std::string ansiPath = WideToAnsi(path);
  TvrFileSystem* fileSystem = services_->GetFileSystem(PathDirectory(ansiPath));
  if (fileSystem == nullptr) {
    return services_->Fail(kMsgFileNotFoundOrDenied, ansiPath);
  }

  std::unique_ptr<TQlbRelation> made = EngineTableMaker()(*services_);
  auto* table = dynamic_cast<TQlbTable*>(made.get());
  Precondition(table != nullptr, "CreateTable: the engine table maker made no engine table");
  if (auto* sessionTable = dynamic_cast<IQlbSessionTable*>(made.get())) {
    sessionTable->SetTablePath(path);
  } else {
    table->TablePath = ansiPath;
  }
  TCreationSlot slotHold(*this);
  try {
    table->CreateFileObjects(fileSystem, level);
    TQlbDataFile1& data = *table->DataFile();
    data.SetRecordLimit(static_cast<uint32_t>(std::max(recordLimit, 0)));
    data.SetLanguageDriver(driver);
    std::u16string usedPassword(password);
    if (protectionKind == 0) {
      protectionKind = SystemTablesProtection();
      SystemTablesPassword(usedPassword);
    }
    data.SetProtectionKind(protectionKind);
    data.SetPassword(usedPassword);
    table->Password = usedPassword;

    TColumnScan scan;
    if (const TQlbResult added = AddColumns(*table, columns, oldTable, scan); added < 0) return added;
    if (scan.HasRelation && !scan.HasRecordId) {
      return services_->Fail(kMsgNoRecordIdColumn, "");
    }
    table->UniqueIdentifier = scan.UniqueIdentifier;
    const int16_t slot = slotHold.Take(std::move(made));
    if (slot <= 0) return slot;
    table->LoadColumnDefs();

    TQlbCoder* coder = Coder();
    if (coder == nullptr) RaiseScriptLanguageMissing(u"CompileShortIndexDescription");
    if (scan.HasRecordId) {
      TQlbPrimaryKeyDef primaryKey{};
      InitIndexFields10(primaryKey);
      if (!scan.DisplayDefinition.empty()) {
        const TQlbResult compiled = coder->CompileShortIndexDescription(scan.DisplayDefinition, slot, primaryKey);
        if (compiled < 0) return compiled;
      }
      data.SetPrimaryKeyDef(primaryKey);
    }

    for (int32_t n = 1; n <= table->GetColumnCount(); ++n) {
      TQlbColumnDef& column = table->GetColumnDef(n);
      if (column.Calculation) column.Calculation->Prepare(static_cast<uint16_t>(slot));
    }

    if (const TQlbResult defined = CheckDefinitions(*table, slot, candidateKeys, checks, foreignKeys);
        defined < 0) {
      return defined;
    }

    // A relation table that is there already refuses the creation before
    // any file of the table is made.
    std::vector<std::string> relationPaths;
    if (createRelationTables) {
      const std::string directory(PathDirectory(ansiPath));
      for (const auto& [columnName, linked] : scan.RelationTables) {
        std::string fileName;
        if (const TQlbResult named = table->MakeRelationFileName(columnName, fileName); named < 0) return named;
        relationPaths.push_back(directory + fileName);
        if (fileSystem->FileExists(relationPaths.back())) {
          return services_->Fail(kMsgTableFileExists, relationPaths.back());
        }
      }
    }

    if (const TQlbResult created = table->CreateFiles(candidateKeys, foreignKeys); created < 0) return created;

    const std::u16string owner =
        oldTable != nullptr ? AnsiToWide(PathFileName(WideToAnsi(SessionTablePath(*oldTable)))) : std::u16string(name);
    for (size_t i = 0; i < relationPaths.size(); ++i) {
      const TQlbResult related =
          CreateRelationTable(owner, AnsiToWide(scan.RelationTables[i].second), AnsiToWide(relationPaths[i]), level,
                              languageDriver, recordLimit);
      if (related < 0) return related;
    }
    return 0;
  } catch (...) {
    return RecordCaughtException(*services_, kMsgFileWriteError);
  }
}

std::u16string TQlbLocalSession::SessionTablePath(TQlbRelation& relation) const {
  if (const auto* table = dynamic_cast<IQlbSessionTable*>(&relation)) return table->GetTablePath();
  if (const auto* table = dynamic_cast<TQlbTable*>(&relation)) return AnsiToWide(table->TablePath);
  std::string name;
  relation.GetName(name);
  return AnsiToWide(name);
}

TQlbResult TQlbLocalSession::CheckDefinitions(TQlbTable& table, int16_t slot, const TQlbNamedDefs* candidateKeys,
                                              const TQlbNamedDefs* checks, const TQlbNamedDefs* foreignKeys) {
  TQlbCoder& coder = *Coder();
  const auto tableSlot = static_cast<uint16_t>(slot);
  if (candidateKeys != nullptr) {
    for (int32_t i = 0; i < candidateKeys->Count(); ++i) {
      const auto* key = dynamic_cast<const TQlbCandidateKeyDef*>(candidateKeys->GetItem(i));
      if (key == nullptr) continue;
      TQlbIndexDefBytes definition{};
      const TQlbResult compiled = coder.CompileIndexDescription(key->GetColumnsCommaText(), tableSlot, definition);
      if (compiled < 0) return compiled;
    }
  }
  if (checks != nullptr) {
    const int32_t level = table.GetLevel();
    for (int32_t i = 0; i < checks->Count(); ++i) {
      const auto* check = dynamic_cast<const TQlbCheckDef*>(checks->GetItem(i));
      if (check == nullptr || check->Condition == nullptr) continue;
      check->Condition->Prepare(tableSlot);
      const std::u16string stored = StoredConditionText(*check->Condition, level);
      // The table makes its checks anew from the stored text whenever it
      // opens: a kind no language has registered cannot be kept.
      CreateCondition(services_.get(), stored, level);
      table.DataFile()->AddCheck(check->Name(), stored);
    }
  }
  if (foreignKeys != nullptr) {
    for (int32_t i = 0; i < foreignKeys->Count(); ++i) {
      const auto* key = dynamic_cast<const TQlbForeignKeyDef*>(foreignKeys->GetItem(i));
      if (key == nullptr) continue;
      std::array<uint8_t, kShortIndexFieldsBytes> definition{};
      TQlbResult compiled = coder.CompileShortIndexDescription(key->GetColumnsCommaText(), tableSlot, definition);
      if (compiled < 0) return compiled;
      const int32_t parentSlot = RelationNumberByName(key->ParentTable);
      if (parentSlot <= 0) {
        return services_->Fail(kMsgTableNotFound, key->ParentTable);
      }
      compiled = coder.CompileShortIndexDescription(key->GetParentColumnsCommaText(),
                                                    static_cast<uint16_t>(parentSlot), definition);
      if (compiled < 0) return compiled;
    }
  }
  return 0;
}

TQlbResult TQlbLocalSession::CreateRelationTable(std::u16string_view owner, std::u16string_view linked,
                                                 std::u16string_view path, uint16_t level,
                                                 std::u16string_view languageDriver, int32_t outerRecordLimit) {
  const std::string ansiPath = WideToAnsi(path);
  TvrFileSystem* fileSystem = services_->GetFileSystem(PathDirectory(ansiPath));
  if (fileSystem != nullptr && fileSystem->FileExists(ansiPath)) {
    return services_->Fail(kMsgTableFileExists, ansiPath);
  }
  const std::string ownerName = WideToAnsi(owner);
  const std::string linkedName = linked.empty() ? ownerName : WideToAnsi(linked);
  std::array<TQlbColumnInfo, 2> columns{};
  SetField(columns[0].Name, kMaxColumnName + 1, "O-" + BareName(ownerName));
  SetField(columns[0].ExtraText, sizeof columns[0].ExtraText, ownerName);
  columns[0].Type = kColumnLink;
  SetField(columns[1].Name, kMaxColumnName + 1, "R-" + BareName(linkedName));
  SetField(columns[1].ExtraText, sizeof columns[1].ExtraText, linkedName);
  columns[1].Type = kColumnLink;
  const int64_t limit = static_cast<int64_t>(outerRecordLimit) * kRelationTableLimitFactor;
  const auto relationLimit = static_cast<int32_t>(std::min<int64_t>(limit, std::numeric_limits<int32_t>::max()));
  return CreateTable(path, languageDriver, kProtectNone, u"", level, relationLimit, columns, nullptr, nullptr,
                     nullptr, true, nullptr);
}

TQlbResult TQlbLocalSession::CreateTableLike(uint16_t slot, std::string_view name, int16_t level,
                                             int32_t firstRecordId) {
  Precondition(services_ != nullptr, "CreateTableLike before Connect");
  TQlbRelation* source = Relation(slot);
  if (source == nullptr) {
    return services_->Fail(kMsgTableNotFound, "#" + std::to_string(slot));
  }
  if (level < 1) level = source->GetLevel();
  if (level > static_cast<int16_t>(kHighestLevel)) level = kHighestLevel;
  std::string driver(kAnyDriver);
  int32_t recordLimit = kLikeRecordLimit;
  if (auto* table = dynamic_cast<TQlbTable*>(source); table != nullptr && table->DataFile() != nullptr) {
    driver = table->DataFile()->LanguageDriver();
    recordLimit = static_cast<int32_t>(
        std::min<uint32_t>(table->DataFile()->RecordLimit(), static_cast<uint32_t>(TQlbTable::kMaxRecordCount)));
  }
  std::vector<TQlbColumnInfo> columns(static_cast<size_t>(std::max(source->GetColumnCount(), 0)));
  for (int32_t n = 1; n <= source->GetColumnCount(); ++n) {
    TQlbColumnInfo& info = columns[static_cast<size_t>(n - 1)];
    source->GetColumnInfo(n, info);
    if (info.Type == kColumnRecordId) info.Length = firstRecordId;
  }
  return CreateTable(AnsiToWide(name), AnsiToWide(driver), kProtectNone, Password, static_cast<uint16_t>(level),
                     recordLimit, columns, nullptr, nullptr, nullptr, true, nullptr);
}

}  // namespace qlb
