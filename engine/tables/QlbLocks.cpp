#include "tables/QlbLocks.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "foundation/QlbByteSource.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbProcessObject.h"
#include "foundation/QlbStream.h"
#include "foundation/vrFileSystem.h"
#include "foundation/vrMemory.h"
#include "foundation/vrUtils.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformFileExtra.h"
#include "platform/PlatformFileId.h"
#include "platform/PlatformRandom.h"
#include "platform/PlatformTime.h"

namespace qlb {

std::atomic<int32_t> LockFileWaitStep{5};
std::atomic<int32_t> LockFileAttempts{20000 / 5};

namespace {

constexpr uint32_t kModeShared = platform::kOpenReadWrite | platform::kShareDenyNone;  // 0x42
constexpr int64_t kSectionStart = 0;
constexpr int64_t kSectionLength = 4;
// The waiting writers' bytes (see the header): one per possible slot.
constexpr uint64_t kWriterWaitStart = uint64_t{1} << 40;
constexpr uint64_t kWriterWaitBytes = 65536;

// The limit of one wait, as the settings give it.
uint32_t WaitLimitMs() {
  return static_cast<uint32_t>(std::max(LockFileAttempts.load(std::memory_order_relaxed), 0)) *
         static_cast<uint32_t>(std::max(LockFileWaitStep.load(std::memory_order_relaxed), 1));
}

// The start of this thread's outermost wait scope, when one lives.
struct TWaitScopeStart {
  bool Active = false;
  uint32_t Began = 0;
};
thread_local TWaitScopeStart waitScope;
// Set while a TQlbNoLockWait of this thread lives.
thread_local bool noLockWait = false;
// Set while a TQlbBriefRead of this thread lives.
thread_local bool briefRead = false;

// The longest a level request waits, whatever each attempt costs beside its
// pause: the limit, or what is left of it in a wait scope.
uint32_t WaitBudgetMs() {
  const uint32_t limit = WaitLimitMs();
  if (!waitScope.Active) return limit;
  const uint32_t spent = platform::PreciseTickMs() - waitScope.Began;
  return spent >= limit ? 0 : limit - spent;
}
constexpr char16_t kMixedLevels[] = u"net file contains read and write locks";
// Each round means another client deleted the file we had just opened.
constexpr int kReopenRounds = 64;
// Level waits between two looks for dead holders.
constexpr int32_t kScanEveryWaits = 20;
// How often a waiter looks at the header within a wait step. A holder
// lets go within microseconds of its call's end: a waiter that slept the
// whole step left the table idle for most of it.
constexpr uint32_t kLevelPollUs = 250;
// The section is held for a few system calls only: the first pause hands it
// over within tens of microseconds, and each further one doubles up to the
// wait step, so a long holder costs no more polling than the step alone.
constexpr uint32_t kFirstSectionPauseUs = 25;
constexpr uint32_t kMoveRecordSize = 8;
// Entries Enter reads with the header at most: a record mark's check reads
// every entry next, and a few hundred bytes cost no more than the header.
constexpr int32_t kReadAheadSlots = 64;

// Opens the stream on a file of the operating system's, making it when
// missing, in one open: never truncates a file another process made
// meanwhile. Elsewhere, or when that fails, `fallback` opens (and its errors
// are reported).
template <class TFallback>
TQlbResult OpenOrCreateShared(TvrFileSystem& fileSystem, TvrFileSystemStream& stream, const std::string& name,
                              TFallback fallback) {
  if (auto* os = dynamic_cast<TvrOSFileSystem*>(&fileSystem)) {
    if (stream.Adopt(name, kModeShared, os->FileOpenOrCreate(name, kModeShared)) >= 0) return 0;
  }
  return fallback();
}

// "!" ends a container's name in a base name like a path delimiter: a dot
// in the container's name is no extension, and each table keeps its files.
std::string WithExtension(const std::string& name, const char* extension) {
  const size_t cut = name.find_last_of(".\\/:!");
  if (cut != std::string::npos && name[cut] == '.') return name.substr(0, cut) + extension;
  return name + extension;
}

// The sections this process holds, by file and thread, so that a thread never
// waits for a section that it holds itself through another lock-file object.
struct THeldSection {
  uint64_t Device;
  uint64_t Inode;
  std::thread::id Thread;
  const void* Owner;
};

// Per process, not per engine: the operating system's byte-range locks
// belong to the process, whichever engine's session took them.
std::mutex& HeldMutex() {
  static TProcessObject<std::mutex> mutex;
  return mutex.Get();
}

std::vector<THeldSection>& HeldSections() {
  static TProcessObject<std::vector<THeldSection>> held;
  return held.Get();
}

// The name as the operating-system file system resolves it, or empty when
// the file system is not the operating system's.
std::string DiskName(TvrFileSystem& fileSystem, const std::string& name) {
  auto* os = dynamic_cast<TvrOSFileSystem*>(&fileSystem);
  if (os == nullptr) return std::string();
  std::string root;
  os->GetRootDirectory(root);
  return root.empty() ? name : ExpandRelativePath(root, name);
}

// A client's own entry, then the header: the first slot lies right behind
// the header, and one write takes both.
void WriteOwnEntryAndHeader(TvrFileSystemStream& stream, int32_t slot, const TQlbLockEntry& entry,
                            const TQlbLockHeader& header) {
  uint8_t image[TQlbLockHeader::kSize + TQlbLockEntry::kStoredSize];
  const auto check = [&stream](int64_t result) {
    if (result < 0) RaiseEngineError(static_cast<int16_t>(-result), AnsiToWide(stream.Name()));
  };
  if (slot != 0) {
    entry.Encode(image);
    check(stream.WriteAt(TQlbLockEntry::kStoredSize, image, LockSlotOffset(slot), false));
    header.Encode(image);
    check(stream.WriteAt(TQlbLockHeader::kSize, image, 0, false));
    return;
  }
  header.Encode(image);
  entry.Encode(image + TQlbLockHeader::kSize);
  check(stream.WriteAt(sizeof image, image, 0, false));
}

// Holds one level of the section for a scope; Leave and Enter in between let
// other clients in while a request waits.
class TSectionGuard {
 public:
  explicit TSectionGuard(TQlbLockFile& file) : file_(file) {
    file_.Enter();
    held_ = true;
  }
  ~TSectionGuard() {
    if (held_) file_.Leave();
  }
  TSectionGuard(const TSectionGuard&) = delete;
  TSectionGuard& operator=(const TSectionGuard&) = delete;
  void Leave() {
    held_ = false;
    file_.Leave();
  }
  void Enter() {
    file_.Enter();
    held_ = true;
  }
  void Keep() { held_ = false; }

 private:
  TQlbLockFile& file_;
  bool held_ = false;
};

}  // namespace

TQlbLockWaitScope::TQlbLockWaitScope() : outermost_(!waitScope.Active) {
  if (outermost_) waitScope = {true, platform::PreciseTickMs()};
}

TQlbLockWaitScope::~TQlbLockWaitScope() {
  if (outermost_) waitScope = {};
}

TQlbNoLockWait::TQlbNoLockWait() : before_(noLockWait) {
  noLockWait = true;
}

TQlbNoLockWait::~TQlbNoLockWait() {
  noLockWait = before_;
}

TQlbBriefRead::TQlbBriefRead() : before_(briefRead) {
  briefRead = true;
}

TQlbBriefRead::~TQlbBriefRead() {
  briefRead = before_;
}

// ---------------------------------------------------------------------------
// Codecs

void TQlbLockHeader::Encode(uint8_t* out) const {
  TvrMemory::PutUInt32(out, 0, Signature);
  TvrMemory::PutWord(out, 4, Version);
  TvrMemory::PutInt64(out, 6, static_cast<int64_t>(ChangeCounter));
  TvrMemory::PutWord(out, 14, IndexCount);
  TvrMemory::PutWord(out, 16, static_cast<uint16_t>(State));
  TvrMemory::PutWord(out, 18, Waiting);
  TvrMemory::PutWord(out, 20, WriteWaiters);
  TvrMemory::PutWord(out, 22, EntrySlots);
  TvrMemory::PutWord(out, 24, ActiveClients);
}

TQlbLockHeader TQlbLockHeader::Decode(const uint8_t* in) {
  TMemorySource source(in, kSize, kMsgInvalidLockFile);
  TQlbLockHeader h;
  h.Signature = source.U32();
  h.Version = source.U16();
  h.ChangeCounter = static_cast<uint64_t>(source.I64());
  h.IndexCount = source.U16();
  h.State = static_cast<int16_t>(source.U16());
  h.Waiting = source.U16();
  h.WriteWaiters = source.U16();
  h.EntrySlots = source.U16();
  h.ActiveClients = source.U16();
  return h;
}

void TQlbLockEntry::Encode(uint8_t* out) const {
  TvrMemory::PutInt64(out, 0, static_cast<int64_t>(OwnerId));
  const size_t length = std::min(UserName.size(), kMaxUserName);
  TvrMemory::PutByte(out, 8, static_cast<uint8_t>(length));
  std::memcpy(out + 9, UserName.data(), length);
  std::memset(out + 9 + length, 0, kMaxUserName - length);
  TvrMemory::PutByte(out, 49, Held);
  TvrMemory::PutByte(out, 50, Wanted);
  TvrMemory::PutUInt32(out, 51, Record);
}

TQlbLockEntry TQlbLockEntry::Decode(const uint8_t* in) {
  TMemorySource source(in, kStoredSize, kMsgInvalidLockFile);
  TQlbLockEntry e;
  e.OwnerId = static_cast<uint64_t>(source.I64());
  e.UserName = source.Counted(kMaxUserName);
  e.Held = source.U8();
  e.Wanted = source.U8();
  e.Record = source.U32();
  return e;
}

// ---------------------------------------------------------------------------
// Life cycle

TQlbLockFile::TQlbLockFile(TvrFileSystem& fileSystem) : fileSystem_(fileSystem) {}

TQlbLockFile::~TQlbLockFile() {
  try {
    Close();
  } catch (...) {
    // A destructor reports nothing; the streams are closed by Close anyway.
  }
}

bool TQlbLockFile::IsOpen() const {
  return lockStream_ != nullptr && !kept_;
}

std::string TQlbLockFile::LockFileNameFor(const std::string& baseName, bool relation) {
  return WithExtension(baseName, relation ? ".rnt" : ".net");
}

void TQlbLockFile::CheckStatus(TvrFileSystemStream& stream, int64_t result) {
  if (result < 0) RaiseEngineError(static_cast<int16_t>(-result), AnsiToWide(stream.Name()));
}

void TQlbLockFile::Open(const std::string& baseName, bool relation, bool readLevel) {
  assert(!IsOpen());
  const std::string lockName = LockFileNameFor(baseName, relation);
  if (kept_ && lockName != lockName_) ReleaseKept();
  const bool resume = kept_;
  kept_ = false;
  lockName_ = lockName;
  moveName_ = WithExtension(baseName, relation ? ".rmv" : ".mov");
  ownSlot_ = -1;
  ownLevel_ = 0;
  nesting_ = 0;
  try {
    if (!resume || !ResumeKeptLockStream()) OpenLockStream();  // holds the section from here
    RegisterSlot(readLevel);
    OpenMoveStream();
    Leave();
  } catch (...) {
    try {
      Close();  // unregisters when registered; never deletes a file others hold
    } catch (...) {
      CloseStreams(false);
    }
    throw;
  }
}

void TQlbLockFile::CreateIfMissing(const std::string& name) {
  if (auto* os = dynamic_cast<TvrOSFileSystem*>(&fileSystem_)) {
    // Never truncates: another process may have created it meanwhile.
    const int32_t handle = os->FileOpenOrCreate(name, kModeShared);
    if (handle < 0) RaiseEngineError(kMsgFileWriteError, AnsiToWide(name));
    os->FileClose(handle);
    return;
  }
  if (fileSystem_.FileExists(name)) return;
  const int32_t handle = fileSystem_.FileCreate(name);
  if (handle < 0) RaiseEngineError(kMsgFileWriteError, AnsiToWide(name));
  fileSystem_.FileClose(handle);
}

void TQlbLockFile::OpenLockStream() {
  const std::string disk = DiskName(fileSystem_, lockName_);
  int64_t size = -1;  // known once the name was found to lead to the file
  for (int round = 0;; ++round) {
    lockStream_ = std::make_unique<TvrFileSystemStream>(&fileSystem_);
    const TQlbResult result = OpenOrCreateShared(fileSystem_, *lockStream_, lockName_, [&] {
      TQlbResult opened = lockStream_->Open(lockName_, kModeShared);
      if (opened < 0) {
        CreateIfMissing(lockName_);
        opened = lockStream_->Open(lockName_, kModeShared);
      }
      return opened;
    });
    // A last client may have deleted the file between making and opening it.
    if (result < 0 && round + 1 < kReopenRounds) continue;
    CheckStatus(*lockStream_, result);
    identified_ = !disk.empty() && platform::FileIdentity(lockStream_->Handle(), device_, inode_);
    TakeSection();
    nesting_ = 1;
    if (disk.empty() || NameLeadsToLockFile(disk, size)) break;
    // The last client of this file deleted it before we got the section:
    // the name now belongs to a new file, or to none yet.
    CloseStreams(false);
    if (round + 1 >= kReopenRounds) RaiseEngineError(kMsgTableLocked, AnsiToWide(lockName_));
  }
  if (size < 0) {
    size = lockStream_->Size();
    CheckStatus(*lockStream_, size);
  }
  if (size == 0) {
    // A new file: RegisterSlot, next in this section, writes the header
    // with the first entry in one write. Left empty, it is new to the next
    // client too.
    header_ = TQlbLockHeader{};
  } else {
    ReadHeaderAndEntries(size);
  }
  ValidateHeader();
  knownSize_ = size;  // RegisterSlot's scan comes next, before any write
}

bool TQlbLockFile::NameLeadsToLockFile(const std::string& disk, int64_t& size) {
  // The identity taken at the open stands for the handle: one look at the
  // name tells whether it still leads to the file, and its size.
  if (identified_) return platform::NameRefersToFile(disk, device_, inode_, size);
  return platform::NameRefersToHandle(disk, lockStream_->Handle());
}

bool TQlbLockFile::ResumeKeptLockStream() {
  if (!lockStream_ || !lockStream_->IsOpen()) {
    CloseStreams(false);
    return false;
  }
  TakeSection();
  nesting_ = 1;
  const std::string disk = DiskName(fileSystem_, lockName_);
  int64_t size = -1;
  if (disk.empty() || !NameLeadsToLockFile(disk, size)) {
    CloseStreams(false);
    return false;
  }
  if (size < 0) {
    size = lockStream_->Size();
    CheckStatus(*lockStream_, size);
  }
  if (size == 0) {
    header_ = TQlbLockHeader{};
    WriteHeader();
  } else {
    ReadHeader();
  }
  ValidateHeader();
  return true;
}

void TQlbLockFile::ValidateHeader() {
  if (header_.Signature != TQlbLockHeader::kSignature ||
      header_.Version != TQlbLockHeader::kVersion) {
    RaiseDamageError(kMsgInvalidLockFile, AnsiToWide(lockName_));
  }
}

void TQlbLockFile::RegisterSlot(bool readLevel) {
  Scan();  // leaves the entries of every slot in slots_
  int32_t slot = 0;
  while (slot < header_.EntrySlots &&
         TvrMemory::GetInt64(slots_.data(), slots_.size(),
                             static_cast<size_t>(slot) * TQlbLockEntry::kSize) != 0) {
    ++slot;
  }
  if (slot == header_.EntrySlots) {
    if (header_.EntrySlots == UINT16_MAX) RaiseEngineError(kMsgNetworkError, AnsiToWide(lockName_));
    ++header_.EntrySlots;
  }
  ownEntry_ = TQlbLockEntry{};
  ownEntry_.OwnerId = OwnerId;
  ownEntry_.UserName = UserName.substr(0, TQlbLockEntry::kMaxUserName);
  // The read level as a reader's request would have it: not while a writer
  // holds the table, nor while one waits for it (a live waiter is counted
  // in the header, so the look at the waiting bytes is made only then).
  const bool read = readLevel && header_.State >= 0 && (briefRead || !(header_.Waiting > 0 && WriterWaits()));
  if (read) {
    ownEntry_.Held = 1;
    ++header_.State;
  }
  // The entry first, then the header that counts it; the first slot lies
  // right behind the header, and both go in one write.
  uint8_t image[TQlbLockHeader::kSize + TQlbLockEntry::kSize];
  uint8_t* entry = image + TQlbLockHeader::kSize;
  ownEntry_.Encode(entry);
  entry[TQlbLockEntry::kLivenessOffset] = TQlbLockEntry::kLive;
  ++header_.ActiveClients;
  if (slot == 0) {
    header_.Encode(image);
    CheckStatus(*lockStream_, lockStream_->WriteAt(sizeof image, image, 0, false));
  } else {
    CheckStatus(*lockStream_,
                lockStream_->WriteAt(TQlbLockEntry::kSize, entry, LockSlotOffset(slot), false));
    WriteHeader();
  }
  freshSlots_ = 0;
  ownSlot_ = slot;
  ownLevel_ = read ? 1 : 0;
  if (!lockStream_->LockRegion(true, LockSlotOffset(slot) + TQlbLockEntry::kLivenessOffset, 1)) {
    // Another handle holds the byte of a free slot: this entry could never
    // show that its owner is alive.
    RaiseEngineError(kMsgNetworkError, AnsiToWide(lockName_));
  }
  LastSeenCounter = header_.ChangeCounter;
  movePosition_ = 0;
}

void TQlbLockFile::OpenMoveStream() {
  // Inside the section, so that the move file always belongs to the lock
  // file this client registered in. A kept handle serves while the name
  // still leads to it: a client that died between deleting the two files
  // leaves the lock file, and the next one makes a new move file.
  if (moveStream_ && moveStream_->IsOpen()) {
    const std::string disk = DiskName(fileSystem_, moveName_);
    int64_t size = -1;
    const bool named = !disk.empty() && (moveIdentified_ ? platform::NameRefersToFile(disk, moveDevice_, moveInode_, size)
                                                          : platform::NameRefersToHandle(disk, moveStream_->Handle()));
    if (!named) {
      moveStream_->Close();
      moveStream_.reset();
      moveIdentified_ = false;
    } else if (size >= 0) {
      movePosition_ = static_cast<uint32_t>(size);  // the look at the name gave it
      return;
    }
  }
  if (!moveStream_ || !moveStream_->IsOpen()) {
    // Beside the database the file is made by the first move logged, not
    // here: making and deleting it cost most tables' opens and closes far
    // more than their moves ever do. Missing now, whatever it gets later
    // came after this registration, so reading starts at 0; and while this
    // client is registered nobody deletes it.
    if (!DiskName(fileSystem_, moveName_).empty()) {
      int64_t size = 0;
      movePosition_ = OpenExistingMoveStream(size) ? static_cast<uint32_t>(size) : 0;
      return;
    }
    moveStream_ = std::make_unique<TvrFileSystemStream>(&fileSystem_);
    TQlbResult result = moveStream_->Open(moveName_, kModeShared);
    if (result < 0) {
      CreateIfMissing(moveName_);
      result = moveStream_->Open(moveName_, kModeShared);
    }
    CheckStatus(*moveStream_, result);
  }
  const int64_t size = moveStream_->Size();
  CheckStatus(*moveStream_, size);
  movePosition_ = static_cast<uint32_t>(size);
}

bool TQlbLockFile::OpenExistingMoveStream(int64_t& size) {
  const int32_t handle = fileSystem_.FileOpen(moveName_, kModeShared);
  if (handle < 0) {
    const int32_t error = fileSystem_.GetLastError();
    if (error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound) return false;
  }
  AdoptMoveStream(handle, size);
  return true;
}

void TQlbLockFile::AdoptMoveStream(int32_t handle, int64_t& size) {
  moveStream_ = std::make_unique<TvrFileSystemStream>(&fileSystem_);
  CheckStatus(*moveStream_, moveStream_->Adopt(moveName_, kModeShared, handle));
  // One look at the new handle gives its identity and its size.
  moveIdentified_ = !DiskName(fileSystem_, moveName_).empty() &&
                    platform::FileIdentity(moveStream_->Handle(), moveDevice_, moveInode_, size);
  if (!moveIdentified_) {
    size = moveStream_->Size();
    CheckStatus(*moveStream_, size);
  }
}

void TQlbLockFile::Close() {
  if (!lockStream_) return;
  if (kept_) {
    ReleaseKept();
    return;
  }
  bool last = false;
  bool deleted = false;
  try {
    if (ownSlot_ >= 0) {
      TSectionGuard section(*this);
      FreeOwnSlot();
      Scan();
      last = header_.ActiveClients == 0;
      if (last) deleted = DeleteFilesInSection();
    }
  } catch (...) {
    CloseStreams(false);
    throw;
  }
  CloseStreams(last && !deleted);
}

bool TQlbLockFile::DeleteFilesInSection() {
  const std::string lockDisk = DiskName(fileSystem_, lockName_);
  if (lockDisk.empty()) return false;
  // Alone and still in the section: no other client holds the files, and
  // one that opened them meanwhile finds them nameless.
  const std::string moveDisk = DiskName(fileSystem_, moveName_);
  // A move file this client never needed may still have been made by another.
  bool moveMissing = false;
  if (!moveStream_ || !moveStream_->IsOpen()) {
    try {
      int64_t size = 0;
      moveMissing = !OpenExistingMoveStream(size);
    } catch (const EvrException&) {
      moveStream_.reset();
    }
  }
  if (moveMissing) {
    // Nothing to delete.
  } else if (moveStream_ && moveStream_->IsOpen() && moveIdentified_) {
    platform::DeleteEntryOfFile(moveDisk, moveDevice_, moveInode_);
  } else if (moveStream_ && moveStream_->IsOpen()) {
    platform::DeleteEntryOfHandle(moveDisk, moveStream_->Handle());
  } else {
    platform::DeleteFile(moveDisk);
  }
  if (identified_) {
    platform::DeleteEntryOfFile(lockDisk, device_, inode_);
  } else {
    platform::DeleteEntryOfHandle(lockDisk, lockStream_->Handle());
  }
  return true;
}

void TQlbLockFile::FreeOwnSlot() {
  lockStream_->UnlockRegion(true, LockSlotOffset(ownSlot_) + TQlbLockEntry::kLivenessOffset, 1);
  // A read level still held goes with the entry, in the same write.
  if (ownLevel_ == 1) ReleaseRead();
  ownLevel_ = 0;
  ownEntry_ = TQlbLockEntry{};
  if (header_.ActiveClients > 0) --header_.ActiveClients;
  WriteOwnEntryAndHeader(*lockStream_, ownSlot_, ownEntry_, header_);
  freshSlots_ = 0;
}

void TQlbLockFile::CloseKeepingFiles() {
  if (!IsOpen()) return;
  if (DiskName(fileSystem_, lockName_).empty()) {
    Close();
    return;
  }
  try {
    if (ownSlot_ >= 0) {
      TSectionGuard section(*this);
      FreeOwnSlot();
    }
  } catch (...) {
    CloseStreams(false);
    throw;
  }
  if (nesting_ > 0) DropSection();
  nesting_ = 0;
  ownSlot_ = -1;
  ownLevel_ = 0;
  kept_ = true;
  callback_ = nullptr;
  context_ = nullptr;
  waitHook_ = nullptr;
}

void TQlbLockFile::ReleaseKept() {
  kept_ = false;
  try {
    if (lockStream_->IsOpen()) {
      TakeSection();
      nesting_ = 1;
      const std::string disk = DiskName(fileSystem_, lockName_);
      int64_t size = -1;
      if (!disk.empty() && NameLeadsToLockFile(disk, size) &&
          (size >= 0 ? size : (size = lockStream_->Size())) >= TQlbLockHeader::kSize) {
        ReadHeaderAndEntries(size);
        ValidateHeader();
        knownSize_ = size;
        Scan();
        if (header_.ActiveClients == 0) DeleteFilesInSection();
      }
    }
  } catch (...) {
    CloseStreams(false);
    throw;
  }
  CloseStreams(false);
}

void TQlbLockFile::CloseStreams(bool deleteFiles) {
  if (nesting_ > 0 && lockStream_) DropSection();
  nesting_ = 0;
  if (moveStream_) {
    moveStream_->Close();
    if (deleteFiles) fileSystem_.DeleteFile(moveName_);
    moveStream_.reset();
  }
  if (lockStream_) {
    lockStream_->Close();
    if (deleteFiles) fileSystem_.DeleteFile(lockName_);
    lockStream_.reset();
  }
  ownSlot_ = -1;
  ownLevel_ = 0;
  identified_ = false;
  moveIdentified_ = false;
  kept_ = false;
}

// ---------------------------------------------------------------------------
// The section

void TQlbLockFile::TakeSection() {
  freshSlots_ = 0;
  const std::thread::id self = std::this_thread::get_id();
  if (identified_) {
    std::lock_guard<std::mutex> lock(HeldMutex());
    for (const THeldSection& held : HeldSections()) {
      // Waiting would never end: this thread would have to leave first.
      if (held.Device == device_ && held.Inode == inode_ && held.Thread == self &&
          held.Owner != this) {
        RaiseEngineError(kMsgTableLocked, AnsiToWide(lockName_));
      }
    }
  }
  // The section is held for moments only, by lock and unlock alike: its wait
  // keeps the whole limit, inside a wait scope too. The clock is read only
  // once the section is found taken: every lock and unlock comes here.
  uint32_t began = 0;
  const uint32_t budget = WaitLimitMs();
  for (int32_t waits = 0;; ++waits) {
    if (lockStream_->LockRegion(true, kSectionStart, kSectionLength)) break;
    if (waits == 0) began = platform::PreciseTickMs();
    if (!lockStream_->IsOpen() || waits >= LockFileAttempts.load(std::memory_order_relaxed) ||
        platform::TicksElapsed(platform::PreciseTickMs(), began, budget)) {
      RaiseEngineError(kMsgTableLocked, AnsiToWide(lockName_));
    }
    WaitForSection(waits);
  }
  if (identified_) {
    std::lock_guard<std::mutex> lock(HeldMutex());
    HeldSections().push_back({device_, inode_, self, this});
  }
}

bool TQlbLockFile::ReadHeaderAndSlots() {
  if (!identified_ || ownSlot_ < 0) return false;
  // The entries the file had at the last look: a record mark's check reads
  // them all next.
  const int32_t slots = std::min<int32_t>(std::max<int32_t>(ownSlot_ + 1, header_.EntrySlots), kReadAheadSlots);
  if (ownSlot_ >= slots) return false;
  const size_t bytes = static_cast<size_t>(LockSlotOffset(slots));
  if (image_.size() < bytes) image_.resize(bytes);
  const int64_t got = platform::FileRead(lockStream_->Handle(), image_.data(), static_cast<int64_t>(bytes), 0);
  // The own entry must be whole; the file may have been cut behind it.
  if (got < LockSlotOffset(ownSlot_) + TQlbLockEntry::kStoredSize) return false;
  header_ = TQlbLockHeader::Decode(image_.data());
  ownEntry_ = TQlbLockEntry::Decode(image_.data() + LockSlotOffset(ownSlot_));
  const auto whole = static_cast<int32_t>(
      std::min<int64_t>((got - TQlbLockHeader::kSize + 1) / TQlbLockEntry::kSize, slots));
  slots_.assign(image_.begin() + TQlbLockHeader::kSize,
                image_.begin() + TQlbLockHeader::kSize + static_cast<ptrdiff_t>(whole) * TQlbLockEntry::kSize);
  freshSlots_ = whole;
  return true;
}

void TQlbLockFile::ReadHeaderAndEntries(int64_t size) {
  // The scan that follows reads every entry: one read takes them with the
  // header when the file is the operating system's.
  const int64_t bytes = std::min<int64_t>(size, LockSlotOffset(kReadAheadSlots));
  if (!identified_ || bytes < TQlbLockHeader::kSize) {
    ReadHeader();
    return;
  }
  // One byte more: the last entry may lack only its liveness byte.
  if (image_.size() <= static_cast<size_t>(bytes)) image_.resize(static_cast<size_t>(bytes) + 1);
  const int64_t got = platform::FileRead(lockStream_->Handle(), image_.data(), bytes, 0);
  if (got < TQlbLockHeader::kSize) {
    ReadHeader();
    return;
  }
  header_ = TQlbLockHeader::Decode(image_.data());
  // Whole entries only; the last one's liveness byte is not needed.
  const auto whole = static_cast<int32_t>(
      std::min<int64_t>((got - TQlbLockHeader::kSize + 1) / TQlbLockEntry::kSize, kReadAheadSlots));
  slots_.assign(image_.begin() + TQlbLockHeader::kSize,
                image_.begin() + TQlbLockHeader::kSize + static_cast<ptrdiff_t>(whole) * TQlbLockEntry::kSize);
  freshSlots_ = whole;
}

void TQlbLockFile::DropSection() {
  knownSize_ = -1;
  freshSlots_ = 0;
  lockStream_->UnlockRegion(true, kSectionStart, kSectionLength);
  if (identified_) {
    std::lock_guard<std::mutex> lock(HeldMutex());
    std::erase_if(HeldSections(), [this](const THeldSection& held) { return held.Owner == this; });
  }
}

void TQlbLockFile::Enter() {
  assert(lockStream_);
  if (nesting_ == 0) {
    TakeSection();
    try {
      if (!ReadHeaderAndSlots()) {
        ReadHeader();
        if (ownSlot_ >= 0) ReadEntry(ownSlot_, ownEntry_);
      }
    } catch (...) {
      DropSection();
      throw;
    }
  }
  ++nesting_;
}

void TQlbLockFile::Leave() {
  assert(nesting_ > 0);
  if (nesting_ <= 0) return;
  if (--nesting_ == 0) DropSection();
}

void TQlbLockFile::WaitForSection(int32_t waits) {
  const auto stepUs = static_cast<uint32_t>(std::max(LockFileWaitStep.load(std::memory_order_relaxed), 1)) * 1000;
  if (waits >= 16 || (kFirstSectionPauseUs << waits) >= stepUs) {
    Wait(TQlbLockWait::kSection);
    return;
  }
  if (waitHook_) waitHook_(TQlbLockWait::kSection);
  platform::SleepUs(kFirstSectionPauseUs << waits);
}

void TQlbLockFile::Wait(TQlbLockWait reason) {
  if (waitHook_) waitHook_(reason);
  const int32_t step = LockFileWaitStep.load(std::memory_order_relaxed);
  platform::SleepMs(static_cast<uint32_t>(step) +
                    platform::RandomBelow(static_cast<uint32_t>(step / 4)));
}

// ---------------------------------------------------------------------------
// Reading and writing the file

void TQlbLockFile::ReadHeader() {
  uint8_t image[TQlbLockHeader::kSize];
  CheckStatus(*lockStream_, lockStream_->ReadAt(TQlbLockHeader::kSize, image, 0, false));
  header_ = TQlbLockHeader::Decode(image);
}

void TQlbLockFile::WriteHeader() {
  uint8_t image[TQlbLockHeader::kSize];
  header_.Encode(image);
  CheckStatus(*lockStream_, lockStream_->WriteAt(TQlbLockHeader::kSize, image, 0, false));
}

void TQlbLockFile::ReadEntry(int32_t slot, TQlbLockEntry& entry) {
  uint8_t image[TQlbLockEntry::kStoredSize];
  CheckStatus(*lockStream_,
              lockStream_->ReadAt(TQlbLockEntry::kStoredSize, image, LockSlotOffset(slot), false));
  entry = TQlbLockEntry::Decode(image);
}

void TQlbLockFile::WriteEntry(int32_t slot, const TQlbLockEntry& entry) {
  freshSlots_ = 0;
  uint8_t image[TQlbLockEntry::kStoredSize];
  entry.Encode(image);
  CheckStatus(*lockStream_,
              lockStream_->WriteAt(TQlbLockEntry::kStoredSize, image, LockSlotOffset(slot), false));
}

void TQlbLockFile::WriteRawEntry(int32_t slot) {
  CheckStatus(*lockStream_, lockStream_->WriteAt(TQlbLockEntry::kStoredSize, SlotBytes(slot),
                                                 LockSlotOffset(slot), false));
}

void TQlbLockFile::ReadSlots(int32_t count) {
  if (count <= freshSlots_) return;
  freshSlots_ = 0;
  slots_.resize(static_cast<size_t>(count) * TQlbLockEntry::kSize);
  if (count == 0) return;
  // Every entry's stored bytes; the last liveness byte is not needed.
  const auto bytes = static_cast<uint32_t>(count * TQlbLockEntry::kSize - 1);
  CheckStatus(*lockStream_, lockStream_->ReadAt(bytes, slots_.data(), LockSlotOffset(0), false));
}

bool TQlbLockFile::Scan() {
  assert(nesting_ > 0);
  const int64_t size = knownSize_ >= 0 ? std::exchange(knownSize_, -1) : lockStream_->Size();
  CheckStatus(*lockStream_, size);
  uint16_t slots = header_.EntrySlots;
  const int64_t whole =
      size < TQlbLockHeader::kSize ? 0 : (size - TQlbLockHeader::kSize) / TQlbLockEntry::kSize;
  const bool cut = whole < slots;
  if (cut) {
    // The file ends inside an entry: keep the whole ones.
    slots = static_cast<uint16_t>(whole);
    CheckStatus(*lockStream_, lockStream_->SetSize(LockSlotOffset(slots)));
  }
  ReadSlots(slots);

  int16_t state = 0;
  uint16_t waiting = 0, writeWaiters = 0, active = 0;
  bool freed = false;
  bool writerGone = false;
  for (int32_t i = 0; i < slots; ++i) {
    uint8_t* entry = SlotBytes(i);
    if (TvrMemory::GetInt64(entry, TQlbLockEntry::kStoredSize, 0) == 0) continue;
    const int64_t liveness = LockSlotOffset(i) + TQlbLockEntry::kLivenessOffset;
    if (i != ownSlot_ && lockStream_->LockRegion(true, liveness, 1)) {
      // Nobody holds the owner's byte: the owner is gone.
      lockStream_->UnlockRegion(true, liveness, 1);
      writerGone = writerGone || TvrMemory::GetByte(entry, TQlbLockEntry::kStoredSize, 49) == 2;
      std::memset(entry, 0, TQlbLockEntry::kStoredSize);
      WriteRawEntry(i);
      freed = true;
      continue;
    }
    ++active;
    const uint8_t held = TvrMemory::GetByte(entry, TQlbLockEntry::kStoredSize, 49);
    const uint8_t wanted = TvrMemory::GetByte(entry, TQlbLockEntry::kStoredSize, 50);
    if (wanted != 0) ++waiting;
    if (held == 1) {
      if (state < 0) RaiseEngineError(kMsgNetworkError, kMixedLevels);
      ++state;
      if (wanted == 2) ++writeWaiters;
    } else if (held == 2) {
      if (state != 0) RaiseEngineError(kMsgNetworkError, kMixedLevels);
      state = -1;
    }
  }
  // A writer that died at the write level never lowered it, so never
  // counted its changes: what it wrote before it died (committed writes it
  // kept the level across, or a half one its log undoes) is announced here,
  // or every other client would go on trusting what it has cached.
  if (writerGone) ++header_.ChangeCounter;
  if (cut || writerGone || state != header_.State || waiting != header_.Waiting ||
      writeWaiters != header_.WriteWaiters || active != header_.ActiveClients) {
    header_.EntrySlots = slots;
    header_.State = state;
    header_.Waiting = waiting;
    header_.WriteWaiters = writeWaiters;
    header_.ActiveClients = active;
    WriteHeader();
  }
  if (freed && callback_ != nullptr) callback_(context_);
  return freed;
}

// ---------------------------------------------------------------------------
// Levels

bool TQlbLockFile::TryRead() {
  if (header_.State < 0) return false;
  ownEntry_.Held = 1;
  ++header_.State;
  return true;
}

bool TQlbLockFile::TryWrite() {
  if (header_.State != 0) return false;
  ownEntry_.Held = 2;
  header_.State = -1;
  return true;
}

bool TQlbLockFile::TryUpgrade() {
  if (header_.State != 1) return false;  // this client is the only reader
  ownEntry_.Held = 2;
  header_.State = -1;
  return true;
}

void TQlbLockFile::ReleaseRead() {
  ownEntry_.Held = 0;
  if (header_.State > 0) --header_.State;
}

void TQlbLockFile::ReleaseWrite() {
  ownEntry_.Held = 0;
  header_.State = 0;
  ++header_.ChangeCounter;
  LastSeenCounter = header_.ChangeCounter;
}

bool TQlbLockFile::Attempt(uint8_t wanted) {
  if (wanted == 1) return TryRead();
  if (wanted != 2) return false;
  if (ownLevel_ == 0) return TryWrite();
  if (ownLevel_ == 1) return TryUpgrade();
  return false;
}

void TQlbLockFile::ChangeLevel(uint8_t current, uint8_t newLevel) {
  if (current == 1) {
    ReleaseRead();
  } else if (current == 2) {
    ReleaseWrite();
  }
  ownLevel_ = 0;
  const bool granted = newLevel != 1 || TryRead();
  WriteOwnEntryAndHeader(*lockStream_, ownSlot_, ownEntry_, header_);
  freshSlots_ = 0;
  if (granted) ownLevel_ = newLevel;
}

bool TQlbLockFile::RaiseLevel(uint8_t current, uint8_t wanted, bool noWait) {
  noWait = noWait || noLockWait;
  TSectionGuard section(*this);
  // A reader that may wait lets a waiting writer go first: readers taking
  // turns would otherwise keep the table from ever being free.
  const bool yields = wanted == 1 && current == 0 && !noWait && !briefRead;
  const auto attempt = [&] { return !(yields && WriterWaits()) && Attempt(wanted); };
  bool granted = attempt();
  if (granted) {
    WriteOwnEntryAndHeader(*lockStream_, ownSlot_, ownEntry_, header_);
    freshSlots_ = 0;
  } else if (!noWait) {
    ownEntry_.Wanted = wanted;
    WriteOwnEntry();
    const bool upgrade = current == 1 && wanted == 2;
    ++header_.Waiting;
    if (upgrade) ++header_.WriteWaiters;
    WriteHeader();
    // Only a lock file of the operating system's carries the marks.
    const uint64_t markByte = kWriterWaitStart + static_cast<uint64_t>(std::max<int32_t>(ownSlot_, 0));
    const bool marked =
        wanted == 2 && ownSlot_ >= 0 && identified_ && platform::LockRange(lockStream_->Handle(), markByte, 1);
    // Withdraws the request on the fresh image, granted or not.
    const auto withdraw = [this, upgrade, marked, markByte] {
      if (marked) platform::UnlockRange(lockStream_->Handle(), markByte, 1);
      ownEntry_.Wanted = 0;
      WriteOwnEntry();
      if (header_.Waiting > 0) --header_.Waiting;
      if (upgrade && header_.WriteWaiters > 0) --header_.WriteWaiters;
      WriteHeader();
    };
    try {
      const int32_t attempts = LockFileAttempts.load(std::memory_order_relaxed);
      const uint32_t began = platform::PreciseTickMs();
      const uint32_t budget = WaitBudgetMs();
      const uint32_t scanEvery =
          static_cast<uint32_t>(std::max(LockFileWaitStep.load(std::memory_order_relaxed), 1)) * kScanEveryWaits;
      uint32_t scanned = began;
      // Only whole steps count: a wait cut short by a level that looked
      // free but went to another waiter first is no step of the budget.
      for (int32_t waits = 0;
           !granted && waits < attempts && !platform::TicksElapsed(platform::PreciseTickMs(), began, budget);) {
        section.Leave();
        if (!WaitForLevel(wanted, yields)) ++waits;
        section.Enter();  // re-reads the header and the own entry
        granted = attempt();
        // A holder that died keeps its level until somebody scans: now and
        // then a waiter does, not only once its wait is over.
        const uint32_t now = platform::PreciseTickMs();
        if (!granted && platform::TicksElapsed(now, scanned, scanEvery)) {
          scanned = now;
          if (Scan()) granted = attempt();
        }
      }
      if (!granted && Scan()) granted = attempt();
    } catch (...) {
      // A request left standing would count as waiting for good.
      if (nesting_ > 0) {
        try {
          withdraw();
        } catch (...) {
        }
      }
      throw;
    }
    withdraw();
  }
  if (granted) ownLevel_ = wanted;
  return granted;
}

bool TQlbLockFile::WaitForLevel(uint8_t wanted, bool yields) {
  if (!identified_) {
    Wait(TQlbLockWait::kLevel);
    return false;
  }
  if (waitHook_) waitHook_(TQlbLockWait::kLevel);
  const int32_t step = LockFileWaitStep.load(std::memory_order_relaxed);
  const uint32_t stepUs =
      (static_cast<uint32_t>(step) + platform::RandomBelow(static_cast<uint32_t>(step / 4))) * 1000;
  for (uint32_t waited = 0; waited < stepUs; waited += kLevelPollUs) {
    platform::SleepUs(std::min(kLevelPollUs, stepUs - waited));
    const int16_t state = PeekState();
    if (wanted == 1 && state >= 0 && !(yields && WriterWaits())) return true;
    if (wanted == 2 && (state == 0 || (state == 1 && ownLevel_ == 1))) return true;
  }
  return false;
}

int16_t TQlbLockFile::PeekState() const {
  // Read without the section, only to decide when to ask again: a header
  // caught in the middle of its write at worst costs one attempt.
  uint8_t image[TQlbLockHeader::kSize];
  if (!identified_ || platform::FileRead(lockStream_->Handle(), image, TQlbLockHeader::kSize, 0) !=
                          TQlbLockHeader::kSize) {
    return 0;
  }
  return TQlbLockHeader::Decode(image).State;
}

void TQlbLockFile::AwaitTaker() {
  if (!identified_ || !lockStream_ || !lockStream_->IsOpen()) return;
  if (waitHook_) waitHook_(TQlbLockWait::kTaker);
  const auto stepUs = static_cast<uint32_t>(std::max(LockFileWaitStep.load(std::memory_order_relaxed), 0)) * 1000;
  for (uint32_t waited = 0; waited < stepUs; waited += kLevelPollUs) {
    platform::SleepUs(std::min(kLevelPollUs, stepUs - waited));
    uint8_t image[TQlbLockHeader::kSize];
    if (platform::FileRead(lockStream_->Handle(), image, TQlbLockHeader::kSize, 0) != TQlbLockHeader::kSize) return;
    const TQlbLockHeader header = TQlbLockHeader::Decode(image);
    if (header.State != 0 || header.Waiting + header.WriteWaiters == 0) return;
  }
}

bool TQlbLockFile::AnyoneWaits() const {
  if (!identified_ || !lockStream_ || !lockStream_->IsOpen()) return false;
  // Read without the section, only to decide whether to offer the level: a
  // header caught in the middle of its write costs at most one offer.
  uint8_t image[TQlbLockHeader::kSize];
  if (platform::FileRead(lockStream_->Handle(), image, TQlbLockHeader::kSize, 0) == TQlbLockHeader::kSize) {
    const TQlbLockHeader header = TQlbLockHeader::Decode(image);
    if (header.Waiting + header.WriteWaiters > 0) return true;
  }
  return WriterWaits();
}

bool TQlbLockFile::WriterWaits() const {
  if (!identified_ || !lockStream_ || !lockStream_->IsOpen()) return false;
  return platform::RangeLockedByOthers(lockStream_->Handle(), kWriterWaitStart, kWriterWaitBytes) > 0;
}

void TQlbLockFile::LowerLevel(uint8_t current, uint8_t newLevel) {
  TSectionGuard section(*this);
  ChangeLevel(current, newLevel);
}

bool TQlbLockFile::LowerLevelIfWaited(uint8_t current, uint8_t newLevel) {
  TSectionGuard section(*this);
  if (header_.Waiting + header_.WriteWaiters < 1) return false;
  ChangeLevel(current, newLevel);
  return true;
}

bool TQlbLockFile::EnterExclusive() {
  TSectionGuard section(*this);
  bool alone = false;
  try {
    Scan();
    alone = header_.ActiveClients == 1;
  } catch (const EQlbEngine&) {
    alone = false;  // a file in disorder never counts as alone
  }
  if (alone) section.Keep();
  return alone;
}

void TQlbLockFile::LeaveExclusive() {
  Leave();
}

// ---------------------------------------------------------------------------
// Record marks, counters and status

bool TQlbLockFile::AttemptRecordMark(uint32_t record) {
  if (MarkedByOthers(record)) return false;
  ownEntry_.Record = record;
  WriteOwnEntry();
  return true;
}

bool TQlbLockFile::LockRecord(uint32_t record) {
  TSectionGuard section(*this);
  bool marked = AttemptRecordMark(record);
  if (!marked) {
    section.Leave();
    Wait(TQlbLockWait::kRecord);
    section.Enter();
    marked = AttemptRecordMark(record);
    if (!marked && Scan()) marked = AttemptRecordMark(record);
  }
  return marked;
}

bool TQlbLockFile::MarkedByOthers(uint32_t record) {
  ReadSlots(header_.EntrySlots);
  for (int32_t i = 0; i < header_.EntrySlots; ++i) {
    if (i == ownSlot_) continue;
    if (TvrMemory::GetUInt32(SlotBytes(i), TQlbLockEntry::kStoredSize, 51) == record) return true;
  }
  return false;
}

bool TQlbLockFile::RecordFree(uint32_t record) {
  TSectionGuard section(*this);
  bool free = !MarkedByOthers(record);
  if (!free) {
    section.Leave();
    Wait(TQlbLockWait::kRecord);
    section.Enter();
    free = !MarkedByOthers(record);
    if (!free && Scan()) free = !MarkedByOthers(record);
  }
  return free;
}

void TQlbLockFile::UnlockRecord() {
  TSectionGuard section(*this);
  ownEntry_.Record = 0;
  WriteOwnEntry();
}

void TQlbLockFile::RenumberRecord(uint32_t oldNumber, uint32_t newNumber) {
  TSectionGuard section(*this);
  ReadSlots(header_.EntrySlots);
  for (int32_t i = 0; i < header_.EntrySlots; ++i) {
    uint8_t* entry = SlotBytes(i);
    if (TvrMemory::GetUInt32(entry, TQlbLockEntry::kStoredSize, 51) != oldNumber) continue;
    if (i == ownSlot_) {
      ownEntry_.Record = newNumber;
      WriteOwnEntry();
    } else {
      TvrMemory::PutUInt32(entry, 51, newNumber);
      WriteRawEntry(i);
    }
  }
}

bool TQlbLockFile::HasChanged() {
  TSectionGuard section(*this);
  return static_cast<int64_t>(LastSeenCounter) < static_cast<int64_t>(header_.ChangeCounter);
}

void TQlbLockFile::SetIndexCount(uint16_t count) {
  TSectionGuard section(*this);
  header_.IndexCount = count;
  WriteHeader();
}

void TQlbLockFile::GetStatus(TQlbLockStatus& status) {
  TSectionGuard section(*this);
  status.EntrySlots = header_.EntrySlots;
  status.ActiveClients = header_.ActiveClients;
  status.State = header_.State;
  status.Waiting = header_.Waiting;
  status.WriteWaiters = header_.WriteWaiters;
  status.ChangeCounter = static_cast<uint32_t>(header_.ChangeCounter);
  const int32_t count = std::min<int32_t>(header_.EntrySlots, TQlbLockStatus::kMaxEntries);
  ReadSlots(count);
  status.Entries.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const TQlbLockEntry entry = TQlbLockEntry::Decode(SlotBytes(i));
    TQlbLockStatusEntry& element = status.Entries[static_cast<size_t>(i)];
    element.UserName = entry.UserName;
    element.OwnerId = static_cast<uint32_t>(entry.OwnerId);
    element.InUse = entry.OwnerId != 0;
    element.Level = entry.Held == 2 ? -1 : entry.Held == 1 ? 1 : 0;
    element.Record = entry.Record;
  }
}

// ---------------------------------------------------------------------------
// The move file

void TQlbLockFile::LogMove(uint32_t first, uint32_t last) {
  if (!moveStream_ || !moveStream_->IsOpen()) {
    // The first move of the table's clients makes the file; a registered
    // client keeps everyone else from deleting it.
    int32_t handle = -1;
    if (auto* os = dynamic_cast<TvrOSFileSystem*>(&fileSystem_)) {
      handle = os->FileOpenOrCreate(moveName_, kModeShared);
    } else {
      CreateIfMissing(moveName_);
      handle = fileSystem_.FileOpen(moveName_, kModeShared);
    }
    int64_t size = 0;
    AdoptMoveStream(handle, size);
  }
  uint8_t range[kMoveRecordSize];
  TvrMemory::PutUInt32(range, 0, first);
  TvrMemory::PutUInt32(range, 4, last);
  const int64_t size = moveStream_->Size();
  CheckStatus(*moveStream_, size);
  CheckStatus(*moveStream_, moveStream_->WriteAt(kMoveRecordSize, range, size, false));
  movePosition_ = static_cast<uint32_t>(size + kMoveRecordSize);
}

bool TQlbLockFile::ReadMove(uint32_t& first, uint32_t& last) {
  if (!moveStream_ || !moveStream_->IsOpen()) {
    // Missing at the registration: whatever it holds now is news.
    int64_t size = 0;
    if (!lockStream_ || !OpenExistingMoveStream(size)) return false;
  }
  const int64_t size = moveStream_->Size();
  CheckStatus(*moveStream_, size);
  // Only a whole pair: a writer may be between its two halves.
  if (static_cast<int64_t>(movePosition_) + kMoveRecordSize > size) return false;
  uint8_t range[kMoveRecordSize];
  CheckStatus(*moveStream_, moveStream_->ReadAt(kMoveRecordSize, range, movePosition_, false));
  first = TvrMemory::GetUInt32(range, sizeof range, 0);
  last = TvrMemory::GetUInt32(range, sizeof range, 4);
  movePosition_ += kMoveRecordSize;
  return true;
}

// ---------------------------------------------------------------------------
// Kept files of a session

TQlbKeptLockFiles::~TQlbKeptLockFiles() { Release(); }

void TQlbKeptLockFiles::Keep(std::unique_ptr<TQlbLockFile> file) {
  if (!file) return;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const bool known = std::any_of(files_.begin(), files_.end(), [&](const auto& kept) {
      return &kept->FileSystem() == &file->FileSystem() && kept->LockFileName() == file->LockFileName();
    });
    if (!known) {
      files_.push_back(std::move(file));
      return;
    }
  }
  // The kept one deletes the files when it is let go; this one only closes.
  file->CloseStreams(false);
}

std::unique_ptr<TQlbLockFile> TQlbKeptLockFiles::Take(const TvrFileSystem& fileSystem,
                                                      const std::string& baseName, bool relation) {
  const std::string name = TQlbLockFile::LockFileNameFor(baseName, relation);
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (&(*it)->FileSystem() != &fileSystem || (*it)->LockFileName() != name) continue;
    std::unique_ptr<TQlbLockFile> file = std::move(*it);
    files_.erase(it);
    return file;
  }
  return nullptr;
}

void TQlbKeptLockFiles::Release() {
  std::vector<std::unique_ptr<TQlbLockFile>> files;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    files.swap(files_);
  }
  for (std::unique_ptr<TQlbLockFile>& file : files) {
    try {
      file->Close();
    } catch (...) {
      // The handles are closed; files left behind are taken up by the next client.
    }
  }
}

size_t TQlbKeptLockFiles::Count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return files_.size();
}

}  // namespace qlb
