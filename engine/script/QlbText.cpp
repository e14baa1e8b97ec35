/*
 * Serves script text files through three kinds of handle: the process-wide memory text, the
 * standard streams, and slots that each hold one buffered file and its owner. Opening reserves a
 * slot under the lock, opens the file outside it and then fills the slot; reading and writing look
 * the file up by handle and owner and use it without the lock. Files leave their slots under the
 * lock but are flushed and closed after it is released, so slow file access does not hold up other
 * threads. A file keeps its failures in a flag, which the calling routine turns into a message
 * number.
 */
#include "script/QlbText.h"

#include <array>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbStream.h"
#include "foundation/vrClasses.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformStdStreams.h"

namespace qlb {

namespace {

// Names are cut to this many characters before they are compared, checked or opened.
constexpr size_t kShortLength = 255;
constexpr size_t kTransferSize = 128;
constexpr std::string_view kLineEnd = "\r\n";

// One open script text file: an operating-system file read or written
// through its own small buffer. Reads and writes record a failure instead of
// reporting it, so that the caller asks once after the whole operation.
class TScriptTextFile {
 public:
  // Only stores the name; until Open succeeds the handle is invalid and Close has nothing to do.
  explicit TScriptTextFile(std::u16string name) : name_(std::move(name)) {}
  ~TScriptTextFile() { Close(); }
  TScriptTextFile(const TScriptTextFile&) = delete;
  TScriptTextFile& operator=(const TScriptTextFile&) = delete;

  // False when the file cannot be opened in the mode.
  bool Open(uint8_t mode) {
    // The direction is fixed here for the object's life: reset gives an input file, the other
    // modes an output file. Any mode besides reset and rewrite is taken as append.
    const std::string diskName = WideToAnsi(name_);
    switch (mode) {
      case kTextReset:
        handle_ = platform::FileOpen(diskName, platform::kOpenRead | platform::kShareDenyWrite);
        break;
      case kTextRewrite:
        handle_ = platform::FileCreate(diskName);
        output_ = true;
        break;
      default:
        handle_ = platform::FileOpen(diskName, platform::kOpenWrite | platform::kShareDenyWrite);
        output_ = true;
        // Appending starts at the current size, since writes go to an explicit offset and not to a
        // file pointer.
        if (handle_ != platform::kInvalidHandle) position_ = platform::FileSize(handle_);
        // A negative size counts as a failed opening: Close makes the handle invalid, and the
        // return below then gives false.
        if (position_ < 0) Close();
        break;
    }
    return handle_ != platform::kInvalidHandle;
  }

  const std::u16string& Name() const { return name_; }

  bool ReadChar(char& c) {
    // next_ == used_ means the buffer is used up, which also holds for a new file, so the first
    // read fills it.
    if (next_ == used_ && !Fill()) return false;
    c = buffer_[next_++];
    return true;
  }

  // May read the next block to find out; the bytes stay in the buffer for ReadChar. An output file
  // is at its end by definition.
  bool AtEnd() { return output_ || (next_ == used_ && !Fill()); }

  void Write(std::string_view bytes) {
    if (!output_) {
      failed_ = true;
      return;
    }
    // Copies in pieces that fit the buffer: 300 bytes into an empty one go out as 128 and 128, and
    // 44 stay behind.
    while (!bytes.empty()) {
      const size_t take = std::min(bytes.size(), kTransferSize - used_);
      bytes.copy(buffer_.data() + used_, take);
      used_ += take;
      bytes.remove_prefix(take);
      // Emptying a full buffer at once keeps used_ below kTransferSize, so the next take is at
      // least 1 and the loop ends.
      if (used_ == kTransferSize) Flush();
    }
  }

  void Flush() {
    if (!output_ || used_ == 0) return;
    const int64_t written = platform::FileWrite(handle_, buffer_.data(), static_cast<int64_t>(used_), position_);
    if (written != static_cast<int64_t>(used_)) failed_ = true;
    // After a short write the offset moves by what was written and the rest of the buffer is
    // dropped, not tried again; the failure flag is the only trace.
    if (written > 0) position_ += written;
    used_ = 0;
  }

  // False when the file, or what was still to be written, failed.
  bool Close() {
    // A second call does nothing but report the flag, so the destructor may follow an explicit
    // Close.
    if (handle_ == platform::kInvalidHandle) return !failed_;
    // Must come before the handle is given up, as Flush still writes through it.
    Flush();
    platform::FileClose(std::exchange(handle_, platform::kInvalidHandle));
    return !failed_;
  }

  // Whether an operation failed since the last call.
  bool TakeFailure() { return std::exchange(failed_, false); }

 private:
  bool Fill() {
    if (output_) {
      failed_ = true;
      return false;
    }
    const int64_t got = platform::FileRead(handle_, buffer_.data(), static_cast<int64_t>(kTransferSize), position_);
    if (got < 0) failed_ = true;
    // Zero bytes is the end of the file and no failure. next_ and used_ stay equal, so a later
    // call asks the file again.
    if (got <= 0) return false;
    position_ += got;
    used_ = static_cast<size_t>(got);
    next_ = 0;
    return true;
  }

  std::u16string name_;
  platform::FileHandle handle_ = platform::kInvalidHandle;
  bool output_ = false;
  // Stays set until TakeFailure, so one check covers a whole run of reads or writes.
  bool failed_ = false;
  // Input: the offset of the next fill. Output: where the buffer goes.
  int64_t position_ = 0;
  std::array<char, kTransferSize> buffer_{};
  size_t used_ = 0;  // bytes in the buffer
  size_t next_ = 0;  // input: the next byte to hand out
};

// An empty slot has no File and the empty owner.
struct TSlot {
  std::unique_ptr<TScriptTextFile> File;
  TQlbTextOwner Owner;
};

// The lock covers the slots only: a file is read and written by its owner's
// thread alone, and opened and closed outside the lock.
struct TTextUnit {
  TvrMutex Mutex;
  std::array<TSlot, kTextSlotCount> Slots GUARDED_BY(Mutex);
  // Taken by an opening file, not set yet.
  std::array<bool, kTextSlotCount> Kept GUARDED_BY(Mutex){};
  // Number of StartTextModule calls not yet matched by StopTextModule.
  int32_t Starts GUARDED_BY(Mutex) = 0;
};

TTextUnit& Unit() {
  // Built on first use, which the language makes thread-safe.
  static TTextUnit unit;
  return unit;
}

bool IsSlotHandle(int64_t handle) { return handle >= 1 && handle <= kTextSlotCount; }

size_t SlotIndex(int64_t handle) { return static_cast<size_t>(handle - 1); }

// The open file of a handle the owner opened, none for any other handle.
TScriptTextFile* SlotFile(int64_t handle, const TQlbTextOwner& owner) {
  if (!IsSlotHandle(handle)) return nullptr;
  TTextUnit& u = Unit();
  TvrLockGuard<TvrMutex> lock(u.Mutex);
  const TSlot& slot = u.Slots[SlotIndex(handle)];
  // The empty owner matches an empty slot too, but then gets its null File. The pointer is used
  // after the lock is released, so the slot must not be closed or cleared during the operation.
  return slot.Owner == owner ? slot.File.get() : nullptr;
}

// Every file, for the caller to close outside the lock.
std::vector<std::unique_ptr<TScriptTextFile>> TakeAllFiles(TTextUnit& u) REQUIRES(u.Mutex) {
  std::vector<std::unique_ptr<TScriptTextFile>> files;
  for (TSlot& slot : u.Slots) {
    // Moving the pointer out empties the slot without running the file's destructor, which would
    // write and close under the lock.
    if (slot.File != nullptr) files.push_back(std::move(slot.File));
    slot.Owner = {};
  }
  return files;
}

std::u16string_view Short(std::u16string_view text) { return text.substr(0, kShortLength); }

// Up to count characters (none below 1, all when unlimited) of a source that
// hands out one byte at a time.
template <typename ReadChar>
std::string ReadChars(ReadChar readChar, int64_t count) {
  // The count is tested before a byte is fetched, so the byte after the last wanted one stays in
  // the source.
  std::string bytes;
  char c = '\0';
  while (static_cast<int64_t>(bytes.size()) < count && readChar(c)) bytes += c;
  return bytes;
}

// One line without its end, LF or CR LF.
template <typename ReadChar>
std::string ReadLine(ReadChar readChar) {
  std::string line;
  char c = '\0';
  while (readChar(c) && c != '\n') line += c;
  // CR is dropped only when LF ended the line: "ab" CR LF gives "ab", while a file ending in "ab"
  // CR keeps the CR.
  if (!line.empty() && line.back() == '\r' && c == '\n') line.pop_back();
  return line;
}

bool WriteStd(std::string_view bytes, bool lineEnd) {
  bool written = platform::StdOutWrite(bytes);
  // The call stands before "&& written" so that it runs even after an earlier failure; the flush
  // and the error query below are ordered the same way.
  if (lineEnd) written = platform::StdOutWrite(kLineEnd) && written;
  written = platform::StdOutFlush() && written;
  return !platform::StdOutTakeError() && written;
}

void WriteText(std::u16string_view text, int16_t& error, int64_t handle, bool lineEnd,
               const TQlbTextOwner& owner) {
  error = 0;
  if (handle == kMemTextHandle) {
    if (lineEnd) MemTextWriteLn(text);
    else MemTextWrite(text);
    // The memory text keeps its own status, which is passed on as the message number. Owners play
    // no part for it.
    error = static_cast<int16_t>(MemTextStatus());
    return;
  }
  if (handle == kStdTextHandle) {
    if (!WriteStd(WideToAnsi(text), lineEnd)) error = kMsgFileWriteError;
    return;
  }
  TScriptTextFile* file = SlotFile(handle, owner);
  if (file == nullptr) {
    error = kMsgFileNotFoundOrDenied;
    return;
  }
  file->Write(WideToAnsi(text));
  // A line stays in the buffer until that fills, a plain write flushes it or the file is closed,
  // so its write failure may surface only in a later call. Text without a line end goes out at
  // once.
  if (lineEnd) file->Write(kLineEnd);
  else file->Flush();
  if (file->TakeFailure()) error = kMsgFileWriteError;
}

}  // namespace

bool IsMemTextName(std::u16string_view name) {
  return CompareShortFolded(TrimShortBlanks(WideToAnsi(Short(name))), kMemTextName) == 0;
}

uint16_t OpenScriptTextFile(std::u16string_view name, uint8_t mode, int16_t& error, const TQlbTextOwner& owner) {
  error = 0;
  if (IsMemTextName(name)) {
    // Reset closes the memory text, while rewrite and append both take the other branch. No slot
    // is used.
    if (mode == kTextReset) MemTextClose();
    else MemTextRewrite();
    return static_cast<uint16_t>(kMemTextHandle);
  }
  std::string folder;
  std::string fileName;
  std::string extension;
  // Split only to see whether a file name part exists; the parts are not used to open the file.
  SplitFilePath(TrimShortBlanks(WideToAnsi(Short(name))), folder, fileName, extension);
  if (fileName.empty()) {
    error = kMsgInvalidFileName;
    return 0;
  }
  TTextUnit& u = Unit();
  size_t index = kTextSlotCount;
  {
    TvrLockGuard<TvrMutex> lock(u.Mutex);
    for (size_t i = 0; i < u.Slots.size(); ++i) {
      // A slot is free only when it holds no file and no other opening has reserved it. Without
      // the Kept mark two threads could choose the same slot while their files are being opened.
      if (u.Slots[i].File != nullptr || u.Kept[i]) continue;
      u.Kept[i] = true;
      index = i;
      break;
    }
  }
  if (index == kTextSlotCount) return 0;
  auto file = std::make_unique<TScriptTextFile>(std::u16string(Short(name)));
  const bool opened = file->Open(mode);
  // Declared after file, so it is released first: a file that failed to open is destroyed outside
  // the lock.
  TvrLockGuard<TvrMutex> lock(u.Mutex);
  // The reservation ends before the failure return, or the slot would stay taken.
  u.Kept[index] = false;
  if (!opened) return 0;
  // Slot index 0 becomes handle 1, which leaves 0 free to mean "not opened".
  u.Slots[index] = TSlot{std::move(file), owner};
  return static_cast<uint16_t>(index + 1);
}

void ReadScriptTextFile(uint8_t kind, std::u16string& text, int32_t count, int16_t& error, int64_t handle,
                        const TQlbTextOwner& owner) {
  constexpr int32_t kUnlimited = std::numeric_limits<int32_t>::max();
  error = 0;
  text.clear();
  if (handle == kMemTextHandle) {
    if (kind == kTextReadLn) MemTextReadLn(text, kUnlimited);
    else MemTextRead(text, count < 1 ? kUnlimited : count);
    error = static_cast<int16_t>(MemTextStatus());
    return;
  }
  if (handle == kStdTextHandle) {
    const auto readChar = [](char& c) { return platform::StdInReadChar(c); };
    // The count goes through unchanged, so one below 1 reads nothing here; for a slot's file the
    // same count is turned into the unlimited one. Bytes are gathered first and converted in one
    // go.
    text = AnsiToWide(kind == kTextReadLn ? ReadLine(readChar) : ReadChars(readChar, count));
    if (platform::StdInTakeError()) error = kMsgFileReadError;
    return;
  }
  TScriptTextFile* file = SlotFile(handle, owner);
  if (file == nullptr) {
    error = kMsgFileNotFoundOrDenied;
    return;
  }
  const auto readChar = [file](char& c) { return file->ReadChar(c); };
  text = AnsiToWide(kind == kTextReadLn ? ReadLine(readChar) : ReadChars(readChar, count < 1 ? kUnlimited : count));
  // Whatever was read before the failure stays in text beside the error.
  if (file->TakeFailure()) error = kMsgFileReadError;
}

void WriteScriptTextFile(std::u16string_view text, int16_t& error, int64_t handle, const TQlbTextOwner& owner) {
  WriteText(text, error, handle, false, owner);
}

void WriteLnScriptTextFile(std::u16string_view text, int16_t& error, int64_t handle, const TQlbTextOwner& owner) {
  WriteText(text, error, handle, true, owner);
}

bool EndOfScriptTextFile(int16_t& error, int64_t handle, const TQlbTextOwner& owner) {
  error = 0;
  if (handle == kMemTextHandle) return MemTextEof();
  if (handle == kStdTextHandle) return platform::StdInAtEnd();
  TScriptTextFile* file = SlotFile(handle, owner);
  if (file == nullptr) {
    error = kMsgFileNotFoundOrDenied;
    return false;
  }
  const bool atEnd = file->AtEnd();
  // A read that fails while looking ahead counts as the end; the flag is cleared so that it does
  // not show up as an error of the next operation.
  file->TakeFailure();
  return atEnd;
}

void CloseScriptTextFile(int16_t& error, int64_t handle, const TQlbTextOwner& owner) {
  error = 0;
  if (handle == kMemTextHandle) {
    MemTextReset();
    error = static_cast<int16_t>(MemTextStatus());
    return;
  }
  if (handle == kStdTextHandle) return;
  // Takes the file out under the lock and closes it after, so the handle may already be reused
  // while the old file is still being flushed.
  std::unique_ptr<TScriptTextFile> file;
  if (IsSlotHandle(handle)) {
    TTextUnit& u = Unit();
    TvrLockGuard<TvrMutex> lock(u.Mutex);
    TSlot& slot = u.Slots[SlotIndex(handle)];
    // For a foreign owner the slot stays as it is and file stays null, which gives the same error
    // as an unopened handle.
    if (slot.Owner == owner) {
      file = std::move(slot.File);
      slot.Owner = {};
    }
  }
  if (file == nullptr) {
    error = kMsgFileNotFoundOrDenied;
    return;
  }
  // Also reports a failure of the last flush or one that no earlier call has taken.
  if (!file->Close()) error = kMsgFileCloseError;
}

int32_t FreeScriptTextHandles() {
  TTextUnit& u = Unit();
  TvrLockGuard<TvrMutex> lock(u.Mutex);
  int32_t empty = 0;
  // A slot reserved by an opening in progress is not counted as empty.
  for (size_t i = 0; i < u.Slots.size(); ++i) empty += u.Slots[i].File == nullptr && !u.Kept[i] ? 1 : 0;
  return empty;
}

std::u16string ScriptTextFileName(int64_t handle, const TQlbTextOwner& owner) {
  if (handle == kMemTextHandle) return AnsiToWide(kMemTextName);
  if (handle == kStdTextHandle) return {};
  if (const TScriptTextFile* file = SlotFile(handle, owner)) return file->Name();
  // Also the answer for a slot of another owner, whose file name is thus not given out.
  return AnsiToWide("file #" + std::to_string(handle));
}

namespace {

// Every file, closed after the lock is left.
void CloseAllFiles(std::vector<std::unique_ptr<TScriptTextFile>> files) { files.clear(); }

}  // namespace

// Leaves the start count alone, so it can be called between start and stop.
void ClearScriptTextHandles() {
  TTextUnit& u = Unit();
  std::vector<std::unique_ptr<TScriptTextFile>> files;
  {
    TvrLockGuard<TvrMutex> lock(u.Mutex);
    files = TakeAllFiles(u);
  }
  CloseAllFiles(std::move(files));
}

void StartTextModule() {
  TTextUnit& u = Unit();
  std::vector<std::unique_ptr<TScriptTextFile>> files;
  {
    TvrLockGuard<TvrMutex> lock(u.Mutex);
    // The count goes up on each call, but only the step from 0 to 1 clears the slots.
    if (u.Starts++ == 0) files = TakeAllFiles(u);
  }
  CloseAllFiles(std::move(files));
}

void StopTextModule() {
  TTextUnit& u = Unit();
  std::vector<std::unique_ptr<TScriptTextFile>> files;
  {
    TvrLockGuard<TvrMutex> lock(u.Mutex);
    // A stop without a start returns before the count could go negative. After two starts the
    // first stop only lowers the count to 1, and the second closes the files.
    if (u.Starts == 0 || --u.Starts != 0) return;
    files = TakeAllFiles(u);
  }
  CloseAllFiles(std::move(files));
}

}  // namespace qlb
