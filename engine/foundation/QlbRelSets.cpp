/*
 * Keeps sets of relation numbers as bit masks and searches or copies the small lists that go with
 * them. Number n is bit n & 7 of byte n >> 3, and the single-number operations share one range
 * check, so a number outside 0..255 is ignored or reported absent. Filling and complementing work
 * within 1..254 only, while 0 and 255 can still be included one by one. The functions keep no
 * state between calls.
 */
#include "foundation/QlbRelSets.h"

#include <algorithm>
#include <cstring>

namespace qlb {
namespace {

constexpr int32_t kSetBits = 256;

bool InSetRange(int32_t n) { return n >= 0 && n < kSetBits; }

// Bits 1..254: byte 0 without bit 0, bytes 1..30 full, byte 31 without bit 7.
constexpr TQlbRelationSet MakeSlotRange() {
  TQlbRelationSet set;
  set.Bytes.fill(0xFF);
  set.Bytes.front() = 0xFE;
  set.Bytes.back() = 0x7F;
  return set;
}

constexpr TQlbRelationSet kSlotRange = MakeSlotRange();

}  // namespace

void RelationSetClear(TQlbRelationSet& set) { set.Bytes.fill(0); }

void RelationSetFill(TQlbRelationSet& set) { set = kSlotRange; }

TQlbRelationSet RelationSetOf(int32_t n) {
  TQlbRelationSet set;
  RelationSetInclude(set, n);
  return set;
}

void RelationSetInclude(TQlbRelationSet& set, int32_t n) {
  // The range check keeps the index inside the array; 10, for example, sets bit 2 (0x04) of byte
  // 1.
  if (InSetRange(n)) set.Bytes[static_cast<size_t>(n >> 3)] |= static_cast<uint8_t>(1u << (n & 7));
}

void RelationSetExclude(TQlbRelationSet& set, int32_t n) {
  if (InSetRange(n))
    set.Bytes[static_cast<size_t>(n >> 3)] &= static_cast<uint8_t>(~(1u << (n & 7)));
}

TQlbRelationSet RelationSetPlus(const TQlbRelationSet& set, int32_t n) {
  TQlbRelationSet result = set;
  RelationSetInclude(result, n);
  return result;
}

bool RelationSetContains(const TQlbRelationSet& set, int32_t n) {
  return InSetRange(n) && (set.Bytes[static_cast<size_t>(n >> 3)] & (1u << (n & 7))) != 0;
}

void RelationSetAdd(TQlbRelationSet& set, const TQlbRelationSet& other) {
  for (size_t i = 0; i < set.Bytes.size(); ++i) set.Bytes[i] |= other.Bytes[i];
}

// `c` may be the same set as `a` or `b`, since each byte is read before it is overwritten.
void RelationSetUnion(const TQlbRelationSet& a, const TQlbRelationSet& b, TQlbRelationSet& c) {
  for (size_t i = 0; i < c.Bytes.size(); ++i) c.Bytes[i] = a.Bytes[i] | b.Bytes[i];
}

void RelationSetComplement(const TQlbRelationSet& set, TQlbRelationSet& c) {
  for (size_t i = 0; i < c.Bytes.size(); ++i) {
    // The mask drops 0 and 255, so complementing twice does not bring them back.
    c.Bytes[i] = static_cast<uint8_t>(~set.Bytes[i] & kSlotRange.Bytes[i]);
  }
}

bool RelationSetIsEmpty(const TQlbRelationSet& set) {
  return std::all_of(set.Bytes.begin(), set.Bytes.end(), [](uint8_t b) { return b == 0; });
}

// A word at a time: the interpreter's statistics ask it for every statistic
// of every record.
bool RelationSetIsSubset(const TQlbRelationSet& a, const TQlbRelationSet& b) {
  static_assert(sizeof a.Bytes % sizeof(uint64_t) == 0);
  uint64_t outside = 0;
  for (size_t i = 0; i < a.Bytes.size(); i += sizeof(uint64_t)) {
    uint64_t x = 0;
    uint64_t y = 0;
    std::memcpy(&x, a.Bytes.data() + i, sizeof x);
    std::memcpy(&y, b.Bytes.data() + i, sizeof y);
    // Gathers members of `a` missing from `b`: 0x06 against 0x02 leaves 0x04, so not a subset. An
    // empty `a` leaves nothing and always passes.
    outside |= x & ~y;
  }
  return outside == 0;
}

int32_t RelationListIndexOf(std::span<const int16_t> list, int32_t n) {
  const auto wanted = static_cast<int16_t>(n);
  const size_t limit = std::min(list.size(), kMaxRelationListCount);
  for (size_t i = 0; i < limit; ++i) {
    // A negative entry ends the list, and testing it before the match means a negative number is
    // never found: in {3, 7, -1, 9}, 7 gives 1 and 9 gives -1.
    if (list[i] < 0) return -1;
    if (list[i] == wanted) return static_cast<int32_t>(i);
  }
  return -1;
}

void InitIndexFields(std::span<uint8_t, kIndexFieldsBytes> list) {
  std::memset(list.data(), 0, list.size());
}

void InitIndexFields10(std::span<uint8_t, kShortIndexFieldsBytes> list) {
  std::memset(list.data(), 0, list.size());
}

void LoadIndexFields(std::span<uint8_t, kIndexFieldsBytes> list,
                     std::span<const uint8_t, kShortIndexFieldsBytes> shortList) {
  // The copy lets `shortList` lie inside `list`, whose clearing would otherwise wipe the source;
  // entries past the short part end up zero.
  std::array<uint8_t, kShortIndexFieldsBytes> copy;
  std::memcpy(copy.data(), shortList.data(), copy.size());
  InitIndexFields(list);
  std::memcpy(list.data(), copy.data(), copy.size());
}

}  // namespace qlb
