/*
 * Supplies the shared defaults of the file-system interface and the variant that works on
 * operating-system files by forwarding to the platform layer. Calls that take a name mostly pass
 * it through Resolve first, while calls that take a handle go straight down. Failures come back as
 * a return value with the reason in the platform's last error, except that FileSize and
 * SetFileSize throw.
 */
#include "foundation/vrFileSystem.h"

#include <string_view>

#include "foundation/QlbErrors.h"
#include "foundation/vrUtils.h"
#include "platform/PlatformFileExtra.h"
#include "platform/PlatformFileId.h"

namespace qlb {
// The buffer starts uninitialised, so a user of Scratch() must write bytes before reading them.
TvrFileSystem::TvrFileSystem()
    : scratch_(std::make_unique_for_overwrite<unsigned char[]>(kScratchSize)) {}

TvrFileSystem::~TvrFileSystem() = default;

void TvrFileSystem::GetRootDirectory(std::string& directory) { directory.assign(1, '\\'); }

// Only the first match counts: if a pattern meets a directory first, the answer is false even when
// a file would follow.
bool TvrFileSystem::FileExists(const std::string& name) {
  TvrSearchRec rec;
  // The && keeps rec.Attr from being read when the search found nothing.
  const bool found = FindFirst(name, 0, rec) && (rec.Attr & platform::kAttrDirectory) == 0;
  // Reached after a failed FindFirst too, so every FindClose must accept such a record.
  FindClose(rec);
  return found;
}

std::string TvrOSFileSystem::Resolve(const std::string& name) const {
  return root_.empty() ? name : ExpandRelativePath(root_, name);
}

// No copy is kept here: the code lives in the platform layer, where GetLastError reads it back.
void TvrOSFileSystem::SetLastError(int32_t code) { platform::SetLastError(code); }

int32_t TvrOSFileSystem::GetLastError() { return platform::LastError(); }

int32_t TvrOSFileSystem::FileCreate(const std::string& name) {
  // The folder pointer is borrowed for the call, and null until Confine has been given one.
  return platform::FileCreate(Resolve(name), confined_.get());
}

int32_t TvrOSFileSystem::FileOpen(const std::string& name, uint32_t mode) {
  return platform::FileOpen(Resolve(name), mode, confined_.get());
}

int32_t TvrOSFileSystem::FileOpenOrCreate(const std::string& name, uint32_t mode) {
  return platform::FileOpenOrCreate(Resolve(name), mode, confined_.get());
}

int64_t TvrOSFileSystem::FileRead(int32_t handle, void* buffer, int64_t count, int64_t offset) {
  // The 0 returned here looks like a read that moved no bytes; only the last error tells the two
  // apart.
  if (offset < 0) {
    platform::SetLastError(platform::kErrorNegativeSeek);
    return 0;
  }
  return platform::FileRead(handle, buffer, count, offset);
}

int64_t TvrOSFileSystem::FileWrite(int32_t handle, const void* buffer, int64_t count,
                                   int64_t offset) {
  if (offset < 0) {
    platform::SetLastError(platform::kErrorNegativeSeek);
    return 0;
  }
  return platform::FileWrite(handle, buffer, count, offset);
}

int64_t TvrOSFileSystem::FileSize(int32_t handle) {
  const int64_t size = platform::FileSize(handle);
  if (size < 0) {
    throw EvrException("Windows cannot determine file size (" +
                       std::to_string(platform::LastError()) + ").");
  }
  return size;
}

bool TvrOSFileSystem::SetFileSize(int32_t handle, int64_t size) {
  if (!platform::SetFileSize(handle, size)) throw EInOutError("Cannot set end of of file");
  return true;
}

// The size is asked anew on each call, so a failure throws from here as well. With 8192 bytes,
// position 8191 gives false and 8192 gives true; an empty file is at its end at 0.
bool TvrOSFileSystem::IsEof(int32_t handle, int64_t position) {
  return position >= FileSize(handle);
}

void TvrOSFileSystem::FileClose(int32_t handle) { platform::FileClose(handle); }

bool TvrOSFileSystem::LockRange(int32_t handle, bool /*exclusive*/, int64_t first, int64_t end) {
  // Tested before the casts, since a negative value would turn into a huge unsigned one. An empty
  // range is refused too. First 100 and end 110 become start 100, length 10.
  if (first < 0 || end <= first) {
    platform::SetLastError(platform::kErrorInvalidParameter);
    return false;
  }
  return platform::LockRange(handle, static_cast<uint64_t>(first),
                             static_cast<uint64_t>(end - first));
}

// Converts bounds exactly as LockRange does, so equal arguments name the same bytes.
bool TvrOSFileSystem::UnlockRange(int32_t handle, bool /*exclusive*/, int64_t first, int64_t end) {
  if (first < 0 || end <= first) {
    platform::SetLastError(platform::kErrorInvalidParameter);
    return false;
  }
  return platform::UnlockRange(handle, static_cast<uint64_t>(first),
                               static_cast<uint64_t>(end - first));
}

bool TvrOSFileSystem::CreateDir(const std::string& name) {
  return platform::CreateDir(Resolve(name));
}

bool TvrOSFileSystem::RemoveDir(const std::string& name) {
  return platform::RemoveDir(Resolve(name));
}

bool TvrOSFileSystem::FindFirst(const std::string& pattern, uint32_t attrMask,
                                TvrSearchRec& rec) {
  return platform::FindFirst(Resolve(pattern), attrMask, rec);
}

bool TvrOSFileSystem::FileExists(const std::string& name) {
  // Only the part after the last separator decides: "data\t*.dat" has from = 5 and a wildcard, so
  // it is searched for. An empty name, or one ending in a separator, goes the same way.
  const size_t cut = name.find_last_of("\\/:");
  const size_t from = cut == std::string::npos ? 0 : cut + 1;
  if (from == name.size() || name.find_first_of("*?", from) != std::string::npos) {
    // The name goes on unresolved because the base calls back into this class's FindFirst, which
    // resolves it.
    return TvrFileSystem::FileExists(name);
  }
  return platform::FileExists(Resolve(name));
}

bool TvrOSFileSystem::FindNext(TvrSearchRec& rec) { return platform::FindNext(rec); }

void TvrOSFileSystem::FindClose(TvrSearchRec& rec) { platform::FindClose(rec); }

bool TvrOSFileSystem::DeleteFile(const std::string& name) {
  return platform::DeleteFile(Resolve(name));
}

bool TvrOSFileSystem::RenameFile(const std::string& oldName, const std::string& newName) {
  // The new name is also taken from the root, not from the old file's folder.
  return platform::RenameFile(Resolve(oldName), Resolve(newName));
}

void TvrOSFileSystem::ExpandFileName(const std::string& name, std::string& fullName) {
  fullName = platform::ExpandFileName(name);
}

bool TvrOSFileSystem::NameIdentity(const std::string& name, uint64_t& device, uint64_t& inode) {
  const std::string resolved = Resolve(name);
  std::string relative;
  // A link that leads out must not make the cache share a storage of the file outside.
  if (confined_ && confined_->Holds(resolved, relative)) return confined_->Identity(relative, device, inode);
  return platform::PathIdentity(platform::ToDiskPath(resolved), device, inode);
}

bool TvrOSFileSystem::HandleIdentity(int32_t handle, uint64_t& device, uint64_t& inode) {
  return platform::FileIdentity(handle, device, inode);
}

}  // namespace qlb
