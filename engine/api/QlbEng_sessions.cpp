// The engine API's session, database and table entries: each serves a local
// session through TQlbLocalSession and sends a remote one's request, with its
// own arguments, through the session's TQlbRemoteSession.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "api/QlbCursor.h"
#include "api/QlbEng.h"
#include "api/QlbEngFaults.h"
#include "api/QlbRemSess.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbKeyDefs.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrMemory.h"
#include "tables/QlbAdlModel.h"
#include "tables/QlbCalc.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbFulltextIndex.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelList.h"
#include "tables/QlbRelation.h"
#include "tables/QlbTable.h"

namespace qlb::QlbEng {
namespace {

// Offsets and sizes of the session parameters record.
enum : size_t {
  // The numbers are byte positions in a packed record, so moving one changes the layout seen by
  // the API's callers and by the server. The directory field ends at 257 + 128 = 385 and the
  // session id starts at 388, which leaves three bytes that no field owns; WriteSessionParams
  // keeps them zero.
  kParamsModeText = 0,
  kParamsModeTextSize = 257,
  kParamsPrivateDirectory = 257,
  kParamsPrivateDirectorySize = 128,
  kParamsSessionId = 388,
  kParamsConnectionName = 392,
  kParamsConnectionNameSize = 41,
  kParamsSecondText = 433,
  kParamsSecondTextSize = 257,
};
// The last text ends at 433 + 257 = 690 and two more bytes close the record, so its full size is
// 692. The assertion stops the build if a field is resized without the record size following.
static_assert(kParamsSecondText + kParamsSecondTextSize + 2 == kSessionParamsSize);
static_assert(kParamsConnectionName + kParamsConnectionNameSize == kParamsSecondText);

// Offsets and sizes of the check and foreign key records.
enum : size_t {
  // The name starts at byte 2 and ends at 43, so byte 43 is a filler that puts the wide condition
  // text on the even offset 44. The condition is counted in UTF-16 units, and 256 of them take 512
  // bytes, up to 556.
  kCheckName = 2,
  kCheckNameSize = 41,
  kCheckCondition = 44,
  kCheckConditionUnits = 256,
  kKeyName = 0,
  kKeyNameSize = 41,
  kKeyParentTable = 41,
  kKeyParentTableSize = 45,
  kKeyParentColumns = 86,
  kKeyColumnsSize = 256,
  kKeyChildColumns = 342,
  // The update action is stored twice, at 598 and at 600. WriteForeignKeyRecord fills both words
  // from the same value and ReadForeignKeyRecord takes the one at 600, so a change to how the
  // action is stored must keep the two in step.
  kKeyUpdateCopy = 598,
  kKeyUpdate = 600,
  kKeyDelete = 602,
};
static_assert(kCheckCondition + 2 * kCheckConditionUnits == kCheckRecordSize);
static_assert(kKeyChildColumns + kKeyColumnsSize == kKeyUpdateCopy && kKeyDelete + 2 == kForeignKeyRecordSize);
static_assert(kKeyParentTable + kKeyParentTableSize == kKeyParentColumns);

// Offsets and sizes of the table information and candidate key records.
enum : size_t {
  // The encryption kind is a single byte at 262 and the capacity starts at 264, so byte 263
  // belongs to no field. The language driver has four bytes, which hold three characters and the
  // closing zero.
  kInfoName = 0,
  kInfoNameSize = 256,
  kInfoLevel = 256,
  kInfoDriver = 258,
  kInfoDriverSize = 4,
  kInfoEncryption = 262,
  kInfoCapacity = 264,
  // Despite its prefix this offset belongs to the candidate key record and not to the foreign key
  // record above: byte 0 tells whether the key is primary, the name follows at 1, and the field
  // list runs from 42 to 298.
  kKeyPrimary = 0,
  kCandidateName = 1,
  kCandidateNameSize = 41,
  kCandidateFields = 42,
  kCandidateFieldsSize = 256,
};
static_assert(kInfoCapacity + 4 == kTableInfoSize && kInfoDriver + kInfoDriverSize == kInfoEncryption);
static_assert(kCandidateFields + kCandidateFieldsSize == kCandidateKeyRecordSize);

// Offsets and sizes of the full-text index record.
enum : size_t {
  kFulltextName = 0,
  kFulltextNameSize = 41,
  kFulltextFields = 41,
  kFulltextFieldsSize = 256,
  // This is a limit on the characters written, not a size: the field takes 256 bytes, yet
  // WriteFulltextRecord puts at most 40 characters of the column list into it. ReadFulltextRecord
  // still reads the field to its full width.
  kFulltextFieldsFilled = 40,
  kFulltextDictionary = 297,
  kFulltextDictionarySize = 41,
};
static_assert(kFulltextDictionary + kFulltextDictionarySize == kFulltextRecordSize);
static_assert(kFulltextFields + kFulltextFieldsSize == kFulltextDictionary);

// Offsets and sizes of the column description record.
enum : size_t {
  kColumnNumber = 0,
  kColumnName = 2,
  kColumnNameSize = 41,
  kColumnFlags = 43,
  kColumnCalculation = 44,
  kColumnTextSize = 256,
  kColumnExtra = 300,
  // The type is a word at 556 and the length a four-byte integer at 560, so bytes 558 and 559 lie
  // between them unused. WriteColumnInfo clears the whole record first, which keeps them zero.
  kColumnType = 556,
  kColumnLength = 560,
  kColumnOffset = 564,
  kColumnSize = 566,
};
static_assert(kColumnName + kColumnNameSize == kColumnFlags && kColumnCalculation + kColumnTextSize == kColumnExtra);
static_assert(kColumnExtra + kColumnTextSize == kColumnType && kColumnSize + 2 == kColumnInfoSize);

// The command codes of the remote requests these entries send.
enum : uint16_t {
  // These values go out as the command of each request, so both ends must agree on them. They are
  // not listed in numeric order; look through the whole list before adding a code, because the
  // compiler accepts two names with the same value.
  kCommandConnect = 1,
  kCommandOpenDatabase = 5,
  kCommandCloseDatabase = 6,
  kCommandFreeSession = 7,
  kCommandIsSingleFile = 8,
  kCommandOpenTable = 0xf,
  kCommandSetDatabaseSizes = 0x11,
  kCommandCloseUnusedTables = 0x18,
  kCommandDeleteTable = 0x19,
  kCommandTableExists = 0x1a,
  kCommandGetDatabaseInfo = 0x1e,
  kCommandGetCheckCount = 0x27,
  kCommandGetCheckDesc = 0x28,
  kCommandGetTableName = 0x2b,
  kCommandGetIndexNames = 0x2c,
  kCommandGetIndexInfo = 0x2d,
  kCommandGetForeignKeyCount = 0x33,
  kCommandGetForeignKeyDesc = 0x34,
  kCommandGetTableRecordCount = 0x3b,
  kCommandGetTableInfo = 0x31,
  kCommandGetMasterLink = 0x23,
  kCommandGetLinkKind = 0x35,
  kCommandGetFulltextIndexCount = 0x29,
  kCommandGetFulltextIndexDesc = 0x2a,
  kCommandCreateFulltextIndex = 0x39,
  kCommandCreateIndex = 0x2e,
  kCommandGetRelationFileName = 0xfb,
  kCommandGetRelationColumnNames = 0x3c,
  kCommandCreateTable = 0x125,
  kCommandGetSessionParams = 0xc8,
  kCommandSetSessionParams = 0xc9,
  kCommandCloseTable = 0xdc,
  kCommandGetRelationHandle = 0x11f,
  kCommandSetSessionOptions = 0x122,
};

constexpr std::string_view kDefaultModeText = "AUTO";
constexpr std::string_view kDefaultConnectionName = "Undefined";
constexpr uint16_t kRelationTablesDropAll = 1;
constexpr uint16_t kCreatedTableOpenMode = 0xFBFF;

// A text into its fixed field: cut to the field less its zero, the rest of
// the field zero.
void PutFieldText(std::span<uint8_t> record, size_t offset, size_t size, std::string_view text) {
  // The clear has to come before the text, or it would wipe it. It also removes the tail of a
  // longer text left by an earlier use of the record. A 41-byte name field passes 40 as its limit,
  // so the last byte stays zero; a size of at least 1 is assumed.
  std::memset(record.data() + offset, 0, size);
  TvrMemory::PutPChar(record.data(), offset, static_cast<int>(size - 1), std::string(text));
}

// A text from its fixed field: up to its zero, never past the field.
std::string GetFieldText(std::span<const uint8_t> record, size_t offset, size_t size) {
  // The pointer is moved to the field's start, so the size passed on is the field's own and the
  // start index is 0. A field that is full and has no zero gives all of its bytes.
  return TvrMemory::GetPChar(record.data() + offset, size, 0);
}

// A wide text into its fixed field of `units` UTF-16 units, cut to leave
// its zero.
void PutWideFieldText(std::span<uint8_t> record, size_t offset, size_t units, std::u16string_view text) {
  // With 256 units a text of 300 keeps its first 255, and the last unit stays zero from the clear.
  // The cut relies on `units` being at least 1, since units - 1 is unsigned and would wrap at 0.
  std::memset(record.data() + offset, 0, 2 * units);
  const size_t length = std::min(text.size(), units - 1);
  for (size_t i = 0; i < length; ++i) TvrMemory::PutWord(record.data(), offset + 2 * i, text[i]);
}

// Reads unit by unit until a zero or the end of the field, so a field filled to its last unit
// gives all `units` of them. The offset is in bytes and so moves by two for each unit.
std::u16string GetWideFieldText(std::span<const uint8_t> record, size_t offset, size_t units) {
  std::u16string text;
  for (size_t i = 0; i < units; ++i) {
    const char16_t unit = TvrMemory::GetWord(record.data(), record.size(), offset + 2 * i);
    if (unit == 0) break;
    text += unit;
  }
  return text;
}

// A text of a fixed char array, up to its zero, never past the array.
template <size_t Size>
std::string_view ArrayText(const char (&text)[Size]) {
  // When the array holds no zero, find answers its end and the view covers the whole array. The
  // result points into the array, so it must not outlive it.
  return {text, static_cast<size_t>(std::find(text, text + Size, '\0') - text)};
}

// The counterpart of ArrayText, used when a record is read back into a column description. The
// array's size comes from its type, so the span handed on cannot disagree with the member's real
// length.
template <size_t Size>
void SetArrayText(char (&text)[Size], std::string_view value) {
  CopyToBuffer(value, std::span<char>(text, Size));
}

// The remote session of a session or relation whose kind test said remote.
TQlbRemoteSession& RemoteOf(int32_t session) { return *FindRemoteSession(session); }

// A fixed record from a reply block: the bytes the server sent, the rest
// zero, through the record's codec into the caller's record. A failed call
// or an empty block leaves the caller's record as it was.
template <size_t Size, typename TRecord>
TQlbResult ReceiveRecord(TQlbRemoteSession& remote, uint16_t command, std::initializer_list<TQlbWireArg> args,
                         std::span<uint8_t, Size> record, TRecord (*read)(std::span<const uint8_t, Size>),
                         void (*write)(const TRecord&, std::span<uint8_t, Size>)) {
  // Starting from zeros is what makes a short reply well defined: fields the server did not send
  // are read as empty texts and zero numbers, not as leftover memory.
  std::array<uint8_t, Size> received{};
  int32_t count = 0;
  const auto result = static_cast<TQlbResult>(remote.Call(command, args, {TQlbBlockOut{received, &count}}));
  // The byte count decides the copy, not the result code. Passing the bytes through read and
  // write, instead of copying them, rebuilds the record field by field: bytes behind a text's zero
  // become zero, and bytes that no field owns are not taken over from the server.
  if (count > 0) write(read(received), record);
  return result;
}

// Runs the local operation on the relation of a valid local handle and the
// remote one on the session of a remote handle; anything else gives the
// invalid result.
template <typename TRemote, typename TOperation>
int32_t WithRelation(TQlbHandle relation, TRemote remote, TQlbResult invalid, TOperation operation) {
  // Kind 1 is a local relation and kind 2 one on a server, as the two branches show. Both
  // operations may answer in a type of their own; each answer is widened to int32_t, so a record
  // count passes through here whole while most callers narrow it to TQlbResult again.
  switch (RelationKind(relation)) {
    case 1: {
      // The handle carries both the session number and the slot inside that session. The session
      // is used at once because the kind test has already found it, while the slot's relation is
      // still tested for null before the operation gets a reference to it.
      TQlbRelation* local = FindLocalSession(TQlbEngine::Default(), SessionOfHandle(relation))
                                ->Relation(SlotOfHandle(relation));
      return local != nullptr ? static_cast<int32_t>(operation(*local)) : invalid;
    }
    case 2:
      return static_cast<int32_t>(remote(RemoteOf(SessionOfHandle(relation))));
    default: {
      // A slot whose relation was left closed by a failed change has its own refusal, which wins
      // over the caller's general invalid result. Any answer of zero or more from this test means
      // that no such case applies.
      const TQlbResult refused = RefuseClosedRelation(relation);
      return refused < 0 ? refused : invalid;
    }
  }
}

// The remote request of the table entries that send the relation alone.
auto RelationOnly(TQlbHandle relation, uint16_t command) {
  // The handle and the command are captured by value because the returned lambda is run after this
  // function has ended. The braces around the handle let it become the integer argument while
  // rejecting a conversion that could lose part of it.
  return [relation, command](TQlbRemoteSession& session) { return session.Call(command, {int32_t{relation}}); };
}

// The length test must come first, as stepping back from the end of a shorter name would land
// before its start. The compare ignores case, and the cast to unsigned char is needed because
// tolower is not defined for negative character values.
bool EndsWithRelationExtension(std::string_view name) {
  constexpr std::string_view extension = TQlbLocalSession::kRelationTableExtension;
  if (name.size() < extension.size()) return false;
  return std::equal(extension.begin(), extension.end(), name.end() - static_cast<ptrdiff_t>(extension.size()),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                std::tolower(static_cast<unsigned char>(b)); });
}

// Both slash kinds count as separators, so "data/x.tbl" and "data\x.tbl" each give "x.tbl". A name
// without a separator comes back whole, and a path that ends in one gives an empty text. The
// result is a view into the argument.
std::string_view FilePart(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The name of the first Relation column of the slot's relation whose
// relation table file is the one named; empty when none.
std::string FindRelationColumnByFile(TQlbLocalSession& session, int32_t slot, std::string_view relationFile) {
  // Columns are numbered from 1. Callers get the same empty text for a slot without a relation and
  // for a relation in which no column matches, so they cannot tell the two apart.
  TQlbRelation* relation = session.Relation(slot);
  if (relation == nullptr) return {};
  for (int32_t n = 1; n <= relation->GetColumnCount(); ++n) {
    if (relation->GetColumnType(n) != kColumnRelation) continue;
    std::string column;
    std::string file;
    relation->GetColumnName(n, column);
    // A column whose file name cannot be made is passed over, so one bad column does not hide a
    // match further on. The compare then uses the bare file names, which makes the folders
    // irrelevant, and leaves the rules for equal names to the session.
    if (relation->MakeRelationFileName(column, file) < 0) continue;
    if (session.SameTableName(FilePart(file), FilePart(relationFile))) return column;
  }
  return {};
}

TQlbResult LocalMasterLink(TQlbLocalSession& session, int32_t slot, std::span<char> masterBuffer,
                           std::span<char> detailBuffer) {
  TQlbAdlModel& model = session.LinkModel();
  const int32_t masterSlot = model.MasterSlot(slot);
  // Slot 0 stands for no master. The function then answers 0 and returns before either buffer is
  // touched, so the caller must look at the result before reading the texts.
  TQlbRelation* master = masterSlot != 0 ? session.Relation(masterSlot) : nullptr;
  if (master == nullptr) return 0;
  std::string masterName;
  master->GetName(masterName);
  std::string masterText;
  std::string detailText;
  int32_t resultSlot = masterSlot;
  // A master that is an ordinary table, or a relation table that is itself the root of the model,
  // is reported directly with the link texts of both sides. Otherwise the relation table is only a
  // step on the way, and the other branch reports what lies above it.
  if (!EndsWithRelationExtension(masterName) || masterSlot == model.RootSlot()) {
    model.DetailLinkText(slot, masterSlot, detailText);
    model.MasterLinkText(slot, masterSlot, masterText);
  } else {
    // The link runs through the relation table: name the table above it.
    resultSlot = model.MasterSlot(masterSlot);
    // The column count is tested first so that column 1 is not asked for in a relation without
    // columns. The cast gives null for a definition of another type, and the link is then treated
    // as coming from the table above.
    const TQlbAdlColumnDef* first = master->GetColumnCount() >= 1
                                        ? dynamic_cast<const TQlbAdlColumnDef*>(&master->GetColumnDef(1))
                                        : nullptr;
    // The relation table's first column tells which side owns the Relation column. If it refers to
    // this slot, the column is looked up in this table and becomes the detail text; if not, it is
    // looked up in the table above and becomes the master text. The other text stays empty.
    if (first != nullptr && first->FirstSlot == slot) {
      detailText = FindRelationColumnByFile(session, slot, masterName);
    } else {
      masterText = FindRelationColumnByFile(session, resultSlot, masterName);
    }
  }
  // A buffer keeps its text and the closing zero.
  if (masterText.size() >= std::max<size_t>(masterBuffer.size(), 1) ||
      detailText.size() >= std::max<size_t>(detailBuffer.size(), 1)) {
    // Both lengths are tested before either copy, so a refusal leaves both buffers as they were. A
    // buffer of 10 takes a text of up to 9. An empty buffer counts as 1 in the test, so it is
    // accepted for an empty text and refused for any other.
    return kApiTextTooLong;
  }
  CopyToBuffer(masterText, masterBuffer);
  CopyToBuffer(detailText, detailBuffer);
  // A relation table with nothing above it leaves resultSlot at 0. The answer is then 0, no
  // master, but by this point the texts have already been copied.
  return resultSlot > 0 ? MakeRelationHandle(session.SessionNumber(), resultSlot) : 0;
}

// The descriptions go as the blocks the server takes, each through its
// codec; candidate keys and a password have no field in the request.
TQlbResult CreateRemoteTable(TQlbRemoteSession& remote, std::span<const uint8_t, kTableInfoSize> info,
                             std::u16string_view password, std::span<const TQlbColumnInfo> columns,
                             int32_t keyCount, std::span<const uint8_t> checks,
                             std::span<const uint8_t> foreignKeys) {
  // Refusing before anything is built means that the server sees no request at all in this case.
  // The caller is told openly instead of getting a table without its password or keys.
  if (keyCount > 0 || !password.empty()) return kApiNotSupported;
  std::array<uint8_t, kTableInfoSize> table{};
  // Reading and writing the record again sends known fields only: whatever the caller had in the
  // filler byte or behind a text's zero goes out as zero.
  WriteTableInfo(ReadTableInfo(info), table);
  // Each vector gets its full size at once and is not resized later, which matters because the
  // block lists below point into it. The elements start as zeros, so bytes that a record writer
  // leaves alone, such as the first two of a check, are zero on the wire.
  std::vector<std::array<uint8_t, kColumnInfoSize>> columnRecords(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) WriteColumnInfo(columns[i], columnRecords[i]);
  // The number of records follows from the byte length, so the caller must hand over exactly the
  // bytes it means: 1112 bytes of checks make 1112 / 556 = 2 records. CreateTable trims its spans
  // for this reason.
  std::vector<std::array<uint8_t, kCheckRecordSize>> checkRecords(checks.size() / kCheckRecordSize);
  for (size_t i = 0; i < checkRecords.size(); ++i) {
    WriteCheckRecord(ReadCheckRecord(checks.subspan(i * kCheckRecordSize).first<kCheckRecordSize>()),
                     checkRecords[i]);
  }
  std::vector<std::array<uint8_t, kForeignKeyRecordSize>> keyRecords(foreignKeys.size() / kForeignKeyRecordSize);
  for (size_t i = 0; i < keyRecords.size(); ++i) {
    WriteForeignKeyRecord(
        ReadForeignKeyRecord(foreignKeys.subspan(i * kForeignKeyRecordSize).first<kForeignKeyRecordSize>()),
        keyRecords[i]);
  }
  // Builds a list of views, not copies. The record vectors must therefore live, unmoved, until the
  // CreateTable call below has returned.
  auto blocks = [](const auto& records) {
    return std::vector<std::span<const uint8_t>>(records.begin(), records.end());
  };
  const auto columnBlocks = blocks(columnRecords);
  const auto checkBlocks = blocks(checkRecords);
  const auto keyBlocks = blocks(keyRecords);
  return static_cast<TQlbResult>(remote.CreateTable(table, columnBlocks, checkBlocks, keyBlocks, 0, {}));
}

// The local session of a connected local session number, else none.
TQlbLocalSession* ConnectedLocal(TQlbHandle session) {
  // Being registered is not enough: CreateSession leaves a session in the list even when its
  // connect failed. Entries that need a working session use this test and turn a null into
  // kApiInvalidSession.
  TQlbLocalSession* local = FindLocalSession(TQlbEngine::Default(), session);
  return local != nullptr && local->IsConnected() ? local : nullptr;
}

// Frees every statement of the session, then closes every cursor on its
// relations, as closing its database and freeing it both must.
void ReleaseStatementsAndCursors(int32_t session) {
  // Statement handles are shared by all sessions, so the whole table is walked from 1 and each
  // live entry is matched by its session. Free entries are skipped first, so the owner is asked of
  // live handles alone.
  for (int32_t handle = 1; handle <= kMaxStatements; ++handle) {
    if (IsLocalStatement(static_cast<TQlbHandle>(handle)) &&
        SessionOfStatement(static_cast<TQlbHandle>(handle)) == session) {
      FreeStatement(static_cast<TQlbHandle>(handle));
    }
  }
  // This is a separate pass that looks at the cursor table afresh. If freeing a statement has
  // already closed a cursor, that handle no longer counts as live here and is not closed twice.
  for (int32_t handle = 1; handle <= kCursorTableSize; ++handle) {
    if (IsLocalCursor(static_cast<TQlbHandle>(handle)) && SessionOfCursor(static_cast<TQlbHandle>(handle)) == session) {
      CloseCursor(static_cast<TQlbHandle>(handle));
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

void WriteSessionParams(const TQlbSessionParams& params, std::span<uint8_t, kSessionParamsSize> record) {
  // The full clear is needed besides the one made for each text, because it also zeroes bytes 385
  // to 387 and the last two bytes of the record, which no field writes.
  std::memset(record.data(), 0, record.size());
  PutFieldText(record, kParamsModeText, kParamsModeTextSize, params.ModeText);
  PutFieldText(record, kParamsPrivateDirectory, kParamsPrivateDirectorySize, params.PrivateDirectory);
  TvrMemory::PutInteger(record.data(), kParamsSessionId, params.SessionId);
  PutFieldText(record, kParamsConnectionName, kParamsConnectionNameSize, params.ConnectionName);
  PutFieldText(record, kParamsSecondText, kParamsSecondTextSize, params.SecondText);
}

// Takes the same fields back from the same offsets, so a record made by WriteSessionParams gives
// the same values again, apart from texts that were cut to fit. The filler bytes are not looked
// at.
TQlbSessionParams ReadSessionParams(std::span<const uint8_t, kSessionParamsSize> record) {
  TQlbSessionParams params;
  params.ModeText = GetFieldText(record, kParamsModeText, kParamsModeTextSize);
  params.PrivateDirectory = GetFieldText(record, kParamsPrivateDirectory, kParamsPrivateDirectorySize);
  params.SessionId = TvrMemory::GetInteger(record.data(), record.size(), kParamsSessionId);
  params.ConnectionName = GetFieldText(record, kParamsConnectionName, kParamsConnectionNameSize);
  params.SecondText = GetFieldText(record, kParamsSecondText, kParamsSecondTextSize);
  return params;
}

void WriteCheckRecord(const TQlbCheckRecord& check, std::span<uint8_t, kCheckRecordSize> record) {
  PutFieldText(record, kCheckName, kCheckNameSize, check.Name);
  // The count works out as 44 - 2 - 41 = 1, the filler byte in front of the condition. There is no
  // clear of the whole record here: bytes 0 and 1 keep what the caller's record held.
  std::memset(record.data() + kCheckName + kCheckNameSize, 0, kCheckCondition - kCheckName - kCheckNameSize);
  PutWideFieldText(record, kCheckCondition, kCheckConditionUnits, check.ConditionText);
}

// The initialisers follow the member order of TQlbCheckRecord, name and then condition, so
// reordering that type would need a change here too.
TQlbCheckRecord ReadCheckRecord(std::span<const uint8_t, kCheckRecordSize> record) {
  return {GetFieldText(record, kCheckName, kCheckNameSize),
          GetWideFieldText(record, kCheckCondition, kCheckConditionUnits)};
}

void WriteForeignKeyRecord(const TQlbForeignKeyRecord& key, std::span<uint8_t, kForeignKeyRecordSize> record) {
  // The fields of this record follow each other without a gap from 0 to 604, and each is written
  // in full, so no clear of the whole record is needed.
  PutFieldText(record, kKeyName, kKeyNameSize, key.Name);
  PutFieldText(record, kKeyParentTable, kKeyParentTableSize, key.ParentTable);
  PutFieldText(record, kKeyParentColumns, kKeyColumnsSize, key.ParentColumns);
  PutFieldText(record, kKeyChildColumns, kKeyColumnsSize, key.ChildColumns);
  TvrMemory::PutWord(record.data(), kKeyUpdateCopy, key.UpdateAction);
  TvrMemory::PutWord(record.data(), kKeyUpdate, key.UpdateAction);
  TvrMemory::PutWord(record.data(), kKeyDelete, key.DeleteAction);
}

TQlbForeignKeyRecord ReadForeignKeyRecord(std::span<const uint8_t, kForeignKeyRecordSize> record) {
  TQlbForeignKeyRecord key;
  key.Name = GetFieldText(record, kKeyName, kKeyNameSize);
  key.ParentTable = GetFieldText(record, kKeyParentTable, kKeyParentTableSize);
  key.ParentColumns = GetFieldText(record, kKeyParentColumns, kKeyColumnsSize);
  key.ChildColumns = GetFieldText(record, kKeyChildColumns, kKeyColumnsSize);
  // The value comes from the word at 600, not from its copy at 598. If a record ever carried two
  // different values, the copy would be ignored, and writing the record again would replace it.
  key.UpdateAction = TvrMemory::GetWord(record.data(), record.size(), kKeyUpdate);
  key.DeleteAction = TvrMemory::GetWord(record.data(), record.size(), kKeyDelete);
  return key;
}

void WriteTableInfo(const TQlbTableInfo& info, std::span<uint8_t, kTableInfoSize> record) {
  std::memset(record.data(), 0, record.size());
  PutFieldText(record, kInfoName, kInfoNameSize, info.Name);
  // The level is signed in the structure and stored as an unsigned word. ReadTableInfo casts it
  // back to int16_t, so a negative level survives the round trip.
  TvrMemory::PutWord(record.data(), kInfoLevel, static_cast<uint16_t>(info.Level));
  PutFieldText(record, kInfoDriver, kInfoDriverSize, info.LanguageDriver);
  TvrMemory::PutByte(record.data(), kInfoEncryption, info.EncryptionKind);
  TvrMemory::PutInteger(record.data(), kInfoCapacity, info.Capacity);
}

TQlbTableInfo ReadTableInfo(std::span<const uint8_t, kTableInfoSize> record) {
  TQlbTableInfo info;
  info.Name = GetFieldText(record, kInfoName, kInfoNameSize);
  info.Level = static_cast<int16_t>(TvrMemory::GetWord(record.data(), record.size(), kInfoLevel));
  info.LanguageDriver = GetFieldText(record, kInfoDriver, kInfoDriverSize);
  info.EncryptionKind = TvrMemory::GetByte(record.data(), record.size(), kInfoEncryption);
  info.Capacity = TvrMemory::GetInteger(record.data(), record.size(), kInfoCapacity);
  return info;
}

void WriteFulltextRecord(const TQlbFulltextRecord& index, std::span<uint8_t, kFulltextRecordSize> record) {
  PutFieldText(record, kFulltextName, kFulltextNameSize, index.Name);
  // A column list of 60 characters is stored as its first 40, even if that ends inside a name. The
  // cut also applies to a list received from a server, because ReceiveRecord writes the caller's
  // record through this function.
  PutFieldText(record, kFulltextFields, kFulltextFieldsSize,
               std::string_view(index.Fields).substr(0, kFulltextFieldsFilled));
  PutFieldText(record, kFulltextDictionary, kFulltextDictionarySize, index.Dictionary);
}

TQlbFulltextRecord ReadFulltextRecord(std::span<const uint8_t, kFulltextRecordSize> record) {
  return {GetFieldText(record, kFulltextName, kFulltextNameSize),
          GetFieldText(record, kFulltextFields, kFulltextFieldsSize),
          GetFieldText(record, kFulltextDictionary, kFulltextDictionarySize)};
}

void WriteColumnInfo(const TQlbColumnInfo& info, std::span<uint8_t, kColumnInfoSize> record) {
  std::memset(record.data(), 0, record.size());
  TvrMemory::PutWord(record.data(), kColumnNumber, info.ColumnNumber);
  // The structure keeps its texts in fixed char arrays, so ArrayText finds where each one ends
  // before it is copied. Handing over the array itself as a C string would rely on a closing zero
  // being there.
  PutFieldText(record, kColumnName, kColumnNameSize, ArrayText(info.Name));
  TvrMemory::PutByte(record.data(), kColumnFlags, info.Flags);
  PutFieldText(record, kColumnCalculation, kColumnTextSize, ArrayText(info.CalculationText));
  PutFieldText(record, kColumnExtra, kColumnTextSize, ArrayText(info.ExtraText));
  TvrMemory::PutWord(record.data(), kColumnType, info.Type);
  TvrMemory::PutInteger(record.data(), kColumnLength, info.Length);
  TvrMemory::PutWord(record.data(), kColumnOffset, info.RecordOffset);
  TvrMemory::PutWord(record.data(), kColumnSize, info.Size);
}

TQlbColumnInfo ReadColumnInfo(std::span<const uint8_t, kColumnInfoSize> record) {
  TQlbColumnInfo info;
  info.ColumnNumber = TvrMemory::GetWord(record.data(), record.size(), kColumnNumber);
  // The text passes through a temporary string that lives until the end of this statement, which
  // is long enough because SetArrayText copies it into the array.
  SetArrayText(info.Name, GetFieldText(record, kColumnName, kColumnNameSize));
  info.Flags = TvrMemory::GetByte(record.data(), record.size(), kColumnFlags);
  SetArrayText(info.CalculationText, GetFieldText(record, kColumnCalculation, kColumnTextSize));
  SetArrayText(info.ExtraText, GetFieldText(record, kColumnExtra, kColumnTextSize));
  info.Type = TvrMemory::GetWord(record.data(), record.size(), kColumnType);
  info.Length = TvrMemory::GetInteger(record.data(), record.size(), kColumnLength);
  info.RecordOffset = TvrMemory::GetWord(record.data(), record.size(), kColumnOffset);
  info.Size = TvrMemory::GetWord(record.data(), record.size(), kColumnSize);
  return info;
}

// ---------------------------------------------------------------------------
// Sessions

TQlbResult CreateSession(std::string_view location) try {
  // The ";" alone decides the kind of session: a location such as "server;sales" opens a remote
  // one. For a local session the location is not used here; the path reaches it later through
  // OpenDatabase.
  if (location.find(';') != std::string_view::npos) return static_cast<TQlbResult>(OpenRemoteSession(location));
  std::unique_ptr<TQlbSession> session = std::make_unique<TQlbLocalSession>(TQlbEngine::Default());
  // The number given by the list becomes the session handle, and the session is looked up by it
  // again for the connect, which is told its own number. A number of zero or less means that the
  // list did not take the session.
  const int32_t number = SessionList().Add(session);
  if (number <= 0) return kApiCouldNotCreateSession;
  // A session whose connect failed stays registered: the caller frees it.
  const int16_t connected =
      FindLocalSession(TQlbEngine::Default(), number)->Connect(static_cast<uint16_t>(number));
  if (connected < 0) return connected;
  return static_cast<TQlbResult>(number);
} catch (...) {
  // The function-level catch turns any exception into a result code, so none crosses the API. It
  // passes 0 because no handle has been given out yet; the other session entries pass the caller's
  // handle.
  return CaughtExceptionResult(0);
}

TQlbResult FreeSession(TQlbHandle session) try {
  switch (SessionKind(session)) {
    case 1:
      // Statements and cursors work on the session's relations and are found through the session's
      // number, so they have to go before the session is removed and its number no longer names
      // it.
      ReleaseStatementsAndCursors(session);
      SessionList().Remove(session);
      return 0;
    case 2: {
      // The shared pointer keeps the session object alive through its own removal from the list.
      // The server is told first, while the connection still stands, and its answer is kept so
      // that it can be returned after the disconnect.
      const std::shared_ptr<TQlbRemoteSession> remote = FindRemoteSession(session);
      const auto answer = static_cast<TQlbResult>(remote->Call(kCommandFreeSession));
      remote->Disconnect();
      SessionList().Remove(session);
      return answer;
    }
    default:
      return kApiInvalidSession;
  }
} catch (...) {
  return CaughtExceptionResult(session);
}

TQlbResult GetSessionParams(TQlbHandle session, std::span<uint8_t, kSessionParamsSize> record) try {
  switch (SessionKind(session)) {
    case 1: {
      // A local session answers with fixed defaults and an id drawn anew on each call, not with
      // what SetSessionParams stored. The directory and the second text are not set here, so they
      // go into the record as the structure starts them.
      TQlbSessionParams params;
      params.ModeText = kDefaultModeText;
      params.SessionId = DrawSessionId();
      params.ConnectionName = kDefaultConnectionName;
      WriteSessionParams(params, record);
      return 0;
    }
    case 2:
      return ReceiveRecord(RemoteOf(session), kCommandGetSessionParams, {}, record, &ReadSessionParams,
                           &WriteSessionParams);
    default:
      return kApiInvalidSession;
  }
} catch (...) {
  return CaughtExceptionResult(session);
}

TQlbResult SetSessionParams(TQlbHandle session, std::span<const uint8_t, kSessionParamsSize> record) try {
  switch (SessionKind(session)) {
    case 1: {
      TQlbServices* services = FindLocalSession(TQlbEngine::Default(), session)->Services();
      // Sessions are accepted here without being connected, so the services object may not exist
      // yet, and this is reported as an invalid session before any value is applied.
      if (services == nullptr) return kApiInvalidSession;
      const TQlbSessionParams params = ReadSessionParams(record);
      services->SetSessionId(params.SessionId);
      services->SetSessionName(params.ConnectionName);
      services->SetSecondText(params.SecondText);
      services->SetModeText(params.ModeText);
      services->SetLogDirectory(params.PrivateDirectory);
      // The log directory is set even when it is empty, but only a named folder is created, with
      // its missing parents. The error_code overload reports a failure through its argument
      // instead of throwing, so the call still answers 0.
      if (!params.PrivateDirectory.empty()) {
        std::error_code ignored;  // a folder that cannot be made leaves the log where it can be
        std::filesystem::create_directories(params.PrivateDirectory, ignored);
      }
      return 0;
    }
    case 2: {
      std::array<uint8_t, kSessionParamsSize> sent{};
      // The record is rebuilt from its fields before it is sent, so the server gets zeros where
      // the caller's record has filler bytes or old text behind a closing zero.
      WriteSessionParams(ReadSessionParams(record), sent);
      return static_cast<TQlbResult>(
          RemoteOf(session).Call(kCommandSetSessionParams, {std::span<const uint8_t>(sent)}));
    }
    default:
      return kApiInvalidSession;
  }
} catch (...) {
  return CaughtExceptionResult(session);
}

TQlbResult SetPasswordCallback(TQlbHandle session, TQlbLocalSession::TPasswordCallback callback) try {
  switch (SessionKind(session)) {
    case 1:
      FindLocalSession(TQlbEngine::Default(), session)->SetPasswordCallback(std::move(callback));
      return 0;
    case 2:
      // A callback is a function in this process and is not sent to the server. The call still
      // succeeds, so callers can set one without first asking what kind of session they have.
      return 0;
    default:
      return kApiInvalidSession;
  }
} catch (...) {
  return CaughtExceptionResult(session);
}

TQlbResult SetLogLevel(TQlbHandle session, int16_t level) try {
  switch (SessionKind(session)) {
    case 1:
      // A session without services accepts the level and answers 0 without storing it, unlike
      // SetSessionOptions, which reports an invalid session in the same state. For a remote
      // session the level is likewise accepted and not sent.
      if (TQlbServices* services = FindLocalSession(TQlbEngine::Default(), session)->Services();
          services != nullptr) {
        services->SetLogLevel(level);
      }
      return 0;
    case 2:
      return 0;
    default:
      return kApiInvalidSession;
  }
} catch (...) {
  return CaughtExceptionResult(session);
}

TQlbResult SetSessionOptions(TQlbHandle session, uint8_t caseSensitiveNames, uint8_t caretSwap) try {
  switch (SessionKind(session)) {
    case 1: {
      TQlbServices* services = FindLocalSession(TQlbEngine::Default(), session)->Services();
      if (services == nullptr) return kApiInvalidSession;
      // Locally any value other than 0 switches the option on. A remote session sends the bytes
      // with their exact value, so the server sees a 2 as 2 and not as 1.
      services->SetCaseSensitiveNames(caseSensitiveNames != 0);
      services->SetCaretSwap(caretSwap != 0);
      return 0;
    }
    case 2:
      return static_cast<TQlbResult>(
          RemoteOf(session).Call(kCommandSetSessionOptions, {int32_t{caseSensitiveNames}, int32_t{caretSwap}}));
    default:
      return kApiInvalidSession;
  }
} catch (...) {
  return CaughtExceptionResult(session);
}

TQlbResult CloseUnusedTables(TQlbHandle session) try {
  switch (SessionKind(session)) {
    case 1: {
      TQlbLocalSession* local = ConnectedLocal(session);
      if (local == nullptr) return kApiInvalidSession;
      local->CloseUnusedRelations(false);
      return 0;
    }
    case 2:
      return static_cast<TQlbResult>(RemoteOf(session).Call(kCommandCloseUnusedTables));
    default:
      return kApiInvalidSession;
  }
} catch (...) {
  return CaughtExceptionResult(session);
}

// ---------------------------------------------------------------------------
// Databases

TQlbResult OpenDatabase(TQlbHandle session, std::string_view location, std::u16string_view user,
                        std::u16string_view password, uint16_t openFlags) try {
  switch (SessionKind(session)) {
    case 1: {
      TQlbLocalSession& local = *FindLocalSession(TQlbEngine::Default(), session);
      // The engine's OpenDatabase takes no arguments, so path, password and options must be in
      // place before it is called. The options are masked to the four flags named here and other
      // bits are dropped, while a remote session sends the flags unmasked. The user name is used
      // by the remote request alone.
      local.SetDatabasePath(location);
      local.Password = password;
      local.SetOpenOptions(openFlags & (kOpenReadOnly | kOpenExclusive | kOpenFlush | kOpenFourthOption));
      const TQlbResult result = local.OpenDatabase();
      // The engine reports an error as a negated message number. Any other result counts as
      // success and is returned as 0, so the caller does not see the engine's positive values.
      if (result >= 0) return 0;
      // A file held by another session or process is one the open is denied
      // (the engine's own error says it is in use).
      if (result == -kMsgFileNotFoundOrDenied || result == -kMsgInvalidCredentials || result == -kMsgTableInUse) {
        return kApiDatabaseNotFound;
      }
      return kApiCouldNotCreateSession;
    }
    case 2: {
      // The server takes the path after the location's first ";".
      const size_t split = location.find(';');
      // For "server;sales" the split is at 6 and the path is "sales". A second ";" stays part of
      // the path, and a location without one sends an empty path.
      const std::string_view path = split == std::string_view::npos ? std::string_view() : location.substr(split + 1);
      return static_cast<TQlbResult>(
          RemoteOf(session).Call(kCommandOpenDatabase, {path, user, password, int32_t{openFlags}}));
    }
    default:
      return kApiInvalidSession;
  }
} catch (...) {
  return CaughtExceptionResult(session);
}

TQlbResult CloseDatabase(TQlbHandle session) try {
  switch (SessionKind(session)) {
    case 1:
      // The relations behind the statements and cursors go away with the database, so both are
      // released first. Unlike FreeSession, this leaves the session in the list with its handle
      // still valid.
      ReleaseStatementsAndCursors(session);
      FindLocalSession(TQlbEngine::Default(), session)->CloseDatabase();
      return 0;
    case 2:
      return static_cast<TQlbResult>(RemoteOf(session).Call(kCommandCloseDatabase));
    default:
      return kApiInvalidSession;
  }
} catch (...) {
  return CaughtExceptionResult(session);
}

TQlbResult IsSingleFileDatabase(TQlbHandle session) try {
  switch (SessionKind(session)) {
    case 1: {
      const TQlbLocalSession* local = ConnectedLocal(session);
      if (local == nullptr) return kApiInvalidSession;
      return local->IsSingleFile() ? 1 : 0;
    }
    case 2:
      return static_cast<TQlbResult>(RemoteOf(session).Call(kCommandIsSingleFile));
    default:
      return kApiInvalidSession;
  }
} catch (...) {
  return CaughtExceptionResult(session);
}

TQlbResult GetDatabaseInfo(TQlbHandle session, std::span<uint8_t, kDatabaseInfoSize> record) try {
  switch (SessionKind(session)) {
    case 1: {
      TQlbLocalSession& local = *FindLocalSession(TQlbEngine::Default(), session);
      // The record starts with two words: the status at 0 and the level at 2. The mask keeps the
      // low seven bits of the level, so a stored 134 is reported as 134 - 128 = 6.
      TvrMemory::PutWord(record.data(), 0, local.SystemTablesStatus());
      TvrMemory::PutWord(record.data(), 2, static_cast<uint16_t>(local.DatabaseLevel() & 127));
      return 0;
    }
    case 2: {
      std::array<uint8_t, kDatabaseInfoSize> received{};
      int32_t count = 0;
      const auto result = static_cast<TQlbResult>(
          RemoteOf(session).Call(kCommandGetDatabaseInfo, {}, {TQlbBlockOut{received, &count}}));
      // The two words are copied when at least one byte arrived. Since the buffer starts as zeros,
      // a reply of two bytes sets the status and gives a level of 0. Without a block the caller's
      // record keeps its old contents.
      if (count > 0) {
        TvrMemory::PutWord(record.data(), 0, TvrMemory::GetWord(received.data(), 0));
        TvrMemory::PutWord(record.data(), 2, TvrMemory::GetWord(received.data(), 2));
      }
      return result;
    }
    default:
      return kApiInvalidSession;
  }
} catch (...) {
  return CaughtExceptionResult(session);
}

TQlbResult SetDatabaseSizes(TQlbHandle session, int32_t indexPageSize, int32_t blobBlockSize) try {
  switch (SessionKind(session)) {
    case 1: {
      TQlbLocalSession* local = ConnectedLocal(session);
      if (local == nullptr) return kApiInvalidSession;
      // The sizes are kept in the session's services, so this changes no table by itself. The
      // values are passed on unchecked, here as in the remote request.
      local->Services()->SetIndexPageSize(indexPageSize);
      local->Services()->SetBlobSize(blobBlockSize);
      return 0;
    }
    case 2:
      return static_cast<TQlbResult>(RemoteOf(session).Call(kCommandSetDatabaseSizes, {indexPageSize, blobBlockSize}));
    default:
      return kApiInvalidSession;
  }
} catch (...) {
  return CaughtExceptionResult(session);
}

// ---------------------------------------------------------------------------
// Tables by name

TQlbResult TableExists(TQlbHandle session, std::string_view tableName) try {
  switch (SessionKind(session)) {
    case 1:
      return FindLocalSession(TQlbEngine::Default(), session)->TableFileExists(tableName) ? 1 : 0;
    case 2:
      return static_cast<TQlbResult>(RemoteOf(session).Call(kCommandTableExists, {tableName}));
    default:
      return kApiInvalidSession;
  }
} catch (...) {
  return CaughtExceptionResult(session);
}

TQlbResult GetRelationHandle(TQlbHandle session, std::u16string_view tableName) try {
  switch (SessionKind(session)) {
    case 1: {
      TQlbLocalSession& local = *FindLocalSession(TQlbEngine::Default(), session);
      const int32_t slot = local.RelationNumberByName(WideToAnsi(tableName));
      // A result below 1 is no slot: it is handed back as it came, so the caller sees either 0 or
      // the engine's own negative code, not one of the API's codes.
      if (slot < 1) return static_cast<TQlbResult>(slot);
      // The caller holds the table by its handle now.
      local.KeepTableOpen(slot);
      return MakeRelationHandle(session, slot);
    }
    case 2:
      return static_cast<TQlbResult>(RemoteOf(session).Call(kCommandGetRelationHandle, {tableName}));
    default:
      return kApiInvalidSession;
  }
} catch (...) {
  return CaughtExceptionResult(session);
}

TQlbResult OpenTable(TQlbHandle session, std::u16string_view tableName, std::u16string_view password,
                     uint16_t openMode, uint8_t serverOption, uint8_t openOption) try {
  switch (SessionKind(session)) {
    case 1: {
      TQlbLocalSession& local = *FindLocalSession(TQlbEngine::Default(), session);
      // The inner try gives a standard exception from the open its own answer, with the reason
      // recorded in the session. An exception of another type passes on to the handler of the
      // whole function. The server option has no use locally.
      try {
        const int16_t slot = local.OpenTable(tableName, password, openMode, openOption != 0);
        // Slots start at 1, so 0 is a failure too. A positive slot is packed with the session
        // number into the handle that the relation entries take apart again with SessionOfHandle
        // and SlotOfHandle.
        if (slot > 0) return MakeRelationHandle(session, slot);
        if (slot == -kMsgTooManyTables) return kApiOutOfMemory;
        if (slot == -kMsgInvalidCredentials) return kApiWrongPassword;
        // A lock not had in time is the one refusal every lock wait gives,
        // not a table that cannot be opened (which a caller may retry
        // read-only, waiting again).
        if (slot == -kMsgTableLocked) return -kMsgTableLocked;
        // Everything not named above ends here, including a slot of 0, so the exact engine code is
        // lost to the caller. A code that callers must tell apart needs its own line before this
        // one.
        return kApiCannotOpenTable;
      } catch (const std::exception&) {
        // The reason is the file system's own (a container that must be
        // opened anew says so).
        if (local.Services() == nullptr) return kApiEngineFault;
        // The record is made through the session's services, which is why they are tested first.
        // The exception being handled is still current here, so this call has to stay inside the
        // catch block.
        RecordCaughtException(*local.Services(), kMsgFileNotFoundOrDenied);
        return kApiCannotOpenTable;
      }
    }
    case 2:
      return static_cast<TQlbResult>(RemoteOf(session).Call(
          kCommandOpenTable, {tableName, password, int32_t{openMode}, int32_t{serverOption}, int32_t{openOption}}));
    default:
      return kApiInvalidSession;
  }
} catch (...) {
  return CaughtExceptionResult(session);
}

TQlbResult CloseTable(TQlbHandle relation) try {
  // A table a failed change left closed in its slot leaves it as an open
  // one does.
  TQlbLocalSession* closed = SessionOfClosedRelation(relation);
  // A closed relation left in its slot is not one that RelationKind reports as open, so it is
  // looked for first and sent down the local path. Without this the slot could not be given back
  // through its handle.
  switch (closed != nullptr ? 1 : RelationKind(relation)) {
    case 1:
      // Any negative result of the close becomes the one code that DeleteTable uses for its
      // failures as well, so the code alone does not tell which of the two calls failed.
      return FindLocalSession(TQlbEngine::Default(), SessionOfHandle(relation))
                         ->CloseTable(SlotOfHandle(relation)) < 0
                 ? kApiCouldNotDeleteTable
                 : 0;
    case 2:
      return static_cast<TQlbResult>(RemoteOf(SessionOfHandle(relation)).Call(kCommandCloseTable, {int32_t{relation}}));
    default:
      return kApiInvalidRelation;
  }
} catch (...) {
  return CaughtRelationException(relation);
}

TQlbResult DeleteTable(TQlbHandle session, std::string_view tableName, std::u16string_view password) try {
  switch (SessionKind(session)) {
    case 1: {
      TQlbLocalSession* local = ConnectedLocal(session);
      if (local == nullptr) return kApiInvalidSession;
      const TQlbResult result = local->DropTable(tableName, password, kRelationTablesDropAll, {}, 0);
      if (result >= 0) return 0;
      // A wrong password keeps its own code so that a caller can ask for it again; every other
      // failure becomes the general one.
      return result == -kMsgInvalidCredentials ? kApiWrongPassword : kApiCouldNotDeleteTable;
    }
    case 2: {
      // The server takes the name as a wide text.
      const std::u16string name = AnsiToWide(tableName);
      return static_cast<TQlbResult>(
          RemoteOf(session).Call(kCommandDeleteTable, {std::u16string_view(name), password}));
    }
    default:
      return kApiInvalidSession;
  }
} catch (...) {
  return CaughtExceptionResult(session);
}

TQlbResult CreateTable(TQlbHandle session, std::span<const uint8_t, kTableInfoSize> info,
                       std::u16string_view password, std::span<const TQlbColumnInfo> columns, int32_t keyCount,
                       std::span<const uint8_t> keys, int32_t checkCount, std::span<const uint8_t> checks,
                       int32_t foreignKeyCount, std::span<const uint8_t> foreignKeys) try {
  const int32_t kind = SessionKind(session);
  if (kind == -1) return kApiInvalidSession;
  // A negative count is refused before it is cast, as it would turn into a huge unsigned number.
  // Two checks need 2 * 556 = 1112 bytes; a longer span is accepted and its rest ignored. Without
  // this test the subspan calls below could run past the end.
  auto fits = [](int32_t count, std::span<const uint8_t> records, size_t size) {
    return count >= 0 && records.size() >= static_cast<size_t>(count) * size;
  };
  if (!fits(keyCount, keys, kCandidateKeyRecordSize) || !fits(checkCount, checks, kCheckRecordSize) ||
      !fits(foreignKeyCount, foreignKeys, kForeignKeyRecordSize)) {
    return kApiCouldNotCreateTable;
  }
  if (kind == 2) {
    // The spans are cut to the exact bytes of their counts, because CreateRemoteTable works out
    // the number of records from the length and would otherwise send spare bytes as further
    // records. Of the candidate keys just the count is passed, as any key makes it refuse.
    return CreateRemoteTable(RemoteOf(session), info, password, columns, keyCount,
                             checks.first(static_cast<size_t>(checkCount) * kCheckRecordSize),
                             foreignKeys.first(static_cast<size_t>(foreignKeyCount) * kForeignKeyRecordSize));
  }
  TQlbLocalSession& local = *FindLocalSession(TQlbEngine::Default(), session);
  if (local.Services() == nullptr) return kApiInvalidSession;
  const TQlbTableInfo table = ReadTableInfo(info);

  // The three lists take ownership of the definitions added to them and are handed to CreateTable
  // by address, so they must live until that call returns.
  TQlbNamedDefs keyList;
  for (int32_t i = 0; i < keyCount; ++i) {
    const auto record = keys.subspan(static_cast<size_t>(i) * kCandidateKeyRecordSize, kCandidateKeyRecordSize);
    // The key is primary for the value 1 exactly; any other byte, also one that is not zero, makes
    // it an ordinary candidate key.
    keyList.Add(std::make_unique<TQlbCandidateKeyDef>(GetFieldText(record, kCandidateName, kCandidateNameSize),
                                                      GetFieldText(record, kCandidateFields, kCandidateFieldsSize),
                                                      record[kKeyPrimary] == 1));
  }
  TQlbNamedDefs checkList;
  for (int32_t i = 0; i < checkCount; ++i) {
    const TQlbCheckRecord check = ReadCheckRecord(
        checks.subspan(static_cast<size_t>(i) * kCheckRecordSize).first<kCheckRecordSize>());
    // The condition text is turned into a condition object for the level of the new table, which
    // is why the table record is read before the checks. It also needs the session's services,
    // tested above.
    checkList.Add(std::make_unique<TQlbCheckDef>(
        check.Name, CreateCondition(local.Services(), check.ConditionText, table.Level)));
  }
  TQlbNamedDefs foreignKeyList;
  for (int32_t i = 0; i < foreignKeyCount; ++i) {
    const TQlbForeignKeyRecord key = ReadForeignKeyRecord(
        foreignKeys.subspan(static_cast<size_t>(i) * kForeignKeyRecordSize).first<kForeignKeyRecordSize>());
    // The constructor takes the child columns before the parent table and its columns, while the
    // record stores the child columns last. All of these are texts, so swapping them would still
    // compile. The actions are words in the record and are cut to their low byte.
    foreignKeyList.Add(std::make_unique<TQlbForeignKeyDef>(key.Name, key.ChildColumns, key.ParentTable,
                                                           key.ParentColumns, static_cast<uint8_t>(key.UpdateAction),
                                                           static_cast<uint8_t>(key.DeleteAction)));
  }
  const std::u16string name = AnsiToWide(table.Name);
  const TQlbResult created =
      local.CreateTable(name, AnsiToWide(table.LanguageDriver), table.EncryptionKind, password,
                        static_cast<uint16_t>(table.Level), table.Capacity, columns, &keyList, &checkList,
                        &foreignKeyList, true, nullptr);
  if (created < 0) return kApiCouldNotCreateTable;
  // Opened once so that the new table's files are complete; how that went
  // does not change the result.
  const int16_t slot = local.OpenTable(name, password, kCreatedTableOpenMode, false);
  // Only a table that did open has to be closed again; with a slot of 0 or less there is nothing
  // to release. The table is therefore not left open, and the caller opens it with OpenTable.
  if (slot > 0) local.CloseRelation(slot, true, true);
  return 0;
} catch (...) {
  return CaughtExceptionResult(session);
}

// ---------------------------------------------------------------------------
// Table structure

TQlbResult GetTableInfo(TQlbHandle relation, std::span<uint8_t, kTableInfoSize> record) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return ReceiveRecord(session, kCommandGetTableInfo, {int32_t{relation}}, record, &ReadTableInfo, &WriteTableInfo);
  };
  return WithRelation(relation, remote, kApiInvalidRelation, [&](TQlbRelation& local) -> TQlbResult {
    auto* table = dynamic_cast<TQlbTable*>(&local);
    // A local relation need not be a table, and a table may have no data file at hand. Both cases
    // are refused here, since the driver and the protection kind are read from that file.
    if (table == nullptr || table->DataFile() == nullptr) return kApiInvalidRelation;
    TQlbTableInfo info;
    info.Name = table->TablePath;
    info.Level = table->GetLevel();
    info.LanguageDriver = table->DataFile()->LanguageDriver();
    info.EncryptionKind = table->DataFile()->ProtectionKind();
    info.Capacity = table->GetCapacity();
    WriteTableInfo(info, record);
    return 0;
  });
} catch (...) {
  return CaughtRelationException(relation);
}

TQlbResult GetTableName(TQlbHandle relation, std::span<char> buffer, bool fileName) try {
  auto remote = [&](TQlbRemoteSession& session) {
    // The server is told how much text the caller's buffer can take, so that its answer is made to
    // fit. The flag goes as 1 or 0 and chooses between the same two names as the local branch
    // below.
    return session.Call(kCommandGetTableName,
                        {int32_t{relation}, TQlbRemoteSession::TextMaximum(buffer.size()), fileName ? 1 : 0},
                        {buffer});
  };
  return WithRelation(relation, remote, kApiInvalidRelation, [&](TQlbRelation& local) {
    std::string name;
    if (fileName) {
      local.GetName(name);
    } else {
      local.GetTableName(name);
    }
    CopyToBuffer(name, buffer);
    return 0;
  });
} catch (...) {
  return CaughtRelationException(relation);
}

int32_t GetTableRecordCount(TQlbHandle relation) try {
  // A negative count from a local relation is reported as 0, so a negative answer here stands for
  // an error. The result stays an int32_t instead of being narrowed like its neighbours' results,
  // and a bad handle gives the cursor code, not the relation one.
  return WithRelation(relation, RelationOnly(relation, kCommandGetTableRecordCount), kApiInvalidCursor,
                      [](TQlbRelation& local) { return std::max(local.GetRecordCount(), 0); });
} catch (...) {
  return CaughtRelationException(relation);
}

TQlbResult GetCheckCount(TQlbHandle relation) try {
  return WithRelation(relation, RelationOnly(relation, kCommandGetCheckCount), kApiInvalidRelation,
                      [](TQlbRelation& local) { return local.GetCheckCount(); });
} catch (...) {
  return CaughtRelationException(relation);
}

TQlbResult GetCheckDesc(TQlbHandle relation, int32_t n, std::span<uint8_t, kCheckRecordSize> record) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return ReceiveRecord(session, kCommandGetCheckDesc, {int32_t{relation}, n}, record, &ReadCheckRecord,
                         &WriteCheckRecord);
  };
  return WithRelation(relation, remote, kApiInvalidRelation, [&](TQlbRelation& local) -> TQlbResult {
    // Checks are numbered from 0: with three checks 0, 1 and 2 are valid and 3 is refused. Foreign
    // keys and full-text indexes are numbered from 1, so a loop written for one does not fit the
    // other.
    if (n < 0 || n >= local.GetCheckCount()) return kApiNoIndex;
    const TQlbCheckDef* check = local.GetCheck(n);
    if (check == nullptr) return kApiNoIndex;
    TQlbCheckRecord fields;
    fields.Name = check->Name();
    // A check without a condition object is still described: the record gets its name and an empty
    // condition text.
    if (check->Condition != nullptr) fields.ConditionText = check->Condition->Text;
    WriteCheckRecord(fields, record);
    return 0;
  });
} catch (...) {
  return CaughtRelationException(relation);
}

TQlbResult GetForeignKeyCount(TQlbHandle relation) try {
  return WithRelation(relation, RelationOnly(relation, kCommandGetForeignKeyCount), kApiInvalidRelation,
                      [](TQlbRelation& local) { return local.GetForeignKeyCount(); });
} catch (...) {
  return CaughtRelationException(relation);
}

TQlbResult GetForeignKeyDesc(TQlbHandle relation, int32_t n, std::span<uint8_t, kForeignKeyRecordSize> record) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return ReceiveRecord(session, kCommandGetForeignKeyDesc, {int32_t{relation}, n}, record, &ReadForeignKeyRecord,
                         &WriteForeignKeyRecord);
  };
  return WithRelation(relation, remote, kApiInvalidRelation,
                      [&](TQlbRelation& local) -> TQlbResult {
                        // Callers count foreign keys from 1 and the relation counts them from 0,
                        // so number 1 asks for key 0. The upper bound is included here for the
                        // same reason.
                        if (n < 1 || n > local.GetForeignKeyCount()) return kApiUnknownColumn;
                        const TQlbForeignKeyDef* key = local.GetForeignKey(n - 1);
                        if (key == nullptr) return kApiUnknownColumn;
                        TQlbForeignKeyRecord fields;
                        fields.Name = key->Name();
                        fields.ParentTable = key->ParentTable;
                        fields.ParentColumns = key->GetParentColumnsCommaText();
                        fields.ChildColumns = key->GetColumnsCommaText();
                        fields.UpdateAction = key->UpdateAction;
                        fields.DeleteAction = key->DeleteAction;
                        WriteForeignKeyRecord(fields, record);
                        return 0;
                      });
} catch (...) {
  return CaughtRelationException(relation);
}

TQlbResult GetIndexNames(TQlbHandle relation, std::span<char> buffer) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandGetIndexNames, {int32_t{relation}, TQlbRemoteSession::TextMaximum(buffer.size())},
                        {buffer});
  };
  return WithRelation(relation, remote, kApiInvalidRelation, [&](TQlbRelation& local) {
    std::string names;
    // Both bounds are included, and a number without an index file is passed over. The comma is
    // added before a name once something is in the list, so gaps do not produce empty entries:
    // files at 0 and 2 give "A,B".
    for (int16_t index = local.GetFirstIndexNo(); index <= local.GetLastIndexNo(); ++index) {
      const TQlbIndexFile* file = local.GetIndexFile(index);
      if (file == nullptr) continue;
      if (!names.empty()) names += ',';
      names += file->IndexName;
    }
    CopyToBuffer(names, buffer);
    return 0;
  });
} catch (...) {
  return CaughtRelationException(relation);
}

TQlbResult GetIndexInfo(TQlbHandle relation, std::string_view indexName, std::span<char> buffer, uint8_t noDollar,
                        uint8_t lengthMode) try {
  // A handle that names no relation gets an empty text in its buffer, so the caller does not read
  // an old one. The refusal itself still comes from WithRelation below.
  if (RelationKind(relation) == -1) CopyToBuffer("", buffer);
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandGetIndexInfo,
                        {int32_t{relation}, indexName, TQlbRemoteSession::TextMaximum(buffer.size()),
                         int32_t{noDollar}, int32_t{lengthMode}},
                        {buffer});
  };
  return WithRelation(relation, remote, kApiInvalidRelation, [&](TQlbRelation& local) -> TQlbResult {
    const int16_t index = local.IndexNoByName(indexName);
    if (index < 0) return kApiNoIndex;
    // An index that exists but cannot be used has a code of its own, apart from an unknown name.
    // The open test runs first and the file is then asked for, so the uses of it below have a file
    // to work on.
    if (!local.IsIndexOpen(index, true) || local.GetIndexFile(index) == nullptr) return kApiIndexNotAvailable;
    std::string text;
    local.GetIndexFieldsText(index, {noDollar != 0, lengthMode, false}, text);
    // The text is cut to 255 characters before the copy, whatever the size of the buffer, so a
    // larger buffer does not give more of it.
    CopyToBuffer(std::string_view(text).substr(0, 255), buffer);
    // The result also classifies the index: 2 for the special one, 1 for a unique one and 0 for
    // the rest. The special index is tested first, so it gives 2 even when it is unique as well.
    if (index == local.GetSpecialIndexNo()) return 2;
    return local.GetIndexFile(index)->IsUnique() ? 1 : 0;
  });
} catch (...) {
  return CaughtRelationException(relation);
}

TQlbResult CreateIndex(TQlbHandle relation, std::string_view indexName, std::string_view keyFields, uint8_t unique,
                       int32_t capacity, TQlbProgressCallback progress) try {
  // The capacity and the progress stay with the client.
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandCreateIndex, {int32_t{relation}, indexName, keyFields, int32_t{unique}});
  };
  return WithRelation(relation, remote, kApiInvalidRelation, [&](TQlbRelation& local) -> TQlbResult {
    auto* table = dynamic_cast<TQlbTable*>(&local);
    if (table == nullptr) return kApiInvalidRelation;
    // Every engine failure becomes the one code for an invalid definition, whatever its cause, and
    // the progress callback is used by this local path alone.
    return table->CreateIndex(indexName, keyFields, progress, capacity, unique != 0) < 0 ? kApiInvalidIndexDefinition
                                                                                         : 0;
  });
} catch (...) {
  return CaughtRelationException(relation);
}

TQlbResult GetFulltextIndexCount(TQlbHandle relation) try {
  return WithRelation(relation, RelationOnly(relation, kCommandGetFulltextIndexCount), kApiInvalidRelation,
                      [](TQlbRelation& local) -> TQlbResult {
                        const auto* table = dynamic_cast<const TQlbTable*>(&local);
                        return table != nullptr ? table->FulltextIndexCount() : kApiInvalidRelation;
                      });
} catch (...) {
  return CaughtRelationException(relation);
}

TQlbResult GetFulltextIndexDesc(TQlbHandle relation, int32_t n, std::span<uint8_t, kFulltextRecordSize> record) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return ReceiveRecord(session, kCommandGetFulltextIndexDesc, {int32_t{relation}, n}, record, &ReadFulltextRecord,
                         &WriteFulltextRecord);
  };
  return WithRelation(relation, remote, kApiInvalidRelation,
                      [&](TQlbRelation& local) -> TQlbResult {
                        auto* table = dynamic_cast<TQlbTable*>(&local);
                        if (table == nullptr) return kApiInvalidRelation;
                        if (n < 1 || n > table->FulltextIndexCount()) return kApiNoIndex;
                        TQlbFulltextRecord fields;
                        const std::vector<std::string> names = table->FulltextNames();
                        // The list of names is tested on its own because it may be shorter than
                        // the index count; the name then stays empty. The number counts from 1 and
                        // the list from 0, hence n - 1.
                        if (static_cast<size_t>(n) <= names.size()) fields.Name = names[static_cast<size_t>(n - 1)];
                        if (!table->OpenFulltextIndex(n) || table->FulltextIndex(n) == nullptr) {
                          // When the index cannot be opened the caller still learns its name, but
                          // the field list and the dictionary in the record keep their old bytes.
                          // They are valid with a result of 0 only.
                          PutFieldText(record, kFulltextName, kFulltextNameSize, fields.Name);
                          return kApiIndexNotAvailable;
                        }
                        fields.Fields = table->FulltextColumnText(n);
                        fields.Dictionary = table->FulltextIndex(n)->DictionaryName();
                        WriteFulltextRecord(fields, record);
                        return 0;
                      });
} catch (...) {
  return CaughtRelationException(relation);
}

TQlbResult CreateFulltextIndex(TQlbHandle relation, std::string_view indexName, std::string_view fields,
                               std::string_view dictionary, TQlbProgressCallback progress) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandCreateFulltextIndex, {int32_t{relation}, indexName, fields, dictionary});
  };
  return WithRelation(relation, remote, kApiInvalidRelation,
                      [&](TQlbRelation& local) -> TQlbResult {
                        auto* table = dynamic_cast<TQlbTable*>(&local);
                        if (table == nullptr) return kApiInvalidRelation;
                        // The engine's result goes back unchanged, unlike in CreateIndex, so the
                        // caller may see the engine's own negative codes.
                        return table->AddFulltextIndex(indexName, fields, progress, dictionary);
                      });
} catch (...) {
  return CaughtRelationException(relation);
}

TQlbResult GetMasterLink(TQlbHandle relation, std::span<char> masterText, std::span<char> detailText) try {
  switch (RelationKind(relation)) {
    case 1:
      // This entry has its own switch instead of WithRelation because the link is worked out from
      // the session's model and the slot number, not from the relation object.
      return LocalMasterLink(*FindLocalSession(TQlbEngine::Default(), SessionOfHandle(relation)),
                             SlotOfHandle(relation), masterText, detailText);
    case 2:
      // The server answers the detail text first.
      return static_cast<TQlbResult>(RemoteOf(SessionOfHandle(relation))
                                         .Call(kCommandGetMasterLink,
                                               {int32_t{relation}, TQlbRemoteSession::TextMaximum(masterText.size()),
                                                TQlbRemoteSession::TextMaximum(detailText.size())},
                                               {detailText, masterText}));
    default: {
      const TQlbResult refused = RefuseClosedRelation(relation);
      return refused < 0 ? refused : kApiInvalidRelation;
    }
  }
} catch (...) {
  return CaughtRelationException(relation);
}

TQlbResult GetLinkKind(TQlbHandle relation, TQlbHandle other, std::span<char> masterText,
                       std::span<char> detailText) try {
  switch (RelationKind(relation)) {
    case 1:
      break;
    case 2:
      // The two texts come as GetMasterLink's do, each cut to its buffer.
      return static_cast<TQlbResult>(RemoteOf(SessionOfHandle(relation))
                                         .Call(kCommandGetLinkKind, {int32_t{relation}, int32_t{other}},
                                               {detailText, masterText}));
    default:
      // The closed relation's own refusal is tried first. After it, the code tells a bad relation
      // in a living local session from a handle whose session is not a local one.
      if (const TQlbResult refused = RefuseClosedRelation(relation); refused < 0) return refused;
      return SessionKind(static_cast<TQlbHandle>(SessionOfHandle(relation))) == 1 ? kApiInvalidRelation
                                                                                   : kApiInvalidSession;
  }
  TQlbLocalSession& session = *FindLocalSession(TQlbEngine::Default(), SessionOfHandle(relation));
  TQlbAdlModel& model = session.LinkModel();
  // The model describes links as seen from one root table. The question here is put from the view
  // of `other`, so the present root is remembered, the model is built anew for the other slot, and
  // the old root is needed again below.
  const uint16_t root = model.RootSlot();
  const int32_t otherSlot = SlotOfHandle(other);
  const TQlbResult built = model.BuildFor(static_cast<uint16_t>(otherSlot));
  if (built < 0) return built;
  const TQlbResult master = LocalMasterLink(session, SlotOfHandle(relation), masterText, detailText);
  // The model is shared by the whole session, so it is turned back to its former root once the
  // answer has been taken. This must come after LocalMasterLink, which reads the model, and before
  // the returns below.
  model.BuildFor(root);
  // With `other` in slot 4, a master in slot 4 gives 2, a direct link, and a master in slot 7
  // gives 1, a link through another table. Zero means no master, and a negative value is the error
  // from LocalMasterLink.
  if (master > 0) return SlotOfHandle(static_cast<TQlbHandle>(master)) == otherSlot ? 2 : 1;
  return master;
} catch (...) {
  return CaughtRelationException(relation);
}

TQlbResult GetRelationFileName(TQlbHandle relation, std::string_view columnName, std::span<char> buffer) try {
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandGetRelationFileName,
                        {int32_t{relation}, columnName, TQlbRemoteSession::TextMaximum(buffer.size())}, {buffer});
  };
  return WithRelation(relation, remote, kApiInvalidRelation,
                      [&](TQlbRelation& local) -> TQlbResult {
                        std::string fileName;
                        const TQlbResult result = local.MakeRelationFileName(columnName, fileName);
                        // On failure the engine's code is returned as it is and the buffer is left
                        // untouched, so its contents mean something only when the result is 0.
                        if (result < 0) return result;
                        CopyToBuffer(fileName, buffer);
                        return 0;
                      });
} catch (...) {
  return CaughtRelationException(relation);
}

TQlbResult GetRelationColumnNames(TQlbHandle relation, TQlbHandle other, std::span<char> buffer) try {
  // The other table goes as the caller gives it.
  auto remote = [&](TQlbRemoteSession& session) {
    return session.Call(kCommandGetRelationColumnNames,
                        {int32_t{relation}, int32_t{other}, TQlbRemoteSession::TextMaximum(buffer.size())}, {buffer});
  };
  return WithRelation(relation, remote, kApiInvalidRelation,
                      [&](TQlbRelation& local) -> TQlbResult {
                        const int32_t otherSlot = SlotOfHandle(other);
                        std::string names;
                        for (int32_t n = 1; n <= local.GetColumnCount(); ++n) {
                          if (local.GetColumnType(n) != kColumnRelation) continue;
                          const auto* definition = dynamic_cast<const TQlbAdlColumnDef*>(&local.GetColumnDef(n));
                          // A column counts when its definition names the other table as the
                          // second side of the relation. Definitions of another type are skipped,
                          // so the list can be empty even for a table with Relation columns.
                          if (definition == nullptr || definition->SecondSlot != otherSlot) continue;
                          names += definition->Name;
                          // Each name gets its own zero, and one more closes the list, so a reader
                          // goes from name to name until it meets an empty one. The appended zero
                          // is part of the string and is counted by its size.
                          names += '\0';
                        }
                        if (buffer.empty()) return 0;
                        // The list's closing zero stays inside the buffer.
                        const size_t length = std::min(names.size(), buffer.size() - 1);
                        std::copy_n(names.begin(), length, buffer.begin());
                        buffer[length] = '\0';
                        // A cut inside a name must still leave that name's zero and the list's
                        // zero. For "Ab", "Cde" the list is 7 bytes; a buffer of 6 takes 5, ending
                        // in "Cd", so the "d" is overwritten and the buffer holds "Ab", "C" and
                        // the closing zero. A buffer of 1 gets the closing zero alone.
                        if (length > 0 && names[length - 1] != '\0') buffer[length - 1] = '\0';
                        return 0;
                      });
} catch (...) {
  return CaughtRelationException(relation);
}

}  // namespace qlb::QlbEng
