// The routines of category 207 that work on memo and blob columns and on
// relation tables. A blob value starts with a 16-bit format word: twice the
// content kind for content copied into the table, one less for a link, whose
// file name (a 16-bit length, then the ANSI characters) is relative to the
// table's folder.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/QlbStream.h"
#include "foundation/vrMemory.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformPathScope.h"
#include "script/QlbCoreSolver.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// Two bytes of format word and two of name length come before the name.
constexpr size_t kLinkNameOffset = 4;

// Replaces an error already in the word, and returns the number so that callers can record and
// return it in one statement.
int16_t SetError(TQlbCoreSolver& solver, int16_t& error, int16_t number, std::u16string_view detail) {
  error = number;
  solver.SetErrorText(detail);
  return number;
}

// The whole file; false with the platform's error when it cannot be read.
bool ReadWholeFile(const std::string& name, std::string& bytes, uint32_t share) {
  const platform::FileHandle handle = platform::FileOpen(name, platform::kOpenRead | share);
  if (handle == platform::kInvalidHandle) return false;
  const int64_t size = platform::FileSize(handle);
  bool ok = size >= 0;
  if (ok) {
    // The buffer must have its full size before the read, which writes straight into it. An empty
    // file succeeds without a read, and a read that returns fewer bytes than the size counts as
    // failure.
    bytes.resize(static_cast<size_t>(size));
    ok = size == 0 || platform::FileRead(handle, bytes.data(), size, 0) == size;
  }
  platform::FileClose(handle);
  return ok;
}

bool IsMemoColumn(TQlbRelation& relation, int32_t column) {
  return relation.GetColumnType(column) == kColumnMemo;
}

// Stores a column's value in the current record: a browsing accessor edits
// and posts it, an inserting one keeps it pending, an editing one writes it
// back at its record number. 0 or a negated engine error.
TQlbResult StoreInRecord(TQlbAccessor& accessor, const std::function<TQlbResult()>& set) {
  const TQlbAccessorState state = accessor.State();
  // Only the browsing case opens the edit itself, so only here does a failing set have to be
  // cancelled; in the other states the edit belongs to whoever began it.
  if (state == kStateBrowse) {
    const TQlbResult edited = accessor.Edit();
    if (edited < 0) return edited;
    const TQlbResult r = set();
    if (r < 0) {
      accessor.Cancel();
      return r;
    }
    return accessor.Post();
  }
  const TQlbResult r = set();
  // An inserting accessor returns here even on success, because its new record is posted later by
  // its owner.
  if (r < 0 || state == kStateInsert) return r;
  return accessor.PostAt(accessor.RecordNo());
}

}  // namespace

namespace {

// The folder of a path LinkedBlobFile accepted: the path without the stored
// name and the separator before it.
std::string LinkedBlobFolder(const std::string& path, std::string_view data) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  // The length is clamped as in LinkedBlobFile, so both see the same name. The data must hold at
  // least the four header bytes, or the subtraction would wrap.
  const size_t length = std::min<size_t>(TvrMemory::GetWord(bytes, 2), data.size() - kLinkNameOffset);
  // One more character than the name is cut for the separator: "C:\db\pics\a.bmp" with the stored
  // name "pics\a.bmp" (10 characters) loses 11 and leaves "C:\db". When the path is just the name,
  // the inner minimum yields an empty folder.
  return path.substr(0, path.size() - std::min(path.size(), length + 1));
}

}  // namespace

// Turns the link stored in a blob value into a full path without reading the file. Returns 0 with
// the path, or an error number; once the header has been read, a refusal leaves the stored name in
// path for the caller's message.
int16_t LinkedBlobFile(TQlbAccessor& accessor, int32_t column, std::string_view data, std::string& path) {
  if (data.size() < kLinkNameOffset) return kMsgCannotOpenBlobFile;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  // The stored length may claim more than the value holds, so it is cut to the bytes that follow
  // the header.
  const size_t length = std::min<size_t>(TvrMemory::GetWord(bytes, 2), data.size() - kLinkNameOffset);
  const std::string name(data.substr(kLinkNameOffset, length));
  path = name;
  // Only relative names are accepted: empty ones, those starting with a separator and those with a
  // drive letter are refused.
  if (name.empty() || name[0] == '\\' || name[0] == '/' || (name.size() > 1 && name[1] == ':')) {
    return kMsgCannotOpenBlobFile;
  }
  size_t start = 0;
  while (start <= name.size()) {
    const size_t end = std::min(name.find_first_of("\\/", start), name.size());
    // Each part between separators is compared whole, so "a\..\b" is refused while "a..b" passes.
    // Both slash kinds separate parts.
    if (name.compare(start, end - start, "..") == 0) return kMsgCannotOpenBlobFile;
    // After the last part, end equals the name's size, so start moves past it and the loop ends.
    start = end + 1;
  }
  // A single-file database keeps the container's folder as its location.
  std::string folder;
  if (accessor.Services().SingleFile()) {
    folder = accessor.Services().DatabaseLocation();
  } else {
    accessor.Relation().GetSourcePath(column, folder);
  }
  folder = platform::ExpandFileName(folder);
  const std::string full = folder + (folder.empty() || folder.back() == '\\' ? "" : "\\") + name;
  // A symbolic link on the way may lead anywhere.
  if (!platform::PathStaysInside(folder, full)) return kMsgCannotOpenBlobFile;
  path = full;
  return 0;
}

int16_t ReadLinkedBlob(TQlbAccessor& accessor, int32_t column, std::string_view data, std::string& path,
                       std::string& content) {
  const int16_t refused = LinkedBlobFile(accessor, column, data, path);
  if (refused != 0) return refused;
  // The folder is passed along with the path so that the platform call can hold the read to that
  // folder as well. A failed read leaves the full path in path, not the stored name.
  return platform::ReadFileBeneath(LinkedBlobFolder(path, data), path, content) ? 0 : kMsgCannotOpenBlobFile;
}

int16_t FnReadMemo(TQlbCoreSolver& solver, uint16_t slot, int32_t column, std::u16string_view fileName,
                   int64_t mode, bool executing, int16_t& error) {
  if (!executing) return 0;
  TQlbAccessor* accessor = solver.AccessorOf(slot);
  if (accessor == nullptr || accessor->RecordNo() < 1) {
    // A record being inserted has no number yet but can still take a value, so the insert state is
    // let through.
    if (accessor == nullptr || accessor->State() != kStateInsert) {
      return SetError(solver, error, kMsgRecordNotFound, u"");
    }
  }
  std::string text;
  // The file is read before the record is touched, so an unreadable file leaves the record as it
  // was. An empty file name gives empty text.
  if (!fileName.empty() && !ReadWholeFile(WideToAnsi(fileName), text, platform::kShareDenyWrite)) {
    return SetError(solver, error, kMsgFileNotFoundOrDenied, fileName);
  }
  const bool memo = IsMemoColumn(accessor->Relation(), column);
  const TQlbResult stored = StoreInRecord(*accessor, [&]() -> TQlbResult {
    if (memo) {
      std::string current;
      // Mode 0 appends: a memo "ab" and a file "cd" store "abcd". In other modes the old content
      // is not read and the file's text replaces it, so an empty file name clears the column.
      if (mode == 0) {
        const TQlbResult r = accessor->ReadMemo(column, current);
        if (r < 0) return r;
      }
      return accessor->SetMemoText(column, current + text);
    }
    // Columns that are not plain memos go through the wide calls, and the file's ANSI bytes are
    // widened before they are joined to the old text.
    std::u16string current;
    if (mode == 0) {
      const TQlbResult r = accessor->ReadWideMemo(column, current);
      if (r < 0) return r;
    }
    return accessor->SetMemoWideText(column, current + AnsiToWide(text));
  });
  if (stored < 0) {
    // Engine results are negative on failure while the error word holds positive numbers, hence
    // the sign change.
    return SetError(solver, error, static_cast<int16_t>(-stored), u"");
  }
  return 0;
}

int16_t FnCopyMemo(TQlbCoreSolver& solver, uint16_t slot, int32_t column, std::u16string_view fileName,
                   bool executing, int16_t& error) {
  if (!executing) return 0;
  TQlbAccessor* accessor = solver.AccessorOf(slot);
  if (accessor == nullptr) {
    return SetError(solver, error, kMsgRecordNotFound, u"");
  }
  std::string text;
  TQlbResult r = 0;
  if (IsMemoColumn(accessor->Relation(), column)) {
    r = accessor->ReadMemo(column, text);
  } else {
    std::u16string wide;
    r = accessor->ReadWideMemo(column, wide);
    // The file is written as ANSI for both column kinds, so wide text is converted first.
    text = WideToAnsi(wide);
  }
  if (r < 0) {
    return SetError(solver, error, static_cast<int16_t>(-r), u"");
  }
  if (WriteTextToFile(WideToAnsi(fileName), text) != 0) {
    return SetError(solver, error, kMsgFileWriteError, fileName);
  }
  return 0;
}

int16_t FnCopyBlob(TQlbCoreSolver& solver, uint16_t slot, int32_t column, std::u16string_view fileName,
                   bool executing, int16_t& error) {
  if (!executing) return 0;
  TQlbAccessor* accessor = solver.AccessorOf(slot);
  if (accessor == nullptr) {
    return SetError(solver, error, kMsgRecordNotFound, u"");
  }
  std::string data;
  const TQlbResult r = accessor->ReadBlob(column, data);
  if (r < 0) {
    return SetError(solver, error, static_cast<int16_t>(-r), u"");
  }
  const std::string target = WideToAnsi(fileName.substr(0, 255));
  std::string content;
  // A value shorter than two bytes has no format word and counts as 0, which is even; it therefore
  // takes the copied branch and produces an empty file.
  const uint16_t format = data.size() >= 2 ? TvrMemory::GetWord(reinterpret_cast<const uint8_t*>(data.data()), 0) : 0;
  // Links are stored as 2 * kind - 1 and copied content as 2 * kind, so the lowest bit alone tells
  // them apart.
  if ((format & 1) != 0) {
    std::string linked;
    const int16_t refused = ReadLinkedBlob(*accessor, column, data, linked, content);
    if (refused != 0) {
      return SetError(solver, error, refused, AnsiToWide(linked));
    }
  } else if (data.size() > 2) {
    content = data.substr(2);
  }
  // The target is written only once the content is complete, so a refused link does not touch it.
  if (WriteTextToFile(target, content) != 0) {
    return SetError(solver, error, kMsgFileWriteError, fileName);
  }
  return 0;
}

int16_t FnLinkBlob(TQlbCoreSolver& solver, uint16_t slot, int32_t column, std::u16string_view fileName,
                   int64_t format, bool executing, int16_t& error) {
  if (!executing) return 0;
  const std::string name = WideToAnsi(fileName);
  // A format of 0 asks for the kind to be derived from the file name's extension; any other value
  // is used as the kind.
  const int64_t kind = format != 0 ? format : BlobTypeFromExt(name);
  // 0x7FFF is the largest kind whose doubled value, 65534, still fits the 16-bit format word.
  if (kind <= 0 || kind > 0x7FFF) {
    return SetError(solver, error, kMsgCannotOpenBlobFile, fileName);
  }
  TQlbAccessor* accessor = solver.AccessorOf(slot);
  if (accessor == nullptr || (accessor->RecordNo() < 1 && accessor->State() != kStateInsert)) {
    return SetError(solver, error, kMsgRecordBeingEdited, u"");
  }
  const size_t length = std::min<size_t>(name.size(), 0xFFFF);
  std::string value(kLinkNameOffset + length, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(value.data());
  // Odd marks a link: kind 3 is stored as 5. LinkedBlobFile and FnCopyBlob read this same layout
  // back. The linked file is not opened here.
  TvrMemory::PutWord(bytes, 0, static_cast<uint16_t>(2 * kind - 1));
  TvrMemory::PutWord(bytes, 2, static_cast<uint16_t>(length));
  std::copy_n(name.begin(), length, value.begin() + kLinkNameOffset);
  const TQlbResult stored = StoreInRecord(*accessor, [&] { return accessor->SetMemoString(column, value); });
  if (stored < 0) {
    return SetError(solver, error, static_cast<int16_t>(-stored), u"");
  }
  return 0;
}

int64_t FnEmbedBlob(TQlbCoreSolver& solver, uint16_t slot, int32_t column, std::u16string_view fileName,
                    int64_t format, bool executing, int16_t& error) {
  if (!executing) return 0;
  TQlbAccessor* accessor = solver.AccessorOf(slot);
  if (accessor == nullptr) {
    SetError(solver, error, kMsgRecordNotFound, u"");
    return 0;
  }
  std::string value;
  int64_t size = 0;
  // An empty file name stores an empty value, without even a format word, and the returned size is
  // 0.
  if (!fileName.empty()) {
    const std::string name = WideToAnsi(fileName);
    const int64_t kind = format != 0 ? format : BlobTypeFromExt(name);
    std::string content;
    if (kind <= 0 || kind > 0x7FFF || !ReadWholeFile(name, content, platform::kShareExclusive)) {
      return SetError(solver, error, kMsgCannotOpenBlobFile, fileName);
    }
    // The size counts the file's content alone, not the two bytes of the format word put before
    // it.
    size = static_cast<int64_t>(content.size());
    value.assign(2, '\0');
    TvrMemory::PutWord(reinterpret_cast<uint8_t*>(value.data()), 0, static_cast<uint16_t>(2 * kind));
    value += content;
  }
  const TQlbResult stored = accessor->SetMemoString(column, value);
  if (stored < 0) {
    error = static_cast<int16_t>(-stored);
    return 0;
  }
  return size;
}

std::u16string FnGetLinkedFile(TQlbCoreSolver& solver, uint16_t slot, int32_t column, bool executing,
                               int16_t& error) {
  if (!executing) return {};
  TQlbAccessor* accessor = solver.AccessorOf(slot);
  if (accessor == nullptr) return {};
  std::string data;
  const TQlbResult r = accessor->ReadBlob(column, data);
  if (r < 0) {
    SetError(solver, error, static_cast<int16_t>(-r), u"");
    return {};
  }
  // An empty value or copied content has no linked file; that gives an empty text and no error.
  if (data.size() < 2 || (TvrMemory::GetWord(reinterpret_cast<const uint8_t*>(data.data()), 0) & 1) == 0) return {};
  std::string path;
  const int16_t refused = LinkedBlobFile(*accessor, column, data, path);
  if (refused != 0) {
    SetError(solver, error, refused, AnsiToWide(path));
    return {};
  }
  return AnsiToWide(path);
}

// Reports failure through its return value alone: -2 for a slot that is not open, -3 for a column
// out of range, otherwise the engine's negative code. No error text is set.
int16_t FnSubstColumn(TQlbCoreSolver& solver, std::u16string_view oldString, uint16_t slot, int64_t column,
                      int64_t flag) {
  TQlbAccessor* accessor = solver.IsSlotOpen(slot) ? solver.AccessorOf(slot) : nullptr;
  if (accessor == nullptr) return -2;
  TQlbRelation& relation = accessor->Relation();
  // Columns count from 1. The range is checked on the 64-bit value, so the narrowing below cannot
  // wrap a huge number into a valid column.
  if (column < 1 || column > relation.GetColumnCount()) return -3;
  const auto n = static_cast<int32_t>(column);
  std::u16string text;
  TQlbResult r = 0;
  if (relation.GetColumnType(n) == kColumnMemo) {
    std::string ansi;
    r = accessor->ReadMemo(n, ansi);
    text = AnsiToWide(ansi);
  } else {
    r = accessor->GetFieldAsWideString(n, text);
  }
  if (r < 0) return static_cast<int16_t>(r);
  MemTextReplace(oldString, text, static_cast<int32_t>(flag));
  return 0;
}

}  // namespace qlb
