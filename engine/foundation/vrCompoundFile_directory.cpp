// The container's directories: entries read and written in the directory's
// virtual file, and the paths that reach a file or a directory through them.
#include "foundation/vrCompoundFile.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "foundation/vrCompoundFile_internal.h"
#include "foundation/QlbDates.h"
#include "foundation/vrMemory.h"

namespace qlb {

using namespace compound_file;

namespace compound_file {

char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The platform's CompareText equality: ASCII letters without case.
bool SameText(std::string_view a, std::string_view b) {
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

}  // namespace compound_file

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

template <class F>
int32_t TvrVirtualDirectory::ScanNames(int32_t start, F&& match) {
  // A run of entries at a time, their names compared where they lie: a
  // lookup reads the directory without a string per entry.
  constexpr int32_t kRun = 32;
  uint8_t b[kRun * kEntrySize];
  const int32_t count = EntryCount();
  for (int32_t first = std::max(start, 0); first < count; first += kRun) {
    const int32_t n = std::min(kRun, count - first);
    const int64_t bytes = int64_t{n} * kEntrySize;
    if (ReadData(b, bytes, int64_t{first} * kEntrySize) != bytes) owner_.RaiseDamaged();
    for (int32_t i = 0; i < n; ++i) {
      const char* name = reinterpret_cast<const char*>(b + static_cast<size_t>(i) * kEntrySize + kNameAt);
      if (match(std::string_view(name, strnlen(name, kNameField)))) return first + i;
    }
  }
  return -1;
}

int32_t TvrVirtualDirectory::FindEntry(const std::string& pattern, int32_t start) {
  const bool any = !pattern.empty() && pattern[0] == '*';
  return ScanNames(start, [&](std::string_view name) { return !name.empty() && (any || SameText(name, pattern)); });
}

int32_t TvrVirtualDirectory::FindName(const std::string& name) {
  if (name.empty() || name.size() > kMaxName) return -1;
  return ScanNames(0, [&](std::string_view entry) { return SameText(entry, name); });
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

TvrVirtualFile* TvrCompoundFileImpl::EntryObject(TvrVirtualDirectory& parent, int32_t entryIndex) {
  for (const auto& f : files_) {
    // An object whose file another process deleted stands for nothing: the
    // entry may hold another file now.
    if (f && f->parent_ == &parent && f->entryIndex_ == entryIndex && !f->Vanished()) return f.get();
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
  object->entryName_ = e.Name;
  object->entryCreated_ = e.Created;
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
    // must reach the container before the object goes. A sealed or held
    // unit takes them in: only its release ends it (a transaction's log,
    // closed and deleted at its commit, would else end the unit halfway
    // and start another).
    if (lockState_ == kWriterLock) {
      if (AnyClientWriting()) {
        file.Flush();
      } else if (AnyUnitSealed() || unitHeld_) {
        try {
          file.Flush();
        } catch (...) {
          // A unit with a page that could not be written cannot end whole:
          // it is rolled back, and its holder learns of it.
          AbortUnit();
          DropFile(file);
          throw;
        }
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

}  // namespace qlb
