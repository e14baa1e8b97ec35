// Waiting on a 32-bit word of memory shared by the threads of this process:
// a thread sleeps while the word holds the value it expects and another
// thread wakes it after changing the word. The engine's own locks sleep here
// only when they are contended; their uncontended paths never enter the
// kernel.
#pragma once

#include <atomic>
#include <cstdint>

namespace qlb::platform {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// Sleeps while `word` holds `expected`. Answers true after a wake-up, a
// signal, a spurious return or when the word held another value already: the
// caller checks the word again in each case. False only when the system
// refuses the wait itself.
bool FutexWait(std::atomic<uint32_t>& word, uint32_t expected);

// Wakes one thread sleeping on `word`, if any.
void FutexWakeOne(std::atomic<uint32_t>& word);

// A pause between two looks at a word another core is about to change: it
// spares the sibling hardware thread and the memory bus.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace qlb::platform
