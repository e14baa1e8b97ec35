// The process-wide page cache. Index files (through the B-tree), memo, blob
// and data files never read or write their files directly: each holds a
// TQlbClientStorage, selects pages with TQlbClientStoragePage objects, changes
// bytes in them and flushes the storage. The single TQlbPageManager behind
// them keeps the open files (storages) and cached runs of blocks (tiles) in a
// hash table that grows with the number of tiles, and reads and writes through
// TvrFileSystem, so operating-system files and the container's virtual files
// share one cache.
//
// Memory: above CacheLimit clean, unused tiles make room for new ones, those
// not used lately first (a clock over the order they became unused). Changed
// and held tiles are never dropped and count against the limit too; the cache never writes a changed tile on its own, so
// its owners flush or spill (the tiles used longest ago first) when
// OverLimit says they must. A storage read in ascending
// tile order is read ahead several tiles at a time.
//
// Geometry: a storage's block size is its file system's block size. A client's
// page size divides the block size (several pages per block) or is a multiple
// of it (one page over several blocks). A tile holds max(1, page size / block
// size) consecutive blocks starting at a multiple of that count.
//
// A storage is one file, found again by identity: device and inode for a file
// system that can tell them (IQlbFileIdentity), else the file-system object
// and the name that file system reports (ExpandFileName; ASCII case folded
// when the file system is case-insensitive).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "foundation/QlbErrors.h"
#include "foundation/QlbThreadAnnotations.h"
#include "foundation/vrClasses.h"
#include "foundation/vrContainers.h"
#include "foundation/vrFileSystem.h"

namespace qlb {

class TQlbPageManager;
class TQlbClientStorage;
class TQlbEncryption;

// Failures of the cache. The text of one raised by an operation is the
// operation text and the message text joined by ": ".
class EQlbPageManager : public EvrException {
 public:
  EQlbPageManager(const std::string& operation, const std::string& message)
      : EvrException(operation + ": " + message) {}

 protected:
  explicit EQlbPageManager(const std::string& text) : EvrException(text) {}
};

class EQlbPMStorageNotFound : public EQlbPageManager {
 public:
  explicit EQlbPMStorageNotFound(const std::string& name);
};

class EQlbPMStorageAccessDenied : public EQlbPageManager {
 public:
  // `code`: the file system's error code of the failed open.
  EQlbPMStorageAccessDenied(const std::string& name, int32_t code);
  EQlbPMStorageAccessDenied(const std::string& name, const std::string& reason);

  int32_t Code = 0;
};


// What makes two storages the same file.
struct TQlbStorageKey {
  bool HasDevice = false;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  const TvrFileSystem* FileSystem = nullptr;  // name identities only
  std::string Name;                            // name identities only
  bool operator==(const TQlbStorageKey& o) const;
};

// What must reach its own file before any changed tile reaches a file: the
// undo records that a transaction holds back to write them together. The
// cache asks every one registered before each write of a tile.
class IQlbWriteAhead {
 public:
  // Writes what is held back; raises (EvrException) when it cannot, and the
  // tile is then not written.
  virtual void WriteAhead() = 0;

 protected:
  ~IQlbWriteAhead() = default;
};

// A cached run of blocks of one storage.
class TQlbStorageTile {
 public:
  static constexpr int32_t kClean = 0;
  static constexpr int32_t kInvalid = -1;

  TQlbStorageTile(TQlbPageManager* manager, int32_t storageId, int64_t firstBlock,
                  int32_t blockCount, int32_t blockSize, std::unique_ptr<uint8_t[]> buffer);

  TQlbPageManager* Manager;
  std::unique_ptr<uint8_t[]> Buffer;
  // 0 clean, > 0 the owner number of the client that changed it last, -1 to
  // be read again before use. Atomic: page writes mark it without the lock.
  std::atomic<int32_t> Modified{kClean};
  int32_t StorageId;
  int64_t FirstBlock;
  int32_t BlockCount;
  int32_t Size;  // bytes in Buffer
  std::unique_ptr<TQlbStorageTile> Next;  // bucket chain
  int32_t UseCount = 0;
  // Detached tiles are out of the hash table: their geometry or storage went
  // away while a page still held them. Droppable ones are never written.
  // Atomic: a page that holds the tile reads it without the lock.
  std::atomic<bool> Detached{false};
  bool Droppable = false;
  // On its storage's ModifiedTiles list (under the manager's lock).
  bool Listed = false;
  // May be evicted: in the hash table, unused, unchanged and unlisted. The
  // recency list holds every such tile and, until eviction passes them, some
  // that stopped being so; Referenced marks a use since eviction last passed.
  // All under the manager's lock.
  bool Evictable = false;
  bool InLru = false;
  bool Referenced = false;
  // Read by an in-order run: it joins the list at the oldest end, so a scan
  // larger than the cache recycles its own tiles instead of the others'.
  // AheadUnused: read ahead and not yet asked for.
  bool Streamed = false;
  bool AheadUnused = false;
  TQlbStorageTile* LruOlder = nullptr;
  TQlbStorageTile* LruNewer = nullptr;
  // When a page last took the tile (the manager's use clock), and when it
  // took it the time before, takes close together counting as one (0: taken
  // once since it was cached).
  uint64_t LastUse = 0;
  uint64_t PrevUse = 0;

  // Which parts of the tile changed since it was last read or written, one
  // bit per 1/128 of it: an enciphered file writes (and enciphers) only the
  // cipher units a change touched. Atomic as Modified.
  static constexpr int kParts = 128;
  void NoteChanged(int64_t offset, int64_t count);
  void NoteAllChanged();
  void ClearChanged();
  bool Changed(int64_t offset, int64_t count) const;
  bool AllChanged() const;

 private:
  std::atomic<uint64_t> ChangedParts[2] = {};
  int PartShift = 0;  // a part is 1 << PartShift bytes
};

// One open file of the cache.
class TQlbStorage {
 public:
  std::u16string Name;
  TvrFileSystem* FileSystem = nullptr;  // not owned
  bool ReadOnly = false;
  bool Exclusive = false;
  int32_t Handle = -1;
  int32_t BlockSize = 0;
  int64_t BlockCount = 0;
  int32_t TileSize = 0;
  int32_t OpenCount = 0;
  TQlbStorageKey Key;
  // The size the file is known to have, -1 when it must be asked again; it
  // spares a size query on every flush.
  int64_t KnownFileSize = -1;
  // The hash-table tiles of this storage changed since they were last
  // written, so a flush visits only them. A tile joins when a page write
  // finds it clean or invalid; paths that drop, detach, write or discard
  // tiles take them off. It may also hold tiles no longer changed.
  std::vector<TQlbStorageTile*> ModifiedTiles;
  // No hash-table tile begins at or past this block, so a storage that grows
  // has no tiles past its end to look for.
  int64_t TileEnd = 0;
  // Sequential reading: the block after the last run read from the file, and
  // how many tiles that run had; the run doubles while reads stay in order.
  int64_t NextReadBlock = -1;
  int32_t ReadRun = 1;
  // A protected table's file: the cache holds its pages deciphered. Each
  // unit of CipherUnit bytes at or past PlainBytes is deciphered once when
  // read from the file and enciphered into a scratch buffer when written.
  std::unique_ptr<TQlbEncryption> Cipher;
  int32_t CipherUnit = 0;
  int64_t PlainBytes = 0;

  int32_t BlocksPerTile() const;
};

class TQlbPageManager {
 public:
  static constexpr int64_t kDefaultCacheLimit = 41943040;  // 40 MiB

  TQlbPageManager();
  ~TQlbPageManager();
  TQlbPageManager(const TQlbPageManager&) = delete;
  TQlbPageManager& operator=(const TQlbPageManager&) = delete;

  void AddFileSystem(TvrFileSystem* fileSystem);
  void RemoveFileSystem(TvrFileSystem* fileSystem);
  // While registered, `writeAhead` is asked before any tile is written.
  void AddWriteAhead(IQlbWriteAhead* writeAhead);
  void RemoveWriteAhead(IQlbWriteAhead* writeAhead);

  int32_t CreateStorage(TvrFileSystem* fileSystem, const std::u16string& name);
  int32_t OpenStorage(TvrFileSystem* fileSystem, const std::u16string& name, bool exclusive,
                      bool readOnly);
  // Lowers the open count; the last release writes the storage's changed
  // tiles, closes the file and frees the tiles no page holds any more.
  void ReleaseStorage(int32_t owner, int32_t storageId);

  TQlbStorageTile* GetTile(int32_t owner, int32_t storageId, int32_t blockCount, int64_t firstBlock);
  TQlbStorageTile* NewTile(int32_t owner, int32_t storageId, int32_t blockCount, int64_t firstBlock);
  // Gives one use of a tile back.
  void UnuseTile(TQlbStorageTile* tile);

  void Flush(int32_t storageId);
  // While a batch is open on a thread, that thread's flushes of enciphered
  // storages wait for its Finish, which writes them all: their changed units
  // reach the cipher together, side by side where the kind runs units so.
  // A batch left unfinished leaves those changes listed for a later flush.
  class TFlushBatch {
   public:
    explicit TFlushBatch(TQlbPageManager& manager);
    ~TFlushBatch();
    TFlushBatch(const TFlushBatch&) = delete;
    TFlushBatch& operator=(const TFlushBatch&) = delete;
    // Raises as Flush does; FailedStorage then names the storage.
    void Finish();
    const std::u16string& FailedStorage() const { return failed_; }

   private:
    friend class TQlbPageManager;
    TQlbPageManager& manager_;
    TFlushBatch* outer_;
    std::vector<int32_t> storageIds_;
    std::u16string failed_;
  };
  void Invalidate(int32_t storageId);
  void Discard(int32_t storageId);
  // Closes the storage's file and opens it again with the access and sharing
  // it was opened with; raises when it cannot be opened (the storage then has
  // no file until it is released).
  void Reopen(int32_t storageId);

  // The storage of an id, or nullptr.
  TQlbStorage* Storage(int32_t storageId) REQUIRES(lock_);
  TvrCriticalSection& Lock() RETURN_CAPABILITY(lock_) { return lock_; }

  int64_t CacheLimit = kDefaultCacheLimit;
  int64_t CacheSize() const {
    TvrLockGuard guard(lock_);
    return cacheSize_;
  }
  int32_t TileCount();  // live tiles in the hash table, for tests and checks
  // True when the cache is above CacheLimit even after every clean, unused
  // tile has gone: changed and held tiles alone exceed it. The cache never
  // writes changed tiles itself (the order of writes is its owners' to keep),
  // so a user that sees this should flush its files now rather than at its
  // next commit.
  bool OverLimit() const;
  // Writes changed tiles of these storages, those whose last but one use
  // lies furthest back first (taken only once since cached: the oldest
  // last use first), until changed and held tiles are well under the limit
  // again, so the ones in use stay cached and changed. For an owner that may have any
  // subset of its changes on file, between two changes; false when the
  // cache is still over its limit.
  bool Spill(std::span<const int32_t> storageIds);

  // Gives the storage its cipher unless it has one; the clean tiles already
  // cached (read before the cipher was known) are deciphered in place.
  void SetStorageCipher(int32_t storageId, const TQlbEncryption& cipher, int32_t unit,
                        int64_t plainBytes);

  // Used by TQlbClientStorage; the lock is held by the caller.
  void SetStoragePageCount(int32_t storageId, int64_t blockCount) REQUIRES(lock_);
  void SetStorageTileSize(int32_t storageId, int32_t tileSize) REQUIRES(lock_);
  // Reads the tile's blocks; the part past the end of the file is zero.
  void ReadTile(TQlbStorageTile* tile, const char* operation) REQUIRES(lock_);

 private:
  TQlbStorage& CheckedStorage(int32_t storageId) REQUIRES(lock_);
  // Counts one more opener of an open storage: its id, or the sharing refusal.
  int32_t ShareStorage(int32_t storageId, bool exclusive, const std::string& name) REQUIRES(lock_);
  // The storage's unchanged tiles are freed, or read again at their next
  // use when a page holds them; changed ones stay.
  void ForgetUnchangedTiles(int32_t storageId) REQUIRES(lock_);
  std::unique_ptr<TQlbStorageTile>& Bucket(int32_t storageId, int64_t firstBlock) REQUIRES(lock_);
  TQlbStorageTile* FindTile(int32_t storageId, int64_t firstBlock, int32_t blockCount) REQUIRES(lock_);
  std::unique_ptr<TQlbStorageTile> MakeTile(int32_t storageId, int64_t firstBlock,
                                            int32_t blockCount) REQUIRES(lock_);
  void InsertTile(std::unique_ptr<TQlbStorageTile> tile) REQUIRES(lock_);
  // Takes a tile out of its hash chain; it must be in the table.
  std::unique_ptr<TQlbStorageTile> Unchain(TQlbStorageTile* tile) REQUIRES(lock_);
  void GrowBuckets() REQUIRES(lock_);
  // Uncounts a tile that leaves the cache and keeps its buffer for the next.
  void FreeTile(std::unique_ptr<TQlbStorageTile> tile) REQUIRES(lock_);
  // Evicts clean, unused tiles, those not used lately first, until `bytes`
  // more fit under the limit; false when they still do not.
  bool MakeRoom(int64_t bytes) REQUIRES(lock_);
  // Puts the tile on the recency list or takes it off, as its state says.
  void Settle(TQlbStorageTile* tile) REQUIRES(lock_);
  void LruUnlink(TQlbStorageTile* tile) REQUIRES(lock_);
  void LruAppend(TQlbStorageTile* tile) REQUIRES(lock_);
  void LruPrepend(TQlbStorageTile* tile) REQUIRES(lock_);
  // Like MakeRoom for a tile read ahead, which may only take the place of
  // free room or of streamed tiles not used again.
  bool MakeRoomAhead(int64_t bytes) REQUIRES(lock_);
  // GetTile and UnuseTile for a caller that holds the lock.
  TQlbStorageTile* TakeTile(int32_t storageId, int32_t blockCount, int64_t firstBlock) REQUIRES(lock_);
  void GiveBack(TQlbStorageTile* tile) REQUIRES(lock_);
  // Counts a take of a cached tile on the use clock.
  void NoteUse(TQlbStorageTile* tile) REQUIRES(lock_);
  // Takes a tile that leaves the hash table off the list and the counts.
  void Forget(TQlbStorageTile* tile) REQUIRES(lock_);
  // Reads a missing tile, and the tiles after it when the storage is read in
  // order; only the requested one is held.
  TQlbStorageTile* LoadTile(int32_t storageId, int32_t blockCount, int64_t firstBlock)
      REQUIRES(lock_);
  // Before any change reaches a file.
  void WriteAheads() REQUIRES(lock_);
  void WriteTile(TQlbStorage& storage, TQlbStorageTile& tile) REQUIRES(lock_);
  // An enciphered tile's changed cipher units alone, each run of them in one
  // write; the bytes from `count` on stay out of the file.
  void WriteChangedUnits(TQlbStorage& storage, TQlbStorageTile& tile, int64_t offset, int64_t count)
      REQUIRES(lock_);
  // Writes changed tiles that follow each other, all inside the file, at once.
  void WriteRun(TQlbStorage& storage, std::span<TQlbStorageTile* const> run, int64_t bytes)
      REQUIRES(lock_);
  // Writes the changed tiles of the storage's list in block order and
  // empties the list; a failed write leaves it with the tiles not written.
  void WriteListedTiles(TQlbStorage& storage) REQUIRES(lock_);
  // Writes the changed ones of tiles in block order, runs at once; `done`
  // counts those dealt with, also when a write fails.
  void WriteInOrder(TQlbStorage& storage, std::span<TQlbStorageTile* const> tiles, size_t& done)
      REQUIRES(lock_);
  // Takes the tiles no longer changed off the storage's list.
  void UnlistClean(TQlbStorage& storage) REQUIRES(lock_);
  // Grows the file to the storage's size before tiles are written into it;
  // with shrink (once they are written), cuts it there too.
  void SizeFile(TQlbStorage& storage, bool shrink = false) REQUIRES(lock_);
  void SortListed(TQlbStorage& storage) REQUIRES(lock_);
  void ClearListed(TQlbStorage& storage) REQUIRES(lock_);
  // Called by page writes that found the tile clean or invalid.
  void NoteTileModified(TQlbStorageTile* tile);
  // Removes every tile of the storage that the predicate selects from the
  // hash table: unused ones are freed, held ones are detached.
  template <typename Pred>
  void DropTiles(int32_t storageId, bool droppable, Pred select) REQUIRES(lock_);
  // Takes a tile that pages still hold out of the cache: they read it until
  // they give it back.
  void DetachHeld(TQlbStorageTile* tile) REQUIRES(lock_);
  void FreeDetachedUnused() REQUIRES(lock_);
  int32_t AddStorage(std::unique_ptr<TQlbStorage> storage) REQUIRES(lock_);
  friend class TQlbClientStoragePage;
  int32_t FindStorage(const TQlbStorageKey& key) REQUIRES(lock_);
  TQlbStorageKey NameKey(TvrFileSystem* fileSystem, const std::string& name);

  // Re-entrant: a client holds it across calls that take it again.
  mutable TvrCriticalSection lock_;
  std::vector<TvrFileSystem*> fileSystems_ GUARDED_BY(lock_);
  std::vector<IQlbWriteAhead*> writeAheads_ GUARDED_BY(lock_);
  std::vector<std::unique_ptr<TQlbStorage>> storages_ GUARDED_BY(lock_);
  // Chains of tiles keyed by (storage id, first block); a power of two of
  // them, at least one per tile.
  std::vector<std::unique_ptr<TQlbStorageTile>> buckets_ GUARDED_BY(lock_);
  int bucketBits_ GUARDED_BY(lock_) = 0;
  int32_t tileCount_ GUARDED_BY(lock_) = 0;
  std::vector<std::unique_ptr<TQlbStorageTile>> detached_ GUARDED_BY(lock_);
  int64_t cacheSize_ GUARDED_BY(lock_) = 0;
  // The recency list and the size of the evictable tiles.
  TvrRecencyList<TQlbStorageTile, &TQlbStorageTile::LruOlder, &TQlbStorageTile::LruNewer> lru_
      GUARDED_BY(lock_);
  int64_t evictableBytes_ GUARDED_BY(lock_) = 0;
  uint64_t useClock_ GUARDED_BY(lock_) = 0;
  std::vector<TQlbStorageTile*> spillTiles_ GUARDED_BY(lock_);
  // Buffers of freed tiles, kept for the next tiles of the same size.
  std::vector<std::unique_ptr<uint8_t[]>> spareBuffers_ GUARDED_BY(lock_);
  std::vector<int32_t> spareSizes_ GUARDED_BY(lock_);
  int64_t spareBytes_ GUARDED_BY(lock_) = 0;
  // Deciphers (or enciphers) the whole units of `data`, bytes of the file
  // from `offset`, that begin before `active` bytes and end inside `size`.
  static void Transform(TQlbStorage& storage, uint8_t* data, int64_t offset, int64_t size,
                        int64_t active, bool encipher);
  // The bytes to write for a tile: the tile itself, or its enciphered copy.
  const uint8_t* OutgoingBytes(TQlbStorage& storage, const uint8_t* data, int64_t offset,
                               int64_t size) REQUIRES(lock_);
  std::vector<uint8_t> cipherBuffer_ GUARDED_BY(lock_);
  // The changed runs of one tile: offsets in it, and ends.
  std::vector<std::pair<int64_t, int64_t>> changedRuns_ GUARDED_BY(lock_);
  // Appends the runs of the tile to write: its changed units where only
  // those need to go, else the whole tile.
  void TileRuns(TQlbStorage& storage, TQlbStorageTile& tile, int64_t offset, int64_t count) REQUIRES(lock_);
  void FlushBatch(std::span<const int32_t> storageIds, std::u16string& failed);
  // One run of a batch: where it stands in its tile and in the buffer.
  struct TBatchPiece {
    TQlbStorage* Storage;
    TQlbStorageTile* Tile;
    int64_t From, To, Put, At;
  };
  std::vector<TBatchPiece> batchPieces_ GUARDED_BY(lock_);
  // One read of several tiles lands here first.
  std::vector<uint8_t> runBuffer_ GUARDED_BY(lock_);
  // The ranges of the tiles one pass writes, told to the file system first.
  std::vector<TvrByteRange> writeRanges_ GUARDED_BY(lock_);
};

// The process-wide instance, made on first use.
TQlbPageManager& PageManager();

class TQlbClientStoragePage;

// One user's view of one storage.
class TQlbClientStorage {
 public:
  TQlbClientStorage(TQlbPageManager* manager, int32_t owner, TvrFileSystem* fileSystem);
  ~TQlbClientStorage();
  TQlbClientStorage(const TQlbClientStorage&) = delete;
  TQlbClientStorage& operator=(const TQlbClientStorage&) = delete;

  void SetStorageName(const std::u16string& name) { storageName_ = name; }
  const std::u16string& StorageName() const { return storageName_; }

  void CreateStorage();
  void OpenStorage(bool readOnly, bool exclusive);
  void Close();
  bool IsOpen() const { return storageId_ != 0; }
  bool IsReadOnly();

  int32_t PageSize() const { return pageSize_; }
  // Page sizes must divide the block size or be a multiple of it.
  void SetPageSize(int32_t size);
  int64_t Size();
  int32_t PageCount();
  void SetPageCount(int32_t n);

  void Flush();
  void Invalidate();
  void Discard();
  void Reopen();
  // The last open of the file was refused its access (a link in a database
  // folder that leads out among others), not made impossible by a missing
  // file or by another client's share mode.
  bool OpenRefused() const { return openRefused_; }
  // After create or open: the file's units of `unit` bytes from `plainBytes`
  // on are stored enciphered; none (or the plain kind) keeps them as they are.
  void SetCipher(TQlbEncryption* cipher, int32_t unit, int64_t plainBytes);

  std::unique_ptr<TQlbClientStoragePage> NewPage();

  TQlbPageManager* Manager() const { return manager_; }
  TvrFileSystem* FileSystem() const { return fileSystem_; }
  int32_t Owner() const { return owner_; }
  int32_t StorageId() const { return storageId_; }
  int32_t BlockSize();

 private:
  friend class TQlbClientStoragePage;
  void AfterOpen();

  TQlbPageManager* manager_;
  int32_t owner_;
  TvrFileSystem* fileSystem_;
  int32_t pageSize_ = 0;
  int32_t storageId_ = 0;
  bool openRefused_ = false;
  std::u16string storageName_;
  std::unique_ptr<TQlbClientStoragePage> ownPage_;
};

// One selected page of a client storage. Offsets and counts inside the page
// are the caller's to keep in bounds (asserted).
class TQlbClientStoragePage {
 public:
  explicit TQlbClientStoragePage(TQlbClientStorage* storage) : storage_(storage) {}
  ~TQlbClientStoragePage();
  TQlbClientStoragePage(const TQlbClientStoragePage&) = delete;
  TQlbClientStoragePage& operator=(const TQlbClientStoragePage&) = delete;

  void SelectPage(int32_t n) { Select(n, false); }
  void SelectPageForWrite(int32_t n) { Select(n, true); }
  // Gives the tile back; the page number stays.
  void Release();

  void Read(int32_t offset, void* destination, int32_t count, int32_t destinationOffset) const;
  void Write(const void* source, int32_t sourceOffset, int32_t count, int32_t offset);
  uint16_t GetWord(int32_t offset) const;
  int32_t GetInteger(int32_t offset) const;
  void PutWord(int32_t offset, uint16_t value);
  void PutInteger(int32_t offset, int32_t value);
  void MoveBytes(int32_t sourceOffset, int32_t destinationOffset, int32_t count);
  void CopyFrom(const TQlbClientStoragePage& other, int32_t sourceOffset, int32_t count,
                int32_t destinationOffset);
  void CopyToPage(int32_t n);

  uint8_t* Data() const { return tile_ != nullptr ? tile_->Buffer.get() + offset_ : nullptr; }
  int32_t PageNumber() const { return pageNumber_; }
  bool IsSelected() const { return tile_ != nullptr; }
  // Marks the whole page changed by this client (the byte writers mark what
  // they wrote).
  void MarkModified();

 private:
  void Select(int32_t n, bool write);
  void MarkModified(int32_t offset, int32_t count);
  void CheckRange(int32_t offset, int32_t count) const;

  TQlbClientStorage* storage_;
  int32_t pageNumber_ = -1;
  int32_t offset_ = 0;
  TQlbStorageTile* tile_ = nullptr;  // one use held
  // The page size the selection was made with, and whether the page fills
  // its tile: then a shrinking storage detaches the tile of any page past
  // its end, and selecting the held page again needs no manager lock.
  int32_t selectedPageSize_ = 0;
  bool wholeTile_ = false;
};

}  // namespace qlb
