// The engine API's import and export entries and their two copy loops. An
// entry makes the external table of its file kind (QlbExtTable, QlbDBase,
// QlbExtQlb), names the file, and runs ExportCursor or ImportCursor between
// that table and a local cursor; the loops compile the condition with the
// session's compiler, test it with the session's interpreter, lock the tables
// they read or write and leave their failure in the session's error state.
// The engine-table export of a remote cursor is run by its server.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "api/QlbCursor.h"
#include "api/QlbEng.h"
#include "api/QlbEngFaults.h"
#include "api/QlbRemSess.h"
#include "exchange/QlbDBase.h"
#include "exchange/QlbExtQlb.h"
#include "exchange/QlbExtTable.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbScriptIntf.h"
#include "foundation/QlbServices.h"
#include "foundation/QlbVariant.h"
#include "platform/PlatformCaseLookup.h"
#include "script/QlbCoreSolver.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/QlbSetReadLock.h"
#include "tables/QlbTable.h"

namespace qlb::QlbEng {
namespace {

enum : uint16_t { kCommandExportToTable = 0x68 };

constexpr std::string_view kExportedContext = "Erfolgreich exportiert: ";
constexpr std::string_view kImportedContext = "Erfolgreich importiert: ";
constexpr std::string_view kValueContext = ", Feld: ";
constexpr int32_t kFlushInterval = 100;
// Of a refused value only this many leading characters reach the error
// state: imported files carry payment data, and the error state reaches the
// log.
constexpr size_t kShownCharacters = 4;

// The map entry of 1-based column n; 0 where the map has none.
int32_t MapEntry(std::span<const int16_t> columnMap, int32_t n) {
  return n >= 1 && static_cast<size_t>(n) <= columnMap.size() ? columnMap[static_cast<size_t>(n - 1)] : 0;
}

// The value as the error state may show it: its first characters, never all
// of them, and its length.
std::string MaskedValue(std::u16string_view value) {
  const size_t shown = std::min(kShownCharacters, value.empty() ? 0 : value.size() - 1);
  std::string text = WideToAnsi(value.substr(0, shown));
  text += "... (";
  text += std::to_string(value.size());
  text += value.size() == 1 ? " character)" : " characters)";
  return text;
}

int16_t Report(const TQlbExchangeProgress& progress, int32_t done, int32_t total) {
  return progress ? progress(done, total) : int16_t{0};
}

// Inside a catch handler: the engine error the exception of a file table
// stands for (its own code when it carries one, else `fallback`), with its
// detail: for the file errors the file name, followed by the cause's text
// unless the cause is the file's own input or output failure; else the
// exception's message.
int16_t FileTableFailure(int16_t fallback, const std::string& fileName, std::string& detail) {
  int16_t code = fallback;
  std::string message;
  bool ownFailure = false;
  try {
    throw;
  } catch (const EInOutError& e) {
    ownFailure = true;
    message = e.what();
  } catch (const ETable& e) {
    if (e.ErrorCode > 0) code = e.ErrorCode;
    message = e.what();
  } catch (const EQlbEngine& e) {
    if (e.ErrorCode > 0 && e.ErrorCode != EQlbEngine::kAlreadyRecorded) code = e.ErrorCode;
    message = WideToAnsi(e.Description);
  } catch (const std::exception& e) {
    message = e.what();
  }
  const bool fileError = code == kMsgCannotOpenFile || code == kMsgFileReadError || code == kMsgFileWriteError;
  // The message's closing quotation mark closes the cause's.
  detail = !fileError ? message : ownFailure || message.empty() ? fileName : fileName + "\": \"" + message;
  return code;
}

// The same for a failure whose error is fixed by where it happened.
int16_t FileTableFailureAs(int16_t code, const std::string& fileName, std::string& detail) {
  FileTableFailure(code, fileName, detail);
  if (detail.compare(0, fileName.size(), fileName) != 0) detail = fileName + "\": \"" + detail;
  return code;
}

// The session's cancel flag, clear at the start and left clear at the end.
class TCancelFlag {
 public:
  explicit TCancelFlag(TQlbLocalSession& session) : flag_(session.CopyStopped) { flag_ = false; }
  ~TCancelFlag() { flag_ = false; }
  TCancelFlag(const TCancelFlag&) = delete;
  TCancelFlag& operator=(const TCancelFlag&) = delete;

 private:
  bool& flag_;
};

// A database context over the cursor's own accessor, for the condition to
// read the cursor's record: the accessor stays the cursor's, so the context
// forgets it before it goes.
class TBorrowedContext {
 public:
  TBorrowedContext(TQlbLocalSession& session, TQlbAccessor& accessor) : context_(&session, false) {
    context_.AddAccessor(std::unique_ptr<TQlbAccessor>(&accessor));
  }
  ~TBorrowedContext() { context_.Clear(); }
  TBorrowedContext(const TBorrowedContext&) = delete;
  TBorrowedContext& operator=(const TBorrowedContext&) = delete;

  TQlbDbContext* Get() { return &context_; }

 private:
  TQlbDbContext context_;
};

TQlbCoreSolver& RequireSolver(TQlbServices& services) {
  auto* solver = dynamic_cast<TQlbCoreSolver*>(services.Solver());
  if (solver == nullptr) RaiseScriptLanguageMissing(u"EvalCondition");
  return *solver;
}

// The failure of a step that may have recorded its own error: its positive
// message number, the read error when it names none.
int16_t FailureCode(TQlbResult result) {
  return static_cast<int16_t>(result < 0 && result > -10000 ? -result : kMsgFileReadError);
}

// A NULL Boolean shows as "False": only its value tells it apart.
bool IsNullBoolean(TQlbAccessor& accessor, int32_t column) {
  TQlbVariant value;
  return accessor.GetFieldValue(column, value) >= 0 && (value.Tag == etNothing || value.Tag == etEmpty);
}

// One record of the cursor into the file table's new record. 0, or the
// failed read's result, at which the copy stops. NULL goes as the file
// kind writes it; a Float as text that reads back to the same number; a
// Blob only where the file holds bytes.
TQlbResult ExportRecord(TQlbCursor& cursor, TExternalTable& table, std::span<const int16_t> columnMap,
                        std::u16string& text) {
  TQlbAccessor& accessor = cursor.Accessor();
  // A row that cannot be made (a result's value that fails) would read as
  // empty values: its failure ends the export instead.
  if (!accessor.Loaded()) {
    TQlbResult loaded = 0;
    try {
      loaded = accessor.LoadRecord();
    } catch (const EQlbEngine& e) {
      cursor.Session().Services()->SetError(e.ErrorCode, WideToAnsi(e.Description));
      loaded = static_cast<TQlbResult>(-e.ErrorCode);
    }
    if (loaded < 0) return loaded;
  }
  const int32_t count = cursor.ColumnCount();
  for (int32_t n = 1; n <= count; ++n) {
    const int32_t target = MapEntry(columnMap, n);
    if (target < 1) continue;
    const int32_t type = cursor.ColumnType(n);
    if (type == kColumnBlob) {
      if (table.HoldsBytes()) {
        std::string bytes;
        const TQlbResult read = accessor.ReadBlob(n, bytes);
        if (read < 0) return read;
        table.SetFieldBytes(target - 1, bytes);
      } else {
        table.SetFieldValue(target - 1, u"");
      }
      continue;
    }
    const TQlbResult read = accessor.GetFieldAsWideString(n, text);
    if (read < 0) return read;
    if (read == 0 || (type == kColumnBoolean && IsNullBoolean(accessor, n))) {
      table.SetFieldNull(target - 1);
      continue;
    }
    if (type == kColumnSmallInt || type == kColumnFloat || type == kColumnByte || type == kColumnLongInt) {
      text.erase(0, std::min(text.find_first_not_of(u' '), text.size()));
    }
    if (type == kColumnFloat) {
      TQlbVariant number;
      const TQlbResult value = accessor.GetFieldValue(n, number);
      if (value < 0) return value;
      text = AnsiToWide(ExchangeFloatText(WideToAnsi(text), QlbVarAsFloat(number)));
    }
    table.SetFieldValue(target - 1, text);
  }
  return 0;
}

int32_t ExportCursor(TQlbCursor& cursor, TExternalTable& table, std::span<const int16_t> columnMap,
                     const TQlbExchangeProgress& progress, std::string_view condition) {
  TQlbLocalSession& session = cursor.Session();
  TQlbServices& services = *session.Services();
  services.ClearError();
  const TCancelFlag cancel(session);
  int16_t error = 0;
  std::string detail;
  // Errors this loop finds itself replace what a callee may have left.
  bool ownError = false;
  int32_t exported = 0;

  const TQlbRelationSet relations = cursor.RelationSet();
  std::string code;
  if (!condition.empty()) {
    TQlbRelationSet used{};
    const TQlbResult compiled = cursor.CompileCondition(AnsiToWide(condition), code, used);
    if (compiled < 0) {
      error = FailureCode(compiled);
    } else if (!RelationSetIsSubset(used, relations)) {
      error = kMsgInvalidSearchCondition;
      detail = condition;
      ownError = true;
    }
  }

  if (error == 0) {
    TBorrowedContext context(session, cursor.Accessor());
    TSetReadLock locks(session, relations);
    if (locks.Result() < 0) {
      error = FailureCode(locks.Result());
    } else {
      const int32_t total = cursor.RecordCount();
      const int32_t step = PercentStep(total);
      int32_t done = 0;
      Report(progress, 0, total);
      std::u16string text;
      // Once the file is made, a failure removes it again.
      bool opened = false;
      try {
        table.WriteMode = true;
        table.Open();
        opened = true;
        int32_t walked = cursor.First();
        session.CopyStopped = false;
        while (walked >= 0 && error == 0 && !session.CopyStopped) {
          bool holds = true;
          if (!code.empty()) {
            TQlbCoreSolver& solver = RequireSolver(services);
            int16_t failed = 0;
            uint16_t level = 0;
            holds = solver.EvalConditionWith(cursor.Slot(), code, kFullEvaluationMode, context.Get(), failed, level);
            if (failed != 0) {
              error = failed;
              detail = WideToAnsi(solver.ErrorText());
              break;
            }
          }
          if (holds) {
            table.Append();
            // A record whose column cannot be read is not written at all:
            // a partial record in the file would pass for a whole one.
            const TQlbResult read = ExportRecord(cursor, table, columnMap, text);
            if (read < 0) {
              error = FailureCode(read);
              break;
            }
            table.Post();
            ++exported;
            if (exported % kFlushInterval == 0) table.Flush();
          }
          ++done;
          if (progress && done % step == 0) session.CopyStopped = progress(done, total) == 1;
          walked = cursor.Next();
        }
        if (error == 0 && walked == kApiReadError) error = FailureCode(services.ErrorCode());
        if (error == 0) {
          table.Close();
        } else {
          table.Discard();
        }
      } catch (...) {
        error = FileTableFailure(kMsgFileWriteError, table.FileName, detail);
        ownError = true;
        if (opened) {
          table.Discard();
        } else {
          try {
            table.Close();
          } catch (...) {
            // The write error is recorded already; the close adds nothing.
          }
        }
      }
      Report(progress, done, total);
    }
  }

  if (session.CopyStopped) {
    services.SetError(kMsgOperationCanceled, "");
    return exported;
  }
  if (error == 0) return exported;
  services.SetErrorContext(error, detail, ownError || services.ErrorCode() == 0,
                           std::string(kExportedContext) + std::to_string(exported), 0);
  return kApiExportFailed;
}

// The column an import read last (0: none) and its value, for the error
// context; TooLong when the column refused it for its length.
struct TLastValue {
  int32_t Column = 0;
  std::u16string Wide;
  std::string Ansi;
  bool IsAnsi = false;
  bool TooLong = false;
  bool Read = false;  // false: only the column is known (a header's fault)
};

bool IsTextColumn(int32_t type) {
  return type == kColumnChar || type == kColumnString || type == kColumnWideString;
}

// An empty value from a file without NULL: NULL, except in the string and
// block columns, which keep an empty text.
bool EmptyMeansNull(TQlbRelation& relation, int32_t column) {
  const int32_t type = relation.GetColumnType(column);
  return type != kColumnString && type != kColumnWideString && type != kColumnMemo && type != kColumnWideMemo &&
         type != kColumnBlob;
}

// A text longer than its column would be cut where it is stored: it is
// refused instead.
bool LongerThanColumn(TQlbRelation& relation, int32_t column, size_t length) {
  const TQlbColumnDef& def = relation.GetColumnDef(column);
  return IsTextColumn(def.Type) &&
         length > static_cast<size_t>(std::max(MaxTextLength(def.Type, def.Size, def.HasNullByte()), 0));
}

// The target's columns from the table's current row through the column map:
// 0, or the result of the first value a column refused. A text table's
// values go in as the ANSI text they are.
TQlbResult FillFromRow(TQlbRelation& relation, TQlbAccessor& target, TExternalTable& table,
                       const TFileTable* textTable, int32_t fileColumns, std::span<const int16_t> columnMap,
                       bool takeRecordIds, TLastValue& last) {
  const int32_t columns = relation.GetColumnCount();
  for (int32_t n = 1; n <= columns; ++n) {
    const int32_t source = MapEntry(columnMap, n);
    if (source < 1 || source > fileColumns) continue;
    if (relation.GetColumnType(n) == kColumnRecordId && !takeRecordIds) continue;
    last.Column = n;
    last.TooLong = false;
    last.Read = true;
    TQlbResult set = 0;
    // The text and dBase files write NULL as an empty value (an empty line
    // gives a record of them).
    if (textTable != nullptr && static_cast<size_t>(source) <= textTable->Values.size()) {
      const std::string& value = textTable->Values[static_cast<size_t>(source - 1)];
      last.Ansi.assign(value);
      last.IsAnsi = true;
      if (LongerThanColumn(relation, n, value.size())) {
        last.TooLong = true;
        return -kMsgValueOutOfAllowedRange;
      }
      set = target.SetFieldAsAnsiString(n, value, value.empty() && EmptyMeansNull(relation, n));
    } else if (relation.GetColumnType(n) == kColumnBlob && table.HoldsBytes()) {
      table.GetFieldBytes(source - 1, last.Ansi);
      last.IsAnsi = true;
      set = target.SetFieldAsAnsiString(n, last.Ansi, false);
    } else {
      table.GetFieldValue(source - 1, last.Wide);
      last.IsAnsi = false;
      if (LongerThanColumn(relation, n, last.Wide.size())) {
        last.TooLong = true;
        return -kMsgValueOutOfAllowedRange;
      }
      const bool isNull =
          table.FieldIsNull(source - 1, last.Wide) && (table.KeepsNull() || EmptyMeansNull(relation, n));
      set = target.SetFieldAsString(n, last.Wide, isNull);
    }
    if (set < 0) return set;
  }
  return 0;
}

// Stores the target's record by the import's mode: appended, or over the
// record of the same key, changed or deleted. 0 (`counted` tells whether it
// counts as imported) or the failure.
TQlbResult StoreImported(TQlbRelation& relation, TQlbAccessor& target, uint8_t mode, bool keyed, bool takeRecordIds,
                         std::vector<uint8_t>& stored, bool& counted) {
  uint8_t* record = target.RecordBuffer();
  counted = false;
  // Only the keyed modes look for the record with the same key.
  int32_t found = 0;
  if (keyed && mode != kImportAppend && mode != kImportCopy) {
    found = relation.FindRecordByKey(record, static_cast<int16_t>(target.IndexNo()));
  }
  if (found < 0) return found;  // the lookup failed; nothing was written
  TQlbResult done = 0;
  if (mode == kImportAppend || mode == kImportCopy || (mode == kImportAppendUpdate && found == 0)) {
    done = target.AppendRecord();
    if (done >= 0 && takeRecordIds) done = relation.AdjustRecordIdCounter(record);
    counted = true;
  } else if ((mode == kImportUpdate || mode == kImportAppendUpdate) && found > 0) {
    done = relation.ReadRecord(found, stored.data());
    int32_t id = 0;
    if (done >= 0 && !takeRecordIds && relation.HasRecordIdColumn() && relation.GetRecordId(stored.data(), id) >= 0) {
      target.SetRecordId(id);
    }
    if (done >= 0) done = relation.ModifyRecord(record, stored.data(), found, &target.PendingBlobs());
    counted = true;
  } else if (mode == kImportDelete && found > 0) {
    done = relation.ReadRecord(found, stored.data());
    if (done >= 0) done = relation.DeleteRecord(found, 0);
    counted = true;
  }
  return done;
}

// Whether the target's record meets the import's condition (compiled code;
// none takes every record); `failed` gets the condition's own failure.
bool MeetsCondition(TQlbCursor& cursor, TQlbServices& services, const std::string& code, int16_t& failed) {
  failed = 0;
  if (code.empty()) return true;
  uint16_t level = 0;
  return RequireSolver(services).EvalCondition(cursor.Slot(), code, kFullEvaluationMode, failed, level);
}

// A failed import's context: how many records it took, the last value it
// read, masked, and where in the file that value stands.
std::string ImportFailureContext(TQlbRelation& relation, int32_t imported, const TLastValue& last,
                                 const std::string& place) {
  std::string context(kImportedContext);
  context += std::to_string(imported);
  context += kValueContext;
  if (last.Column > 0) {
    std::string name;
    relation.GetColumnName(last.Column, name);
    context += name;
    if (last.Read) {
      context += " = ";
      context += MaskedValue(last.IsAnsi ? AnsiToWide(last.Ansi) : last.Wide);
    }
  }
  if (!place.empty()) {
    context += ", ";
    context += place;
  }
  return context;
}

// The error of a value its column refused, by what the column expects: the
// message names the kind and shows the value masked (a number out of range,
// or a text too long, names the column instead).
int16_t RefusalError(TQlbRelation& relation, TQlbServices& services, const TLastValue& last, std::string& detail) {
  std::string name;
  relation.GetColumnName(last.Column, name);
  if (last.TooLong || services.ErrorCode() == -kMsgValueOutOfAllowedRange) {
    detail = name;
    return kMsgValueOutOfAllowedRange;
  }
  const int32_t type = relation.GetColumnType(last.Column);
  detail = MaskedValue(last.IsAnsi ? AnsiToWide(last.Ansi) : last.Wide);
  switch (type) {
    case kColumnDate: return kMsgInvalidDate;
    case kColumnTime: return kMsgInvalidTime;
    case kColumnTimeStamp: return kMsgInvalidTimestamp;
    case kColumnSmallInt:
    case kColumnFloat:
    case kColumnByte:
    case kColumnRecordId:
    case kColumnLink:
    case kColumnLongInt:
    case kColumnHugeInt: return kMsgNumberExpected;
    default:
      detail = ColumnTypeName(type);
      return kMsgExpected;
  }
}

bool SameColumnName(std::string_view first, std::string_view second) {
  first = TrimBlanksAndControls(first);
  second = TrimBlanksAndControls(second);
  return first.size() == second.size() &&
         std::equal(first.begin(), first.end(), second.begin(), [](char a, char b) {
           return platform::FoldAnsi(static_cast<unsigned char>(a)) == platform::FoldAnsi(static_cast<unsigned char>(b));
         });
}

// With column names, every column the import reads must be named so in the
// header at its place: 0, or the error with its detail and the column.
int16_t CheckHeader(TQlbRelation& relation, const TPlainTextTable& table, std::span<const int16_t> columnMap,
                    bool takeRecordIds, std::string& detail, TLastValue& last) {
  const int32_t columns = relation.GetColumnCount();
  for (int32_t n = 1; n <= columns; ++n) {
    const int32_t source = MapEntry(columnMap, n);
    if (source < 1) continue;
    if (relation.GetColumnType(n) == kColumnRecordId && !takeRecordIds) continue;
    std::string name;
    relation.GetColumnName(n, name);
    last.Column = n;
    if (static_cast<size_t>(source) > table.FieldNames.size()) {
      detail.clear();
      return kMsgColumnCountMismatch;
    }
    const std::string& header = table.FieldNames[static_cast<size_t>(source - 1)];
    if (!SameColumnName(header, name)) {
      detail = header;
      return kMsgUnknownIdentifier;
    }
  }
  last.Column = 0;
  return 0;
}

// Whether a relation of the session holds a lock: a transaction could not
// end under it.
bool AnyRelationLocked(TQlbLocalSession& session) {
  for (int32_t slot = TQlbLocalSession::kFirstSlot; slot <= TQlbLocalSession::kLastSlot; ++slot) {
    TQlbRelation* relation = session.Relation(slot);
    if (relation != nullptr && (relation->GetReadLockCount() > 0 || relation->GetWriteLockCount() > 0)) return true;
  }
  return false;
}

// A copy import empties the table and fills it again as one transaction of
// its own, so that a failure or a stop undoes the emptying too, as the
// death of the process would. Inside the session's transaction that
// transaction decides.
class TCopyUnit {
 public:
  TCopyUnit(TQlbLocalSession& session, uint8_t mode)
      : session_(session),
        own_(mode == kImportCopy && session.Services()->TransactionState() == 0 && !AnyRelationLocked(session) &&
             session.StartTransaction() == 0) {}
  ~TCopyUnit() {
    if (own_) session_.EndTransaction(false);
  }
  TCopyUnit(const TCopyUnit&) = delete;
  TCopyUnit& operator=(const TCopyUnit&) = delete;

  // Commits, or rolls back when `keep` is false: the commit's failure, or 0.
  TQlbResult End(bool keep) {
    if (!own_) return 0;
    own_ = false;
    const TQlbResult ended = session_.EndTransaction(keep);
    return keep ? ended : 0;
  }
  bool Undone(bool keep) const { return own_ && !keep; }

 private:
  TQlbLocalSession& session_;
  bool own_;
};

// Opens the file to import and checks a text file's header line against
// the columns: 0, or the error (its detail and place set), the file closed.
int16_t OpenImportFile(TQlbRelation& relation, TExternalTable& table, std::span<const int16_t> columnMap,
                       bool takeRecordIds, std::string& detail, TLastValue& last, std::string& place) {
  try {
    table.WriteMode = false;
    table.Open();
  } catch (...) {
    return FileTableFailureAs(kMsgCannotOpenFile, table.FileName, detail);
  }
  // An empty file has no header to check.
  const auto* text = dynamic_cast<const TPlainTextTable*>(&table);
  if (text == nullptr || !text->ColumnNames || text->FieldNames.empty()) return 0;
  const int16_t error = CheckHeader(relation, *text, columnMap, takeRecordIds, detail, last);
  if (error != 0) {
    place = "Zeile 1";
    try {
      table.Close();
    } catch (...) {
      // Only read; the header's fault is the one to report.
    }
  }
  return error;
}

int32_t ImportCursor(TQlbCursor& cursor, TExternalTable& table, uint8_t mode, std::span<const int16_t> columnMap,
                     std::string_view condition, bool takeRecordIds, const TQlbExchangeProgress& progress,
                     int32_t& errorCount) {
  TQlbLocalSession& session = cursor.Session();
  TQlbServices& services = *session.Services();
  TQlbRelation& relation = cursor.Relation();
  errorCount = 0;
  services.ClearError();
  TQlbAccessor* target = session.DefaultAccessor(cursor.Slot());
  if (target == nullptr) {
    services.SetError(kMsgTableNotFound, "#" + std::to_string(cursor.Slot()));
    return kApiImportFailed;
  }
  target->CopyPosition(cursor.Accessor(), 2);
  if (!cursor.CanModify()) {
    std::string name;
    relation.GetTableName(name);
    services.SetError(kMsgOperationNotPermitted, name);
    return kApiReadOnlyTable;
  }
  // Without an index no record ever has the same key: updating or deleting
  // would do nothing, and mode 2 would append every record again.
  const bool keyed = target->Order() == kIndexOrder;
  if (!keyed && (mode == kImportUpdate || mode == kImportAppendUpdate || mode == kImportDelete)) {
    return kApiNoIndex;
  }

  const TCancelFlag cancel(session);
  int16_t error = 0;
  std::string detail;
  bool ownError = false;
  bool refused = false;
  int32_t imported = 0;
  TLastValue last;
  std::string place;
  // A text table holds its values as ANSI text, which the columns take as it
  // is: the way through wide text and back, which gives the same bytes, is a
  // quarter of the work of an import.
  const auto* textTable = dynamic_cast<const TFileTable*>(&table);

  std::string code;
  if (!condition.empty()) {
    TQlbRelationSet used{};
    const TQlbResult compiled = cursor.CompileCondition(AnsiToWide(condition), code, used);
    if (compiled < 0) error = FailureCode(compiled);
  }

  if (error == 0) {
    std::vector<uint8_t> stored(static_cast<size_t>(std::max(relation.GetRecordSize(), 0)) + 1);
    error = OpenImportFile(relation, table, columnMap, takeRecordIds, detail, last, place);
    ownError = error != 0;
    if (error == 0) {
      const int32_t total = table.GetSize();
      Report(progress, 0, total);
      TCopyUnit unit(session, mode);
      TQlbWriteLock lock(relation);
      if (lock.Result() < 0) {
        error = FailureCode(lock.Result());
      } else {
        try {
          if (mode == kImportCopy) {
            const TQlbResult emptied = relation.EmptyTable();
            if (emptied < 0) error = FailureCode(emptied);
          }
          if (error == 0) table.First();
          const int32_t fileColumns = table.GetFieldCount();
          while (error == 0 && !session.CopyStopped && !table.Eof()) {
            target->InitRecord(!takeRecordIds);
            const TQlbResult set =
                FillFromRow(relation, *target, table, textTable, fileColumns, columnMap, takeRecordIds, last);
            if (set < 0) {
              ++errorCount;
              error = RefusalError(relation, services, last, detail);
              place = table.RecordPlace();
              refused = true;
              break;
            }

            int16_t failed = 0;
            const bool holds = MeetsCondition(cursor, services, code, failed);
            if (failed != 0) {
              error = failed;
              break;
            }
            if (holds) {
              services.ClearError();
              bool counted = false;
              const TQlbResult done = StoreImported(relation, *target, mode, keyed, takeRecordIds, stored, counted);
              if (done < 0) {
                ++errorCount;
                error = FailureCode(done);
                place = table.RecordPlace();
                break;
              }
              if (counted) ++imported;
            }
            if (Report(progress, table.GetPosition(), total) == 1) session.CopyStopped = true;
            table.Next();
          }
        } catch (...) {
          error = FileTableFailureAs(kMsgFileReadError, table.FileName, detail);
          ownError = true;
        }
        // The imported records reach the files, or the import failed.
        const TQlbResult flushed = relation.Flush(true);
        TQlbResult committed = lock.UnlockWith(flushed);
        const bool keep = error == 0 && !session.CopyStopped && committed >= 0;
        if (unit.Undone(keep)) imported = 0;
        const TQlbResult unitEnded = unit.End(keep);
        if (committed >= 0) committed = unitEnded;
        if (error == 0 && committed < 0) error = FailureCode(committed);
        if (error == 0 && !session.CopyStopped) {
          if (imported > 0) cursor.RecordsChanged();
          Report(progress, 100, 100);
        } else {
          cursor.RecordsChanged();
        }
      }
      try {
        table.Close();
      } catch (...) {
        // The file was only read: nothing of the import is lost.
      }
    }
  }

  if (session.CopyStopped) {
    services.SetError(kMsgOperationCanceled, "");
    return kApiImportFailed;
  }
  if (error == 0) return imported;
  // A refused value's own record carries the value whole in its detail;
  // it is replaced by the masked one.
  services.SetErrorContext(error, ownError || refused ? detail : std::string(),
                           ownError || refused || services.ErrorCode() == 0,
                           ImportFailureContext(relation, imported, last, place), 0);
  return kApiImportFailed;
}

// Runs the entry's work on a local cursor; -107 for a remote one, -101 for
// anything else. An exception outside the loops is recorded and gives the
// entry's failure.
template <typename TWork>
int32_t OnLocalCursor(TQlbHandle cursor, int32_t failure, TWork work) {
  switch (CursorKind(cursor)) {
    case 1: {
      TQlbCursor& local = *GetCursor(cursor);
      try {
        return work(local);
      } catch (...) {
        RecordCaughtException(*local.Session().Services(), kMsgException);
        return failure;
      }
    }
    case 2:
      return kApiNotSupported;
    default:
      return kApiInvalidCursor;
  }
}

// Runs the work on the dBase file over the session's side files; without
// them the file cannot be opened and the work gives its failure.
template <typename TWork>
int32_t OnDBaseFile(TQlbCursor& local, std::string_view fileName, uint8_t oem, int32_t failure, TWork work) {
  TQlbServices& services = *local.Session().Services();
  TvrFileSystem* files = services.SideFileSystem();
  if (files == nullptr) {
    services.SetError(kMsgCannotOpenFile, fileName);
    return failure;
  }
  TDBaseTable table(*files);
  table.Oem = oem != 0;
  table.SetFileName(std::string(fileName));
  return work(table);
}

void SetTextFile(TPlainTextTable& table, std::string_view fileName, char quote, char separator, bool columnNames,
                 bool oem) {
  table.Quote = quote;
  table.Separator = separator;
  table.ColumnNames = columnNames;
  table.Oem = oem;
  table.SetFileName(std::string(fileName));
}

}  // namespace

// ---------------------------------------------------------------------------
// Export

int32_t ExportToText(TQlbHandle cursor, std::string_view fileName, char quote, char separator, bool columnNames,
                     bool oem, std::span<const int16_t> columnMap, std::string_view condition,
                     const TQlbExchangeProgress& progress) try {
  return OnLocalCursor(cursor, kApiExportFailed, [&](TQlbCursor& local) {
    TPlainTextTable table;
    SetTextFile(table, fileName, quote, separator, columnNames, oem);
    for (int32_t n = 1; n <= local.ColumnCount(); ++n) {
      if (MapEntry(columnMap, n) < 1) continue;
      TQlbColumnInfo info;
      local.GetColumnDef(n, info);
      table.AddField(info.Name, info.Type, info.Length);
    }
    return ExportCursor(local, table, columnMap, progress, condition);
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

int32_t ExportToXml(TQlbHandle cursor, std::string_view fileName, std::span<const int16_t> columnMap,
                    std::string_view condition, const TQlbExchangeProgress& progress) try {
  return OnLocalCursor(cursor, kApiExportFailed, [&](TQlbCursor& local) {
    constexpr int32_t kGuidTextLength = 38;
    TXmlTable table;
    table.SetFileName(std::string(fileName));
    for (int32_t n = 1; n <= local.ColumnCount(); ++n) {
      TQlbColumnInfo info;
      local.GetColumnDef(n, info);
      if (info.Type == kColumnGuid) {
        table.AddField(info.Name, kColumnString, kGuidTextLength);
      } else {
        table.AddField(info.Name, info.Type, info.Length);
      }
    }
    return ExportCursor(local, table, columnMap, progress, condition);
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

int32_t ExportToDBase(TQlbHandle cursor, std::string_view fileName, uint8_t oem, std::span<const int16_t> columnMap,
                      std::string_view condition, const TQlbExchangeProgress& progress) try {
  return OnLocalCursor(cursor, kApiExportFailed, [&](TQlbCursor& local) {
    return OnDBaseFile(local, fileName, oem, kApiExportFailed, [&](TDBaseTable& table) -> int32_t {
      try {
        table.CopyStructure(local.Relation(), 0);
      } catch (const ETable& e) {
        local.Session().Services()->SetError(e.ErrorCode > 0 ? e.ErrorCode : int16_t{kMsgFileWriteError}, e.what());
        return kApiExportFailed;
      }
      return ExportCursor(local, table, columnMap, progress, condition);
    });
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

int32_t ExportToTable(TQlbHandle cursor, std::string_view fileName, std::span<const int16_t> columnMap,
                      std::string_view condition, const TQlbExchangeProgress& progress) try {
  if (CursorKind(cursor) == 2) {
    // The map travels as its 16-bit entries, little-endian.
    std::vector<uint8_t> entries;
    entries.reserve(2 * columnMap.size());
    for (const int16_t entry : columnMap) {
      entries.push_back(static_cast<uint8_t>(static_cast<uint16_t>(entry) & 0xFF));
      entries.push_back(static_cast<uint8_t>(static_cast<uint16_t>(entry) >> 8));
    }
    return FindRemoteSession(SessionOfCursor(cursor))
        ->Call(kCommandExportToTable, {int32_t{cursor}, fileName, static_cast<int32_t>(columnMap.size()),
                                       std::span<const uint8_t>(entries), condition});
  }
  return OnLocalCursor(cursor, kApiExportFailed, [&](TQlbCursor& local) {
    TExtQlbTable table(local.Session().Engine(), local.SessionNumber());
    table.TableLevel = local.Relation().GetLevel();
    table.SetFileName(std::string(fileName));
    for (int32_t n = 1; n <= local.ColumnCount(); ++n) {
      TQlbColumnInfo info;
      local.GetColumnDef(n, info);
      // The new table holds the values, not their calculations.
      std::fill(std::begin(info.CalculationText), std::end(info.CalculationText), '\0');
      info.Flags &= static_cast<uint8_t>(~0x03u);
      table.AddColumnDesc(info);
    }
    return ExportCursor(local, table, columnMap, progress, condition);
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

// ---------------------------------------------------------------------------
// Import

int32_t ImportFromText(TQlbHandle cursor, std::string_view fileName, uint8_t mode, char quote, char separator,
                       bool columnNames, bool oem, std::span<const int16_t> columnMap, std::string_view condition,
                       uint8_t /*unused*/, bool takeRecordIds, const TQlbExchangeProgress& progress,
                       int32_t& errorCount) try {
  errorCount = 0;
  return OnLocalCursor(cursor, kApiImportFailed, [&](TQlbCursor& local) {
    TPlainTextTable table;
    SetTextFile(table, fileName, quote, separator, columnNames, oem);
    return ImportCursor(local, table, mode, columnMap, condition, takeRecordIds, progress, errorCount);
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

int32_t ImportFromDBase(TQlbHandle cursor, std::string_view fileName, uint8_t mode, uint8_t oem,
                        std::span<const int16_t> columnMap, std::string_view condition, uint8_t /*unused*/,
                        bool takeRecordIds, const TQlbExchangeProgress& progress, int32_t& errorCount) try {
  errorCount = 0;
  return OnLocalCursor(cursor, kApiImportFailed, [&](TQlbCursor& local) {
    return OnDBaseFile(local, fileName, oem, kApiImportFailed, [&](TDBaseTable& table) {
      return ImportCursor(local, table, mode, columnMap, condition, takeRecordIds, progress, errorCount);
    });
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

int32_t ImportFromTable(TQlbHandle cursor, std::string_view fileName, std::string_view /*password*/,
                        int32_t /*number*/, uint8_t mode, std::span<const int16_t> columnMap,
                        std::string_view condition, uint8_t /*unused*/, bool takeRecordIds,
                        const TQlbExchangeProgress& progress, int32_t& errorCount) try {
  errorCount = 0;
  return OnLocalCursor(cursor, kApiImportFailed, [&](TQlbCursor& local) {
    TExtQlbTable table(local.Session().Engine(), local.SessionNumber());
    table.SetFileName(std::string(fileName));
    return ImportCursor(local, table, mode, columnMap, condition, takeRecordIds, progress, errorCount);
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

}  // namespace qlb::QlbEng
