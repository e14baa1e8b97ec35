#include "tables/QlbRedoLog.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "foundation/QlbByteSource.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbCrypt.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbStream.h"
#include "foundation/vrMemory.h"
#include "foundation/vrCompoundFile.h"
#include "tables/QlbCommitRecord.h"

namespace qlb {
namespace {

// UTF-16 payloads are the units' bytes as held in memory.
static_assert(std::endian::native == std::endian::little);

constexpr uint32_t kModeExclusive = platform::kOpenReadWrite | platform::kShareExclusive;
constexpr int64_t kTypeAndNumber = 5;
constexpr int64_t kLengthField = 4;
// Bytes read at a time when a value record's end is looked for.
constexpr int64_t kScanChunk = 65536;
// Held entries past this go to the file at once.
constexpr size_t kHeldBytes = 256 * 1024;

using Guard = TvrLockGuard<TvrCriticalSection>;

}  // namespace

// "!" ends a container's name in a base name like a path delimiter: a dot
// in the container's name is no extension of the table's log.
std::string TQlbRedoLog::FileNameFor(const std::string& tableFileName, bool relation) {
  const char* extension = relation ? ".rtr" : ".tra";
  const size_t cut = tableFileName.find_last_of(".\\/:!");
  if (cut != std::string::npos && tableFileName[cut] == '.') return tableFileName.substr(0, cut) + extension;
  return tableFileName + extension;
}

TQlbRedoLog::TQlbRedoLog(TvrFileSystem& fileSystem, int32_t recordSize, bool relation,
                         const std::string& tableFileName, TQlbEncryption* encryption)
    : stream_(std::make_unique<TvrFileSystemStream>(&fileSystem)), encryption_(encryption),
      fileName_(FileNameFor(tableFileName, relation)), recordSize_(recordSize),
      recordBuffer_(std::make_unique<uint8_t[]>(static_cast<size_t>(recordSize))) {
  assert(recordSize > 0);
  PageManager().AddWriteAhead(this);
}

TQlbRedoLog::~TQlbRedoLog() {
  // Tiles of the entries held may still be written: the entries go first.
  // A log dropped because it could not be written holds nothing more.
  try {
    WriteHeld();
  } catch (const EvrException&) {
  }
  PageManager().RemoveWriteAhead(this);
}  // the stream closes its file

void TQlbRedoLog::WriteAhead() {
  if (WriteHeld() < 0) throw EvrException("Cannot write the redo log " + fileName_);
}

TQlbResult TQlbRedoLog::WriteHeld() {
  Guard g(mutex_);
  return WriteHeldLocked();
}

TQlbResult TQlbRedoLog::WriteHeldLocked() {
  if (held_.empty()) return 0;
  assert(held_.size() <= UINT32_MAX);
  const TQlbResult result = stream_->WriteAt(static_cast<uint32_t>(held_.size()), held_.data(), written_, false);
  if (result < 0) return result;
  written_ += static_cast<int64_t>(held_.size());
  held_.clear();
  return 0;
}

TQlbResult TQlbRedoLog::Start() {
  Guard g(mutex_);
  held_.clear();
  written_ = 0;
  TQlbResult result = stream_->Create(fileName_, kModeExclusive);
  if (result < 0) return result;
  uint8_t header[kHeaderSize];
  TvrMemory::PutUInt32(header, 0, kMarker);
  TvrMemory::PutUInt32(header, 4, kVersion);
  result = stream_->WriteAt(kHeaderSize, header, 0, false);
  position_ = kHeaderSize;
  written_ = result >= 0 ? kHeaderSize : 0;
  version_ = kVersion;
  digest_ = TQlbCommitRecord::Digest(header, sizeof header);
  digestKnown_ = result >= 0;
  return result;
}

TQlbResult TQlbRedoLog::OpenForUndo() {
  Guard g(mutex_);
  held_.clear();
  written_ = 0;
  TQlbResult result = stream_->Open(fileName_, kModeExclusive);
  if (result < 0) return result;
  // A log cut before its header was whole holds no change: the header is
  // written before the first record, and every change is logged first.
  if (const int64_t size = stream_->Size(); size >= 0 && size < static_cast<int64_t>(kHeaderSize)) {
    version_ = kVersion;
    digestKnown_ = false;
    position_ = kHeaderSize;
    written_ = size;
    return 0;
  }
  uint8_t header[kHeaderSize];
  result = stream_->ReadAt(kHeaderSize, header, 0, false);
  if (result < 0) return result;
  const uint32_t version = TvrMemory::GetUInt32(header, sizeof header, 4);
  if (TvrMemory::GetUInt32(header, sizeof header, 0) != kMarker || version > kVersion) {
    stream_->Close();  // not ours: leave it to whoever owns it
    return -1;
  }
  version_ = version;
  digestKnown_ = false;
  const int64_t size = stream_->Size();
  if (size < 0) return static_cast<TQlbResult>(size);
  position_ = size;
  written_ = size;
  return 0;
}

// Adds one record to the end of the write buffer at `at`; the new end.
size_t TQlbRedoLog::PutRecord(size_t at, uint8_t type, uint32_t number, const void* payload, size_t count,
                              bool enciphered) {
  assert(count <= UINT32_MAX - kTypeAndNumber - kLengthField);
  const size_t total = kTypeAndNumber + count + kLengthField;
  if (writeBuffer_.size() < at + total) writeBuffer_.resize(at + total);
  uint8_t* record = writeBuffer_.data() + at;
  TvrMemory::PutByte(record, 0, type);
  TvrMemory::PutUInt32(record, 1, number);
  if (count > 0) {
    std::memcpy(record + kTypeAndNumber, payload, count);
    if (encryption_ != nullptr && !enciphered) encryption_->Encrypt(record + kTypeAndNumber, count);
  }
  TvrMemory::PutUInt32(record, kTypeAndNumber + count, static_cast<uint32_t>(kTypeAndNumber + count));
  return at + total;
}

// The entry joins those held; its change may be made at once, as its tiles
// reach no file before it.
TQlbResult TQlbRedoLog::WriteBuffer(size_t count) {
  Guard g(mutex_);
  assert(written_ + static_cast<int64_t>(held_.size()) == position_);
  held_.insert(held_.end(), writeBuffer_.data(), writeBuffer_.data() + count);
  position_ += static_cast<int64_t>(count);
  digest_ = TQlbCommitRecord::Digest(writeBuffer_.data(), count, digest_);
  if (held_.size() < kHeldBytes) return 0;
  TQlbResult result;
  try {
    result = WriteHeldLocked();
  } catch (const EvrJournalRefused&) {
    DropHeldEntry(count);
    throw;  // the caller names the container's journal
  } catch (const EvrException&) {
    result = -kMsgFileWriteError;
  }
  if (result < 0) DropHeldEntry(count);
  return result;
}

// The entry cannot be kept back either: its change is refused.
void TQlbRedoLog::DropHeldEntry(size_t count) {
  held_.resize(held_.size() - count);
  position_ -= static_cast<int64_t>(count);
  digestKnown_ = false;
}

// An image, its values and the end record go to the file in one write: a
// recovery that finds no end record drops the whole entry, so no undo ever
// works from an image whose values were cut off.
TQlbResult TQlbRedoLog::WriteImage(uint8_t type, uint32_t recordNumber, const void* image,
                                   const TQlbRedoValues& values, const void* enciphered) {
  const bool ready = enciphered != nullptr && encryption_ != nullptr;
  size_t at = PutRecord(0, type, recordNumber, ready ? enciphered : image, static_cast<size_t>(recordSize_), ready);
  uint32_t written = 0;
  for (const TQlbRedoValue& value : values) {
    if (value.Number <= 0) continue;
    assert(static_cast<uint32_t>(value.Number) <= kMaxValueNumber);
    const auto number = static_cast<uint32_t>(value.Number);
    at = value.Text.empty() ? PutRecord(at, kTypeBytes, number, value.Bytes.data(), value.Bytes.size())
                            : PutRecord(at, kTypeText, number, value.Text.data(), value.Text.size() * sizeof(char16_t));
    ++written;
  }
  at = PutRecord(at, kTypeEnd, written, nullptr, 0);
  return WriteBuffer(at);
}

TQlbResult TQlbRedoLog::LogAppend(uint32_t recordNumber) {
  return WriteBuffer(PutRecord(0, kTypeAppend, recordNumber, nullptr, 0));
}

TQlbResult TQlbRedoLog::LogChange(uint32_t recordNumber, const void* image,
                                  const TQlbRedoValues& values, const void* enciphered) {
  return WriteImage(kTypeChange, recordNumber, image, values, enciphered);
}

TQlbResult TQlbRedoLog::LogDelete(uint32_t recordNumber, const void* image,
                                  const TQlbRedoValues& values, const void* enciphered) {
  return WriteImage(kTypeDelete, recordNumber, image, values, enciphered);
}

void TQlbRedoLog::FailCorrupt(TvrSourceLocation where) {
  RaiseDamageError(kMsgFileReadError, AnsiToWide(fileName_), where);
}

// The stream fails a short read: the buffer never keeps bytes of an earlier
// record. Bytes past what the file holds come from the entries held.
void TQlbRedoLog::ReadOrFail(void* buffer, size_t count, int64_t offset) {
  assert(count <= UINT32_MAX);
  Guard g(mutex_);
  auto* out = static_cast<uint8_t*>(buffer);
  const int64_t end = offset + static_cast<int64_t>(count);
  int64_t fileEnd = end;
  if (end > written_ && end <= written_ + static_cast<int64_t>(held_.size())) {
    const int64_t from = std::max(offset, written_);
    std::memcpy(out + (from - offset), held_.data() + (from - written_), static_cast<size_t>(end - from));
    fileEnd = from;
  }
  if (fileEnd <= offset) return;
  const TQlbResult result = stream_->ReadAt(static_cast<uint32_t>(fileEnd - offset), out, offset, false);
  if (result < 0) RaiseEngineError(static_cast<int16_t>(-result), AnsiToWide(fileName_));
}

bool TQlbRedoLog::ReadPrevious() {
  values_.clear();
  int64_t position = position_;
  bool valuesRead = false;
  bool endRead = false;
  const std::u16string name = AnsiToWide(fileName_);  // for a record too short for its fields
  for (;;) {
    if (position <= kHeaderSize) {
      if (valuesRead || endRead) FailCorrupt();  // values always follow an image
      return false;
    }
    if (position - kHeaderSize < kTypeAndNumber + kLengthField) FailCorrupt();
    uint8_t field[kTypeAndNumber];
    ReadOrFail(field, kLengthField, position - kLengthField);
    const uint32_t length = TMemorySource(field, kLengthField, kMsgFileReadError, name).U32();
    // The record must lie whole between the header and its length field.
    if (length < kTypeAndNumber || length > position - kLengthField - kHeaderSize) FailCorrupt();
    const int64_t start = position - kLengthField - length;
    const int64_t payloadOffset = start + kTypeAndNumber;
    const size_t payload = length - kTypeAndNumber;
    ReadOrFail(field, kTypeAndNumber, start);
    TMemorySource head(field, kTypeAndNumber, kMsgFileReadError, name);
    const uint8_t type = head.U8();
    const uint32_t number = head.U32();

    if (type == kTypeEnd) {
      // An entry's end comes last, once, and closes an image.
      if (endRead || valuesRead || payload != 0) FailCorrupt();
      endRead = true;
      position = start;
      continue;
    }
    if (type == kTypeBytes || type == kTypeText) {
      if (number == 0 || number > kMaxValueNumber) FailCorrupt();
      if (type == kTypeText && payload % sizeof(char16_t) != 0) FailCorrupt();
      if (values_.size() < number) values_.resize(number);
      TQlbRedoValue& value = values_[number - 1];
      value.Number = static_cast<int32_t>(number);
      void* target;
      if (type == kTypeBytes) {
        value.Text.clear();
        value.Bytes.resize(payload);
        target = value.Bytes.data();
      } else {
        value.Bytes.clear();
        value.Text.resize(payload / sizeof(char16_t));
        target = value.Text.data();
      }
      if (payload > 0) {
        ReadOrFail(target, payload, payloadOffset);
        if (encryption_ != nullptr) encryption_->Decrypt(target, payload);
      }
      valuesRead = true;
      position = start;
      continue;
    }

    if (endRead && type != kTypeChange && type != kTypeDelete) FailCorrupt();
    if (type == kTypeChange || type == kTypeDelete) {
      if (payload != static_cast<size_t>(recordSize_)) FailCorrupt();
      ReadOrFail(recordBuffer_.get(), payload, payloadOffset);
      if (encryption_ != nullptr) encryption_->Decrypt(recordBuffer_.get(), payload);
    } else if (type == kTypeAppend && payload != 0) {
      FailCorrupt();
    }
    // Any other type is delivered as it is; the table passes over it.
    type_ = type;
    number_ = number;
    position_ = start;
    return true;
  }
}

// The start of the record whose length field ends at `end` when it has a
// shape this log can hold there, else -1. type: the record's type.
int64_t TQlbRedoLog::RecordEndingAt(int64_t end, uint8_t& type) {
  if (end - kHeaderSize < kTypeAndNumber + kLengthField) return -1;
  uint8_t field[kTypeAndNumber];
  ReadOrFail(field, kLengthField, end - kLengthField);
  const uint32_t length = TvrMemory::GetUInt32(field, kLengthField, 0);
  if (length < kTypeAndNumber || length > end - kLengthField - kHeaderSize) return -1;
  const int64_t start = end - kLengthField - length;
  ReadOrFail(field, kTypeAndNumber, start);
  type = field[0];
  const uint32_t number = TvrMemory::GetUInt32(field, kTypeAndNumber, 1);
  const size_t payload = length - kTypeAndNumber;
  switch (type) {
    case kTypeAppend:
    case kTypeEnd:
      return payload == 0 ? start : -1;
    case kTypeChange:
    case kTypeDelete:
      return payload == static_cast<size_t>(recordSize_) ? start : -1;
    case kTypeBytes:
    case kTypeText:
      if (number == 0 || number > kMaxValueNumber) return -1;
      return type == kTypeText && payload % sizeof(char16_t) != 0 ? -1 : start;
    default:
      return start;
  }
}

// Whether the records before `end` lead back to the header as ReadPrevious
// would read them. passedKnown: a record of a type the table writes was met.
bool TQlbRedoLog::WalksBackToTheHeader(int64_t end, bool& passedKnown) {
  passedKnown = false;
  bool valuesPending = false;
  int64_t position = end;
  while (position > kHeaderSize) {
    uint8_t type = 0;
    const int64_t start = RecordEndingAt(position, type);
    if (start < 0) return false;
    passedKnown = passedKnown || type <= kTypeEnd;
    valuesPending = type == kTypeBytes || type == kTypeText;
    position = start;
  }
  return position == kHeaderSize && !valuesPending;
}

// The end of the value record at `start` (the first length field that counts
// the bytes from `start` to it), or -1 when none lies before `end`.
int64_t TQlbRedoLog::FindValueEnd(int64_t start, int64_t end) {
  std::vector<uint8_t> chunk;
  for (int64_t from = start + kTypeAndNumber; from + kLengthField <= end; from += kScanChunk) {
    const int64_t count = std::min(kScanChunk + kLengthField - 1, end - from);
    chunk.resize(static_cast<size_t>(count));
    ReadOrFail(chunk.data(), chunk.size(), from);
    for (int64_t i = 0; i < kScanChunk && i + kLengthField <= count; ++i) {
      if (TvrMemory::GetUInt32(chunk.data(), chunk.size(), static_cast<size_t>(i)) == from + i - start) {
        return from + i + kLengthField;
      }
    }
  }
  return -1;
}

// Walks forward from the header by the records' own sizes: the start of a
// record that begins like one the table writes but does not end before
// `end`, or -1 when the records reach `end` or one of them is wrong.
int64_t TQlbRedoLog::StartOfUnfinishedRecord(int64_t end) {
  int64_t position = kHeaderSize;
  while (position < end) {
    uint8_t head[kTypeAndNumber];
    const int64_t left = end - position;
    ReadOrFail(head, static_cast<size_t>(std::min(left, kTypeAndNumber)), position);
    const uint8_t type = head[0];
    if (type > kTypeEnd) return -1;
    if (left < kTypeAndNumber) return position;
    int64_t recordEnd;
    if (type == kTypeBytes || type == kTypeText) {
      const uint32_t number = TvrMemory::GetUInt32(head, kTypeAndNumber, 1);
      if (number == 0 || number > kMaxValueNumber) return -1;
      recordEnd = FindValueEnd(position, end);
      if (recordEnd < 0) return position;
    } else {
      const int64_t length = kTypeAndNumber + (type == kTypeAppend || type == kTypeEnd ? 0 : recordSize_);
      recordEnd = position + length + kLengthField;
      if (recordEnd > end) return position;
      uint8_t field[kLengthField];
      ReadOrFail(field, kLengthField, position + length);
      if (TvrMemory::GetUInt32(field, kLengthField, 0) != length) return -1;
    }
    position = recordEnd;
  }
  return -1;
}

// The writer was killed inside the write of its last record: that record
// is the beginning of a change that was never made. The backward walk meets
// it first; a whole record of a known type at the end instead means the
// damage lies further back, and that stays for the walk to report. A log of
// this build then also drops an image entry that lacks its end record: its
// values were cut off with the change still unmade.
TQlbResult TQlbRedoLog::DropTornTail() {
  const int64_t end = position_;
  bool passedKnown = false;
  if (end <= kHeaderSize) return 0;
  if (!WalksBackToTheHeader(end, passedKnown)) {
    if (passedKnown) return 0;
    const int64_t cut = StartOfUnfinishedRecord(end);
    if (cut < 0 || !WalksBackToTheHeader(cut, passedKnown)) return 0;
    const TQlbResult result = CutAt(cut);
    if (result < 0) return result;
  }
  if (version_ < kVersion) return 0;  // a log of an older build has no end records
  const int64_t entry = StartOfUnfinishedEntry(position_);
  return entry < 0 ? 0 : CutAt(entry);
}

// The start of the image entry that the records before `end` leave without
// its end record, or -1 when the log ends in a whole entry.
int64_t TQlbRedoLog::StartOfUnfinishedEntry(int64_t end) {
  int64_t position = end;
  while (position > kHeaderSize) {
    uint8_t type = 0;
    const int64_t start = RecordEndingAt(position, type);
    if (start < 0) return -1;
    if (type == kTypeChange || type == kTypeDelete) return start;
    if (type != kTypeBytes && type != kTypeText) return -1;
    position = start;
  }
  return -1;
}

TQlbResult TQlbRedoLog::CutAt(int64_t cut) {
  Guard g(mutex_);
  digestKnown_ = false;
  if (cut >= written_ && !held_.empty()) {
    // Only held bytes go: the file never had them.
    held_.resize(static_cast<size_t>(std::min<int64_t>(cut - written_, static_cast<int64_t>(held_.size()))));
    position_ = cut;
    return 0;
  }
  held_.clear();
  const TQlbResult result = stream_->SetSize(cut);
  if (result < 0) return result;
  written_ = cut;
  position_ = cut;
  return 0;
}

TQlbResult TQlbRedoLog::Reset() { return CutAt(kHeaderSize); }

uint64_t TQlbRedoLog::ContentDigest() {
  if (digestKnown_) return digest_;
  uint64_t digest = TQlbCommitRecord::kDigestStart;
  std::vector<uint8_t> chunk(static_cast<size_t>(kScanChunk));
  for (int64_t at = 0; at < position_;) {
    const auto count = static_cast<size_t>(std::min(kScanChunk, position_ - at));
    ReadOrFail(chunk.data(), count, at);
    digest = TQlbCommitRecord::Digest(chunk.data(), count, digest);
    at += static_cast<int64_t>(count);
  }
  return digest;
}

TQlbResult TQlbRedoLog::CloseAndDelete() {
  Guard g(mutex_);
  held_.clear();
  stream_->Close();
  return stream_->Delete();
}

}  // namespace qlb
