// A death at a chosen file write, for the crash tests, and only where
// QLB_TEST_WRITE_DEATH is set in the environment (read once): once armed,
// every FileWrite of the process is counted, and the chosen one kills the
// process with SIGKILL, as a kill from outside would, after passing on only
// the whole 4 KiB pages of its bytes when asked.
#pragma once

#include <atomic>
#include <cstdint>

namespace qlb::platform {

// From the call on, the `at`-th FileWrite (from 1; 0 = none, counting only)
// kills the process; `partly`: its whole 4 KiB pages but the last are
// written first. False, doing nothing, without the variable.
bool ArmWriteDeath(int64_t at, bool partly);
// The FileWrite calls counted since the last ArmWriteDeath.
int64_t WritesSinceArmed();

namespace detail {
extern std::atomic<bool> gWriteDeathArmed;
void CountWrite(int handle, const unsigned char* bytes, int64_t count, int64_t offset);
}  // namespace detail

// FileWrite's call before its bytes go: nothing unless armed.
inline void WriteAboutToBeMade(int handle, const unsigned char* bytes, int64_t count, int64_t offset) {
  if (detail::gWriteDeathArmed.load(std::memory_order_relaxed)) detail::CountWrite(handle, bytes, count, offset);
}

}  // namespace qlb::platform
