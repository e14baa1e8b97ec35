#include "tables/QlbBlobFile.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

#include "foundation/QlbByteSource.h"
#include "foundation/QlbConvert.h"
#include "foundation/vrMemory.h"
#include "tables/QlbDataFile.h"

namespace qlb {
namespace {

// First free block, last block, block size: 4 bytes each.
constexpr int32_t kFileHeaderSize = 12;
constexpr uint8_t kTextEnd = 0;
constexpr uint8_t kTextEndAlt = 26;  // the old end-of-file mark also ends a text
constexpr uint8_t kCR = 13;
constexpr uint8_t kLF = 10;

bool IsTextEnd(uint8_t b) { return b == kTextEnd || b == kTextEndAlt; }

// A field of a block's header (its chain pointer, a blob's length).
int32_t BlockInteger(const uint8_t* block, int32_t blockSize, int32_t offset) {
  return TvrMemory::GetInteger(block, static_cast<size_t>(blockSize), static_cast<size_t>(offset));
}

// The blocks of a chain that a value write took so far. Each allocated block
// points ahead to the next one, so first and last describe the whole chain.
struct TakenChain {
  int32_t First = 0;
  int32_t Last = 0;
  void Add(int32_t block) {
    if (First == 0) First = block;
    Last = block;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// TQlbBlockedBinaryFile

TQlbBlockedBinaryFile::TQlbBlockedBinaryFile(std::unique_ptr<TQlbClientStorage> storage,
                                             int32_t fixedBlockSize)
    : storage_(std::move(storage)),
      fixedBlockSize_(fixedBlockSize != 0),
      blockSize_(fixedBlockSize != 0 ? fixedBlockSize : kDefaultBlobBlockSize) {
  assert(storage_ != nullptr);
}

TQlbBlockedBinaryFile::~TQlbBlockedBinaryFile() {
  try {
    Close();
  } catch (const EvrException&) {
    // A failed write at release has nowhere to go from a destructor.
  }
}

void TQlbBlockedBinaryFile::SetBlockSize(int32_t size) {
  if (!fixedBlockSize_) blockSize_ = size;
}

bool TQlbBlockedBinaryFile::PageableBlockSize(int32_t size) {
  if (size < kMinBlockSize || size > kMaxBlockSize) return false;
  const int32_t storageBlock = storage_->BlockSize();
  if (storageBlock <= 0) return false;
  return size <= storageBlock ? storageBlock % size == 0 : size % storageBlock == 0;
}

TQlbResult TQlbBlockedBinaryFile::CreateFile() {
  Precondition(encryption_ != nullptr, "TQlbBlockedBinaryFile.CreateFile: no encryption object");
  Precondition(!IsOpen(), "TQlbBlockedBinaryFile.CreateFile: already open");
  if (!PageableBlockSize(blockSize_)) return -kMsgInvalidParameter;
  storage_->SetPageSize(blockSize_);
  storage_->CreateStorage();
  // Blocks are enciphered by the cache as they go to the file; block 0 (the
  // header) stays plain.
  storage_->SetCipher(encryption_, blockSize_, blockSize_);
  page_ = storage_->NewPage();
  buffer1_ = std::make_unique<uint8_t[]>(static_cast<size_t>(blockSize_));
  buffer2_ = std::make_unique<uint8_t[]>(static_cast<size_t>(blockSize_));
  damaged_ = false;
  unusable_ = false;
  firstFree_ = 1;
  lastBlock_ = 0;
  pageLimit_ = 1;
  WriteHeader();
  return 0;
}

TQlbResult TQlbBlockedBinaryFile::OpenFile(bool readOnly, bool exclusive) {
  Precondition(encryption_ != nullptr, "TQlbBlockedBinaryFile.OpenFile: no encryption object");
  Precondition(!IsOpen(), "TQlbBlockedBinaryFile.OpenFile: already open");
  // A blob file's header is read with the storage's own page size; the
  // block size found there becomes the page size.
  storage_->SetPageSize(fixedBlockSize_ ? blockSize_ : storage_->BlockSize());
  storage_->OpenStorage(readOnly, exclusive);
  page_ = storage_->NewPage();
  damaged_ = false;
  unusable_ = false;
  ReadHeader(!fixedBlockSize_);
  if (!unusable_) {
    storage_->SetPageSize(blockSize_);
    storage_->SetCipher(encryption_, blockSize_, blockSize_);
    buffer1_ = std::make_unique<uint8_t[]>(static_cast<size_t>(blockSize_));
    buffer2_ = std::make_unique<uint8_t[]>(static_cast<size_t>(blockSize_));
  }
  return 0;
}

void TQlbBlockedBinaryFile::ReadHeader(bool takeBlockSize) {
  if (storage_->Size() < kFileHeaderSize) {
    // Not even a header: nothing in the file can be trusted.
    firstFree_ = 1;
    lastBlock_ = 0;
    pageLimit_ = 0;
    damaged_ = true;
    return;
  }
  uint8_t header[kFileHeaderSize];
  page_->SelectPage(0);
  page_->Read(0, header, kFileHeaderSize, 0);
  page_->Release();
  TMemorySource in(header, sizeof header, DamagedCode());
  firstFree_ = in.I32();
  lastBlock_ = in.I32();
  const int32_t stored = in.I32();
  if (!fixedBlockSize_) {
    const int32_t size = stored == 0 ? kDefaultBlobBlockSize : stored;
    if (takeBlockSize) {
      if (!PageableBlockSize(size)) {
        // The blocks cannot be found in the file: none is read or written.
        damaged_ = true;
        unusable_ = true;
        blockSize_ = size;
        pageLimit_ = 0;
        return;
      }
      blockSize_ = size;
    } else if (size != blockSize_) {
      damaged_ = true;  // the pages stay laid out by the size read at open
    }
  }
  pageLimit_ = storage_->Size() / blockSize_;
  if (lastBlock_ < 0 || lastBlock_ >= pageLimit_) damaged_ = true;
}

void TQlbBlockedBinaryFile::Close() {
  if (!storage_->IsOpen()) return;
  buffer1_.reset();
  buffer2_.reset();
  page_.reset();
  storage_->Close();
}

TQlbResult TQlbBlockedBinaryFile::MakeEmpty() {
  if (unusable_) return -DamagedCode();
  firstFree_ = 1;
  lastBlock_ = 0;
  page_->Release();
  storage_->SetPageCount(1);
  pageLimit_ = 1;
  WriteHeader();
  return 0;
}

void TQlbBlockedBinaryFile::Flush() { storage_->Flush(); }

void TQlbBlockedBinaryFile::Discard() {
  page_->Release();
  storage_->Discard();
}

void TQlbBlockedBinaryFile::Reopen() { storage_->Reopen(); }

void TQlbBlockedBinaryFile::Refresh() {
  page_->Release();
  storage_->Invalidate();
  if (unusable_) return;
  // Damage found before stays: it is never cleared while the file is open.
  const bool wasDamaged = damaged_;
  ReadHeader(false);
  damaged_ = damaged_ || wasDamaged;
}

int64_t TQlbBlockedBinaryFile::Size() { return storage_->Size(); }

void TQlbBlockedBinaryFile::WriteHeader() {
  page_->SelectPageForWrite(0);
  page_->PutInteger(0, firstFree_);
  page_->PutInteger(4, lastBlock_);
  page_->PutInteger(8, blockSize_);
}

void TQlbBlockedBinaryFile::ReadBlock(int32_t n, uint8_t* buffer) {
  assert(n >= 1 && n < pageLimit_);
  page_->SelectPage(n);
  page_->Read(0, buffer, blockSize_, 0);
}

void TQlbBlockedBinaryFile::WriteBlock(int32_t n, const uint8_t* buffer) {
  assert(n >= 1);
  page_->SelectPageForWrite(n);
  page_->Write(buffer, 0, blockSize_, 0);
}

int32_t TQlbBlockedBinaryFile::NextAllocation() const {
  return firstFree_ >= 1 && firstFree_ <= lastBlock_ ? firstFree_ : lastBlock_ + 1;
}

// The buffer holds the block to write; its next word is set here to the
// block that the following allocation takes (or -1 for the last block).
// On failure nothing is written and first free and last stay, except for a
// broken free list, which is dropped (the file is then damaged).
int32_t TQlbBlockedBinaryFile::AllocateBlock(uint8_t* buffer, bool isLast) {
  const int64_t block = NextAllocation();
  if (block + 1 > kMaxBlockNumber) return -kMsgBlobFileTooLarge;
  if (block == static_cast<int64_t>(lastBlock_) + 1) {
    TvrMemory::PutInteger(buffer, kNextOffset, isLast ? -1 : static_cast<int32_t>(block + 1));
    WriteBlock(static_cast<int32_t>(block), buffer);
    lastBlock_ = static_cast<int32_t>(block);
    firstFree_ = lastBlock_ + 1;
    pageLimit_ = std::max<int64_t>(pageLimit_, block + 1);
    return lastBlock_;
  }
  uint8_t* freeBlock = buffer2_.get();
  ReadBlock(static_cast<int32_t>(block), freeBlock);
  const int32_t freeNext = BlockInteger(freeBlock, BlockSize(), kNextOffset);
  if (freeNext < 0) {
    firstFree_ = lastBlock_ + 1;
    return Damaged();
  }
  // Where the list ends (a number beyond last), the next allocation appends.
  const int32_t following = freeNext >= 1 && freeNext <= lastBlock_ ? freeNext : lastBlock_ + 1;
  TvrMemory::PutInteger(buffer, kNextOffset, isLast ? -1 : following);
  WriteBlock(static_cast<int32_t>(block), buffer);
  firstFree_ = freeNext;
  return static_cast<int32_t>(block);
}

void TQlbBlockedBinaryFile::LinkToFreeList(int32_t firstBlock, int32_t lastBlock,
                                           uint8_t* lastBuffer) {
  TvrMemory::PutInteger(lastBuffer, kNextOffset, firstFree_);
  WriteBlock(lastBlock, lastBuffer);
  firstFree_ = firstBlock;
  WriteHeader();
}

void TQlbBlockedBinaryFile::GiveBackBlocks(int32_t firstBlock, int32_t lastBlock) noexcept {
  if (firstBlock == 0) return;
  try {
    uint8_t* buffer = buffer2_.get();
    ReadBlock(lastBlock, buffer);
    LinkToFreeList(firstBlock, lastBlock, buffer);
  } catch (const EvrException&) {
    // The failure that stopped the write is the one reported.
  }
}

void TQlbBlockedBinaryFile::RebuildFreeList(const std::vector<bool>& used) {
  if (unusable_) return;
  lastBlock_ = static_cast<int32_t>(std::clamp<int64_t>(lastBlock_, 0, std::max<int64_t>(pageLimit_ - 1, 0)));
  uint8_t* buffer = buffer1_.get();
  int32_t head = lastBlock_ + 1;  // beyond last: the list is empty
  for (int32_t n = lastBlock_; n >= 1; --n) {
    if (static_cast<size_t>(n) < used.size() && used[static_cast<size_t>(n)]) continue;
    std::memset(buffer, 0, static_cast<size_t>(blockSize_));
    TvrMemory::PutInteger(buffer, kNextOffset, head);
    WriteBlock(n, buffer);
    head = n;
  }
  firstFree_ = head;
  damaged_ = false;
  WriteHeader();
}

int32_t TQlbBlockedBinaryFile::BuildBlockTable(std::vector<TQlbBlockTableEntry>& table,
                                               int32_t& count, int32_t& firstFree) {
  table.clear();
  count = 0;
  firstFree = firstFree_;
  if (unusable_) return -kMsgFileReadError;
  const int64_t present = std::max<int64_t>(pageLimit_ - 1, 0);
  count = static_cast<int32_t>(std::min<int64_t>(present, std::max(lastBlock_, 0)));
  const int32_t result = lastBlock_ > present ? 1 : 0;
  try {
    table.resize(static_cast<size_t>(count));
    uint8_t* buffer = buffer1_.get();
    const auto payload = static_cast<size_t>(PayloadSize());
    for (int32_t n = 1; n <= count; ++n) {
      ReadBlock(n, buffer);
      TQlbBlockTableEntry& e = table[static_cast<size_t>(n - 1)];
      e.Next = BlockInteger(buffer, BlockSize(), kNextOffset);
      const uint8_t* p = buffer + kPayloadOffset;
      e.HasEnd = std::memchr(p, kTextEnd, payload) != nullptr ||
                 std::memchr(p, kTextEndAlt, payload) != nullptr;
    }
  } catch (const EQlbPageManager&) {
    table.clear();
    table.shrink_to_fit();
    count = 0;
    return -kMsgFileReadError;
  }
  return result;
}

// ---------------------------------------------------------------------------
// TQlbMemoFile

TQlbMemoFile::TQlbMemoFile(std::unique_ptr<TQlbClientStorage> storage)
    : TQlbBlockedBinaryFile(std::move(storage), kMemoBlockSize) {}

template <typename Visit>
int32_t TQlbMemoFile::WalkChain(int32_t firstBlock, int32_t& lastBlock, Visit&& visit) {
  uint8_t* buffer = Buffer1();
  const auto payload = static_cast<size_t>(PayloadSize());
  int32_t n = firstBlock;
  // A chain visits each block once: more steps than blocks is a cycle.
  for (int64_t steps = 1, most = MaxChainLength(); steps <= most; ++steps) {
    if (!ValidBlock(n)) return Damaged();
    ReadBlock(n, buffer);
    const uint8_t* p = buffer + kPayloadOffset;
    size_t used = payload;
    for (size_t i = 0; i < payload; ++i) {
      if (IsTextEnd(p[i])) {
        used = i;
        break;
      }
    }
    visit(p, used);
    if (used < payload) {
      lastBlock = n;
      return 0;
    }
    n = BlockInteger(buffer, BlockSize(), kNextOffset) & kBlockMask;
  }
  return Damaged();
}

int32_t TQlbMemoFile::GetLength(int32_t firstBlock) {
  if (firstBlock == 0) return 0;
  int64_t length = 0;
  int32_t last = 0;
  const int32_t r = WalkChain(firstBlock, last, [&length](const uint8_t* p, size_t used) {
    length += static_cast<int64_t>(used);
    for (size_t i = 0; i < used; ++i) length += p[i] == kCR ? 1 : 0;
  });
  if (r < 0) return r;
  return static_cast<int32_t>(std::min<int64_t>(length, std::numeric_limits<int32_t>::max()));
}

int32_t TQlbMemoFile::FreeChain(int32_t firstBlock) {
  if (damaged_) return -kMsgMemoFileDamaged;
  if (firstBlock <= 0) return 0;
  int32_t last = 0;
  const int32_t r = WalkChain(firstBlock, last, [](const uint8_t*, size_t) {});
  if (r < 0) return r;
  // A free block reads as an empty text: one a damaged record names must
  // not go into the free list again, or two values would share its blocks.
  // A chain's last block holds -1; a free block holds the next free one (a
  // number beyond last at the list's end), never a negative one. Such blocks
  // are left where they are: a few lost blocks, where linking them would
  // lose values.
  if (BlockInteger(Buffer1(), BlockSize(), kNextOffset) >= 0) return 0;
  LinkToFreeList(firstBlock, last, Buffer1());
  return 0;
}

int32_t TQlbMemoFile::ReadValue(int32_t firstBlock, std::string& value) {
  return ReadText(firstBlock, value, false, -1);
}

int32_t TQlbMemoFile::ReadText(int32_t firstBlock, std::string& text, bool crAsBlank,
                               int32_t maxLength) {
  text.clear();
  if (firstBlock == 0 || maxLength == 0) return 0;
  const size_t limit = maxLength < 0 ? std::numeric_limits<size_t>::max()
                                     : static_cast<size_t>(maxLength);
  auto finish = [this, &text]() -> int32_t {
    if (LevelStoresOemText(level_)) OemToAnsiStr(text);
    return 0;
  };
  uint8_t* buffer = Buffer1();
  const auto payload = static_cast<size_t>(PayloadSize());
  int32_t n = firstBlock;
  for (int64_t steps = 1, most = MaxChainLength(); steps <= most; ++steps) {
    if (!ValidBlock(n)) break;
    ReadBlock(n, buffer);
    const uint8_t* p = buffer + kPayloadOffset;
    size_t i = 0;
    while (i < payload) {
      // Plain bytes go over in runs; the four special bytes one by one.
      size_t j = i;
      while (j < payload && p[j] != kCR && p[j] != kLF && !IsTextEnd(p[j])) ++j;
      const size_t take = std::min(j - i, limit - text.size());
      text.append(reinterpret_cast<const char*>(p + i), take);
      if (take < j - i || text.size() == limit) return finish();
      if (j == payload) break;
      const uint8_t b = p[j];
      if (IsTextEnd(b)) return finish();
      if (b == kLF || crAsBlank) {
        text.push_back(' ');
      } else if (limit - text.size() >= 2) {
        text.append("\r\n", 2);
      } else {
        return finish();  // a line break that would pass the limit is dropped whole
      }
      i = j + 1;
    }
    n = BlockInteger(buffer, BlockSize(), kNextOffset) & kBlockMask;
  }
  text.clear();
  return Damaged();
}

int32_t TQlbMemoFile::WriteText(int32_t oldFirstBlock, std::string_view text) {
  if (damaged_) return -kMsgMemoFileDamaged;
  if (oldFirstBlock > 0) {
    const int32_t r = FreeChain(oldFirstBlock);
    if (r < 0) return r;
  }
  uint8_t* buffer = Buffer1();
  const int32_t blockSize = BlockSize();
  const bool oem = LevelStoresOemText(level_);
  TakenChain taken;
  int32_t pos = kPayloadOffset;
  try {
    for (size_t i = 0; i < text.size(); ++i) {
      auto c = static_cast<uint8_t>(text[i]);
      if (c == kLF) {
        c = kCR;
      } else if (c == kCR) {
        if (i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) == kLF) ++i;
      } else if (oem) {
        c = static_cast<uint8_t>(AnsiToOemChar(static_cast<char>(c)));
      }
      // Readers stop at the first end byte, so the stored text stops there too.
      if (IsTextEnd(c)) break;
      buffer[pos++] = c;
      if (pos == blockSize) {
        const int32_t block = AllocateBlock(buffer, false);
        if (block < 0) {
          GiveBackBlocks(taken.First, taken.Last);
          return block;
        }
        taken.Add(block);
        pos = kPayloadOffset;
      }
    }
    if (taken.First == 0 && pos == kPayloadOffset) return 0;  // nothing to store
    buffer[pos++] = kTextEnd;
    std::memset(buffer + pos, 0, static_cast<size_t>(blockSize - pos));
    const int32_t block = AllocateBlock(buffer, true);
    if (block < 0) {
      GiveBackBlocks(taken.First, taken.Last);
      return block;
    }
    taken.Add(block);
    WriteHeader();
  } catch (...) {
    GiveBackBlocks(taken.First, taken.Last);
    throw;
  }
  return taken.First;
}

int32_t TQlbMemoFile::CheckChains() {
  std::vector<TQlbBlockTableEntry> table;
  int32_t count = 0;
  int32_t firstFree = 0;
  const int32_t built = BuildBlockTable(table, count, firstFree);
  if (built < 0) return built;
  // walk[b]: the walk that reached block b (0 none). head[b]: b started a
  // walk and no predecessor has reached it yet.
  std::vector<int32_t> walk(static_cast<size_t>(count) + 1, 0);
  std::vector<uint8_t> head(static_cast<size_t>(count) + 1, 0);
  int32_t id = 0;
  auto run = [&](int32_t start, bool startIsHead) -> int32_t {
    ++id;
    int64_t b = start;
    bool first = true;
    while (b >= 1 && b <= count) {
      const auto i = static_cast<size_t>(b);
      if (walk[i] == id) return 1;
      if (walk[i] != 0) {
        if (!first && head[i] != 0) {
          head[i] = 0;  // the start of an earlier walk has its one predecessor
          return 0;
        }
        return 2;
      }
      walk[i] = id;
      head[i] = first && startIsHead ? 1 : 0;
      first = false;
      b = table[i - 1].Next & kBlockMask;
    }
    return 0;
  };
  if (const int32_t r = run(firstFree, false); r != 0) return r;
  for (int32_t b = 1; b <= count; ++b) {
    if (walk[static_cast<size_t>(b)] != 0) continue;
    if (const int32_t r = run(b, true); r != 0) return r;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// TQlbBlobFile

TQlbBlobFile::TQlbBlobFile(std::unique_ptr<TQlbClientStorage> storage)
    : TQlbBlockedBinaryFile(std::move(storage), 0) {}

bool TQlbBlobFile::EndsChain(const uint8_t* block) const {
  return !ValidBlock(BlockInteger(block, BlockSize(), kNextOffset) & kBlockMask);
}

int64_t TQlbBlobFile::BlocksFor(int64_t length) const {
  const int64_t first = BlockSize() - kFirstDataOffset;
  if (length <= first) return 1;
  const int64_t further = PayloadSize();
  return 1 + (length - first + further - 1) / further;
}

int32_t TQlbBlobFile::ReadFirstBlock(int32_t firstBlock) {
  if (unusable_ || !ValidBlock(firstBlock)) return Damaged();
  ReadBlock(firstBlock, Buffer1());
  const int32_t length = BlockInteger(Buffer1(), BlockSize(), kLengthOffset);
  // A length that more blocks than the file holds would need is as broken
  // as a negative one.
  if (length < 0 || BlocksFor(length) > MaxChainLength()) return Damaged();
  return length;
}

int32_t TQlbBlobFile::GetLength(int32_t firstBlock) {
  if (firstBlock == 0) return 0;
  return ReadFirstBlock(firstBlock);
}

int32_t TQlbBlobFile::GetFormat(int32_t firstBlock) {
  if (firstBlock == 0) return 0;
  const int32_t length = ReadFirstBlock(firstBlock);
  if (length < 0) return length;
  if (length < 2) return 0;
  return TvrMemory::GetWord(Buffer1(), static_cast<size_t>(BlockSize()), kFirstDataOffset);
}

int32_t TQlbBlobFile::ReadBytes(int32_t firstBlock, std::string& value) {
  value.clear();
  if (firstBlock == 0) return 0;
  const int32_t length = ReadFirstBlock(firstBlock);
  if (length < 0) return length;
  value.resize(static_cast<size_t>(length));
  uint8_t* buffer = Buffer1();
  size_t done = std::min<size_t>(value.size(), static_cast<size_t>(BlockSize() - kFirstDataOffset));
  std::memcpy(value.data(), buffer + kFirstDataOffset, done);
  const auto further = static_cast<size_t>(PayloadSize());
  // ReadFirstBlock bounded the length by the blocks present, so this walk ends.
  while (done < value.size()) {
    const int32_t next = BlockInteger(buffer, BlockSize(), kNextOffset) & kBlockMask;
    if (!ValidBlock(next)) {
      value.clear();
      return Damaged();
    }
    ReadBlock(next, buffer);
    const size_t take = std::min(value.size() - done, further);
    std::memcpy(value.data() + done, buffer + kPayloadOffset, take);
    done += take;
  }
  if (!EndsChain(buffer)) {
    value.clear();
    return Damaged();
  }
  return 0;
}

int32_t TQlbBlobFile::ReadValue(int32_t firstBlock, std::string& value) {
  return ReadBytes(firstBlock, value);
}

int32_t TQlbBlobFile::ReadWideText(int32_t firstBlock, std::u16string& text) {
  text.clear();
  std::string bytes;
  const int32_t r = ReadBytes(firstBlock, bytes);
  if (r < 0) return r;
  text.resize(bytes.size() / 2);
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = TvrMemory::GetWord(bytes.data(), bytes.size(), 2 * i);
  }
  return 0;
}

int32_t TQlbBlobFile::WriteWideText(int32_t oldFirstBlock, std::u16string_view text) {
  std::string bytes(text.size() * 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) TvrMemory::PutWord(bytes.data(), 2 * i, text[i]);
  return WriteBytes(oldFirstBlock, reinterpret_cast<const uint8_t*>(bytes.data()),
                    static_cast<int64_t>(bytes.size()));
}

int32_t TQlbBlobFile::WriteValue(int32_t oldFirstBlock, std::string_view value) {
  return WriteBytes(oldFirstBlock, reinterpret_cast<const uint8_t*>(value.data()),
                    static_cast<int64_t>(value.size()));
}

int32_t TQlbBlobFile::WriteBytes(int32_t oldFirstBlock, const uint8_t* data, int64_t length) {
  if (damaged_) return -kMsgBlobFileDamaged;
  if (length > std::numeric_limits<int32_t>::max()) return -kMsgBlobFileTooLarge;
  if (oldFirstBlock > 0) {
    const int32_t r = FreeChain(oldFirstBlock);
    if (r < 0) return r;
  }
  if (length == 0) return 0;
  uint8_t* buffer = Buffer1();
  const int32_t blockSize = BlockSize();
  TakenChain taken;
  try {
    TvrMemory::PutInteger(buffer, kLengthOffset, static_cast<int32_t>(length));
    int32_t offset = kFirstDataOffset;
    int64_t done = 0;
    while (true) {
      const int64_t take = std::min<int64_t>(length - done, blockSize - offset);
      std::memcpy(buffer + offset, data + done, static_cast<size_t>(take));
      done += take;
      const bool isLast = done == length;
      if (isLast) {
        std::memset(buffer + offset + take, 0, static_cast<size_t>(blockSize - offset - take));
      }
      const int32_t block = AllocateBlock(buffer, isLast);
      if (block < 0) {
        GiveBackBlocks(taken.First, taken.Last);
        return block;
      }
      taken.Add(block);
      if (isLast) break;
      offset = kPayloadOffset;
    }
    WriteHeader();
  } catch (...) {
    GiveBackBlocks(taken.First, taken.Last);
    throw;
  }
  return taken.First;
}

int32_t TQlbBlobFile::FreeChain(int32_t firstBlock) {
  if (damaged_) return -kMsgBlobFileDamaged;
  if (firstBlock <= 0) return 0;
  const int32_t length = ReadFirstBlock(firstBlock);
  if (length < 0) return length;
  uint8_t* buffer = Buffer1();
  int32_t last = firstBlock;
  int64_t remaining = static_cast<int64_t>(length) - (BlockSize() - kFirstDataOffset);
  while (remaining > 0) {
    const int32_t next = BlockInteger(buffer, BlockSize(), kNextOffset) & kBlockMask;
    if (!ValidBlock(next)) return Damaged();
    ReadBlock(next, buffer);
    last = next;
    remaining -= PayloadSize();
  }
  // Linking a looping chain into the free list would loop the list too.
  if (!EndsChain(buffer)) return Damaged();
  // A chain ends with -1; a free block that a damaged record names (the
  // free list's end) holds a number beyond last: left as it is.
  if (BlockInteger(buffer, BlockSize(), kNextOffset) >= 0) return 0;
  LinkToFreeList(firstBlock, last, buffer);
  return 0;
}

}  // namespace qlb
