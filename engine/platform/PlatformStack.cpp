// Stack bounds from pthread_getattr_np, learnt once per thread.
#include "platform/PlatformStack.h"

#include <pthread.h>

#include <cstddef>

namespace qlb::platform {

namespace {

struct TStackBounds {
  bool Known = false;
  uintptr_t Low = 0;
};

// Known stays false when either query fails or the size is zero, so the caller can tell missing
// bounds from a full stack.
TStackBounds LearnBounds() {
  TStackBounds bounds;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return bounds;
  void* address = nullptr;
  size_t size = 0;
  size_t guard = 0;
  if (pthread_attr_getstack(&attributes, &address, &size) == 0 && size > 0) {
    pthread_attr_getguardsize(&attributes, &guard);
    bounds.Known = true;
    bounds.Low = reinterpret_cast<uintptr_t>(address) + guard;
  }
  pthread_attr_destroy(&attributes);
  return bounds;
}

}  // namespace

int64_t StackRoomLeft() {
  // Each thread runs LearnBounds at its first call here and keeps the result, a failure included.
  thread_local const TStackBounds bounds = LearnBounds();
  if (!bounds.Known) return -1;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // The subtraction is unsigned and would wrap to a huge value below Low, hence the 0.
  return here > bounds.Low ? static_cast<int64_t>(here - bounds.Low) : 0;
}

}  // namespace qlb::platform
