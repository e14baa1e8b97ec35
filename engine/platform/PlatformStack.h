// The calling thread's stack: how much room is left below the current frame.
// The interpreter's resource guard asks before each operand, so that deeply
// nested code ends in an engine error instead of overrunning the stack.
#pragma once

#include <cstdint>

namespace qlb::platform {

// Bytes between the caller's frame and the low end of the thread's stack
// (the guard page excluded); -1 when the thread's bounds cannot be learnt.
int64_t StackRoomLeft();

}  // namespace qlb::platform
