/*
 * Gives access to files in three ways, as a stream over a TvrFileSystem, as files held whole in
 * memory and as one process-wide memory text, and builds lists of text lines. The stream remembers
 * its name and mode, so after a failed read or write has dropped the handle the next call opens
 * the file again. Memory files go straight to the platform and leave their result in a per-thread
 * status, to be read right after the call. The memory text is shared under one mutex. A line list
 * records how its lines ended, and joining the list uses that record to put the separators back.
 */
#include "foundation/QlbStream.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbVariant.h"
#include "foundation/vrClasses.h"
#include "foundation/vrMemory.h"
#include "platform/PlatformFile.h"

namespace qlb {
namespace {

constexpr char16_t kCr = 13;
constexpr char16_t kLf = 10;

// Platform last error, or the fallback when an operation failed without one.
int32_t LastErrorOr(int32_t fallback) {
  const int32_t code = platform::LastError();
  return code != 0 ? code : fallback;
}

// Creates (or overwrites) the operating-system file and writes the bytes.
int32_t WriteWholeFile(const std::string& name, const void* data, size_t size) {
  if (name.size() > kMaxStreamNameLength) return platform::kErrorFilenameTooLong;
  // Cleared first, so that LastErrorOr below cannot report a code left by an earlier call.
  platform::SetLastError(0);
  const platform::FileHandle handle = platform::FileCreate(name);
  if (handle < 0) return LastErrorOr(platform::kErrorGeneric);
  int32_t result = 0;
  if (size > 0) {
    const int64_t written = platform::FileWrite(handle, data, static_cast<int64_t>(size), 0);
    // A short write that left no error code is taken as a full disk. The handle is closed on this
    // path too.
    if (written != static_cast<int64_t>(size)) result = LastErrorOr(platform::kErrorDiskFull);
  }
  platform::FileClose(handle);
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// TvrFileSystemStream

TvrFileSystemStream::TvrFileSystemStream(TvrFileSystem* fileSystem, TQlbLockWaits waits)
    : fileSystem_(fileSystem), waits_(std::move(waits)) {
  assert(fileSystem_ != nullptr);
}

TvrFileSystemStream::~TvrFileSystemStream() {
  try {
    CloseHandle();
  } catch (...) {
    // A destructor has nobody to tell; the handle is gone either way.
  }
}

void TvrFileSystemStream::CloseHandle() {
  if (handle_ < 0) return;
  const int32_t handle = handle_;
  // The stream counts as closed before FileClose runs: should that throw, the destructor finds no
  // handle and does not close the same one twice.
  handle_ = -1;
  fileSystem_->FileClose(handle);
}

// Brings back a handle that an earlier failure or Close gave up, using the name and mode kept from
// the last Open, Adopt or Create. With no name, or when the file cannot be opened, only status_
// changes, to kStatusOpen; ReadAt, WriteAt and SetSize then return it negated.
void TvrFileSystemStream::Reopen() {
  if (handle_ != -1) return;
  const int32_t handle = name_.empty() ? -1 : fileSystem_->FileOpen(name_, mode_);
  if (handle < 0) {
    status_ = kStatusOpen;
  } else {
    handle_ = handle;
  }
}

// Only the low four bits of the mode are compared; the rest has no say. Lock and Unlock both ask
// here, so that the release names the same kind of lock as the taking.
bool TvrFileSystemStream::LockIsExclusive() const {
  return (mode_ & 0x0F) != platform::kOpenRead;
}

// The name and mode are kept even when the opening fails, so a later call can try again through
// Reopen. An overlong name is cleared instead, which leaves Reopen nothing to open.
int16_t TvrFileSystemStream::Open(const std::string& name, uint32_t mode) {
  CloseHandle();
  mode_ = mode;
  if (name.size() > kMaxStreamNameLength) {
    name_.clear();
    return Fail(kStatusOpen);
  }
  name_ = name;
  const int32_t handle = fileSystem_->FileOpen(name_, mode_);
  if (handle < 0) return Fail(kStatusOpen);
  handle_ = handle;
  status_ = kStatusOk;
  return 0;
}

// Takes over a handle opened elsewhere: from here on the stream closes it, also when the name is
// refused. The name and mode must describe that handle, because Reopen opens the file by them and
// Lock derives the kind of lock from the mode.
int16_t TvrFileSystemStream::Adopt(const std::string& name, uint32_t mode, int32_t handle) {
  CloseHandle();
  mode_ = mode;
  if (name.size() > kMaxStreamNameLength) {
    if (handle >= 0) fileSystem_->FileClose(handle);
    name_.clear();
    return Fail(kStatusOpen);
  }
  name_ = name;
  if (handle < 0) return Fail(kStatusOpen);
  handle_ = handle;
  status_ = kStatusOk;
  return 0;
}

// A failed creation answers kStatusWrite and a failed opening of the created file kStatusOpen, so
// the status tells which step went wrong. In the second case the created file is left in place.
int16_t TvrFileSystemStream::Create(const std::string& name, uint32_t mode) {
  CloseHandle();
  mode_ = mode;
  if (name.size() > kMaxStreamNameLength) {
    name_.clear();
    return Fail(kStatusWrite);
  }
  name_ = name;
  const int32_t created = fileSystem_->FileCreate(name_);
  if (created < 0) return Fail(kStatusWrite);
  // The creating handle is not shared: a stream that shares nothing keeps
  // it, so that no other opener can take the new file before it.
  if (mode_ == (platform::kOpenReadWrite | platform::kShareExclusive)) {
    handle_ = created;
    status_ = kStatusOk;
    return 0;
  }
  // Otherwise the stream's own mode decides sharing.
  fileSystem_->FileClose(created);
  const int32_t handle = fileSystem_->FileOpen(name_, mode_);
  if (handle < 0) return Fail(kStatusOpen);
  handle_ = handle;
  status_ = kStatusOk;
  return 0;
}

// The name and mode survive, so a read or write after Close opens the file again. Closing a closed
// stream leaves its status as it was.
int16_t TvrFileSystemStream::Close() {
  if (IsOpen()) {
    CloseHandle();
    status_ = kStatusOk;
  }
  return 0;
}

int16_t TvrFileSystemStream::ReadAt(uint32_t count, void* buffer, int64_t offset, bool decrypt) {
  Reopen();
  if (!IsOpen()) return static_cast<int16_t>(-status_);
  // A stale lock violation from an earlier call must not mark a short read.
  fileSystem_->SetLastError(0);
  const int64_t got = fileSystem_->FileRead(handle_, buffer, count, offset);
  if (got == static_cast<int64_t>(count)) {
    if (decrypt && encryption_ != nullptr && count > 0) encryption_->Decrypt(buffer, count);
    status_ = kStatusOk;
    return 0;
  }
  // A lock violation leaves the handle open, so the caller can simply try again. Any other short
  // count, the end of the file included, gives the handle up, and the next call gets a new one
  // through Reopen.
  if (fileSystem_->GetLastError() == platform::kErrorLockViolation) return Fail(kStatusLockTimeout);
  CloseHandle();
  return Fail(kStatusRead);
}

int16_t TvrFileSystemStream::WriteAt(uint32_t count, const void* buffer, int64_t offset,
                                     bool encrypt) {
  Reopen();
  if (!IsOpen()) return static_cast<int16_t>(-status_);
  const void* source = buffer;
  if (encrypt && encryption_ != nullptr && count > 0) {
    // The whole buffer is one cipher unit (a read of the same bytes deciphers
    // it as one), so it is enciphered in a copy of its full size.
    if (cipherBufferSize_ < count) {
      // The copy keeps the caller's buffer in plain form. It is replaced only by a larger one, so
      // a run of writes of similar size allocates once.
      cipherBuffer_ = std::make_unique_for_overwrite<unsigned char[]>(count);
      cipherBufferSize_ = count;
    }
    std::memcpy(cipherBuffer_.get(), buffer, count);
    encryption_->Encrypt(cipherBuffer_.get(), count);
    source = cipherBuffer_.get();
  }
  fileSystem_->SetLastError(0);
  const int64_t put = fileSystem_->FileWrite(handle_, source, count, offset);
  if (put == static_cast<int64_t>(count)) {
    status_ = kStatusOk;
    return 0;
  }
  if (fileSystem_->GetLastError() == platform::kErrorLockViolation) return Fail(kStatusLockTimeout);
  CloseHandle();
  return Fail(kStatusWrite);
}

int16_t TvrFileSystemStream::Write(uint32_t count, const void* buffer, int64_t offset) {
  return WriteAt(count, buffer, offset, false);
}

// An answer of 0 or above is the size. A stream that cannot be opened gives its status negated,
// and a negative answer of the file system is passed on with status_ left alone.
int64_t TvrFileSystemStream::Size() {
  Reopen();
  if (!IsOpen()) return -static_cast<int64_t>(status_);
  const int64_t size = fileSystem_->FileSize(handle_);
  if (size >= 0) status_ = kStatusOk;
  return size;
}

int16_t TvrFileSystemStream::SetSize(int64_t size) {
  Reopen();
  if (!IsOpen()) return static_cast<int16_t>(-status_);
  // The operating-system file system raises where others answer false; the
  // stream's callers see a status either way.
  try {
    if (!fileSystem_->SetFileSize(handle_, size)) return Fail(kStatusWrite);
  } catch (const EInOutError&) {
    return Fail(kStatusWrite);
  }
  status_ = kStatusOk;
  return 0;
}

int16_t TvrFileSystemStream::Delete() {
  if (name_.empty() || !fileSystem_->DeleteFile(name_)) return Fail(kStatusWrite);
  status_ = kStatusOk;
  return 0;
}

// Sleep may return early, so the rest is slept until the tick count shows the full time: with ms
// at 50 and a return after 30, the second round sleeps 20. The unsigned subtraction stays right
// when the tick count wraps past its 32 bits.
void TvrFileSystemStream::Wait(uint32_t ms) {
  const uint32_t start = waits_.TickCount();
  uint32_t now = start;
  do {
    waits_.Sleep(ms - (now - start));
    now = waits_.TickCount();
  } while (!platform::TicksElapsed(now, start, ms));
}

// Nested calls are counted, and only the first touches the file system, locking the range from 0
// up to 1. Success is 1 at every depth. The count goes up before the first attempt, so each way
// out without the lock, an exception included, must take it back; otherwise later calls would
// believe the lock was held.
int16_t TvrFileSystemStream::Lock() {
  status_ = kStatusOk;
  Reopen();
  if (lockCount_++ > 0) return 1;
  const bool exclusive = LockIsExclusive();
  try {
    for (int32_t attempt = 1;; ++attempt) {
      fileSystem_->SetLastError(0);
      if (fileSystem_->LockRange(handle_, exclusive, 0, 1)) return 1;
      // An invalid handle can never be locked: the file system's refusal.
      if (fileSystem_->GetLastError() == platform::kErrorInvalidHandle) {
        --lockCount_;
        return Fail(kStatusLock);
      }
      if (attempt >= kLockAttempts) {
        --lockCount_;
        return Fail(kStatusLockTimeout);
      }
      // The random part spreads the retries of several waiters, which could otherwise keep meeting
      // at the same moment.
      Wait(kLockWaitMs + waits_.Random(kLockWaitJitterMs));
    }
  } catch (...) {
    --lockCount_;
    throw;
  }
}

// Only the call that brings the count to 0 releases the range. A call without a matching Lock is
// ignored, so the count cannot go negative.
void TvrFileSystemStream::Unlock() {
  if (lockCount_ <= 0) return;
  if (--lockCount_ == 0) fileSystem_->UnlockRange(handle_, LockIsExclusive(), 0, 1);
}

// LockRange takes an end, not a length: start 100 and length 20 become 100 and 120. The test
// subtracts instead of adding, so that it cannot overflow itself, and a range ending past the
// largest int64_t is refused. UnlockRegion must be given the same values and does the same sum.
bool TvrFileSystemStream::LockRegion(bool exclusive, int64_t start, int64_t length) {
  if (length < 0 || start > std::numeric_limits<int64_t>::max() - length) return false;
  return fileSystem_->LockRange(handle_, exclusive, start, start + length);
}

bool TvrFileSystemStream::UnlockRegion(bool exclusive, int64_t start, int64_t length) {
  if (length < 0 || start > std::numeric_limits<int64_t>::max() - length) return false;
  return fileSystem_->UnlockRange(handle_, exclusive, start, start + length);
}

// ---------------------------------------------------------------------------
// Memory files

namespace {

// Per thread, as the platform's I/O result is.
thread_local int32_t tMemFileStatus = kMemFileOk;

void ResetMemFile(TQlbMemFile& file) {
  file.Buffer.reset();
  file.Position = 0;
  file.Size = 0;
  file.Open = 0;
  file.FileName.clear();
}

// A closed file has 0 bytes left, so the read and write routines refuse it for counts above 0
// without a test of their own.
int32_t Remaining(const TQlbMemFile& file) { return file.Open ? file.Size - file.Position : 0; }

}  // namespace

// Asking does not clear the status. MemFileReadLine and MemFileEof do not set it, so after them it
// still tells of an earlier call.
int32_t MemFileIOStatus() { return tMemFileStatus; }

// The file is reset first and filled only after a complete read, so a failure at any step leaves
// it closed and empty. An empty file on disk loads as an open one of size 0. FileName stays empty
// here, and CloseMemFile writes back only under a name put there after loading.
void LoadMemFile(TQlbMemFile& file, const std::string& name) {
  ResetMemFile(file);
  if (name.size() > kMaxStreamNameLength) {
    tMemFileStatus = platform::kErrorFilenameTooLong;
    return;
  }
  platform::SetLastError(0);
  const platform::FileHandle handle =
      platform::FileOpen(name, platform::kOpenRead | platform::kShareDenyNone);
  if (handle < 0) {
    tMemFileStatus = LastErrorOr(platform::kErrorFileNotFound);
    return;
  }
  int32_t status = kMemFileOk;
  const int64_t size = platform::FileSize(handle);
  if (size < 0) {
    status = LastErrorOr(platform::kErrorGeneric);
  } else if (size > kMaxMemFileSize) {
    status = kMemFileTooLarge;
  } else {
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size));
    const int64_t got = size > 0 ? platform::FileRead(handle, buffer.get(), size, 0) : 0;
    if (got != size) {
      status = LastErrorOr(platform::kErrorHandleEof);
    } else {
      file.Buffer = std::move(buffer);
      file.Size = static_cast<int32_t>(size);
      file.Open = 1;
    }
  }
  platform::FileClose(handle);
  tMemFileStatus = status;
}

void MemFileRead(TQlbMemFile& file, void* destination, int32_t count) {
  if (count < 0 || Remaining(file) < count) {
    tMemFileStatus = kMemFileBeyondEnd;
    return;
  }
  if (count > 0) std::memcpy(destination, file.Current(), static_cast<size_t>(count));
  file.Position += count;
  tMemFileStatus = kMemFileOk;
}

// Overwrites bytes in place and never grows the buffer. A write that would pass the end is refused
// whole: no byte is copied and the position stays.
void MemFileWrite(TQlbMemFile& file, const void* source, int32_t count) {
  if (count < 0 || Remaining(file) < count) {
    tMemFileStatus = kMemFileBeyondEnd;
    return;
  }
  if (count > 0) std::memcpy(file.Current(), source, static_cast<size_t>(count));
  file.Position += count;
  tMemFileStatus = kMemFileOk;
}

void MemFileReadString(TQlbMemFile& file, std::string& text) {
  const int32_t remaining = Remaining(file);
  if (remaining < 4) {
    tMemFileStatus = kMemFileBeyondEnd;
    return;
  }
  const uint32_t length = TvrMemory::GetUInt32(file.Current(), 0);
  // The prefix takes 4 of the remaining bytes, so with 10 left the text can have at most 6. The
  // comparison is unsigned, which refuses a huge prefix instead of letting it turn negative.
  if (length > static_cast<uint32_t>(remaining - 4)) {
    tMemFileStatus = kMemFileBeyondEnd;
    return;
  }
  text.assign(reinterpret_cast<const char*>(file.Current() + 4), length);
  file.Position += 4 + static_cast<int32_t>(length);
  tMemFileStatus = kMemFileOk;
}

void MemFileWriteString(TQlbMemFile& file, std::string_view text) {
  const int32_t remaining = Remaining(file);
  if (remaining < 4 || text.size() > static_cast<size_t>(remaining - 4)) {
    tMemFileStatus = kMemFileBeyondEnd;
    return;
  }
  TvrMemory::PutUInt32(file.Current(), 0, static_cast<uint32_t>(text.size()));
  if (!text.empty()) std::memcpy(file.Current() + 4, text.data(), text.size());
  file.Position += 4 + static_cast<int32_t>(text.size());
  tMemFileStatus = kMemFileOk;
}

// Only a CR ends a line; an LF is skipped where it directly follows the stopping place. An uncut
// line has at most m - 1 characters. With m at 10, "hello world" is scanned up to "hello worl",
// cut back to "hello" and continued at "world"; "abcdefghijkl" has no blank, so it gives its first
// 9 characters and continues at "j". The last line of the file counts as kLineBreak even without a
// CR.
uint8_t MemFileReadLine(TQlbMemFile& file, std::string& line, int32_t maximum) {
  // Below 2 a cut line would not move on; above 256 it would not fit a
  // counted string.
  const int32_t m = std::clamp<int32_t>(maximum, 2, static_cast<int32_t>(kMaxTextLineLength) + 1);
  const uint8_t* data = file.Buffer.get();
  const int32_t size = file.Open ? file.Size : 0;
  const int32_t start = std::min(file.Position, size);
  int32_t pos = start;
  while (pos < size && data[pos] != kCr && pos - start < m) ++pos;

  uint8_t kind = kLineBreak;
  if (pos - start == m) {
    int32_t blank = pos - 1;
    while (blank >= start && data[blank] != ' ') --blank;
    if (blank >= start) {
      line.assign(reinterpret_cast<const char*>(data + start), static_cast<size_t>(blank - start));
      pos = blank + 1;
      kind = kLineAtBlank;
    } else {
      line.assign(reinterpret_cast<const char*>(data + start), static_cast<size_t>(m - 1));
      pos = start + m - 1;
      kind = kLineCut;
    }
  } else {
    line.assign(reinterpret_cast<const char*>(data + start), static_cast<size_t>(pos - start));
    if (pos < size) ++pos;  // the CR
  }
  if (pos < size && data[pos] == kLf) ++pos;
  file.Position = pos;
  return kind;
}

bool MemFileEof(const TQlbMemFile& file) { return !file.Open || file.Position >= file.Size; }

// The file is emptied even when writing it back fails, so the status is the only trace of the
// failure. Closing a file that is not open changes neither the file nor the status.
void CloseMemFile(TQlbMemFile& file, bool writeBack) {
  if (!file.Open) return;
  int32_t status = kMemFileOk;
  if (writeBack && !file.FileName.empty()) {
    status = WriteWholeFile(file.FileName, file.Buffer.get(), static_cast<size_t>(file.Size));
  }
  ResetMemFile(file);
  tMemFileStatus = status;
}

// ---------------------------------------------------------------------------
// Memory text

namespace {

constexpr int32_t kMemTextGrowth = 255;

struct SavedText {
  std::u16string Text;
  int32_t Length = 0;
  int32_t ReadPosition = 1;
  std::string Name;
};

// The unit's process-wide text state. Scripts of several sessions may write
// it from several threads at once: every routine holds the mutex for its
// whole work on the text, and calls the clipboard hook outside it.
struct TextUnit {
  TvrMutex Mutex;
  std::u16string Text GUARDED_BY(Mutex);  // its size is the capacity
  // Characters in use, at most Text.size(); what lies beyond is spare room and must not be read.
  int32_t Length GUARDED_BY(Mutex) = 0;
  // Counted from 1; a value above Length means that everything has been read.
  int32_t ReadPosition GUARDED_BY(Mutex) = 1;
  uint16_t Status GUARDED_BY(Mutex) = 0;
  std::vector<SavedText> Saved GUARDED_BY(Mutex);  // at most 20; nothing adds to it yet
  TQlbClipboardHook Clipboard GUARDED_BY(Mutex);
  std::u16string LocalClipboard GUARDED_BY(Mutex);
  bool LocalClipboardHasText GUARDED_BY(Mutex) = false;

  std::u16string_view Used() const REQUIRES(Mutex) { return {Text.data(), static_cast<size_t>(Length)}; }
};

// Built on first use, and by one thread only, as C++ guarantees for a local static.
TextUnit& Unit() {
  static TextUnit unit;
  return unit;
}

void WriteLocked(TextUnit& u, std::u16string_view text) REQUIRES(u.Mutex) {
  if (text.empty()) return;
  const size_t needed = static_cast<size_t>(u.Length) + text.size();
  // The spare room saves a resize on each small append: with 100 characters used, a size of 120
  // and 50 to add, 150 are needed and the text grows to 405.
  if (u.Text.size() < needed) u.Text.resize(needed + kMemTextGrowth);
  text.copy(u.Text.data() + u.Length, text.size());
  u.Length = static_cast<int32_t>(needed);
}

}  // namespace

// Drops the text itself, whereas MemTextClose keeps it and only goes back to its start for
// reading.
void MemTextRewrite() {
  TextUnit& u = Unit();
  TvrLockGuard<TvrMutex> lock(u.Mutex);
  u.Text = std::u16string();
  u.Length = 0;
  u.ReadPosition = 1;
  u.Status = 0;
}

void MemTextClose() {
  TextUnit& u = Unit();
  TvrLockGuard<TvrMutex> lock(u.Mutex);
  u.ReadPosition = 1;
  u.Status = 0;
}

void MemTextReset() {}

void MemTextWrite(std::u16string_view text) {
  TextUnit& u = Unit();
  TvrLockGuard<TvrMutex> lock(u.Mutex);
  WriteLocked(u, text);
}

// The line and its end in one hold: lines of two threads never mix.
void MemTextWriteLn(std::u16string_view text) {
  TextUnit& u = Unit();
  TvrLockGuard<TvrMutex> lock(u.Mutex);
  WriteLocked(u, text);
  // A status set by a read at the end holds the line end back until it is cleared, as
  // MemTextRewrite and MemTextClose do.
  if (u.Status == 0) WriteLocked(u, u"\r\n");
}

void MemTextRead(std::u16string& text, int32_t count) {
  TextUnit& u = Unit();
  TvrLockGuard<TvrMutex> lock(u.Mutex);
  if (u.ReadPosition > u.Length) {
    u.Status = kMemTextAtEnd;
    return;
  }
  // Cut to what is left: with a length of 10, a read position of 8 and a count of 5, 3 characters
  // are taken and the position becomes 11. The status changes only at the next read, which finds
  // nothing and leaves the caller's string untouched.
  const int32_t take = std::clamp(count, 0, u.Length - u.ReadPosition + 1);
  text.assign(u.Text, static_cast<size_t>(u.ReadPosition - 1), static_cast<size_t>(take));
  u.ReadPosition += take;
}

// Answers 0 only when a CR LF was consumed, so kMemTextAtEnd can also mean that count was reached.
// Reading "ab", CR, LF with a count of 2 gives "ab" and kMemTextAtEnd; the next call consumes the
// CR LF and gives an empty line and 0. A lone CR taken as the last counted character brings its
// follower along, which makes the result one longer than count.
int16_t MemTextReadLn(std::u16string& text, int32_t count) {
  TextUnit& u = Unit();
  TvrLockGuard<TvrMutex> lock(u.Mutex);
  if (u.ReadPosition > u.Length) {
    u.Status = kMemTextAtEnd;
    return kMemTextAtEnd;
  }
  text.clear();
  const size_t end = static_cast<size_t>(u.Length);
  size_t i = static_cast<size_t>(u.ReadPosition - 1);
  int16_t result = kMemTextAtEnd;
  while (static_cast<int64_t>(text.size()) < count && i < end) {
    const char16_t c = u.Text[i];
    if (c == kCr && i + 1 < end && u.Text[i + 1] == kLf) {
      i += 2;
      result = 0;
      break;
    }
    text += c;
    ++i;
    if (c == kCr && i < end) text += u.Text[i++];  // a lone CR keeps its follower
  }
  u.ReadPosition = static_cast<int32_t>(i) + 1;
  return result;
}

bool MemTextEof() {
  TextUnit& u = Unit();
  TvrLockGuard<TvrMutex> lock(u.Mutex);
  return u.Status == kMemTextAtEnd || u.ReadPosition > u.Length;
}

int32_t MemTextLength() {
  TextUnit& u = Unit();
  TvrLockGuard<TvrMutex> lock(u.Mutex);
  return u.Length;
}

uint16_t MemTextStatus() {
  TextUnit& u = Unit();
  TvrLockGuard<TvrMutex> lock(u.Mutex);
  return u.Status;
}

// Replaces the first occurrence only and answers 0, or 1 when there was nothing to replace. The
// search covers the used part alone, so the spare room cannot match. The encoded text must live to
// the end of the routine, because replacement then only refers to it.
int16_t MemTextReplace(std::u16string_view find, std::u16string_view replacement, int32_t encode) {
  if (find.empty()) return 1;
  std::u16string encoded;
  if (encode == 1) {
    encoded = HtmlEncodeWide(replacement, u"");
    replacement = encoded;
  }
  TextUnit& u = Unit();
  TvrLockGuard<TvrMutex> lock(u.Mutex);
  const size_t at = u.Used().find(find);
  if (at == std::u16string_view::npos) return 1;
  u.Text.replace(at, find.size(), replacement);
  u.Length += static_cast<int32_t>(replacement.size()) - static_cast<int32_t>(find.size());
  return 0;
}

void SetClipboardHook(TQlbClipboardHook hook) {
  TextUnit& u = Unit();
  TvrLockGuard<TvrMutex> lock(u.Mutex);
  u.Clipboard = std::move(hook);
}

// Without a PutText hook the text goes to a clipboard of the process's own. The hook and the text
// are copied under the mutex, so a slow hook does not hold up threads that write the text.
bool MemTextToClipboard() {
  TextUnit& u = Unit();
  TQlbClipboardHook hook;
  std::u16string text;
  {
    TvrLockGuard<TvrMutex> lock(u.Mutex);
    if (!u.Clipboard.PutText) {
      u.LocalClipboard.assign(u.Used());
      u.LocalClipboardHasText = true;
      return true;
    }
    hook = u.Clipboard;
    text.assign(u.Used());
  }
  return hook.PutText(text);
}

bool MemTextFromClipboard() {
  TextUnit& u = Unit();
  TQlbClipboardHook hook;
  std::u16string text;
  {
    TvrLockGuard<TvrMutex> lock(u.Mutex);
    hook = u.Clipboard;
    if (!hook.GetText) {
      if (!u.LocalClipboardHasText) return false;
      text = u.LocalClipboard;
    }
  }
  if (hook.GetText && !hook.GetText(text)) return false;
  // The text ends at its first NUL, whichever clipboard it came from.
  const size_t zero = text.find(char16_t{0});
  if (zero != std::u16string::npos) text.resize(zero);
  TvrLockGuard<TvrMutex> lock(u.Mutex);
  // The length is taken before the move, after which the size of text is no longer defined.
  u.Length = static_cast<int32_t>(text.size());
  u.Text = std::move(text);
  u.ReadPosition = 1;
  return true;
}

void CloseAllTextFiles() {
  TextUnit& u = Unit();
  TvrLockGuard<TvrMutex> lock(u.Mutex);
  u.Saved.clear();
}

bool CloseTextFile(const std::string& name) {
  TextUnit& u = Unit();
  TvrLockGuard<TvrMutex> lock(u.Mutex);
  bool found = false;
  for (const SavedText& entry : u.Saved) {
    if (CompareShortFolded(entry.Name, name) != 0) continue;
    u.Text = entry.Text;
    u.Length = entry.Length;
    u.ReadPosition = 1;
    u.Status = 0;
    found = true;
  }
  return found;
}

// ---------------------------------------------------------------------------
// Text-line lists

namespace {

constexpr int64_t kLinesMemoryReserve = 20000;

// Each node owns the next one through Next, while Last merely points at the tail, so appending
// need not walk the list.
void AppendLine(TQlbTextLines& lines, std::string text, uint8_t kind) {
  auto node = std::make_unique<TQlbTextLine>(std::move(text), kind);
  TQlbTextLine* added = node.get();
  if (lines.Last != nullptr) {
    lines.Last->Next = std::move(node);
  } else {
    lines.First = std::move(node);
  }
  lines.Last = added;
}

// The used memory text as lines: NUL or Ctrl-Z ends it, LF ends a line of
// kind 1, CR (with an LF after it) one of kind 0, and a line is cut (kind 2)
// before its 256th character. Empty cut lines are dropped.
TQlbTextLines MemTextLines() {
  std::u16string copy;
  {
    TextUnit& u = Unit();
    TvrLockGuard<TvrMutex> lock(u.Mutex);
    // Copied, so that the conversion and the building of the list run without holding the mutex.
    copy.assign(u.Used());
  }
  const std::u16string_view text = copy;
  TQlbTextLines lines;
  std::u16string line;
  const auto endLine = [&](uint8_t kind) {
    if (kind != kLineCut || !line.empty()) AppendLine(lines, WideToAnsi(line), kind);
    line.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == 0 || c == 26) break;
    if (c == kLf) {
      endLine(kLineAtBlank);
    } else if (c == kCr) {
      endLine(kLineBreak);
      if (i + 1 < text.size() && text[i + 1] == kLf) ++i;
    } else {
      // Checked before the character is added, so the character that did not fit starts the next
      // line: 300 characters without a line end give lines of 255 and 45.
      if (line.size() == kMaxTextLineLength) endLine(kLineCut);
      line += c;
    }
  }
  // Adds what follows the last line end. As a cut line it is dropped when empty, so a text that
  // ends in CR LF yields no extra empty line.
  endLine(kLineCut);
  return lines;
}

}  // namespace

// Frees the rest of the list in a loop. Left to the members' own destructors, each node would
// destroy the next one inside its own destruction, and a long list could exhaust the call stack.
TQlbTextLine::~TQlbTextLine() {
  std::unique_ptr<TQlbTextLine> next = std::move(Next);
  while (next) next = std::move(next->Next);
}

// CR, LF and CR LF each end a line as kLineBreak, so joining writes them all as CR LF. A full line
// is not cut back to an earlier blank; only a blank right after its last permitted character is
// dropped and recorded as kLineAtBlank. Text that ends without a line end gives a last line of
// kind kLineCut, which gains no separator when joined.
TQlbTextLines SplitTextLines(std::string_view text) {
  TQlbTextLines lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = pos;
    while (end < text.size() && end - pos < kMaxTextLineLength && text[end] != '\r' &&
           text[end] != '\n') {
      ++end;
    }
    std::string line(text.substr(pos, end - pos));
    uint8_t kind = kLineCut;
    pos = end;
    if (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) {
      kind = kLineBreak;
      if (text[pos++] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    } else if (pos < text.size() && text[pos] == ' ') {
      kind = kLineAtBlank;
      ++pos;
    }
    AppendLine(lines, std::move(line), kind);
  }
  return lines;
}

// The old list is freed first, so it is gone even when loading fails. The maximum applies to files
// only; the memory text is cut at its own fixed limit. Whatever the reason a file could not be
// loaded, the answer is kMsgFileNotFoundOrDenied.
int16_t LoadTextLines(const std::string& name, std::unique_ptr<TQlbTextLine>& first, bool /*option*/,
                      int32_t maximum) {
  FreeTextLines(first);
  if (CompareShortFolded(name, kMemTextName) == 0) {
    first = MemTextLines().First;
    return 0;
  }
  TQlbMemFile file;
  LoadMemFile(file, name);
  if (MemFileIOStatus() != kMemFileOk) return kMsgFileNotFoundOrDenied;
  TQlbTextLines lines;
  int16_t result = 0;
  while (!MemFileEof(file)) {
    // Running short of memory ends the loop but not the routine: the lines read so far are still
    // handed over, along with the message code.
    if (FreeMemoryAvailable() < kLinesMemoryReserve) {
      result = kMsgNotEnoughMemory;
      break;
    }
    std::string line;
    const uint8_t kind = MemFileReadLine(file, line, maximum);
    AppendLine(lines, std::move(line), kind);
  }
  CloseMemFile(file, false);
  first = std::move(lines.First);
  return result;
}

// Counts the separators that WriteTextLines writes, and the two must agree: "ab" with a line
// break, "cd" with a blank and a cut "e" make 4 + 3 + 1 = 8.
size_t TextLinesLength(const TQlbTextLine* first) {
  size_t length = 0;
  for (const TQlbTextLine* node = first; node != nullptr; node = node->Next.get()) {
    length += node->Text.size();
    if (node->Kind == kLineBreak) length += 2;
    if (node->Kind == kLineAtBlank) length += 1;
  }
  return length;
}

// Stops as soon as the destination is full, even within a separator: "ab" with a line break into 3
// bytes gives "ab" and the CR. No terminating NUL is written; the answer is the number of bytes
// used.
size_t WriteTextLines(const TQlbTextLine* first, char* destination, size_t capacity) {
  size_t written = 0;
  const auto put = [&](std::string_view piece) {
    const size_t n = std::min(piece.size(), capacity - written);
    if (n > 0) std::memcpy(destination + written, piece.data(), n);
    written += n;
    return written < capacity;
  };
  for (const TQlbTextLine* node = first; node != nullptr; node = node->Next.get()) {
    if (!put(node->Text)) break;
    const std::string_view separator = node->Kind == kLineBreak     ? "\r\n"
                                       : node->Kind == kLineAtBlank ? " "
                                                                    : "";
    if (!put(separator)) break;
  }
  return written;
}

void JoinTextLines(const TQlbTextLine* first, std::string& text) {
  text.resize(TextLinesLength(first));
  text.resize(WriteTextLines(first, text.data(), text.size()));
}

void FreeTextLines(std::unique_ptr<TQlbTextLine>& first) { first.reset(); }

int32_t WriteTextToFile(const std::string& name, std::string_view text) {
  return WriteWholeFile(name, text.data(), text.size());
}

}  // namespace qlb
