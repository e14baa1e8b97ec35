// Randomness from the operating system (getrandom): session and connection ids,
// random names and seeds. Never a predictable generator for identities.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qlb::platform {

// Fills `size` bytes with random bytes from the kernel; aborts only if the
// kernel cannot supply them, which does not happen on a running system.
void RandomBytes(void* buffer, size_t size);

uint32_t RandomU32();
uint64_t RandomU64();

// A uniformly distributed number in 0..bound-1 (0 when bound is 0).
uint32_t RandomBelow(uint32_t bound);

}  // namespace qlb::platform
