// Small value types that name groups of a session's relation slots: the
// relation set (a 256-bit set of slot numbers) and the relation list (a short
// ordered array of slot numbers); also the routines that clear and widen the
// fixed-size index-field lists into which index descriptions are compiled.
// Statements, conditions, the compiler and interpreter, the local session and
// the index files call them; they call only the C++ library.
//
// Relation set, 32 bytes (copied as they stand into compiled code):
//   number n (0..255) is bit n % 8 of byte n / 8, least significant bit first.
//   Slots in use are 1..254; numbers of 256 and more are ignored.
// Relation list: signed 16-bit slot numbers, ended by the first negative
//   entry; at most 254 numbers (a full list has no end marker).
// Index-field list: descriptors of 5 bytes, unused ones all zero:
//   offset 0  width 2  column number (unsigned 16-bit, little-endian)
//   offset 2  width 2  length (unsigned 16-bit, little-endian)
//   offset 4  width 1  part option
//   long form 256 descriptors (1,280 bytes), short form 10 (50 bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qlb {

struct TQlbRelationSet {
  std::array<uint8_t, 32> Bytes{};
  friend bool operator==(const TQlbRelationSet&, const TQlbRelationSet&) = default;
};

// The lowest and highest relation slot numbers.
constexpr int32_t kFirstRelationSlot = 1;
constexpr int32_t kLastRelationSlot = 254;

// Numbers outside 0..255 (negative ones included) are ignored by every routine.
void RelationSetClear(TQlbRelationSet& set);
// Members 1..254; 0 and 255 stay out.
void RelationSetFill(TQlbRelationSet& set);
TQlbRelationSet RelationSetOf(int32_t n);
void RelationSetInclude(TQlbRelationSet& set, int32_t n);
void RelationSetExclude(TQlbRelationSet& set, int32_t n);
// The set with n added.
TQlbRelationSet RelationSetPlus(const TQlbRelationSet& set, int32_t n);
bool RelationSetContains(const TQlbRelationSet& set, int32_t n);
// set := set or other.
void RelationSetAdd(TQlbRelationSet& set, const TQlbRelationSet& other);
// c := a or b (c may be a or b).
void RelationSetUnion(const TQlbRelationSet& a, const TQlbRelationSet& b, TQlbRelationSet& c);
// c := the numbers 1..254 not in set (c may be set).
void RelationSetComplement(const TQlbRelationSet& set, TQlbRelationSet& c);
bool RelationSetIsEmpty(const TQlbRelationSet& set);
// True when every member of a is a member of b.
bool RelationSetIsSubset(const TQlbRelationSet& a, const TQlbRelationSet& b);

constexpr size_t kMaxRelationListCount = 254;
using TQlbRelationList = std::array<int16_t, kMaxRelationListCount>;

// 0-based position of n in the list, comparing the low 16 bits of n; -1 when
// a negative entry comes first or no match lies among the first 254 entries
// (or within the span, when it is shorter).
int32_t RelationListIndexOf(std::span<const int16_t> list, int32_t n);

constexpr size_t kIndexFieldSize = 5;
constexpr size_t kIndexFieldCount = 256;
constexpr size_t kShortIndexFieldCount = 10;
constexpr size_t kIndexFieldsBytes = kIndexFieldCount * kIndexFieldSize;            // 1,280
constexpr size_t kShortIndexFieldsBytes = kShortIndexFieldCount * kIndexFieldSize;  // 50

// Zeroes the 256 descriptors of a long list.
void InitIndexFields(std::span<uint8_t, kIndexFieldsBytes> list);
// Zeroes the 10 descriptors of a short list.
void InitIndexFields10(std::span<uint8_t, kShortIndexFieldsBytes> list);
// Zeroes the long list, then copies the short list's 10 descriptors into its
// first 10 entries (the short list may lie inside the long one).
void LoadIndexFields(std::span<uint8_t, kIndexFieldsBytes> list,
                     std::span<const uint8_t, kShortIndexFieldsBytes> shortList);

}  // namespace qlb
