#include "script/QlbText.h"

#include <array>
#include <limits>
#include <memory>
#include <utility>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbStream.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformStdStreams.h"

namespace qlb {

namespace {

constexpr size_t kShortLength = 255;
constexpr size_t kTransferSize = 128;
constexpr std::string_view kLineEnd = "\r\n";

// One open script text file: an operating-system file read or written
// through its own small buffer. Reads and writes record a failure instead of
// reporting it, so that the caller asks once after the whole operation.
class TScriptTextFile {
 public:
  explicit TScriptTextFile(std::u16string name) : name_(std::move(name)) {}
  ~TScriptTextFile() { Close(); }
  TScriptTextFile(const TScriptTextFile&) = delete;
  TScriptTextFile& operator=(const TScriptTextFile&) = delete;

  // False when the file cannot be opened in the mode.
  bool Open(uint8_t mode) {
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
        if (handle_ != platform::kInvalidHandle) position_ = platform::FileSize(handle_);
        if (position_ < 0) Close();
        break;
    }
    return handle_ != platform::kInvalidHandle;
  }

  const std::u16string& Name() const { return name_; }

  bool ReadChar(char& c) {
    if (next_ == used_ && !Fill()) return false;
    c = buffer_[next_++];
    return true;
  }

  bool AtEnd() { return output_ || (next_ == used_ && !Fill()); }

  void Write(std::string_view bytes) {
    if (!output_) {
      failed_ = true;
      return;
    }
    while (!bytes.empty()) {
      const size_t take = std::min(bytes.size(), kTransferSize - used_);
      bytes.copy(buffer_.data() + used_, take);
      used_ += take;
      bytes.remove_prefix(take);
      if (used_ == kTransferSize) Flush();
    }
  }

  void Flush() {
    if (!output_ || used_ == 0) return;
    const int64_t written = platform::FileWrite(handle_, buffer_.data(), static_cast<int64_t>(used_), position_);
    if (written != static_cast<int64_t>(used_)) failed_ = true;
    if (written > 0) position_ += written;
    used_ = 0;
  }

  // False when the file, or what was still to be written, failed.
  bool Close() {
    if (handle_ == platform::kInvalidHandle) return !failed_;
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
    if (got <= 0) return false;
    position_ += got;
    used_ = static_cast<size_t>(got);
    next_ = 0;
    return true;
  }

  std::u16string name_;
  platform::FileHandle handle_ = platform::kInvalidHandle;
  bool output_ = false;
  bool failed_ = false;
  // Input: the offset of the next fill. Output: where the buffer goes.
  int64_t position_ = 0;
  std::array<char, kTransferSize> buffer_{};
  size_t used_ = 0;  // bytes in the buffer
  size_t next_ = 0;  // input: the next byte to hand out
};

struct TTextUnit {
  std::array<std::unique_ptr<TScriptTextFile>, kTextSlotCount> Slots;
  int32_t Starts = 0;
};

TTextUnit& Unit() {
  static TTextUnit unit;
  return unit;
}

// The open file of a handle, none for any other handle.
TScriptTextFile* SlotFile(int64_t handle) {
  if (handle < 1 || handle > kTextSlotCount) return nullptr;
  return Unit().Slots[static_cast<size_t>(handle - 1)].get();
}

std::u16string_view Short(std::u16string_view text) { return text.substr(0, kShortLength); }

// Up to count characters (none below 1, all when unlimited) of a source that
// hands out one byte at a time.
template <typename ReadChar>
std::string ReadChars(ReadChar readChar, int64_t count) {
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
  if (!line.empty() && line.back() == '\r' && c == '\n') line.pop_back();
  return line;
}

bool WriteStd(std::string_view bytes, bool lineEnd) {
  bool written = platform::StdOutWrite(bytes);
  if (lineEnd) written = platform::StdOutWrite(kLineEnd) && written;
  written = platform::StdOutFlush() && written;
  return !platform::StdOutTakeError() && written;
}

void WriteText(std::u16string_view text, int16_t& error, int64_t handle, bool lineEnd) {
  error = 0;
  if (handle == kMemTextHandle) {
    if (lineEnd) MemTextWriteLn(text);
    else MemTextWrite(text);
    error = static_cast<int16_t>(MemTextStatus());
    return;
  }
  if (handle == kStdTextHandle) {
    if (!WriteStd(WideToAnsi(text), lineEnd)) error = kMsgFileWriteError;
    return;
  }
  TScriptTextFile* file = SlotFile(handle);
  if (file == nullptr) {
    error = kMsgFileNotFoundOrDenied;
    return;
  }
  file->Write(WideToAnsi(text));
  if (lineEnd) file->Write(kLineEnd);
  else file->Flush();
  if (file->TakeFailure()) error = kMsgFileWriteError;
}

}  // namespace

bool IsMemTextName(std::u16string_view name) {
  return CompareShortFolded(TrimShortBlanks(WideToAnsi(Short(name))), kMemTextName) == 0;
}

uint16_t OpenScriptTextFile(std::u16string_view name, uint8_t mode, int16_t& error) {
  error = 0;
  if (IsMemTextName(name)) {
    if (mode == kTextReset) MemTextClose();
    else MemTextRewrite();
    return static_cast<uint16_t>(kMemTextHandle);
  }
  std::string folder;
  std::string fileName;
  std::string extension;
  SplitFilePath(TrimShortBlanks(WideToAnsi(Short(name))), folder, fileName, extension);
  if (fileName.empty()) {
    error = kMsgInvalidFileName;
    return 0;
  }
  auto& slots = Unit().Slots;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] != nullptr) continue;
    auto file = std::make_unique<TScriptTextFile>(std::u16string(Short(name)));
    if (!file->Open(mode)) return 0;
    slots[i] = std::move(file);
    return static_cast<uint16_t>(i + 1);
  }
  return 0;
}

void ReadScriptTextFile(uint8_t kind, std::u16string& text, int32_t count, int16_t& error, int64_t handle) {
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
    text = AnsiToWide(kind == kTextReadLn ? ReadLine(readChar) : ReadChars(readChar, count));
    if (platform::StdInTakeError()) error = kMsgFileReadError;
    return;
  }
  TScriptTextFile* file = SlotFile(handle);
  if (file == nullptr) {
    error = kMsgFileNotFoundOrDenied;
    return;
  }
  const auto readChar = [file](char& c) { return file->ReadChar(c); };
  text = AnsiToWide(kind == kTextReadLn ? ReadLine(readChar) : ReadChars(readChar, count < 1 ? kUnlimited : count));
  if (file->TakeFailure()) error = kMsgFileReadError;
}

void WriteScriptTextFile(std::u16string_view text, int16_t& error, int64_t handle) {
  WriteText(text, error, handle, false);
}

void WriteLnScriptTextFile(std::u16string_view text, int16_t& error, int64_t handle) {
  WriteText(text, error, handle, true);
}

bool EndOfScriptTextFile(int16_t& error, int64_t handle) {
  error = 0;
  if (handle == kMemTextHandle) return MemTextEof();
  if (handle == kStdTextHandle) return platform::StdInAtEnd();
  TScriptTextFile* file = SlotFile(handle);
  if (file == nullptr) {
    error = kMsgFileNotFoundOrDenied;
    return false;
  }
  const bool atEnd = file->AtEnd();
  file->TakeFailure();
  return atEnd;
}

void CloseScriptTextFile(int16_t& error, int64_t handle) {
  error = 0;
  if (handle == kMemTextHandle) {
    MemTextReset();
    error = static_cast<int16_t>(MemTextStatus());
    return;
  }
  if (handle == kStdTextHandle) return;
  if (SlotFile(handle) == nullptr) {
    error = kMsgFileNotFoundOrDenied;
    return;
  }
  const std::unique_ptr<TScriptTextFile> file = std::move(Unit().Slots[static_cast<size_t>(handle - 1)]);
  if (!file->Close()) error = kMsgFileCloseError;
}

int32_t FreeScriptTextHandles() {
  int32_t empty = 0;
  for (const auto& slot : Unit().Slots) empty += slot == nullptr ? 1 : 0;
  return empty;
}

std::u16string ScriptTextFileName(int64_t handle) {
  if (handle == kMemTextHandle) return AnsiToWide(kMemTextName);
  if (handle == kStdTextHandle) return {};
  if (const TScriptTextFile* file = SlotFile(handle)) return file->Name();
  return AnsiToWide("file #" + std::to_string(handle));
}

void ClearScriptTextHandles() {
  for (auto& slot : Unit().Slots) slot.reset();
}

void StartTextModule() {
  if (Unit().Starts++ == 0) ClearScriptTextHandles();
}

void StopTextModule() {
  TTextUnit& u = Unit();
  if (u.Starts == 0 || --u.Starts != 0) return;
  ClearScriptTextHandles();
}

}  // namespace qlb
