// How many file-system calls the platform layer has made on the calling
// thread, by kind. Tests hold a piece of work (a close and reopen of a
// database) to the calls it needs, so that new ones cannot creep in unseen.
// Only the calling thread's calls count: background threads drop their locks
// whenever their rounds come.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qlb::platform {

enum class TSysCall : uint8_t {
  kOpen,       // open, opendir
  kClose,      // close, closedir
  kRead,       // pread, read, readdir, readlink
  kWrite,      // pwrite
  kStat,       // stat, lstat, fstat, fstatat, fstatfs
  kLock,       // fcntl
  kResize,     // ftruncate
  kDelete,     // unlink, rmdir
  kCreateDir,  // mkdir
  kRename,     // rename, renameat2, link
  kWatch,      // inotify_init1, inotify_add_watch, inotify_rm_watch
  kOther,      // getcwd
};
inline constexpr size_t kSysCallKinds = 12;

struct TSysCallCounts {
  std::array<uint64_t, kSysCallKinds> Calls{};

  uint64_t operator[](TSysCall kind) const { return Calls[static_cast<size_t>(kind)]; }
  uint64_t Total() const {
    uint64_t total = 0;
    for (const uint64_t n : Calls) total += n;
    return total;
  }
  // The calls made between an earlier snapshot and this one.
  TSysCallCounts Since(const TSysCallCounts& earlier) const {
    TSysCallCounts d;
    for (size_t i = 0; i < kSysCallKinds; ++i) d.Calls[i] = Calls[i] - earlier.Calls[i];
    return d;
  }
};

// The calling thread's counts since it started.
TSysCallCounts ThreadSysCalls();
const char* SysCallName(TSysCall kind);

namespace detail {
// Constant-initialised and trivially destroyed: every thread has it whole
// from its first instruction to its last, and each caller reaches it
// directly, without the call that readies a thread-local with a dynamic
// initialiser.
extern thread_local constinit TSysCallCounts tSysCalls;
inline void CountSysCall(TSysCall kind) { ++tSysCalls.Calls[static_cast<size_t>(kind)]; }
}  // namespace detail

}  // namespace qlb::platform
