// A last-in-first-out stack of copied memory blocks, one per session. The
// sorter saves its state on it so that nested users can share one sorter; the
// script language pushes its own blocks. It calls nothing but the C++ library.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace qlb {

class TQlbStack {
 public:
  TQlbStack() = default;
  TQlbStack(const TQlbStack&) = delete;
  TQlbStack& operator=(const TQlbStack&) = delete;

  // Pushes a copy of size bytes of the buffer.
  void Push(const void* buffer, int32_t size);
  // Copies the top block into the buffer and drops it. The caller passes the
  // size it pushed; popping an empty stack raises EvrPreconditionFailed.
  void Pop(void* buffer, int32_t size);

  bool IsEmpty() const { return blocks_.empty(); }
  size_t Depth() const { return blocks_.size(); }

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> Data;
    int32_t Size = 0;
  };
  std::vector<Block> blocks_;  // back() is the top
};

}  // namespace qlb
