// The engine dataset's blob, memo and relation values: the per-buffer blob
// cache filled from the engine on first use, TQlbBlobStream over it, the
// Blob header that can name a file beside the database, and the relation
// values kept as TRelations per buffer and written as pairs of the relation
// table. The field values of QlbDataSet_fields.cpp call in here; this module
// calls the engine API's blob, link and relation-cursor entries.
//
// A relation table row pairs two record ids: column 1 the owner's, column 2
// the partner's. Record ids, not record numbers, are what GetLinkText,
// FindLinkedRecord and ChangeRelationEntry take, so a relation value keeps
// partners by record id throughout.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "data/QlbDataSet.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbResultCodes.h"
#include "foundation/vrMemory.h"
#include "foundation/vrUtils.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformPathScope.h"
#include "tables/QlbColumns.h"

namespace qlb::data {

namespace {

// The size of the first fetch, counted in bytes for Memo and Blob columns and in 16-bit characters
// for wide memos. A longer value costs a second call.
constexpr int32_t kFirstReadSize = 4096;
constexpr size_t kBlobHeaderWord = 2;
// The flag word and the word with the name's length. The name follows directly, so the header of a
// linked value is 4 bytes plus that length.
constexpr size_t kLinkedHeaderFixed = 4;
constexpr size_t kLinkTextLength = 255;
constexpr int32_t kPartnerColumn = 2;

// Closes an engine cursor on the way out.
class TCursorCloser {
 public:
  explicit TCursorCloser(QlbEng::TQlbHandle cursor) : cursor_(cursor) {}
  ~TCursorCloser() { QlbEng::CloseCursor(cursor_); }
  // A copy would close the same cursor a second time.
  TCursorCloser(const TCursorCloser&) = delete;
  TCursorCloser& operator=(const TCursorCloser&) = delete;

 private:
  QlbEng::TQlbHandle cursor_;
};

bool IsDelimiter(char c) { return c == '\\' || c == '/'; }

// A name taken from a stored value may only go down from the database
// folder: no root, no drive, no "..".
bool NameStaysBelow(std::string_view name) {
  // Takes the name apart at either delimiter and compares whole parts, so "pics\..\x" is refused
  // while "a..b" passes. An empty name is refused too.
  if (name.empty() || IsDelimiter(name.front())) return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  size_t start = 0;
  // Start may equal the size: a name ending in a delimiter has an empty last part, which is
  // accepted. The step past the end then stops the loop.
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsDelimiter(name[end])) ++end;
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Gives the part before the last delimiter, without the delimiter itself, or an empty string when
// there is none. ReadLinkedBlobFile replaces an empty result with the current directory.
std::string DirectoryOf(const std::string& path) {
  const size_t last = path.find_last_of("\\/");
  return last == std::string::npos ? std::string() : path.substr(0, last);
}

}  // namespace

// ---------------------------------------------------------------------------
// The blob cache

std::unique_ptr<TvrStream> TQlbDataSet::CreateBlobStream(TField* field, TBlobStreamMode mode) {
  // A read stream may be made in any state; the others clear the cached value as soon as they are
  // constructed, so the state is checked before that.
  if (mode != bmRead && !IsWriteState(State())) DatabaseError("Dataset not in edit or insert mode", this);
  return std::make_unique<TQlbBlobStream>(*this, *field, mode);
}

// The position of a blob field among the blob fields, ordered by column number and not by the
// order of Fields. With blob columns 2, 5 and 9, the field of column 5 gets index 1. Fields
// without a positive column number are not counted.
int32_t TQlbDataSet::BlobIndexOf(const TField* field) const {
  int32_t index = 0;
  for (int32_t i = 0; i < FieldCount(); ++i) {
    const TField* other = Fields().Fields(i);
    if (other->FieldNo() > 0 && other->IsBlob() && other->FieldNo() < field->FieldNo()) ++index;
  }
  return index;
}

// The record buffer carries the number of its cache slot, and the slot holds one entry per blob
// column. The value is fetched from the engine on the first request and kept until the slot is
// given up. The reference points into a vector that a later call may resize, so callers should not
// hold it across calls.
TQlbBlobCacheEntry& TQlbDataSet::GetBlobValue(TRecordBuffer buffer, TField* field) {
  int32_t slot = BlobSlotOf(buffer);
  if (slot < 0 || slot >= static_cast<int32_t>(blobCache_.size())) {
    // An empty slot counts as a free one, here and in the relation cache.
    auto free = std::find_if(blobCache_.begin(), blobCache_.end(), [](const auto& s) { return s.empty(); });
    if (free == blobCache_.end()) {
      const size_t first = blobCache_.size();
      blobCache_.resize(first + kCacheGrowth);
      free = blobCache_.begin() + static_cast<std::ptrdiff_t>(first);
    }
    slot = static_cast<int32_t>(free - blobCache_.begin());
    int32_t blobCount = 0;
    for (int32_t i = 0; i < FieldCount(); ++i) {
      if (Fields().Fields(i)->FieldNo() > 0 && Fields().Fields(i)->IsBlob()) ++blobCount;
    }
    // At least one entry even when no blob field was counted: a slot of size zero would look free
    // and be handed to a second buffer.
    free->resize(static_cast<size_t>(std::max(blobCount, 1)));
    TvrMemory::PutInteger(buffer, infoOffset_ + kBlobSlotAt, slot);
  }
  TQlbBlobCacheSlot& entries = blobCache_[static_cast<size_t>(slot)];
  const auto index = static_cast<size_t>(BlobIndexOf(field));
  if (index >= entries.size()) entries.resize(index + 1);
  TQlbBlobCacheEntry& entry = entries[index];
  if (entry.Loaded) return entry;
  // Loaded is set only after the fetch has succeeded. When the engine read raises, the entry stays
  // unloaded and the next call tries again.
  entry.Bytes.clear();
  if (State() == dsBrowse) {
    // A buffer without a record (an empty dataset) has no value to fetch;
    // the shown one is fetched where the cursor stands on it.
    if (GetBookmarkFlag(buffer) != bfCurrent) {
      entry.Loaded = true;
      return entry;
    }
    // The engine reads from the record under its cursor, which may have moved away from the one
    // shown. In the states other than dsBrowse the cursor is used where it stands.
    if (buffer == ActiveBuffer()) UpdateCursorPos();
  }
  entry.Bytes = ReadBlobFromEngine(field->FieldNo());
  entry.Loaded = true;
  return entry;
}

// Fetches the value of the cursor's current record. A column that is no memo or blob, or whose
// type cannot be read, gives an empty value.
std::vector<uint8_t> TQlbDataSet::ReadBlobFromEngine(int32_t columnNo) {
  std::vector<uint8_t> value;
  const TQlbResult type = QlbEng::GetFieldType(cursorHandle_, columnNo);
  if (type == kColumnMemo || type == kColumnBlob) {
    value.resize(kFirstReadSize);
    int32_t length = QlbEng::GetBlobData(cursorHandle_, columnNo, value);
    if (length < 0) RaiseError("Reading memo", length);
    // The engine reports the full length even when the buffer was too short. A value of 10000
    // bytes fills the first 4096, reports 10000 and is read again into a buffer of that size.
    if (length > kFirstReadSize) {
      value.resize(static_cast<size_t>(length));
      const int32_t again = QlbEng::GetBlobData(cursorHandle_, columnNo, value);
      if (again < 0) RaiseError("Reading memo", again);
      // The value may have changed between the two calls. If it shrank to 9000, only 9000 bytes
      // count; if it grew, the 10000 the buffer can hold are kept.
      length = std::min(length, again);
    }
    value.resize(static_cast<size_t>(length));
    // An odd first word marks a value whose data lies in a file: word 3 leads to the file, word 2
    // means that the data follows the word.
    if (type == kColumnBlob && value.size() >= kBlobHeaderWord && (TvrMemory::GetWord(value.data(), 0) & 1) != 0) {
      return ReadLinkedBlobFile(std::move(value));
    }
    return value;
  }
  if (type == kColumnWideMemo) {
    std::vector<char16_t> units(kFirstReadSize);
    int32_t length = QlbEng::GetWideMemoData(cursorHandle_, columnNo, units);
    if (length < 0) RaiseError("Reading blob", length);
    if (length > kFirstReadSize) {
      units.resize(static_cast<size_t>(length));
      const int32_t again = QlbEng::GetWideMemoData(cursorHandle_, columnNo, units);
      if (again < 0) RaiseError("Reading blob", again);
      length = std::min(length, again);
    }
    // The cache holds bytes, so each 16-bit character takes two: 5 characters become 10 bytes.
    // WriteBlobs joins them again before handing the text to the engine.
    value.resize(static_cast<size_t>(length) * 2);
    for (size_t i = 0; i < static_cast<size_t>(length); ++i) TvrMemory::PutWord(value.data(), i * 2, units[i]);
  }
  return value;
}

// Gives the header and name as stored, followed by the file's contents, so that the stream finds
// the data behind the header just as in an inline value. A name of 10 bytes puts the contents at
// offset 14. A cut-off header, a refused name or an unreadable file gives an empty value instead
// of an error.
std::vector<uint8_t> TQlbDataSet::ReadLinkedBlobFile(std::vector<uint8_t> value) const {
  if (value.size() < kLinkedHeaderFixed || database_ == nullptr) return {};
  const size_t nameLength = TvrMemory::GetWord(value.data(), 2);
  if (value.size() < kLinkedHeaderFixed + nameLength) return {};
  const std::string name(value.begin() + kLinkedHeaderFixed,
                         value.begin() + static_cast<std::ptrdiff_t>(kLinkedHeaderFixed + nameLength));
  // The name comes from stored data: it must not lead out of the database.
  if (!NameStaysBelow(name)) return {};
  // A single-file database has the file itself as its location, so names count from the folder
  // around it; a directory database is that folder.
  std::string folder = database_->DatabaseType() == TQlbDatabaseType::dbtSingleFile
                           ? DirectoryOf(database_->Location())
                           : database_->Location();
  if (folder.empty()) folder = platform::GetCurrentDir();
  const std::string path = ExpandRelativePath(folder, name);
  if (!platform::PathStaysInside(folder, path)) return {};
  // Opened beneath the folder: a link swapped in after the check leads nowhere.
  std::string contents;
  if (!platform::ReadFileBeneath(folder, path, contents)) return {};
  // Drops whatever was stored behind the name, so that the file's contents start exactly where the
  // header ends.
  value.resize(kLinkedHeaderFixed + nameLength);
  value.insert(value.end(), contents.begin(), contents.end());
  return value;
}

// Sends the changed values of this buffer to the engine's current record. A buffer without a slot
// never had a blob value requested, so there is nothing to write, and entries that were merely
// read are passed over.
void TQlbDataSet::WriteBlobs(TRecordBuffer buffer) {
  const int32_t slot = BlobSlotOf(buffer);
  if (slot < 0 || slot >= static_cast<int32_t>(blobCache_.size())) return;
  TQlbBlobCacheSlot& entries = blobCache_[static_cast<size_t>(slot)];
  for (int32_t i = 0; i < FieldCount(); ++i) {
    TField* field = Fields().Fields(i);
    if (field->FieldNo() <= 0 || !field->IsBlob()) continue;
    const auto index = static_cast<size_t>(BlobIndexOf(field));
    if (index >= entries.size() || !entries[index].Modified) continue;
    const std::vector<uint8_t>& bytes = entries[index].Bytes;
    const int32_t columnNo = field->FieldNo();
    const TQlbResult type = QlbEng::GetFieldType(cursorHandle_, columnNo);
    TQlbResult result = 0;
    if (type == kColumnMemo || type == kColumnBlob) {
      result = QlbEng::PutBlobData(cursorHandle_, columnNo, bytes);
    } else if (type == kColumnWideMemo) {
      // Halving rounds down: an odd last byte makes no character and is not written.
      std::u16string text(bytes.size() / 2, u'\0');
      for (size_t k = 0; k < text.size(); ++k) text[k] = TvrMemory::GetWord(bytes.data(), k * 2);
      result = QlbEng::PutWideMemoData(cursorHandle_, columnNo, text);
    }
    if (result < 0) RaiseError("Writing blob", result);
  }
}

// ---------------------------------------------------------------------------
// The stream

TQlbBlobStream::TQlbBlobStream(TQlbDataSet& dataSet, TField& field, TBlobStreamMode mode)
    : dataSet_(dataSet), field_(field), readMode_(mode == bmRead) {
  // Without an active record buffer the stream is still made, but it has no entry: reading and
  // writing give 0 and the size is 0.
  buffer_ = dataSet_.GetActiveRecBuf();
  valid_ = buffer_ != nullptr ? 1 : 0;
  if (!readMode_) {
    if (field_.ReadOnly()) DatabaseErrorFmt("Field '%s' cannot be modified", {field_.DisplayName()}, &dataSet_);
    if (dataSet_.State() != dsEdit && dataSet_.State() != dsInsert) {
      DatabaseError("Dataset not in edit or insert mode", &dataSet_);
    }
    // A writing stream starts from an empty value. Setting Loaded keeps the next request from
    // fetching the old value over it.
    if (TQlbBlobCacheEntry* entry = Entry(); entry != nullptr) {
      entry->Bytes.clear();
      entry->Loaded = true;
      // The old value is gone even when nothing is written after it.
      entry->Modified = true;
    }
    return;
  }
  TQlbBlobCacheEntry* entry = Entry();
  // Memo columns have no header, so their position and header size stay as initialized. For a Blob
  // column the stream starts behind the header, which its reader does not see.
  if (entry == nullptr || entry->Bytes.empty() || !IsBlobColumn()) return;
  const std::vector<uint8_t>& bytes = entry->Bytes;
  const uint16_t word = bytes.size() >= kBlobHeaderWord ? TvrMemory::GetWord(bytes.data(), 0) : 0;
  // Splits the word into a format number and an inline flag: word 2 gives format 1 and inline 1,
  // word 3 gives format 2 and inline 0. Write joins them by the reverse formula.
  format_ = static_cast<uint8_t>((word + 1) / 2);
  inline_ = static_cast<uint8_t>((word + 1) % 2);
  size_t header = kBlobHeaderWord;
  if (inline_ == 0) {
    header = kLinkedHeaderFixed + (bytes.size() >= kLinkedHeaderFixed ? TvrMemory::GetWord(bytes.data(), 2) : 0);
  }
  // Limits the header to the bytes present, so a value shorter than its header leaves the stream
  // at its end and not beyond it.
  headerSize_ = static_cast<int64_t>(std::min(header, bytes.size()));
  position_ = headerSize_;
}

TQlbBlobStream::~TQlbBlobStream() {
  if (!modified_) return;
  try {
    if (TQlbBlobCacheEntry* entry = Entry(); entry != nullptr) entry->Modified = true;
    // The field's change is announced once, when the stream goes, and not for each Write. A stream
    // that wrote nothing announces nothing.
    dataSet_.DataEvent(deFieldChange, reinterpret_cast<intptr_t>(&field_));
  } catch (...) {
    // A destructor has no one to tell; the value itself is in the cache.
  }
}

// Asks the dataset anew on each use instead of keeping a pointer, because the cache's vectors can
// be resized between two calls.
TQlbBlobCacheEntry* TQlbBlobStream::Entry() {
  if (valid_ == 0) return nullptr;
  return &dataSet_.GetBlobValue(buffer_, &field_);
}

bool TQlbBlobStream::IsBlobColumn() const {
  return QlbEng::GetFieldType(dataSet_.CursorHandle(), field_.FieldNo()) == kColumnBlob;
}

// The position counts from the start of the cached bytes, header included. With 10 bytes and a
// header of 2, a first read of 100 moves 8 and returns 8; a position at or past the end gives 0.
int32_t TQlbBlobStream::Read(void* buffer, int32_t count) {
  TQlbBlobCacheEntry* entry = Entry();
  if (entry == nullptr || count <= 0) return 0;
  const auto size = static_cast<int64_t>(entry->Bytes.size());
  const int64_t moved = std::min<int64_t>(count, size - position_);
  if (moved <= 0 || position_ < 0) return 0;
  std::memcpy(buffer, entry->Bytes.data() + position_, static_cast<size_t>(moved));
  position_ += moved;
  return static_cast<int32_t>(moved);
}

int32_t TQlbBlobStream::Write(const void* buffer, int32_t count) {
  TQlbBlobCacheEntry* entry = Entry();
  if (entry == nullptr || readMode_ || count < 0 || position_ < 0) return 0;
  std::vector<uint8_t>& bytes = entry->Bytes;
  // A write at the very start of a Blob column first lays down the header word, and the data
  // follows from offset 2. The returned count leaves the header out. Later writes find a position
  // other than 0 and simply go on.
  if (position_ == 0 && IsBlobColumn()) {
    bytes.resize(kBlobHeaderWord);
    TvrMemory::PutWord(bytes.data(), 0, static_cast<uint16_t>(format_ * 2 - 1 + inline_));
    position_ = kBlobHeaderWord;
  }
  // The value ends where this write ends: bytes behind it are dropped, and a gap left by seeking
  // forward is filled with zeros.
  bytes.resize(static_cast<size_t>(position_ + count));
  if (count > 0) std::memcpy(bytes.data() + position_, buffer, static_cast<size_t>(count));
  position_ += count;
  modified_ = true;
  entry->Modified = true;
  dataSet_.SetModified(true);
  return count;
}

// Callers count from the end of the header, the stream from the start of the bytes. With 10 bytes
// and a header of 2, Seek(-3, soEnd) sets the position to 7 and returns 5. The result is not
// limited to the value; Read and Write turn down a negative position themselves.
int64_t TQlbBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case soBeginning: position_ = offset + headerSize_; break;
    case soCurrent: position_ += offset; break;
    case soEnd: {
      TQlbBlobCacheEntry* entry = Entry();
      position_ = (entry != nullptr ? static_cast<int64_t>(entry->Bytes.size()) : 0) + offset;
      break;
    }
  }
  return position_ - headerSize_;
}

int64_t TQlbBlobStream::GetSize() {
  TQlbBlobCacheEntry* entry = Entry();
  if (entry == nullptr) return 0;
  return std::max<int64_t>(static_cast<int64_t>(entry->Bytes.size()) - headerSize_, 0);
}

void TQlbBlobStream::SetSize(int64_t size) { Seek(size, soBeginning); }

// ---------------------------------------------------------------------------
// Relation values

TRelations* TQlbDataSet::GetRelations(TRecordBuffer buffer, TField* field) {
  const int32_t fieldNo = field->FieldNo();
  if (fieldNo <= 0) return nullptr;
  int32_t slot = RelationSlotOf(buffer);
  if (slot < 0 || slot >= static_cast<int32_t>(relationCache_.size())) {
    auto free = std::find_if(relationCache_.begin(), relationCache_.end(), [](const auto& s) { return s.empty(); });
    if (free == relationCache_.end()) {
      const size_t first = relationCache_.size();
      relationCache_.resize(first + kCacheGrowth);
      free = relationCache_.begin() + static_cast<std::ptrdiff_t>(first);
    }
    slot = static_cast<int32_t>(free - relationCache_.begin());
    // Entries are indexed by the column number itself, which starts at 1, so entry 0 stays unused
    // and the slot is never empty once taken.
    free->resize(static_cast<size_t>(fieldNo) + 1);
    TvrMemory::PutInteger(buffer, relationCacheOffset_, slot);
  }
  TQlbRelationCacheSlot& relations = relationCache_[static_cast<size_t>(slot)];
  if (relations.size() <= static_cast<size_t>(fieldNo)) relations.resize(static_cast<size_t>(fieldNo) + 1);
  std::unique_ptr<TRelations>& value = relations[static_cast<size_t>(fieldNo)];
  if (value != nullptr) return value.get();

  const TQlbResult opened =
      QlbEng::OpenRelationCursor(cursorHandle_, std::span<const uint8_t>(buffer, recordSize_), field->FieldName());
  // The pairs come from a cursor opened for the record in this buffer, not for the one under the
  // dataset's cursor.
  if (opened <= 0) return nullptr;
  const auto pairs = static_cast<QlbEng::TQlbHandle>(opened);
  TCursorCloser closer(pairs);
  TQlbColumnInfo partnerColumn;
  if (QlbEng::GetFieldDesc(pairs, kPartnerColumn, partnerColumn) < 0) return nullptr;
  const int32_t level = QlbEng::GetTableLevel(pairs);
  std::vector<uint8_t> row(static_cast<size_t>(std::max<int32_t>(QlbEng::GetRecordSize(pairs), 0)));
  auto loaded = std::make_unique<TRelations>();
  for (int32_t walked = QlbEng::GotoFirst(pairs); walked > 0; walked = QlbEng::Skip(pairs, 1) >= 0 ? 1 : 0) {
    QlbEng::GetRecordBuffer(pairs, row);
    int32_t partner = 0;
    // A row too short for the partner column is skipped; the loop's own step still moves on to the
    // next one.
    if (row.size() < static_cast<size_t>(partnerColumn.RecordOffset) + partnerColumn.Size) continue;
    ReadColumnLink(row.data(), partnerColumn.RecordOffset, partnerColumn.Size, partner, level, true);
    std::array<char16_t, kLinkTextLength + 1> text{};
    const TQlbResult read = QlbEng::GetLinkText(pairs, kPartnerColumn, partner, text);
    TRelation item;
    // StoredNo is the partner the relation table holds, CurrentNo the one the edit wants. They
    // start equal, and WriteRelations passes both on.
    item.StoredNo = partner;
    item.CurrentNo = partner;
    if (read == kApiUnknownColumn) {
      // A partner whose text column is unknown still shows its record id, such as "(17)".
      item.Text = "(" + std::to_string(partner) + ")";
    } else if (read >= 0) {
      item.Text = WideToAnsi(std::u16string_view(text.data()));
    } else {
      RaiseError("Reading Data", read);
    }
    loaded->Items.push_back(std::move(item));
  }
  // Stored only when the whole walk went through, so an error on the way leaves no half-filled
  // list in the cache.
  value = std::move(loaded);
  return value.get();
}

// Joins the texts with a slash, as in "Red/Blue". Partners removed in this edit have a CurrentNo
// of 0 and are left out.
std::string TQlbDataSet::RelationText(const TRelations& relations) {
  std::string text;
  for (const TRelation& item : relations.Items) {
    if (item.CurrentNo <= 0 || item.Text.empty()) continue;
    if (!text.empty()) text += '/';
    text += item.Text;
  }
  return text;
}

bool TQlbDataSet::ReadRelationText(TRecordBuffer buffer, TField* field, std::string& text) {
  text.clear();
  TRelations* relations = GetRelations(buffer, field);
  if (relations == nullptr) return false;
  text = RelationText(*relations);
  return !text.empty();
}

// Replaces the partners by those named in the text, in the cache alone; WriteRelations carries
// them to the table. A null text changes nothing, while an empty one removes every partner.
void TQlbDataSet::WriteRelationText(TRecordBuffer buffer, TField* field, const char* text) {
  if (text == nullptr) return;
  TRelations* relations = GetRelations(buffer, field);
  if (relations == nullptr) return;
  // Items are reset and not erased, because their StoredNo is still needed to change the pairs in
  // the table.
  for (TRelation& item : relations->Items) item.CurrentNo = 0;
  const int32_t columnNo = field->FieldNo();
  const std::string_view whole(text);
  size_t accepted = 0;
  std::string part;
  int32_t position = 1;
  while (GetNextToken(whole, '/', '"', part, position)) {
    if (part.empty()) continue;
    const std::u16string key = AnsiToWide(part);
    uint16_t matchKind = 0;
    const int32_t found = QlbEng::FindLinkedRecord(cursorHandle_, columnNo, key, matchKind);
    // A missing record or a linked table that cannot be opened is no error here: OnResolveLink may
    // still supply a partner.
    if (found < 0 && found != kApiNoRecord && found != kApiCannotOpenTable) RaiseError("Finding linked record", found);
    int32_t partner = 0;
    // Only match kind 2 is accepted directly. Any other find is just a proposal to the handler,
    // which gets 0 when nothing was found.
    if (found >= 0 && matchKind == 2) {
      partner = found;
    } else if (OnResolveLink) {
      int32_t recordId = std::max(found, 0);
      // Cancel starts as true, so a handler that does nothing leaves the part out.
      bool cancel = true;
      OnResolveLink(this, columnNo, key, recordId, cancel);
      if (!cancel) partner = recordId;
    }
    // A part that stays unresolved is left out.
    if (partner <= 0) continue;
    // New partners take over the existing items in order, and extra ones get StoredNo -1 for
    // having no pair yet. With 5 and 7 stored and a text that resolves to 9, the first item
    // becomes 5 to 9 and the second 7 to 0.
    if (accepted >= relations->Items.size()) relations->Items.push_back(TRelation{-1, 0, {}});
    TRelation& item = relations->Items[accepted++];
    item.CurrentNo = partner;
    std::array<char16_t, kLinkTextLength + 1> linkText{};
    const TQlbResult read = QlbEng::GetLinkText(cursorHandle_, columnNo, partner, linkText);
    if (read == kApiUnknownColumn) {
      item.Text = "(" + std::to_string(partner) + ")";
    } else if (read >= 0) {
      item.Text = WideToAnsi(std::u16string_view(linkText.data()));
    } else {
      RaiseError("Reading Data", read);
    }
  }
}

// Brings the relation tables in line with the cached lists. It must run after the post, while the
// cursor still stands on the posted record. Relations that were never loaded for this buffer are
// left as they are.
void TQlbDataSet::WriteRelations(TRecordBuffer buffer) {
  const int32_t slot = RelationSlotOf(buffer);
  if (slot < 0 || slot >= static_cast<int32_t>(relationCache_.size())) return;
  TQlbRelationCacheSlot& relations = relationCache_[static_cast<size_t>(slot)];
  // The record just posted is the cursor's: an insert's id is the one the
  // post gave it.
  const int32_t recordId = QlbEng::GetAutoIncValue(cursorHandle_);
  // Read back from the engine rather than taken from the buffer, so that the relation cursor is
  // opened for the record as it was posted.
  std::vector<uint8_t> posted(recordSize_);
  const TQlbResult read = QlbEng::GetRecordBuffer(cursorHandle_, posted);
  if (read < 0) RaiseError("Writing relations", read);
  for (int32_t i = 0; i < FieldCount(); ++i) {
    TField* field = Fields().Fields(i);
    const int32_t fieldNo = field->FieldNo();
    if (fieldNo <= 0 || static_cast<size_t>(fieldNo) >= relations.size()) continue;
    TRelations* value = relations[static_cast<size_t>(fieldNo)].get();
    if (value == nullptr) continue;
    // Each relation column has its own relation table.
    const TQlbResult opened = QlbEng::OpenRelationCursor(cursorHandle_, posted, field->FieldName());
    // Unlike in GetRelations, a table that does not open raises here, since the changes would
    // otherwise be lost silently.
    if (opened <= 0) RaiseError("Writing relation " + field->FieldName(), opened);
    const auto pairs = static_cast<QlbEng::TQlbHandle>(opened);
    TCursorCloser closer(pairs);
    for (TRelation& item : value->Items) {
      // Added and removed again within the edit: there is no pair.
      if (item.StoredNo <= 0 && item.CurrentNo <= 0) continue;
      // The two numbers describe the change: -1 and 9 for an added partner, 5 and 9 for a replaced
      // one, 7 and 0 for a removed one.
      const TQlbResult changed = QlbEng::ChangeRelationEntry(pairs, recordId, item.StoredNo, item.CurrentNo);
      if (changed < 0) RaiseError("Writing relation " + field->FieldName(), changed);
      // Records the pair as done, so a repeated call does not apply it again from the old number.
      // A removed item ends as 0 and 0 and is skipped from then on.
      item.StoredNo = item.CurrentNo;
    }
  }
}

}  // namespace qlb::data
