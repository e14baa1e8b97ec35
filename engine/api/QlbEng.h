// The engine API frame: the flat, handle-based interface through which the
// dataset components reach the engine. This module holds what every entry
// shares: the handle kinds and their tests, the handle conversions, the API's
// own result codes and their texts, the copying of result texts into caller
// buffers, the statement list, the opening and closing of cursors and the
// module's start-up and shut-down. It calls the session registry, the
// relation list, the local session, the statement layer and the cursor table
// of QlbCursor.
//
// Handles are signed 16-bit numbers; which kind an argument is depends on the
// entry, never on the value:
//   session    the session number (1..100)
//   relation   (session - 1) * 256 + slot (slots 1..254)
//   cursor     1..255: entry of the cursor table; 256 and above: remote,
//              the session number in the high byte
//   statement  1..255: position in the statement list + 1; 256 and above:
//              remote, the session number in the high byte
//
// The remote branch of an entry goes to the session's TQlbRemoteSession
// (QlbRemSess), which sends the request to its server.
//
// Threads: any number may call at once, each with its own session; calls
// into one session (its cursors, statements and relations) must not
// overlap. The cursor table and the statement list are guarded and keep
// each handle's session (docs/engine.md, "Threads").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/QlbErrors.h"
#include "foundation/QlbResultCodes.h"
#include "api/QlbCursor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocSess.h"

namespace qlb {

class TQlbStatement;

namespace QlbEng {

using TQlbHandle = int16_t;

// The API's own result codes: foundation/QlbResultCodes.h.

// A statement handle above this reads as remote.
constexpr int32_t kMaxStatements = 255;
constexpr TQlbResult kEngineVersion = 7010;
constexpr TQlbResult kDefaultTableLevel = 5;

// ---- Kind tests: 1 local, 2 remote, -1 invalid.
int32_t SessionKind(TQlbHandle session);
int32_t RelationKind(TQlbHandle relation);
int32_t CursorKind(TQlbHandle cursor);
int32_t StatementKind(TQlbHandle statement);
bool IsLocalCursor(TQlbHandle cursor);
bool IsLocalStatement(TQlbHandle statement);
// A local relation handle whose table a failed change left closed in its
// slot (its kind test fails): kApiCannotOpenTable, the table named as the
// reason, rather than the entry's answer to a handle that names nothing.
// 0 for any other handle.
TQlbResult RefuseClosedRelation(TQlbHandle relation);
// The local session of such a handle; none for any other handle.
TQlbLocalSession* SessionOfClosedRelation(TQlbHandle relation);

// ---- Conversions, for handles whose kind test has passed.
// The statement at position handle - 1; none for a handle that is not a
// local statement.
TQlbStatement* StatementOf(TQlbHandle statement);
// Local: the session of the statement (of the cursor's relation), 0 when
// the handle names none; above 255: handle div 256. Read from the handle
// table alone, so any thread may ask about any handle.
int32_t SessionOfStatement(TQlbHandle statement);
int32_t SessionOfCursor(TQlbHandle cursor);

// ---- Remote sessions.
// Whether the registry holds a remote session under the number.
bool IsRemoteSession(int32_t sessionNumber);

// ---- Result texts. Each copies at most buffer.size() - 1 characters and
// always ends them with a zero; an empty buffer gets nothing.
void CopyToBuffer(std::string_view text, std::span<char> buffer);
void CopyToWideBuffer(std::u16string_view text, std::span<char16_t> buffer);

// ---- Error texts and versions.
// The text of one of the API's codes; "Unknown error" for any other. 0.
TQlbResult GetErrorText(int16_t code, std::span<char> buffer);
// The session's recorded error: its negated engine message number (0 when
// none) and its formatted message. 0, or -105 for an invalid session.
TQlbResult GetLastError(TQlbHandle session, int16_t& code, std::span<char> buffer);
TQlbResult GetEngineVersion();
TQlbResult GetDefaultTableLevel();

// ---- Cursors.
// A cursor on the relation under the accessor name, opened, in the lowest
// empty entry of the cursor table: its handle; -2 when all 255 entries are
// set, -17 for an invalid relation handle.
TQlbResult OpenCursor(TQlbHandle relation, std::string_view accessorName);
// Clears and frees the cursor and empties its entry; when its relation was a
// temporary one, the session then closes the temporary relations nothing
// uses any more. 0, or -101.
TQlbResult CloseCursor(TQlbHandle cursor);

// ---- Statements.
// A new statement of the local session in the lowest empty position: its
// handle; -2 when 255 statements are in use, -105 for an invalid session.
TQlbResult AllocStatement(TQlbHandle session);
// Frees the statement and leaves its position empty: 0, or -104.
TQlbResult FreeStatement(TQlbHandle statement);

// ---- Module. The start empties the cursor table and the statement list and
// installs the exchange's and the API's calls into the default engine; the
// stop frees every statement, then shuts the cursor module down.
void StartEngineApi();
void StopEngineApi();

// Starts the engine API for its lifetime.
class TEngineApiUse {
 public:
  TEngineApiUse() { StartEngineApi(); }
  ~TEngineApiUse() { StopEngineApi(); }
  TEngineApiUse(const TEngineApiUse&) = delete;
  TEngineApiUse& operator=(const TEngineApiUse&) = delete;
};

// ----- QlbEng_sessions.cpp: sessions, databases and tables -----

// The session parameters record: 692 bytes, zero-terminated 8-bit texts.
constexpr size_t kSessionParamsSize = 692;
struct TQlbSessionParams {
  std::string ModeText;          // at 0, 257 bytes
  std::string PrivateDirectory;  // at 257, 128 bytes
  int32_t SessionId = 0;         // at 388
  std::string ConnectionName;    // at 392, 41 bytes
  std::string SecondText;        // at 433, 257 bytes
};
// Texts longer than their field are cut; the alignment bytes are zero.
void WriteSessionParams(const TQlbSessionParams& params, std::span<uint8_t, kSessionParamsSize> record);
TQlbSessionParams ReadSessionParams(std::span<const uint8_t, kSessionParamsSize> record);

// The database information record: status byte and level, 16 bits each.
constexpr size_t kDatabaseInfoSize = 4;

// Open flags of OpenDatabase.
enum : uint16_t { kOpenReadOnly = 1, kOpenExclusive = 2, kOpenFlush = 4, kOpenFourthOption = 8 };

// A location containing ";" names a server and a database; any other a local
// database. The session number, -53 when the registry refuses the session,
// or a negative connect result.
TQlbResult CreateSession(std::string_view location);
// Frees the session's statements and closes its cursors, then removes it.
TQlbResult FreeSession(TQlbHandle session);
TQlbResult GetSessionParams(TQlbHandle session, std::span<uint8_t, kSessionParamsSize> record);
TQlbResult SetSessionParams(TQlbHandle session, std::span<const uint8_t, kSessionParamsSize> record);
TQlbResult SetPasswordCallback(TQlbHandle session, TQlbLocalSession::TPasswordCallback callback);
TQlbResult SetLogLevel(TQlbHandle session, int16_t level);
TQlbResult SetSessionOptions(TQlbHandle session, uint8_t caseSensitiveNames, uint8_t caretSwap);
TQlbResult CloseUnusedTables(TQlbHandle session);

TQlbResult OpenDatabase(TQlbHandle session, std::string_view location, std::u16string_view user,
                        std::u16string_view password, uint16_t openFlags);
// Frees the session's statements, closes its cursors and its database.
TQlbResult CloseDatabase(TQlbHandle session);
TQlbResult IsSingleFileDatabase(TQlbHandle session);
TQlbResult GetDatabaseInfo(TQlbHandle session, std::span<uint8_t, kDatabaseInfoSize> record);
TQlbResult SetDatabaseSizes(TQlbHandle session, int32_t indexPageSize, int32_t blobBlockSize);

TQlbResult TableExists(TQlbHandle session, std::string_view tableName);
TQlbResult GetRelationHandle(TQlbHandle session, std::u16string_view tableName);
TQlbResult OpenTable(TQlbHandle session, std::u16string_view tableName, std::u16string_view password,
                     uint16_t openMode, uint8_t serverOption, uint8_t openOption);
TQlbResult CloseTable(TQlbHandle relation);
TQlbResult DeleteTable(TQlbHandle session, std::string_view tableName, std::u16string_view password);

// Table structure (first argument a relation handle).
constexpr size_t kCheckRecordSize = 556;
constexpr size_t kForeignKeyRecordSize = 604;
struct TQlbCheckRecord {
  std::string Name;               // at 2, 41 bytes
  std::u16string ConditionText;  // at 44, 256 units
};
struct TQlbForeignKeyRecord {
  std::string Name;           // at 0, 41 bytes
  std::string ParentTable;    // at 41, 45 bytes
  std::string ParentColumns;  // at 86, 256 bytes
  std::string ChildColumns;   // at 342, 256 bytes
  uint16_t UpdateAction = 0;  // at 600 (and its copy at 598)
  uint16_t DeleteAction = 0;  // at 602
};
// The first 16 bits of a check record are neither written nor read.
void WriteCheckRecord(const TQlbCheckRecord& check, std::span<uint8_t, kCheckRecordSize> record);
TQlbCheckRecord ReadCheckRecord(std::span<const uint8_t, kCheckRecordSize> record);
void WriteForeignKeyRecord(const TQlbForeignKeyRecord& key, std::span<uint8_t, kForeignKeyRecordSize> record);
TQlbForeignKeyRecord ReadForeignKeyRecord(std::span<const uint8_t, kForeignKeyRecordSize> record);

// The table information record: 268 bytes.
constexpr size_t kTableInfoSize = 268;
constexpr size_t kCandidateKeyRecordSize = 298;
struct TQlbTableInfo {
  std::string Name;            // at 0, 256 bytes
  int16_t Level = 0;           // at 256
  std::string LanguageDriver;  // at 258, 4 bytes
  uint8_t EncryptionKind = 0;  // at 262
  int32_t Capacity = 0;        // at 264
};
void WriteTableInfo(const TQlbTableInfo& info, std::span<uint8_t, kTableInfoSize> record);
TQlbTableInfo ReadTableInfo(std::span<const uint8_t, kTableInfoSize> record);

// A column description as a server sends and takes it: the layout of
// TQlbColumnInfo, texts cut to leave their zero, the unused bytes zero.
constexpr size_t kColumnInfoSize = 568;
void WriteColumnInfo(const TQlbColumnInfo& info, std::span<uint8_t, kColumnInfoSize> record);
TQlbColumnInfo ReadColumnInfo(std::span<const uint8_t, kColumnInfoSize> record);

TQlbResult GetTableInfo(TQlbHandle relation, std::span<uint8_t, kTableInfoSize> record);
// The key, check and foreign key arrays hold count records each of their
// fixed size; arrays shorter than their counts are refused (-14).
TQlbResult CreateTable(TQlbHandle session, std::span<const uint8_t, kTableInfoSize> info,
                       std::u16string_view password, std::span<const TQlbColumnInfo> columns, int32_t keyCount,
                       std::span<const uint8_t> keys, int32_t checkCount, std::span<const uint8_t> checks,
                       int32_t foreignKeyCount, std::span<const uint8_t> foreignKeys);
TQlbResult GetTableName(TQlbHandle relation, std::span<char> buffer, bool fileName);
int32_t GetTableRecordCount(TQlbHandle relation);
TQlbResult GetCheckCount(TQlbHandle relation);
// n from 0; -16 outside 0..count-1.
TQlbResult GetCheckDesc(TQlbHandle relation, int32_t n, std::span<uint8_t, kCheckRecordSize> record);
TQlbResult GetForeignKeyCount(TQlbHandle relation);
// n from 1; -10 outside 1..count.
TQlbResult GetForeignKeyDesc(TQlbHandle relation, int32_t n, std::span<uint8_t, kForeignKeyRecordSize> record);
TQlbResult GetIndexNames(TQlbHandle relation, std::span<char> buffer);
// Engine tables only: 0, or -18 when the index cannot be made.
TQlbResult CreateIndex(TQlbHandle relation, std::string_view indexName, std::string_view keyFields, uint8_t unique,
                       int32_t capacity, TQlbProgressCallback progress);
TQlbResult GetRelationFileName(TQlbHandle relation, std::string_view columnName, std::span<char> buffer);
// The Relation columns whose partner is the other table, each followed by a
// zero, and an empty name after the last; cut to the buffer, which always
// ends with two zeros when it has room for them.
TQlbResult GetRelationColumnNames(TQlbHandle relation, TQlbHandle other, std::span<char> buffer);
// The full-text index record: name (41 bytes), fields (256 bytes, at most
// 40 characters) and dictionary table (41 bytes) at 0, 41 and 297.
constexpr size_t kFulltextRecordSize = 338;
struct TQlbFulltextRecord {
  std::string Name;
  std::string Fields;
  std::string Dictionary;
};
void WriteFulltextRecord(const TQlbFulltextRecord& index, std::span<uint8_t, kFulltextRecordSize> record);
TQlbFulltextRecord ReadFulltextRecord(std::span<const uint8_t, kFulltextRecordSize> record);
// Engine tables only (-17 for others).
TQlbResult GetFulltextIndexCount(TQlbHandle relation);
// n from 1: -16 outside 1..count; -32 when the index cannot be opened (its
// name is filled then, the other fields are not).
TQlbResult GetFulltextIndexDesc(TQlbHandle relation, int32_t n, std::span<uint8_t, kFulltextRecordSize> record);
TQlbResult CreateFulltextIndex(TQlbHandle relation, std::string_view indexName, std::string_view fields,
                               std::string_view dictionary, TQlbProgressCallback progress);
// The master of the table in the session's link model: its relation handle,
// 0 without a master, -103 when a link text does not fit its buffer (nothing
// copied then).
TQlbResult GetMasterLink(TQlbHandle relation, std::span<char> masterText, std::span<char> detailText);
// With the other table as the model's root: 2 when it is the table's master,
// 1 for another master, else GetMasterLink's result; the root is put back.
TQlbResult GetLinkKind(TQlbHandle relation, TQlbHandle other, std::span<char> masterText,
                       std::span<char> detailText);
// 1 unique, 0 not, 2 the table's special index; -16 unknown, -32 not open.
TQlbResult GetIndexInfo(TQlbHandle relation, std::string_view indexName, std::span<char> buffer, uint8_t noDollar,
                        uint8_t lengthMode);

// ----- QlbEng_cursors.cpp: cursors, records, fields and blobs -----

// A cursor on the relation table behind the Relation column, holding the
// pairs of the record id read from the record buffer (the cursor's current
// record when empty): the new handle; -22 without a record-id column, -10
// for an unknown column.
TQlbResult OpenRelationCursor(TQlbHandle cursor, std::span<const uint8_t> record, std::string_view columnName);
TQlbResult GetCursorRelation(TQlbHandle cursor);
TQlbResult SetRenumberCallback(TQlbHandle cursor, TQlbRenumberCallback callback);
TQlbResult RefreshCursor(TQlbHandle cursor, bool synchronise);

int32_t GotoFirst(TQlbHandle cursor);
int32_t GotoLast(TQlbHandle cursor);
int32_t Skip(TQlbHandle cursor, int32_t n);
int32_t GetRecordCount(TQlbHandle cursor);
int32_t GetRecordId(TQlbHandle cursor);
int32_t GotoRecordId(TQlbHandle cursor, int32_t recordNo);
int32_t GetSequenceNo(TQlbHandle cursor);
int32_t GotoRecordNo(TQlbHandle cursor, int32_t position);
// 0 when a comes before b, 1 for the same place, 2 when a comes after b, in
// the cursor's order (the named index in index order); the cursor ends on
// the record it started on.
TQlbResult CompareBookmarks(TQlbHandle cursor, std::string_view indexName, int32_t a, int32_t b);
// The key of the index built from the record searched; the exact flag: 1
// asks for an equal key, 0 takes the nearest and tells whether it is equal.
int32_t FindKey(TQlbHandle cursor, std::string_view indexName, std::span<const uint8_t> keyRecord,
                   uint8_t& exact);

TQlbResult BeginInsert(TQlbHandle cursor);
TQlbResult BeginInsertCopy(TQlbHandle cursor);
TQlbResult BeginInsertLinked(TQlbHandle cursor, TQlbHandle masterCursor);
TQlbResult PostInsert(TQlbHandle cursor);
TQlbResult CancelInsert(TQlbHandle cursor);
TQlbResult BeginEdit(TQlbHandle cursor);
TQlbResult PostEdit(TQlbHandle cursor);
TQlbResult CancelEdit(TQlbHandle cursor);
TQlbResult DeleteRecord(TQlbHandle cursor);
TQlbResult CanModify(TQlbHandle cursor);

TQlbResult GetFieldCount(TQlbHandle cursor);
TQlbResult GetFieldType(TQlbHandle cursor, int32_t n);
// -10 for n outside 1..count, the description untouched.
TQlbResult GetFieldDesc(TQlbHandle cursor, int32_t n, TQlbColumnInfo& info);
TQlbResult GetFieldNo(TQlbHandle cursor, std::string_view columnName);
TQlbResult GetRecordSize(TQlbHandle cursor);
// Copy at most the buffer's size of the current record, or into it.
TQlbResult GetRecordBuffer(TQlbHandle cursor, std::span<uint8_t> buffer);
TQlbResult SetRecordBuffer(TQlbHandle cursor, std::span<const uint8_t> buffer);
TQlbResult GetCursorKind(TQlbHandle cursor);
TQlbResult GetTableLevel(TQlbHandle cursor);
TQlbResult GetCursorTableName(TQlbHandle cursor, std::span<char> buffer, bool fileName);
TQlbResult GetEnumOrdinal(TQlbHandle cursor, int32_t n, std::string_view valueName);
// The link text cut to the buffer (its zero included).
TQlbResult GetLinkText(TQlbHandle cursor, int32_t n, int32_t recordNo, std::span<char16_t> buffer);
// 0 when the table has no record-id column.
int32_t GetAutoIncValue(TQlbHandle cursor);
TQlbResult SetAutoIncValue(TQlbHandle cursor, int32_t value);
int32_t Locate(TQlbHandle cursor, std::u16string_view condition, uint16_t flags, TQlbCursorProgress progress);
int32_t FindLinkedRecord(TQlbHandle cursor, int32_t n, std::u16string_view key, uint16_t& matchKind);
TQlbResult SetWordFilter(TQlbHandle cursor, std::string_view indexName, std::u16string_view searchText,
                         int16_t action);

// Copy at most the buffer's size and give the value's full length.
int32_t GetBlobData(TQlbHandle cursor, int32_t n, std::span<uint8_t> buffer);
int32_t GetWideMemoData(TQlbHandle cursor, int32_t n, std::span<char16_t> buffer);
TQlbResult PutBlobData(TQlbHandle cursor, int32_t n, std::span<const uint8_t> data);
TQlbResult PutWideMemoData(TQlbHandle cursor, int32_t n, std::u16string_view text);

TQlbResult SetIndexName(TQlbHandle cursor, std::string_view indexName);
TQlbResult SetOrder(TQlbHandle cursor, std::string_view orderName, bool useList);
TQlbResult SetFilter(TQlbHandle cursor, std::u16string_view condition, uint16_t flags);
TQlbResult ActivateFilter(TQlbHandle cursor, bool on);
int32_t GotoMarked(TQlbHandle cursor, int32_t direction, bool fromEnd);
// The full-text search record: 1636 bytes of UTF-16 texts; locally only
// the index name (at 0, 45 units, also an open relation's name) and the
// search text (at 602, 256 units) are read.
constexpr size_t kFulltextSearchRecordSize = 1636;
// -17 when the record's name is no open relation of the session; else the
// word filter's result.
int32_t SetFulltextFilter(TQlbHandle cursor, std::span<const uint8_t, kFulltextSearchRecordSize> record,
                             bool flag, TQlbCursorProgress progress);
// Sorts the mark list by the key fields; the sort's result.
TQlbResult SortMarks(TQlbHandle cursor, std::string_view keyFields);
TQlbResult SetMasterLink(TQlbHandle cursor, TQlbHandle masterCursor, int32_t masterRecordNo,
                         std::string_view linkText, std::string_view orderKey);
// On a relation table's cursor: adds (old <= 0), changes or deletes (new <= 0)
// the pair (id, partner).
TQlbResult ChangeRelationEntry(TQlbHandle cursor, int32_t recordId, int32_t oldPartner, int32_t newPartner);

// ----- QlbEng_statements.cpp: statements -----

// Statement entries: -104 for an invalid statement handle. The remote
// branches send the session's server the same request.

// 0, or -59 with the error's position for GetStatementInfo; an exception
// records engine error 123 with its message and gives -102.
TQlbResult ParseStatement(TQlbHandle statement, std::u16string_view sql);
// The low byte of the type is the parameter's type. 0, also for a name
// declared before (the first declaration stays).
TQlbResult DeclareParam(TQlbHandle statement, std::string_view name, int16_t type);
// 0, or -43 for an unknown name or a value the type refuses.
TQlbResult SetParam(TQlbHandle statement, std::string_view name, std::u16string_view text, int32_t length);
// Empties every parameter's value; the declarations stay. 0.
TQlbResult ClearParams(TQlbHandle statement);
// 0; -64 when the statement cannot be prepared, -102 for an exception.
TQlbResult PrepareStatement(TQlbHandle statement);
// The option byte goes only to a server. The rows affected, or -46, -47,
// -60; an exception records engine error 123 with its message and gives -102.
int32_t ExecuteStatement(TQlbHandle statement, uint8_t option);
// The row and column of the statement's last parse error. 0.
TQlbResult GetStatementInfo(TQlbHandle statement, int32_t& row, int32_t& column);
// A cursor "ResultTable" on the last SELECT's result, in the order index the
// statement reports for it: its handle, 0 when there is no result, or the
// failed open's result.
TQlbResult GetResultTable(TQlbHandle statement);
// Closes the commands, which can be prepared again. 0.
TQlbResult UnprepareStatement(TQlbHandle statement);

// ----- QlbEng_exchange.cpp: import and export -----

// The copy loops' progress callback: (done, total). An answer of 1 to a call
// made inside a loop asks the loop to stop; may be empty.
using TQlbExchangeProgress = std::function<int16_t(int32_t done, int32_t total)>;

// Import modes.
enum : uint8_t { kImportAppend = 0, kImportUpdate = 1, kImportAppendUpdate = 2, kImportCopy = 3, kImportDelete = 4 };

// Exports: entry i of the column map is the 1-based file column that cursor
// column i + 1 goes to (0 or negative, or no entry: not exported). The number
// of records exported, or -204 with the engine error and the count so far in
// the session's error state; a cancel records error 114 and gives the count.
// -101 for a handle that is not a local cursor; a remote one gets -107, except
// ExportToTable, which its server runs.
int32_t ExportToText(TQlbHandle cursor, std::string_view fileName, char quote, char separator, bool columnNames,
                     bool oem, std::span<const int16_t> columnMap, std::string_view condition,
                     const TQlbExchangeProgress& progress);
int32_t ExportToXml(TQlbHandle cursor, std::string_view fileName, std::span<const int16_t> columnMap,
                    std::string_view condition, const TQlbExchangeProgress& progress);
int32_t ExportToDBase(TQlbHandle cursor, std::string_view fileName, uint8_t oem, std::span<const int16_t> columnMap,
                      std::string_view condition, const TQlbExchangeProgress& progress);
int32_t ExportToTable(TQlbHandle cursor, std::string_view fileName, std::span<const int16_t> columnMap,
                      std::string_view condition, const TQlbExchangeProgress& progress);

// Imports into the cursor's table: entry i of the column map is the 1-based
// file column that table column i + 1 is read from (0, negative, no entry or
// beyond the file's columns: the column keeps its initial value). The number
// of records imported; -30 for a read-only table; -16 for the keyed modes (1,
// 2, 4) on a cursor not in index order, before anything is read; -205 with
// the engine error in the session's error state, its context naming the
// count so far and the column last read, whose value shows only masked.
// errorCount: the records that failed (at most one). -101 for a handle that
// is not a local cursor, -107 for a remote one.
int32_t ImportFromText(TQlbHandle cursor, std::string_view fileName, uint8_t mode, char quote, char separator,
                       bool columnNames, bool oem, std::span<const int16_t> columnMap, std::string_view condition,
                       uint8_t unused, bool takeRecordIds, const TQlbExchangeProgress& progress,
                       int32_t& errorCount);
int32_t ImportFromDBase(TQlbHandle cursor, std::string_view fileName, uint8_t mode, uint8_t oem,
                        std::span<const int16_t> columnMap, std::string_view condition, uint8_t unused,
                        bool takeRecordIds, const TQlbExchangeProgress& progress, int32_t& errorCount);
int32_t ImportFromTable(TQlbHandle cursor, std::string_view fileName, std::string_view password, int32_t number,
                        uint8_t mode, std::span<const int16_t> columnMap, std::string_view condition, uint8_t unused,
                        bool takeRecordIds, const TQlbExchangeProgress& progress, int32_t& errorCount);

}  // namespace QlbEng
}  // namespace qlb
