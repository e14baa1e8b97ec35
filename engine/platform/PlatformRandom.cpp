/*
 * Draws random numbers from the kernel through one loop, RandomBytes, on which the other functions
 * rest.
 */
#include "platform/PlatformRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace qlb::platform {

void RandomBytes(void* buffer, size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t got = getrandom(p, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    // getrandom may return fewer bytes than asked, so the loop goes on behind those already
    // filled.
    p += got;
    size -= static_cast<size_t>(got);
  }
}

uint32_t RandomU32() {
  uint32_t v;
  RandomBytes(&v, sizeof v);
  return v;
}

uint64_t RandomU64() {
  uint64_t v;
  RandomBytes(&v, sizeof v);
  return v;
}

// For bound 26 the limit is 4294967274, a multiple of 26; the 22 values from there up are drawn
// again.
uint32_t RandomBelow(uint32_t bound) {
  if (bound == 0) return 0;
  // Rejection sampling keeps the distribution even.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  uint32_t v;
  do {
    v = RandomU32();
  } while (v >= limit);
  return v % bound;
}

}  // namespace qlb::platform
