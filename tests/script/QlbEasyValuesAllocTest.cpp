// The arithmetic runs once per record: for operands other than texts it must
// not reach the heap. This file counts the allocations of the whole binary
// through the global operator new, and can make large requests fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QlbMessages.h"
#include "script/QlbEasyValues.h"
#include "script/QlbVars.h"
#include "script/ScriptTestSupport.h"

namespace {
std::atomic<long> gAllocations{0};
// Requests of at least this many bytes fail, so that a test can see how code
// copes with an exhausted heap.
std::atomic<std::size_t> gFailFrom{SIZE_MAX};

void* Allocate(std::size_t size, std::size_t alignment) noexcept {
  if (size >= gFailFrom.load(std::memory_order_relaxed)) return nullptr;
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return std::malloc(size);
  // aligned_alloc wants a size that is a multiple of the alignment.
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  if (void* p = Allocate(size, alignment)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Every form is replaced, so that memory from any of them is returned through
// the matching one: standard algorithms use the nothrow and aligned forms.
void* operator new(std::size_t size) { return AllocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return AllocateOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) {
  return AllocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace qlb {
namespace {

using namespace qlb::testing;

TEST(EasyValuesAllocationTest, NumbersAndDatesNeedNoHeap) {
  TFlagSolver solver;
  const TQlbVariant i = IntValue(7);
  const TQlbVariant r = RealValue(2.5);
  const TQlbVariant t = TimeValue(10, 0);
  const TQlbVariant d = DateValue(738'000);
  const TQlbVariant dt = DateTimeValue(738'000, 1000);
  TQlbVariant left;
  TQlbVariant out;

  const long before = gAllocations.load();
  for (int k = 0; k < 100; ++k) {
    left = i;
    EasyAdd(solver, left, r);
    left = t;
    EasyAdd(solver, left, i);
    left = d;
    EasySubtract(solver, left, d);
    left = dt;
    EasyAdd(solver, left, r);
    EasyMultiply(solver, i, r, out);
    EasyDivide(solver, r, i, out);
    EasyIntDiv(solver, i, i, out);
    EasyMod(solver, r, i, out);
    ConvertEasyValue(solver, out, r, etInteger, false);
    ConvertEasyValue(solver, out, i, etDate, false);
    ConvertEasyValue(solver, out, dt, etReal, false);
    ConvertEasyValue(solver, out, out, etDateTime, false);
  }
  EXPECT_EQ(gAllocations.load() - before, 0);

  // The count does see the heap: texts longer than the inline buffer use it.
  left = TextValue(u"a");
  EasyAdd(solver, left, TextValue(std::u16string(100, u'b')));
  EXPECT_GT(gAllocations.load() - before, 0);
}

// A table-level computation brackets its work with the scope pair: after the
// first use the pair copies the slots and reaches no heap.
TEST(VariablesAllocationTest, ScopePairNeedsNoHeapOnceWarm) {
  TQlbStack stack;
  TQlbSorter sorter(&stack);
  TQlbVariables vars(&stack, &sorter);
  for (int i = 0; i < 100; ++i) vars.AddScalarLocal("x", etInteger, false);
  vars.SaveScope();
  vars.RestoreScope();
  const long before = gAllocations.load();
  for (int round = 0; round < 1000; ++round) {
    vars.SaveScope();
    vars.RestoreScope();
  }
  EXPECT_EQ(gAllocations.load() - before, 0);
  EXPECT_EQ(vars.LocalTop(), 101);
}

// std::stable_sort takes its buffer through the nothrow form and returns it
// through another; the sanitizer build checks that the pair matches.
TEST(AllocationCounterTest, StandardAlgorithmsMayUseEveryForm) {
  std::vector<int> numbers(1000);
  for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<int>((i * 7919) % 1000);
  const long before = gAllocations.load();
  std::stable_sort(numbers.begin(), numbers.end());
  EXPECT_GT(gAllocations.load() - before, 0);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  struct alignas(64) Wide {
    char Bytes[64];
  };
  auto wide = std::make_unique<Wide[]>(3);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wide.get()) % 64, 0u);
}

// A string sort whose sorter cannot get memory reports 99 and leaves the
// array and the sorter's earlier records as they were.
TEST(VariablesAllocationTest, StringSortWithoutMemoryGives99) {
  TQlbStack stack;
  TQlbSorter sorter(&stack);
  TQlbVariables vars(&stack, &sorter);
  const uint16_t n = static_cast<uint16_t>(vars.AddArrayLocal("t", etString, ArrayDimsOf(2), false));
  TQlbArrayVariable* array = vars.ArrayVariable(n);
  const char16_t letters[] = u"cba";
  for (int32_t i = 0; i < 3; ++i) array->SetElement(std::array{i}, TextValue(std::u16string(200, letters[i])));
  sorter.Add("kept", 4);
  // A sorter record holds a whole 200-character text; nothing else the sort
  // allocates is that large.
  gFailFrom = 200;
  const TQlbResult result = vars.SortStringArray(n, 2);
  gFailFrom = SIZE_MAX;
  EXPECT_EQ(result, kMsgNotEnoughMemory);
  for (int32_t i = 0; i < 3; ++i) {
    TQlbVariant value;
    array->GetElement(std::array{i}, value);
    EXPECT_EQ(value.Text, std::u16string(200, letters[i])) << i;
  }
  char back[8] = {};
  EXPECT_EQ(sorter.Next(back), 4);
  EXPECT_EQ(std::string(back), "kept");
  // With memory again the same sort succeeds.
  EXPECT_EQ(vars.SortStringArray(n, 2), 0);
  TQlbVariant first;
  array->GetElement(std::array{0}, first);
  EXPECT_EQ(first.Text, std::u16string(200, u'a'));
}

}  // namespace
}  // namespace qlb
