// The system calls of the platform's file code, each counted for
// PlatformSysCalls.h on its way. Only the platform's own sources include it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "platform/PlatformSysCalls.h"

namespace qlb::platform::sys {

using detail::CountSysCall;

inline int open(const char* path, int flags, mode_t mode = 0) {
  // Here and in the wrappers below the count comes before the call, so failed calls count too and
  // errno is left as the system call set it.
  CountSysCall(TSysCall::kOpen);
  return ::open(path, flags, mode);
}
inline int openat(int dirFd, const char* path, int flags, mode_t mode = 0) {
  CountSysCall(TSysCall::kOpen);
  // A relative path starts at dirFd; an absolute one ignores it, and nothing here confines the
  // path to that folder.
  return ::openat(dirFd, path, flags, mode);
}
// openat2 with RESOLVE_BENEATH: -1 with errno ENOSYS where the kernel lacks it.
inline int openat2Beneath(int dirFd, const char* path, int flags, mode_t mode) {
  CountSysCall(TSysCall::kOpen);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  // openat2 rejects a nonzero mode without a creating flag, where open would ignore it.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  // Resolution fails if an absolute path, a ".." or a link would lead out of dirFd, even for a
  // moment; magic links such as those under /proc are refused as well.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // The size tells the kernel which form of the structure it is given, and the zeroed fields ask
  // for nothing more.
  return static_cast<int>(::syscall(SYS_openat2, dirFd, path, &how, sizeof(how)));
}
inline int close(int fd) {
  CountSysCall(TSysCall::kClose);
  return ::close(fd);
}
// Reads at the given offset and leaves the descriptor's own position alone, unlike read below.
inline ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  CountSysCall(TSysCall::kRead);
  return ::pread(fd, buffer, count, offset);
}
inline ssize_t read(int fd, void* buffer, size_t count) {
  CountSysCall(TSysCall::kRead);
  return ::read(fd, buffer, count);
}
inline ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  CountSysCall(TSysCall::kWrite);
  return ::pwrite(fd, buffer, count, offset);
}
// The result is not ended by a zero byte; the returned length is the only end, and a length equal
// to size may mean a cut-off target.
inline ssize_t readlink(const char* path, char* buffer, size_t size) {
  CountSysCall(TSysCall::kRead);
  return ::readlink(path, buffer, size);
}
inline int stat(const char* path, struct stat* st) {
  CountSysCall(TSysCall::kStat);
  return ::stat(path, st);
}
inline int lstat(const char* path, struct stat* st) {
  CountSysCall(TSysCall::kStat);
  return ::lstat(path, st);
}
inline int fstat(int fd, struct stat* st) {
  CountSysCall(TSysCall::kStat);
  return ::fstat(fd, st);
}
inline int fstatat(int dirFd, const char* path, struct stat* st, int flags) {
  CountSysCall(TSysCall::kStat);
  return ::fstatat(dirFd, path, st, flags);
}
inline int fstatfs(int fd, struct statfs* st) {
  CountSysCall(TSysCall::kStat);
  return ::fstatfs(fd, st);
}
// The C function is variadic, so each kind of third argument has its own overload. All three count
// as kLock, whatever the command is.
inline int fcntl(int fd, int command) {
  CountSysCall(TSysCall::kLock);
  return ::fcntl(fd, command);
}
inline int fcntl(int fd, int command, int argument) {
  CountSysCall(TSysCall::kLock);
  return ::fcntl(fd, command, argument);
}
inline int fcntl(int fd, int command, struct flock* lock) {
  CountSysCall(TSysCall::kLock);
  return ::fcntl(fd, command, lock);
}
inline int ftruncate(int fd, off_t size) {
  CountSysCall(TSysCall::kResize);
  return ::ftruncate(fd, size);
}
inline int unlink(const char* path) {
  CountSysCall(TSysCall::kDelete);
  return ::unlink(path);
}
inline int rmdir(const char* path) {
  CountSysCall(TSysCall::kDelete);
  return ::rmdir(path);
}
inline int mkdir(const char* path, mode_t mode) {
  CountSysCall(TSysCall::kCreateDir);
  return ::mkdir(path, mode);
}
inline int rename(const char* from, const char* to) {
  CountSysCall(TSysCall::kRename);
  return ::rename(from, to);
}
// Paths are relative to their folder descriptors, and flags can change the outcome, such as
// RENAME_NOREPLACE to fail when the target exists.
inline int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  CountSysCall(TSysCall::kRename);
  return ::renameat2(fromDir, from, toDir, to, flags);
}
// Counted with the renames, though the old name stays in place.
inline int link(const char* from, const char* to) {
  CountSysCall(TSysCall::kRename);
  return ::link(from, to);
}
inline DIR* opendir(const char* path) {
  CountSysCall(TSysCall::kOpen);
  return ::opendir(path);
}
inline int closedir(DIR* dir) {
  CountSysCall(TSysCall::kClose);
  return ::closedir(dir);
}
// Counted as one call each, though the C library reads entries in batches.
inline dirent* readdir(DIR* dir) {
  CountSysCall(TSysCall::kRead);
  // Null means the end or an error alike; a caller that must tell them apart sets errno to 0
  // before the call.
  return ::readdir(dir);
}
inline char* getcwd(char* buffer, size_t size) {
  CountSysCall(TSysCall::kOther);
  return ::getcwd(buffer, size);
}
inline int inotify_init1(int flags) {
  CountSysCall(TSysCall::kWatch);
  return ::inotify_init1(flags);
}
inline int inotify_add_watch(int fd, const char* path, uint32_t mask) {
  CountSysCall(TSysCall::kWatch);
  // Watching the same inode again on this descriptor returns the same watch number, so two paths
  // can share one watch.
  return ::inotify_add_watch(fd, path, mask);
}
inline int inotify_rm_watch(int fd, int watch) {
  CountSysCall(TSysCall::kWatch);
  return ::inotify_rm_watch(fd, watch);
}

// A descriptor that is closed however the open ends.
class TDescriptor {
 public:
  explicit TDescriptor(int fd = -1) : fd_(fd) {}
  // Closing can change errno, so a caller that needs the error of a failed call must read it
  // before this object goes out of scope.
  ~TDescriptor() { Reset(-1); }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  // Only lends the descriptor: the object still closes it, so the caller must not.
  int Get() const { return fd_; }
  // Hands ownership to the caller; the -1 left behind keeps the destructor from closing it.
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd) {
    // The name resolves to the counted close of this namespace. Passing the descriptor already
    // held would close it and then keep its dead number.
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace qlb::platform::sys
