// The container's interface: TvrCompoundFileIntf, the file system of a
// container database, which takes a bracket for each call and turns the
// container's failures into the file system's error codes.
#include "foundation/vrCompoundFile.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "foundation/vrCompoundFile_internal.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbProcessObject.h"
#include "foundation/vrMemory.h"
#include "platform/PlatformCodePage.h"

namespace qlb {

using namespace compound_file;

namespace {

// Every open container of the process.
struct TOpenContainers {
  std::mutex Lock;
  std::vector<std::unique_ptr<TvrCompoundFileImpl>> List;
};

// Per process, not per engine: a container file open in sessions of two
// engines is one open file, shared.
TOpenContainers& OpenContainers() {
  static TProcessObject<TOpenContainers> containers;
  return containers.Get();
}

// The share marks (see the header): bits of a handle's marks, in the order
// of their bytes.
enum : uint8_t { kMarkRead = 1, kMarkWrite = 2, kMarkDenyRead = 4, kMarkDenyWrite = 8 };
constexpr uint64_t kShareArea = uint64_t{1} << 61;
constexpr uint64_t kDeepEntryKeys = uint64_t{1} << 31;

uint8_t MarksOfMode(uint32_t mode) {
  uint8_t marks = 0;
  switch (mode & 0x0F) {
    case platform::kOpenRead: marks = kMarkRead; break;
    case platform::kOpenWrite: marks = kMarkWrite; break;
    default: marks = kMarkRead | kMarkWrite; break;
  }
  switch (mode & 0xF0) {
    case platform::kShareDenyWrite: marks |= kMarkDenyWrite; break;
    case platform::kShareDenyRead: marks |= kMarkDenyRead; break;
    case platform::kShareDenyNone: break;
    default: marks |= kMarkDenyRead | kMarkDenyWrite; break;
  }
  return marks;
}

// The marks of others that exclude `marks`: a reader meets a denial of
// reading, a denial of reading meets a reader; likewise for writing.
uint8_t ExcludingMarks(uint8_t marks) {
  const int access = marks & (kMarkRead | kMarkWrite);
  const int denials = marks & (kMarkDenyRead | kMarkDenyWrite);
  return static_cast<uint8_t>((access << 2) | (denials >> 2));
}

// The first of the entry's four mark bytes. Entries never move inside their
// directory, so the key lasts as long as the entry.
uint64_t MarkBytesOf(const TvrVirtualFile& file) {
  uint64_t key = static_cast<uint32_t>(file.EntryIndex());
  const TvrVirtualFile* dir = file.Parent();
  if (dir != nullptr && dir->Parent() != nullptr) {
    uint64_t hash = 14695981039346656037ull ^ key;
    for (; dir != nullptr && dir->Parent() != nullptr; dir = dir->Parent()) {
      hash = (hash ^ static_cast<uint32_t>(dir->EntryIndex())) * 1099511628211ull;
      hash ^= hash >> 29;
    }
    key = kDeepEntryKeys + (hash & ((uint64_t{1} << 55) - 1));
  }
  return kShareArea + 4 * key;
}

// Calls `f` (first byte, count) for each run of set bits of `marks`: the
// usual marks are one run, so one call.
template <class F>
bool ForEachRun(uint8_t marks, F&& f) {
  for (int bit = 0; bit < 4;) {
    if ((marks & (1 << bit)) == 0) {
      ++bit;
      continue;
    }
    int end = bit;
    while (end < 4 && (marks & (1 << end)) != 0) ++end;
    if (!f(static_cast<uint64_t>(bit), static_cast<uint64_t>(end - bit))) return false;
    bit = end;
  }
  return true;
}

// Whether another process holds one of the marks in `wanted` on the entry;
// a check that fails counts as held.
bool OthersHold(platform::FileHandle handle, uint64_t first, uint8_t wanted) {
  return !ForEachRun(wanted, [&](uint64_t at, uint64_t count) {
    return platform::RangeLockedByOthers(handle, first + at, count) == 0;
  });
}

// The marks this process's handles hold on an entry.
uint8_t OwnMarks(const std::array<int32_t, 4>& shares) {
  uint8_t marks = 0;
  for (int bit = 0; bit < 4; ++bit) {
    if (shares[static_cast<size_t>(bit)] > 0) marks |= static_cast<uint8_t>(1 << bit);
  }
  return marks;
}

}  // namespace

EvrJournalRefused::EvrJournalRefused(const std::string& journal)
    : EQlbEngine(kMsgFileWriteError, platform::AnsiToWide(journal)), Journal(journal) {}

// ---------------------------------------------------------------------------
// TvrCompoundFileIntf

class TvrCompoundFileIntf::TBracket {
 public:
  TBracket(TvrCompoundFileImpl& container, int32_t client, bool write)
      : container_(container), client_(client), write_(write) {
    ok_ = write ? container.BeginWrite(client) : container.BeginRead(client);
  }
  // The end of a write bracket commits, and a failed commit is the
  // operation's failure; an operation left by an exception rolls back.
  ~TBracket() noexcept(false) {
    if (!ok_) return;
    if (!write_) {
      container_.EndRead(client_);
    } else if (std::uncaught_exceptions() > exceptions_) {
      container_.AbandonWrite(client_);
    } else {
      container_.EndWrite(client_);
    }
  }
  TBracket(const TBracket&) = delete;
  TBracket& operator=(const TBracket&) = delete;
  bool Ok() const { return ok_; }

 private:
  TvrCompoundFileImpl& container_;
  int32_t client_;
  bool write_;
  bool ok_;
  int exceptions_ = std::uncaught_exceptions();
};

TvrCompoundFileIntf::TvrCompoundFileIntf() = default;

TvrCompoundFileIntf::~TvrCompoundFileIntf() {
  try {
    Close();
  } catch (const std::exception&) {
    // A destructor cannot report; Close has already let go of everything.
  }
}

bool TvrCompoundFileIntf::IsCompoundFile(const std::string& name) {
  const platform::FileHandle h =
      platform::FileOpen(name, platform::kOpenRead | platform::kShareDenyNone);
  if (h == platform::kInvalidHandle) return false;
  uint8_t b[4];
  const bool ok = TvrJournal::ReadFully(h, b, 4, 0) == 4 && TvrMemory::GetUInt32(b, 0) == TvrCompoundFileImpl::kMagic;
  platform::FileClose(h);
  return ok;
}

bool TvrCompoundFileIntf::CreateCompoundFile(const std::string& name) {
  constexpr int64_t kSize = 2 * kPage;
  auto image = std::make_unique<uint8_t[]>(kSize);  // zero-filled
  uint8_t* b = image.get();
  TvrMemory::PutUInt32(b, kMagicAt, Impl::kMagic);
  TvrMemory::PutInteger(b, kVersionAt, Impl::kVersion);
  TvrMemory::PutInteger(b, kPageCountAt, 2);
  TvrMemory::PutInteger(b, kRootSizeAt, TvrVirtualDirectory::kEntrySize);
  TvrMemory::PutInteger(b, kFreeHeadAt, -1);
  TvrMemory::PutInteger(b, Impl::kChainOffset + 0, -1);  // page 0: the chain table ends
  TvrMemory::PutInteger(b, Impl::kChainOffset + 4, -1);  // page 1: the root ends
  const platform::FileHandle h = platform::FileCreateNew(
      name, platform::kOpenReadWrite | platform::kShareExclusive);
  if (h == platform::kInvalidHandle) return false;
  // Its journal's peer: every table of the database is in it, readable by
  // its owner alone whatever the caller's umask.
  const bool written = platform::RestrictToOwner(h) && platform::FileWrite(h, b, kSize, 0) == kSize;
  const int32_t error = platform::LastError();
  platform::FileClose(h);
  if (!written) {
    platform::DeleteFile(name);
    platform::SetLastError(error);
  }
  return written;
}

void TvrCompoundFileIntf::Guard() const {
  if (container_ == nullptr) throw EInOutError("Compound file \"" + FileName + "\" not open.");
}

void TvrCompoundFileIntf::GuardWrite() const {
  Guard();
  if (clientReadOnly_ || container_->ReadOnly) {
    throw EInOutError("Compound file \"" + FileName + "\" not open for writing.");
  }
}

bool TvrCompoundFileIntf::Fail(int32_t code) {
  lastError_ = code;
  return false;
}

int32_t TvrCompoundFileIntf::FailValue(int32_t code) {
  lastError_ = code;
  return -1;
}

TvrVirtualFile* TvrCompoundFileIntf::FileOf(int32_t handle) {
  const int64_t slot = int64_t{handle} - kFirstHandle;
  if (slot < 0 || slot >= static_cast<int64_t>(handles_.size()) || handles_[slot] == nullptr) {
    lastError_ = platform::kErrorInvalidHandle;
    return nullptr;
  }
  return handles_[slot];
}

int32_t TvrCompoundFileIntf::AddHandle(TvrVirtualFile& file, uint8_t marks) {
  ++file.openCount_;
  handles_.push_back(&file);
  handleMarks_.push_back(marks);
  lastError_ = 0;
  return static_cast<int32_t>(handles_.size() - 1) + kFirstHandle;
}

int32_t TvrCompoundFileIntf::TakeShares(TvrVirtualFile& file, uint8_t marks) {
  // Between the sessions of one process the page cache shares each file;
  // FileOpen weighs the marks of the process's other clients.
  TvrCompoundFileHold hold(*container_);
  if (!container_->Exclusive) {
    const platform::FileHandle h = container_->handle_;
    const uint64_t first = MarkBytesOf(file);
    // Marked before looking: of two opens racing in two processes the later
    // one sees the earlier one's marks (at worst both are refused).
    const auto fresh = static_cast<uint8_t>(marks & ~OwnMarks(file.shares_));
    const bool taken = ForEachRun(fresh, [&](uint64_t at, uint64_t count) {
      return platform::LockRangeShared(h, first + at, count);
    });
    if (!taken || OthersHold(h, first, ExcludingMarks(marks))) {
      ForEachRun(fresh, [&](uint64_t at, uint64_t count) { return platform::UnlockRange(h, first + at, count); });
      return platform::kErrorSharingViolation;
    }
  }
  for (int bit = 0; bit < 4; ++bit) {
    if (marks & (1 << bit)) ++file.shares_[static_cast<size_t>(bit)];
  }
  return 0;
}

void TvrCompoundFileIntf::DropShares(TvrVirtualFile& file, uint8_t marks) {
  TvrCompoundFileHold hold(*container_);
  uint8_t gone = 0;
  for (int bit = 0; bit < 4; ++bit) {
    if ((marks & (1 << bit)) == 0) continue;
    int32_t& count = file.shares_[static_cast<size_t>(bit)];
    if (count > 0 && --count == 0) gone |= static_cast<uint8_t>(1 << bit);
  }
  if (gone == 0 || container_->Exclusive || container_->handle_ == platform::kInvalidHandle) return;
  const uint64_t first = MarkBytesOf(file);
  const platform::FileHandle h = container_->handle_;
  ForEachRun(gone, [&](uint64_t at, uint64_t count) { return platform::UnlockRange(h, first + at, count); });
}

int32_t TvrCompoundFileIntf::CheckUnused(TvrVirtualFile& file) {
  if (file.OpenCount() > 0) return platform::kErrorSharingViolation;
  if (container_->Exclusive) return 0;
  // Inside a write bracket: no other process opens anything meanwhile.
  constexpr uint8_t kEveryMark = kMarkRead | kMarkWrite | kMarkDenyRead | kMarkDenyWrite;
  const bool held = OthersHold(container_->handle_, MarkBytesOf(file), kEveryMark);
  return held ? platform::kErrorSharingViolation : 0;
}

void TvrCompoundFileIntf::CloseHandleOf(size_t slot) {
  TvrVirtualFile* file = handles_[slot];
  handles_[slot] = nullptr;
  DropShares(*file, handleMarks_[slot]);
  container_->CloseFile(*file);
}

int32_t TvrCompoundFileIntf::GetBlockSize() { return TvrCompoundFileImpl::kPageSize; }

void TvrCompoundFileIntf::SetBlockSize(int32_t size) { blockSize_ = size; }

void TvrCompoundFileIntf::SetLastError(int32_t code) { lastError_ = code; }

int32_t TvrCompoundFileIntf::GetLastError() {
  return lastError_.exchange(0, std::memory_order_relaxed);
}

void TvrCompoundFileIntf::Open() {
  lastError_ = 0;
  if (container_ != nullptr) return;
  clientReadOnly_ = ReadOnly;
  TOpenContainers& open = OpenContainers();
  std::lock_guard<std::mutex> lock(open.Lock);
  if (Shared) {
    for (const auto& c : open.List) {
      if (!c->IsFile(FileName)) continue;
      // The second opener keeps its own wishes: exclusive use cannot be
      // shared, and a container open only for reading cannot be written.
      if (c->Exclusive || Exclusive || (c->ReadOnly && !ReadOnly)) {
        platform::SetLastError(platform::kErrorSharingViolation);
        throw EInOutError("Cannot open file " + FileName + ".");
      }
      clientId_ = c->AllocClient();
      container_ = c.get();
      return;
    }
  }
  auto container = std::make_unique<TvrCompoundFileImpl>(FileName, ReadOnly, Exclusive);
  const int32_t client = container->AllocClient();
  container->Open(client);
  container_ = container.get();
  clientId_ = client;
  open.List.push_back(std::move(container));
}

void TvrCompoundFileIntf::HoldUnit() {
  if (container_ == nullptr || clientReadOnly_) return;
  container_->HoldUnit(clientId_);
  ++unitHolds_;
}

void TvrCompoundFileIntf::SealUnit() {
  if (container_ == nullptr || clientReadOnly_ || unitHolds_ == 0) return;
  container_->SealUnit(clientId_);
}

void TvrCompoundFileIntf::PrepareWrites(int32_t handle, std::span<const TvrByteRange> ranges) {
  // Outside a held unit the bracket's end would commit at once, and the
  // writes would journal the same pages again in units of their own.
  if (container_ == nullptr || clientReadOnly_ || unitHolds_ == 0 || ranges.empty()) return;
  GuardWrite();
  TBracket bracket(*container_, clientId_, true);
  if (!bracket.Ok()) return;
  TvrVirtualFile* file = FileOf(handle);
  if (file == nullptr) return;
  container_->JournalAhead(*file, ranges);
}

void TvrCompoundFileIntf::ReleaseUnit() {
  // A hold taken before the container was opened, or given up by its close,
  // has nothing to release.
  if (container_ == nullptr || unitHolds_ == 0) return;
  --unitHolds_;
  container_->ReleaseUnit(clientId_);
}

void TvrCompoundFileIntf::LetGoWhenIdle() {
  if (container_ != nullptr) container_->LetGoWhenIdle();
}

void TvrCompoundFileIntf::Close() {
  lastError_ = 0;
  if (container_ == nullptr) return;
  TvrCompoundFileImpl* container = container_;
  const int32_t client = clientId_;
  std::exception_ptr failure;
  try {
    // A client closed inside a bracket gives back the mutex and its share
    // of the operating-system lock.
    container->EndClientBrackets(client);
  } catch (...) {
    failure = std::current_exception();
  }
  for (size_t i = handles_.size(); i-- > 0;) {
    if (handles_[i] == nullptr) continue;
    try {
      CloseHandleOf(i);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  handles_.clear();
  handleMarks_.clear();
  searches_.clear();
  container_ = nullptr;
  clientId_ = 0;
  unitHolds_ = 0;

  std::unique_ptr<TvrCompoundFileImpl> last;
  {
    TOpenContainers& open = OpenContainers();
    std::lock_guard<std::mutex> lock(open.Lock);
    if (container->FreeClient(client)) {
      auto it = std::find_if(open.List.begin(), open.List.end(),
                             [&](const auto& c) { return c.get() == container; });
      assert(it != open.List.end());
      last = std::move(*it);
      open.List.erase(it);
    }
  }
  if (last) {
    try {
      last->Close();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

int32_t TvrCompoundFileIntf::FileCreate(const std::string& name) {
  GuardWrite();
  TBracket bracket(*container_, clientId_, true);
  if (!bracket.Ok()) return FailValue(platform::kErrorSharingViolation);
  std::string directory;
  std::string base;
  SplitName(name, directory, base);
  TvrVirtualDirectory* dir = container_->FindDirectory(directory);
  if (dir == nullptr) return FailValue(platform::kErrorPathNotFound);
  if (const int32_t code = CheckName(base)) return FailValue(code);
  const int32_t index = dir->FindName(base);
  // A new file is held as an operating-system file made anew: nobody else's.
  const uint8_t marks = MarksOfMode(platform::kOpenReadWrite | platform::kShareExclusive);
  TvrVirtualFile* file;
  if (index < 0) {
    const int32_t added = dir->AddEntry(base, 0, -1);
    file = container_->EntryObject(*dir, added);
    if (const int32_t code = TakeShares(*file, marks)) {
      container_->DropFile(*file);
      dir->DeleteEntry(added);
      return FailValue(code);
    }
  } else {
    file = container_->EntryObject(*dir, index);
    // Creating over a directory would lose everything in it.
    if (file->IsDirectory()) return FailValue(platform::kErrorAccessDenied);
    if (const int32_t code = CheckUnused(*file)) return FailValue(code);
    if (const int32_t code = TakeShares(*file, marks)) return FailValue(code);
    file->SetSize(0);
  }
  return AddHandle(*file, marks);
}

int32_t TvrCompoundFileIntf::FileOpen(const std::string& name, uint32_t mode) {
  Guard();
  TBracket bracket(*container_, clientId_, false);
  if (!bracket.Ok()) return FailValue(platform::kErrorSharingViolation);
  TvrVirtualFile* file = container_->OpenPath(name);
  if (file == nullptr || file->IsDirectory()) return FailValue(platform::kErrorFileNotFound);
  const uint8_t marks = MarksOfMode(mode);
  // Another session of this process (another client of the container) is a
  // user like another process; this client's own handles never exclude it,
  // nor does an open in compatibility mode, which only keeps other
  // processes out. The look and the taking are one step for the process.
  TvrCompoundFileHold hold(*container_);
  if ((mode & 0xF0) != platform::kShareCompat) {
    std::array<int32_t, 4> others = file->shares_;
    for (size_t slot = 0; slot < handles_.size(); ++slot) {
      if (handles_[slot] != file) continue;
      for (int bit = 0; bit < 4; ++bit) {
        if (handleMarks_[slot] & (1 << bit)) --others[static_cast<size_t>(bit)];
      }
    }
    if ((OwnMarks(others) & ExcludingMarks(marks)) != 0) return FailValue(platform::kErrorSharingViolation);
  }
  if (const int32_t code = TakeShares(*file, marks)) return FailValue(code);
  return AddHandle(*file, marks);
}

int64_t TvrCompoundFileIntf::FileRead(int32_t handle, void* buffer, int64_t count, int64_t offset) {
  Guard();
  TBracket bracket(*container_, clientId_, false);
  if (!bracket.Ok()) return FailValue(platform::kErrorSharingViolation);
  TvrVirtualFile* file = FileOf(handle);
  if (file == nullptr) return -1;
  if (file->Vanished()) return FailValue(platform::kErrorFileNotFound);
  lastError_ = 0;
  return file->ReadData(buffer, count, offset);
}

int64_t TvrCompoundFileIntf::FileWrite(int32_t handle, const void* buffer, int64_t count,
                                       int64_t offset) {
  GuardWrite();
  TBracket bracket(*container_, clientId_, true);
  if (!bracket.Ok()) return FailValue(platform::kErrorSharingViolation);
  TvrVirtualFile* file = FileOf(handle);
  if (file == nullptr) return -1;
  if (file->Vanished()) return FailValue(platform::kErrorFileNotFound);
  lastError_ = 0;
  return file->WriteData(buffer, count, offset);
}

int64_t TvrCompoundFileIntf::FileSize(int32_t handle) {
  Guard();
  TBracket bracket(*container_, clientId_, false);
  if (!bracket.Ok()) return FailValue(platform::kErrorSharingViolation);
  TvrVirtualFile* file = FileOf(handle);
  if (file == nullptr) return -1;
  if (file->Vanished()) return FailValue(platform::kErrorFileNotFound);
  lastError_ = 0;
  return file->GetSize();
}

bool TvrCompoundFileIntf::SetFileSize(int32_t handle, int64_t size) {
  GuardWrite();
  if (size < 0) return Fail(platform::kErrorInvalidParameter);
  TBracket bracket(*container_, clientId_, true);
  if (!bracket.Ok()) return Fail(platform::kErrorSharingViolation);
  TvrVirtualFile* file = FileOf(handle);
  if (file == nullptr) return false;
  if (file->Vanished()) return Fail(platform::kErrorFileNotFound);
  const int64_t pages = (size + kPageMask) >> kPageShift;
  if (pages > int64_t{kMaxPageCount} - container_->PageCount()) return Fail(platform::kErrorDiskFull);
  file->SetSize(size);
  lastError_ = 0;
  return true;
}

bool TvrCompoundFileIntf::IsEof(int32_t handle, int64_t position) {
  Guard();
  TBracket bracket(*container_, clientId_, false);
  if (!bracket.Ok()) {
    lastError_ = platform::kErrorSharingViolation;
    return true;
  }
  TvrVirtualFile* file = FileOf(handle);
  if (file == nullptr) return true;
  lastError_ = 0;
  return file->GetSize() <= position;
}

void TvrCompoundFileIntf::FileClose(int32_t handle) {
  Guard();
  TvrCompoundFileHold hold(*container_);
  if (FileOf(handle) == nullptr) return;
  CloseHandleOf(static_cast<size_t>(handle - kFirstHandle));
}

bool TvrCompoundFileIntf::LockRange(int32_t handle, bool exclusive, int64_t /*first*/,
                                    int64_t /*end*/) {
  if (exclusive) {
    GuardWrite();
  } else {
    Guard();
  }
  {
    TvrCompoundFileHold hold(*container_);
    if (FileOf(handle) == nullptr) return false;
  }
  // A range lock is the client's whole-container lock, kept until UnlockRange.
  return exclusive ? container_->BeginWrite(clientId_) : container_->BeginRead(clientId_);
}

bool TvrCompoundFileIntf::UnlockRange(int32_t handle, bool exclusive, int64_t /*first*/,
                                      int64_t /*end*/) {
  Guard();
  if (FileOf(handle) == nullptr) return false;
  if (exclusive) {
    container_->EndWrite(clientId_);
  } else {
    container_->EndRead(clientId_);
  }
  return true;
}

bool TvrCompoundFileIntf::CreateDir(const std::string& name) {
  GuardWrite();
  TBracket bracket(*container_, clientId_, true);
  if (!bracket.Ok()) return Fail(platform::kErrorSharingViolation);
  std::string path = name;
  while (path.size() > 1 && path.back() == kDelimiter) path.pop_back();
  std::string directory;
  std::string base;
  SplitName(path, directory, base);
  TvrVirtualDirectory* dir = container_->FindDirectory(directory);
  if (dir == nullptr) return Fail(platform::kErrorPathNotFound);
  if (const int32_t code = CheckName(base)) return Fail(code);
  if (dir->FindName(base) >= 0) return Fail(platform::kErrorAlreadyExists);
  dir->AddEntry(base, kDirectoryBit, -1);
  lastError_ = 0;
  return true;
}

bool TvrCompoundFileIntf::RemoveDir(const std::string& name) {
  GuardWrite();
  TBracket bracket(*container_, clientId_, true);
  if (!bracket.Ok()) return Fail(platform::kErrorSharingViolation);
  TvrVirtualDirectory* dir = container_->FindDirectory(name);
  if (dir == nullptr || dir->Parent() == nullptr || !dir->IsEmpty()) {
    return Fail(platform::kErrorFileNotFound);
  }
  // An object still standing for something inside (a file deleted by another
  // process but open here) keeps the directory.
  for (const auto& f : container_->files_) {
    if (f && f->Parent() == dir) return Fail(platform::kErrorSharingViolation);
  }
  dir->SetSize(0);
  dir->Parent()->DeleteEntry(dir->EntryIndex());
  container_->DropFile(*dir);
  lastError_ = 0;
  return true;
}

bool TvrCompoundFileIntf::FillFromEntry(TSearch& search, TvrVirtualDirectory& dir, int32_t start,
                                        TvrSearchRec& rec) {
  const int32_t index = dir.FindEntry(search.Pattern, start);
  if (index < 0) return false;
  const TvrDirEntry e = dir.ReadEntry(index);
  search.Last = index;
  rec.Name = e.Name;
  rec.Size = e.Size;
  rec.Attr = (e.Attributes & kDirectoryBit) ? kSearchDirectory : 0;
  rec.Time = e.Modified;
  return true;
}

bool TvrCompoundFileIntf::FindFirst(const std::string& pattern, uint32_t attrMask,
                                    TvrSearchRec& rec) {
  Guard();
  TBracket bracket(*container_, clientId_, false);
  if (!bracket.Ok()) return Fail(platform::kErrorSharingViolation);
  rec.Handle = nullptr;
  TSearch search;
  search.InUse = true;
  if ((pattern.empty() || pattern == "\\") && (attrMask & kSearchDirectory)) {
    // The root directory itself.
    rec.Name.assign(1, kDelimiter);
    rec.Size = container_->root_->GetSize();
    rec.Attr = kSearchDirectory;
    rec.Time = 0;
    search.Done = true;
  } else {
    SplitName(pattern, search.Directory, search.Pattern);
    if (search.Pattern.size() > kMaxPattern) search.Pattern.resize(kMaxPattern);
    TvrVirtualDirectory* dir = container_->FindDirectory(search.Directory);
    if (dir == nullptr) return Fail(platform::kErrorPathNotFound);
    if (!FillFromEntry(search, *dir, 0, rec)) return Fail(platform::kErrorFileNotFound);
  }
  auto slot = std::find_if(searches_.begin(), searches_.end(), [](const TSearch& s) { return !s.InUse; });
  if (slot == searches_.end()) slot = searches_.insert(searches_.end(), TSearch{});
  *slot = std::move(search);
  rec.Handle = reinterpret_cast<void*>(static_cast<uintptr_t>(slot - searches_.begin()) + 1);
  lastError_ = 0;
  return true;
}

bool TvrCompoundFileIntf::FileExists(const std::string& name) {
  std::string directory;
  std::string file;
  SplitName(name, directory, file);
  if (file.empty() || file[0] == '*') return TvrFileSystem::FileExists(name);
  Guard();
  bool found = false;
  {
    TBracket bracket(*container_, clientId_, false);
    if (bracket.Ok()) {
      TvrVirtualDirectory* dir = container_->FindDirectory(directory);
      const int32_t index = dir != nullptr ? dir->FindName(file) : -1;
      found = index >= 0 && (dir->ReadEntry(index).Attributes & kDirectoryBit) == 0;
    }
  }
  // As after a search's close.
  lastError_ = 0;
  return found;
}

bool TvrCompoundFileIntf::FindNext(TvrSearchRec& rec) {
  Guard();
  const uintptr_t id = reinterpret_cast<uintptr_t>(rec.Handle);
  if (id == 0 || id > searches_.size() || !searches_[id - 1].InUse) {
    return Fail(platform::kErrorInvalidHandle);
  }
  TSearch& search = searches_[id - 1];
  if (search.Done) return Fail(platform::kErrorNoMoreFiles);
  TBracket bracket(*container_, clientId_, false);
  if (!bracket.Ok()) return Fail(platform::kErrorSharingViolation);
  TvrVirtualDirectory* dir = container_->FindDirectory(search.Directory);
  if (dir == nullptr) return Fail(platform::kErrorPathNotFound);
  if (!FillFromEntry(search, *dir, search.Last + 1, rec)) {
    search.Done = true;
    return Fail(platform::kErrorNoMoreFiles);
  }
  lastError_ = 0;
  return true;
}

void TvrCompoundFileIntf::FindClose(TvrSearchRec& rec) {
  lastError_ = 0;
  const uintptr_t id = reinterpret_cast<uintptr_t>(rec.Handle);
  if (id != 0 && id <= searches_.size()) searches_[id - 1] = TSearch{};
  rec.Handle = nullptr;
}

bool TvrCompoundFileIntf::DeleteFile(const std::string& name) {
  GuardWrite();
  TBracket bracket(*container_, clientId_, true);
  if (!bracket.Ok()) return Fail(platform::kErrorSharingViolation);
  TvrVirtualFile* file = container_->OpenPath(name);
  if (file == nullptr) return Fail(platform::kErrorFileNotFound);
  // Deleting a directory as a file would lose what it holds.
  if (file->IsDirectory()) return Fail(platform::kErrorAccessDenied);
  if (const int32_t code = CheckUnused(*file)) return Fail(code);
  file->SetSize(0);
  TvrVirtualDirectory* parent = file->Parent();
  const int32_t index = file->EntryIndex();
  container_->DropFile(*file);
  parent->DeleteEntry(index);
  lastError_ = 0;
  return true;
}

bool TvrCompoundFileIntf::RenameFile(const std::string& oldName, const std::string& newName) {
  GuardWrite();
  std::string oldDirectory;
  std::string oldBase;
  std::string newDirectory;
  std::string newBase;
  SplitName(oldName, oldDirectory, oldBase);
  SplitName(newName, newDirectory, newBase);
  if (!SameText(oldDirectory, newDirectory)) return Fail(kErrorRenameAcrossDirectories);
  TBracket bracket(*container_, clientId_, true);
  if (!bracket.Ok()) return Fail(platform::kErrorSharingViolation);
  TvrVirtualFile* file = container_->OpenPath(oldName);
  if (file == nullptr) return Fail(platform::kErrorFileNotFound);
  if (file->Parent() == nullptr) return Fail(platform::kErrorAccessDenied);
  if (const int32_t code = CheckUnused(*file)) return Fail(code);
  if (const int32_t code = CheckName(newBase)) return Fail(code);
  const int32_t existing = file->Parent()->FindName(newBase);
  if (existing >= 0 && existing != file->EntryIndex()) return Fail(platform::kErrorAlreadyExists);
  file->Parent()->RenameEntry(file->EntryIndex(), newBase);
  file->entryName_ = newBase.substr(0, TvrVirtualDirectory::kMaxName);
  lastError_ = 0;
  return true;
}

void TvrCompoundFileIntf::ExpandFileName(const std::string& name, std::string& fullName) {
  fullName = name.find(kDelimiter) == std::string::npos ? "\\" + name : name;
}

}  // namespace qlb
