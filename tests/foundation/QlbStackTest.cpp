/*
 * Checks that blocks come back last in, first out, that the stack keeps its own copy of what was
 * pushed, and that popping an empty stack throws. The caller states the length on both Push and
 * Pop.
 */
#include "foundation/QlbStack.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/QlbErrors.h"

namespace qlb {
namespace {

TEST(TQlbStack, PopsBlocksInReverseOrderOfPushing) {
  TQlbStack stack;
  const std::string first = "first block";
  const int32_t second = 0x12345678;
  stack.Push(first.data(), static_cast<int32_t>(first.size()));
  stack.Push(&second, sizeof second);
  EXPECT_EQ(stack.Depth(), 2u);

  int32_t gotSecond = 0;
  stack.Pop(&gotSecond, sizeof gotSecond);
  EXPECT_EQ(gotSecond, second);
  // The string is given its full length first, since Pop writes straight into its buffer.
  std::string gotFirst(first.size(), '\0');
  stack.Pop(gotFirst.data(), static_cast<int32_t>(gotFirst.size()));
  EXPECT_EQ(gotFirst, first);
  EXPECT_TRUE(stack.IsEmpty());
}

TEST(TQlbStack, PushedBlockIsACopy) {
  TQlbStack stack;
  char block[4] = {'a', 'b', 'c', 'd'};
  stack.Push(block, 4);
  block[0] = 'z';
  char got[4] = {};
  stack.Pop(got, 4);
  EXPECT_EQ(got[0], 'a');
}

TEST(TQlbStack, PopOfEmptyStackIsRefused) {
  TQlbStack stack;
  char b = 0;
  EXPECT_THROW(stack.Pop(&b, 1), EvrPreconditionFailed);
}

}  // namespace
}  // namespace qlb
