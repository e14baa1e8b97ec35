// The data file object itself: construction, positioned transfers through
// the page cache, creating and closing the file, records by number and the
// RecordId counter. Opening, the header and new columns live in
// QlbDataFile_open.cpp, QlbDataFile_header.cpp and QlbDataFile_columns.cpp.
#include "tables/QlbDataFile.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include "foundation/vrCompoundFile.h"
#include "platform/PlatformRandom.h"
#include "tables/QlbDataFile_format.h"

namespace qlb {

using namespace data_file_format;

// ---------------------------------------------------------------------------
// Record-id operations

int16_t TQlbDataFile::AssignRecordId(void* buffer) {
  int32_t id = 0;
  if (GetRecordIdOfBuffer(buffer, id) < 0) return -1;
  int32_t next = GetNextRecordId();
  // The larger of the two numbers wins. With the counter at 10, a buffer holding 3 gets 10 and the
  // counter goes to 11; a buffer holding 25 keeps it and the counter jumps to 26.
  if (next > id) {
    SetRecordIdOfBuffer(buffer, next);
  } else {
    next = id;
  }
  // The addition is unsigned because a signed one would be undefined at INT32_MAX; here the
  // counter wraps to INT32_MIN instead.
  SetNextRecordId(static_cast<int32_t>(static_cast<uint32_t>(next) + 1));
  return 0;
}

// Leaves the buffer alone and only moves the counter past an id already in use: with the counter
// at 10, an id of 25 makes it 26, an id of 3 changes nothing.
int16_t TQlbDataFile::AdjustRecordIdCounter(const void* buffer) {
  int32_t id = 0;
  if (GetRecordIdOfBuffer(buffer, id) < 0) return -1;
  if (GetNextRecordId() <= id) SetNextRecordId(static_cast<int32_t>(static_cast<uint32_t>(id) + 1));
  return 0;
}

// Only the number handed out last can go back. With the counter at 12, releasing 11 sets it to 11,
// while releasing 9 does nothing, since 10 and 11 may be in use. The subtraction is done in 64
// bits so that a counter of INT32_MIN does not overflow.
void TQlbDataFile::ReleaseRecordId(int32_t id) {
  const int32_t counter = GetNextRecordId();
  if (static_cast<int64_t>(id) == static_cast<int64_t>(counter) - 1) SetNextRecordId(id);
}

// ---------------------------------------------------------------------------
// Construction

TQlbDataFile1::TQlbDataFile1(std::unique_ptr<TQlbClientStorage> storage, TQlbErrorReporter reporter)
    : storage_(std::move(storage)), reporter_(std::move(reporter)) {
  assert(storage_ != nullptr);
  InfoLetterSource = [] { return static_cast<char16_t>(u'a' + platform::RandomBelow(26)); };
}

// An open file goes through Close, which still writes the records held back. Without one, clearing
// the definition is enough, and that also wipes the plain record copies.
TQlbDataFile1::~TQlbDataFile1() {
  if (storage_ != nullptr && storage_->IsOpen()) {
    Close();
  } else {
    ClearDefinition();
  }
}

// Leaves pendingCount_ as it is, so held-back records have to be dropped first: recordCount_
// includes them, and the difference of the two is taken as the number of records written.
void TQlbDataFile1::ClearDefinition() {
  columns_.clear();
  offsets_.clear();
  ranges_.clear();
  checks_.clear();
  indexNames_.Clear();
  recordCount_ = 0;
  recordSize_ = 0;
  headerSize_ = 0;
  hasRecordId_ = hasMemo_ = hasBlob_ = false;
  recordIdColumn_ = 0;
  primaryKey_.fill(0);
  nextRecordId_ = 0;
  knownDataSize_ = 0;
  DropDeciphered();
}

std::u16string TQlbDataFile1::FileName() const { return storage_->StorageName(); }
std::string TQlbDataFile1::FileNameAnsi() const { return WideToAnsi(storage_->StorageName()); }

void TQlbDataFile1::Report(int16_t code, const std::string& detail) {
  if (reporter_) reporter_(code, detail);
}

void TQlbDataFile1::Encipher(void* buffer, size_t count) {
  if (cipher_ != nullptr && count > 0) cipher_->Encrypt(buffer, count);
}

void TQlbDataFile1::Decipher(void* buffer, size_t count) {
  if (cipher_ != nullptr && count > 0) cipher_->Decrypt(buffer, count);
}

// The buffer comes in with the enciphered bytes just read and leaves with the plain ones on a hit.
// A hit needs the same enciphered bytes as were kept, not just the same number, so an entry gone
// stale because the record was rewritten or removed simply misses.
bool TQlbDataFile1::TakeDeciphered(int32_t n, void* buffer) const {
  const auto size = static_cast<size_t>(recordSize_);
  if (decipheredNo_.empty() || size != decipheredSize_) return false;
  // The slot count is a power of two, so the mask acts as a modulo: with 64 slots, records 1 and
  // 65 both fall on slot 0. Each slot holds the enciphered record followed by its plain form,
  // hence the stride of 2 * size.
  const size_t slot = static_cast<size_t>(n - 1) & (decipheredNo_.size() - 1);
  if (decipheredNo_[slot] != n) return false;
  const uint8_t* kept = deciphered_.data() + slot * 2 * size;
  if (std::memcmp(kept, buffer, size) != 0) return false;
  std::memcpy(buffer, kept + size, size);
  return true;
}

// The lookup of TakeDeciphered the other way round: plain bytes in, enciphered bytes out. The
// pointer leads into deciphered_, so it holds only until the next KeepDeciphered or
// DropDeciphered.
const uint8_t* TQlbDataFile1::KeptEnciphered(int32_t n, const void* plain) const {
  const auto size = static_cast<size_t>(recordSize_);
  if (cipher_ == nullptr || decipheredNo_.empty() || size != decipheredSize_ || n < 1) return nullptr;
  const size_t slot = static_cast<size_t>(n - 1) & (decipheredNo_.size() - 1);
  if (decipheredNo_[slot] != n) return nullptr;
  // Each kind enciphers a buffer on its own: equal plain bytes give the
  // bytes kept beside them.
  const uint8_t* kept = deciphered_.data() + slot * 2 * size;
  return std::memcmp(kept + size, plain, size) == 0 ? kept : nullptr;
}

void TQlbDataFile1::KeepDeciphered(int32_t n, const uint8_t* enciphered, const void* plain) {
  const auto size = static_cast<size_t>(recordSize_);
  if (size == 0 || n < 1) return;
  // Slot positions are multiples of the record size, so entries kept under another size cannot be
  // found again and all go.
  if (size != decipheredSize_) {
    DropDeciphered();
    decipheredSize_ = size;
  }
  // The byte budget bounds the slots, rounded down to a power of two for the mask: room for 1000
  // pairs gives 512 slots. Records larger than the budget still get one slot.
  const size_t most = std::bit_floor(std::max<size_t>(kDecipheredBytes / (2 * size), 1));
  if (static_cast<size_t>(n) > decipheredNo_.size() && decipheredNo_.size() < most) {
    // Room for every record up to the bound, so a table that fits never
    // has two records on one slot.
    const size_t want = std::min(most, std::bit_ceil(std::max<size_t>(
                                           {static_cast<size_t>(n), static_cast<size_t>(recordCount_), 64})));
    // For n = 70 in a table of 200 records this makes 256 slots at once, if the bound allows,
    // rather than growing again and again as a scan moves on.
    std::vector<int32_t> numbers(want, 0);
    std::vector<uint8_t> slots(want * 2 * size);
    // The new slot count is a larger power of two than the old, so entries that had different
    // slots keep different ones and none is lost. A number of 0 marks an empty slot, as records
    // count from 1.
    for (size_t i = 0; i < decipheredNo_.size(); ++i) {
      if (decipheredNo_[i] == 0) continue;
      const size_t to = static_cast<size_t>(decipheredNo_[i] - 1) & (want - 1);
      numbers[to] = decipheredNo_[i];
      std::memcpy(slots.data() + to * 2 * size, deciphered_.data() + i * 2 * size, 2 * size);
    }
    // Wipes the old plain copies before their memory is freed; a plain move assignment would
    // release them unwiped. decipheredSize_ stays set, as the slots moved in next rely on it.
    DropDeciphered();
    decipheredNo_ = std::move(numbers);
    deciphered_ = std::move(slots);
  }
  const size_t slot = static_cast<size_t>(n - 1) & (decipheredNo_.size() - 1);
  decipheredNo_[slot] = n;
  uint8_t* kept = deciphered_.data() + slot * 2 * size;
  std::memcpy(kept, enciphered, size);
  std::memcpy(kept + size, plain, size);
}

// Half of every slot is plain record data, so the bytes are wiped before the vector lets go of
// them. With decipheredNo_ empty, both lookups miss until something is kept again.
void TQlbDataFile1::DropDeciphered() {
  if (!deciphered_.empty()) WipeMemory(deciphered_.data(), deciphered_.size());
  deciphered_.clear();
  deciphered_.shrink_to_fit();
  decipheredNo_.clear();
  decipheredNo_.shrink_to_fit();
}

bool TQlbDataFile1::HoldsBack() const {
  return cipher_ != nullptr && cipher_->RunsUnitsTogether() && recordSize_ > 0 && !readOnly_ &&
         storage_->IsOpen();
}

// recordCount_ counts the held-back records too, so it goes back with them: 103 records with 3
// pending become 100. With nothing pending this changes nothing.
void TQlbDataFile1::DropPendingRecords() {
  recordCount_ -= pendingCount_;
  pendingCount_ = 0;
  if (!pendingRecords_.empty()) WipeMemory(pendingRecords_.data(), pendingRecords_.size());
  pendingRecords_.clear();
}

TQlbResult TQlbDataFile1::WritePendingRecords() {
  if (pendingCount_ == 0) return 0;
  const auto size = static_cast<size_t>(recordSize_);
  // The plain records stay until the write went through, so that a failure
  // can be retried or discarded.
  pendingCipher_.assign(pendingRecords_.begin(), pendingRecords_.end());
  uint8_t* units[kPendingRecordLimit];
  for (int32_t i = 0; i < pendingCount_; ++i) units[i] = pendingCipher_.data() + static_cast<size_t>(i) * size;
  cipher_->EncryptUnits(std::span<uint8_t* const>(units, static_cast<size_t>(pendingCount_)), size);
  // The pending records are the last ones: with a count of 103 and 3 pending, the group starts at
  // record 101. They lie next to each other in the file, so one write covers them.
  const int32_t first = recordCount_ - pendingCount_ + 1;
  try {
    WriteBytes(RecordPosition(first), pendingCipher_.data(), pendingCipher_.size());
    // Comes after the record bytes, so that a failed write leaves the header's count without them.
    // pendingCount_ is still set then, and a retry writes the same positions again.
    StoreRecordCount();
  } catch (const EvrException&) {
    Report(kMsgFileWriteError, FileNameAnsi());
    return -kMsgFileWriteError;
  }
  // Has to run before the plain records are wiped. units[i] points into pendingCipher_, which now
  // holds the enciphered form, so both halves of each slot are at hand.
  for (int32_t i = 0; i < pendingCount_; ++i) {
    KeepDeciphered(first + i, units[i], pendingRecords_.data() + static_cast<size_t>(i) * size);
  }
  pendingCount_ = 0;
  WipeMemory(pendingRecords_.data(), pendingRecords_.size());
  pendingRecords_.clear();
  return 0;
}

// ---------------------------------------------------------------------------
// Positioned transfers

int64_t TQlbDataFile1::DataSize() {
  TQlbPageManager* manager = storage_->Manager();
  int64_t real = 0;
  int32_t blockSize = 0;
  {
    TvrLockGuard guard(manager->Lock());
    TQlbStorage* st = manager->Storage(storage_->StorageId());
    if (st == nullptr) return 0;
    real = st->FileSystem->FileSize(st->Handle);
    blockSize = st->BlockSize;
  }
  if (real < 0) real = 0;
  const int64_t cached = storage_->Size();
  // The cached size counts only when it lies past the real size rounded up to a block. With blocks
  // of 4096 and a real size of 5000, a cached 8192 is mere rounding and 5000 is returned; a cached
  // 12288 is returned itself.
  const int64_t roundedReal = blockSize > 0 ? (real + blockSize - 1) / blockSize * blockSize : real;
  return cached > roundedReal ? cached : real;
}

// Cuts the transfer at page borders: with pages of 4096, 200 bytes from position 4000 are 96 bytes
// of page 0 and 104 of page 1. The range is not checked here, and page_ stays on the last page
// touched.
void TQlbDataFile1::ReadBytes(int64_t position, void* buffer, size_t count) {
  const int32_t pageSize = storage_->PageSize();
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    const auto page = static_cast<int32_t>(position / pageSize);
    const auto offset = static_cast<int32_t>(position % pageSize);
    const auto n =
        static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(count), pageSize - offset));
    page_->SelectPage(page);
    page_->Read(offset, out, n, 0);
    out += n;
    position += n;
    count -= static_cast<size_t>(n);
  }
}

void TQlbDataFile1::WriteBytes(int64_t position, const void* buffer, size_t count) {
  const int32_t pageSize = storage_->PageSize();
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    const auto page = static_cast<int32_t>(position / pageSize);
    const auto offset = static_cast<int32_t>(position % pageSize);
    const auto n =
        static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(count), pageSize - offset));
    page_->SelectPageForWrite(page);
    // The arguments run differently from Read above: first the source and the offset in it, then
    // the count, then the offset in the page.
    page_->Write(in, 0, n, offset);
    in += n;
    position += n;
    count -= static_cast<size_t>(n);
  }
}

void TQlbDataFile1::ReadHeaderBytes(int64_t position, void* buffer, size_t count) {
  const auto end = position + static_cast<int64_t>(count);
  try {
    // The size is measured again only when the range runs past the last known one, so repeated
    // header reads do not ask for it each time. A file that grew meanwhile is noticed here; one
    // that is still too short raises a read error.
    if (position < 0 || end > knownDataSize_) {
      knownDataSize_ = DataSize();
      if (position < 0 || end > knownDataSize_) RaiseEngineError(kMsgFileReadError, FileName());
    }
    ReadBytes(position, buffer, count);
  } catch (const EQlbEngine&) {
    throw;
  } catch (const EvrException&) {
    RaiseEngineError(kMsgFileReadError, FileName());
  }
}

void TQlbDataFile1::WriteHeaderBytes(int64_t position, const void* buffer, size_t count) {
  if (readOnly_) RaiseEngineError(kMsgFileWriteError, kCreationError);
  try {
    WriteBytes(position, buffer, count);
  } catch (const EvrJournalRefused&) {
    throw;  // the container's own write error names the journal
  } catch (const EvrException&) {
    RaiseEngineError(kMsgFileWriteError, kCreationError);
  }
}

int64_t TQlbDataFile1::RecordCountPosition() const {
  switch (level_) {
    case 1:
      return 0;
    case 2:
      return 6;
    case 5:
      return 7;
    default:
      return 10;
  }
}

// Either a fixed place or the last four bytes of the header: a header of 512 bytes without a
// definition stream has the counter at 508. headerSize_ has to be set before this is used there.
int64_t TQlbDataFile1::CounterPosition() const { return LevelHasDefinitionStream(level_) ? 15 : headerSize_ - 4; }

int64_t TQlbDataFile1::GetFileSize() {
  // Computed from the counts, not asked of the file, so held-back records are included. The
  // widening comes before the multiplication: 1,000,000 records of 4000 bytes would not fit in 32
  // bits.
  return headerSize_ + static_cast<int64_t>(recordSize_) * recordCount_;
}

// ---------------------------------------------------------------------------
// Create, close and the storage

TQlbResult TQlbDataFile1::Create(const TQlbNamedDefs* keys, const TQlbNamedDefs* foreignKeys) {
  if (level_ < 1 || level_ > 5) return -kMsgNotSupportedAtLevel;
  const int maxKind = !LevelHasNamedIndexes(level_) ? kProtectClassic : kProtectRijndael;
  if (protectionKind_ < kProtectNone || protectionKind_ > maxKind) return -kMsgNotSupportedAtLevel;
  // Every refusal by return code comes before the Close below, so a refused call leaves a file
  // that is already open untouched. Failing to make the new file throws instead.
  if (GetFileSystem()->FileExists(FileNameAnsi())) return -kMsgTableFileExists;
  if (!PasswordFitsKind()) {
    Report(kMsgInvalidPassword, FileNameAnsi());
    return -kMsgInvalidPassword;
  }
  if (storage_->IsOpen()) Close();
  readOnly_ = false;
  try {
    storage_->SetPageSize(kNewDataFilePageSize);
    storage_->CreateStorage();
    page_ = storage_->NewPage();
  } catch (const EvrJournalRefused&) {
    throw;
  } catch (const EvrException&) {
    RaiseEngineError(kMsgFileWriteError, kCreationError);
  }
  BuildOffsetsUnchecked();
  WriteHeader(keys, foreignKeys);
  scratch_.assign(static_cast<size_t>(recordSize_), 0);
  return Flush();
}

// Each offset is the sum of the widths before it: widths 4, 10 and 2 give 0, 4 and 14. Offsets are
// kept in 16 bits and nothing is checked here, so the caller answers for columns that start within
// 65535.
void TQlbDataFile1::BuildOffsetsUnchecked() {
  offsets_.assign(columns_.size(), 0);
  uint32_t running = 0;
  for (size_t i = 0; i < columns_.size(); ++i) {
    offsets_[i] = static_cast<uint16_t>(running);
    running += columns_[i].RecordBytes();
  }
}

void TQlbDataFile1::Close() {
  // Writing needs the definition, the pages and the open storage, so it comes first. A failure has
  // been reported by then, and the next line drops what could not be written; after a success it
  // finds nothing to drop.
  WritePendingRecords();
  DropPendingRecords();
  countPage_.reset();
  page_.reset();
  if (storage_->IsOpen()) {
    try {
      storage_->Close();
    } catch (const EvrException&) {
      Report(kMsgFileWriteError, FileNameAnsi());
    }
  }
  checkText_.clear();
  ClearDefinition();
}

TQlbResult TQlbDataFile1::Flush() {
  if (!storage_->IsOpen()) return 0;
  // The storage knows nothing of records still held in pendingRecords_, so they have to reach its
  // pages before it flushes.
  if (const TQlbResult written = WritePendingRecords(); written < 0) return written;
  try {
    storage_->Flush();
  } catch (const EvrException&) {
    Report(kMsgFileWriteError, FileNameAnsi());
    return -kMsgFileWriteError;
  }
  return 0;
}

void TQlbDataFile1::DiscardChanges() {
  DropPendingRecords();
  if (storage_->IsOpen()) storage_->Discard();
}

void TQlbDataFile1::Reopen() {
  WritePendingRecords();
  if (storage_->IsOpen()) storage_->Reopen();
}

// Only ever lowers the count: with 100 records, 90 gives 90, while 120 or -1 leaves 100. Both
// pages are let go before the storage discards, and a known size of 0 makes the next header read
// measure the file again.
void TQlbDataFile1::ForgetRecordsPast(int32_t count) {
  DropPendingRecords();
  if (page_) page_->Release();
  if (countPage_) countPage_->Release();
  if (storage_->IsOpen()) storage_->Discard();
  knownDataSize_ = 0;
  if (count >= 0 && count < recordCount_) recordCount_ = count;
}

TQlbResult TQlbDataFile1::RefreshRecordCount() {
  // The count read below replaces recordCount_, which includes the held-back records. They have to
  // be in the header's count first, or their numbers would be lost.
  if (const TQlbResult written = WritePendingRecords(); written < 0) return written;
  try {
    page_->Release();
    if (countPage_) countPage_->Release();
    storage_->Invalidate();
    knownDataSize_ = DataSize();
    uint8_t b[4];
    ReadHeaderBytes(RecordCountPosition(), b, 4);
    recordCount_ = TvrMemory::GetInteger(b, sizeof b, 0);
  } catch (const EQlbEngine& e) {
    Report(e.ErrorCode, FileNameAnsi());
    return static_cast<TQlbResult>(-e.ErrorCode);
  } catch (const EvrException&) {
    Report(kMsgFileReadError, FileNameAnsi());
    return -kMsgFileReadError;
  }
  return 0;
}

void TQlbDataFile1::StoreRecordCount() {
  if (readOnly_) RaiseEngineError(kMsgFileWriteError, kCreationError);
  const int64_t position = RecordCountPosition();
  const int32_t pageSize = storage_->PageSize();
  try {
    // The count has a page object of its own, so storing it does not move page_ away from the
    // record page it is on.
    if (!countPage_) countPage_ = storage_->NewPage();
    countPage_->SelectPageForWrite(static_cast<int32_t>(position / pageSize));
    countPage_->PutInteger(static_cast<int32_t>(position % pageSize), recordCount_);
    // The storage is cut or grown to just what the records need. With a header of 1000 bytes,
    // records of 100 and pages of 4096, 50 records end at 6000 and take 2 pages; 30 end at 4000
    // and take 1.
    const int64_t end = headerSize_ + static_cast<int64_t>(recordCount_) * recordSize_;
    const auto pages = static_cast<int32_t>(std::min<int64_t>((end - 1) / pageSize + 1, INT32_MAX));
    if (pages != storage_->PageCount()) {
      // Pages past the new end are freed: the current page lets go of its tile.
      page_->Release();
      storage_->SetPageCount(pages);
    }
  } catch (const EvrJournalRefused&) {
    throw;
  } catch (const EvrException&) {
    RaiseEngineError(kMsgFileWriteError, kCreationError);
  }
}

TQlbResult TQlbDataFile1::Truncate() {
  if (readOnly_) {
    Report(kMsgFileWriteError, FileNameAnsi());
    return -kMsgFileWriteError;
  }
  // Pending records are written first so that pendingCount_ is 0 when the count drops to 0;
  // otherwise the difference of the two would turn negative.
  if (const TQlbResult written = WritePendingRecords(); written < 0) return written;
  const int32_t old = recordCount_;
  recordCount_ = 0;
  try {
    StoreRecordCount();
  } catch (const EQlbEngine&) {
    recordCount_ = old;
    Report(kMsgFileWriteError, FileNameAnsi());
    return -kMsgFileWriteError;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Records

int32_t TQlbDataFile1::FirstRecordNo() { return recordCount_ > 0 ? 1 : -kMsgRecordNotFound; }
// Record numbers are positive and failures negative, so one return value carries both. Passing 0
// gives record 1 when there is one.
int32_t TQlbDataFile1::NextRecordNo(int32_t n) {
  return n < recordCount_ ? n + 1 : -kMsgRecordNotFound;
}
int32_t TQlbDataFile1::PriorRecordNo(int32_t n) { return n >= 2 ? n - 1 : -kMsgRecordNotFound; }
int32_t TQlbDataFile1::LastRecordNo() {
  return recordCount_ > 0 ? recordCount_ : -kMsgRecordNotFound;
}

TQlbResult TQlbDataFile1::ReadRecord(int32_t n, void* buffer) {
  if (n < 1 || n > recordCount_ || !storage_->IsOpen()) return -kMsgRecordNotFound;
  // Held-back records are not in the file yet and are kept plain, so a copy does: with 103 records
  // and 3 pending, 101 to 103 come from memory and 100 from the file.
  if (n > recordCount_ - pendingCount_) {
    std::memcpy(buffer, PendingRecord(n), static_cast<size_t>(recordSize_));
    return 0;
  }
  try {
    ReadBytes(RecordPosition(n), buffer, static_cast<size_t>(recordSize_));
  } catch (const EvrException&) {
    Report(kMsgFileReadError, FileNameAnsi());
    return -kMsgFileReadError;
  }
  if (cipher_ == nullptr || !cipher_->Transforms() || recordSize_ == 0 || TakeDeciphered(n, buffer)) return 0;
  const auto size = static_cast<size_t>(recordSize_);
  // A miss right after the record before it missed reads on: the records
  // that follow go to the cipher together, side by side where the kind runs
  // buffers so, and are kept for the reads to come.
  const int32_t written = recordCount_ - pendingCount_;
  // Reading ahead stops at the last written record, since the pending ones have no bytes in the
  // file. After a miss that ended at record 4, a miss on 5 with 8 records written takes at most 4
  // records, 5 to 8.
  const int32_t count = n == lastMissed_ + 1 && cipher_->RunsUnitsTogether()
                            ? std::min(kPendingRecordLimit, written - n + 1)
                            : 1;
  // Set to the end of the group, not to n: the records read ahead then hit the kept copies, and
  // the next miss comes right after them and counts as sequential again.
  lastMissed_ = n + count - 1;
  readCipher_.resize(static_cast<size_t>(count) * size);
  std::memcpy(readCipher_.data(), buffer, size);
  if (count > 1) {
    try {
      ReadBytes(RecordPosition(n + 1), readCipher_.data() + size, static_cast<size_t>(count - 1) * size);
    } catch (const EvrException&) {
      Report(kMsgFileReadError, FileNameAnsi());
      return -kMsgFileReadError;
    }
    readPlain_.assign(readCipher_.begin(), readCipher_.end());
    uint8_t* units[kPendingRecordLimit];
    for (int32_t i = 0; i < count; ++i) units[i] = readPlain_.data() + static_cast<size_t>(i) * size;
    cipher_->DecryptUnits(std::span<uint8_t* const>(units, static_cast<size_t>(count)), size);
    for (int32_t i = 0; i < count; ++i) KeepDeciphered(n + i, readCipher_.data() + static_cast<size_t>(i) * size, units[i]);
    std::memcpy(buffer, units[0], size);
    WipeMemory(readPlain_.data(), readPlain_.size());
    return 0;
  }
  // Works in place, which is why the enciphered bytes were copied to readCipher_ before: the kept
  // slot needs both forms.
  Decipher(buffer, size);
  KeepDeciphered(n, readCipher_.data(), buffer);
  return 0;
}

TQlbResult TQlbDataFile1::WriteRecord(int32_t n, const void* buffer) {
  // One past the end is allowed so that AppendRecord can write the new record here. The count is
  // not raised by this method.
  if (n < 1 || n > recordCount_ + 1 || !storage_->IsOpen()) return -kMsgRecordNotFound;
  if (readOnly_) {
    Report(kMsgFileWriteError, FileNameAnsi());
    return -kMsgFileWriteError;
  }
  // A record still held back is replaced in memory and gets enciphered with its group later. The
  // first test keeps the number one past the end out of this branch, as no pending record stands
  // for it.
  if (n <= recordCount_ && n > recordCount_ - pendingCount_) {
    std::memcpy(PendingRecord(n), buffer, static_cast<size_t>(recordSize_));
    return 0;
  }
  scratch_.resize(static_cast<size_t>(recordSize_));
  // A damaged header may give records no bytes at all.
  if (!scratch_.empty()) std::memcpy(scratch_.data(), buffer, scratch_.size());
  Encipher(scratch_.data(), scratch_.size());
  try {
    WriteBytes(RecordPosition(n), scratch_.data(), scratch_.size());
  } catch (const EvrException&) {
    Report(kMsgFileWriteError, FileNameAnsi());
    return -kMsgFileWriteError;
  }
  // Kept only once the write went through. scratch_ holds the enciphered form and the caller's
  // buffer is still plain, so the next read of this record needs no deciphering.
  if (cipher_ != nullptr && cipher_->Transforms()) KeepDeciphered(n, scratch_.data(), buffer);
  return 0;
}

int32_t TQlbDataFile1::AppendRecord(const void* buffer) {
  if (!HasRoomForRecord()) return -kMsgNotSupportedAtLevel;
  if (HoldsBack()) {
    // A full group goes first, so that a failed write refuses this record
    // and keeps the group.
    if (pendingCount_ == kPendingRecordLimit) {
      if (const TQlbResult written = WritePendingRecords(); written < 0) return written;
    }
    const auto size = static_cast<size_t>(recordSize_);
    const auto* in = static_cast<const uint8_t*>(buffer);
    pendingRecords_.insert(pendingRecords_.end(), in, in + size);
    ++pendingCount_;
    // The record has its number now but is not in the file; a write error can still show up later,
    // from the append that finds the group full or from Flush.
    return ++recordCount_;
  }
  if (const TQlbResult written = WritePendingRecords(); written < 0) return written;
  // The bytes go in before the count. If storing the count fails, the count is taken back and the
  // bytes lie past the last record, where ReadRecord refuses to go.
  const TQlbResult r = WriteRecord(recordCount_ + 1, buffer);
  if (r < 0) return r;
  ++recordCount_;
  try {
    StoreRecordCount();
  } catch (const EQlbEngine&) {
    --recordCount_;
    Report(kMsgFileWriteError, FileNameAnsi());
    return -kMsgFileWriteError;
  }
  return recordCount_;
}

TQlbResult TQlbDataFile1::RemoveLastRecord() {
  if (recordCount_ < 1) return -kMsgRecordNotFound;
  if (readOnly_) {
    Report(kMsgFileWriteError, FileNameAnsi());
    return -kMsgFileWriteError;
  }
  if (pendingCount_ > 0) {
    // Never written: the header's count does not hold it yet.
    --pendingCount_;
    --recordCount_;
    // Wiped before the resize, which only moves the vector's end and would leave the plain bytes
    // in its memory.
    WipeMemory(pendingRecords_.data() + pendingRecords_.size() - static_cast<size_t>(recordSize_),
               static_cast<size_t>(recordSize_));
    pendingRecords_.resize(pendingRecords_.size() - static_cast<size_t>(recordSize_));
    return 0;
  }
  --recordCount_;
  try {
    StoreRecordCount();
  } catch (const EQlbEngine&) {
    ++recordCount_;
    Report(kMsgFileWriteError, FileNameAnsi());
    return -kMsgFileWriteError;
  }
  return 0;
}

int16_t TQlbDataFile1::GetRecordIdOfBuffer(const void* buffer, int32_t& id) {
  // recordIdColumn_ counts from 1, with 0 for a table without such a column. Callers test for a
  // negative result; success returns 4, not 0.
  if (recordIdColumn_ == 0) {
    id = INT32_MIN;
    return -1;
  }
  id = TvrMemory::GetInteger(buffer, offsets_[recordIdColumn_ - 1]);
  return 4;
}

TQlbResult TQlbDataFile1::SetRecordIdOfBuffer(void* buffer, int32_t id) {
  if (recordIdColumn_ == 0) return -1;
  TvrMemory::PutInteger(buffer, offsets_[recordIdColumn_ - 1], id);
  return 0;
}

// The counter lives in the header; the in-memory field follows it so that a
// rewritten header never hands out numbers again. Levels 1-4 keep it only
// with a RecordId column: without one the header's last bytes are others'.
int32_t TQlbDataFile1::GetNextRecordId() {
  // With the file open, the header's value replaces the field on every call; the field alone
  // answers when the file is closed or the header has no place for the counter.
  if (!storage_->IsOpen() || (!LevelHasDefinitionStream(level_) && !hasRecordId_)) return nextRecordId_;
  uint8_t b[4];
  ReadHeaderBytes(CounterPosition(), b, 4);
  nextRecordId_ = TvrMemory::GetInteger(b, sizeof b, 0);
  return nextRecordId_;
}

void TQlbDataFile1::SetNextRecordId(int32_t value) {
  nextRecordId_ = value;
  if (!storage_->IsOpen() || (!LevelHasDefinitionStream(level_) && !hasRecordId_)) return;
  uint8_t b[4];
  TvrMemory::PutInteger(b, 0, value);
  WriteHeaderBytes(CounterPosition(), b, 4);
}

void TQlbDataFile1::GetPrimaryKeyDef(TQlbIndexDefBytes& definition) {
  LoadIndexFields(std::span<uint8_t, kIndexFieldsBytes>(definition),
                  std::span<const uint8_t, kShortIndexFieldsBytes>(primaryKey_));
}

// Only adds to the list in memory: nothing is written to the file, and a name already there is not
// looked for.
void TQlbDataFile1::AddCheck(std::string_view name, std::u16string_view condition) {
  TQlbCheckConstraint check;
  check.Name = std::string(name);
  check.Condition = std::u16string(condition);
  checks_.push_back(std::move(check));
}

}  // namespace qlb
