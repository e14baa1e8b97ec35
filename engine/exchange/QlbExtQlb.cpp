// Engine tables as import and export partners: the external-table operations
// over the default accessor of the table's slot.
#include "exchange/QlbExtQlb.h"

#include <utility>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/QlbVariant.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// A table that is only read needs no rights; an exported one must take new
// records.
constexpr uint16_t kReadMode = 0;
constexpr uint16_t kWriteMode = TQlbLocalSession::kAllRights;

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The engine reports failure as a negative result and ETable carries the positive message number,
// so a result of -72 is thrown with code 72. Pass the result unchanged; negating it beforehand
// would give the exception a negative code.
[[noreturn]] void Raise(const std::string& message, TQlbResult result) {
  throw ETable(message, static_cast<int16_t>(-result));
}

}  // namespace

TExtQlbTable::TExtQlbTable(TQlbEngine& engine, uint16_t sessionNumber)
    : engine_(engine), sessionNumber_(sessionNumber) {}

// Goes through Release rather than Close, so a table being written still gets its final flush and
// gives up its slot, but a failed flush is dropped instead of raised.
TExtQlbTable::~TExtQlbTable() {
  try {
    Release();
  } catch (const std::exception&) {
    // A destructor that raised would end the process; Close reports.
  }
}

// ---------------------------------------------------------------------------
// Columns

int32_t TExtQlbTable::GetFieldCount() { return Relation().GetColumnCount(); }

void TExtQlbTable::GetFieldName(int32_t index, std::string& name) { Relation().GetColumnName(ColumnOf(index), name); }

int32_t TExtQlbTable::GetFieldType(int32_t index) { return Relation().GetColumnType(ColumnOf(index)); }

int32_t TExtQlbTable::GetFieldSize(int32_t index) { return Relation().GetColumnSize(ColumnOf(index)); }

// Turns the interface's 0-based index into the engine's 1-based column: with three columns, 0 to 2
// become 1 to 3, while -1 and 3 throw. A closed table fails earlier, with the ETable from
// Accessor.
int32_t TExtQlbTable::ColumnOf(int32_t index) {
  const int32_t count = Relation().GetColumnCount();
  if (index < 0 || index >= count) {
    throw EvrPreconditionFailed("Column index out of bounds (" + std::to_string(index) + ")");
  }
  return index + 1;
}

void TExtQlbTable::AddField(const std::string&, int32_t, int32_t) {}

// Open hands the collected descriptions to CreateTable in this order. Close and Discard empty the
// list, so they must be declared again before the object creates another table.
void TExtQlbTable::AddColumnDesc(const TQlbColumnInfo& info) { columns_.push_back(info); }

// ---------------------------------------------------------------------------
// Values

void TExtQlbTable::GetFieldValue(int32_t index, std::u16string& value) {
  const int32_t column = ColumnOf(index);
  const TQlbResult result = Accessor().GetFieldAsWideString(column, value);
  if (result < 0) {
    std::string name;
    Relation().GetColumnName(column, name);
    Raise("Could not read column " + Quoted(name) + " of table " + Quoted(FileName) + ".", result);
  }
  // Set only after a successful read, as a pair that FieldIsNull consults. A result of 0 means
  // NULL and a positive one a value, which lets an empty string be told from NULL although both
  // arrive as empty text.
  readIndex_ = index;
  readPresent_ = result > 0;
  // A NULL Boolean shows as "False": only its value tells it apart.
  if (readPresent_ && Relation().GetColumnType(column) == kColumnBoolean) {
    TQlbVariant flag;
    Accessor().GetFieldValue(column, flag);
    readPresent_ = flag.Tag != etNothing && flag.Tag != etEmpty;
  }
  if (readPresent_ && Relation().GetColumnType(column) == kColumnFloat) {
    // The accessor's text is replaced by one built from the number itself. NULL never gets here,
    // so it keeps the text the accessor gave it instead of being formatted as a number.
    TQlbVariant number;
    Accessor().GetFieldValue(column, number);
    value = AnsiToWide(ExchangeFloatText(WideToAnsi(value), QlbVarAsFloat(number)));
  }
}

// Exact only for the column read last: after reading an empty string in column 2, asking about 2
// gives false, while asking about 3 with an empty value gives true. Ask before reading another
// column or moving to another record.
bool TExtQlbTable::FieldIsNull(int32_t index, std::u16string_view value) {
  return index == readIndex_ ? !readPresent_ : value.empty();
}

void TExtQlbTable::SetFieldValue(int32_t index, std::u16string_view value) {
  const int32_t column = ColumnOf(index);
  if (Relation().GetColumnType(column) == kColumnRecordId) return;
  // Only a string or block column has an empty value that is not NULL.
  const int32_t type = Relation().GetColumnType(column);
  const bool text = type == kColumnString || type == kColumnWideString ||
                    type == kColumnMemo || type == kColumnWideMemo || type == kColumnBlob;
  // The last argument asks for NULL. An empty value for a Float column makes it true; for a memo
  // it is false and an empty text is stored.
  const TQlbResult result = Accessor().SetFieldAsString(column, value, value.empty() && !text);
  if (result < 0) {
    std::string name;
    Relation().GetColumnName(column, name);
    Raise("Could not set column " + Quoted(name) + " of table " + Quoted(FileName) + ".", result);
  }
}

// Asks for NULL whatever the column type, which SetFieldValue cannot do for string, memo and blob
// columns.
void TExtQlbTable::SetFieldNull(int32_t index) {
  const int32_t column = ColumnOf(index);
  if (Relation().GetColumnType(column) == kColumnRecordId) return;
  const TQlbResult result = Accessor().SetFieldAsString(column, u"", true);
  if (result < 0) {
    std::string name;
    Relation().GetColumnName(column, name);
    Raise("Could not set column " + Quoted(name) + " of table " + Quoted(FileName) + ".", result);
  }
}

// Leaves the remembered read state alone, so FieldIsNull still answers for the last GetFieldValue
// and not for this read.
void TExtQlbTable::GetFieldBytes(int32_t index, std::string& bytes) {
  const int32_t column = ColumnOf(index);
  const TQlbResult result = Accessor().ReadBlob(column, bytes);
  if (result < 0) {
    std::string name;
    Relation().GetColumnName(column, name);
    Raise("Could not read column " + Quoted(name) + " of table " + Quoted(FileName) + ".", result);
  }
}

void TExtQlbTable::SetFieldBytes(int32_t index, std::string_view bytes) {
  Accessor().SetFieldAsAnsiString(ColumnOf(index), bytes, false);
}

// Tests the pointer itself instead of calling Accessor, so building a message about a closed table
// gives an empty place rather than a second exception.
std::string TExtQlbTable::RecordPlace() {
  return accessor_ != nullptr ? "Satz " + std::to_string(accessor_->RecordNo()) : std::string();
}

// ---------------------------------------------------------------------------
// Opening and closing

void TExtQlbTable::Open() {
  // The extension is settled first because the messages, the creation, the opening and a later
  // drop all use FileName.
  SetFileName(DefaultExtension(FileName, TQlbLocalSession::kTableExtension));
  const std::string openFailed = "Could not open Quillbase table " + Quoted(FileName) + ".";
  Release();
  TQlbLocalSession* session = FindLocalSession(engine_, sessionNumber_);
  if (session == nullptr || session->Services() == nullptr) throw ETable(openFailed);
  const std::u16string name = AnsiToWide(FileName);
  if (WriteMode) {
    const TQlbResult created =
        session->CreateTable(name, AnsiToWide(session->Services()->LanguageDriverName()), kProtectNone, u"",
                             static_cast<uint16_t>(TableLevel), kCreatedCapacity, columns_, nullptr, nullptr,
                             nullptr, true, nullptr);
    if (created < 0) Raise("Could not create Quillbase table " + Quoted(FileName) + ".", created);
  }
  const int16_t slot = session->OpenRelation(name, u"", WriteMode ? kWriteMode : kReadMode, true, 0, false, false);
  if (slot < 1) Raise(openFailed, slot);
  TQlbAccessor* accessor = session->DefaultAccessor(slot);
  if (accessor == nullptr) {
    // The members are not set yet, so Release would not find this slot; it has to be given back
    // here.
    session->CloseRelation(slot, true, true);
    throw ETable(openFailed);
  }
  // Set only once everything has succeeded. A throw further up leaves these members null, the
  // state Release and Accessor take as closed.
  session_ = session;
  slot_ = static_cast<uint16_t>(slot);
  accessor_ = accessor;
  relation_ = &accessor->Relation();
}

void TExtQlbTable::Discard() {
  // Kept in a local because Release clears the member, and the table must be closed before it is
  // dropped. After an Open that failed the session is null, so a table this object never opened is
  // not dropped.
  TQlbLocalSession* session = session_;
  Release();
  columns_.clear();
  if (!WriteMode || session == nullptr || FindLocalSession(engine_, sessionNumber_) != session)
    return;
  // The export's own failure is the one reported, not the drop's.
  const int16_t code = session->Services()->ErrorCode();
  const std::string detail = session->Services()->ErrorDetail();
  session->DropTable(FileName, u"", 0, {}, 0);
  // ErrorCode gives a positive number and SetError takes the negated one: a saved 3 goes back as
  // -3 with its detail.
  if (code != 0) session->Services()->SetError(static_cast<int16_t>(-code), detail);
}

// The failure is raised last, when the slot and the descriptions are already cleared, so calling
// Close again does nothing.
void TExtQlbTable::Close() {
  const TQlbResult flushed = Release();
  columns_.clear();
  if (flushed < 0) Raise("Could not write Quillbase table " + Quoted(FileName) + ".", flushed);
}

// Can be called repeatedly, since a null session skips the closing. The stored relation pointer is
// used only after the slot is found to hold it still, and the flush must precede CloseRelation.
TQlbResult TExtQlbTable::Release() {
  TQlbResult flushed = 0;
  // The session may have gone, or the slot may hold another relation now.
  if (session_ != nullptr && FindLocalSession(engine_, sessionNumber_) == session_ &&
      session_->Relation(slot_) == relation_) {
    if (WriteMode) flushed = relation_->Flush(true);
    session_->CloseRelation(slot_, true, true);
  }
  session_ = nullptr;
  slot_ = 0;
  accessor_ = nullptr;
  relation_ = nullptr;
  return flushed;
}

TQlbAccessor& TExtQlbTable::Accessor() {
  if (accessor_ == nullptr) throw ETable("Quillbase table " + Quoted(FileName) + " is not open.");
  return *accessor_;
}

TQlbRelation& TExtQlbTable::Relation() { return Accessor().Relation(); }

// ---------------------------------------------------------------------------
// Records

int32_t TExtQlbTable::GetSize() { return Accessor().RecordCount(); }

// Record 1 is position 0, and a record number of 0 gives -1.
int32_t TExtQlbTable::GetPosition() { return Accessor().RecordNo() - 1; }

void TExtQlbTable::First() { Moved(Accessor().First()); }

void TExtQlbTable::Next() { Moved(Accessor().Next()); }

void TExtQlbTable::Moved(TQlbResult result) {
  if (result >= 0) return;
  // Past the end the position goes, so that Eof holds; a failure to read
  // must not pass for the end of the table.
  accessor_->ClearPosition();
  // The end of the table returns quietly; other negative results raise, with the position already
  // cleared, so Eof is true even for a caller that catches the exception.
  if (result != TQlbAccessor::kEndOfWalk) Raise("Could not read Quillbase table " + Quoted(FileName) + ".", result);
}

bool TExtQlbTable::Eof() { return Accessor().RecordNo() < 1; }

// Starts a new record that the Set methods then fill and Post stores, so the order is Append, the
// values, Post.
void TExtQlbTable::Append() {
  const TQlbResult result = Accessor().Insert();
  if (result < 0) Raise("Could not append to table " + Quoted(FileName) + ".", result);
}

void TExtQlbTable::Post() {
  const TQlbResult result = Accessor().Post();
  if (result < 0) Raise("Could not post to table " + Quoted(FileName) + ".", result);
}

void TExtQlbTable::Flush() {
  const TQlbResult result = Relation().Flush(false);
  if (result < 0) Raise("Could not write Quillbase table " + Quoted(FileName) + ".", result);
}

}  // namespace qlb
