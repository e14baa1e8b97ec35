// The container's chains and its free list: a virtual file's pages, cached
// and written through TvrPageRecord, the chain table that links them, and the
// header fields (page count, free list) that the allocation changes.
#include "foundation/vrCompoundFile.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <string_view>

#include "foundation/QlbMessages.h"
#include "foundation/vrCompoundFile_internal.h"
#include "foundation/vrMemory.h"
#include "platform/PlatformCodePage.h"

namespace qlb {

using namespace compound_file;

namespace {

// Zeros for a run of new pages (and for one).
const uint8_t kZeroRun[TvrVirtualFile::kMaxRunPages * kPage] = {};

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
  if (vanished_ || entry.Name.empty() || !SameText(entry.Name, entryName_) || entry.Created != entryCreated_) {
    // Deleted by another process, its entry perhaps given to another file
    // since: the pages and the entry are no longer this file's, and a write
    // through this object would land in another file.
    vanished_ = true;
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

bool TvrVirtualFile::Vanished() {
  if (parent_ != nullptr && size_ < 0) LoadSizeFromEntry();
  return vanished_;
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
  // The directory's page goes out with the unit's other pages at its
  // commit: written now, a unit that changes a size and then writes again
  // would write the page twice.
  parent_->UpdateEntry(entryIndex_, firstPage_, size_);
  entryStale_ = false;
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
  // The pages written stay as clean ones only up to the bound that reading
  // keeps, and their buffers go: kept, they would hold up to the pending
  // bound of every file written for as long as it is open, beside the page
  // cache above that keeps what is used again.
  if (parent_ == nullptr) return;
  for (TvrPageRecord* r = clean_.Oldest; r != nullptr && clean_.Count > kMaxCleanRecords;) {
    TvrPageRecord* newer = r->Newer;
    if (!(r->State & TvrPageRecord::kPinned)) FreeRecord(r);
    r = newer;
  }
  if (freeRecords_.size() > kMaxCleanRecords) {
    for (size_t i = kMaxCleanRecords; i < freeRecords_.size(); ++i) freeRecords_[i]->Buffer.reset();
    freeRecords_.resize(kMaxCleanRecords);
    std::erase_if(records_, [](const std::unique_ptr<TvrPageRecord>& r) { return !r->Buffer; });
  }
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

void TvrCompoundFileImpl::RaiseDamaged(TvrSourceLocation where) const {
  throw EvrCompoundFileError("Compound file \"" + FileName + "\" is damaged.", where);
}

void TvrCompoundFileImpl::RaisePageError(const char* verb, int32_t page, int32_t firstPage) const {
  // A write the disk refuses (full, or failing) is the caller's write error,
  // as for any other file; the unit it belongs to is rolled back.
  if (std::string_view(verb) == "commit") throw EQlbEngine(kMsgFileWriteError, platform::AnsiToWide(FileName));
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
  // Only a freed last page can start a run of free pages at the end. The
  // chain table's pages go out at the commit, with the rest of the unit.
  if (highest == PageCount() - 1) TrimFreeTail();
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

}  // namespace qlb
