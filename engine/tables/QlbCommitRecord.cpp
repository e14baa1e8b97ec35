#include "tables/QlbCommitRecord.h"

#include <cstdio>
#include <cstring>

#include "foundation/vrFileSystem.h"
#include "foundation/vrMemory.h"
#include "platform/PlatformRandom.h"

namespace qlb {
namespace {

constexpr uint64_t kDigestPrime = 0x100000001B3ull;
constexpr size_t kEntryFixed = 2 + 8 + 8;
constexpr size_t kTrailer = 8;
// A record names a few logs; anything larger is no record of ours.
constexpr int64_t kLargestRecord = 1 << 20;

void PutUInt64(uint8_t* at, size_t offset, uint64_t value) {
  TvrMemory::PutInt64(at, offset, static_cast<int64_t>(value));
}
uint64_t GetUInt64(const uint8_t* at, size_t size, size_t offset) {
  return static_cast<uint64_t>(TvrMemory::GetInt64(at, size, offset));
}

// The whole file, or empty when it cannot be read whole.
std::vector<uint8_t> ReadWhole(TvrFileSystem& fileSystem, const std::string& name) {
  const int32_t handle = fileSystem.FileOpen(name, platform::kOpenRead | platform::kShareDenyNone);
  if (handle < 0) return {};
  std::vector<uint8_t> bytes;
  try {
    const int64_t size = fileSystem.FileSize(handle);
    if (size > 0 && size <= kLargestRecord) {
      bytes.resize(static_cast<size_t>(size));
      if (fileSystem.FileRead(handle, bytes.data(), size, 0) != size) bytes.clear();
    }
  } catch (...) {
    bytes.clear();
  }
  fileSystem.FileClose(handle);
  return bytes;
}

// The names of the record files in the folder.
std::vector<std::string> RecordsIn(TvrFileSystem& fileSystem, const std::string& folder) {
  std::vector<std::string> names;
  TvrSearchRec rec;
  if (fileSystem.FindFirst(folder + "*" + TQlbCommitRecord::kExtension, 0, rec)) {
    do {
      if ((rec.Attr & platform::kAttrDirectory) == 0) names.push_back(folder + rec.Name);
    } while (fileSystem.FindNext(rec));
  }
  fileSystem.FindClose(rec);
  return names;
}

bool SameName(TvrFileSystem& fileSystem, const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  if (!fileSystem.IsCaseInsensitive()) return a == b;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

uint64_t TQlbCommitRecord::Digest(const void* bytes, size_t count, uint64_t digest) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < count; ++i) digest = (digest ^ p[i]) * kDigestPrime;
  return digest;
}

std::vector<uint8_t> TQlbCommitRecord::Encode(const std::vector<TQlbCommitEntry>& entries) {
  size_t size = kHeaderSize + kTrailer;
  for (const TQlbCommitEntry& entry : entries) size += kEntryFixed + entry.LogName.size();
  std::vector<uint8_t> bytes(size);
  uint8_t* p = bytes.data();
  TvrMemory::PutUInt32(p, 0, kMarker);
  TvrMemory::PutWord(p, 4, kVersion);
  TvrMemory::PutWord(p, 6, static_cast<uint16_t>(entries.size()));
  TvrMemory::PutUInt32(p, 8, static_cast<uint32_t>(size));
  size_t at = kHeaderSize;
  for (const TQlbCommitEntry& entry : entries) {
    const size_t length = entry.LogName.size();
    TvrMemory::PutWord(p, at, static_cast<uint16_t>(length));
    if (length > 0) std::memcpy(p + at + 2, entry.LogName.data(), length);
    TvrMemory::PutInt64(p, at + 2 + length, entry.LogSize);
    PutUInt64(p, at + 10 + length, entry.LogDigest);
    at += kEntryFixed + length;
  }
  PutUInt64(p, at, Digest(p, at));
  return bytes;
}

bool TQlbCommitRecord::Decode(const uint8_t* bytes, size_t count, std::vector<TQlbCommitEntry>& entries) {
  entries.clear();
  if (count < kHeaderSize + kTrailer) return false;
  if (TvrMemory::GetUInt32(bytes, count, 0) != kMarker || TvrMemory::GetWord(bytes, count, 4) != kVersion ||
      TvrMemory::GetUInt32(bytes, count, 8) != count) {
    return false;
  }
  if (GetUInt64(bytes, count, count - kTrailer) != Digest(bytes, count - kTrailer)) return false;
  const uint16_t n = TvrMemory::GetWord(bytes, count, 6);
  size_t at = kHeaderSize;
  for (uint16_t i = 0; i < n; ++i) {
    if (at + kEntryFixed > count - kTrailer) return false;
    const size_t length = TvrMemory::GetWord(bytes, count, at);
    if (at + kEntryFixed + length > count - kTrailer) return false;
    TQlbCommitEntry entry;
    entry.LogName.assign(reinterpret_cast<const char*>(bytes) + at + 2, length);
    entry.LogSize = TvrMemory::GetInt64(bytes, count, at + 2 + length);
    entry.LogDigest = GetUInt64(bytes, count, at + 10 + length);
    entries.push_back(std::move(entry));
    at += kEntryFixed + length;
  }
  if (at != count - kTrailer || n == 0) {
    entries.clear();
    return false;
  }
  return true;
}

// "!" is part of a name inside a container, not a folder's end.
std::string TQlbCommitRecord::FolderOf(const std::string& fileName) {
  const size_t cut = fileName.find_last_of("\\/:");
  return cut == std::string::npos ? std::string() : fileName.substr(0, cut + 1);
}

TQlbResult TQlbCommitRecord::Write(const std::string& folder, const std::vector<TQlbCommitEntry>& entries) {
  const std::vector<uint8_t> bytes = Encode(entries);
  // A name nobody uses: the records of other sessions' commits may be there.
  for (int tries = 0; tries < 8 && fileName_.empty(); ++tries) {
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(platform::RandomU64()));
    const std::string candidate = folder + name + kExtension;
    if (!fileSystem_.FileExists(candidate)) fileName_ = candidate;
  }
  if (fileName_.empty()) return -1;
  const int32_t handle = fileSystem_.FileCreate(fileName_);
  if (handle < 0) {
    fileName_.clear();
    return -1;
  }
  // Held while the record is not whole: a recovery removes only a record
  // that is not whole and not held, which its dead writer left.
  bool written = false;
  try {
    if (fileSystem_.LockRange(handle, true, 0, 1)) {
      written = fileSystem_.FileWrite(handle, bytes.data(), static_cast<int64_t>(bytes.size()), 0) ==
                static_cast<int64_t>(bytes.size());
      fileSystem_.UnlockRange(handle, true, 0, 1);
    }
  } catch (...) {
    written = false;
  }
  fileSystem_.FileClose(handle);
  // Taken for a dead writer's before it was held: the commit cannot count
  // on it.
  written = written && fileSystem_.FileExists(fileName_);
  if (!written) {
    // Part of a record names nothing; it goes if it can.
    fileSystem_.DeleteFile(fileName_);
    fileName_.clear();
    return -1;
  }
  entries_ = entries;
  return 0;
}

bool TQlbCommitRecord::LogsGoneButFirst() {
  for (size_t i = 1; i < entries_.size(); ++i) {
    if (fileSystem_.FileExists(entries_[i].LogName)) return false;
  }
  return true;
}

TQlbResult TQlbCommitRecord::Remove() {
  if (fileName_.empty()) return 0;
  const bool removed = fileSystem_.DeleteFile(fileName_) || !fileSystem_.FileExists(fileName_);
  if (removed) fileName_.clear();
  return removed ? 0 : -1;
}

bool TQlbCommitRecord::AnyIn(TvrFileSystem& fileSystem, const std::string& folder) {
  return !RecordsIn(fileSystem, folder).empty();
}

bool TQlbCommitRecord::Names(TvrFileSystem& fileSystem, const TQlbCommitEntry& log) {
  for (const std::string& name : RecordsIn(fileSystem, FolderOf(log.LogName))) {
    const std::vector<uint8_t> bytes = ReadWhole(fileSystem, name);
    std::vector<TQlbCommitEntry> entries;
    if (!Decode(bytes.data(), bytes.size(), entries)) continue;
    for (const TQlbCommitEntry& entry : entries) {
      if (entry.LogSize == log.LogSize && entry.LogDigest == log.LogDigest &&
          SameName(fileSystem, entry.LogName, log.LogName)) {
        return true;
      }
    }
  }
  return false;
}

// A record that is not whole stays while its writer holds it: that commit
// is under way. One that nobody holds was left by a writer killed inside
// its write, whose logs are all there and undone.
void TQlbCommitRecord::DropTorn(TvrFileSystem& fileSystem, const std::string& name) {
  const int32_t handle = fileSystem.FileOpen(name, platform::kOpenReadWrite | platform::kShareDenyNone);
  if (handle < 0) return;
  bool torn = false;
  try {
    if (fileSystem.LockRange(handle, true, 0, 1)) {
      std::vector<uint8_t> bytes;
      const int64_t size = fileSystem.FileSize(handle);
      if (size >= 0 && size <= kLargestRecord) {
        bytes.resize(static_cast<size_t>(size));
        if (size > 0 && fileSystem.FileRead(handle, bytes.data(), size, 0) != size) bytes.clear();
      }
      std::vector<TQlbCommitEntry> entries;
      torn = !Decode(bytes.data(), bytes.size(), entries);
      fileSystem.UnlockRange(handle, true, 0, 1);
    }
  } catch (...) {
    torn = false;  // left for a later recovery
  }
  fileSystem.FileClose(handle);
  // Deleted once no handle is open on it; a commit that made it meanwhile
  // finds it gone before it counts on it.
  if (torn) fileSystem.DeleteFile(name);
}

void TQlbCommitRecord::DropFinished(TvrFileSystem& fileSystem, const std::string& folder) {
  for (const std::string& name : RecordsIn(fileSystem, folder)) {
    const std::vector<uint8_t> bytes = ReadWhole(fileSystem, name);
    std::vector<TQlbCommitEntry> entries;
    if (!Decode(bytes.data(), bytes.size(), entries)) {
      DropTorn(fileSystem, name);
      continue;
    }
    bool left = false;
    for (const TQlbCommitEntry& entry : entries) left = left || fileSystem.FileExists(entry.LogName);
    if (!left) fileSystem.DeleteFile(name);
  }
}

}  // namespace qlb
