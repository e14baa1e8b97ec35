/*
 * Holds each thread's call counters and hands out copies of them, with a name for each kind.
 */
#include "platform/PlatformSysCalls.h"

namespace qlb::platform {

namespace detail {
thread_local constinit TSysCallCounts tSysCalls;
}  // namespace detail

TSysCallCounts ThreadSysCalls() { return detail::tSysCalls; }

const char* SysCallName(TSysCall kind) {
  // In the order of TSysCall, whose value is the index.
  static constexpr std::array<const char*, kSysCallKinds> kNames = {
      "open", "close", "read", "write", "stat", "lock", "resize", "delete", "mkdir", "rename", "watch", "other"};
  return kNames[static_cast<size_t>(kind)];
}

}  // namespace qlb::platform
