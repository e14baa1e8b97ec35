// The engine API's cursor entries: a local handle names a cursor of the
// cursor table and nearly every entry is one of its operations; for a remote
// handle each entry sends its own request, with its own arguments, through
// the session's TQlbRemoteSession.
#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "api/QlbCursor.h"
#include "api/QlbEng.h"
#include "api/QlbEngFaults.h"
#include "api/QlbRemSess.h"
#include "foundation/QlbCodePages.h"
#include "foundation/vrMemory.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbRelation.h"
#include "tables/QlbTable.h"

namespace qlb::QlbEng {
namespace {

// The command codes of the remote requests these entries send.
enum : uint16_t {
  // Each value is sent as the command of a request, so a changed number would ask the server for
  // something else. OpenRelationCursor, FindKey, PutBlobData and PutWideMemoData have no code here
  // because TQlbRemoteSession has a method of its own for each of them.
  kCommandBeginInsert = 0x3f,
  kCommandPostInsert = 0x40,
  kCommandCancelInsert = 0x41,
  kCommandDeleteRecord = 0x42,
  kCommandBeginEdit = 0x43,
  kCommandPostEdit = 0x44,
  kCommandCancelEdit = 0x45,
  kCommandFindLinkedRecord = 0x46,
  kCommandGetFieldCount = 0x4b,
  kCommandGetRecordCount = 0x4c,
  kCommandGotoFirst = 0x50,
  kCommandGotoLast = 0x51,
  kCommandSkip = 0x52,
  kCommandGetRecordId = 0x53,
  kCommandLocate = 0x54,
  kCommandGotoRecordId = 0x55,
  kCommandGetFieldDesc = 0x56,
  kCommandBeginInsertLinked = 0x59,
  kCommandRefreshCursor = 0x5b,
  kCommandCompareBookmarks = 0x5e,
  kCommandSetWordFilter = 0x62,
  kCommandGotoMarked = 0x67,
  kCommandSetOrder = 0x6f,
  kCommandGetWideMemoData = 0x70,
  kCommandGetCursorRelation = 0x71,
  kCommandGetAutoIncValue = 0x73,
  kCommandGetCursorTableName = 0x7d,
  kCommandGetFieldNo = 0x7f,
  kCommandGetBlobData = 0x82,
  kCommandChangeRelationEntry = 0x84,
  kCommandSetFulltextFilter = 0x86,
  kCommandSetMasterLink = 0x87,
  kCommandBeginInsertCopy = 0xa4,
  kCommandGetLinkText = 0xa6,
  kCommandSortMarks = 0xbc,
  kCommandGetTableLevel = 0xde,
  kCommandGetRecordSize = 0xfd,
  kCommandGetRecordBuffer = 0xfe,
  kCommandSetRecordBuffer = 0x100,
  kCommandGetEnumOrdinal = 0x103,
  kCommandCanModify = 0x106,
  kCommandGetFieldType = 0x107,
  kCommandSetAutoIncValue = 0x109,
  kCommandGetCursorKind = 0x10b,
  kCommandActivateFilter = 0x10d,
  kCommandSetIndexName = 0x120,
  kCommandSetFilter = 0x121,
  kCommandGetSequenceNo = 0x123,
  kCommandGotoRecordNo = 0x124,
};

// Counted in characters. GetFieldNo cuts a name to this length before the local search, while a
// server receives the name uncut.
constexpr size_t kMaxColumnName = 40;
// The accessor name under which OpenRelationCursor opens the table of pairs behind a relation
// column.
constexpr std::string_view kRelationTableAccessor = "RelTable_Access";

// Offsets and sizes of the full-text search record that a local cursor reads.
enum : size_t {
  // Offsets count bytes from the start of the record, while the Units values count 16-bit
  // characters. The name takes bytes 0 to 89 and the text bytes 602 to 1113, so a size must be
  // doubled before it is added to an offset.
  kSearchName = 0,
  kSearchNameUnits = 45,
  kSearchRelations = 90,
  kSearchText = 602,
  kSearchTextUnits = 256,
  kSearchWordCharacters = 1114,
};
// These tie each text field to the offset that follows it: 0 + 2 * 45 = 90 and 602 + 2 * 256 =
// 1114. Changing a size without moving its neighbour stops the build instead of shifting what is
// read.
static_assert(kSearchName + 2 * kSearchNameUnits == kSearchRelations);
static_assert(kSearchText + 2 * kSearchTextUnits == kSearchWordCharacters);

// A UTF-16 text of a fixed field: up to its zero, never past the field.
std::u16string WideField(std::span<const uint8_t> record, size_t offset, size_t units) {
  // The step is two bytes per character: for the name field (offset 0, 45 units) the reads start
  // at bytes 0, 2, 4 and so on up to 88. A field without a zero gives all its units.
  std::u16string text;
  for (size_t i = 0; i < units; ++i) {
    const auto unit = static_cast<char16_t>(TvrMemory::GetWord(record.data(), record.size(), offset + 2 * i));
    if (unit == 0) break;
    text += unit;
  }
  return text;
}

// The session number is the part of the handle above its low byte: handle 773 is 3 * 256 + 5 and
// so belongs to session 3. The result means something for a remote handle only, so callers test
// CursorKind for 2 first.
int32_t RemoteSessionOfCursor(TQlbHandle cursor) { return cursor / 256; }

// A caller's size as a 32-bit field carries it.
int32_t RemoteSize(size_t size) { return static_cast<int32_t>(std::min<size_t>(size, INT32_MAX - 1)); }

// Runs the local operation on a local cursor and the remote one on the
// session of a remote cursor; anything else is -101.
template <typename TRemote, typename TOperation>
int32_t WithCursor(TQlbHandle cursor, TRemote remote, TOperation operation) {
  // A local handle looks into the cursor table once: a walk comes here
  // several times a record.
  if (cursor <= kCursorTableSize) {
    // Zero and negative handles take this branch too, since they are also below the table size.
    // They are answered with -101 through the null test, not through CursorKind.
    TQlbCursor* local = GetCursor(cursor);
    if (local == nullptr) return kApiInvalidCursor;
    // A caller sizes its buffers by what a cursor answers: a table that is
    // not open answers nothing rather than zeros.
    if (!local->TableAnswers()) return kApiCannotOpenTable;
    // The operations return different types (a bool turned into 0 or 1, a TQlbResult, a 32-bit
    // count), so both branches convert to one common type here.
    return static_cast<int32_t>(operation(*local));
  }
  // Kind 2 is the precondition for dereferencing the session found on the next line. The test has
  // to stay ahead of it, because the session number is computed from the handle by plain division.
  if (CursorKind(cursor) != 2) return kApiInvalidCursor;
  return static_cast<int32_t>(remote(*FindRemoteSession(RemoteSessionOfCursor(cursor))));
}

// The remote request of the entries that send the cursor alone.
auto CursorOnly(TQlbHandle cursor, uint16_t command) {
  // The captures are copies because the lambda outlives this function: it is returned and run
  // later by WithCursor. The braces in int32_t{cursor} widen the handle to a 32-bit argument and
  // would not compile for a narrowing conversion.
  return [cursor, command](TQlbRemoteSession& session) { return session.Call(command, {int32_t{cursor}}); };
}

// Puts the accessor back on the record it was on, whichever way the scope
// is left.
class TRecordKeeper {
 public:
  // The position is taken at construction, so a keeper must be created before the first move it is
  // meant to undo.
  explicit TRecordKeeper(TQlbAccessor& accessor) : accessor_(accessor), recordNo_(accessor.RecordNo()) {}
  ~TRecordKeeper() {
    // Record numbers start at 1. When the accessor was on no record there is nothing to return to,
    // and it stays where the scope left it. A destructor has no result to give, so that of
    // GotoRecord is dropped.
    if (recordNo_ >= 1) accessor_.GotoRecord(recordNo_);
  }
  // A copy would move the accessor back a second time when its own scope ends, so copying is ruled
  // out.
  TRecordKeeper(const TRecordKeeper&) = delete;
  TRecordKeeper& operator=(const TRecordKeeper&) = delete;

 private:
  TQlbAccessor& accessor_;
  int32_t recordNo_;
};

// The slot of the open index of the name, or -16.
int16_t OpenIndexByName(TQlbRelation& relation, std::string_view name) {
  const int16_t index = relation.IndexNoByName(name);
  // A slot of 0 or more is not enough: the index must be open and have its file object. Callers
  // rely on this and dereference GetIndexFile of the returned slot without testing it again.
  if (index < 0 || !relation.IsIndexOpen(index, true) || relation.GetIndexFile(index) == nullptr) {
    return kApiNoIndex;
  }
  return index;
}

// Answers in the terms of CompareBookmarks: 0 when a comes before b, 1 when their keys are equal,
// 2 when a comes after b. A negative result means that the index cannot be used.
TQlbResult CompareInIndex(TQlbCursor& cursor, std::string_view indexName, int32_t a, int32_t b) {
  TQlbRelation& relation = cursor.Relation();
  const int16_t index = OpenIndexByName(relation, indexName);
  if (index < 0) return index;
  const TQlbIndexDef& definition = relation.GetIndexFile(index)->Definition();
  TQlbAccessor& accessor = cursor.Accessor();
  // A negative maximum counts as 0 and eight bytes are added, so neither buffer is ever empty: a
  // maximum of 40 gives two buffers of 48 bytes.
  const size_t keySize = static_cast<size_t>(std::max(relation.GetMaxKeySize(), 0)) + 8;
  std::vector<uint8_t> keyA(keySize), keyB(keySize);
  // Building the keys moves the cursor's own accessor to a and then to b. The keeper brings it
  // back on each of the returns below, so a comparison does not change the caller's position.
  TRecordKeeper keeper(accessor);
  // A record that cannot be reached or gives no key still gets a place: a missing a sorts before
  // b, a missing b sorts before a. As a is tested first, the answer is 0 when both are missing.
  if (accessor.GotoRecord(a) < 0 || !accessor.HasRecord() || accessor.BuildKey(definition, keyA.data()) < 0) return 0;
  if (accessor.GotoRecord(b) < 0 || !accessor.HasRecord() || accessor.BuildKey(definition, keyB.data()) < 0) return 2;
  // CompareKeys serves as a "comes before" test, asked once in each direction. If neither key
  // comes before the other they are equal and the answer is 1. The variable is set to 1 again
  // before the second call so that both questions start alike.
  uint8_t distinct = 1;
  if (relation.CompareKeys(keyA.data(), keyB.data(), distinct, definition)) return 0;
  distinct = 1;
  if (relation.CompareKeys(keyB.data(), keyA.data(), distinct, definition)) return 2;
  return 1;
}

// A column's value as a whole number, 0 when it holds none.
int32_t NumberField(TQlbAccessor& accessor, int32_t column) {
  std::string text;
  if (accessor.GetFieldAsString(column, text) < 0 || text.empty()) return 0;
  // std::stoi throws for text without a leading number and for a number that does not fit an int,
  // and both end as 0. Digits followed by other characters give the digits: "12x" is 12.
  try {
    return std::stoi(text);
  } catch (const std::exception&) {
    return 0;
  }
}

// The pair of partners selects the change. For record 7, old 0 and new 12 appends the row (7, 12),
// old 12 and new 15 rewrites that row to (7, 15), and old 15 and new 0 deletes it. Column 1 of the
// table holds the record id and column 2 the partner.
TQlbResult ChangeLocalRelationEntry(TQlbCursor& cursor, int32_t recordId, int32_t oldPartner, int32_t newPartner) {
  if (oldPartner == newPartner) return 0;
  TQlbAccessor& accessor = cursor.Accessor();
  if (oldPartner <= 0) {
    // Each step runs only while the previous ones succeeded, so a row is appended only with both
    // columns set, and the caller gets the number of the first failure.
    TQlbResult result = accessor.InitRecord(true);
    if (result >= 0) result = accessor.SetFieldAsAnsiString(1, std::to_string(recordId), false);
    if (result >= 0) result = accessor.SetFieldAsAnsiString(2, std::to_string(newPartner), false);
    if (result >= 0) result = accessor.AppendRecord();
    return result;
  }
  // The search compares the two columns itself and needs no index, so the table is walked in
  // physical order, record by record, until the pair turns up.
  accessor.SetOrder(kPhysicalOrder, TQlbAccessor::kNoIndex);
  for (TQlbResult walked = accessor.First(); walked >= 0; walked = accessor.Next()) {
    // The pair is looked for by value, and each path after this line returns. If the table held
    // the same pair twice, one call would change the first of them.
    if (NumberField(accessor, 1) != recordId || NumberField(accessor, 2) != oldPartner) continue;
    if (newPartner <= 0) return cursor.DeleteRecord();
    // The change goes through the cursor's edit calls and not straight to the accessor. A failure
    // in BeginEdit or in setting the column falls through to CancelEdit, whose own result is
    // dropped so that the first error is the one reported.
    TQlbResult result = cursor.BeginEdit();
    if (result >= 0) result = accessor.SetFieldAsAnsiString(2, std::to_string(newPartner), false);
    if (result >= 0) return cursor.PostEdit();
    cursor.CancelEdit();
    return result;
  }
  // Reached when the walk ends without the pair, which includes an empty table, where First
  // already answers with a negative result.
  return kApiNoRecord;
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening and closing

TQlbResult OpenRelationCursor(TQlbHandle cursor, std::span<const uint8_t> record, std::string_view columnName) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return session.OpenRelationCursor(int32_t{cursor}, record, columnName);
  };
  return WithCursor(cursor, remote, [&](TQlbCursor& local) -> TQlbResult {
    TQlbRelation& relation = local.Relation();
    const int32_t n = relation.FindColumnNo(columnName);
    // Pairs are found by the record's id, so a relation without an id column has nothing to search
    // with. This is tested before the column, and so it is the answer when both are wrong.
    if (!relation.HasRecordIdColumn()) return kApiNoRecordIdColumn;
    const TQlbAdlColumnDef* definition = nullptr;
    // Column numbers start at 1, so the range test also rejects a name that was not found. A wrong
    // type and a definition of another class leave the pointer null as well, and all of them end
    // as kApiUnknownColumn.
    if (n >= 1 && n <= relation.GetColumnCount() && relation.GetColumnType(n) == kColumnRelation) {
      definition = dynamic_cast<const TQlbAdlColumnDef*>(&relation.GetColumnDef(n));
    }
    if (definition == nullptr) return kApiUnknownColumn;
    // The id is read from a whole record: what the caller gave, the rest zero.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max(local.RecordSize(), 0)));
    // An empty span asks for the cursor's current record.
    if (record.empty()) {
      local.CopyRecordTo(buffer.data());
    } else {
      // The shorter length decides: with a 100-byte record and 60 bytes given, bytes 60 to 99 stay
      // zero, and anything given beyond the record size is ignored.
      std::copy_n(record.begin(), std::min(record.size(), buffer.size()), buffer.begin());
    }
    int32_t id = 0;
    relation.GetRecordId(buffer.data(), id);

    // The definition's FirstSlot names the table of pairs within the same session. A handle is
    // positive, so zero is passed back as a failure just like a negative number, before GetCursor
    // is asked for the new cursor.
    const TQlbResult opened =
        OpenCursor(MakeRelationHandle(local.SessionNumber(), definition->FirstSlot), kRelationTableAccessor);
    if (opened <= 0) return opened;
    TQlbCursor& pairs = *GetCursor(opened);
    pairs.SetRelationCursor(cursor);
    TQlbAccessor& accessor = pairs.Accessor();
    // The order matters: first the index that the column's definition names, then the range on
    // that index, then the move. First would otherwise land on a pair outside the range.
    accessor.SetOrder(kIndexOrder, definition->IndexSlot);
    // Both ends of the range are the same key, which leaves the pairs of this one record: id 42
    // gives the text 42 as lower and as upper bound.
    const std::u16string key = AnsiToWide(std::to_string(id));
    accessor.SetRangeText(definition->IndexSlot, key, u';', key);
    // The result is dropped on purpose of the answer: a record without partners has an empty
    // range, and its cursor is still open and returned.
    accessor.First();
    return opened;
  });
} catch (...) {
  // A function try block's handler can still use the parameters but not the locals of the body.
  // The handle is therefore what leads to the session whose error state receives the exception,
  // here and in the other entries.
  return CaughtCursorException(cursor);
}

TQlbResult GetCursorRelation(TQlbHandle cursor) try {
  return WithCursor(cursor, CursorOnly(cursor, kCommandGetCursorRelation),
                    [](TQlbCursor& local) { return local.RelationHandle(); });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult SetRenumberCallback(TQlbHandle cursor, TQlbRenumberCallback callback) try {
  // A callback is a function in this process and cannot be sent in a request, so a remote handle
  // is refused like an unknown one. The test also guards the dereference on the next line.
  if (!IsLocalCursor(cursor)) return kApiInvalidCursor;
  GetCursor(cursor)->RenumberCallback = std::move(callback);
  return 0;
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult RefreshCursor(TQlbHandle cursor, bool synchronise) try {
  // Results of Refresh above zero become 1 and all others 0, negative ones included. The
  // synchronise flag acts on a local cursor only, because the request carries nothing but the
  // handle.
  return WithCursor(cursor, CursorOnly(cursor, kCommandRefreshCursor),
                    [synchronise](TQlbCursor& local) { return local.Refresh(synchronise) > 0 ? 1 : 0; });
} catch (...) {
  return CaughtCursorException(cursor);
}

// ---------------------------------------------------------------------------
// Positioning and record numbers

int32_t GotoFirst(TQlbHandle cursor) try {
  return WithCursor(cursor, CursorOnly(cursor, kCommandGotoFirst), [](TQlbCursor& local) { return local.First(); });
} catch (...) {
  return CaughtCursorException(cursor);
}

int32_t GotoLast(TQlbHandle cursor) try {
  return WithCursor(cursor, CursorOnly(cursor, kCommandGotoLast), [](TQlbCursor& local) { return local.Last(); });
} catch (...) {
  return CaughtCursorException(cursor);
}

int32_t Skip(TQlbHandle cursor, int32_t n) try {
  // Capturing by reference is enough here and in the entries below: WithCursor runs the lambda
  // before the entry returns, while the parameters are still alive.
  auto remote = [&](TQlbRemoteSession& session) { return session.Call(kCommandSkip, {int32_t{cursor}, n}); };
  return WithCursor(cursor, remote, [n](TQlbCursor& local) { return local.MoveBy(n); });
} catch (...) {
  return CaughtCursorException(cursor);
}

int32_t GetRecordCount(TQlbHandle cursor) try {
  return WithCursor(cursor, CursorOnly(cursor, kCommandGetRecordCount),
                    [](TQlbCursor& local) { return local.RecordCount(); });
} catch (...) {
  return CaughtCursorException(cursor);
}

int32_t GetRecordId(TQlbHandle cursor) try {
  // This is the record's number, not the value of the record id column, which GetAutoIncValue
  // reads.
  return WithCursor(cursor, CursorOnly(cursor, kCommandGetRecordId),
                    [](TQlbCursor& local) { return local.RecordNumber(); });
} catch (...) {
  return CaughtCursorException(cursor);
}

int32_t GotoRecordId(TQlbHandle cursor, int32_t recordNo) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandGotoRecordId, {int32_t{cursor}, recordNo});
  };
  return WithCursor(cursor, remote, [recordNo](TQlbCursor& local) { return local.GotoRecord(recordNo); });
} catch (...) {
  return CaughtCursorException(cursor);
}

int32_t GetSequenceNo(TQlbHandle cursor) try {
  return WithCursor(cursor, CursorOnly(cursor, kCommandGetSequenceNo),
                    [](TQlbCursor& local) { return local.SequenceNo(); });
} catch (...) {
  return CaughtCursorException(cursor);
}

int32_t GotoRecordNo(TQlbHandle cursor, int32_t position) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandGotoRecordNo, {int32_t{cursor}, position});
  };
  // The position is a sequence number, as GetSequenceNo answers it, and not a record number. A
  // record number goes to GotoRecordId, despite the similar names.
  return WithCursor(cursor, remote, [position](TQlbCursor& local) { return local.GotoSequenceNo(position); });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult CompareBookmarks(TQlbHandle cursor, std::string_view indexName, int32_t a, int32_t b) try {
  // The index name goes along whatever the order is, since the order of a remote cursor is not
  // known on this side.
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandCompareBookmarks, {int32_t{cursor}, indexName, a, b});
  };
  return WithCursor(cursor, remote, [&](TQlbCursor& local) -> TQlbResult {
    TQlbAccessor& accessor = local.Accessor();
    // What "before" means depends on the order the cursor is in, so the same two records can
    // compare differently after SetOrder. The answers are 0 for a before b, 1 for the same place
    // and 2 for a after b.
    switch (accessor.Order()) {
      case kBookmarkOrder: {
        // Places in the bookmark list count here, not record numbers: in a list of 8, 3, 5, record
        // 8 comes before record 3 and the answer is 0. Two records for which IndexOf gives the
        // same answer compare as 1.
        const int32_t p = accessor.Bookmarks().IndexOf(a);
        const int32_t q = accessor.Bookmarks().IndexOf(b);
        return p == q ? 1 : (p < q ? 0 : 2);
      }
      case kIndexOrder:
        // The one local case that uses the index name. Its negative results, such as kApiNoIndex,
        // are passed to the caller beside 0, 1 and 2.
        return CompareInIndex(local, indexName, a, b);
      default:
        // In any other order the record numbers themselves decide: 5 against 9 gives 0, 9 against
        // 5 gives 2.
        return a == b ? 1 : (a < b ? 0 : 2);
    }
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

int32_t FindKey(TQlbHandle cursor, std::string_view indexName, std::span<const uint8_t> keyRecord,
                   uint8_t& exact) try {
  auto remote = [&](TQlbRemoteSession& session) {
    int32_t found = 0;
    const int32_t result = session.FindKey(int32_t{cursor}, indexName, keyRecord, exact == 1, found);
    // The caller's exact is both question and answer. A 1 demands an equal key and is left as it
    // is; any other value is replaced by whether the match was equal. After a failed request it
    // keeps what the caller put in.
    if (exact != 1 && result >= 0) exact = found == 1 ? 1 : 0;
    return result;
  };
  return WithCursor(cursor, remote, [&](TQlbCursor& local) -> int32_t {
    TQlbRelation& relation = local.Relation();
    const int16_t index = OpenIndexByName(relation, indexName);
    if (index < 0) return index;
    TQlbIndexFile& file = *relation.GetIndexFile(index);
    // The key is built from a whole record: what the caller gave, the rest
    // zero.
    std::vector<uint8_t> record(static_cast<size_t>(std::max(local.RecordSize(), 0)));
    std::copy_n(keyRecord.begin(), std::min(keyRecord.size(), record.size()), record.begin());
    // The key is built in the index file's own buffer 0, which this function does not own. It is
    // used at once by the search below and overwrites what the buffer held.
    uint8_t* key = file.GetKeyBuffer(0);
    const TQlbResult built = relation.BuildKey(record.data(), file.Definition(), key, 0);
    if (built < 0) return built;
    // This variable goes in as the demand for an equal key and is read afterwards as the finding.
    // It is kept apart from exact so that a caller's 1 is never overwritten.
    bool equal = exact == 1;
    const int32_t found = local.Accessor().FindKeyText(static_cast<uint8_t>(index), key, equal);
    if (exact != 1) exact = equal ? 1 : 0;
    return found;
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

// ---------------------------------------------------------------------------
// Editing

TQlbResult BeginInsert(TQlbHandle cursor) try {
  return WithCursor(cursor, CursorOnly(cursor, kCommandBeginInsert), [](TQlbCursor& local) {
    // A relation cursor supplies its own source cursor as the master, so its caller need not name
    // one: the insert then takes the same path as BeginInsertLinked.
    return local.IsRelationCursor() ? local.BeginInsertLinked(local.SourceCursor()) : local.BeginInsert();
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult BeginInsertCopy(TQlbHandle cursor) try {
  return WithCursor(cursor, CursorOnly(cursor, kCommandBeginInsertCopy),
                    [](TQlbCursor& local) { return local.BeginInsertCopy(); });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult BeginInsertLinked(TQlbHandle cursor, TQlbHandle masterCursor) try {
  // Both cursors are of the same session: a server knows only its own.
  if (CursorKind(cursor) == 2 && CursorKind(masterCursor) == 2 &&
      RemoteSessionOfCursor(cursor) == RemoteSessionOfCursor(masterCursor)) {
    return static_cast<TQlbResult>(FindRemoteSession(RemoteSessionOfCursor(cursor))
                                       ->Call(kCommandBeginInsertLinked, {int32_t{cursor}, int32_t{masterCursor}}));
  }
  // What remains must be two local cursors. A local handle paired with a remote one fails here,
  // and so do remote handles of two sessions, such as 773 of session 3 and 1029 of session 4.
  if (!IsLocalCursor(cursor) || !IsLocalCursor(masterCursor)) return kApiInvalidCursor;
  return GetCursor(cursor)->BeginInsertLinked(masterCursor);
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult PostInsert(TQlbHandle cursor) try {
  return WithCursor(cursor, CursorOnly(cursor, kCommandPostInsert),
                    [](TQlbCursor& local) { return local.PostInsert(); });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult CancelInsert(TQlbHandle cursor) try {
  return WithCursor(cursor, CursorOnly(cursor, kCommandCancelInsert),
                    [](TQlbCursor& local) { return local.CancelInsert(); });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult BeginEdit(TQlbHandle cursor) try {
  // The entries keep nothing between a Begin call and its Post or Cancel. The state of the edit
  // lives in the cursor, local or at the server, so all three calls must be given the same handle.
  return WithCursor(cursor, CursorOnly(cursor, kCommandBeginEdit), [](TQlbCursor& local) { return local.BeginEdit(); });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult PostEdit(TQlbHandle cursor) try {
  return WithCursor(cursor, CursorOnly(cursor, kCommandPostEdit), [](TQlbCursor& local) { return local.PostEdit(); });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult CancelEdit(TQlbHandle cursor) try {
  return WithCursor(cursor, CursorOnly(cursor, kCommandCancelEdit),
                    [](TQlbCursor& local) { return local.CancelEdit(); });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult DeleteRecord(TQlbHandle cursor) try {
  return WithCursor(cursor, CursorOnly(cursor, kCommandDeleteRecord),
                    [](TQlbCursor& local) { return local.DeleteRecord(); });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult CanModify(TQlbHandle cursor) try {
  return WithCursor(cursor, CursorOnly(cursor, kCommandCanModify),
                    [](TQlbCursor& local) { return local.CanModify() ? 1 : 0; });
} catch (...) {
  return CaughtCursorException(cursor);
}

// ---------------------------------------------------------------------------
// Columns and record buffers

TQlbResult GetFieldCount(TQlbHandle cursor) try {
  return WithCursor(cursor, CursorOnly(cursor, kCommandGetFieldCount),
                    [](TQlbCursor& local) { return local.ColumnCount(); });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult GetFieldType(TQlbHandle cursor, int32_t n) try {
  auto remote = [&](TQlbRemoteSession& session) { return session.Call(kCommandGetFieldType, {int32_t{cursor}, n}); };
  return WithCursor(cursor, remote, [n](TQlbCursor& local) { return local.ColumnType(n); });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult GetFieldDesc(TQlbHandle cursor, int32_t n, TQlbColumnInfo& info) try {
  auto remote = [&](TQlbRemoteSession& session) {
    std::array<uint8_t, kColumnInfoSize> received{};
    int32_t count = 0;
    const int32_t result = session.Call(kCommandGetFieldDesc, {int32_t{cursor}, n}, {TQlbBlockOut{received, &count}});
    // The caller's info is written only when a block arrived, so a failed request leaves it as it
    // was. The array starts as zeros, which is what stands behind a block shorter than
    // kColumnInfoSize.
    if (count > 0) info = ReadColumnInfo(received);
    return result;
  };
  return WithCursor(cursor, remote, [&](TQlbCursor& local) { return local.GetColumnDef(n, info); });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult GetFieldNo(TQlbHandle cursor, std::string_view columnName) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandGetFieldNo, {int32_t{cursor}, columnName});
  };
  return WithCursor(cursor, remote, [columnName](TQlbCursor& local) -> TQlbResult {
    // A longer name is searched by its first 40 characters. The cut comes before the test for a
    // dot, so a dot further back is not seen.
    const std::string_view name = columnName.substr(0, kMaxColumnName);
    // A qualified name such as Orders.Id is answered with 0, no column, without searching for its
    // last part.
    if (name.find('.') != std::string_view::npos) return 0;
    return static_cast<TQlbResult>(local.Relation().FindColumnNo(name));
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult GetRecordSize(TQlbHandle cursor) try {
  return WithCursor(cursor, CursorOnly(cursor, kCommandGetRecordSize),
                    [](TQlbCursor& local) { return local.RecordSize(); });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult GetRecordBuffer(TQlbHandle cursor, std::span<uint8_t> buffer) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandGetRecordBuffer, {int32_t{cursor}, RemoteSize(buffer.size())}, {TQlbBlockOut{buffer}});
  };
  return WithCursor(cursor, remote, [buffer](TQlbCursor& local) -> TQlbResult {
    // A buffer that holds the whole record takes it directly: a scan calls
    // this for every record.
    if (buffer.size() >= static_cast<size_t>(local.Accessor().RecordSize())) return local.CopyRecordTo(buffer.data());
    // CopyRecordTo takes a bare pointer and cannot be told of a smaller buffer, so the record is
    // first read whole into memory of full size and then cut. A 60-byte buffer gets the first 60
    // bytes of a 100-byte record and the result is 0.
    std::vector<uint8_t> record(static_cast<size_t>(std::max(local.RecordSize(), 0)));
    const TQlbResult result = local.CopyRecordTo(record.data());
    if (result < 0) return result;
    std::copy_n(record.begin(), std::min(record.size(), buffer.size()), buffer.begin());
    return 0;
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult SetRecordBuffer(TQlbHandle cursor, std::span<const uint8_t> buffer) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandSetRecordBuffer, {int32_t{cursor}, RemoteSize(buffer.size()), buffer});
  };
  return WithCursor(cursor, remote, [buffer](TQlbCursor& local) -> TQlbResult {
    // A short buffer replaces only the bytes it holds.
    std::vector<uint8_t> record(static_cast<size_t>(std::max(local.RecordSize(), 0)));
    // With 60 bytes given for a 100-byte record, bytes 60 to 99 come from the current record. A
    // buffer of full length needs no such read, and one that is too long is cut by the copy below.
    if (buffer.size() < record.size()) {
      const TQlbResult read = local.CopyRecordTo(record.data());
      if (read < 0) return read;
    }
    std::copy_n(buffer.begin(), std::min(record.size(), buffer.size()), record.begin());
    return local.CopyRecordFrom(record.data());
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult GetCursorKind(TQlbHandle cursor) try {
  // Not to be confused with CursorKind, which tells local handles from remote ones: this entry
  // answers the access kind of the cursor itself.
  return WithCursor(cursor, CursorOnly(cursor, kCommandGetCursorKind),
                    [](TQlbCursor& local) { return local.AccessKind(); });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult GetTableLevel(TQlbHandle cursor) try {
  return WithCursor(cursor, CursorOnly(cursor, kCommandGetTableLevel),
                    [](TQlbCursor& local) { return local.Relation().GetLevel(); });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult GetCursorTableName(TQlbHandle cursor, std::span<char> buffer, bool fileName) try {
  // Written out instead of using WithCursor, so the TableAnswers test is not applied: the local
  // name is found through the relation handle. Kind 2 is a remote cursor, kind 1 a local one.
  if (CursorKind(cursor) == 2) {
    return static_cast<TQlbResult>(
        FindRemoteSession(RemoteSessionOfCursor(cursor))
            ->Call(kCommandGetCursorTableName,
                   {int32_t{cursor}, TQlbRemoteSession::TextMaximum(buffer.size()), fileName ? 1 : 0}, {buffer}));
  }
  if (CursorKind(cursor) != 1) return kApiInvalidCursor;
  return GetTableName(GetCursor(cursor)->RelationHandle(), buffer, fileName);
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult GetEnumOrdinal(TQlbHandle cursor, int32_t n, std::string_view valueName) try {
  // The server is told the text's length with its zero.
  auto remote = [&](TQlbRemoteSession& session) {
    // The text Red goes with the length 4. RemoteSize stops at INT32_MAX - 1, which leaves room
    // for this addition without overflow.
    return session.Call(kCommandGetEnumOrdinal, {int32_t{cursor}, n, RemoteSize(valueName.size()) + 1, valueName});
  };
  return WithCursor(cursor, remote, [n, valueName](TQlbCursor& local) { return local.GetEnumOrdinal(n, valueName); });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult GetLinkText(TQlbHandle cursor, int32_t n, int32_t recordNo, std::span<char16_t> buffer) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandGetLinkText,
                        {int32_t{cursor}, n, recordNo, TQlbRemoteSession::TextMaximum(buffer.size())}, {buffer});
  };
  return WithCursor(cursor, remote, [n, recordNo, buffer](TQlbCursor& local) -> TQlbResult {
    std::u16string text;
    const TQlbResult result = local.GetLinkText(n, recordNo, text);
    // A failure returns before the copy, so the caller's buffer keeps its old contents. On success
    // the result of the cursor's GetLinkText is passed on unchanged.
    if (result < 0) return result;
    CopyToWideBuffer(text, buffer);
    return result;
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

int32_t GetAutoIncValue(TQlbHandle cursor) try {
  return WithCursor(cursor, CursorOnly(cursor, kCommandGetAutoIncValue), [](TQlbCursor& local) -> int32_t {
    int32_t value = 0;
    // A failure to read the id is answered with 0 and not with its error number. Negative results
    // still occur for an invalid handle or a table that does not answer.
    return local.Accessor().GetRecordId(value) < 0 ? 0 : value;
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult SetAutoIncValue(TQlbHandle cursor, int32_t value) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandSetAutoIncValue, {int32_t{cursor}, value});
  };
  return WithCursor(cursor, remote, [value](TQlbCursor& local) -> TQlbResult {
    // The cast tests the kind of relation behind the cursor: one that is no TQlbTable is refused
    // with kApiInvalidCursor.
    if (dynamic_cast<TQlbTable*>(&local.Relation()) == nullptr) return kApiInvalidCursor;
    // A table without an id column is no error: the call answers 0 and sets nothing.
    if (!local.Relation().HasRecordIdColumn()) return 0;
    local.Accessor().SetRecordId(value);
    return 0;
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

int32_t Locate(TQlbHandle cursor, std::u16string_view condition, uint16_t flags, TQlbCursorProgress progress) try {
  auto remote = [&](TQlbRemoteSession& session) {
    // The progress callback is not part of the request, so it is called for a local search only.
    // The flags are widened to the 32-bit form in which numbers are sent.
    return session.Call(kCommandLocate, {int32_t{cursor}, condition, int32_t{flags}});
  };
  return WithCursor(cursor, remote, [&](TQlbCursor& local) { return local.Locate(condition, progress, flags); });
} catch (...) {
  return CaughtCursorException(cursor);
}

int32_t FindLinkedRecord(TQlbHandle cursor, int32_t n, std::u16string_view key, uint16_t& matchKind) try {
  auto remote = [&](TQlbRemoteSession& session) {
    // Set only from a reply that carries it.
    int32_t kind = matchKind;
    const int32_t result = session.Call(kCommandFindLinkedRecord, {int32_t{cursor}, n, key}, {&kind});
    matchKind = static_cast<uint16_t>(kind);
    return result;
  };
  return WithCursor(cursor, remote, [&](TQlbCursor& local) { return local.FindLinkedRecord(n, key, matchKind); });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult SetWordFilter(TQlbHandle cursor, std::string_view indexName, std::u16string_view searchText,
                         int16_t action) try {
  // Locally the table's first full-text index; the name serves a server.
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandSetWordFilter, {int32_t{cursor}, indexName, searchText, int32_t{action}});
  };
  return WithCursor(cursor, remote, [&](TQlbCursor& local) { return local.SetWordFilter({}, searchText, action); });
} catch (...) {
  return CaughtCursorException(cursor);
}

// ---------------------------------------------------------------------------
// Memo and blob values

int32_t GetBlobData(TQlbHandle cursor, int32_t n, std::span<uint8_t> buffer) try {
  auto remote = [&](TQlbRemoteSession& session) {
    int32_t count = 0;
    return session.GetData(kCommandGetBlobData, int32_t{cursor}, n, buffer, count);
  };
  return WithCursor(cursor, remote, [n, buffer](TQlbCursor& local) -> int32_t {
    // The number is checked before ColumnType is asked about it. Columns count from 1, so 0 is out
    // of range.
    if (n < 1 || n > local.ColumnCount()) return kApiUnknownColumn;
    std::string value;
    const TQlbResult read =
        local.ColumnType(n) == kColumnBlob ? local.ReadBlob(n, value) : local.ReadMemo(n, value);
    // With nothing read, the reader's own result is the answer, so an error is not turned into a
    // length of 0.
    if (value.empty()) return read;
    std::copy_n(value.begin(), std::min(value.size(), buffer.size()), buffer.begin());
    // The answer is the full length even when the buffer was too small: a value of 5000 bytes and
    // a buffer of 1000 copies 1000 and returns 5000. An empty buffer therefore asks for the length
    // alone.
    return static_cast<int32_t>(value.size());
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

int32_t GetWideMemoData(TQlbHandle cursor, int32_t n, std::span<char16_t> buffer) try {
  // The maximum goes in bytes, the caller's whole buffer: whether the server
  // counts it in characters or in bytes, the data read fills no more.
  auto remote = [&](TQlbRemoteSession& session) {
    int32_t count = 0;
    // The caller's 16-bit buffer is viewed as bytes, twice as many as its characters, so the data
    // arrives in place without a second copy.
    const std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(buffer.data()), 2 * buffer.size());
    const int32_t result = session.GetData(kCommandGetWideMemoData, int32_t{cursor}, n, bytes, count);
    // On a big-endian machine the received bytes are turned into native characters in place. The
    // count is in bytes, hence the division: 10 bytes are 5 characters. On other machines this
    // block is not compiled in.
    if constexpr (std::endian::native == std::endian::big) {
      for (char16_t& unit : buffer.first(static_cast<size_t>(count) / 2)) {
        unit = static_cast<char16_t>(TvrMemory::GetWord(&unit, 0));
      }
    }
    return result;
  };
  return WithCursor(cursor, remote, [n, buffer](TQlbCursor& local) -> int32_t {
    if (n < 1 || n > local.ColumnCount()) return kApiUnknownColumn;
    std::u16string value;
    TQlbResult read;
    if (local.ColumnType(n) == kColumnMemo) {
      // An 8-bit memo's text, as GetBlobData reads it, in UTF-16.
      std::string text;
      read = local.ReadMemo(n, text);
      // The conversion comes before the length is taken, so the caller is told the number of
      // UTF-16 characters and not that of the memo's bytes.
      value = AnsiToWide(text);
    } else if (local.ColumnType(n) == kColumnWideMemo) {
      read = local.ReadWideMemo(n, value);
    } else {
      // No other column holds text: its bytes are no wide memo's.
      return kApiUnknownColumn;
    }
    if (value.empty()) return read;
    std::copy_n(value.begin(), std::min(value.size(), buffer.size()), buffer.begin());
    // Counted in characters, unlike the bytes of GetBlobData, and again the full length, however
    // much of it fitted the buffer.
    return static_cast<int32_t>(value.size());
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult PutBlobData(TQlbHandle cursor, int32_t n, std::span<const uint8_t> data) try {
  auto remote = [&](TQlbRemoteSession& session) { return session.PutBlobData(int32_t{cursor}, n, data); };
  return WithCursor(cursor, remote, [n, data](TQlbCursor& local) {
    // The bytes are only viewed as characters, not copied or converted, and the length goes along,
    // so a zero byte does not end the value.
    return local.SetBlobBytes(n, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult PutWideMemoData(TQlbHandle cursor, int32_t n, std::u16string_view text) try {
  auto remote = [&](TQlbRemoteSession& session) { return session.PutWideMemoData(int32_t{cursor}, n, text); };
  return WithCursor(cursor, remote, [n, text](TQlbCursor& local) -> TQlbResult {
    // The counterpart of GetWideMemoData, with the same rules: an 8-bit memo takes the text
    // converted, a wide memo takes it as it is, and a column of any other type is refused before
    // anything is written.
    if (n < 1 || n > local.ColumnCount()) return kApiUnknownColumn;
    if (local.ColumnType(n) == kColumnMemo) return local.SetMemoText(n, WideToAnsi(text));
    if (local.ColumnType(n) != kColumnWideMemo) return kApiUnknownColumn;
    return local.SetWideMemoText(n, text);
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

// ---------------------------------------------------------------------------
// Order, filters, marks and links

TQlbResult SetIndexName(TQlbHandle cursor, std::string_view indexName) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandSetIndexName, {int32_t{cursor}, indexName});
  };
  return WithCursor(cursor, remote, [indexName](TQlbCursor& local) { return local.SetIndexName(indexName); });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult SetOrder(TQlbHandle cursor, std::string_view orderName, bool useList) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandSetOrder, {int32_t{cursor}, orderName, useList ? 1 : 0});
  };
  return WithCursor(cursor, remote,
                    [orderName, useList](TQlbCursor& local) { return local.SetOrderByName(orderName, useList); });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult SetFilter(TQlbHandle cursor, std::u16string_view condition, uint16_t flags) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandSetFilter, {int32_t{cursor}, condition, int32_t{flags}});
  };
  return WithCursor(cursor, remote, [condition, flags](TQlbCursor& local) -> TQlbResult {
    // Whatever negative number the local cursor gives is reported as kApiInvalidCondition, and a
    // positive one as 0. A server's result is passed on as received.
    return local.SetFilter(condition, flags) < 0 ? kApiInvalidCondition : 0;
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult ActivateFilter(TQlbHandle cursor, bool on) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandActivateFilter, {int32_t{cursor}, on ? 1 : 0});
  };
  return WithCursor(cursor, remote, [on](TQlbCursor& local) { return local.ActivateFilter(on); });
} catch (...) {
  return CaughtCursorException(cursor);
}

int32_t GotoMarked(TQlbHandle cursor, int32_t direction, bool fromEnd) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandGotoMarked, {int32_t{cursor}, direction, fromEnd ? 1 : 0});
  };
  return WithCursor(cursor, remote,
                    [direction, fromEnd](TQlbCursor& local) { return local.GotoMarked(direction, fromEnd); });
} catch (...) {
  return CaughtCursorException(cursor);
}

int32_t SetFulltextFilter(TQlbHandle cursor, std::span<const uint8_t, kFulltextSearchRecordSize> record,
                             bool flag, TQlbCursorProgress /*progress*/) try {
  // The record goes as the caller gives it; the progress stays with the
  // client.
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandSetFulltextFilter, {int32_t{cursor}, std::span<const uint8_t>(record), flag ? 1 : 0});
  };
  return WithCursor(cursor, remote, [record](TQlbCursor& local) -> int32_t {
    // The name is stored in UTF-16 while the session looks names up in 8-bit text, so it is
    // converted first.
    const std::string name = WideToAnsi(WideField(record, kSearchName, kSearchNameUnits));
    // The name must belong to a relation of the cursor's session, otherwise the answer is -17 and
    // the filter in force is not touched.
    if (name.empty() || local.Session().RelationNumberByName(name) <= 0) return kApiInvalidRelation;
    // The local filter takes just the name and the search text from the record. The relations and
    // word characters fields are not read, and the flag is used in the request only.
    return local.SetWordFilter(name, WideField(record, kSearchText, kSearchTextUnits), 1);
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult SortMarks(TQlbHandle cursor, std::string_view keyFields) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandSortMarks, {int32_t{cursor}, keyFields});
  };
  return WithCursor(cursor, remote, [keyFields](TQlbCursor& local) {
    // The cursor supplies the list of marked records, and its relation sorts it by the columns
    // that keyFields names.
    return local.Relation().SortRecordSet(keyFields, local.MarkList());
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult SetMasterLink(TQlbHandle cursor, TQlbHandle masterCursor, int32_t masterRecordNo,
                         std::string_view linkText, std::string_view orderKey) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandSetMasterLink,
                        {int32_t{cursor}, int32_t{masterCursor}, masterRecordNo, linkText, orderKey});
  };
  return WithCursor(cursor, remote, [&](TQlbCursor& local) -> TQlbResult {
    // Mind the argument order: SetMaster takes the order key before the link text, the reverse of
    // this entry and of the request. Both are strings, so a swap would compile. Negative results
    // are all reported as kApiInvalidEquateJoin.
    return local.SetMaster(masterCursor, masterRecordNo, orderKey, linkText) < 0 ? kApiInvalidEquateJoin : 0;
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

TQlbResult ChangeRelationEntry(TQlbHandle cursor, int32_t recordId, int32_t oldPartner, int32_t newPartner) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandChangeRelationEntry, {int32_t{cursor}, recordId, oldPartner, newPartner});
  };
  return WithCursor(cursor, remote, [=](TQlbCursor& local) {
    // The cursor must be one on a table of pairs, such as OpenRelationCursor returns, because the
    // local change treats its first two columns as record id and partner.
    return ChangeLocalRelationEntry(local, recordId, oldPartner, newPartner);
  });
} catch (...) {
  return CaughtCursorException(cursor);
}

}  // namespace qlb::QlbEng
