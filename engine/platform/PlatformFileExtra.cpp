#include "platform/PlatformFileExtra.h"
#include "platform/PlatformSys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qlb::platform {
namespace {

// Each round that misses means another process created or deleted the file
// in between; that cannot go on for long.
constexpr int kCreateRounds = 64;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The on-disk path of the entry, under the name or a case variant of it, that
// names the file `target`. The exact name wins: when it exists and names
// another file, FileOpen would open that one, so no variant counts.
bool FindEntryOf(const std::string& name, const struct stat& target, std::string& diskPath,
                 struct stat* found = nullptr) {
  const std::string exact = ToDiskPath(name);
  struct stat st;
  if (sys::stat(exact.c_str(), &st) == 0) {
    if (!SameFile(st, target)) return false;
    diskPath = exact;
    if (found != nullptr) *found = st;
    return true;
  }
  if (errno != ENOENT) return false;
  size_t cut = name.size();
  while (cut > 0 && name[cut - 1] != '\\' && name[cut - 1] != '/')
    --cut;
  const std::string directory = ToDiskPath(name.substr(0, cut));  // empty or ending in "/"
  SearchRec rec;
  bool matched = false;
  for (bool more = FindFirst(name, 0, rec); more && !matched; more = FindNext(rec)) {
    const std::string path = directory + ToDiskPath(rec.Name);
    if (sys::stat(path.c_str(), &st) == 0 && SameFile(st, target)) {
      diskPath = path;
      if (found != nullptr) *found = st;
      matched = true;
    }
  }
  FindClose(rec);
  return matched;
}

struct stat TargetOf(uint64_t device, uint64_t inode) {
  struct stat target {};
  target.st_dev = static_cast<dev_t>(device);
  target.st_ino = static_cast<ino_t>(inode);
  return target;
}

// Unlinks the entry of the name that leads to the target, found as
// FindEntryOf finds it.
bool DeleteEntryOf(const std::string& name, const struct stat& target) {
  std::string diskPath;
  if (!FindEntryOf(name, target, diskPath)) {
    SetLastError(kErrorFileNotFound);
    return false;
  }
  if (sys::unlink(diskPath.c_str()) != 0) {
    SetLastError(MapErrno(errno));
    return false;
  }
  return true;
}

}  // namespace

FileHandle FileOpenOrCreate(const std::string& name, uint32_t mode, TConfinedFolder* confined) {
  for (int round = 0; round < kCreateRounds; ++round) {
    FileHandle handle = FileOpen(name, mode, confined);
    if (handle >= 0 || LastError() != kErrorFileNotFound) return handle;
    handle = FileCreateNew(name, mode, confined);
    if (handle >= 0 || LastError() != kErrorAlreadyExists) return handle;
  }
  SetLastError(kErrorSharingViolation);
  return kInvalidHandle;
}

bool NameRefersToHandle(const std::string& name, FileHandle handle) {
  struct stat target;
  if (sys::fstat(handle, &target) != 0) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  std::string diskPath;
  return FindEntryOf(name, target, diskPath);
}

bool DeleteEntryOfHandle(const std::string& name, FileHandle handle) {
  struct stat target;
  if (sys::fstat(handle, &target) != 0) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  return DeleteEntryOf(name, target);
}

bool NameRefersToFile(const std::string& name, uint64_t device, uint64_t inode, int64_t& size) {
  std::string diskPath;
  struct stat found;
  if (!FindEntryOf(name, TargetOf(device, inode), diskPath, &found)) return false;
  size = static_cast<int64_t>(found.st_size);
  return true;
}

bool DeleteEntryOfFile(const std::string& name, uint64_t device, uint64_t inode) {
  return DeleteEntryOf(name, TargetOf(device, inode));
}

}  // namespace qlb::platform
