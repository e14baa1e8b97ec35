/*
 * Keeps copied memory blocks in last-in-first-out order: Push copies the bytes, so the caller may
 * reuse its buffer at once, and blocks come back in the reverse order of their pushes.
 */
#include "foundation/QlbStack.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "foundation/QlbErrors.h"

namespace qlb {

void TQlbStack::Push(const void* buffer, int32_t size) {
  assert(size >= 0);
  Block block;
  block.Size = std::max<int32_t>(size, 0);
  block.Data = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(block.Size));
  if (block.Size > 0) std::memcpy(block.Data.get(), buffer, static_cast<size_t>(block.Size));
  blocks_.push_back(std::move(block));
}

void TQlbStack::Pop(void* buffer, int32_t size) {
  Precondition(!blocks_.empty(), "TQlbStack.Pop: the stack is empty");
  Block& top = blocks_.back();
  assert(size == top.Size);
  // A wrong size must not read or write past either block.
  const int32_t n = std::min(std::max<int32_t>(size, 0), top.Size);
  if (n > 0) std::memcpy(buffer, top.Data.get(), static_cast<size_t>(n));
  // Dropped only after the copy, since top refers into blocks_.
  blocks_.pop_back();
}

}  // namespace qlb
