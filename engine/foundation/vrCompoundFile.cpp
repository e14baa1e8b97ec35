#include "foundation/vrCompoundFile.h"

#include "foundation/QlbDates.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "foundation/vrMemory.h"
#include "foundation/QlbProcessObject.h"
#include "platform/PlatformFileId.h"
#include "platform/PlatformProcess.h"
#include "platform/PlatformRandom.h"
#include "platform/PlatformTime.h"

namespace qlb {
namespace {

using Impl = TvrCompoundFileImpl;

constexpr int32_t kPage = Impl::kPageSize;
constexpr int kPageShift = 13;
static_assert((1 << kPageShift) == kPage);
constexpr int64_t kPageMask = kPage - 1;
constexpr int32_t kMaxPageCount = std::numeric_limits<int32_t>::max();

// Header fields.
constexpr size_t kMagicAt = 0;
constexpr size_t kVersionAt = 4;
constexpr size_t kPageCountAt = 12;
constexpr size_t kRootSizeAt = 16;
constexpr size_t kFreeHeadAt = 20;
constexpr size_t kCounterAt = 24;

// Directory entry fields.
constexpr size_t kNameAt = 0;
constexpr size_t kAttributesAt = 80;
constexpr size_t kSizeAt = 81;
constexpr size_t kCreatedAt = 89;
constexpr size_t kModifiedAt = 97;
constexpr size_t kFirstPageAt = 105;
constexpr uint8_t kDirectoryBit = 1;
constexpr uint32_t kSearchDirectory = platform::kAttrDirectory;

// Error codes of the interface beyond those of the platform layer.
constexpr int32_t kErrorRenameAcrossDirectories = 1;
constexpr int32_t kErrorInvalidName = 123;

constexpr size_t kMaxPattern = 259;
constexpr char kDelimiter = '\\';

// Zeros for a run of new pages (and for one).
const uint8_t kZeroRun[TvrVirtualFile::kMaxRunPages * kPage] = {};

char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The platform's CompareText equality: ASCII letters without case.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// Splits "dir\name" into its directory part and its last part.
void SplitName(const std::string& path, std::string& directory, std::string& name) {
  const size_t at = path.rfind(kDelimiter);
  if (at == std::string::npos) {
    directory.clear();
    name = path;
  } else {
    directory = path.substr(0, at);
    name = path.substr(at + 1);
  }
}

// The directory names of a path; empty parts (leading, doubled or trailing
// delimiters) are skipped.
std::vector<std::string> PathParts(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(kDelimiter, start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.emplace_back(path, start, end - start);
    start = end + 1;
  }
  return parts;
}

// A path with a drive or a network root has no place in the container.
void CheckNoRootPart(const std::string& path) {
  const bool drive = path.size() >= 2 && path[1] == ':';
  const bool network = path.size() >= 2 && path[0] == kDelimiter && path[1] == kDelimiter;
  if (drive || network) throw EInOutError("\"" + path + "\" is an invalid directory name");
}

// 0 for a name that an entry can hold, else the error code.
int32_t CheckName(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return kErrorInvalidName;
  if (name.size() > TvrVirtualDirectory::kMaxName) return platform::kErrorFilenameTooLong;
  return 0;
}

bool IsLockConflict(int32_t code) {
  return code == platform::kErrorSharingViolation || code == platform::kErrorLockViolation;
}

// Every open container of the process.
struct TOpenContainers {
  std::mutex Lock;
  std::vector<std::unique_ptr<TvrCompoundFileImpl>> List;
};

TOpenContainers& OpenContainers() {
  static TProcessObject<TOpenContainers> containers;
  return containers.Get();
}


}  // namespace

// ---------------------------------------------------------------------------
// TvrVirtualFile

TvrVirtualFile::TvrVirtualFile(TvrCompoundFileImpl& owner, TvrVirtualDirectory* parent,
                               int32_t entryIndex, int32_t firstPage, int64_t size)
    : owner_(owner), parent_(parent), entryIndex_(entryIndex), firstPage_(firstPage), size_(size) {}

TvrVirtualFile::~TvrVirtualFile() = default;

int64_t TvrVirtualFile::GetSize() {
  if (size_ < 0) LoadSizeFromEntry();
  return size_;
}

void TvrVirtualFile::LoadSizeFromEntry() {
  assert(parent_ != nullptr);
  const TvrDirEntry entry = parent_->ReadEntry(entryIndex_);
  if (entry.Name.empty()) {
    // Deleted by another process: an empty file.
    firstPage_ = -1;
    size_ = 0;
  } else {
    if (entry.Size < 0) owner_.RaiseDamaged();
    if (entry.FirstPage != -1) owner_.CheckLinkedPage(entry.FirstPage);
    firstPage_ = entry.FirstPage;
    size_ = entry.Size;
  }
  ClearChain();
}

void TvrVirtualFile::AppendToChain(int32_t page) {
  // A page met twice is a chain that runs in a circle: its pages would be
  // read as data over and over.
  const auto at = static_cast<size_t>(page);
  if (at < inChain_.size() && inChain_[at]) owner_.RaiseDamaged();
  if (at >= inChain_.size()) inChain_.resize(at + 1, false);
  inChain_[at] = true;
  chain_.push_back(page);
}

void TvrVirtualFile::CutChain(size_t keep) {
  for (size_t i = keep; i < chain_.size(); ++i) inChain_[static_cast<size_t>(chain_[i])] = false;
  chain_.resize(keep);
}

void TvrVirtualFile::ClearChain() {
  chain_.clear();
  inChain_.clear();
  chainComplete_ = false;
}

int32_t TvrVirtualFile::ChainPage(int64_t index) {
  if (size_ < 0) LoadSizeFromEntry();
  while (static_cast<int64_t>(chain_.size()) <= index && !chainComplete_) {
    int32_t next;
    if (chain_.empty()) {
      next = firstPage_;
    } else {
      const int32_t last = chain_.back();
      // The chain table finds its own pages through entries that must lie
      // in pages it already knows.
      if (this == owner_.chainTable_ &&
          ((Impl::kChainOffset + 4LL * last) >> kPageShift) >= static_cast<int64_t>(chain_.size())) {
        owner_.RaiseDamaged();
      }
      next = owner_.GetEntry(last);
    }
    if (next == -1) {
      chainComplete_ = true;
      break;
    }
    if (chain_.empty()) {
      owner_.CheckPage(next);
    } else {
      owner_.CheckLinkedPage(next);
    }
    if (static_cast<int64_t>(chain_.size()) >= owner_.PageCount()) owner_.RaiseDamaged();
    AppendToChain(next);
  }
  return index < static_cast<int64_t>(chain_.size()) ? chain_[index] : -1;
}

void TvrVirtualFile::CompleteChain() { ChainPage(std::numeric_limits<int64_t>::max() - 1); }

template <class F>
void TvrVirtualFile::ForEachRecord(F&& f) {
  for (TvrPageRecordList* list : {&pending_, &clean_}) {
    for (TvrPageRecord* r = list->Newest; r != nullptr;) {
      TvrPageRecord* older = r->Older;  // f may free r
      f(r);
      r = older;
    }
  }
}

TvrPageRecord* TvrVirtualFile::TakeRecord(int64_t index, int32_t page) {
  TvrPageRecord* r = nullptr;
  if (!freeRecords_.empty()) {
    r = freeRecords_.back();  // already zero-filled
    freeRecords_.pop_back();
  } else if (clean_.Count >= kMaxCleanRecords) {
    // Reuse the oldest page that was only read (never the pinned one).
    r = clean_.Oldest;
    if (r->State & TvrPageRecord::kPinned) r = r->Newer;
    if (r != nullptr) {
      clean_.Unlink(r);
      byIndex_[r->Index] = nullptr;
      if (page < 0) std::memset(r->Buffer.get(), 0, kPage);
    }
  }
  if (r == nullptr) {
    records_.push_back(std::make_unique<TvrPageRecord>());
    r = records_.back().get();
    r->Buffer = std::make_unique<uint8_t[]>(kPage);  // zero-filled
  }
  r->Page = page;
  r->Index = index;
  r->HasOld = false;
  if (page < 0) {
    r->State = TvrPageRecord::kNew;
    r->Pending = true;
    pending_.PushNewest(r);
  } else {
    r->State = 0;
    r->Pending = false;
    clean_.PushNewest(r);
  }
  if (static_cast<int64_t>(byIndex_.size()) <= index) byIndex_.resize(index + 1, nullptr);
  byIndex_[index] = r;
  return r;
}

void TvrVirtualFile::MarkDirty(TvrPageRecord* r) {
  // A page still as the container holds it keeps those bytes for the
  // journal before its first change: the commit need not read them back.
  // Every caller marks before it changes the buffer.
  if ((r->State & TvrPageRecord::kOnDisk) && r->Page > 0 && !r->HasOld && !owner_.JournalHolds(r->Page)) {
    if (!r->Old) r->Old = std::make_unique<uint8_t[]>(kPage);
    std::memcpy(r->Old.get(), r->Buffer.get(), kPage);
    r->HasOld = true;
  }
  r->State = static_cast<uint8_t>((r->State & ~TvrPageRecord::kOnDisk) | TvrPageRecord::kDirty);
  if (!r->Pending) {
    clean_.Unlink(r);
    pending_.PushNewest(r);
    r->Pending = true;
  }
}

void TvrVirtualFile::MarkClean(TvrPageRecord* r) {
  // Written (or on its way in this commit): what the container holds.
  r->State = static_cast<uint8_t>((r->State & ~(TvrPageRecord::kDirty | TvrPageRecord::kNew)) |
                                  TvrPageRecord::kOnDisk);
  r->HasOld = false;
  if (r->Pending) {
    pending_.Unlink(r);
    clean_.PushNewest(r);
    r->Pending = false;
  }
}

void TvrVirtualFile::FreeRecord(TvrPageRecord* r) {
  (r->Pending ? pending_ : clean_).Unlink(r);
  byIndex_[r->Index] = nullptr;
  r->Page = Impl::kNoPage;
  r->Index = std::numeric_limits<int64_t>::min();
  r->State = TvrPageRecord::kFree;
  r->Pending = false;
  r->HasOld = false;
  // A record goes back to work only as zeros: no byte of this page can
  // reach another page.
  std::memset(r->Buffer.get(), 0, kPage);
  freeRecords_.push_back(r);
}

void TvrVirtualFile::FreeRecordsFrom(int64_t index, bool keepPinned) {
  ForEachRecord([&](TvrPageRecord* r) {
    if (r->Index >= index && !(keepPinned && (r->State & TvrPageRecord::kPinned))) FreeRecord(r);
  });
}

TvrPageRecord* TvrVirtualFile::Record(int64_t index) {
  if (index < static_cast<int64_t>(byIndex_.size()) && byIndex_[index] != nullptr) {
    return byIndex_[index];
  }
  const int32_t page = ChainPage(index);
  if (page < 0) owner_.RaiseDamaged();  // the size runs past the chain
  TvrPageRecord* r = TakeRecord(index, page);
  try {
    ReadPage(*r);
  } catch (...) {
    FreeRecord(r);
    throw;
  }
  r->State |= TvrPageRecord::kOnDisk;
  return r;
}

void TvrVirtualFile::ReadPage(TvrPageRecord& r) { owner_.ReadWholePage(r.Page, r.Buffer.get(), firstPage_); }

void TvrVirtualFile::WritePage(TvrPageRecord& r) {
  owner_.QueuePage(r.Page, firstPage_, r.Buffer.get(), r.HasOld ? r.Old.get() : nullptr);
}

int64_t TvrVirtualFile::ReadData(void* buffer, int64_t count, int64_t offset) {
  const int64_t size = GetSize();
  if (offset < 0 || offset >= size || count <= 0) return 0;
  const int64_t total = std::min(count, size - offset);
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t pos = offset;
  int64_t left = total;
  auto cached = [this](int64_t index) {
    return index < static_cast<int64_t>(byIndex_.size()) && byIndex_[index] != nullptr;
  };
  while (left > 0) {
    const int64_t index = pos >> kPageShift;
    const int64_t inPage = pos & kPageMask;
    if (inPage == 0 && left >= kPage && !cached(index)) {
      // Whole pages that are not in memory come straight from the container,
      // a run of neighbouring pages in one read.
      const int32_t first = ChainPage(index);
      if (first < 0) owner_.RaiseDamaged();
      int64_t run = 1;
      while ((run + 1) * kPage <= left && !cached(index + run) && ChainPage(index + run) == first + run) {
        ++run;
      }
      const int64_t bytes = run * kPage;
      const int64_t n = owner_.ReadFile(out, bytes, int64_t{first} * kPage);
      if (n < 0) owner_.RaisePageError("read", first, firstPage_);
      if (n < bytes) std::memset(out + n, 0, static_cast<size_t>(bytes - n));
      out += bytes;
      pos += bytes;
      left -= bytes;
      continue;
    }
    const int64_t n = std::min<int64_t>(left, kPage - inPage);
    const TvrPageRecord* r = Record(index);
    std::memcpy(out, r->Buffer.get() + inPage, static_cast<size_t>(n));
    out += n;
    pos += n;
    left -= n;
  }
  return total;
}

int64_t TvrVirtualFile::WriteData(const void* buffer, int64_t count, int64_t offset) {
  const int64_t size = GetSize();
  if (offset < 0 || offset > size || count <= 0) return 0;
  const auto* in = static_cast<const uint8_t*>(buffer);
  int64_t pos = offset;
  int64_t left = count;
  while (left > 0) {
    const int64_t index = pos >> kPageShift;
    const int64_t inPage = pos & kPageMask;
    if (inPage == 0 && left >= 2 * kPage) {
      if (const int64_t pages = WriteWholeRun(index, in, left >> kPageShift); pages > 0) {
        in += pages * kPage;
        pos += pages * kPage;
        left -= pages * kPage;
        if (pos > size_) {
          size_ = pos;
          entryStale_ = true;
        }
        continue;
      }
    }
    if (inPage == 0 && left >= kPage && WriteWholePage(index, in)) {
      in += kPage;
      pos += kPage;
      left -= kPage;
      if (pos > size_) {
        size_ = pos;
        entryStale_ = true;
      }
      continue;
    }
    TvrPageRecord* r;
    if (pos == size_ && inPage == 0) {
      // Appending at a page end: what the file holds goes to the container
      // and its records are reused, so an append keeps one page in memory.
      CommitPages();
      FreeRecordsFrom(0, true);
      r = TakeRecord(index, -1);
    } else {
      r = Record(index);
    }
    const int64_t n = std::min<int64_t>(left, kPage - inPage);
    // The same bytes again (a header rewritten as it was) change nothing.
    if (std::memcmp(r->Buffer.get() + inPage, in, static_cast<size_t>(n)) != 0) {
      MarkDirty(r);
      std::memcpy(r->Buffer.get() + inPage, in, static_cast<size_t>(n));
    }
    in += n;
    pos += n;
    left -= n;
    if (pos > size_) {
      size_ = pos;
      entryStale_ = true;
    }
  }
  // Changed pages wait for the commit only up to a bound, so that a long
  // unit does not hold all of them in memory; the journal keeps the unit
  // whole as before.
  if (pending_.Count > kMaxPendingRecords && this != owner_.chainTable_) CommitPages();
  return count;
}

int64_t TvrVirtualFile::WriteWholeRun(int64_t index, const uint8_t* data, int64_t maxPages) {
  if (parent_ == nullptr || IsDirectory()) return 0;
  const int32_t first = ChainPage(index);
  if (first < 0) return 0;
  auto cached = [this](int64_t i) { return i < static_cast<int64_t>(byIndex_.size()) && byIndex_[i] != nullptr; };
  // Pages of the file that lie side by side in the container and are not in
  // memory; a page appended or cached takes the path of a single page.
  int64_t count = 0;
  while (count < maxPages && count < kMaxRunPages && !cached(index + count) &&
         ChainPage(index + count) == first + count) {
    ++count;
  }
  if (count < 2) return 0;
  if (!owner_.FileHolds(first, static_cast<int32_t>(count), data)) {
    owner_.BeforeWriteRun(first, static_cast<int32_t>(count), firstPage_);
    const int64_t bytes = count * kPage;
    if (platform::FileWrite(owner_.handle_, data, bytes, int64_t{first} * kPage) != bytes) {
      owner_.RaisePageError("commit", first, firstPage_);
    }
  }
  for (int64_t i = 0; i < count; ++i) {
    TvrPageRecord* r = TakeRecord(index + i, first + static_cast<int32_t>(i));
    std::memcpy(r->Buffer.get(), data + i * kPage, kPage);
    r->State |= TvrPageRecord::kOnDisk;
  }
  return count;
}

bool TvrVirtualFile::WriteWholePage(int64_t index, const uint8_t* data) {
  if (parent_ == nullptr || IsDirectory()) return false;
  // A page in memory takes the bytes there: a page written again and again
  // (a tile after each change) costs a copy, not a system call each time.
  if (index < static_cast<int64_t>(byIndex_.size()) && byIndex_[index] != nullptr) return false;
  int32_t page = ChainPage(index);
  if (page < 0) {
    if ((index << kPageShift) != size_) return false;
    // A page appended whole takes its place in the chain at once; pages
    // still waiting for one go first, so the chain keeps file order.
    if (static_cast<int64_t>(chain_.size()) < index) CommitPages();
    if (static_cast<int64_t>(chain_.size()) != index) owner_.RaiseDamaged();
    page = owner_.AllocatePage(*this);
  }
  TvrPageRecord* r = TakeRecord(index, page);
  try {
    // One read tells an unchanged page and keeps the old bytes the journal
    // will need; a changed page waits for the commit with them.
    const bool same = owner_.TakeOldImage(page, data, *r);
    std::memcpy(r->Buffer.get(), data, kPage);
    if (same) {
      r->State |= TvrPageRecord::kOnDisk;
    } else {
      MarkDirty(r);
    }
  } catch (...) {
    FreeRecord(r);
    throw;
  }
  // Changed pages wait only up to a bound (see WriteData).
  if (pending_.Count > kMaxPendingRecords) CommitPages();
  return true;
}

void TvrVirtualFile::ZeroRange(int64_t from, int64_t to) {
  while (from < to) {
    const int64_t inPage = from & kPageMask;
    const int64_t n = std::min<int64_t>(to - from, kPage - inPage);
    TvrPageRecord* r = Record(from >> kPageShift);
    MarkDirty(r);
    std::memset(r->Buffer.get() + inPage, 0, static_cast<size_t>(n));
    from += n;
  }
}

void TvrVirtualFile::SetSize(int64_t size) {
  assert(parent_ != nullptr && size >= 0);
  const int64_t oldSize = GetSize();
  CompleteChain();
  int64_t waiting = 0;
  for (const TvrPageRecord* r = pending_.Newest; r != nullptr; r = r->Older) {
    if (r->State & TvrPageRecord::kNew) ++waiting;
  }
  const int64_t held = static_cast<int64_t>(chain_.size()) + waiting;
  const int64_t needed = (size + kPageMask) >> kPageShift;
  if (needed < held) {
    // Pages past the new end are dropped with their changes: they must never
    // be written over a page that the free list hands to another file.
    FreeRecordsFrom(needed, false);
    if (static_cast<int64_t>(chain_.size()) > needed) owner_.FreePages(*this, needed);
  } else {
    // Bytes past the old end may hold what the page had before: zero them.
    if (size > oldSize) ZeroRange(oldSize, std::min(size, held * kPage));
    if (needed > held) {
      // Pages still waiting are placed first, so the chain keeps file order.
      if (waiting > 0) CommitPages();
      // Pages that follow each other in the container are zeroed in one
      // write, before any later page is taken.
      int32_t runFirst = -1;
      int32_t runCount = 0;
      auto zeroRun = [&]() {
        if (runCount > 0) owner_.WriteZeroPages(runFirst, runCount, firstPage_);
        runCount = 0;
      };
      try {
        while (static_cast<int64_t>(chain_.size()) < needed) {
          const int32_t page = owner_.AllocatePage(*this);
          if (runCount > 0 && (page != runFirst + runCount || runCount == kMaxRunPages)) zeroRun();
          if (runCount == 0) runFirst = page;
          ++runCount;
        }
      } catch (...) {
        try {
          zeroRun();
        } catch (...) {
          // The first failure is the one reported.
        }
        throw;
      }
      zeroRun();
    }
  }
  if (size != oldSize) entryStale_ = true;
  size_ = size;
  if (size == 0) firstPage_ = -1;
  parent_->UpdateEntry(entryIndex_, firstPage_, size_);
  entryStale_ = false;
  owner_.root_->Flush();
}

bool TvrVirtualFile::NeedsFlush() const {
  if (pending_.Count > 0) return true;
  if (parent_ != nullptr) return entryStale_;
  if (this == owner_.root_) return TvrMemory::GetInteger(owner_.Header(), kRootSizeAt) != size_;
  return false;
}

void TvrVirtualFile::CommitPages() {
  if (committing_) return;
  committing_ = true;
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } reset{committing_};
  TvrCompoundFileImpl::TGather gather(owner_);

  while (pending_.Count > 0) {
    bool waiting = false;
    for (const TvrPageRecord* r = pending_.Newest; r != nullptr; r = r->Older) {
      waiting |= (r->State & TvrPageRecord::kNew) != 0;
    }
    if (waiting) {
      assert(this != owner_.chainTable_);
      CompleteChain();
      // Waiting pages follow the chain in file order; each takes the next page.
      for (;;) {
        const size_t at = chain_.size();
        TvrPageRecord* r = at < byIndex_.size() ? byIndex_[at] : nullptr;
        if (r == nullptr || !(r->State & TvrPageRecord::kNew)) break;
        r->Page = owner_.AllocatePage(*this);
        r->State = static_cast<uint8_t>((r->State & ~TvrPageRecord::kNew) | TvrPageRecord::kDirty);
      }
      // A waiting page past a hole (never made here): the hole reads as zeros.
      const TvrPageRecord* next = nullptr;
      for (const TvrPageRecord* r = pending_.Newest; r != nullptr; r = r->Older) {
        if ((r->State & TvrPageRecord::kNew) && (next == nullptr || r->Index < next->Index)) next = r;
      }
      if (next != nullptr) {
        // A waiting page where the chain already has one: the size kept for
        // the file is shorter than its chain (a damaged entry or header).
        if (next->Index < static_cast<int64_t>(chain_.size())) owner_.RaiseDamaged();
        assert(!"waiting page past a hole");
        while (static_cast<int64_t>(chain_.size()) < next->Index) {
          owner_.WriteZeroPage(owner_.AllocatePage(*this), firstPage_);
        }
        continue;
      }
    }
    // Oldest first; a written record joins the clean ones.
    while (pending_.Oldest != nullptr) {
      TvrPageRecord* r = pending_.Oldest;
      WritePage(*r);
      MarkClean(r);
    }
  }
  gather.Write();
}

void TvrVirtualFile::Flush() {
  if (this == owner_.chainTable_) {
    CommitPages();
    return;
  }
  if (this == owner_.root_) {
    if (TvrMemory::GetInteger(owner_.Header(), kRootSizeAt) != size_) {
      TvrMemory::PutInteger(owner_.Header(), kRootSizeAt, static_cast<int32_t>(size_));
      owner_.MarkHeaderDirty();
    }
    CommitPages();
    return;
  }
  if (size_ < 0) return;  // invalidated and not used since
  CommitPages();
  if (entryStale_) {
    parent_->UpdateEntry(entryIndex_, firstPage_, size_);
    entryStale_ = false;
  }
}

void TvrVirtualFile::Invalidate() {
  assert(pending_.Count == 0);
  Discard();
}

void TvrVirtualFile::Discard() {
  FreeRecordsFrom(std::numeric_limits<int64_t>::min(), false);
  ClearChain();
  entryStale_ = false;
  if (parent_ != nullptr) size_ = -1;
}

// ---------------------------------------------------------------------------
// TvrVirtualDirectory

int32_t TvrVirtualDirectory::EntryCount() {
  return static_cast<int32_t>(std::min<int64_t>(GetSize() / kEntrySize, kMaxPageCount));
}

TvrDirEntry TvrVirtualDirectory::ReadEntry(int32_t index) {
  uint8_t b[kEntrySize];
  if (index < 0 || ReadData(b, kEntrySize, int64_t{index} * kEntrySize) != kEntrySize) {
    owner_.RaiseDamaged();
  }
  TvrDirEntry e;
  e.Name = TvrMemory::GetPChar(b, kNameField, kNameAt);
  e.Attributes = TvrMemory::GetByte(b, kAttributesAt);
  e.Size = TvrMemory::GetInt64(b, kSizeAt);
  e.Created = TvrMemory::GetDouble(b, kCreatedAt);
  e.Modified = TvrMemory::GetDouble(b, kModifiedAt);
  e.FirstPage = TvrMemory::GetInteger(b, kFirstPageAt);
  return e;
}

void TvrVirtualDirectory::WriteEntry(int32_t index, const TvrDirEntry& e) {
  assert(e.Name.size() <= kMaxName);
  uint8_t b[kEntrySize] = {};
  TvrMemory::PutPChar(b, kNameAt, static_cast<int>(kMaxName), e.Name);
  TvrMemory::PutByte(b, kAttributesAt, e.Attributes);
  TvrMemory::PutInt64(b, kSizeAt, e.Size);
  TvrMemory::PutDouble(b, kCreatedAt, e.Created);
  TvrMemory::PutDouble(b, kModifiedAt, e.Modified);
  TvrMemory::PutInteger(b, kFirstPageAt, e.FirstPage);
  if (WriteData(b, kEntrySize, int64_t{index} * kEntrySize) != kEntrySize) owner_.RaiseDamaged();
}

int32_t TvrVirtualDirectory::FindEntry(const std::string& pattern, int32_t start) {
  const bool any = !pattern.empty() && pattern[0] == '*';
  const int32_t count = EntryCount();
  for (int32_t i = std::max(start, 0); i < count; ++i) {
    const std::string name = ReadEntry(i).Name;
    if (!name.empty() && (any || SameText(name, pattern))) return i;
  }
  return -1;
}

int32_t TvrVirtualDirectory::FindName(const std::string& name) {
  if (name.empty() || name.size() > kMaxName) return -1;
  const int32_t count = EntryCount();
  for (int32_t i = 0; i < count; ++i) {
    if (SameText(ReadEntry(i).Name, name)) return i;
  }
  return -1;
}

int32_t TvrVirtualDirectory::AddEntry(const std::string& name, uint8_t attributes, int32_t firstPage) {
  const int32_t count = EntryCount();
  int32_t index = count;
  for (int32_t i = 0; i < count; ++i) {
    if (ReadEntry(i).Name.empty()) {
      index = i;
      break;
    }
  }
  TvrDirEntry e;
  e.Name = name.substr(0, kMaxName);
  e.Attributes = attributes;
  e.Size = 0;
  e.Created = e.Modified = NowDateTime();
  e.FirstPage = firstPage;
  WriteEntry(index, e);
  return index;
}

void TvrVirtualDirectory::DeleteEntry(int32_t index) {
  TvrDirEntry e;
  e.FirstPage = Impl::kNoPage;
  WriteEntry(index, e);
}

void TvrVirtualDirectory::UpdateEntry(int32_t index, int32_t firstPage, int64_t size) {
  TvrDirEntry e = ReadEntry(index);
  if (e.FirstPage == firstPage && e.Size == size) return;
  e.FirstPage = firstPage;
  e.Size = size;
  e.Modified = NowDateTime();
  WriteEntry(index, e);
}

void TvrVirtualDirectory::RenameEntry(int32_t index, const std::string& name) {
  TvrDirEntry e = ReadEntry(index);
  e.Name = name.substr(0, kMaxName);
  WriteEntry(index, e);
}

bool TvrVirtualDirectory::IsEmpty() { return FindEntry("*", 0) < 0; }

// ---------------------------------------------------------------------------
// TvrCompoundFileThread

namespace {

TvrCompoundFileThread* gCompoundFileThread = nullptr;
// What forked children left behind of their parents' threads: never used
// again, kept reachable.
std::vector<TvrCompoundFileThread*>* gForkedAway = nullptr;

// Ends the thread before the process's static objects go.
struct TStopAtExit {
  ~TStopAtExit() { gCompoundFileThread->Stop(); }
};

}  // namespace

TvrCompoundFileThread& TvrCompoundFileThread::Instance() {
  // Never destroyed: containers still close while the static objects end.
  static TvrCompoundFileThread* const first = [] {
    gCompoundFileThread = new TvrCompoundFileThread();
    platform::AtFork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
    static TStopAtExit stopAtExit;
    return gCompoundFileThread;
  }();
  (void)first;
  return *gCompoundFileThread;
}

// The thread is ended before a fork and started again after it where rounds
// are due: a process that forks while it runs another thread cannot start
// threads of its own in the child under every tool (ThreadSanitizer).
void TvrCompoundFileThread::BeforeFork() {
  TvrCompoundFileThread& self = *gCompoundFileThread;
  std::unique_ptr<std::jthread> thread;
  {
    const std::lock_guard<std::mutex> lock(self.mutex_);
    thread = std::move(self.thread_);
  }
  if (thread) {
    thread->request_stop();
    thread->join();
  }
  self.mutex_.lock();
}

void TvrCompoundFileThread::AfterForkInParent() {
  TvrCompoundFileThread& self = *gCompoundFileThread;
  if (!self.due_.empty() && !self.stopped_ && !self.thread_) {
    try {
      self.thread_ = std::make_unique<std::jthread>([&self](std::stop_token stop) { self.Execute(stop); });
    } catch (const std::system_error&) {
      // The next lock taken tries again.
    }
  }
  self.mutex_.unlock();
}

void TvrCompoundFileThread::AfterForkInChild() {
  // The child has none of the parent's threads, and the containers it
  // inherited are the parent's: it starts over. The mutex was taken by this
  // thread before the fork and is left free.
  gCompoundFileThread->mutex_.unlock();
  if (gForkedAway == nullptr) gForkedAway = new std::vector<TvrCompoundFileThread*>();
  gForkedAway->push_back(gCompoundFileThread);
  gCompoundFileThread = new TvrCompoundFileThread();
}

bool TvrCompoundFileThread::Schedule(TvrCompoundFileImpl& container) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return false;
  if (!thread_) {
    thread_ = std::make_unique<std::jthread>([this](std::stop_token stop) { Execute(stop); });
    starts_.fetch_add(1, std::memory_order_relaxed);
  }
  due_.push_back(TDue{&container, TClock::now() + std::chrono::milliseconds(kIntervalMs)});
  wake_.notify_one();
  return true;
}

void TvrCompoundFileThread::Forget(TvrCompoundFileImpl& container) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::erase_if(due_, [&](const TDue& d) { return d.Container == &container; });
  roundEnd_.wait(lock, [&] { return current_ != &container; });
}

void TvrCompoundFileThread::Stop() {
  std::unique_ptr<std::jthread> thread;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    thread = std::move(thread_);
  }
  if (!thread) return;
  thread->request_stop();  // wakes the waits below at once
  thread->join();
}

size_t TvrCompoundFileThread::DueCount() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return due_.size();
}

void TvrCompoundFileThread::Execute(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      // No lock held anywhere: sleep until one is taken.
      wake_.wait(lock, stop, [this] { return !due_.empty(); });
    } else {
      // A round is never due earlier than the ones waiting: each comes an
      // interval after its lock was taken or its last round.
      const TClock::time_point next =
          std::min_element(due_.begin(), due_.end(), [](const TDue& a, const TDue& b) { return a.At < b.At; })->At;
      wake_.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) break;
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    const TClock::time_point now = TClock::now();
    for (;;) {
      const auto it = std::find_if(due_.begin(), due_.end(), [&](const TDue& d) { return d.At <= now; });
      if (it == due_.end()) break;
      TvrCompoundFileImpl& container = *it->Container;
      // A skipped round, or one that leaves a lock, is followed by another.
      it->At = now + std::chrono::milliseconds(kIntervalMs);
      current_ = &container;
      lock.unlock();
      // A round in which a client holds the container's mutex is skipped.
      if (container.TryEnter()) {
        TvrCompoundFileHold hold(container, std::adopt_lock);
        try {
          container.ReleaseInRound();
        } catch (const std::exception& e) {
          // The container has rolled back what failed; the first failure is
          // kept for Close to report and the rounds go on dropping locks.
          container.NoteRoundFailure(e.what());
        }
        const bool done = container.RoundsDone();
        // Still under the container's mutex: a lock taken meanwhile is
        // scheduled after this.
        lock.lock();
        if (done) std::erase_if(due_, [&](const TDue& d) { return d.Container == &container; });
      } else {
        lock.lock();
      }
      current_ = nullptr;
      roundEnd_.notify_all();
    }
  }
}

// ---------------------------------------------------------------------------
// TvrCompoundFileImpl

TvrCompoundFileImpl::TvrCompoundFileImpl(std::string fileName, bool readOnly, bool exclusive)
    : FileName(std::move(fileName)), ReadOnly(readOnly), Exclusive(exclusive) {
  if (!ReadOnly) journal_ = std::make_unique<TvrJournal>(FileName);
}

TvrCompoundFileImpl::~TvrCompoundFileImpl() {
  // Close raises where it cannot finish; what is left is given up here.
  TvrCompoundFileThread::Instance().Forget(*this);
  DropAllFiles();
  CloseHandle();
}

void TvrCompoundFileImpl::RaiseDamaged(TvrSourceLocation where) const {
  throw EvrCompoundFileError("Compound file \"" + FileName + "\" is damaged.", where);
}

void TvrCompoundFileImpl::RaisePageError(const char* verb, int32_t page, int32_t firstPage) const {
  throw EvrCompoundFileError("Fatal compound file error: Cannot " + std::string(verb) + " page " +
                             std::to_string(page) + " for file starting at page " +
                             std::to_string(firstPage) + ": " +
                             platform::SystemErrorMessage(platform::LastError()));
}

uint8_t* TvrCompoundFileImpl::Header() const {
  assert(chainTable_ != nullptr && !chainTable_->byIndex_.empty() && chainTable_->byIndex_[0]);
  return chainTable_->byIndex_[0]->Buffer.get();
}

void TvrCompoundFileImpl::MarkHeaderDirty() { chainTable_->MarkDirty(chainTable_->byIndex_[0]); }

int32_t TvrCompoundFileImpl::PageCount() const { return TvrMemory::GetInteger(Header(), kPageCountAt); }

void TvrCompoundFileImpl::SetPageCount(int32_t count) {
  TvrMemory::PutInteger(Header(), kPageCountAt, count);
  MarkHeaderDirty();
  chainTable_->size_ = ChainTableSize();
}

int32_t TvrCompoundFileImpl::FreeHead() const { return TvrMemory::GetInteger(Header(), kFreeHeadAt); }

void TvrCompoundFileImpl::SetFreeHead(int32_t page) {
  TvrMemory::PutInteger(Header(), kFreeHeadAt, page);
  MarkHeaderDirty();
}

uint32_t TvrCompoundFileImpl::ChangeCounter() const {
  return TvrMemory::GetUInt32(Header(), kCounterAt);
}

int64_t TvrCompoundFileImpl::ChainTableSize() const { return kChainOffset + 4LL * PageCount(); }

void TvrCompoundFileImpl::CheckPage(int32_t page) const {
  if (page < 0 || page >= PageCount()) RaiseDamaged();
}

void TvrCompoundFileImpl::CheckLinkedPage(int32_t page) const {
  // Pages 0 and 1 start the chain table and the root; no chain leads to them.
  if (page < 2 || page >= PageCount()) RaiseDamaged();
}

uint8_t* TvrCompoundFileImpl::EntrySlot(int32_t page, bool forWrite) {
  const int64_t offset = kChainOffset + 4LL * page;
  TvrPageRecord* r = chainTable_->Record(offset >> kPageShift);
  if (forWrite) chainTable_->MarkDirty(r);
  return r->Buffer.get() + (offset & kPageMask);
}

int32_t TvrCompoundFileImpl::GetEntry(int32_t page) {
  CheckPage(page);
  return TvrMemory::GetInteger(EntrySlot(page, false), 0);
}

void TvrCompoundFileImpl::SetEntry(int32_t page, int32_t value) {
  CheckPage(page);
  TvrMemory::PutInteger(EntrySlot(page, true), 0, value);
}

void TvrCompoundFileImpl::GrowChainTable() {
  // The chain table takes its new page at once, from the free list or as
  // the next page, so the entry of each of its pages lies in a page before
  // it or in itself and the table can always be walked from page 0.
  bool grown = false;
  for (;;) {
    const int64_t pagesNeeded = (ChainTableSize() + kPageMask) >> kPageShift;
    if (chainTable_->ChainPage(pagesNeeded - 1) >= 0) break;
    if (static_cast<int64_t>(chainTable_->chain_.size()) != pagesNeeded - 1) RaiseDamaged();
    int32_t page = FreeHead();
    if (page != -1) {
      CheckLinkedPage(page);
      const int32_t next = GetEntry(page);
      if (next != -1) CheckLinkedPage(next);
      SetFreeHead(next);
    } else {
      page = PageCount();
      if (page == kMaxPageCount) {
        throw EvrCompoundFileError("Compound file \"" + FileName + "\" is full.");
      }
      SetPageCount(page + 1);
    }
    SetEntry(chainTable_->chain_.back(), page);
    chainTable_->AppendToChain(page);
    TvrPageRecord* r = chainTable_->TakeRecord(pagesNeeded - 1, page);
    std::memset(r->Buffer.get(), 0, kPage);
    chainTable_->MarkDirty(r);
    grown = true;
  }
  if (grown) SetEntry(chainTable_->chain_.back(), -1);
}

int32_t TvrCompoundFileImpl::AllocatePage(TvrVirtualFile& file) {
  assert(&file != chainTable_);
  file.CompleteChain();
  int32_t page = FreeHead();
  if (page != -1) {
    CheckLinkedPage(page);
    const int32_t next = GetEntry(page);
    if (next != -1) CheckLinkedPage(next);
    SetFreeHead(next);
  } else {
    page = PageCount();
    if (page == kMaxPageCount) {
      throw EvrCompoundFileError("Compound file \"" + FileName + "\" is full.");
    }
    SetPageCount(page + 1);
    GrowChainTable();
  }
  SetEntry(page, -1);
  if (file.chain_.empty()) {
    file.firstPage_ = page;
    file.entryStale_ = true;
  } else {
    SetEntry(file.chain_.back(), page);
  }
  file.AppendToChain(page);
  return page;
}

void TvrCompoundFileImpl::WriteZeroPage(int32_t page, int32_t firstPage) {
  BeforeWrite(page, firstPage);
  if (platform::FileWrite(handle_, kZeroRun, kPage, int64_t{page} * kPage) != kPage) {
    RaisePageError("commit", page, firstPage);
  }
}

void TvrCompoundFileImpl::WriteZeroPages(int32_t first, int32_t count, int32_t firstPage) {
  if (count == 1) return WriteZeroPage(first, firstPage);
  assert(count <= TvrVirtualFile::kMaxRunPages);
  BeforeWriteRun(first, count, firstPage);
  const int64_t bytes = int64_t{count} * kPage;
  if (platform::FileWrite(handle_, kZeroRun, bytes, int64_t{first} * kPage) != bytes) {
    RaisePageError("commit", first, firstPage);
  }
}

void TvrCompoundFileImpl::FreePages(TvrVirtualFile& file, int64_t keepPages) {
  assert(&file != chainTable_ && &file != root_);
  file.CompleteChain();
  std::vector<int32_t>& chain = file.chain_;
  if (keepPages >= static_cast<int64_t>(chain.size())) return;
  const int32_t first = chain[keepPages];
  const int32_t highest = *std::max_element(chain.begin() + keepPages, chain.end());
  if (keepPages == 0) {
    file.firstPage_ = -1;
    file.entryStale_ = true;
  } else {
    SetEntry(chain[keepPages - 1], -1);
  }
  SetEntry(chain.back(), FreeHead());
  SetFreeHead(first);
  file.CutChain(static_cast<size_t>(keepPages));
  // Only a freed last page can start a run of free pages at the end.
  if (highest == PageCount() - 1) TrimFreeTail();
  chainTable_->Flush();
}

void TvrCompoundFileImpl::TrimFreeTail() {
  const int32_t count = PageCount();
  std::vector<int32_t> list;
  for (int32_t p = FreeHead(); p != -1; p = GetEntry(p)) {
    CheckLinkedPage(p);
    if (static_cast<int32_t>(list.size()) >= count) RaiseDamaged();  // a loop
    list.push_back(p);
  }
  std::vector<int32_t> sorted = list;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) RaiseDamaged();
  int32_t newCount = count;
  for (auto it = sorted.rbegin(); it != sorted.rend() && *it == newCount - 1 && newCount > 2; ++it) {
    --newCount;
  }
  if (newCount == count) return;
  // Relink what stays in its old order: a page cut off is unlinked from the
  // page before it, so that it cannot be handed out a second time.
  int32_t previous = -1;
  for (int32_t p : list) {
    if (p >= newCount) continue;
    if (previous == -1) {
      if (FreeHead() != p) SetFreeHead(p);
    } else if (GetEntry(previous) != p) {
      SetEntry(previous, p);
    }
    previous = p;
  }
  if (previous == -1) {
    SetFreeHead(-1);
  } else if (GetEntry(previous) != -1) {
    SetEntry(previous, -1);
  }
  for (int32_t p = newCount; p < count; ++p) SetEntry(p, kNoPage);
  SetPageCount(newCount);
  // The cut pages may still be needed by a rollback: the file is cut after
  // the commit. A file left longer than its pages is harmless.
  truncatePending_ = true;
}

void TvrCompoundFileImpl::LoadHeaderPage() {
  counterRaised_ = false;
  TvrPageRecord* r = chainTable_->TakeRecord(0, 0);
  chainTable_->ReadPage(*r);
  r->State = TvrPageRecord::kPinned;
  const uint8_t* h = r->Buffer.get();
  if (!committedHeader_) committedHeader_ = std::make_unique<uint8_t[]>(kPage);
  std::memcpy(committedHeader_.get(), h, kPage);
  committedHeaderKnown_ = true;
  const int32_t pageCount = TvrMemory::GetInteger(h, kPageCountAt);
  const int32_t rootSize = TvrMemory::GetInteger(h, kRootSizeAt);
  const int32_t freeHead = TvrMemory::GetInteger(h, kFreeHeadAt);
  if (TvrMemory::GetUInt32(h, kMagicAt) != kMagic || pageCount < 2 || rootSize < 0 ||
      (freeHead != -1 && (freeHead < 2 || freeHead >= pageCount))) {
    RaiseDamaged();
  }
  chainTable_->size_ = ChainTableSize();
  if (root_ != nullptr) root_->size_ = rootSize;
}

void TvrCompoundFileImpl::CheckChangeCounter() {
  uint8_t b[4];
  if (ReadFile(b, 4, kCounterAt) != 4) RaiseDamaged();
  if (TvrMemory::GetUInt32(b, 0) == ChangeCounter()) return;
  // Another process has written: every cached page may be stale.
  for (auto& f : files_) {
    if (f) f->Invalidate();
  }
  LoadHeaderPage();
}

void TvrCompoundFileImpl::FlushAll() {
  // The pages of every file go out together: the journal takes their old
  // content in one write, then the pages follow in file order.
  TGather gather(*this);
  // Last opened first, so that a file is written before the directory that
  // holds its entry; a directory changed again after its turn (slots of the
  // list are reused) gets another round.
  for (size_t round = 0;; ++round) {
    bool flushed = false;
    for (size_t i = files_.size(); i-- > 1;) {
      TvrVirtualFile* f = files_[i].get();
      if (f != nullptr && f->NeedsFlush()) {
        f->Flush();
        flushed = true;
      }
    }
    if (!flushed) break;
    assert(round <= files_.size());
  }
  chainTable_->Flush();
  gather.Write();
}

void TvrCompoundFileImpl::DropAllFiles() {
  files_.clear();
  chainTable_ = nullptr;
  root_ = nullptr;
}

void TvrCompoundFileImpl::CloseHandle() {
  if (handle_ != platform::kInvalidHandle) {
    platform::FileClose(handle_);  // drops any byte-range lock of the handle
    handle_ = platform::kInvalidHandle;
  }
  lockState_ = kUnlocked;
}

bool TvrCompoundFileImpl::TakeReaderLock() {
  if (Exclusive) return true;
  const int32_t lastByte = kLockAreaStart + kLockBytes - 1;
  int32_t byte = readerLockByte_;
  for (int sleeps = 0;;) {
    if (platform::LockRange(handle_, static_cast<uint64_t>(byte), 1)) {
      readerLockByte_ = byte;
      return true;
    }
    if (!IsLockConflict(platform::LastError())) return false;
    if (byte < lastByte) {
      ++byte;
      continue;
    }
    if (sleeps++ == kLockSleeps) return false;
    platform::SleepMs(10 + platform::RandomBelow(10));
    byte = kLockAreaStart;
  }
}

void TvrCompoundFileImpl::DropReaderLock() {
  if (!Exclusive) platform::UnlockRange(handle_, static_cast<uint64_t>(readerLockByte_), 1);
}

bool TvrCompoundFileImpl::TakeWriterLock() {
  if (Exclusive) return true;
  for (int sleeps = 0;;) {
    if (platform::LockRange(handle_, kLockAreaStart, kLockBytes)) return true;
    if (!IsLockConflict(platform::LastError())) return false;
    if (sleeps++ == kLockSleeps) return false;
    platform::SleepMs(10 + platform::RandomBelow(10));
  }
}

void TvrCompoundFileImpl::DropWriterLock() {
  if (!Exclusive) platform::UnlockRange(handle_, kLockAreaStart, kLockBytes);
}

void TvrCompoundFileImpl::Open(int32_t client) {
  assert(!IsOpen() && client >= 1);
  const uint32_t mode = (ReadOnly ? platform::kOpenRead : platform::kOpenReadWrite) |
                        (Exclusive ? platform::kShareExclusive : platform::kShareDenyNone);
  handle_ = platform::FileOpen(FileName, mode);
  if (handle_ == platform::kInvalidHandle) throw EInOutError("Cannot open file " + FileName + ".");
  TClient& c = clients_[client - 1];
  try {
    if (!TakeReaderLock()) throw EInOutError("Cannot lock file " + FileName + ".");
    SetLockState(kReaderLock);
    c.Reads = 1;
    // A writer died in the middle of a unit: put the container back first.
    if (TvrJournal::IsHot(TvrJournal::JournalName(FileName)) && (ReadOnly || !RecoverAsReader())) {
      platform::SetLastError(platform::kErrorSharingViolation);
      throw EInOutError("Cannot lock file " + FileName + ".");
    }
    uint8_t h[kHeaderSize];
    if (TvrJournal::ReadFully(handle_, h, kHeaderSize, 0) != kHeaderSize ||
        TvrMemory::GetUInt32(h, kMagicAt) != kMagic) {
      throw EInOutError("File " + FileName + " is not a valid Nordvale Compound file.");
    }
    const int32_t version = TvrMemory::GetInteger(h, kVersionAt);
    if (version > kVersion) {
      throw EInOutError("Do not support Nordvale Compound file version " + std::to_string(version) +
                        " (" + FileName + ").");
    }
    files_.push_back(std::make_unique<TvrVirtualFile>(*this, nullptr, -1, 0, 0));
    chainTable_ = files_.back().get();
    try {
      LoadHeaderPage();
    } catch (const EvrCompoundFileError&) {
      throw EInOutError("File " + FileName + " is not a valid Nordvale Compound file.");
    }
    files_.push_back(std::make_unique<TvrVirtualDirectory>(
        *this, nullptr, -1, kRootFirstPage, TvrMemory::GetInteger(Header(), kRootSizeAt)));
    root_ = static_cast<TvrVirtualDirectory*>(files_.back().get());
    DropReaderLock();
    lockState_ = kUnlocked;
    c.Reads = 0;
  } catch (...) {
    c.Reads = 0;
    DropAllFiles();
    CloseHandle();
    throw;
  }
  platform::FileIdentity(handle_, device_, inode_);
  closing_ = false;
}

bool TvrCompoundFileImpl::IsFile(const std::string& path) const {
  // The same file however it is named, as the platform's SameFileName meant.
  if (path == FileName) return true;
  uint64_t device = 0;
  uint64_t inode = 0;
  return platform::PathIdentity(platform::ToDiskPath(path), device, inode) && device == device_ &&
         inode == inode_;
}

void TvrCompoundFileImpl::Close() {
  if (!IsOpen()) return;
  {
    TvrCompoundFileHold hold(*this);
    closing_ = true;
  }
  TvrCompoundFileThread::Instance().Forget(*this);
  bool locked = false;
  {
    TvrCompoundFileHold hold(*this);
    roundDue_ = false;
    const std::string threadError = std::exchange(roundError_, std::string());
    // What is still to be written is written, or rolled back, even after a
    // failure of the thread; the first failure is the one reported.
    std::exception_ptr failure;
    try {
      ReleaseUnneededLocks();
    } catch (...) {
      failure = std::current_exception();
    }
    locked = lockState_ != kUnlocked;
    if (journal_) journal_->CloseKeeping();
    DropAllFiles();
    CloseHandle();
    if (!threadError.empty()) throw EvrCompoundFileError(threadError);
    if (failure) std::rethrow_exception(failure);
  }
  if (locked) throw EInOutError("Closing compound file with active lock.");
}

int32_t TvrCompoundFileImpl::AllocClient() {
  TvrCompoundFileHold hold(*this);
  size_t slot = 0;
  while (slot < clients_.size() && !clients_[slot].Free()) ++slot;
  if (slot == clients_.size()) clients_.resize(clients_.size() + 10, TClient{0xFFFF, 0xFFFF});
  clients_[slot] = TClient{0, 0};
  return static_cast<int32_t>(slot + 1);
}

bool TvrCompoundFileImpl::FreeClient(int32_t client) {
  TvrCompoundFileHold hold(*this);
  assert(client >= 1 && client <= static_cast<int32_t>(clients_.size()));
  clients_[client - 1] = TClient{0xFFFF, 0xFFFF};
  const bool none = std::all_of(clients_.begin(), clients_.end(), [](const TClient& c) { return c.Free(); });
  if (none) heldUnitLost_ = false;
  return none;
}

void TvrCompoundFileImpl::EndClientBrackets(int32_t client) {
  TvrCompoundFileHold hold(*this);
  TClient& c = clients_[client - 1];
  // Each open bracket holds the mutex once; a client is used by one thread.
  assert(c.Free() || mutex_.Depth() > c.Reads + c.Writes);
  // Every bracket is ended even when the commit of the last write fails.
  std::exception_ptr failure;
  if (!c.Free() && c.Holds > 0) {
    // A hold left by a client that goes ends like a release.
    c.Holds = 0;
    commitDue_ = true;
    if (c.Writes == 0 && lockState_ == kWriterLock && !AnyClientWriting()) {
      try {
        CommitUnit();
      } catch (...) {
        failure = std::current_exception();
      }
    }
  }
  while (c.Writes > 0) {
    try {
      EndWrite(client);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  while (c.Reads > 0) EndRead(client);
  if (failure) std::rethrow_exception(failure);
}

bool TvrCompoundFileImpl::AnyOtherClientBusy(int32_t client, bool writesOnly) const {
  for (size_t i = 0; i < clients_.size(); ++i) {
    const TClient& c = clients_[i];
    if (static_cast<int32_t>(i + 1) == client || c.Free()) continue;
    if (c.Writes > 0 || (!writesOnly && c.Reads > 0)) return true;
  }
  return false;
}

bool TvrCompoundFileImpl::AnyClientReading() const {
  return std::any_of(clients_.begin(), clients_.end(),
                     [](const TClient& c) { return !c.Free() && c.Reads > 0; });
}

bool TvrCompoundFileImpl::AnyClientWriting() const {
  return std::any_of(clients_.begin(), clients_.end(),
                     [](const TClient& c) { return !c.Free() && c.Writes > 0; });
}

bool TvrCompoundFileImpl::BeginRead(int32_t client) {
  TvrCompoundFileHold hold(*this);
  if (heldUnitLost_) {
    throw EvrCompoundFileError("Fatal compound file error: the changes of a transaction could not be written; "
                               "close and reopen the database.");
  }
  TClient& c = clients_[client - 1];
  bool ok = false;
  if (c.Reads == 0xFFFE) {
    ok = false;
  } else if (c.Reads > 0 || c.Writes > 0) {
    ok = true;
  } else if (AnyOtherClientBusy(client, true)) {
    ok = false;
  } else if (lockState_ != kUnlocked) {
    ok = !recoveryNeeded_ || RecoverWithWriterLock();
  } else if (TakeReaderLock()) {
    SetLockState(kReaderLock);
    // A read-only opener cannot put back what a dead writer left half done,
    // and must not read it: the container stays busy.
    if (TvrJournal::IsHot(TvrJournal::JournalName(FileName)) && (ReadOnly || !RecoverAsReader())) {
      if (lockState_ == kReaderLock) DropReaderLock();
      lockState_ = kUnlocked;
      return false;
    }
    CheckChangeCounter();
    ok = true;
  }
  if (!ok) return false;
  ++c.Reads;
  // The bracket is taken: the mutex stays entered until EndRead.
  hold.Dismiss();
  return true;
}

bool TvrCompoundFileImpl::BeginWrite(int32_t client) {
  TvrCompoundFileHold hold(*this);
  if (heldUnitLost_) {
    throw EvrCompoundFileError("Fatal compound file error: the changes of a transaction could not be written; "
                               "close and reopen the database.");
  }
  TClient& c = clients_[client - 1];
  bool ok = false;
  if (c.Writes == 0xFFFE) {
    ok = false;
  } else if (c.Writes > 0) {
    ok = true;
  } else if (AnyOtherClientBusy(client, false)) {
    ok = false;
  } else if (lockState_ == kWriterLock) {
    ok = !recoveryNeeded_ || RecoverWithWriterLock();
  } else {
    if (lockState_ == kReaderLock) {
      DropReaderLock();
      lockState_ = kUnlocked;
    }
    if (TakeWriterLock()) {
      SetLockState(kWriterLock);
      unitStartTick_ = platform::TickCountMs();
      counterRaised_ = false;
      if (TvrJournal::IsHot(TvrJournal::JournalName(FileName)) && !RecoverWithWriterLock()) {
        DropWriterLock();
        lockState_ = kUnlocked;
        return false;
      }
      CheckChangeCounter();
      ok = true;
    } else if (c.Reads > 0) {
      // The client still reads: it must not go on without its lock.
      if (!TakeReaderLock()) throw EvrCompoundFileError("Could not downgrade compound file locking");
      SetLockState(kReaderLock);
      CheckChangeCounter();
    }
  }
  if (!ok) return false;
  ++c.Writes;
  // The bracket is taken: the mutex stays entered until EndWrite.
  hold.Dismiss();
  return true;
}

void TvrCompoundFileImpl::EndRead(int32_t client) {
  TClient& c = clients_[client - 1];
  if (c.Free() || c.Reads == 0) throw EvrCompoundFileError("EndRead without BeginRead called.");
  --c.Reads;
  Leave();
}

void TvrCompoundFileImpl::EndWrite(int32_t client) {
  TClient& c = clients_[client - 1];
  if (c.Free() || c.Writes == 0) throw EvrCompoundFileError("EndWrite without BeginWrite called.");
  --c.Writes;
  // The bracket's hold on the mutex ends here, however the commit ends.
  TvrCompoundFileHold hold(*this, std::adopt_lock);
  if (c.Holds == 0) {
    commitDue_ = true;
  } else {
    unitHeld_ = true;
    heldUnitWritten_ = true;
  }
  if (lockState_ == kWriterLock && commitDue_ && !AnyClientWriting()) CommitUnit();
}

void TvrCompoundFileImpl::HoldUnit(int32_t client) {
  TvrCompoundFileHold hold(*this);
  TClient& c = clients_[client - 1];
  if (c.Free() || c.Holds == 0xFFFF) throw EvrCompoundFileError("HoldUnit on a free client called.");
  ++c.Holds;
}

void TvrCompoundFileImpl::ReleaseUnit(int32_t client) {
  TvrCompoundFileHold hold(*this);
  TClient& c = clients_[client - 1];
  if (c.Free() || c.Holds == 0) throw EvrCompoundFileError("ReleaseUnit without HoldUnit called.");
  if (--c.Holds > 0) return;
  commitDue_ = true;
  if (lockState_ == kWriterLock && !AnyClientWriting()) CommitUnit();
}

void TvrCompoundFileImpl::AbandonWrite(int32_t client) noexcept {
  TClient& c = clients_[client - 1];
  assert(!c.Free() && c.Writes > 0);
  if (c.Free() || c.Writes == 0) return;
  --c.Writes;
  TvrCompoundFileHold hold(*this, std::adopt_lock);
  if (lockState_ == kWriterLock && !AnyClientWriting()) AbortUnit();
}

void TvrCompoundFileImpl::BeforeWrite(int32_t page, int32_t firstPage) {
  WriteQueue();  // what was changed before goes out before
  if (onPageWrite_) onPageWrite_(page);
  if (!journal_) return;
  StartJournal(page, firstPage);
  if (journal_->Holds(page)) {
    if (!journal_->WriteHeader()) RaisePageError("commit", page, firstPage);
    return;
  }
  ReadWholePage(page, journal_->ImageSlot(), firstPage);
  if (!journal_->AddSlot(page)) RaisePageError("commit", page, firstPage);
}

void TvrCompoundFileImpl::BeforeWriteRun(int32_t first, int32_t count, int32_t firstPage) {
  WriteQueue();
  if (first == 0) {
    // Page 0's lock area is read as zeros: it takes the page's own path.
    for (int32_t i = 0; i < count; ++i) BeforeWrite(first + i, firstPage);
    return;
  }
  if (onPageWrite_) {
    for (int32_t i = 0; i < count; ++i) onPageWrite_(first + i);
  }
  if (!journal_) return;
  StartJournal(first, firstPage);
  runPages_.clear();
  for (int32_t i = 0; i < count; ++i) {
    if (!journal_->Holds(first + i)) runPages_.push_back(first + i);
  }
  if (runPages_.empty()) {
    if (!journal_->WriteHeader()) RaisePageError("commit", first, firstPage);
    return;
  }
  // The old pages come in one read and go to the journal in one write.
  const int32_t from = runPages_.front();
  const int64_t bytes = int64_t{runPages_.back() - from + 1} * kPage;
  // The scratch buffers only grow: a resize that grows one fills it with zeros.
  if (runImage_.size() < static_cast<size_t>(bytes)) runImage_.resize(static_cast<size_t>(bytes));
  const int64_t n = ReadFile(runImage_.data(), bytes, int64_t{from} * kPage);
  if (n < 0) RaisePageError("read", from, firstPage);
  if (n < bytes) std::memset(runImage_.data() + n, 0, static_cast<size_t>(bytes - n));
  runImages_.clear();
  for (const int32_t page : runPages_) runImages_.push_back(runImage_.data() + int64_t{page - from} * kPage);
  if (!journal_->AddPages(runPages_, runImages_)) RaisePageError("commit", from, firstPage);
}

void TvrCompoundFileImpl::JournalAhead(TvrVirtualFile& file, std::span<const TvrByteRange> ranges) {
  // The reads for the journal go this many pages at a time.
  constexpr size_t kAheadPages = 64;
  if (!journal_ || file.parent_ == nullptr || file.IsDirectory()) return;
  WriteQueue();
  const int64_t size = file.GetSize();
  aheadIndexes_.clear();
  for (const TvrByteRange& r : ranges) {
    // Bytes past the end have no old content: they are appended.
    const int64_t end = std::min(r.Offset + r.Count, size);
    for (int64_t index = std::max<int64_t>(r.Offset, 0) >> kPageShift; (index << kPageShift) < end; ++index) {
      const int32_t page = file.ChainPage(index);
      if (page < 0) break;
      if (page > 0) aheadIndexes_.emplace_back(page, index);  // page 0's lock area takes the page's own path
    }
  }
  if (aheadIndexes_.empty()) return;
  StartJournal(aheadIndexes_.front().first, file.firstPage_);
  std::sort(aheadIndexes_.begin(), aheadIndexes_.end());
  aheadIndexes_.erase(std::unique(aheadIndexes_.begin(), aheadIndexes_.end(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; }),
                      aheadIndexes_.end());
  std::erase_if(aheadIndexes_, [this](const auto& entry) { return journal_->Holds(entry.first); });
  // The old content of a page in memory is there (kept at its change, or
  // as read); the others are read, a run of neighbours at a time. The
  // records wait in the journal for the unit's first page write.
  auto oldInMemory = [&file](int64_t index) -> const uint8_t* {
    if (index >= static_cast<int64_t>(file.byIndex_.size()) || file.byIndex_[index] == nullptr) return nullptr;
    const TvrPageRecord* r = file.byIndex_[index];
    if (r->HasOld) return r->Old.get();
    return (r->State & TvrPageRecord::kOnDisk) ? r->Buffer.get() : nullptr;
  };
  for (size_t from = 0; from < aheadIndexes_.size(); from += kAheadPages) {
    const size_t count = std::min(kAheadPages, aheadIndexes_.size() - from);
    if (runImage_.size() < count * static_cast<size_t>(kPage)) runImage_.resize(count * static_cast<size_t>(kPage));
    aheadPages_.clear();
    runImages_.clear();
    size_t run = from;
    while (run < from + count) {
      if (const uint8_t* old = oldInMemory(aheadIndexes_[run].second)) {
        aheadPages_.push_back(aheadIndexes_[run].first);
        runImages_.push_back(old);
        ++run;
        continue;
      }
      size_t next = run + 1;
      while (next < from + count && aheadIndexes_[next].first == aheadIndexes_[next - 1].first + 1 &&
             oldInMemory(aheadIndexes_[next].second) == nullptr) {
        ++next;
      }
      uint8_t* at = runImage_.data() + (run - from) * kPage;
      const int64_t bytes = static_cast<int64_t>(next - run) * kPage;
      const int64_t n = ReadFile(at, bytes, int64_t{aheadIndexes_[run].first} * kPage);
      if (n < 0) RaisePageError("read", aheadIndexes_[run].first, file.firstPage_);
      if (n < bytes) std::memset(at + n, 0, static_cast<size_t>(bytes - n));
      for (size_t i = run; i < next; ++i) {
        aheadPages_.push_back(aheadIndexes_[i].first);
        runImages_.push_back(runImage_.data() + (i - from) * kPage);
      }
      run = next;
    }
    journal_->QueuePages(aheadPages_, runImages_);
  }
}

bool TvrCompoundFileImpl::FileHolds(int32_t first, int32_t count, const uint8_t* data) {
  // Page 0 keeps its own path; pages this unit has written already are
  // mostly written again with new bytes, and new pages hold nothing yet.
  if (first <= 0 || !journal_) return false;
  if (journal_->Active()) {
    for (int32_t i = 0; i < count; ++i) {
      if (journal_->Holds(first + i)) return false;
    }
  }
  const int64_t bytes = int64_t{count} * kPage;
  if (runImage_.size() < static_cast<size_t>(bytes)) runImage_.resize(static_cast<size_t>(bytes));
  return ReadFile(runImage_.data(), bytes, int64_t{first} * kPage) == bytes &&
         std::memcmp(runImage_.data(), data, static_cast<size_t>(bytes)) == 0;
}

void TvrCompoundFileImpl::StartJournal(int32_t page, int32_t firstPage) {
  // Other processes learn of a change by the counter: it is raised before
  // the first page of this writer reaches the file, and the header goes out
  // with the unit. A writer that changes nothing leaves it as it was.
  if (!counterRaised_) {
    counterRaised_ = true;
    TvrMemory::PutUInt32(Header(), kCounterAt, ChangeCounter() + 1);
    MarkHeaderDirty();
  }
  if (!journal_->Active()) {
    // The file holds the committed state: its header tells the old end.
    uint8_t h[kHeaderSize];
    if (committedHeaderKnown_) {
      std::memcpy(h, committedHeader_.get(), kHeaderSize);
    } else if (ReadFile(h, kHeaderSize, 0) != kHeaderSize) {
      RaisePageError("read", 0, firstPage);
    }
    const int32_t oldCount = TvrMemory::GetInteger(h, kPageCountAt);
    if (oldCount < 2) RaiseDamaged();
    const int64_t oldSize = platform::FileSize(handle_);
    if (oldSize < 0) RaisePageError("read", 0, firstPage);
    if (!journal_->Begin(oldCount, oldSize)) RaisePageError("commit", page, firstPage);
  }
}

void TvrCompoundFileImpl::ReadWholePage(int32_t page, uint8_t* b, int32_t firstPage) {
  auto readSpan = [&](int64_t from, int64_t count) {
    const int64_t n = ReadFile(b + from, count, int64_t{page} * kPage + from);
    if (n < 0) RaisePageError("read", page, firstPage);
    if (n < count) std::memset(b + from + n, 0, static_cast<size_t>(count - n));
  };
  if (page == 0) {
    // The lock area is never read: another process may hold bytes of it.
    readSpan(0, kLockAreaStart);
    std::memset(b + kLockAreaStart, 0, kLockAreaEnd - kLockAreaStart);
    readSpan(kLockAreaEnd, kPage - kLockAreaEnd);
  } else {
    readSpan(0, kPage);
  }
}

int64_t TvrCompoundFileImpl::ReadFile(void* buffer, int64_t count, int64_t offset) {
  WriteQueue();  // the file must hold every change made before
  return TvrJournal::ReadFully(handle_, buffer, count, offset);
}

bool TvrCompoundFileImpl::TakeOldImage(int32_t page, const uint8_t* data, TvrPageRecord& record) {
  // Page 0 keeps its own path; pages this unit has written already are
  // mostly written again with new bytes, and new pages hold nothing yet.
  if (page <= 0 || !journal_) return false;
  if (journal_->Active()) {
    if (journal_->Holds(page)) return false;
  } else if (!committedHeaderKnown_ || page >= TvrMemory::GetInteger(committedHeader_.get(), kPageCountAt)) {
    return false;
  }
  if (!record.Old) record.Old = std::make_unique<uint8_t[]>(kPage);
  const int64_t n = ReadFile(record.Old.get(), kPage, int64_t{page} * kPage);
  if (n < 0) RaisePageError("read", page, -1);
  if (n < kPage) std::memset(record.Old.get() + n, 0, static_cast<size_t>(kPage - n));
  if (n == kPage && std::memcmp(record.Old.get(), data, kPage) == 0) return true;
  record.HasOld = true;
  return false;
}

void TvrCompoundFileImpl::QueuePage(int32_t page, int32_t firstPage, const uint8_t* data, const uint8_t* old) {
  // The counter is raised while the caller still writes the header.
  if (journal_) StartJournal(page, firstPage);
  const auto found = queued_.find(page);
  size_t at;
  if (found != queued_.end()) {
    // The same page again: the newer bytes; the old ones stay those of the
    // first time, the container's own.
    at = found->second;
  } else {
    at = queue_.size();
    int64_t oldAt = -1;
    if (old != nullptr) {
      oldAt = static_cast<int64_t>(queueOld_.size());
      queueOld_.insert(queueOld_.end(), old, old + kPage);
    }
    queue_.push_back({page, firstPage, oldAt});
    queueBytes_.resize(queue_.size() * static_cast<size_t>(kPage));
    queued_.emplace(page, at);
  }
  std::memcpy(queueBytes_.data() + at * kPage, data, kPage);
}

void TvrCompoundFileImpl::DropQueue() noexcept {
  queue_.clear();
  queued_.clear();
  queueBytes_.clear();
  queueOld_.clear();
}

void TvrCompoundFileImpl::WriteQueue() {
  if (queue_.empty() || writingQueue_) return;
  writingQueue_ = true;
  struct TEnd {
    TvrCompoundFileImpl& Owner;
    ~TEnd() {
      Owner.writingQueue_ = false;
      Owner.DropQueue();
    }
  } end{*this};
  std::vector<size_t>& order = queueOrder_;
  order.resize(queue_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [this](size_t a, size_t b) { return queue_[a].Page < queue_[b].Page; });
  auto bytesOf = [this](size_t i) { return queueBytes_.data() + i * kPage; };

  // The journal first: the old content of every page that needs it, taken
  // from what the records kept or read a run of neighbours at a time, in one
  // write with the unit's header when that is not out yet.
  if (journal_) {
    runPages_.clear();
    runImages_.clear();
    aheadPages_.clear();  // the pages whose old content must be read
    for (const size_t i : order) {
      const TQueuedPage& q = queue_[i];
      if (journal_->Holds(q.Page)) continue;
      if (q.OldAt < 0 && !(q.Page == 0 && committedHeaderKnown_)) aheadPages_.push_back(q.Page);
    }
    if (runImage_.size() < aheadPages_.size() * static_cast<size_t>(kPage)) {
      runImage_.resize(aheadPages_.size() * static_cast<size_t>(kPage));
    }
    for (size_t run = 0; run < aheadPages_.size();) {
      size_t next = run + 1;
      while (next < aheadPages_.size() && aheadPages_[next] == aheadPages_[next - 1] + 1) ++next;
      uint8_t* at = runImage_.data() + run * kPage;
      if (aheadPages_[run] == 0) {
        ReadWholePage(0, at, -1);
        next = run + 1;
      } else {
        const int64_t bytes = static_cast<int64_t>(next - run) * kPage;
        const int64_t n = TvrJournal::ReadFully(handle_, at, bytes, int64_t{aheadPages_[run]} * kPage);
        if (n < 0) RaisePageError("read", aheadPages_[run], -1);
        if (n < bytes) std::memset(at + n, 0, static_cast<size_t>(bytes - n));
      }
      run = next;
    }
    size_t read = 0;
    for (const size_t i : order) {
      const TQueuedPage& q = queue_[i];
      if (journal_->Holds(q.Page)) continue;
      runPages_.push_back(q.Page);
      if (q.OldAt >= 0) {
        runImages_.push_back(queueOld_.data() + q.OldAt);
      } else if (q.Page == 0 && committedHeaderKnown_) {
        runImages_.push_back(committedHeader_.get());
      } else {
        runImages_.push_back(runImage_.data() + read++ * kPage);
      }
    }
    const bool written = runPages_.empty() ? journal_->WriteHeader() : journal_->AddPages(runPages_, runImages_);
    if (!written) RaisePageError("commit", queue_[order.front()].Page, queue_[order.front()].FirstPage);
  }

  // Then the pages in file order, neighbours in one write.
  constexpr size_t kMaxWritePages = 64;
  for (size_t run = 0; run < order.size();) {
    size_t next = run + 1;
    while (next < order.size() && next - run < kMaxWritePages &&
           queue_[order[next]].Page == queue_[order[next - 1]].Page + 1) {
      ++next;
    }
    const TQueuedPage& first = queue_[order[run]];
    if (onPageWrite_) {
      for (size_t i = run; i < next; ++i) onPageWrite_(queue_[order[i]].Page);
    }
    const uint8_t* data = bytesOf(order[run]);
    const int64_t bytes = static_cast<int64_t>(next - run) * kPage;
    if (next - run > 1) {
      if (writeRun_.size() < static_cast<size_t>(bytes)) writeRun_.resize(static_cast<size_t>(bytes));
      for (size_t i = run; i < next; ++i) std::memcpy(writeRun_.data() + (i - run) * kPage, bytesOf(order[i]), kPage);
      data = writeRun_.data();
    }
    if (platform::FileWrite(handle_, data, bytes, int64_t{first.Page} * kPage) != bytes) {
      RaisePageError("commit", first.Page, first.FirstPage);
    }
    if (first.Page == 0) {
      if (!committedHeader_) committedHeader_ = std::make_unique<uint8_t[]>(kPage);
      std::memcpy(committedHeader_.get(), bytesOf(order[run]), kPage);
      // The lock area reads as zeros, as ReadWholePage gives it.
      std::memset(committedHeader_.get() + kLockAreaStart, 0, kLockAreaEnd - kLockAreaStart);
      committedHeaderKnown_ = true;
    }
    run = next;
  }
}

TvrCompoundFileImpl::TGather::TGather(TvrCompoundFileImpl& owner) : owner_(owner) { ++owner_.gathering_; }

TvrCompoundFileImpl::TGather::~TGather() {
  --owner_.gathering_;
  // Left by an exception: the unit is rolled back, the queue goes with it.
  if (!written_ && owner_.gathering_ == 0) owner_.DropQueue();
}

void TvrCompoundFileImpl::TGather::Write() {
  written_ = true;
  if (owner_.gathering_ == 1) owner_.WriteQueue();
}

bool TvrCompoundFileImpl::UnitHasChanges() const {
  for (const auto& f : files_) {
    if (f && (f->pending_.Count > 0 || f->entryStale_)) return true;
  }
  return truncatePending_ || (journal_ && journal_->Active());
}

void TvrCompoundFileImpl::CommitUnit() {
  commitDue_ = false;
  if (!journal_) return;
  try {
    FlushAll();
    // Until the journal is empty the next opener would undo the unit.
    if (!journal_->End()) RaisePageError("commit", 0, 0);
  } catch (...) {
    AbortUnit();
    throw;
  }
  unitHeld_ = false;
  if (truncatePending_) {
    truncatePending_ = false;
    const int64_t end = int64_t{PageCount()} * kPage;
    if (platform::FileSize(handle_) > end) platform::SetFileSize(handle_, end);
  }
}

void TvrCompoundFileImpl::AbortUnit() noexcept {
  commitDue_ = false;
  const bool held = std::exchange(unitHeld_, false);
  try {
    if (!UnitHasChanges()) return;
    if (held) heldUnitLost_ = true;
    truncatePending_ = false;
    if (journal_ && journal_->Active()) {
      if (TvrJournal::RollBack(journal_->Name(), handle_)) {
        journal_->End();
      } else {
        journal_->CloseKeeping();
        recoveryNeeded_ = true;
      }
    }
    DiscardCache();
    if (lockState_ == kWriterLock && chainTable_ != nullptr) {
      // Other processes may hold the state before the unit with this counter.
      TvrMemory::PutUInt32(Header(), kCounterAt, ChangeCounter() + 1);
      MarkHeaderDirty();
    }
  } catch (...) {
    recoveryNeeded_ = true;
  }
}

void TvrCompoundFileImpl::DiscardCache() {
  DropQueue();
  committedHeaderKnown_ = false;
  if (chainTable_ == nullptr) return;
  for (auto& f : files_) {
    if (f) f->Discard();
  }
  LoadHeaderPage();
}

bool TvrCompoundFileImpl::RecoverWithWriterLock() {
  assert(lockState_ == kWriterLock);
  if (!journal_) return false;
  const std::string name = TvrJournal::JournalName(FileName);
  if (!TvrJournal::RollBack(name, handle_)) return false;
  journal_->CloseKeeping();
  platform::DeleteFile(name);
  recoveryNeeded_ = false;
  truncatePending_ = false;
  DiscardCache();
  return true;
}

bool TvrCompoundFileImpl::RecoverAsReader() {
  assert(lockState_ == kReaderLock && !ReadOnly);
  DropReaderLock();
  lockState_ = kUnlocked;
  if (!TakeWriterLock()) return false;
  SetLockState(kWriterLock);
  // Another process may have put it back meanwhile.
  const bool ok = !TvrJournal::IsHot(TvrJournal::JournalName(FileName)) || RecoverWithWriterLock();
  DropWriterLock();
  lockState_ = kUnlocked;
  if (!ok || !TakeReaderLock()) return false;
  SetLockState(kReaderLock);
  return true;
}

void TvrCompoundFileImpl::ReleaseJournal() {
  if (!journal_) return;
  if (journal_->Active() || recoveryNeeded_) {
    // Hot: the next process to take a lock rolls it back.
    journal_->CloseKeeping();
  } else {
    journal_->Remove();
  }
  recoveryNeeded_ = false;
}

void TvrCompoundFileImpl::ReleaseUnneededLocks() {
  if (!IsOpen()) return;
  if (lockState_ == kWriterLock && !AnyClientWriting()) {
    if (unitHeld_ &&
        !platform::TicksElapsed(platform::TickCountMs(), unitStartTick_, TvrCompoundFileThread::kHeldUnitMs)) {
      return;
    }
    std::exception_ptr failure;
    try {
      if (recoveryNeeded_) RecoverWithWriterLock();
      CommitUnit();
      CheckChangeCounter();
    } catch (...) {
      failure = std::current_exception();
      // The unit was rolled back; the counter its rollback raised for a next
      // unit has none to go with once the lock goes: the file's state, as
      // the next lock reads it, is the one to cache.
      try {
        DiscardCache();
      } catch (...) {
        recoveryNeeded_ = true;
      }
    }
    ReleaseJournal();
    DropWriterLock();
    lockState_ = kUnlocked;
    if (AnyClientReading()) {
      if (!TakeReaderLock()) throw EvrCompoundFileError("Could not downgrade compound file locking");
      SetLockState(kReaderLock);
      CheckChangeCounter();
    }
    if (failure) std::rethrow_exception(failure);
  }
  if (lockState_ == kReaderLock && !AnyClientReading() && !AnyClientWriting()) {
    DropReaderLock();
    lockState_ = kUnlocked;
  }
}

void TvrCompoundFileImpl::SetLockState(TLockState state) {
  lockState_ = state;
  if (state == kUnlocked || roundDue_ || closing_) return;
  try {
    roundDue_ = TvrCompoundFileThread::Instance().Schedule(*this);
  } catch (const std::system_error&) {
    // No thread to be had: the locks wait for a client's release or the close.
  }
}

bool TvrCompoundFileImpl::RoundsDone() {
  if (lockState_ != kUnlocked) return false;
  roundDue_ = false;
  return true;
}

void TvrCompoundFileImpl::NoteRoundFailure(const char* message) {
  if (roundError_.empty()) roundError_ = message;
}

void TvrCompoundFileImpl::ReleaseInRound() {
  if (std::exchange(heldUnitWritten_, false) && unitHeld_ && lockState_ == kWriterLock) return;
  ReleaseUnneededLocks();
}

TvrVirtualFile* TvrCompoundFileImpl::EntryObject(TvrVirtualDirectory& parent, int32_t entryIndex) {
  for (const auto& f : files_) {
    if (f && f->parent_ == &parent && f->entryIndex_ == entryIndex) return f.get();
  }
  const TvrDirEntry e = parent.ReadEntry(entryIndex);
  if (e.Size < 0) RaiseDamaged();
  if (e.FirstPage != -1) CheckLinkedPage(e.FirstPage);
  std::unique_ptr<TvrVirtualFile> object;
  if (e.Attributes & kDirectoryBit) {
    object = std::make_unique<TvrVirtualDirectory>(*this, &parent, entryIndex, e.FirstPage, e.Size);
  } else {
    object = std::make_unique<TvrVirtualFile>(*this, &parent, entryIndex, e.FirstPage, e.Size);
  }
  TvrVirtualFile* result = object.get();
  auto empty = std::find(files_.begin() + 2, files_.end(), nullptr);
  if (empty != files_.end()) {
    *empty = std::move(object);
  } else {
    files_.push_back(std::move(object));
  }
  return result;
}

TvrVirtualDirectory* TvrCompoundFileImpl::FindDirectory(const std::string& path) {
  CheckNoRootPart(path);
  TvrVirtualDirectory* dir = root_;
  for (const std::string& part : PathParts(path)) {
    const int32_t index = dir->FindName(part);
    if (index < 0) return nullptr;
    TvrVirtualFile* f = EntryObject(*dir, index);
    if (!f->IsDirectory()) return nullptr;
    dir = static_cast<TvrVirtualDirectory*>(f);
  }
  return dir;
}

TvrVirtualFile* TvrCompoundFileImpl::OpenPath(const std::string& path) {
  CheckNoRootPart(path);
  std::string directory;
  std::string name;
  SplitName(path, directory, name);
  if (PathParts(path).empty()) return root_;
  TvrVirtualDirectory* dir = FindDirectory(directory);
  if (dir == nullptr) return nullptr;
  if (name.empty()) return dir;  // "dir\" names the directory
  const int32_t index = dir->FindName(name);
  return index < 0 ? nullptr : EntryObject(*dir, index);
}

void TvrCompoundFileImpl::DropFile(TvrVirtualFile& file) {
  assert(&file != chainTable_ && &file != root_ && file.openCount_ == 0);
  for (auto& f : files_) {
    if (f.get() == &file) {
      f.reset();
      return;
    }
  }
}

void TvrCompoundFileImpl::CloseFile(TvrVirtualFile& file) {
  TvrCompoundFileHold hold(*this);
  assert(file.openCount_ > 0);
  if (--file.openCount_ == 0) {
    // Another client may still hold the writer lock: the file's changes
    // must reach the container before the object goes.
    if (lockState_ == kWriterLock) {
      if (AnyClientWriting()) {
        file.Flush();
      } else {
        try {
          CommitUnit();
        } catch (...) {
          // The unit was rolled back: nothing of the file stays cached.
          DropFile(file);
          throw;
        }
      }
    }
    ReleaseUnneededLocks();
    DropFile(file);
  }
}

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
  const bool written = platform::FileWrite(h, b, kSize, 0) == kSize;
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

int32_t TvrCompoundFileIntf::AddHandle(TvrVirtualFile& file) {
  ++file.openCount_;
  handles_.push_back(&file);
  lastError_ = 0;
  return static_cast<int32_t>(handles_.size() - 1) + kFirstHandle;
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
    TvrVirtualFile* f = handles_[i];
    if (f == nullptr) continue;
    handles_[i] = nullptr;
    try {
      container->CloseFile(*f);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  handles_.clear();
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
  TvrVirtualFile* file;
  if (index < 0) {
    file = container_->EntryObject(*dir, dir->AddEntry(base, 0, -1));
  } else {
    file = container_->EntryObject(*dir, index);
    // Creating over a directory would lose everything in it.
    if (file->IsDirectory()) return FailValue(platform::kErrorAccessDenied);
    if (file->OpenCount() > 0) return FailValue(platform::kErrorSharingViolation);
    file->SetSize(0);
  }
  return AddHandle(*file);
}

int32_t TvrCompoundFileIntf::FileOpen(const std::string& name, uint32_t /*mode*/) {
  Guard();
  TBracket bracket(*container_, clientId_, false);
  if (!bracket.Ok()) return FailValue(platform::kErrorSharingViolation);
  TvrVirtualFile* file = container_->OpenPath(name);
  if (file == nullptr || file->IsDirectory()) return FailValue(platform::kErrorFileNotFound);
  return AddHandle(*file);
}

int64_t TvrCompoundFileIntf::FileRead(int32_t handle, void* buffer, int64_t count, int64_t offset) {
  Guard();
  TBracket bracket(*container_, clientId_, false);
  if (!bracket.Ok()) return FailValue(platform::kErrorSharingViolation);
  TvrVirtualFile* file = FileOf(handle);
  if (file == nullptr) return -1;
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
  lastError_ = 0;
  return file->WriteData(buffer, count, offset);
}

int64_t TvrCompoundFileIntf::FileSize(int32_t handle) {
  Guard();
  TBracket bracket(*container_, clientId_, false);
  if (!bracket.Ok()) return FailValue(platform::kErrorSharingViolation);
  TvrVirtualFile* file = FileOf(handle);
  if (file == nullptr) return -1;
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
  TvrVirtualFile* file = FileOf(handle);
  if (file == nullptr) return;
  handles_[handle - kFirstHandle] = nullptr;
  container_->CloseFile(*file);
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
    rec.Name = "\\";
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
  if (file->OpenCount() > 0) return Fail(platform::kErrorSharingViolation);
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
  if (file->OpenCount() > 0) return Fail(platform::kErrorSharingViolation);
  if (const int32_t code = CheckName(newBase)) return Fail(code);
  const int32_t existing = file->Parent()->FindName(newBase);
  if (existing >= 0 && existing != file->EntryIndex()) return Fail(platform::kErrorAlreadyExists);
  file->Parent()->RenameEntry(file->EntryIndex(), newBase);
  lastError_ = 0;
  return true;
}

void TvrCompoundFileIntf::ExpandFileName(const std::string& name, std::string& fullName) {
  fullName = name.find(kDelimiter) == std::string::npos ? "\\" + name : name;
}

}  // namespace qlb
