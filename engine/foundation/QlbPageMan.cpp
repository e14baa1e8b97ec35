#include "foundation/QlbPageMan.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <limits>
#include <span>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbCrypt.h"
#include "foundation/QlbProcessObject.h"
#include "foundation/vrMemory.h"

namespace qlb {
namespace {

using Guard = TvrLockGuard<TvrCriticalSection>;

// Case folding of the ASCII letters only, the rule of the file systems that
// call themselves case-insensitive.
std::string FoldAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool PageSizeFits(int32_t pageSize, int32_t blockSize) {
  if (pageSize <= 0 || blockSize <= 0) return false;
  return pageSize <= blockSize ? blockSize % pageSize == 0 : pageSize % blockSize == 0;
}

int32_t BlocksPerTileFor(int32_t pageSize, int32_t blockSize) {
  return pageSize <= blockSize ? 1 : pageSize / blockSize;
}

// A scratch buffer only grows: every byte used is written before it is
// read, and shrinking it made the next growth zero the whole of it again,
// as much as a write enciphered.
void GrowScratch(std::vector<uint8_t>& buffer, int64_t bytes) {
  if (buffer.size() < static_cast<size_t>(bytes)) buffer.resize(static_cast<size_t>(bytes));
}

// The first table size, and the most a sequential read takes in one call.
constexpr int kFirstBucketBits = 10;
constexpr int64_t kReadAheadBytes = 128 * 1024;
constexpr int32_t kReadAheadTiles = 16;
// The most one flush write takes of tiles that follow each other.
constexpr int64_t kWriteRunBytes = 128 * 1024;
// The most a flush tells a journaling file system to save ahead at once.
constexpr int64_t kPrepareBytes = 1024 * 1024;
// An enciphered file's run goes to the cipher whole, as many 16 KiB nodes as
// the kinds that run units side by side take at once.
constexpr int64_t kCipherRunBytes = static_cast<int64_t>(TQlbEncryption::kUnitsTogether) * 16 * 1024;
// Buffers of freed tiles kept beyond the limit, for the next tiles made.
constexpr int64_t kSpareBytes = 256 * 1024;
// A spill leaves changed and held tiles 1/kSpillShare of the limit under it.
constexpr int64_t kSpillShare = 32;
// Takes of a tile at most this many takes of any tile apart are one use: an
// operation selects a page more than once, and that says nothing about the
// next operation.
constexpr uint64_t kSameUse = 64;

uint32_t OpenMode(bool readOnly, bool exclusive) {
  return (readOnly ? platform::kOpenRead : platform::kOpenReadWrite) |
         (exclusive ? platform::kShareExclusive : platform::kShareDenyNone);
}

}  // namespace

EQlbPMStorageNotFound::EQlbPMStorageNotFound(const std::string& name)
    : EQlbPageManager("Storage \"" + name + "\" not found") {}

EQlbPMStorageAccessDenied::EQlbPMStorageAccessDenied(const std::string& name,
                                                     const std::string& reason)
    : EQlbPageManager("Cannot open storage \"" + name + "\": " + reason) {}

EQlbPMStorageAccessDenied::EQlbPMStorageAccessDenied(const std::string& name, int32_t code)
    : EQlbPMStorageAccessDenied(name, platform::SystemErrorMessage(code)) {
  Code = code;
}

bool TQlbStorageKey::operator==(const TQlbStorageKey& o) const {
  if (HasDevice != o.HasDevice) return false;
  if (HasDevice) return Device == o.Device && Inode == o.Inode;
  return FileSystem == o.FileSystem && Name == o.Name;
}

TQlbStorageTile::TQlbStorageTile(TQlbPageManager* manager, int32_t storageId, int64_t firstBlock,
                                 int32_t blockCount, int32_t blockSize,
                                 std::unique_ptr<uint8_t[]> buffer)
    : Manager(manager),
      Buffer(std::move(buffer)),
      StorageId(storageId),
      FirstBlock(firstBlock),
      BlockCount(blockCount),
      Size(blockCount * blockSize) {
  while ((static_cast<int64_t>(Size) + (int64_t{1} << PartShift) - 1) >> PartShift > kParts) ++PartShift;
}

namespace {

// The bits of parts first..last (inclusive) that fall in word `w` of two.
uint64_t PartBits(int64_t first, int64_t last, int w) {
  const int64_t lo = std::max<int64_t>(first, w * 64);
  const int64_t hi = std::min<int64_t>(last, w * 64 + 63);
  if (lo > hi) return 0;
  const int width = static_cast<int>(hi - lo + 1);
  const uint64_t ones = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
  return ones << (lo - w * 64);
}

}  // namespace

void TQlbStorageTile::NoteChanged(int64_t offset, int64_t count) {
  if (count <= 0) return;
  const int64_t first = offset >> PartShift;
  const int64_t last = (offset + count - 1) >> PartShift;
  for (int w = 0; w < 2; ++w) {
    const uint64_t bits = PartBits(first, last, w);
    // Most writes land in parts already marked: no read-modify-write then.
    if (bits != 0 && (ChangedParts[w].load(std::memory_order_relaxed) & bits) != bits) {
      ChangedParts[w].fetch_or(bits, std::memory_order_relaxed);
    }
  }
}

void TQlbStorageTile::NoteAllChanged() {
  ChangedParts[0].store(~uint64_t{0}, std::memory_order_relaxed);
  ChangedParts[1].store(~uint64_t{0}, std::memory_order_relaxed);
}

void TQlbStorageTile::ClearChanged() {
  ChangedParts[0].store(0, std::memory_order_relaxed);
  ChangedParts[1].store(0, std::memory_order_relaxed);
}

bool TQlbStorageTile::Changed(int64_t offset, int64_t count) const {
  if (count <= 0) return false;
  const int64_t first = offset >> PartShift;
  const int64_t last = (offset + count - 1) >> PartShift;
  for (int w = 0; w < 2; ++w) {
    if ((ChangedParts[w].load(std::memory_order_relaxed) & PartBits(first, last, w)) != 0) return true;
  }
  return false;
}

bool TQlbStorageTile::AllChanged() const {
  const int64_t last = ((static_cast<int64_t>(Size) - 1) >> PartShift);
  for (int w = 0; w < 2; ++w) {
    const uint64_t bits = PartBits(0, last, w);
    if ((ChangedParts[w].load(std::memory_order_relaxed) & bits) != bits) return false;
  }
  return true;
}

int32_t TQlbStorage::BlocksPerTile() const { return BlocksPerTileFor(TileSize, BlockSize); }

// ---------------------------------------------------------------------------
// TQlbPageManager

TQlbPageManager::TQlbPageManager() {
  Guard g(lock_);
  bucketBits_ = kFirstBucketBits;
  buckets_.resize(size_t{1} << bucketBits_);
}

// Nothing is written or closed here: users flush and close first, and the
// file-system objects may already be gone.
TQlbPageManager::~TQlbPageManager() {
  Guard g(lock_);
  // Unlink the chains iteratively so long chains never recurse deeply.
  for (auto& head : buckets_) {
    while (head) head = std::move(head->Next);
  }
}

// Per process, not per engine: a file's pages are cached once, whichever
// engine's session reads them.
TQlbPageManager& PageManager() {
  static TProcessObject<TQlbPageManager> instance;
  return instance.Get();
}

void TQlbPageManager::AddFileSystem(TvrFileSystem* fileSystem) {
  Guard g(lock_);
  fileSystems_.push_back(fileSystem);
}

void TQlbPageManager::RemoveFileSystem(TvrFileSystem* fileSystem) {
  Guard g(lock_);
  auto it = std::find(fileSystems_.begin(), fileSystems_.end(), fileSystem);
  if (it != fileSystems_.end()) fileSystems_.erase(it);
  // A file is one storage for every session that opened it: one that this
  // file system opened first may still be open through another's. It goes
  // on through a file system that reaches the same file, or its pages
  // would later be written, and its handle closed, through one that is gone.
  for (const std::unique_ptr<TQlbStorage>& storage : storages_) {
    if (!storage || storage->FileSystem != fileSystem || !storage->Key.HasDevice || storage->Handle < 1) continue;
    const std::string ansi = WideToAnsi(storage->Name);
    for (TvrFileSystem* other : fileSystems_) {
      auto* identity = dynamic_cast<IQlbFileIdentity*>(other);
      uint64_t device = 0;
      uint64_t inode = 0;
      if (identity == nullptr || !identity->NameIdentity(ansi, device, inode) || device != storage->Key.Device ||
          inode != storage->Key.Inode) {
        continue;
      }
      const int32_t handle = other->FileOpen(ansi, OpenMode(storage->ReadOnly, storage->Exclusive));
      if (handle < 1) continue;
      if (!identity->HandleIdentity(handle, device, inode) || device != storage->Key.Device ||
          inode != storage->Key.Inode) {
        other->FileClose(handle);
        continue;
      }
      fileSystem->FileClose(storage->Handle);
      storage->FileSystem = other;
      storage->Handle = handle;
      break;
    }
  }
}

TQlbStorage* TQlbPageManager::Storage(int32_t storageId) {
  if (storageId < 1 || storageId > static_cast<int32_t>(storages_.size())) return nullptr;
  return storages_[static_cast<size_t>(storageId - 1)].get();
}

TQlbStorage& TQlbPageManager::CheckedStorage(int32_t storageId) {
  TQlbStorage* s = Storage(storageId);
  if (s == nullptr) throw EQlbPageManager("Storage " + std::to_string(storageId), "Not open");
  return *s;
}

std::unique_ptr<TQlbStorageTile>& TQlbPageManager::Bucket(int32_t storageId, int64_t firstBlock) {
  // Multiplicative hashing: the top bits of the product mix every bit of the
  // key, so the consecutive blocks of one file spread over the whole table.
  const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(storageId)) << 40) ^
                       static_cast<uint64_t>(firstBlock);
  const uint64_t h = key * 0x9E3779B97F4A7C15ull;
  return buckets_[static_cast<size_t>(h >> (64 - bucketBits_))];
}

void TQlbPageManager::GrowBuckets() {
  std::vector<std::unique_ptr<TQlbStorageTile>> old = std::move(buckets_);
  ++bucketBits_;
  buckets_.clear();
  buckets_.resize(size_t{1} << bucketBits_);
  for (auto& head : old) {
    while (head) {
      std::unique_ptr<TQlbStorageTile> t = std::move(head);
      head = std::move(t->Next);
      auto& to = Bucket(t->StorageId, t->FirstBlock);
      t->Next = std::move(to);
      to = std::move(t);
    }
  }
}

std::unique_ptr<TQlbStorageTile> TQlbPageManager::Unchain(TQlbStorageTile* tile) {
  std::unique_ptr<TQlbStorageTile>* link = &Bucket(tile->StorageId, tile->FirstBlock);
  while (link->get() != tile) {
    assert(*link);
    link = &(*link)->Next;
  }
  std::unique_ptr<TQlbStorageTile> taken = std::move(*link);
  *link = std::move(taken->Next);
  --tileCount_;
  return taken;
}

void TQlbPageManager::LruUnlink(TQlbStorageTile* t) {
  if (!t->InLru) return;
  lru_.Unlink(t);
  t->InLru = false;
}

void TQlbPageManager::LruAppend(TQlbStorageTile* t) {
  lru_.PushNewest(t);
  t->InLru = true;
}

void TQlbPageManager::LruPrepend(TQlbStorageTile* t) {
  lru_.PushOldest(t);
  t->InLru = true;
}

void TQlbPageManager::Forget(TQlbStorageTile* t) {
  LruUnlink(t);
  if (t->Evictable) evictableBytes_ -= t->Size;
  t->Evictable = false;
}

void TQlbPageManager::Settle(TQlbStorageTile* t) {
  const bool evictable =
      !t->Detached && t->UseCount == 0 && !t->Listed && t->Modified.load() <= 0;
  if (evictable != t->Evictable) {
    t->Evictable = evictable;
    evictableBytes_ += evictable ? t->Size : -t->Size;
  }
  // A tile that stops being evictable stays listed until eviction passes it,
  // so a page that takes and gives back a tile touches only that tile.
  if (evictable && !t->InLru) {
    if (t->Streamed) {
      LruPrepend(t);
    } else {
      LruAppend(t);
    }
  }
}

void TQlbPageManager::FreeTile(std::unique_ptr<TQlbStorageTile> tile) {
  assert(!tile->InLru && !tile->Listed);
  cacheSize_ -= tile->Size;
  if (tile->Buffer && spareBytes_ + tile->Size <= kSpareBytes) {
    spareBytes_ += tile->Size;
    spareSizes_.push_back(tile->Size);
    spareBuffers_.push_back(std::move(tile->Buffer));
  }
}

bool TQlbPageManager::MakeRoom(int64_t bytes) {
  // The clock: the oldest tile goes unless used since it was last passed;
  // then it is passed to the newest end, its use forgotten.
  while (cacheSize_ + bytes > CacheLimit && lru_.Oldest != nullptr) {
    TQlbStorageTile* t = lru_.Oldest;
    LruUnlink(t);
    if (!t->Evictable) continue;  // back on the list when evictable again
    if (t->Referenced) {
      t->Referenced = false;
      LruAppend(t);
      continue;
    }
    Forget(t);
    FreeTile(Unchain(t));
  }
  return cacheSize_ + bytes <= CacheLimit;
}

bool TQlbPageManager::MakeRoomAhead(int64_t bytes) {
  while (cacheSize_ + bytes > CacheLimit && lru_.Oldest != nullptr) {
    TQlbStorageTile* t = lru_.Oldest;
    if (!t->Evictable) {
      LruUnlink(t);
      continue;
    }
    if (!t->Streamed || t->Referenced) return false;
    Forget(t);
    FreeTile(Unchain(t));
  }
  return cacheSize_ + bytes <= CacheLimit;
}

TQlbStorageKey TQlbPageManager::NameKey(TvrFileSystem* fileSystem, const std::string& name) {
  TQlbStorageKey key;
  key.FileSystem = fileSystem;
  fileSystem->ExpandFileName(name, key.Name);
  if (fileSystem->IsCaseInsensitive()) key.Name = FoldAscii(std::move(key.Name));
  return key;
}

int32_t TQlbPageManager::FindStorage(const TQlbStorageKey& key) {
  for (size_t i = 0; i < storages_.size(); ++i) {
    if (storages_[i] && storages_[i]->Key == key) return static_cast<int32_t>(i + 1);
  }
  return 0;
}

int32_t TQlbPageManager::AddStorage(std::unique_ptr<TQlbStorage> storage) {
  for (size_t i = storages_.size(); i-- > 0;) {
    if (!storages_[i]) {
      storages_[i] = std::move(storage);
      return static_cast<int32_t>(i + 1);
    }
  }
  storages_.push_back(std::move(storage));
  return static_cast<int32_t>(storages_.size());
}

int32_t TQlbPageManager::CreateStorage(TvrFileSystem* fileSystem, const std::u16string& name) {
  Guard g(lock_);
  const std::string ansi = WideToAnsi(name);
  const int32_t handle = fileSystem->FileCreate(ansi);
  if (handle < 1) {
    throw EQlbPageManager("Cannot create storage " + ansi,
                          "Error " + std::to_string(fileSystem->GetLastError()));
  }
  auto st = std::make_unique<TQlbStorage>();
  st->Name = name;
  st->FileSystem = fileSystem;
  st->Handle = handle;
  st->BlockSize = fileSystem->GetBlockSize();
  st->TileSize = st->BlockSize;
  st->OpenCount = 1;
  auto* idf = dynamic_cast<IQlbFileIdentity*>(fileSystem);
  if (idf != nullptr && idf->HandleIdentity(handle, st->Key.Device, st->Key.Inode)) {
    st->Key.HasDevice = true;
  } else {
    st->Key = NameKey(fileSystem, ansi);
  }
  if (st->BlockSize <= 0) {
    fileSystem->FileClose(handle);
    throw EQlbPageManager("Cannot create storage " + ansi, "Invalid block size");
  }
  const int64_t size = fileSystem->FileSize(handle);
  if (size < 0) {
    const int32_t error = fileSystem->GetLastError();
    fileSystem->FileClose(handle);
    throw EQlbPageManager("Cannot create storage " + ansi, "Error " + std::to_string(error));
  }
  st->BlockCount = (size + st->BlockSize - 1) / st->BlockSize;
  st->KnownFileSize = size;
  return AddStorage(std::move(st));
}

// A storage already open for the same file is shared; the flags of the first
// opener stay. A session of this process that has the file open is a user like
// another process: an exclusive open is refused while it has it, and it is
// refused while another has it exclusively.
int32_t TQlbPageManager::ShareStorage(int32_t storageId, bool exclusive, const std::string& name) {
  TQlbStorage& open = *storages_[static_cast<size_t>(storageId - 1)];
  if (exclusive || open.Exclusive) throw EQlbPMStorageAccessDenied(name, platform::kErrorSharingViolation);
  // The new client counts itself up to date with the file from its open on,
  // but what the other clients left in the cache may be older: another
  // process may have written since they last looked. Unchanged tiles are
  // read again; changed ones are this process's newest and stay.
  // So is a size the file has yet to take.
  bool pending = open.KnownFileSize < 0 || open.BlockCount != (open.KnownFileSize + open.BlockSize - 1) / open.BlockSize;
  for (const TQlbStorageTile* t : open.ModifiedTiles) pending = pending || t->Modified.load() > 0;
  ForgetUnchangedTiles(storageId);
  if (!pending) {
    if (const int64_t size = open.FileSystem->FileSize(open.Handle); size >= 0) {
      open.BlockCount = (size + open.BlockSize - 1) / open.BlockSize;
      open.KnownFileSize = size;
    }
  }
  ++open.OpenCount;
  return storageId;
}

int32_t TQlbPageManager::OpenStorage(TvrFileSystem* fileSystem, const std::u16string& name,
                                     bool exclusive, bool readOnly) {
  Guard g(lock_);
  const std::string ansi = WideToAnsi(name);
  auto* idf = dynamic_cast<IQlbFileIdentity*>(fileSystem);
  TQlbStorageKey key;
  if (idf != nullptr && idf->NameIdentity(ansi, key.Device, key.Inode)) {
    key.HasDevice = true;
  } else {
    key = NameKey(fileSystem, ansi);
  }
  if (int32_t id = FindStorage(key); id != 0) return ShareStorage(id, exclusive, ansi);
  if (!fileSystem->FileExists(ansi)) throw EQlbPMStorageNotFound(ansi);
  const int32_t handle = fileSystem->FileOpen(ansi, OpenMode(readOnly, exclusive));
  if (handle < 1) {
    throw EQlbPMStorageAccessDenied(ansi, fileSystem->GetLastError());
  }
  // The handle's identity is authoritative: the name may have been renamed or
  // replaced between the lookup and the open.
  TQlbStorageKey handleKey;
  if (idf != nullptr && idf->HandleIdentity(handle, handleKey.Device, handleKey.Inode)) {
    handleKey.HasDevice = true;
    if (int32_t id = FindStorage(handleKey); id != 0) {
      fileSystem->FileClose(handle);
      return ShareStorage(id, exclusive, ansi);
    }
    key = handleKey;
  }
  auto st = std::make_unique<TQlbStorage>();
  st->Name = name;
  st->FileSystem = fileSystem;
  st->ReadOnly = readOnly;
  st->Exclusive = exclusive;
  st->Handle = handle;
  st->BlockSize = fileSystem->GetBlockSize();
  st->TileSize = st->BlockSize;
  st->OpenCount = 1;
  st->Key = std::move(key);
  if (st->BlockSize <= 0) {
    fileSystem->FileClose(handle);
    throw EQlbPMStorageAccessDenied(ansi, "Invalid block size");
  }
  // A size that cannot be had is no size of 0: a storage sized so would
  // read its file as zeros and cut it to nothing at its next flush (a
  // container's file system fails a call whose lock it cannot get in time).
  const int64_t size = fileSystem->FileSize(handle);
  if (size < 0) {
    const int32_t error = fileSystem->GetLastError();
    fileSystem->FileClose(handle);
    throw EQlbPMStorageAccessDenied(ansi, error);
  }
  st->BlockCount = (size + st->BlockSize - 1) / st->BlockSize;
  st->KnownFileSize = size;
  return AddStorage(std::move(st));
}

template <typename Pred>
void TQlbPageManager::DropTiles(int32_t storageId, bool droppable, Pred select) {
  // Off the list first, while every listed tile is still alive.
  if (TQlbStorage* st = Storage(storageId)) {
    std::erase_if(st->ModifiedTiles, [&select](TQlbStorageTile* t) {
      if (!select(*t)) return false;
      t->Listed = false;
      return true;
    });
  }
  for (auto& head : buckets_) {
    std::unique_ptr<TQlbStorageTile>* link = &head;
    while (*link) {
      TQlbStorageTile* t = link->get();
      if (t->StorageId != storageId || !select(*t)) {
        link = &t->Next;
        continue;
      }
      std::unique_ptr<TQlbStorageTile> taken = std::move(*link);
      *link = std::move(taken->Next);
      --tileCount_;
      assert(!taken->Listed);
      Forget(taken.get());
      if (taken->UseCount == 0) {
        FreeTile(std::move(taken));
      } else {
        // A page still holds it: it stays readable until given back.
        taken->Detached = true;
        taken->Droppable = droppable;
        detached_.push_back(std::move(taken));
      }
    }
  }
}

void TQlbPageManager::DetachHeld(TQlbStorageTile* tile) {
  std::unique_ptr<TQlbStorageTile> taken = Unchain(tile);
  assert(!taken->Listed && taken->UseCount > 0);
  Forget(taken.get());
  taken->Detached = true;
  // A write into it before it is given back still reaches the file.
  taken->Droppable = false;
  detached_.push_back(std::move(taken));
}

void TQlbPageManager::FreeDetachedUnused() {
  auto keep = detached_.begin();
  for (auto it = detached_.begin(); it != detached_.end(); ++it) {
    TQlbStorageTile& t = **it;
    if (t.UseCount == 0 && (t.Droppable || t.Modified.load() <= 0)) {
      FreeTile(std::move(*it));
    } else {
      if (keep != it) *keep = std::move(*it);
      ++keep;
    }
  }
  detached_.erase(keep, detached_.end());
}

void TQlbPageManager::ReleaseStorage(int32_t /*owner*/, int32_t storageId) {
  Guard g(lock_);
  TQlbStorage* st = Storage(storageId);
  assert(st != nullptr);
  if (st == nullptr) return;
  if (--st->OpenCount > 0) return;
  // Changes that no flush wrote are written now rather than dropped; the
  // storage is released even when a write fails, and the failure then raised.
  std::exception_ptr failure;
  if (!st->ReadOnly) {
    for (auto& t : detached_) {
      if (t->StorageId == storageId && !t->Droppable && t->Modified.load() > 0) {
        try {
          WriteTile(*st, *t);
        } catch (...) {
          if (!failure) failure = std::current_exception();
        }
      }
    }
    // The list is emptied by the drop below, failed writes or not.
    SortListed(*st);
    for (TQlbStorageTile* t : st->ModifiedTiles) {
      if (t->Modified.load() > 0) {
        try {
          WriteTile(*st, *t);
        } catch (...) {
          if (!failure) failure = std::current_exception();
        }
      }
    }
  }
  DropTiles(storageId, true, [](const TQlbStorageTile&) { return true; });
  for (auto& t : detached_) {
    if (t->StorageId == storageId) t->Droppable = true;
  }
  FreeDetachedUnused();
  // A container commits at the close: a failure there must not leave the
  // storage listed, or the next file system at the same address finds it.
  if (st->Handle >= 1) {  // not after a failed reopen
    try {
      st->FileSystem->FileClose(st->Handle);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  storages_[static_cast<size_t>(storageId - 1)].reset();
  if (failure) std::rethrow_exception(failure);
}

TQlbStorageTile* TQlbPageManager::FindTile(int32_t storageId, int64_t firstBlock,
                                           int32_t blockCount) {
  for (TQlbStorageTile* t = Bucket(storageId, firstBlock).get(); t != nullptr;
       t = t->Next.get()) {
    if (t->StorageId == storageId && t->FirstBlock == firstBlock && t->BlockCount == blockCount) {
      return t;
    }
  }
  return nullptr;
}

std::unique_ptr<TQlbStorageTile> TQlbPageManager::MakeTile(int32_t storageId, int64_t firstBlock,
                                                           int32_t blockCount) {
  TQlbStorage& st = CheckedStorage(storageId);
  const int32_t size = blockCount * st.BlockSize;
  // Over the limit with nothing left to evict the tile is made all the same.
  MakeRoom(size);
  std::unique_ptr<uint8_t[]> buffer;
  for (size_t i = spareSizes_.size(); i-- > 0;) {
    if (spareSizes_[i] != size) continue;
    buffer = std::move(spareBuffers_[i]);
    spareBuffers_.erase(spareBuffers_.begin() + static_cast<std::ptrdiff_t>(i));
    spareSizes_.erase(spareSizes_.begin() + static_cast<std::ptrdiff_t>(i));
    spareBytes_ -= size;
    break;
  }
  if (!buffer) buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size));
  auto t = std::make_unique<TQlbStorageTile>(this, storageId, firstBlock, blockCount,
                                             st.BlockSize, std::move(buffer));
  cacheSize_ += t->Size;
  return t;
}

void TQlbPageManager::InsertTile(std::unique_ptr<TQlbStorageTile> tile) {
  if (TQlbStorage* st = Storage(tile->StorageId)) {
    st->TileEnd = std::max(st->TileEnd, tile->FirstBlock + tile->BlockCount);
  }
  TQlbStorageTile* t = tile.get();
  auto& head = Bucket(t->StorageId, t->FirstBlock);
  t->Next = std::move(head);
  head = std::move(tile);
  if (++tileCount_ > static_cast<int32_t>(buckets_.size())) GrowBuckets();
  Settle(t);
}

void TQlbPageManager::ReadTile(TQlbStorageTile* tile, const char* operation) {
  TQlbStorage& st = CheckedStorage(tile->StorageId);
  const int64_t offset = tile->FirstBlock * st.BlockSize;
  const int64_t got = st.FileSystem->FileRead(st.Handle, tile->Buffer.get(), tile->Size, offset);
  if (got < 0) throw EQlbPageManager(operation, "Cannot read tile from storage");
  // Past the end of the file the tile is zero, never an older tile's bytes.
  const int64_t n = std::min<int64_t>(got, tile->Size);
  std::memset(tile->Buffer.get() + n, 0, static_cast<size_t>(tile->Size - n));
  if (st.Cipher) Transform(st, tile->Buffer.get(), offset, tile->Size, n, false);
  tile->ClearChanged();
  tile->Modified.store(TQlbStorageTile::kClean);
}

void TQlbPageManager::Transform(TQlbStorage& st, uint8_t* data, int64_t offset, int64_t size,
                                int64_t active, bool encipher) {
  const int64_t unit = st.CipherUnit;
  if (!st.Cipher || unit <= 0) return;
  // The first unit boundary at or past both the data and the plain part.
  int64_t at = std::max(offset, st.PlainBytes);
  at = (at + unit - 1) / unit * unit;
  // Units go to the cipher in groups, so a kind that can run several
  // independent units side by side gets them together.
  uint8_t* group[TQlbEncryption::kUnitsTogether];
  size_t grouped = 0;
  auto flush = [&] {
    const std::span<uint8_t* const> units(group, grouped);
    if (encipher) {
      st.Cipher->EncryptUnits(units, static_cast<size_t>(unit));
    } else {
      st.Cipher->DecryptUnits(units, static_cast<size_t>(unit));
    }
    grouped = 0;
  };
  for (; at < offset + active && at + unit <= offset + size; at += unit) {
    uint8_t* u = data + (at - offset);
    // Room the file never used (past the last node or block) is zeros on
    // disk and zeros in the cache: it stays zeros both ways.
    if (u[0] == 0 && std::memcmp(u, u + 1, static_cast<size_t>(unit - 1)) == 0) continue;
    group[grouped++] = u;
    if (grouped == std::size(group)) flush();
  }
  if (grouped > 0) flush();
}

const uint8_t* TQlbPageManager::OutgoingBytes(TQlbStorage& st, const uint8_t* data, int64_t offset,
                                              int64_t size) {
  if (!st.Cipher) return data;
  GrowScratch(cipherBuffer_, size);
  std::memcpy(cipherBuffer_.data(), data, static_cast<size_t>(size));
  Transform(st, cipherBuffer_.data(), offset, size, size, true);
  return cipherBuffer_.data();
}

void TQlbPageManager::SetStorageCipher(int32_t storageId, const TQlbEncryption& cipher, int32_t unit,
                                       int64_t plainBytes) {
  Guard g(lock_);
  TQlbStorage& st = CheckedStorage(storageId);
  if (st.Cipher || unit <= 0) return;
  st.Cipher = cipher.Clone();
  st.CipherUnit = unit;
  st.PlainBytes = plainBytes;
  // Tiles read before now hold the file's bytes; changed ones hold what a
  // client wrote, which is plain already.
  // Only what the file holds was read from it: past its end a tile is zero.
  const int64_t fileBytes = st.KnownFileSize >= 0 ? st.KnownFileSize : st.FileSystem->FileSize(st.Handle);
  // Tiles left enciphered would be read as the table's values.
  if (fileBytes < 0) {
    throw EQlbPageManager("Cannot set the cipher of storage " + WideToAnsi(st.Name),
                          "Error " + std::to_string(st.FileSystem->GetLastError()));
  }
  for (auto& head : buckets_) {
    for (TQlbStorageTile* t = head.get(); t != nullptr; t = t->Next.get()) {
      if (t->StorageId != storageId || t->Modified.load() != TQlbStorageTile::kClean) continue;
      const int64_t offset = t->FirstBlock * st.BlockSize;
      Transform(st, t->Buffer.get(), offset, t->Size, std::max<int64_t>(fileBytes - offset, 0), false);
    }
  }
}

void TQlbPageManager::NoteUse(TQlbStorageTile* tile) {
  if (useClock_ - tile->LastUse > kSameUse) tile->PrevUse = tile->LastUse;
  tile->LastUse = ++useClock_;
}

TQlbStorageTile* TQlbPageManager::GetTile(int32_t /*owner*/, int32_t storageId,
                                          int32_t blockCount, int64_t firstBlock) {
  Guard g(lock_);
  return TakeTile(storageId, blockCount, firstBlock);
}

TQlbStorageTile* TQlbPageManager::TakeTile(int32_t storageId, int32_t blockCount, int64_t firstBlock) {
  if (TQlbStorageTile* t = FindTile(storageId, firstBlock, blockCount)) {
    if (t->Modified.load() == TQlbStorageTile::kInvalid) {
      if (t->UseCount > 0) {
        // Another page, maybe on another thread, reads the held bytes
        // without the lock: it keeps them until it lets go, and the file's
        // bytes come in a tile of their own.
        DetachHeld(t);
        return LoadTile(storageId, blockCount, firstBlock);
      }
      ReadTile(t, "Reloading tile");
    }
    ++t->UseCount;
    NoteUse(t);
    if (t->AheadUnused) {
      t->AheadUnused = false;  // the use it was read ahead for
    } else {
      t->Referenced = true;
      t->Streamed = false;
    }
    Settle(t);
    return t;
  }
  return LoadTile(storageId, blockCount, firstBlock);
}

TQlbStorageTile* TQlbPageManager::LoadTile(int32_t storageId, int32_t blockCount,
                                           int64_t firstBlock) {
  TQlbStorage& st = CheckedStorage(storageId);
  // A miss right after the previous run read from the file continues a scan:
  // the run doubles up to its bound; any other miss reads the one tile.
  const bool inOrder = firstBlock == st.NextReadBlock;
  const int32_t tileBytes = blockCount * st.BlockSize;
  const int32_t maxRun = static_cast<int32_t>(
      std::clamp<int64_t>(kReadAheadBytes / tileBytes, 1, kReadAheadTiles));
  const int32_t wanted = inOrder ? std::min(maxRun, st.ReadRun * 2) : 1;

  // On the stack: a random read, the most common miss, allocates no list.
  std::array<std::unique_ptr<TQlbStorageTile>, kReadAheadTiles> run;
  int64_t count = 0;
  run[static_cast<size_t>(count++)] = MakeTile(storageId, firstBlock, blockCount);
  // Tiles ahead stop at the end of the file, at the first tile already
  // cached (it may hold changes) and where they would break the limit.
  for (int32_t i = 1; i < wanted; ++i) {
    const int64_t next = firstBlock + static_cast<int64_t>(i) * blockCount;
    if (next >= st.BlockCount || FindTile(storageId, next, blockCount) != nullptr) break;
    if (!MakeRoomAhead(tileBytes)) break;
    run[static_cast<size_t>(count++)] = MakeTile(storageId, next, blockCount);
  }
  uint8_t* target = run.front()->Buffer.get();
  if (count > 1) {
    GrowScratch(runBuffer_, count * tileBytes);
    target = runBuffer_.data();
  }
  const int64_t got =
      st.FileSystem->FileRead(st.Handle, target, count * tileBytes, firstBlock * st.BlockSize);
  if (got < 0) {
    for (int64_t i = 0; i < count; ++i) FreeTile(std::move(run[static_cast<size_t>(i)]));
    throw EQlbPageManager("Loading tile", "Cannot read tile from storage");
  }
  st.NextReadBlock = firstBlock + count * blockCount;
  st.ReadRun = static_cast<int32_t>(count);
  TQlbStorageTile* result = run.front().get();
  result->UseCount = 1;
  result->LastUse = ++useClock_;
  for (int64_t i = 0; i < count; ++i) {
    TQlbStorageTile& t = *run[static_cast<size_t>(i)];
    // Past the end of the file a tile is zero, never an older tile's bytes.
    const int64_t have = std::clamp<int64_t>(got - i * tileBytes, 0, tileBytes);
    if (count > 1 && have > 0) {
      std::memcpy(t.Buffer.get(), target + i * tileBytes, static_cast<size_t>(have));
    }
    std::memset(t.Buffer.get() + have, 0, static_cast<size_t>(tileBytes - have));
    if (st.Cipher) Transform(st, t.Buffer.get(), t.FirstBlock * st.BlockSize, tileBytes, have, false);
    t.Modified.store(TQlbStorageTile::kClean);
    t.Streamed = inOrder;
    t.AheadUnused = i > 0;
    InsertTile(std::move(run[static_cast<size_t>(i)]));
  }
  return result;
}

TQlbStorageTile* TQlbPageManager::NewTile(int32_t /*owner*/, int32_t storageId,
                                          int32_t blockCount, int64_t firstBlock) {
  Guard g(lock_);
  TQlbStorage& st = CheckedStorage(storageId);
  TQlbStorageTile* result = FindTile(storageId, firstBlock, blockCount);
  if (result != nullptr) {
    if (result->Modified.load() == TQlbStorageTile::kInvalid) {
      std::memset(result->Buffer.get(), 0, static_cast<size_t>(result->Size));
      result->Modified.store(TQlbStorageTile::kClean);
    }
    ++result->UseCount;
    result->Referenced = true;
    NoteUse(result);
    result->Streamed = result->AheadUnused = false;
    Settle(result);
  } else {
    auto t = MakeTile(storageId, firstBlock, blockCount);
    std::memset(t->Buffer.get(), 0, static_cast<size_t>(t->Size));
    t->UseCount = 1;  // held, so off the recency list when inserted
    t->LastUse = ++useClock_;
    result = t.get();
    InsertTile(std::move(t));
  }
  if (firstBlock >= st.BlockCount) st.BlockCount = firstBlock + blockCount;
  // What the file holds there is not the tile's: all of it goes out.
  result->NoteAllChanged();
  return result;
}

void TQlbPageManager::UnuseTile(TQlbStorageTile* tile) {
  Guard g(lock_);
  GiveBack(tile);
}

void TQlbPageManager::GiveBack(TQlbStorageTile* tile) {
  assert(tile->UseCount > 0);
  --tile->UseCount;
  if (tile->Detached) {
    if (tile->UseCount == 0) FreeDetachedUnused();
  } else {
    Settle(tile);
  }
}

void TQlbPageManager::AddWriteAhead(IQlbWriteAhead* writeAhead) {
  Guard g(lock_);
  writeAheads_.push_back(writeAhead);
}

void TQlbPageManager::RemoveWriteAhead(IQlbWriteAhead* writeAhead) {
  Guard g(lock_);
  std::erase(writeAheads_, writeAhead);
}

void TQlbPageManager::WriteAheads() {
  for (IQlbWriteAhead* w : writeAheads_) w->WriteAhead();
}

void TQlbPageManager::WriteTile(TQlbStorage& st, TQlbStorageTile& tile) {
  // Only the blocks inside the storage reach the file, so a tile of another
  // geometry that straddles a shrunk end never lengthens it again.
  const int64_t blocks = std::min<int64_t>(tile.BlockCount, st.BlockCount - tile.FirstBlock);
  if (blocks > 0) {
    WriteAheads();
    const int64_t count = blocks * st.BlockSize;
    const int64_t offset = tile.FirstBlock * st.BlockSize;
    // Inside the file the units left alone are on disk as they are: only
    // the changed ones are enciphered and written.
    if (st.Cipher && st.CipherUnit > 0 && st.KnownFileSize >= offset + count && !tile.AllChanged()) {
      WriteChangedUnits(st, tile, offset, count);
    } else {
      // A unit cut by the end is enciphered whole and written cut.
      const uint8_t* bytes = OutgoingBytes(st, tile.Buffer.get(), offset, tile.Size);
      const int64_t written = st.FileSystem->FileWrite(st.Handle, bytes, count, offset);
      if (written != count) {
        st.KnownFileSize = -1;  // a short write may have moved the end
        throw EQlbPageManager("Saving tile", "Cannot write tile to storage");
      }
      if (st.KnownFileSize >= 0) st.KnownFileSize = std::max(st.KnownFileSize, offset + count);
    }
  }
  tile.ClearChanged();
  tile.Modified.store(TQlbStorageTile::kClean);
}

namespace {

// Adds file bytes [from, to) of the tile at `offset` to the runs after
// `first` when any of them changed, joined to the run before it touches.
void TakeChangedRun(std::vector<std::pair<int64_t, int64_t>>& runs, size_t first, const TQlbStorageTile& tile,
                    int64_t offset, int64_t from, int64_t to) {
  if (from >= to || !tile.Changed(from - offset, to - from)) return;
  if (runs.size() > first && runs.back().second == from - offset) {
    runs.back().second = to - offset;
  } else {
    runs.emplace_back(from - offset, to - offset);
  }
}

}  // namespace

void TQlbPageManager::TileRuns(TQlbStorage& st, TQlbStorageTile& tile, int64_t offset, int64_t count) {
  auto& runs = changedRuns_;
  const int64_t unit = st.CipherUnit;
  if (!st.Cipher || unit <= 0 || st.KnownFileSize < offset + count || tile.AllChanged()) {
    runs.emplace_back(0, tile.Size);
    return;
  }
  const int64_t end = offset + tile.Size;
  // The first unit boundary at or past both the tile and the plain part, as
  // Transform takes them; what lies outside whole units is written plain.
  int64_t firstUnit = std::max(offset, st.PlainBytes);
  firstUnit = std::min((firstUnit + unit - 1) / unit * unit, end);
  const size_t first = runs.size();
  TakeChangedRun(runs, first, tile, offset, offset, firstUnit);
  int64_t at = firstUnit;
  for (; at + unit <= end; at += unit) TakeChangedRun(runs, first, tile, offset, at, at + unit);
  TakeChangedRun(runs, first, tile, offset, at, end);
}

void TQlbPageManager::WriteChangedUnits(TQlbStorage& st, TQlbStorageTile& tile, int64_t offset,
                                        int64_t count) {
  auto& runs = changedRuns_;
  runs.clear();
  TileRuns(st, tile, offset, count);
  if (runs.empty()) return;
  int64_t total = 0;
  for (const auto& [from, to] : runs) total += to - from;
  GrowScratch(cipherBuffer_, total);
  int64_t into = 0;
  for (const auto& [from, to] : runs) {
    std::memcpy(cipherBuffer_.data() + into, tile.Buffer.get() + from, static_cast<size_t>(to - from));
    // Each run is enciphered where it stands in the file: Transform finds
    // its whole units from the run's own offset.
    Transform(st, cipherBuffer_.data() + into, offset + from, to - from, to - from, true);
    into += to - from;
  }
  into = 0;
  for (const auto& [from, to] : runs) {
    const int64_t put = std::min(to, count) - from;
    if (put > 0 && st.FileSystem->FileWrite(st.Handle, cipherBuffer_.data() + into, put, offset + from) != put) {
      st.KnownFileSize = -1;  // a short write may have moved the end
      throw EQlbPageManager("Saving tile", "Cannot write tile to storage");
    }
    into += to - from;
  }
}

void TQlbPageManager::WriteRun(TQlbStorage& st, std::span<TQlbStorageTile* const> run,
                               int64_t bytes) {
  GrowScratch(runBuffer_, bytes);
  uint8_t* at = runBuffer_.data();
  for (const TQlbStorageTile* t : run) {
    std::memcpy(at, t->Buffer.get(), static_cast<size_t>(t->Size));
    at += t->Size;
  }
  const int64_t offset = run.front()->FirstBlock * st.BlockSize;
  if (st.Cipher) Transform(st, runBuffer_.data(), offset, bytes, bytes, true);
  WriteAheads();
  if (st.FileSystem->FileWrite(st.Handle, runBuffer_.data(), bytes, offset) != bytes) {
    st.KnownFileSize = -1;  // a short write may have moved the end
    throw EQlbPageManager("Saving tile", "Cannot write tile to storage");
  }
  if (st.KnownFileSize >= 0) st.KnownFileSize = std::max(st.KnownFileSize, offset + bytes);
  for (TQlbStorageTile* t : run) {
    t->ClearChanged();
    t->Modified.store(TQlbStorageTile::kClean);
  }
}

void TQlbPageManager::ClearListed(TQlbStorage& st) {
  for (TQlbStorageTile* t : st.ModifiedTiles) {
    t->Listed = false;
    Settle(t);
  }
  st.ModifiedTiles.clear();
}

void TQlbPageManager::SortListed(TQlbStorage& st) {
  // Block order makes the writes sequential; tiles of two geometries that
  // overlap are written in one fixed order.
  std::sort(st.ModifiedTiles.begin(), st.ModifiedTiles.end(),
            [](const TQlbStorageTile* a, const TQlbStorageTile* b) {
              return a->FirstBlock != b->FirstBlock ? a->FirstBlock < b->FirstBlock
                                                    : a->BlockCount < b->BlockCount;
            });
}

void TQlbPageManager::WriteInOrder(TQlbStorage& st, std::span<TQlbStorageTile* const> list,
                                   size_t& done) {
  // A file system that journals what it overwrites saves the old content of
  // these tiles in one step instead of one per write: a window of them at a
  // time, so that the old content it holds for that stays small.
  size_t window = done;
  while (done < list.size()) {
    if (done == window) {
      writeRanges_.clear();
      int64_t windowBytes = 0;
      for (; window < list.size() && windowBytes < kPrepareBytes; ++window) {
        const TQlbStorageTile* t = list[window];
        if (t->Modified.load() <= 0) continue;
        writeRanges_.push_back({t->FirstBlock * st.BlockSize, t->Size});
        windowBytes += t->Size;
      }
      if (writeRanges_.size() > 1) st.FileSystem->PrepareWrites(st.Handle, writeRanges_);
    }
    TQlbStorageTile* t = list[done];
    size_t end = done + 1;
    if (t->Modified.load() <= 0) {
      done = end;
      continue;
    }
    // Changed tiles that follow each other inside the file go out in one
    // write; a tile over the end is written alone, cut at the end.
    int64_t bytes = t->Size;
    const auto inside = [&st](const TQlbStorageTile* x) {
      return x->FirstBlock + x->BlockCount <= st.BlockCount;
    };
    // An enciphered tile changed in part goes alone: its other units stay.
    const auto partial = [&st](const TQlbStorageTile* x) { return st.Cipher && !x->AllChanged(); };
    while (inside(t) && !partial(t) && end < window) {
      const TQlbStorageTile* prev = list[end - 1];
      const TQlbStorageTile* next = list[end];
      if (next->Modified.load() <= 0 || partial(next) || next->BlockCount != t->BlockCount ||
          next->FirstBlock != prev->FirstBlock + prev->BlockCount || !inside(next) ||
          bytes + next->Size > (st.Cipher ? kCipherRunBytes : kWriteRunBytes)) {
        break;
      }
      bytes += next->Size;
      ++end;
    }
    if (end - done == 1) {
      WriteTile(st, *t);
    } else {
      WriteRun(st, list.subspan(done, end - done), bytes);
    }
    done = end;
  }
}

void TQlbPageManager::WriteListedTiles(TQlbStorage& st) {
  auto& list = st.ModifiedTiles;
  SortListed(st);
  size_t done = 0;
  try {
    WriteInOrder(st, list, done);
  } catch (...) {
    for (size_t i = 0; i < done; ++i) {
      list[i]->Listed = false;
      Settle(list[i]);
    }
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(done));
    throw;
  }
  ClearListed(st);
}

void TQlbPageManager::UnlistClean(TQlbStorage& st) {
  // A loop rather than erase_if: the lock analysis does not follow a lambda.
  auto& list = st.ModifiedTiles;
  size_t kept = 0;
  for (TQlbStorageTile* t : list) {
    if (t->Modified.load() > 0) {
      list[kept++] = t;
      continue;
    }
    t->Listed = false;
    Settle(t);
  }
  list.resize(kept);
}

void TQlbPageManager::SizeFile(TQlbStorage& st, bool shrink) {
  if (st.ReadOnly) return;
  const int64_t wanted = st.BlockCount * st.BlockSize;
  if (st.KnownFileSize < 0) st.KnownFileSize = st.FileSystem->FileSize(st.Handle);
  // A file grows before its tiles are written and shrinks only once they
  // are: a header written with them never counts records cut off before,
  // when a write of them fails or the process dies in between.
  if (st.KnownFileSize != wanted && (shrink || st.KnownFileSize < wanted)) {
    WriteAheads();
    st.KnownFileSize = st.FileSystem->SetFileSize(st.Handle, wanted) ? wanted : -1;
  }
}

bool TQlbPageManager::Spill(std::span<const int32_t> storageIds) {
  Guard g(lock_);
  // Going a little under the limit leaves room for some changes, so the
  // tiles are sorted once per many changes, not on each; little, so the
  // tiles kept changed are nearly all the cache can hold.
  const int64_t target = CacheLimit - CacheLimit / kSpillShare;
  int64_t excess = cacheSize_ - evictableBytes_ - target;
  if (excess <= 0) return true;
  auto& chosen = spillTiles_;
  chosen.clear();
  for (const int32_t id : storageIds) {
    TQlbStorage& st = CheckedStorage(id);
    if (st.ReadOnly) continue;
    // An older geometry's changed tile is written before the live ones at
    // the next flush; a live tile written now would lose to it.
    const bool olderGeometry = std::any_of(detached_.begin(), detached_.end(), [id](const auto& t) {
      return t->StorageId == id && !t->Droppable && t->Modified.load() > 0;
    });
    if (olderGeometry) continue;
    for (TQlbStorageTile* t : st.ModifiedTiles) {
      if (t->Modified.load() > 0 && t->UseCount == 0) chosen.push_back(t);
    }
  }
  // Only the first tiles in that order are wanted, at most as many as the
  // smallest of them would need: those are found without sorting the rest.
  // Under random changes over more than the cache holds (an index of random
  // keys beside a smaller one) the last use alone would keep the tiles of
  // the larger file, each used once, in place of those used again and again.
  const auto byUse = [](const TQlbStorageTile* a, const TQlbStorageTile* b) {
    return a->PrevUse != b->PrevUse ? a->PrevUse < b->PrevUse : a->LastUse < b->LastUse;
  };
  if (!chosen.empty()) {
    int64_t smallest = chosen.front()->Size;
    for (const TQlbStorageTile* t : chosen) smallest = std::min<int64_t>(smallest, t->Size);
    const auto wanted = static_cast<size_t>(std::min<int64_t>(
        static_cast<int64_t>(chosen.size()), (excess + smallest - 1) / std::max<int64_t>(smallest, 1)));
    const auto end = chosen.begin() + static_cast<std::ptrdiff_t>(wanted);
    if (end != chosen.end()) std::nth_element(chosen.begin(), end, chosen.end(), byUse);
    std::sort(chosen.begin(), end, byUse);
  }
  size_t count = 0;
  while (count < chosen.size() && excess > 0) excess -= chosen[count++]->Size;
  chosen.resize(count);
  std::sort(chosen.begin(), chosen.end(), [](const TQlbStorageTile* a, const TQlbStorageTile* b) {
    if (a->StorageId != b->StorageId) return a->StorageId < b->StorageId;
    return a->FirstBlock != b->FirstBlock ? a->FirstBlock < b->FirstBlock
                                          : a->BlockCount < b->BlockCount;
  });
  size_t from = 0;
  while (from < chosen.size()) {
    TQlbStorage& st = CheckedStorage(chosen[from]->StorageId);
    size_t to = from;
    while (to < chosen.size() && chosen[to]->StorageId == chosen[from]->StorageId) ++to;
    size_t done = 0;
    try {
      SizeFile(st);
      WriteInOrder(st, std::span(chosen).subspan(from, to - from), done);
    } catch (...) {
      UnlistClean(st);
      throw;
    }
    UnlistClean(st);
    from = to;
  }
  return cacheSize_ - evictableBytes_ <= CacheLimit;
}

void TQlbPageManager::NoteTileModified(TQlbStorageTile* tile) {
  Guard g(lock_);
  // Detached tiles are found through detached_, never through a list.
  if (tile->Detached || tile->Listed) return;
  TQlbStorage* st = Storage(tile->StorageId);
  assert(st != nullptr);
  if (st == nullptr) return;
  st->ModifiedTiles.push_back(tile);
  tile->Listed = true;
}

namespace {
thread_local TQlbPageManager::TFlushBatch* openBatch = nullptr;
}  // namespace

TQlbPageManager::TFlushBatch::TFlushBatch(TQlbPageManager& manager) : manager_(manager), outer_(openBatch) {
  openBatch = this;
}

TQlbPageManager::TFlushBatch::~TFlushBatch() {
  if (openBatch == this) openBatch = outer_;
}

void TQlbPageManager::TFlushBatch::Finish() {
  if (openBatch == this) openBatch = outer_;
  std::vector<int32_t> ids;
  ids.swap(storageIds_);
  if (!ids.empty()) manager_.FlushBatch(ids, failed_);
}

void TQlbPageManager::Flush(int32_t storageId) {
  Guard g(lock_);
  TQlbStorage& st = CheckedStorage(storageId);
  if (st.Cipher && openBatch != nullptr && &openBatch->manager_ == this) {
    auto& ids = openBatch->storageIds_;
    if (std::find(ids.begin(), ids.end(), storageId) == ids.end()) ids.push_back(storageId);
    return;
  }
  SizeFile(st);
  // Tiles detached from an older geometry go first, so the live tiles win.
  for (auto& t : detached_) {
    if (t->StorageId == storageId && !t->Droppable && t->Modified.load() > 0) WriteTile(st, *t);
  }
  FreeDetachedUnused();
  WriteListedTiles(st);
  SizeFile(st, true);
}

void TQlbPageManager::FlushBatch(std::span<const int32_t> storageIds, std::u16string& failed) {
  Guard g(lock_);
  // Past this much the storages go one by one, in runs of whole tiles.
  constexpr int64_t kBatchBytes = 512 * 1024;
  TQlbStorage* current = nullptr;
  try {
    std::vector<TQlbStorage*> storages;
    for (const int32_t id : storageIds) {
      TQlbStorage* st = Storage(id);
      if (st == nullptr) continue;  // released since its flush
      current = st;
      SizeFile(*st);
      for (auto& t : detached_) {
        if (t->StorageId == id && !t->Droppable && t->Modified.load() > 0) WriteTile(*st, *t);
      }
      SortListed(*st);
      storages.push_back(st);
    }
    FreeDetachedUnused();
    auto& pieces = batchPieces_;
    pieces.clear();
    int64_t total = 0;
    for (TQlbStorage* st : storages) {
      for (TQlbStorageTile* t : st->ModifiedTiles) {
        if (t->Modified.load() <= 0) continue;
        const int64_t blocks = std::min<int64_t>(t->BlockCount, st->BlockCount - t->FirstBlock);
        const int64_t offset = t->FirstBlock * st->BlockSize;
        const int64_t count = std::max<int64_t>(blocks, 0) * st->BlockSize;
        changedRuns_.clear();
        if (count > 0) TileRuns(*st, *t, offset, count);
        // A tile with nothing inside the storage is only marked written.
        if (changedRuns_.empty()) pieces.push_back({st, t, 0, 0, 0, total});
        for (const auto& [from, to] : changedRuns_) {
          pieces.push_back({st, t, from, to, std::max<int64_t>(std::min(to, count) - from, 0), total});
          total += to - from;
        }
      }
    }
    if (total > kBatchBytes) {
      for (TQlbStorage* st : storages) {
        current = st;
        WriteListedTiles(*st);
        SizeFile(*st, true);
      }
      return;
    }
    GrowScratch(cipherBuffer_, total);
    // Units of one kind, key and size go to the cipher together.
    struct TGroup {
      TQlbEncryption* Cipher;
      int64_t Unit;
      std::vector<uint8_t*> Units;
    };
    std::vector<TGroup> groups;
    for (const TBatchPiece& p : pieces) {
      if (p.To <= p.From) continue;
      uint8_t* data = cipherBuffer_.data() + p.At;
      std::memcpy(data, p.Tile->Buffer.get() + p.From, static_cast<size_t>(p.To - p.From));
      TQlbStorage& st = *p.Storage;
      const int64_t unit = st.CipherUnit;
      if (!st.Cipher || unit <= 0) continue;
      const int64_t offset = p.Tile->FirstBlock * st.BlockSize + p.From;
      const int64_t end = offset + (p.To - p.From);
      TGroup* group = nullptr;
      for (TGroup& candidate : groups) {
        if (candidate.Unit == unit && candidate.Cipher->SameCipher(*st.Cipher)) group = &candidate;
      }
      if (group == nullptr) group = &groups.emplace_back(TGroup{st.Cipher.get(), unit, {}});
      // Whole units only, and zero units stay zero: as Transform does it.
      int64_t at = std::max(offset, st.PlainBytes);
      for (at = (at + unit - 1) / unit * unit; at + unit <= end; at += unit) {
        uint8_t* u = data + (at - offset);
        if (u[0] == 0 && std::memcmp(u, u + 1, static_cast<size_t>(unit - 1)) == 0) continue;
        group->Units.push_back(u);
      }
    }
    for (TGroup& group : groups) {
      for (size_t done = 0; done < group.Units.size(); done += TQlbEncryption::kUnitsTogether) {
        const size_t n = std::min(group.Units.size() - done, TQlbEncryption::kUnitsTogether);
        group.Cipher->EncryptUnits(std::span<uint8_t* const>(group.Units.data() + done, n),
                                   static_cast<size_t>(group.Unit));
      }
    }
    for (TQlbStorage* st : storages) {
      current = st;
      writeRanges_.clear();
      for (const TQlbStorageTile* t : st->ModifiedTiles) {
        if (t->Modified.load() > 0) writeRanges_.push_back({t->FirstBlock * st->BlockSize, t->Size});
      }
      if (writeRanges_.size() > 1) st->FileSystem->PrepareWrites(st->Handle, writeRanges_);
      WriteAheads();
      for (size_t i = 0; i < pieces.size(); ++i) {
        const TBatchPiece& p = pieces[i];
        if (p.Storage != st) continue;
        const int64_t position = p.Tile->FirstBlock * st->BlockSize + p.From;
        if (p.Put > 0 && st->FileSystem->FileWrite(st->Handle, cipherBuffer_.data() + p.At, p.Put, position) != p.Put) {
          st->KnownFileSize = -1;  // a short write may have moved the end
          throw EQlbPageManager("Saving tile", "Cannot write tile to storage");
        }
        if (st->KnownFileSize >= 0) st->KnownFileSize = std::max(st->KnownFileSize, position + p.Put);
        if (i + 1 == pieces.size() || pieces[i + 1].Tile != p.Tile) {
          p.Tile->ClearChanged();
          p.Tile->Modified.store(TQlbStorageTile::kClean);
        }
      }
      ClearListed(*st);
      SizeFile(*st, true);
    }
  } catch (...) {
    if (current != nullptr) failed = current->Name;
    for (const int32_t id : storageIds) {
      if (TQlbStorage* st = Storage(id)) UnlistClean(*st);
    }
    throw;
  }
}

void TQlbPageManager::Invalidate(int32_t storageId) {
  Guard g(lock_);
  TQlbStorage& st = CheckedStorage(storageId);
  // Checked before anything changes, so a refusal leaves the cache as it was.
  for (const TQlbStorageTile* t : st.ModifiedTiles) {
    if (t->Modified.load() > 0) {
      throw EQlbPageManager("Cannot invalidate storage " + WideToAnsi(st.Name),
                            "Storage contains modified tile");
    }
  }
  // The new size too: a failed size query is no size of 0 (see OpenStorage).
  const int64_t size = st.FileSystem->FileSize(st.Handle);
  if (size < 0) {
    throw EQlbPageManager("Cannot invalidate storage " + WideToAnsi(st.Name),
                          "Error " + std::to_string(st.FileSystem->GetLastError()));
  }
  // Nothing listed is changed: the tiles left become invalid below.
  ClearListed(st);
  ForgetUnchangedTiles(storageId);
  st.BlockCount = (size + st.BlockSize - 1) / st.BlockSize;
  st.KnownFileSize = size;
}

void TQlbPageManager::ForgetUnchangedTiles(int32_t storageId) {
  DropTiles(storageId, false, [](const TQlbStorageTile& t) {
    return t.UseCount == 0 && t.Modified.load() == TQlbStorageTile::kClean;
  });
  for (auto& head : buckets_) {
    for (TQlbStorageTile* t = head.get(); t != nullptr; t = t->Next.get()) {
      if (t->StorageId == storageId && t->Modified.load() == TQlbStorageTile::kClean) {
        t->Modified.store(TQlbStorageTile::kInvalid);
      }
    }
  }
}

void TQlbPageManager::Discard(int32_t storageId) {
  Guard g(lock_);
  TQlbStorage& st = CheckedStorage(storageId);
  for (TQlbStorageTile* t : st.ModifiedTiles) {
    if (t->Modified.load() > 0) t->Modified.store(TQlbStorageTile::kInvalid);
  }
  ClearListed(st);
  for (auto& t : detached_) {
    if (t->StorageId == storageId && t->Modified.load() > 0) t->Droppable = true;
  }
  FreeDetachedUnused();
}

void TQlbPageManager::Reopen(int32_t storageId) {
  Guard g(lock_);
  TQlbStorage& st = CheckedStorage(storageId);
  const std::string ansi = WideToAnsi(st.Name);
  if (st.Handle >= 1) st.FileSystem->FileClose(st.Handle);
  // The storage keeps the access and sharing it was opened with: a reopen
  // must neither make a read-only storage writable nor let others in.
  st.Handle = st.FileSystem->FileOpen(ansi, OpenMode(st.ReadOnly, st.Exclusive));
  st.KnownFileSize = -1;
  if (st.Handle < 1) {
    st.Handle = -1;
    const int32_t error = st.FileSystem->GetLastError();
    if (!st.FileSystem->FileExists(ansi)) throw EQlbPMStorageNotFound(ansi);
    throw EQlbPMStorageAccessDenied(ansi, error);
  }
}

void TQlbPageManager::SetStoragePageCount(int32_t storageId, int64_t blockCount) {
  TQlbStorage& st = CheckedStorage(storageId);
  st.BlockCount = blockCount;
  if (blockCount >= st.TileEnd) return;
  // Tiles past the new end lie outside the file: their changes go with it,
  // but a tile a page still holds stays valid memory until given back.
  DropTiles(storageId, true,
            [blockCount](const TQlbStorageTile& t) { return t.FirstBlock >= blockCount; });
}

void TQlbPageManager::SetStorageTileSize(int32_t storageId, int32_t tileSize) {
  TQlbStorage& st = CheckedStorage(storageId);
  const int32_t before = st.BlocksPerTile();
  st.TileSize = tileSize;
  if (st.BlocksPerTile() == before) return;
  // The old geometry goes: its changes reach the file first, so tiles of the
  // new geometry read them back; tiles still held are detached, not freed.
  WriteListedTiles(st);
  DropTiles(storageId, false, [](const TQlbStorageTile&) { return true; });
}

int32_t TQlbPageManager::TileCount() {
  Guard g(lock_);
  return tileCount_;
}

bool TQlbPageManager::OverLimit() const {
  Guard g(lock_);
  return cacheSize_ - evictableBytes_ > CacheLimit;
}

// ---------------------------------------------------------------------------
// TQlbClientStorage

TQlbClientStorage::TQlbClientStorage(TQlbPageManager* manager, int32_t owner,
                                     TvrFileSystem* fileSystem)
    : manager_(manager), owner_(owner), fileSystem_(fileSystem) {
  assert(owner > 0);
}

TQlbClientStorage::~TQlbClientStorage() {
  try {
    Close();
  } catch (const EvrException&) {
    // A failed write at release has nowhere to go from a destructor.
  }
}

void TQlbClientStorage::AfterOpen() {
  Guard g(manager_->Lock());
  const int32_t blockSize = manager_->Storage(storageId_)->BlockSize;
  if (pageSize_ == 0) pageSize_ = blockSize;
  if (!PageSizeFits(pageSize_, blockSize)) {
    const int32_t id = storageId_;
    storageId_ = 0;
    manager_->ReleaseStorage(owner_, id);
    throw EQlbPageManager("Setting page size", "Page size " + std::to_string(pageSize_) +
                                                   " does not fit block size " +
                                                   std::to_string(blockSize));
  }
  manager_->SetStorageTileSize(storageId_, pageSize_);
  ownPage_ = std::make_unique<TQlbClientStoragePage>(this);
}

void TQlbClientStorage::CreateStorage() {
  Precondition(!IsOpen(), "TQlbClientStorage.CreateStorage: already open");
  storageId_ = manager_->CreateStorage(fileSystem_, storageName_);
  AfterOpen();
}

void TQlbClientStorage::OpenStorage(bool readOnly, bool exclusive) {
  Precondition(!IsOpen(), "TQlbClientStorage.OpenStorage: already open");
  openRefused_ = false;
  try {
    storageId_ = manager_->OpenStorage(fileSystem_, storageName_, exclusive, readOnly);
  } catch (const EQlbPMStorageAccessDenied& e) {
    openRefused_ = e.Code == platform::kErrorAccessDenied;
    throw;
  }
  AfterOpen();
}

void TQlbClientStorage::Close() {
  if (!IsOpen()) return;
  ownPage_.reset();
  const int32_t id = storageId_;
  storageId_ = 0;
  manager_->ReleaseStorage(owner_, id);
}

void TQlbClientStorage::SetCipher(TQlbEncryption* cipher, int32_t unit, int64_t plainBytes) {
  if (cipher == nullptr || dynamic_cast<TQlbNoEncryption*>(cipher) != nullptr || !IsOpen()) return;
  manager_->SetStorageCipher(storageId_, *cipher, unit, plainBytes);
}

bool TQlbClientStorage::IsReadOnly() {
  Guard g(manager_->Lock());
  TQlbStorage* st = manager_->Storage(storageId_);
  return st != nullptr && st->ReadOnly;
}

int32_t TQlbClientStorage::BlockSize() {
  Guard g(manager_->Lock());
  TQlbStorage* st = manager_->Storage(storageId_);
  return st != nullptr ? st->BlockSize : fileSystem_->GetBlockSize();
}

void TQlbClientStorage::SetPageSize(int32_t size) {
  if (!IsOpen()) {
    Precondition(size > 0, "TQlbClientStorage.SetPageSize: size must be positive");
    pageSize_ = size;
    return;
  }
  Guard g(manager_->Lock());
  TQlbStorage& st = *manager_->Storage(storageId_);
  if (!PageSizeFits(size, st.BlockSize)) {
    throw EQlbPageManager("Setting page size", "Page size " + std::to_string(size) +
                                                   " does not fit block size " +
                                                   std::to_string(st.BlockSize));
  }
  if (BlocksPerTileFor(size, st.BlockSize) != st.BlocksPerTile()) ownPage_->Release();
  manager_->SetStorageTileSize(storageId_, size);
  pageSize_ = size;
}

int64_t TQlbClientStorage::Size() {
  Guard g(manager_->Lock());
  TQlbStorage* st = manager_->Storage(storageId_);
  return st != nullptr ? st->BlockCount * st->BlockSize : 0;
}

int32_t TQlbClientStorage::PageCount() {
  if (pageSize_ <= 0) return 0;
  const int64_t size = Size();
  const int64_t n = size / pageSize_ + (size % pageSize_ != 0 ? 1 : 0);
  return static_cast<int32_t>(std::min<int64_t>(n, std::numeric_limits<int32_t>::max()));
}

void TQlbClientStorage::SetPageCount(int32_t n) {
  Precondition(n >= 0, "TQlbClientStorage.SetPageCount: negative count");
  Guard g(manager_->Lock());
  TQlbStorage* st = manager_->Storage(storageId_);
  if (st == nullptr) throw EQlbPageManager("Setting page count", "Storage not open");
  const int64_t blocks = (static_cast<int64_t>(n) * pageSize_ - 1) / st->BlockSize + 1;
  if (blocks == st->BlockCount) return;
  ownPage_->Release();
  manager_->SetStoragePageCount(storageId_, blocks);
}

void TQlbClientStorage::Flush() { manager_->Flush(storageId_); }
void TQlbClientStorage::Invalidate() { manager_->Invalidate(storageId_); }
void TQlbClientStorage::Discard() { manager_->Discard(storageId_); }
void TQlbClientStorage::Reopen() {
  openRefused_ = false;
  try {
    manager_->Reopen(storageId_);
  } catch (const EQlbPMStorageAccessDenied& e) {
    openRefused_ = e.Code == platform::kErrorAccessDenied;
    throw;
  }
}

std::unique_ptr<TQlbClientStoragePage> TQlbClientStorage::NewPage() {
  return std::make_unique<TQlbClientStoragePage>(this);
}

// ---------------------------------------------------------------------------
// TQlbClientStoragePage

TQlbClientStoragePage::~TQlbClientStoragePage() { Release(); }

void TQlbClientStoragePage::Release() {
  if (tile_ == nullptr) return;
  TQlbStorageTile* t = tile_;
  tile_ = nullptr;
  t->Manager->UnuseTile(t);
}

void TQlbClientStoragePage::Select(int32_t n, bool write) {
  if (!storage_->IsOpen()) throw EQlbPageManager("Loading page", "Storage not open");
  // The held tile stays readable; one dropped or to be read again says so.
  if (n == pageNumber_ && tile_ != nullptr && wholeTile_ && selectedPageSize_ == storage_->pageSize_ &&
      !tile_->Detached.load() && tile_->Modified.load() != TQlbStorageTile::kInvalid) {
    return;
  }
  TQlbPageManager& pm = *storage_->manager_;
  // One hold of the lock for the whole selection: the tile given back, the
  // bounds and the tile taken are read and changed together.
  Guard g(pm.Lock());
  TQlbStorage& st = *pm.Storage(storage_->storageId_);
  const int32_t pageSize = storage_->pageSize_;
  const int32_t blockSize = st.BlockSize;
  // A page exists when it begins inside the storage's blocks.
  if (n < 0 || (!write && static_cast<int64_t>(n) * pageSize >= st.BlockCount * blockSize)) {
    throw EQlbPageManager("Loading page", "Invalid page no");
  }
  const int32_t k = BlocksPerTileFor(pageSize, blockSize);
  const int64_t pageFirstBlock = static_cast<int64_t>(n) * pageSize / blockSize;
  const int64_t tileFirst = pageFirstBlock / k * k;
  const bool rightTile = tile_ != nullptr && !tile_->Detached &&
                         tile_->StorageId == storage_->storageId_ &&
                         tile_->FirstBlock == tileFirst && tile_->BlockCount == k;
  if (write && n == pageNumber_ && rightTile &&
      tile_->Modified.load() != TQlbStorageTile::kInvalid) {
    return;
  }
  if (tile_ != nullptr && !rightTile) {
    TQlbStorageTile* t = tile_;
    tile_ = nullptr;
    pm.GiveBack(t);
  }
  if (tile_ != nullptr && tile_->Modified.load() == TQlbStorageTile::kInvalid) {
    if (tileFirst < st.BlockCount || !write) {
      if (tile_->UseCount > 1) {
        // Other pages hold it too: taken anew below, the file's bytes come
        // in a tile of their own, never under another page's reads.
        TQlbStorageTile* t = tile_;
        tile_ = nullptr;
        pm.GiveBack(t);
      } else {
        pm.ReadTile(tile_, "Reloading tile");
      }
    } else {
      // A held tile now past the end (the file was shortened) is a new tile:
      // the storage grows over it as for a fresh one, or its changes would
      // never reach the file.
      std::memset(tile_->Buffer.get(), 0, static_cast<size_t>(tile_->Size));
      tile_->NoteAllChanged();
      tile_->Modified.store(TQlbStorageTile::kClean);
      st.BlockCount = tileFirst + k;
    }
  }
  if (tile_ == nullptr) {
    if (tileFirst < st.BlockCount) {
      tile_ = pm.TakeTile(storage_->storageId_, k, tileFirst);
    } else if (write) {
      tile_ = pm.NewTile(storage_->owner_, storage_->storageId_, k, tileFirst);
    } else {
      throw EQlbPageManager("Loading page", "Invalid page no");
    }
  }
  offset_ = pageSize <= blockSize
                ? static_cast<int32_t>((static_cast<int64_t>(n) * pageSize) % blockSize)
                : 0;
  pageNumber_ = n;
  selectedPageSize_ = pageSize;
  wholeTile_ = pageSize >= blockSize;
}

void TQlbClientStoragePage::CheckRange([[maybe_unused]] int32_t offset,
                                       [[maybe_unused]] int32_t count) const {
  assert(tile_ != nullptr);
  assert(offset >= 0 && count >= 0);
  assert(static_cast<int64_t>(offset_) + offset + count <= tile_->Size);
}

void TQlbClientStoragePage::MarkModified() {
  assert(tile_ != nullptr);
  MarkModified(0, wholeTile_ ? tile_->Size : selectedPageSize_);
}

void TQlbClientStoragePage::MarkModified(int32_t offset, int32_t count) {
  assert(tile_ != nullptr);
  // The parts first, so a flush that sees the tile changed sees them.
  tile_->NoteChanged(static_cast<int64_t>(offset_) + offset, count);
  // The write that finds the tile unchanged puts it on its storage's list;
  // the exchange lets exactly one writer see that.
  if (tile_->Modified.exchange(storage_->owner_) <= 0) tile_->Manager->NoteTileModified(tile_);
}

void TQlbClientStoragePage::Read(int32_t offset, void* destination, int32_t count,
                                 int32_t destinationOffset) const {
  CheckRange(offset, count);
  std::memcpy(static_cast<uint8_t*>(destination) + destinationOffset, Data() + offset,
              static_cast<size_t>(count));
}

void TQlbClientStoragePage::Write(const void* source, int32_t sourceOffset, int32_t count,
                                  int32_t offset) {
  CheckRange(offset, count);
  std::memcpy(Data() + offset, static_cast<const uint8_t*>(source) + sourceOffset,
              static_cast<size_t>(count));
  MarkModified(offset, count);
}

uint16_t TQlbClientStoragePage::GetWord(int32_t offset) const {
  CheckRange(offset, 2);
  return TvrMemory::GetWord(Data(), static_cast<size_t>(offset));
}

int32_t TQlbClientStoragePage::GetInteger(int32_t offset) const {
  CheckRange(offset, 4);
  return TvrMemory::GetInteger(Data(), static_cast<size_t>(offset));
}

void TQlbClientStoragePage::PutWord(int32_t offset, uint16_t value) {
  CheckRange(offset, 2);
  TvrMemory::PutWord(Data(), static_cast<size_t>(offset), value);
  MarkModified(offset, 2);
}

void TQlbClientStoragePage::PutInteger(int32_t offset, int32_t value) {
  CheckRange(offset, 4);
  TvrMemory::PutInteger(Data(), static_cast<size_t>(offset), value);
  MarkModified(offset, 4);
}

void TQlbClientStoragePage::MoveBytes(int32_t sourceOffset, int32_t destinationOffset,
                                      int32_t count) {
  CheckRange(sourceOffset, count);
  CheckRange(destinationOffset, count);
  std::memmove(Data() + destinationOffset, Data() + sourceOffset, static_cast<size_t>(count));
  MarkModified(destinationOffset, count);
}

void TQlbClientStoragePage::CopyFrom(const TQlbClientStoragePage& other, int32_t sourceOffset,
                                     int32_t count, int32_t destinationOffset) {
  other.CheckRange(sourceOffset, count);
  CheckRange(destinationOffset, count);
  std::memmove(Data() + destinationOffset, other.Data() + sourceOffset,
               static_cast<size_t>(count));
  MarkModified(destinationOffset, count);
}

void TQlbClientStoragePage::CopyToPage(int32_t n) {
  if (n == pageNumber_) return;
  Guard g(storage_->manager_->Lock());
  TQlbClientStoragePage& own = *storage_->ownPage_;
  own.SelectPage(pageNumber_);
  SelectPageForWrite(n);
  std::memmove(Data(), own.Data(), static_cast<size_t>(storage_->pageSize_));
  MarkModified();
  own.Release();
}

}  // namespace qlb
