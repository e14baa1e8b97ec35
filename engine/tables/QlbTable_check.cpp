// Verification of the engine table: the memo file's block chains against the
// records' Memo columns, and every index against the records of the data
// file, key by key. It changes nothing; each problem becomes one record of the report
// relation the caller supplies. It reads the memo file's block table, the
// index trees and the records, and appends to the report through the
// report's own relation operations.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "foundation/QlbBTree.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbPageMan.h"
#include "foundation/vrMemory.h"
#include "tables/QlbBlobFile.h"
#include "tables/QlbColumns.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbTable.h"

namespace qlb {

namespace {

// Report columns of a problem.
enum : int32_t { kReportTable = 1, kReportKind, kReportObject, kReportSeverity, kReportMessage };

constexpr std::string_view kMemoObject = "Memo";

struct TProblem {
  std::string Message;
  uint8_t Severity;
};

// Puts an index back as the check found it: its tree's error field (the
// check's own walks must not mark it for a rebuild) and, when the check
// opened it, closed again (a later use opens it with the relation's own
// checks).
class TIndexStateKeeper {
 public:
  explicit TIndexStateKeeper(TQlbIndexFile& file)
      : file_(file), error_(file.Tree().Error), wasOpen_(file.IsOpen()) {}
  ~TIndexStateKeeper() {
    if (!wasOpen_ && file_.IsOpen()) file_.CloseIndexFile();
    file_.Tree().Error = error_;
  }
  TIndexStateKeeper(const TIndexStateKeeper&) = delete;
  TIndexStateKeeper& operator=(const TIndexStateKeeper&) = delete;

 private:
  TQlbIndexFile& file_;
  uint16_t error_;
  bool wasOpen_;
};

// Whether each record has its key in the index, built from it as it is now,
// and each key is the key of its record: a count and an order that are right
// can still hide a key that a change left stale. One problem of each kind
// names the first record it concerns and how many more there are.
int16_t FindKeyProblems(TQlbTable& table, TQlbIndexFile& file, std::vector<TProblem>& problems) {
  TQlbBTree& tree = file.Tree();
  const int32_t recordCount = table.GetRecordCount();
  const auto keySize = static_cast<size_t>(file.KeySize());
  std::vector<bool> found(static_cast<size_t>(recordCount) + 1, false);
  std::vector<uint8_t> key(keySize);
  std::vector<uint8_t> built(keySize);
  std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
  struct TFault {
    int32_t First = 0;
    int32_t Count = 0;
    void Add(int32_t recordNo) {
      if (Count++ == 0) First = recordNo;
    }
  } wrong, strange, missing;
  try {
    int step = tree.Height != 0 ? tree.FindFirst(key.data()) : TQlbBTree::kNotFound;
    // The walk above has reported an index that does not walk through.
    for (int32_t walked = 0; step == TQlbBTree::kDone && walked <= recordCount; ++walked) {
      const int32_t recordNo = TvrMemory::GetInteger(key.data(), 0);
      if (recordNo < 1 || recordNo > recordCount) {
        strange.Add(recordNo);
      } else {
        if (table.ReadRecord(recordNo, record.data()) < 0) return kMsgFileReadError;
        std::fill(built.begin(), built.end(), uint8_t{0});
        if (table.BuildKey(record.data(), file.Definition(), built.data(), recordNo) < 0 || built != key) {
          wrong.Add(recordNo);
        }
        // A record with a wrong key is told once, by it.
        found[static_cast<size_t>(recordNo)] = true;
      }
      step = tree.FindNext(key.data());
    }
  } catch (const EQlbPageManager&) {
    return kMsgIndexReadError;
  }
  for (int32_t recordNo = 1; recordNo <= recordCount; ++recordNo) {
    if (!found[static_cast<size_t>(recordNo)]) missing.Add(recordNo);
  }
  auto report = [&problems](const TFault& fault, std::string_view text, uint8_t severity) {
    if (fault.Count == 0) return;
    std::string message = std::string(text) + std::to_string(fault.First);
    if (fault.Count > 1) message += " and " + std::to_string(fault.Count - 1) + " more";
    problems.push_back({std::move(message), severity});
  };
  report(wrong, "Index holds a wrong key of record ", TQlbTable::kFileWrong);
  report(strange, "Index holds a key of no record: record ", TQlbTable::kFileWrong);
  report(missing, "Index misses the key of record ", TQlbTable::kFileIncomplete);
  return 0;
}

// The problems of one index, in the order of the report; the result is 0,
// or the engine message of the failure that kept the index from being read.
int16_t FindIndexProblems(TQlbTable& table, TQlbIndexFile& file, std::vector<TProblem>& problems) {
  if (!file.IsOpen()) {
    TQlbResult opened = 0;
    try {
      opened = file.OpenIndexFile();
    } catch (const EQlbPageManager&) {
      opened = -kMsgIndexOpenError;
    }
    if (opened >= 0 && !table.IsValidKeyDef(file.Definition())) opened = -kMsgInconsistentIndexDefinition;
    if (opened < 0) return static_cast<int16_t>(-opened);
  }
  TQlbBTree& tree = file.Tree();
  const int32_t recordCount = table.GetRecordCount();
  try {
    int32_t total = 0;
    int32_t repeats = 0;
    tree.CountEntries(total, repeats);
    if (tree.Error == TQlbBTree::kErrEntry) return kMsgIndexDamaged;
    if (tree.Error != TQlbBTree::kErrNone) return kMsgIndexReadError;
    if (total != recordCount) problems.push_back({"Index has wrong number of items", TQlbTable::kFileWrong});
    if (repeats > 0) problems.push_back({"Index has unordered sequence", TQlbTable::kFileWrong});

    const int32_t keySize = file.KeySize();
    std::vector<uint8_t> key(static_cast<size_t>(keySize));
    std::vector<uint8_t> prior(static_cast<size_t>(keySize));
    int step = tree.Height != 0 ? tree.FindFirst(key.data()) : TQlbBTree::kNotFound;
    if (step == TQlbBTree::kFailed) return tree.Error == TQlbBTree::kErrEntry ? kMsgIndexDamaged : kMsgIndexReadError;
    // An index without a first key is done: its count has said enough.
    if (step != TQlbBTree::kDone) return 0;
    int32_t walked = 1;
    TQlbIndexFile::CopyKey(prior.data(), key.data(), keySize);
    while ((step = tree.FindNext(key.data())) != TQlbBTree::kNotFound) {
      uint8_t distinct = 1;
      const bool backwards = table.CompareKeys(key.data(), prior.data(), distinct, file.Definition());
      // The tree refuses a step that does not move forward but hands back
      // the key it met: that key is the problem to report.
      if (step == TQlbBTree::kFailed && !backwards) {
        return tree.Error == TQlbBTree::kErrEntry ? kMsgIndexDamaged : kMsgIndexReadError;
      }
      if (++walked > recordCount) {
        problems.push_back({"Index contains loop", TQlbTable::kFileWrong});
        break;
      }
      if (backwards) problems.push_back({"Index is not correctly sorted", TQlbTable::kFileWrong});
      TQlbIndexFile::CopyKey(prior.data(), key.data(), keySize);
    }
    if (recordCount > walked) {
      problems.push_back({"Index does not include all table records", TQlbTable::kFileIncomplete});
    }
  } catch (const EQlbPageManager&) {
    return kMsgIndexReadError;
  }
  // A count or an order found wrong has said enough.
  return problems.empty() ? FindKeyProblems(table, file, problems) : 0;
}

}  // namespace

TQlbResult TQlbTable::ReportProblem(std::string_view tableName, uint8_t kind, uint8_t* record, TQlbRelation* report,
                                    std::string_view message, uint8_t severity, std::string_view objectName) {
  if (report == nullptr) return 0;
  const int32_t level = GetLevel();
  auto text = [&](int32_t column, std::string_view value) {
    const TQlbColumnDef& def = report->GetColumnDef(column);
    WriteColumnString(record, def.Offset, def.Size, value, false, level, def.HasNullByte());
  };
  auto byte = [&](int32_t column, uint8_t value) {
    const TQlbColumnDef& def = report->GetColumnDef(column);
    WriteColumnByte(record, def.Offset, def.Size, value, false, level, def.HasNullByte());
  };
  text(kReportTable, tableName);
  byte(kReportKind, kind);
  text(kReportObject, objectName);
  byte(kReportSeverity, severity);
  text(kReportMessage, message);
  int32_t recordNo = 0;
  const TQlbResult appended = report->AppendRecord(record, recordNo, nullptr);
  return appended < 0 ? appended : 0;
}

TQlbResult TQlbTable::CheckIndex(TQlbRelation& report) {
  Flush(false);
  TQlbReadLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  std::vector<uint8_t> record(static_cast<size_t>(report.GetRecordSize()) + 1);
  // A problem that cannot be written ends the check: an empty report has to
  // mean a sound table.
  TQlbResult result = CheckMemoFile(&report);
  if (result < 0) return result;
  std::string tableName;
  GetTableName(tableName);
  for (int16_t slot = GetFirstIndexNo(); slot <= GetLastIndexNo(); ++slot) {
    result = CheckIndexFile(slot, report, record.data(), tableName);
    if (result < 0) return result;
  }
  return 0;
}

TQlbResult TQlbTable::CheckIndexFile(int16_t indexSlot, TQlbRelation& report, uint8_t* record,
                                     const std::string& tableName) {
  TQlbIndexFile* file = GetIndexFile(indexSlot);
  if (file == nullptr) return 0;
  auto write = [&](std::string_view message, uint8_t severity) {
    return ReportProblem(tableName, kIndexProblem, record, &report, message, severity, file->IndexName);
  };
  std::vector<TProblem> problems;
  int16_t failure = 0;
  if (IsIndexDamaged(*file)) {
    failure = kMsgIndexDamaged;
  } else {
    TIndexStateKeeper keeper(*file);
    failure = FindIndexProblems(*this, *file, problems);
  }
  // An index that cannot be read gives one row, whatever else was found.
  if (failure != 0) {
    const bool fileMessage = failure == kMsgCannotOpenFile || failure == kMsgFileReadError;
    return write(FormatEngineMessage(failure, fileMessage ? file->FileName : file->IndexName), kFileWrong);
  }
  for (const TProblem& problem : problems) {
    const TQlbResult written = write(problem.Message, problem.Severity);
    if (written < 0) return written;
  }
  return 0;
}

TQlbResult TQlbTable::CheckMemoFile(TQlbRelation* report) {
  bool hasMemo = false;
  for (int32_t n = 1; n <= GetColumnCount() && !hasMemo; ++n) hasMemo = GetColumnType(n) == kColumnMemo;
  if (!hasMemo || !memoFile_ || !memoFile_->IsOpen() || memoFile_->IsDamaged()) return 0;
  TQlbReadLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  std::vector<uint8_t> buffer(report != nullptr ? static_cast<size_t>(report->GetRecordSize()) + 1 : 0);
  std::string tableName;
  GetTableName(tableName);
  // Whether anything was found: only a file without other problems is
  // searched for blocks that nothing holds.
  bool found = false;
  auto write = [&](std::string_view message, uint8_t severity) {
    found = true;
    return ReportProblem(tableName, kMemoProblem, buffer.data(), report, message, severity, kMemoObject);
  };

  std::vector<TQlbBlockTableEntry> blocks;
  int32_t count = 0;
  int32_t firstFree = 0;
  const int32_t built = memoFile_->BuildBlockTable(blocks, count, firstFree);
  if (built < 0) return write("Read error", kFileWrong);
  TQlbResult result = 0;
  if (built == 1 && (result = write("Wrong block count", kFileIncomplete)) < 0) return result;
  auto entry = [&blocks](int64_t block) -> TQlbBlockTableEntry& { return blocks[static_cast<size_t>(block - 1)]; };

  for (int64_t block = firstFree; block >= 1 && block <= count;
       block = entry(block).Next & TQlbBlockedBinaryFile::kBlockMask) {
    if (entry(block).Owner != 0) {
      if ((result = write("Freelist contains cycles", kFileIncomplete)) < 0) return result;
      break;
    }
    entry(block).Owner = -1;
  }

  uint8_t* record = GetRecordBuffer();
  const int32_t recordCount = GetRecordCount();
  for (int32_t recordNo = 1; recordNo <= recordCount; ++recordNo) {
    if ((result = ReadRecord(recordNo, record)) < 0) return result;
    for (int32_t column = 1; column <= GetColumnCount(); ++column) {
      if (GetColumnType(column) != kColumnMemo) continue;
      std::string_view fault;
      for (int64_t block = GetColumnBlock(record, column); block != 0 && block != int64_t{count} + 1;) {
        if (block < 0 || block > count) {
          fault = "Invalid block in chain.";
          break;
        }
        TQlbBlockTableEntry& e = entry(block);
        if (e.Owner == -1) {
          fault = "Chain contains unused block.";
          break;
        }
        if (e.Owner != 0) {
          fault = "Block is used twice.";
          break;
        }
        e.Owner = recordNo;
        e.Column = column;
        if (e.HasEnd) break;
        block = e.Next & TQlbBlockedBinaryFile::kBlockMask;
      }
      if (fault.empty()) continue;
      std::string name;
      GetColumnName(column, name);
      const std::string message = "Record " + std::to_string(recordNo) + ", field " + name + " - " + std::string(fault);
      if ((result = write(message, kFileWrong)) < 0) return result;
    }
  }

  if (!found) {
    for (const TQlbBlockTableEntry& e : blocks) {
      if (e.Owner != 0) continue;
      if ((result = write("Unused block not in freelist", kFileIncomplete)) < 0) return result;
      break;
    }
  }
  return 0;
}

}  // namespace qlb
