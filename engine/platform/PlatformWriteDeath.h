// A death at a chosen file write, or a disk that refuses every write from a
// chosen one on, for the crash tests, and only where QLB_TEST_WRITE_DEATH is
// set in the environment (read once): once armed, every FileWrite of the
// process is counted, and the chosen one kills the process with SIGKILL, as
// a kill from outside would, after passing on only the whole 4 KiB pages of
// its bytes when asked; or it and every later one fail as on a full disk,
// writing nothing, and the process goes on.
#pragma once

#include <atomic>
#include <cstdint>

namespace qlb::platform {

// From the call on, the `at`-th FileWrite (from 1; 0 = none, counting only)
// kills the process; `partly`: its whole 4 KiB pages but the last are
// written first. False, doing nothing, without the variable.
bool ArmWriteDeath(int64_t at, bool partly);
// From the call on, the `from`-th FileWrite (from 1) and every later one
// fail with kErrorDiskFull, writing nothing. False, doing nothing, without
// the variable.
bool ArmWriteFailure(int64_t from);
// The FileWrite calls counted since the last arming (the refused ones too).
int64_t WritesSinceArmed();

namespace detail {
extern std::atomic<bool> gWriteDeathArmed;
// False when the write is to be refused.
bool CountWrite(int handle, const unsigned char* bytes, int64_t count, int64_t offset);
}  // namespace detail

// FileWrite's call before its bytes go: false when they must not go.
inline bool WriteAboutToBeMade(int handle, const unsigned char* bytes, int64_t count, int64_t offset) {
  return !detail::gWriteDeathArmed.load(std::memory_order_relaxed) || detail::CountWrite(handle, bytes, count, offset);
}

}  // namespace qlb::platform
