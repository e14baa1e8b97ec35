// Memo and blob files: the block-chain files that hold a table's memo texts
// (".mmo"), blob bytes and wide memo texts (".blb"); the record keeps only
// the number of the first block of a value's chain. The engine table
// creates, opens and closes them and calls them from its record operations;
// they read and write whole blocks through a client storage of the page
// cache (one page per block) and pass every block but the header through
// the table's encryption object.
//
// File format (little-endian; block n occupies bytes n x block size to
// n x block size + block size - 1):
//
// Block 0, the header (plain, never enciphered):
//   offset 0   u32   first free block; beyond the last block = none free,
//                    new blocks are appended
//   offset 4   u32   last block (blocks 1..last are data or free blocks)
//   offset 8   u32   block size in bytes (memo files: always 256, not read)
//   offset 12  rest  unused
//
// Every other block, enciphered as a whole:
//   offset 0   u32   next block of the chain in the low 28 bits; -1 in the
//                    last block of a chain; a free block holds the next
//                    free block (the list ends with a number beyond last)
//   offset 4   ...   payload, block size - 4 bytes
//
// Memo value (block size 256): the payloads of the chain in order hold the
//   text, ended by a 0 byte (a 26 byte also ends it when read). A line break
//   is one CR (13). Below table level 2 the characters are OEM (code page
//   850), from level 2 ANSI. A text that exactly fills its blocks gets one
//   more block holding only the 0.
// Blob value: first block: offset 4 length (u32), offset 8 the first
//   block size - 8 data bytes; every further block block size - 4 data bytes
//   at offset 4. An empty blob has no chain (block number 0).
// Wide memo value: a blob whose bytes are the UTF-16LE units of the text.
//
// A chain is written in allocation order, each block pointing ahead to the
// block the following allocation takes (the head of the free list, or the
// block after the last).
//
// Results: block numbers and 0 on success; a negated engine message number
// on failure: 112 broken memo chain or write to a damaged memo file,
// 113 the same for blob files (also a negative blob length, a chain that
// goes on past the block where its length ends, or a broken free list), 156
// block numbers exhausted. Failures of the page cache itself
// (EQlbPageManager) pass through as exceptions. No locks of its own: the
// engine table holds its read or write lock around every call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbCrypt.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbPageMan.h"

namespace qlb {

// One block of a file as BuildBlockTable sees it (for the table check).
struct TQlbBlockTableEntry {
  int32_t Next = 0;     // the block's first word as stored
  int32_t Owner = 0;    // 0 not yet seen; the checker sets -1 (free) or a record number
  int32_t Column = -1;  // the column of the owning chain, -1 none
  bool HasEnd = false;  // the payload holds a 0 or 26 byte (a memo text ends here)
};

class TQlbBlockedBinaryFile {
 public:
  static constexpr int32_t kBlockMask = 0x0FFFFFFF;      // 28-bit block numbers
  static constexpr int32_t kMaxBlockNumber = 0x0FFFFFFF;
  static constexpr int32_t kDefaultBlobBlockSize = 4096;  // a stored size of 0
  static constexpr int32_t kMinBlockSize = 16;
  static constexpr int32_t kMaxBlockSize = 65768;
  static constexpr int32_t kNextOffset = 0;
  static constexpr int32_t kPayloadOffset = 4;

  virtual ~TQlbBlockedBinaryFile();
  TQlbBlockedBinaryFile(const TQlbBlockedBinaryFile&) = delete;
  TQlbBlockedBinaryFile& operator=(const TQlbBlockedBinaryFile&) = delete;

  // Blob files only (memo files keep 256); before CreateFile.
  void SetBlockSize(int32_t size);
  // Required before CreateFile/OpenFile, also for plain tables (the no-op kind).
  void SetEncryption(TQlbEncryption* encryption) { encryption_ = encryption; }
  void SetLevel(int32_t level) { level_ = level; }
  int32_t Level() const { return level_; }

  // Creates the file and leaves it open. -49 when the block size cannot
  // hold a value or cannot be paged by the cache.
  TQlbResult CreateFile();
  // Opens the file and reads the header. An unusable header (block size out
  // of range, last block beyond the file) leaves the file open but damaged.
  TQlbResult OpenFile(bool readOnly, bool exclusive);
  // Frees the buffers and closes the storage (the page cache writes what was
  // not flushed when its last user releases the file).
  void Close();
  bool IsOpen() const { return page_ != nullptr; }

  // Back to no blocks: header first free 1, last 0; the storage keeps one page.
  TQlbResult MakeEmpty();
  void Flush();
  void Discard();
  void Reopen();
  // Drops cached pages and reads the header again (another process wrote).
  void Refresh();
  int64_t Size();
  void WriteHeader();

  // Whole blocks, plain in the caller's buffer (block size bytes). The
  // block number must lie in the file (asserted); callers check it.
  void ReadBlock(int32_t n, uint8_t* buffer);
  void WriteBlock(int32_t n, const uint8_t* buffer);
  // Sets the buffer's next word and writes it to a new block (see the .cpp):
  // the block number, -156, or -112/-113 for a broken free list.
  int32_t AllocateBlock(uint8_t* buffer, bool isLast);

  // After a crash left the list in doubt: every block from 1 to last that
  // `used` (indexed by block number) does not mark becomes free, linked in
  // ascending order, and the header is written. A last block beyond the file
  // is cut back to it. The file is usable again afterwards.
  void RebuildFreeList(const std::vector<bool>& used);

  // Reads blocks 1 to count = min(file blocks - 1, last) into the table.
  // Result 1 when the header's last block lies beyond the file, else 0.
  int32_t BuildBlockTable(std::vector<TQlbBlockTableEntry>& table, int32_t& count,
                          int32_t& firstFree);

  // Memo: the text with CR read as CR LF. Blob: the bytes.
  virtual int32_t ReadValue(int32_t firstBlock, std::string& value) = 0;
  // Frees the old chain (when above 0) and stores the value in a new one:
  // the new first block, 0 for an empty value, or a negated error. A value
  // that fails half way gives back every block it took.
  virtual int32_t WriteValue(int32_t oldFirstBlock, std::string_view value) = 0;
  // Puts the chain in front of the free list and writes the header.
  virtual int32_t FreeChain(int32_t firstBlock) = 0;
  // Memo: 0 every chain ends, 1 a chain runs into itself, 2 a block is
  // reached from two predecessors. Blob: 0.
  virtual int32_t CheckChains() = 0;

  int32_t BlockSize() const { return blockSize_; }
  int32_t FirstFree() const { return firstFree_; }
  int32_t LastBlock() const { return lastBlock_; }
  bool IsDamaged() const { return damaged_; }
  TQlbClientStorage& Storage() { return *storage_; }

 protected:
  // The file owns the client storage (named by the caller) from now on. A
  // fixed block size is never read from the header (memo files).
  TQlbBlockedBinaryFile(std::unique_ptr<TQlbClientStorage> storage, int32_t fixedBlockSize);

  // The engine message of a broken chain of this kind of file.
  virtual int16_t DamagedCode() const = 0;
  int32_t Damaged() {
    damaged_ = true;
    return -DamagedCode();
  }
  // A block that a chain may name: 1..last and inside the file.
  bool ValidBlock(int64_t n) const { return n >= 1 && n <= lastBlock_ && n < pageLimit_; }
  // The most blocks a chain can have; a longer walk runs in a cycle.
  int64_t MaxChainLength() const { return std::min<int64_t>(lastBlock_, pageLimit_ - 1); }
  int32_t PayloadSize() const { return blockSize_ - kPayloadOffset; }
  // The block that the next allocation takes.
  int32_t NextAllocation() const;
  // Puts a chain whose last block is known in front of the free list and
  // writes that block and the header.
  void LinkToFreeList(int32_t firstBlock, int32_t lastBlock, uint8_t* lastBuffer);
  // Gives back the blocks a failed value write took (first..last in chain
  // order); errors while doing so are swallowed: the original one counts.
  void GiveBackBlocks(int32_t firstBlock, int32_t lastBlock) noexcept;

  uint8_t* Buffer1() { return buffer1_.get(); }

  int32_t level_ = 0;
  int32_t lastBlock_ = 0;
  bool damaged_ = false;
  bool unusable_ = false;  // the block size cannot be paged: no block is read

 private:
  // Reads first free and last (and, when taken, the block size) from block 0.
  void ReadHeader(bool takeBlockSize);
  bool PageableBlockSize(int32_t size);

  std::unique_ptr<TQlbClientStorage> storage_;
  std::unique_ptr<TQlbClientStoragePage> page_;
  TQlbEncryption* encryption_ = nullptr;
  bool fixedBlockSize_;
  int32_t blockSize_;
  int32_t firstFree_ = 1;
  int64_t pageLimit_ = 0;  // blocks the storage holds (block numbers below it are readable)
  std::unique_ptr<uint8_t[]> buffer1_;
  std::unique_ptr<uint8_t[]> buffer2_;
};

class TQlbMemoFile final : public TQlbBlockedBinaryFile {
 public:
  static constexpr int32_t kMemoBlockSize = 256;

  explicit TQlbMemoFile(std::unique_ptr<TQlbClientStorage> storage);

  int32_t ReadValue(int32_t firstBlock, std::string& value) override;
  int32_t WriteValue(int32_t oldFirstBlock, std::string_view value) override {
    return WriteText(oldFirstBlock, value);
  }
  int32_t FreeChain(int32_t firstBlock) override;
  int32_t CheckChains() override;

  // Stores the text; it ends at its first 0 or 26 byte (after the code-page
  // conversion), which is where every reader stops.
  int32_t WriteText(int32_t oldFirstBlock, std::string_view text);
  // CR reads as CR LF (a blank with crAsBlank), a stored LF as a blank; at
  // most maxLength characters (no limit when negative), a CR LF that would
  // pass the limit is dropped whole. Result 0 or -112.
  int32_t ReadText(int32_t firstBlock, std::string& text, bool crAsBlank, int32_t maxLength);
  // The length ReadValue gives: payload bytes to the end plus one per CR.
  int32_t GetLength(int32_t firstBlock);

 protected:
  int16_t DamagedCode() const override { return kMsgMemoFileDamaged; }

 private:
  // Follows the chain to the block holding the text's end; visit gets each
  // block's payload and the count of text bytes in it.
  template <typename Visit>
  int32_t WalkChain(int32_t firstBlock, int32_t& lastBlock, Visit&& visit);
};

class TQlbBlobFile final : public TQlbBlockedBinaryFile {
 public:
  static constexpr int32_t kLengthOffset = 4;
  static constexpr int32_t kFirstDataOffset = 8;

  explicit TQlbBlobFile(std::unique_ptr<TQlbClientStorage> storage);

  int32_t ReadValue(int32_t firstBlock, std::string& value) override;
  int32_t WriteValue(int32_t oldFirstBlock, std::string_view value) override;
  int32_t FreeChain(int32_t firstBlock) override;
  int32_t CheckChains() override { return 0; }

  // The text as UTF-16LE bytes; reading takes byte length / 2 units.
  int32_t ReadWideText(int32_t firstBlock, std::u16string& text);
  int32_t WriteWideText(int32_t oldFirstBlock, std::u16string_view text);

  // The length field of the first block (0 for block 0), or -113.
  int32_t GetLength(int32_t firstBlock);
  // The first two data bytes when the length is at least 2, else 0; or -113.
  int32_t GetFormat(int32_t firstBlock);

 protected:
  int16_t DamagedCode() const override { return kMsgBlobFileDamaged; }

 private:
  // Reads the first block into Buffer1 and checks its length against the
  // blocks the file holds: the length, or -113.
  int32_t ReadFirstBlock(int32_t firstBlock);
  // The blocks a value of this length takes.
  int64_t BlocksFor(int64_t length) const;
  // The block where a value's length runs out must end its chain. The walk
  // is bounded by the length, so a chain that loops back within the file
  // would otherwise hand back a block's bytes twice; in a loop, the block
  // where the walk stops always names another block of the chain.
  bool EndsChain(const uint8_t* block) const;
  int32_t WriteBytes(int32_t oldFirstBlock, const uint8_t* data, int64_t length);
  int32_t ReadBytes(int32_t firstBlock, std::string& value);
};

}  // namespace qlb
