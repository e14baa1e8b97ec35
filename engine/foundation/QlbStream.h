// File streams and the text helpers of the engine. TvrFileSystemStream is the
// file object of the redo log, the lock file and the data exchange's foreign
// files: positioned 64-bit reads and writes over a TvrFileSystem, a nested
// whole-file lock with a long retry, byte-range locks and optional per-buffer
// encryption (TQlbEncryption). Memory files hold a whole operating-system file
// for reading it as records or lines; the process-wide memory text is the
// engine language's "RAMTEXT" file and its clipboard exchange; text-line lists
// carry long texts through code that works on counted strings. It calls the
// file systems, table encryption, the code pages and the platform layer.
//
// String record of a memory file (MemFileReadString / MemFileWriteString):
//   offset 0  width 4  n, unsigned 32-bit little-endian
//   offset 4  width n  the 8-bit characters
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/QlbCrypt.h"
#include "foundation/vrFileSystem.h"
#include "platform/PlatformRandom.h"
#include "platform/PlatformTime.h"

namespace qlb {

// Longest name a stream, a memory file or a text file accepts: the counted
// strings of the stored formats hold 255 characters. Longer names are refused
// rather than cut, so that a cut name never reaches another file.
constexpr size_t kMaxStreamNameLength = 255;

// ---------------------------------------------------------------------------
// Streams.

// The clock of the whole-file lock's retries; tests put in a fake one.
struct TQlbLockWaits {
  std::function<uint32_t()> TickCount = platform::PreciseTickMs;
  std::function<void(uint32_t)> Sleep = platform::SleepMs;
  // A number in 0..bound-1.
  std::function<uint32_t(uint32_t)> Random = platform::RandomBelow;
};

// A file with positioned I/O. Every operation leaves its code in Status and
// returns it negated; streams never raise errors of their own (the file
// system's exceptions pass through).
class TQlbStream {
 public:
  enum : uint16_t {
    kStatusOk = 0,
    kStatusOpen = 1,         // the file could not be opened
    kStatusRead = 2,
    kStatusWrite = 3,        // also a failed create, delete or size change
    kStatusLock = 6,         // the file system refused the lock outright
    kStatusLockTimeout = 9,  // lock violation, or the lock not had in time
  };

  virtual ~TQlbStream() = default;
  TQlbStream(const TQlbStream&) = delete;
  TQlbStream& operator=(const TQlbStream&) = delete;

  uint16_t Status() const { return status_; }
  // Not owned; none for a plain file.
  TQlbEncryption* Encryption() const { return encryption_; }
  void SetEncryption(TQlbEncryption* encryption) { encryption_ = encryption; }

  virtual int16_t Open(const std::string& name, uint32_t mode) = 0;
  virtual int16_t Create(const std::string& name, uint32_t mode) = 0;
  virtual int16_t Close() = 0;
  virtual int16_t ReadAt(uint32_t count, void* buffer, int64_t offset, bool decrypt) = 0;
  virtual int16_t WriteAt(uint32_t count, const void* buffer, int64_t offset, bool encrypt) = 0;
  virtual int16_t Write(uint32_t count, const void* buffer, int64_t offset) = 0;
  virtual int64_t Size() = 0;
  virtual int16_t SetSize(int64_t size) = 0;
  virtual int16_t Delete() = 0;
  // 1 when held (also when already held by this stream), else -6 or -9.
  virtual int16_t Lock() = 0;
  virtual void Unlock() = 0;
  virtual bool LockRegion(bool exclusive, int64_t start, int64_t length) = 0;
  virtual bool UnlockRegion(bool exclusive, int64_t start, int64_t length) = 0;

 protected:
  TQlbStream() = default;
  int16_t Fail(uint16_t status) {
    status_ = status;
    return static_cast<int16_t>(-status);
  }

  uint16_t status_ = kStatusOk;
  TQlbEncryption* encryption_ = nullptr;
};

// A file of a TvrFileSystem. ReadAt, WriteAt, Size, SetSize and Lock open the
// file again by its stored name and mode when an earlier I/O error closed it.
class TvrFileSystemStream final : public TQlbStream {
 public:
  // Attempts of the whole-file lock before it gives up with status 9; each
  // failed attempt but the last waits kLockWaitMs + Random(kLockWaitJitterMs).
  static constexpr int32_t kLockAttempts = 1001;
  static constexpr uint32_t kLockWaitMs = 100;
  static constexpr uint32_t kLockWaitJitterMs = 100;

  // The file system is not owned and must outlive the stream.
  explicit TvrFileSystemStream(TvrFileSystem* fileSystem, TQlbLockWaits waits = {});
  // Closes a file still open.
  ~TvrFileSystemStream() override;

  // A name longer than kMaxStreamNameLength is refused (status 1 for Open, 3
  // for Create) and clears the stored name.
  int16_t Open(const std::string& name, uint32_t mode) override;
  int16_t Create(const std::string& name, uint32_t mode) override;
  // Takes a handle that the stream's file system opened on `name` in `mode`
  // as Open would have opened it; a negative handle fails as Open fails.
  int16_t Adopt(const std::string& name, uint32_t mode, int32_t handle);
  int16_t Close() override;
  // A short read closes the handle (status 2) unless the file system reports
  // a lock violation (status 9). Deciphers only a complete read.
  int16_t ReadAt(uint32_t count, void* buffer, int64_t offset, bool decrypt) override;
  // Enciphers a copy of the whole buffer as one piece; the caller's bytes
  // stay plain. A short write closes the handle (3) unless it was a lock
  // violation (9).
  int16_t WriteAt(uint32_t count, const void* buffer, int64_t offset, bool encrypt) override;
  int16_t Write(uint32_t count, const void* buffer, int64_t offset) override;
  // The size, or the negated status when the file cannot be opened.
  int64_t Size() override;
  int16_t SetSize(int64_t size) override;
  int16_t Delete() override;
  // Nested whole-file lock: the first level locks byte 0 (exclusive unless
  // the mode is read-only), retrying for up to about 200 seconds. A failed
  // lock leaves the lock count as it was before the call.
  int16_t Lock() override;
  // Lowers the lock count and releases the file lock at 0; does nothing when
  // no lock is held.
  void Unlock() override;
  bool LockRegion(bool exclusive, int64_t start, int64_t length) override;
  bool UnlockRegion(bool exclusive, int64_t start, int64_t length) override;

  bool IsOpen() const { return handle_ >= 0; }
  int32_t Handle() const { return handle_; }
  const std::string& Name() const { return name_; }
  uint32_t Mode() const { return mode_; }
  int32_t LockCount() const { return lockCount_; }
  TvrFileSystem* FileSystem() const { return fileSystem_; }

 private:
  void Reopen();
  void CloseHandle();
  bool LockIsExclusive() const;
  void Wait(uint32_t ms);

  TvrFileSystem* fileSystem_;
  TQlbLockWaits waits_;
  int32_t handle_ = -1;
  std::string name_;
  uint32_t mode_ = 0;
  int32_t lockCount_ = 0;
  // Work area of enciphered writes, grown to the largest one.
  std::unique_ptr<unsigned char[]> cipherBuffer_;
  size_t cipherBufferSize_ = 0;
};

// Holds one level of a stream's whole-file lock for a scope.
class TQlbStreamLock {
 public:
  explicit TQlbStreamLock(TQlbStream& stream) : stream_(&stream), result_(stream.Lock()) {}
  ~TQlbStreamLock() { Release(); }
  TQlbStreamLock(const TQlbStreamLock&) = delete;
  TQlbStreamLock& operator=(const TQlbStreamLock&) = delete;

  bool Held() const { return result_ > 0; }
  // What Lock answered: 1, or -6 or -9.
  int16_t Result() const { return result_; }
  void Release() {
    if (Held()) stream_->Unlock();
    result_ = 0;
  }

 private:
  TQlbStream* stream_;
  int16_t result_;
};

// Holds a byte-range lock of a stream for a scope.
class TQlbStreamRegionLock {
 public:
  TQlbStreamRegionLock(TQlbStream& stream, bool exclusive, int64_t start, int64_t length)
      : stream_(&stream),
        exclusive_(exclusive),
        start_(start),
        length_(length),
        held_(stream.LockRegion(exclusive, start, length)) {}
  ~TQlbStreamRegionLock() { Release(); }
  TQlbStreamRegionLock(const TQlbStreamRegionLock&) = delete;
  TQlbStreamRegionLock& operator=(const TQlbStreamRegionLock&) = delete;

  bool Held() const { return held_; }
  void Release() {
    if (held_) stream_->UnlockRegion(exclusive_, start_, length_);
    held_ = false;
  }

 private:
  TQlbStream* stream_;
  bool exclusive_;
  int64_t start_;
  int64_t length_;
  bool held_;
};

// ---------------------------------------------------------------------------
// Memory files.

// Largest file that LoadMemFile takes.
constexpr int32_t kMaxMemFileSize = 2000000;

// A whole operating-system file in memory. It never grows: writes overwrite
// loaded bytes.
struct TQlbMemFile {
  std::unique_ptr<uint8_t[]> Buffer;
  int32_t Position = 0;
  int32_t Size = 0;
  uint8_t Open = 0;
  // When not empty, CloseMemFile can write the buffer back to this file.
  std::string FileName;

  // The byte at the position.
  uint8_t* Current() const { return Buffer.get() + Position; }
};

// The I/O status of the memory-file operations of the calling thread, set by
// each of them: 0 success, 1 file too large, 2 read or write beyond the end of
// the buffer, else the platform's error number.
enum : int32_t {
  kMemFileOk = 0,
  kMemFileTooLarge = 1,
  kMemFileBeyondEnd = 2,
};
int32_t MemFileIOStatus();

// Drops what the record held, then loads the file whole (read-only, shared).
void LoadMemFile(TQlbMemFile& file, const std::string& name);
// Copy count bytes at the position and advance; nothing moves (status 2) when
// fewer than count bytes remain.
void MemFileRead(TQlbMemFile& file, void* destination, int32_t count);
void MemFileWrite(TQlbMemFile& file, const void* source, int32_t count);
// The string record; all or nothing.
void MemFileReadString(TQlbMemFile& file, std::string& text);
void MemFileWriteString(TQlbMemFile& file, std::string_view text);

// Kinds of a text line: how it ended.
enum : uint8_t {
  kLineBreak = 0,      // at a line break
  kLineAtBlank = 1,    // cut at a blank, which is dropped
  kLineCut = 2,        // cut without a separator, or the last line
};

// One line from the position, of at most maximum - 1 bytes (maximum is taken
// within 2..256): at a CR (an LF after it is skipped), else cut at the last
// blank of the next `maximum` bytes, else after maximum - 1 bytes. Returns the
// line's kind.
uint8_t MemFileReadLine(TQlbMemFile& file, std::string& line, int32_t maximum);
bool MemFileEof(const TQlbMemFile& file);
// With writeBack and a file name, the whole buffer is written to that file
// (created or overwritten). The record is then empty and not open.
void CloseMemFile(TQlbMemFile& file, bool writeBack);

// ---------------------------------------------------------------------------
// The memory text: one UTF-16 text per process, read and written like a text
// file. Every session's scripts share it, on whichever thread they run; each
// routine holds the text's lock for its whole step (a line and its end go
// in together).

// The text-file name under which the engine language reaches the memory text.
inline constexpr std::string_view kMemTextName = "RAMTEXT";

enum : uint16_t { kMemTextAtEnd = 2 };

void MemTextRewrite();
void MemTextClose();
void MemTextReset();
void MemTextWrite(std::u16string_view text);
// CR LF follows only while the status is 0.
void MemTextWriteLn(std::u16string_view text);
// Up to count characters; at the end the status becomes 2 and the text is
// left as it was.
void MemTextRead(std::u16string& text, int32_t count);
// 0 when the line ended with CR LF, else 2.
int16_t MemTextReadLn(std::u16string& text, int32_t count);
bool MemTextEof();
int32_t MemTextLength();
uint16_t MemTextStatus();
// Replaces the first occurrence; encode = 1 HTML-encodes the replacement.
// 0 when replaced, 1 when find does not occur.
int16_t MemTextReplace(std::u16string_view find, std::u16string_view replacement, int32_t encode);

// The clipboard as the program provides it. Without a hook (the default), an
// in-process buffer stands in for the clipboard.
struct TQlbClipboardHook {
  // True when the text was placed on the clipboard.
  std::function<bool(std::u16string_view)> PutText;
  // True when the clipboard could be read and held Unicode text.
  std::function<bool(std::u16string&)> GetText;
};
void SetClipboardHook(TQlbClipboardHook hook);
// True when the used text was placed.
bool MemTextToClipboard();
// True when the clipboard held text, which (up to a zero unit) became the
// memory text, read from its start.
bool MemTextFromClipboard();

// The saved text table (nothing in the engine adds entries).
void CloseAllTextFiles();
bool CloseTextFile(const std::string& name);

// ---------------------------------------------------------------------------
// Text-line lists.

// A node of a text-line list. Dropping a node drops the rest of its list.
struct TQlbTextLine {
  std::string Text;  // 0..255 ANSI characters
  std::unique_ptr<TQlbTextLine> Next;
  uint8_t Kind = kLineBreak;

  TQlbTextLine() = default;
  TQlbTextLine(std::string text, uint8_t kind) : Text(std::move(text)), Kind(kind) {}
  ~TQlbTextLine();  // iterative, so that long lists do not recurse
  TQlbTextLine(const TQlbTextLine&) = delete;
  TQlbTextLine& operator=(const TQlbTextLine&) = delete;
};

constexpr size_t kMaxTextLineLength = 255;

struct TQlbTextLines {
  std::unique_ptr<TQlbTextLine> First;
  TQlbTextLine* Last = nullptr;
};

// Lines of at most 255 characters, at CR, LF or CR LF, else at a blank after
// 255 characters, else cut. A final line break makes no empty last line.
TQlbTextLines SplitTextLines(std::string_view text);
// "RAMTEXT" cuts the memory text into lines; any other name is read as a
// memory file in lines of at most maximum - 1 bytes. 0, 37 when the file
// cannot be loaded, or 99 when memory runs short. `option` is not used.
int16_t LoadTextLines(const std::string& name, std::unique_ptr<TQlbTextLine>& first, bool option,
                      int32_t maximum);
// The length JoinTextLines gives: texts plus 2 after kind 0, 1 after kind 1.
size_t TextLinesLength(const TQlbTextLine* first);
// Texts and separators up to the capacity; returns the bytes written.
size_t WriteTextLines(const TQlbTextLine* first, char* destination, size_t capacity);
// Texts followed by CR LF (kind 0), a blank (kind 1) or nothing (kind 2).
void JoinTextLines(const TQlbTextLine* first, std::string& text);
void FreeTextLines(std::unique_ptr<TQlbTextLine>& first);

// Creates or overwrites the file and writes the text; 0 or the platform's
// error number (a name longer than 255 characters gives 206).
int32_t WriteTextToFile(const std::string& name, std::string_view text);

}  // namespace qlb
