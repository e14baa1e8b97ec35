#include "platform/PlatformFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/PlatformCaseLookup.h"
#include "platform/PlatformCodePage.h"
#include "platform/PlatformSys.h"
#include "platform/PlatformWriteDeath.h"

namespace qlb::platform {

// The one mapping from errno to the engine's error codes.
int32_t MapErrno(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ELOOP: return kErrorAccessDenied;
    case ETXTBSY:
    case EBUSY: return kErrorSharingViolation;
    case EAGAIN: return kErrorLockViolation;
    case EEXIST: return kErrorAlreadyExists;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return kErrorDiskFull;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EBADF: return kErrorInvalidHandle;
    case EINVAL: return kErrorInvalidParameter;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EXDEV: return kErrorNotSameDevice;
    case ENAMETOOLONG: return kErrorFilenameTooLong;
    default: return kErrorGeneric;
  }
}

std::string SystemErrorMessage(int32_t code) {
  switch (code) {
    case kErrorFileNotFound: return "The system cannot find the file specified";
    case kErrorPathNotFound: return "The system cannot find the path specified";
    case kErrorAccessDenied: return "Access is denied";
    case kErrorInvalidHandle: return "The handle is invalid";
    case kErrorSharingViolation:
      return "The process cannot access the file because it is being used by another process";
    case kErrorLockViolation:
      return "The process cannot access the file because another process has locked a portion "
             "of the file";
    case kErrorDiskFull: return "There is not enough space on the disk";
    case kErrorAlreadyExists: return "Cannot create a file when that file already exists";
    default: return "System error.  Code: " + std::to_string(code);
  }
}

namespace {

thread_local int32_t tLastError = kErrorSuccess;

// Byte offsets inside the share-lock range (see the header).
constexpr off_t kShareBase = static_cast<off_t>(kShareLockBase);
constexpr off_t kGuardByte = 0;
// Each write byte follows its read byte: access write at 2, deny write at 4.
constexpr off_t kAccessReadByte = 1;
constexpr off_t kDenyReadByte = 3;

constexpr int kOpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // O_NONBLOCK: never hang on a FIFO
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kNewDirMode = 0777;
constexpr uint32_t kNoAttributes = 0xFFFFFFFFu;


bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The directory part of an on-disk path ("." for a bare name).
std::string DiskDirectory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A missing name is 2 when its directory exists and 3 when it does not.
int32_t ErrnoCode(int err, const std::string& diskPath) {
  if (err != ENOENT) return MapErrno(err);
  struct stat st;
  const std::string dir = DiskDirectory(diskPath);
  if (sys::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kErrorPathNotFound;
  return kErrorFileNotFound;
}

bool Fail(int32_t code) {
  tLastError = code;
  return false;
}

FileHandle FailHandle(int32_t code) {
  tLastError = code;
  return kInvalidHandle;
}

int64_t FailTransfer(int32_t code) {
  tLastError = code;
  return -1;
}

// Wildcard match of an ANSI name, ignoring case: "*" any run, "?" one character.
bool MatchMask(const std::string& mask, const std::string& name) {
  size_t m = 0, n = 0, starM = std::string::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      starM = m++;
      starN = n;
    } else if (m < mask.size() &&
               (mask[m] == '?' || FoldAnsi(static_cast<unsigned char>(mask[m])) ==
                                      FoldAnsi(static_cast<unsigned char>(name[n])))) {
      ++m;
      ++n;
    } else if (starM != std::string::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

// The on-disk path of an existing entry, trying the case variant on a miss.
// `absent`: no entry of the name in any case, in a directory that exists.
std::string ExistingDiskPath(const std::string& name, bool& absent) {
  absent = false;
  std::string path = ToDiskPath(name);
  struct stat st;
  if (sys::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    std::string variant;
    bool directorySeen = false;
    if (FindCaseVariant(path, variant, directorySeen)) return variant;
    absent = directorySeen;
  }
  return path;
}

std::string ExistingDiskPath(const std::string& name) {
  bool absent = false;
  return ExistingDiskPath(name, absent);
}

int OfdLock(int fd, int command, short type, off_t start, off_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  fl.l_pid = 0;  // required for open-file-description locks
  return sys::fcntl(fd, command, &fl);
}

// 1 when another open file description holds a lock in the share bytes
// [first, first + count), 0 when none does, -1 on failure (errno set).
int OthersHoldShareBytes(int fd, off_t first, off_t count) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareBase + first;
  fl.l_len = count;
  if (sys::fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
  return fl.l_type == F_UNLCK ? 0 : 1;
}

// Serialises the share checks on one file across handles and processes while
// it lives. Exclusive on a descriptor that can write; a read-only descriptor
// can only share it, which still excludes every writer (see TakeShareLocks for
// why two readers need no more).
class ShareGuard {
 public:
  ShareGuard(int fd, bool writable) : fd_(fd) {
    const short type = writable ? F_WRLCK : F_RDLCK;
    for (;;) {
      if (OfdLock(fd, F_OFD_SETLKW, type, kShareBase + kGuardByte, 1) == 0) {
        held_ = true;
        return;
      }
      if (errno != EINTR) return;
    }
  }
  ~ShareGuard() {
    if (held_) OfdLock(fd_, F_OFD_SETLK, F_UNLCK, kShareBase + kGuardByte, 1);
  }
  ShareGuard(const ShareGuard&) = delete;
  ShareGuard& operator=(const ShareGuard&) = delete;
  bool Held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

struct ShareRequest {
  bool accessRead = false;
  bool accessWrite = false;
  bool denyRead = false;
  bool denyWrite = false;
};

bool DecodeMode(uint32_t mode, ShareRequest& request) {
  switch (mode & 0x0F) {
    case kOpenRead: request.accessRead = true; break;
    case kOpenWrite: request.accessWrite = true; break;
    case kOpenReadWrite: request.accessRead = request.accessWrite = true; break;
    default: return false;
  }
  switch (mode & 0xF0) {
    case kShareCompat:
    case kShareExclusive: request.denyRead = request.denyWrite = true; break;
    case kShareDenyWrite: request.denyWrite = true; break;
    case kShareDenyRead: request.denyRead = true; break;
    case kShareDenyNone: break;
    default: return false;
  }
  return true;
}

// Shared-locks whichever of the two adjacent share bytes at `low` are marked.
bool TakeShareBytes(int fd, bool lowByte, bool highByte, off_t low) {
  if (!lowByte && !highByte) return true;
  const off_t first = lowByte ? low : low + 1;
  const off_t count = (lowByte && highByte) ? 2 : 1;
  return OfdLock(fd, F_OFD_SETLK, F_RDLCK, kShareBase + first, count) == 0;
}

// Whether other handles hold either of the marked bytes at `low` (as above).
int OthersHoldEither(int fd, bool lowByte, bool highByte, off_t low) {
  if (!lowByte && !highByte) return 0;
  const off_t first = lowByte ? low : low + 1;
  const off_t count = (lowByte && highByte) ? 2 : 1;
  return OthersHoldShareBytes(fd, first, count);
}

// Marks this handle's access and denials, then looks for another handle whose
// marks exclude them. Marking before looking means two racing opens can never
// both succeed (the later one always sees the earlier one's marks); under the
// guard only two read-only opens race, and at worst both fail with 32.
int32_t TakeShareLocks(int fd, const ShareRequest& r) {
  if (!TakeShareBytes(fd, r.accessRead, r.accessWrite, kAccessReadByte) ||
      !TakeShareBytes(fd, r.denyRead, r.denyWrite, kDenyReadByte)) {
    return MapErrno(errno);
  }
  int held = OthersHoldEither(fd, r.accessRead, r.accessWrite, kDenyReadByte);
  if (held == 0) held = OthersHoldEither(fd, r.denyRead, r.denyWrite, kAccessReadByte);
  if (held < 0) return MapErrno(errno);
  return held ? kErrorSharingViolation : kErrorSuccess;
}

// Keeps descriptors 0..2 free for the standard streams, so that no handle is
// ever below 1 (callers treat such a handle as a failure).
int AboveStandardStreams(int fd) {
  if (fd > 2) return fd;
  const int moved = sys::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  sys::close(fd);
  errno = err;
  return moved;
}

bool SameFile(const std::string& diskPath, const struct stat& opened) {
  struct stat now;
  return sys::stat(diskPath.c_str(), &now) == 0 && now.st_dev == opened.st_dev &&
         now.st_ino == opened.st_ino;
}

enum class Disposition { kOpenExisting, kCreateAlways, kCreateNew };

// Where an open finds its name: by the on-disk path, or, for a name inside a
// confined folder, by the part of the path after `prefix`, beneath `folder`.
struct OpenPlace {
  int folder = -1;
  size_t prefix = 0;
  bool noLinks = false;
};

int OpenIn(const OpenPlace& place, const std::string& path, int flags, mode_t mode = 0) {
  if (place.folder < 0) return sys::open(path.c_str(), flags, mode);
  return OpenAtBeneath(place.folder, path.substr(place.prefix), flags | (place.noLinks ? O_NOFOLLOW : 0), mode);
}

// `directorySeen`: a failure to find the name happened in a directory that exists.
int OpenByDisposition(const OpenPlace& place, std::string& path, int access, Disposition disposition,
                      bool& directorySeen) {
  directorySeen = false;
  switch (disposition) {
    case Disposition::kCreateNew:
      return OpenIn(place, path, access | kOpenFlags | O_CREAT | O_EXCL, kNewFileMode);
    case Disposition::kOpenExisting:
    case Disposition::kCreateAlways: {
      int fd = OpenIn(place, path, access | kOpenFlags);
      if (fd >= 0 || errno != ENOENT) return fd;
      std::string variant;
      // The variant lies in the same directory: the part below a confined
      // folder keeps its start.
      if (FindCaseVariant(path, variant, directorySeen)) {
        path = variant;
        fd = OpenIn(place, path, access | kOpenFlags);
        if (fd >= 0 || errno != ENOENT) return fd;
      }
      if (disposition == Disposition::kOpenExisting) return -1;
      directorySeen = false;
      return OpenIn(place, path, access | kOpenFlags | O_CREAT | O_EXCL, kNewFileMode);
    }
  }
  return -1;
}

FileHandle OpenFile(const std::string& name, uint32_t mode, Disposition disposition, TConfinedFolder* confined) {
  ShareRequest request;
  if (!DecodeMode(mode, request)) return FailHandle(kErrorInvalidParameter);
  // Write access needs a descriptor that can take exclusive locks: O_RDWR.
  const int access = request.accessWrite ? O_RDWR : O_RDONLY;
  std::string diskPath = ToDiskPath(name);
  OpenPlace place;
  std::string relative;
  if (confined != nullptr && confined->Holds(name, relative)) {
    place.folder = confined->Descriptor();
    place.noLinks = confined->RefusesLinks();
    if (place.folder < 0) return FailHandle(errno == ENOENT ? kErrorPathNotFound : MapErrno(errno));
    const std::string& folder = confined->DiskFolder();
    diskPath = folder == "/" ? "/" + relative : folder + "/" + relative;
    place.prefix = diskPath.size() - relative.size();
  }
  // A delete or rename between open() and the share check is seen by the
  // check of the name below; the open is then made again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string path = diskPath;
    bool directorySeen = false;
    int fd = OpenByDisposition(place, path, access, disposition, directorySeen);
    if (fd < 0 && errno == EEXIST && disposition == Disposition::kCreateAlways) continue;
    if (fd >= 0) fd = AboveStandardStreams(fd);
    if (fd < 0) {
      return FailHandle(errno == ENOENT && directorySeen ? kErrorFileNotFound : ErrnoCode(errno, path));
    }
    struct stat st;
    if (sys::fstat(fd, &st) != 0) {
      const int32_t code = MapErrno(errno);
      sys::close(fd);
      return FailHandle(code);
    }
    if (!S_ISREG(st.st_mode)) {  // a directory or device is not a file of ours
      sys::close(fd);
      return FailHandle(kErrorAccessDenied);
    }
    int32_t code;
    bool stillNamed;
    {
      ShareGuard guard(fd, request.accessWrite);
      code = guard.Held() ? TakeShareLocks(fd, request) : MapErrno(errno);
      stillNamed = code != kErrorSuccess || SameFile(path, st);
    }
    if (code != kErrorSuccess) {
      sys::close(fd);
      return FailHandle(code);
    }
    if (!stillNamed) {
      sys::close(fd);
      continue;
    }
    if (disposition == Disposition::kCreateAlways && st.st_size != 0 && sys::ftruncate(fd, 0) != 0) {
      code = MapErrno(errno);
      sys::close(fd);
      return FailHandle(code);
    }
    return fd;
  }
  return FailHandle(kErrorSharingViolation);
}

// A descriptor on an existing file for checking its share bytes before a
// delete or rename, and whether it can write (and so hold the guard alone).
struct Probe {
  int fd = -1;
  bool writable = false;
  ~Probe() {
    if (fd >= 0) sys::close(fd);
  }
};

// A link is looked at as the link: removing or renaming it never opens the
// file it names, which may lie anywhere.
void OpenProbe(const std::string& path, Probe& probe) {
  probe.fd = sys::open(path.c_str(), O_RDWR | O_NOFOLLOW | kOpenFlags);
  probe.writable = probe.fd >= 0;
  if (probe.fd < 0) probe.fd = sys::open(path.c_str(), O_RDONLY | O_NOFOLLOW | kOpenFlags);
  struct stat st;
  if (probe.fd >= 0 && (sys::fstat(probe.fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    sys::close(probe.fd);
    probe.fd = -1;  // directories and special files carry no share marks
  }
}

// Runs `change` (a delete or rename of `path`, answering an error code)
// unless another handle has the file open; true when the change was made.
template <typename Change>
bool ChangeUnlessOpen(const std::string& path, Change change) {
  Probe probe;
  OpenProbe(path, probe);
  if (probe.fd >= 0) {
    ShareGuard guard(probe.fd, probe.writable);
    if (!guard.Held()) return Fail(MapErrno(errno));
    const int held = OthersHoldShareBytes(probe.fd, kAccessReadByte, 2);
    if (held < 0) return Fail(MapErrno(errno));
    if (held > 0) return Fail(kErrorSharingViolation);
    const int32_t code = change();
    return code == kErrorSuccess || Fail(code);
  }
  const int32_t code = change();
  return code == kErrorSuccess || Fail(code);
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  if (sys::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // File systems without the flag: a link cannot replace either.
  struct stat st;
  if (sys::lstat(from.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    if (sys::link(from.c_str(), to.c_str()) != 0) return -1;
    return sys::unlink(from.c_str());
  }
  if (sys::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return sys::rename(from.c_str(), to.c_str());
}

// Days since 1899-12-30 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 693959;  // 693959: 0000-03-01 to 1899-12-30
}

double LocalDateTime(const struct timespec& ts) {
  struct tm lt {};
  const time_t seconds = ts.tv_sec;
  if (::localtime_r(&seconds, &lt) == nullptr) return 0;
  const int64_t days = DaysFromCivil(lt.tm_year + 1900, static_cast<unsigned>(lt.tm_mon + 1),
                                     static_cast<unsigned>(lt.tm_mday));
  const double secondOfDay = lt.tm_hour * 3600.0 + lt.tm_min * 60.0 + lt.tm_sec +
                             static_cast<double>(ts.tv_nsec) / 1e9;
  return static_cast<double>(days) + secondOfDay / 86400.0;
}

uint32_t AttributesOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return kAttrDirectory;
  return kAttrArchive | ((st.st_mode & S_IWUSR) ? 0u : uint32_t{kAttrReadOnly});
}

struct SearchState {
  std::unique_ptr<DIR, int (*)(DIR*)> dir{nullptr, ::closedir};
  std::string mask;  // ANSI
  bool matchAll = false;
};

bool ValidRange(uint64_t offset, uint64_t length) {
  return length != 0 && offset < kShareLockBase && length <= kShareLockBase - offset;
}

}  // namespace

int32_t LastError() { return tLastError; }
void SetLastError(int32_t code) { tLastError = code; }

FileHandle FileCreate(const std::string& name, TConfinedFolder* confined) {
  return OpenFile(name, kOpenReadWrite | kShareExclusive, Disposition::kCreateAlways, confined);
}

FileHandle FileOpen(const std::string& name, uint32_t mode, TConfinedFolder* confined) {
  return OpenFile(name, mode, Disposition::kOpenExisting, confined);
}

FileHandle FileCreateNew(const std::string& name, uint32_t mode, TConfinedFolder* confined) {
  return OpenFile(name, mode, Disposition::kCreateNew, confined);
}

void FileClose(FileHandle handle) {
  if (handle < 0 || sys::close(handle) != 0) {
    tLastError = handle < 0 ? kErrorInvalidHandle : MapErrno(errno);
  }
}

int64_t FileRead(FileHandle handle, void* buffer, int64_t count, int64_t offset) {
  if (count < 0 || offset < 0) return FailTransfer(kErrorInvalidParameter);
  auto* p = static_cast<unsigned char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t got = sys::pread(handle, p + done, static_cast<size_t>(count - done), offset + done);
    if (got < 0) {
      if (errno == EINTR) continue;
      tLastError = MapErrno(errno);
      return done > 0 ? done : -1;
    }
    if (got == 0) break;  // end of file
    done += got;
  }
  return done;
}

int64_t FileWrite(FileHandle handle, const void* buffer, int64_t count, int64_t offset) {
  if (count < 0 || offset < 0) return FailTransfer(kErrorInvalidParameter);
  const auto* p = static_cast<const unsigned char*>(buffer);
  if (!WriteAboutToBeMade(handle, p, count, offset)) return FailTransfer(kErrorDiskFull);
  int64_t done = 0;
  while (done < count) {
    const ssize_t put = sys::pwrite(handle, p + done, static_cast<size_t>(count - done), offset + done);
    if (put < 0) {
      if (errno == EINTR) continue;
      // A valid descriptor that refuses writing was opened for reading only.
      tLastError = (errno == EBADF && sys::fcntl(handle, F_GETFL) >= 0) ? kErrorAccessDenied
                                                                     : MapErrno(errno);
      return done > 0 ? done : -1;
    }
    done += put;
  }
  return done;
}

int64_t FileSize(FileHandle handle) {
  struct stat st;
  if (sys::fstat(handle, &st) != 0) return FailTransfer(MapErrno(errno));
  return st.st_size;
}

bool SetFileSize(FileHandle handle, int64_t size) {
  if (size < 0) return Fail(kErrorInvalidParameter);
  while (sys::ftruncate(handle, size) != 0) {
    if (errno != EINTR) {
      // A valid descriptor that refuses the change was opened for reading only.
      const bool readOnly = (errno == EINVAL || errno == EBADF) && sys::fcntl(handle, F_GETFL) >= 0;
      return Fail(readOnly ? kErrorAccessDenied : MapErrno(errno));
    }
  }
  return true;
}

bool RestrictToOwner(FileHandle handle) {
  if (::fchmod(handle, S_IRUSR | S_IWUSR) != 0) return Fail(MapErrno(errno));
  return true;
}

bool LockRange(FileHandle handle, uint64_t offset, uint64_t length) {
  if (!ValidRange(offset, length)) return Fail(kErrorInvalidParameter);
  const auto start = static_cast<off_t>(offset);
  const auto size = static_cast<off_t>(length);
  int result = OfdLock(handle, F_OFD_SETLK, F_WRLCK, start, size);
  if (result != 0 && errno == EBADF && sys::fcntl(handle, F_GETFL) >= 0) {
    result = OfdLock(handle, F_OFD_SETLK, F_RDLCK, start, size);  // read-only descriptor
  }
  if (result == 0) return true;
  return Fail(errno == EAGAIN || errno == EACCES ? kErrorLockViolation : MapErrno(errno));
}

bool UnlockRange(FileHandle handle, uint64_t offset, uint64_t length) {
  if (!ValidRange(offset, length)) return Fail(kErrorInvalidParameter);
  if (OfdLock(handle, F_OFD_SETLK, F_UNLCK, static_cast<off_t>(offset),
              static_cast<off_t>(length)) != 0) {
    return Fail(MapErrno(errno));
  }
  return true;
}

bool LockRangeShared(FileHandle handle, uint64_t offset, uint64_t length) {
  if (!ValidRange(offset, length)) return Fail(kErrorInvalidParameter);
  if (OfdLock(handle, F_OFD_SETLK, F_RDLCK, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) {
    return true;
  }
  return Fail(errno == EAGAIN || errno == EACCES ? kErrorLockViolation : MapErrno(errno));
}

int32_t RangeLockedByOthers(FileHandle handle, uint64_t offset, uint64_t length) {
  if (!ValidRange(offset, length)) {
    tLastError = kErrorInvalidParameter;
    return -1;
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  if (sys::fcntl(handle, F_OFD_GETLK, &fl) != 0) {
    tLastError = MapErrno(errno);
    return -1;
  }
  return fl.l_type == F_UNLCK ? 0 : 1;
}

bool CreateDir(const std::string& name) {
  const std::string path = ToDiskPath(name);
  if (sys::mkdir(path.c_str(), kNewDirMode) != 0) return Fail(ErrnoCode(errno, path));
  return true;
}

bool RemoveDir(const std::string& name) {
  const std::string path = ExistingDiskPath(name);
  if (sys::rmdir(path.c_str()) != 0) return Fail(ErrnoCode(errno, path));
  return true;
}

bool DeleteFile(const std::string& name) {
  const std::string path = ExistingDiskPath(name);
  return ChangeUnlessOpen(path, [&path]() -> int32_t {
    return sys::unlink(path.c_str()) == 0 ? kErrorSuccess : ErrnoCode(errno, path);
  });
}

bool RenameFile(const std::string& oldName, const std::string& newName) {
  const std::string from = ExistingDiskPath(oldName);
  const std::string to = ToDiskPath(newName);
  return ChangeUnlessOpen(from, [&from, &to]() -> int32_t {
    if (RenameNoReplace(from, to) == 0) return kErrorSuccess;
    const int err = errno;
    struct stat st;
    // With the source present, a missing name is the new name's directory.
    if (err == ENOENT && sys::lstat(from.c_str(), &st) == 0) return kErrorPathNotFound;
    return ErrnoCode(err, from);
  });
}

uint32_t GetFileAttributes(const std::string& name) {
  // As ExistingDiskPath, keeping what its look found: an entry that is no
  // symbolic link is what the stat below would see.
  std::string path = ToDiskPath(name);
  struct stat st;
  if (sys::lstat(path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) return AttributesOf(st);
  } else if (errno == ENOENT) {
    std::string variant;
    bool directorySeen = false;
    if (FindCaseVariant(path, variant, directorySeen)) {
      path = std::move(variant);
    } else if (directorySeen) {
      tLastError = kErrorFileNotFound;
      return kNoAttributes;
    }
  }
  if (sys::stat(path.c_str(), &st) != 0) {
    tLastError = ErrnoCode(errno, path);
    return kNoAttributes;
  }
  return AttributesOf(st);
}

bool FileExists(const std::string& name) {
  const uint32_t attr = GetFileAttributes(name);
  return attr != kNoAttributes && (attr & kAttrDirectory) == 0;
}

bool DirectoryExists(const std::string& name) {
  const uint32_t attr = GetFileAttributes(name);
  return attr != kNoAttributes && (attr & kAttrDirectory) != 0;
}

std::string ExecutablePath() {
  std::string buffer(4096, '\0');
  const ssize_t n = sys::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::string();
  buffer.resize(static_cast<size_t>(n));
  std::string name = FromDiskName(buffer);
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

std::string GetCurrentDir() {
  std::string buffer(256, '\0');
  while (sys::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      tLastError = MapErrno(errno);
      return std::string();
    }
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  std::string name = FromDiskName(buffer);
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  return name;
}

std::string ExpandFileName(const std::string& name) {
  if (name.empty()) return name;
  const std::string whole = IsSeparator(name[0]) ? name : GetCurrentDir() + '\\' + name;
  // Lexical clean-up of "." and "..", as the original system's expansion does.
  std::vector<std::string_view> parts;
  const std::string_view text(whole);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    const std::string_view part = text.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  out.reserve(whole.size());
  for (const std::string_view part : parts) {
    out += '\\';
    out += part;
  }
  if (out.empty() || IsSeparator(name.back())) out += '\\';
  return out;
}

bool FindFirst(const std::string& pattern, uint32_t attrMask, SearchRec& rec) {
  rec.Handle = nullptr;
  size_t cut = pattern.size();
  while (cut > 0 && !IsSeparator(pattern[cut - 1])) --cut;
  const std::string dirPath = cut == 0 ? std::string(".") : ToDiskPath(pattern.substr(0, cut));
  auto state = std::make_unique<SearchState>();
  state->mask = pattern.substr(cut);
  state->matchAll = state->mask == "*" || state->mask == "*.*";
  state->dir.reset(sys::opendir(dirPath.c_str()));
  if (!state->dir) {
    return Fail(errno == ENOENT ? kErrorPathNotFound : MapErrno(errno));
  }
  rec.ExcludeAttr = (attrMask & kAttrDirectory) ? 0u : uint32_t{kAttrDirectory};
  rec.Handle = state.release();
  if (FindNext(rec)) return true;
  FindClose(rec);
  return Fail(kErrorFileNotFound);
}

bool FindNext(SearchRec& rec) {
  auto* state = static_cast<SearchState*>(rec.Handle);
  if (state == nullptr) return Fail(kErrorInvalidHandle);
  while (const dirent* entry = sys::readdir(state->dir.get())) {
    const std::string name = FromDiskName(entry->d_name);
    if (!state->matchAll && !MatchMask(state->mask, name)) continue;
    struct stat st;
    if (sys::fstatat(::dirfd(state->dir.get()), entry->d_name, &st, 0) != 0) continue;  // dangling
    const uint32_t attr = AttributesOf(st);
    if (attr & rec.ExcludeAttr) continue;
    rec.Name = name;
    rec.Size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    rec.Attr = attr;
    rec.Time = LocalDateTime(st.st_mtim);
    return true;
  }
  return Fail(kErrorNoMoreFiles);
}

void FindClose(SearchRec& rec) {
  std::unique_ptr<SearchState> state(static_cast<SearchState*>(rec.Handle));
  rec.Handle = nullptr;
}

std::string ToDiskPath(const std::string& name) {
  std::string path;
  bool ascii = true;
  for (const char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  path = ascii ? name : AnsiToUtf8(name);  // UTF-8 never holds the byte of "\" in a sequence
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

std::string FromDiskName(const std::string& name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return Utf8ToAnsi(name);
  }
  return name;
}

std::string EngineDirectoryName(const std::string& diskPath) {
  std::string name = FromDiskName(diskPath);
  if (ToDiskPath(name) != diskPath) {
    SetLastError(kErrorPathNotFound);
    return {};
  }
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  name += '\\';
  return name;
}

}  // namespace qlb::platform
