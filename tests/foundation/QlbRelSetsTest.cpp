/*
 * Pins down the bit layout and set operations of TQlbRelationSet, the search in relation lists,
 * and the clearing and widening of raw index descriptor buffers. Most set tests build their input
 * with SetOf and read the outcome back through Members or RelationSetContains, while the layout
 * test looks at the raw bytes. The buffer tests fill the target memory with a non-zero pattern
 * first, so that a missed or overrunning write shows.
 */
#include "foundation/QlbRelSets.h"

#include <gtest/gtest.h>

#include <vector>

namespace qlb {
namespace {

TQlbRelationSet SetOf(std::initializer_list<int32_t> members) {
  TQlbRelationSet set;
  for (int32_t n : members) RelationSetInclude(set, n);
  return set;
}

// Probes 0 to 255 in rising order, so expected vectors must be sorted; a number outside that range
// could not show up here.
std::vector<int32_t> Members(const TQlbRelationSet& set) {
  std::vector<int32_t> out;
  for (int32_t n = 0; n < 256; ++n) {
    if (RelationSetContains(set, n)) out.push_back(n);
  }
  return out;
}

TEST(TQlbRelationSet, BitNLiesInByteNDiv8) {
  // 32 bytes, least significant bit first.
  struct Case {
    int32_t n;
    size_t byte;
    uint8_t mask;
  };
  // Bit n has the mask 1 << (n % 8): 254 = 31 * 8 + 6 gives byte 31 and mask 0x40.
  for (const Case& c :
       {Case{0, 0, 0x01}, Case{9, 1, 0x02}, Case{254, 31, 0x40}, Case{255, 31, 0x80}}) {
    const TQlbRelationSet set = RelationSetOf(c.n);
    for (size_t i = 0; i < 32; ++i)
      EXPECT_EQ(set.Bytes[i], i == c.byte ? c.mask : 0) << c.n << " byte " << i;
  }
  TQlbRelationSet filled;
  RelationSetFill(filled);
  // A filled set lacks 0 and 255, so bit 0 of the first byte and bit 7 of the last are clear.
  EXPECT_EQ(filled.Bytes[0], 0xFE);
  EXPECT_EQ(filled.Bytes[15], 0xFF);
  EXPECT_EQ(filled.Bytes[31], 0x7F);
}

TEST(TQlbRelationSet, FillHoldsTheSlotNumbersOnly) {
  TQlbRelationSet set;
  RelationSetFill(set);
  struct Case {
    int32_t n;
    bool contained;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{128, true}, Case{254, true},
                        Case{255, false}, Case{256, false}, Case{300, false}, Case{-1, false}}) {
    EXPECT_EQ(RelationSetContains(set, c.n), c.contained) << c.n;
  }
  RelationSetClear(set);
  EXPECT_TRUE(RelationSetIsEmpty(set));
}

TEST(TQlbRelationSet, NumbersOutside0To255AreIgnored) {
  // Each of these would land in 0 to 255 if cut to a byte: 65536 + 3 becomes 3, -1 becomes 255,
  // 300 becomes 44. The starting member 3 would expose such a cut, as excluding 65539 would then
  // remove it.
  for (int32_t n : {256, 300, 65536 + 3, -1, -256}) {
    TQlbRelationSet set = SetOf({3});
    RelationSetInclude(set, n);
    EXPECT_EQ(set, SetOf({3})) << n;
    RelationSetExclude(set, n);
    EXPECT_EQ(set, SetOf({3})) << n;
    EXPECT_FALSE(RelationSetContains(set, n)) << n;
    EXPECT_TRUE(RelationSetIsEmpty(RelationSetOf(n))) << n;
    EXPECT_EQ(RelationSetPlus(set, n), set) << n;
  }
}

TEST(TQlbRelationSet, IncludeExcludeAndPlus) {
  TQlbRelationSet set = SetOf({0, 7, 255});
  EXPECT_EQ(Members(set), (std::vector<int32_t>{0, 7, 255}));
  RelationSetExclude(set, 7);
  RelationSetExclude(set, 8);  // absent
  EXPECT_EQ(Members(set), (std::vector<int32_t>{0, 255}));
  const TQlbRelationSet plus = RelationSetPlus(set, 12);
  EXPECT_EQ(Members(plus), (std::vector<int32_t>{0, 12, 255}));
  EXPECT_EQ(Members(set), (std::vector<int32_t>{0, 255}));  // the source is untouched
}

TEST(TQlbRelationSet, UnionAndAdd) {
  const TQlbRelationSet a = SetOf({1, 100});
  const TQlbRelationSet b = SetOf({2, 100, 254});
  TQlbRelationSet c = SetOf({50});
  // The target is replaced, not extended: its earlier member 50 is gone afterwards, and the shared
  // 100 appears once.
  RelationSetUnion(a, b, c);
  EXPECT_EQ(Members(c), (std::vector<int32_t>{1, 2, 100, 254}));

  TQlbRelationSet d = a;
  RelationSetUnion(d, b, d);  // into one of its inputs
  EXPECT_EQ(d, c);

  TQlbRelationSet e = SetOf({3});
  RelationSetAdd(e, b);
  EXPECT_EQ(Members(e), (std::vector<int32_t>{2, 3, 100, 254}));
}

TEST(TQlbRelationSet, ComplementNeverHolds0Or255) {
  TQlbRelationSet filled;
  RelationSetFill(filled);

  TQlbRelationSet c;
  RelationSetComplement(TQlbRelationSet{}, c);
  EXPECT_EQ(c, filled);

  TQlbRelationSet set = SetOf({0, 5, 255});
  RelationSetComplement(set, c);
  EXPECT_FALSE(RelationSetContains(c, 0));
  EXPECT_FALSE(RelationSetContains(c, 255));
  EXPECT_FALSE(RelationSetContains(c, 5));
  // The complement is taken within 1 to 254: those 254 numbers less the 5 leave 253. The source's
  // 0 and 255 take nothing away.
  EXPECT_EQ(Members(c).size(), 253u);

  RelationSetComplement(filled, c);
  EXPECT_TRUE(RelationSetIsEmpty(c));

  RelationSetComplement(set, set);  // in place
  EXPECT_EQ(Members(set).size(), 253u);
  EXPECT_FALSE(RelationSetContains(set, 5));
}

TEST(TQlbRelationSet, IsEmptyAndIsSubset) {
  TQlbRelationSet filled;
  RelationSetFill(filled);
  EXPECT_TRUE(RelationSetIsEmpty(TQlbRelationSet{}));
  // 255 is no slot number, yet it counts as a member here.
  EXPECT_FALSE(RelationSetIsEmpty(SetOf({255})));

  struct Case {
    const char* name;
    TQlbRelationSet a;
    TQlbRelationSet b;
    bool subset;
  };
  const Case cases[] = {
      {"empty in empty", {}, {}, true},
      {"empty in any", {}, SetOf({4}), true},
      {"equal sets", SetOf({3, 4}), SetOf({3, 4}), true},
      {"proper subset", SetOf({3}), SetOf({3, 4}), true},
      {"one member missing", SetOf({3, 5}), SetOf({3, 4}), false},
      {"0 is not a slot", SetOf({0}), filled, false},
      {"slots in the filled set", SetOf({1, 254}), filled, true},
      {"something in empty", SetOf({9}), {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(RelationSetIsSubset(c.a, c.b), c.subset) << c.name;
}

TEST(RelationList, IndexOfStopsAtTheFirstNegativeEntry) {
  // The -1 ends the list, so neither the 9 behind it nor -1 itself is found. The number is cut to
  // 16 bits before comparing, so 65536 + 7 finds the 7 at index 1; sets ignore such a number
  // instead.
  const std::vector<int16_t> list = {3, 7, -1, 9};
  struct Case {
    int32_t n;
    int32_t index;
  };
  for (const Case& c :
       {Case{3, 0}, Case{7, 1}, Case{9, -1}, Case{-1, -1}, Case{65536 + 7, 1}, Case{4, -1}}) {
    EXPECT_EQ(RelationListIndexOf(list, c.n), c.index) << c.n;
  }
}

TEST(RelationList, AFullListNeedsNoEndMarker) {
  TQlbRelationList full;
  // Entry i holds i + 1, so 254 sits at the last index, 253, with no negative entry behind it.
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<int16_t>(i + 1);
  EXPECT_EQ(RelationListIndexOf(full, 254), 253);
  EXPECT_EQ(RelationListIndexOf(full, 255), -1);  // stops after 254 entries

  // Entries past the 254th are never examined.
  std::vector<int16_t> longer(300, 0);
  // The zeros are not negative, so it is the limit of 254 entries, not an end marker, that keeps
  // index 260 out of reach.
  longer[260] = 42;
  EXPECT_EQ(RelationListIndexOf(longer, 42), -1);
  EXPECT_EQ(RelationListIndexOf(std::vector<int16_t>{}, 0), -1);
}

TEST(IndexFields, InitZeroesTheWholeList) {
  // One guard byte past the buffer keeps its fill pattern unless the clearing runs too far.
  std::array<uint8_t, kIndexFieldsBytes + 1> longList;
  longList.fill(0xAB);
  InitIndexFields(std::span<uint8_t, kIndexFieldsBytes>(longList.data(), kIndexFieldsBytes));
  for (size_t i = 0; i < kIndexFieldsBytes; ++i) ASSERT_EQ(longList[i], 0) << i;
  EXPECT_EQ(longList[kIndexFieldsBytes], 0xAB);  // nothing past the 256 descriptors

  std::array<uint8_t, kShortIndexFieldsBytes + 1> shortList;
  shortList.fill(0xCD);
  InitIndexFields10(
      std::span<uint8_t, kShortIndexFieldsBytes>(shortList.data(), kShortIndexFieldsBytes));
  for (size_t i = 0; i < kShortIndexFieldsBytes; ++i) ASSERT_EQ(shortList[i], 0) << i;
  EXPECT_EQ(shortList[kShortIndexFieldsBytes], 0xCD);
}

TEST(IndexFields, LoadWidensAShortListAndZeroesTheRest) {
  // Descriptor 1: column 3, length 20, option 1; descriptor 10: column 0x0102
  // descending (bit 15), length 0x0304, option 0xFF.
  std::array<uint8_t, kShortIndexFieldsBytes> shortList{};
  const uint8_t first[5] = {0x03, 0x00, 0x14, 0x00, 0x01};
  const uint8_t tenth[5] = {0x02, 0x81, 0x04, 0x03, 0xFF};
  std::copy(std::begin(first), std::end(first), shortList.begin());
  // Descriptors take 5 bytes each, so the tenth starts at 9 * 5 = 45. Numbers are stored low byte
  // first: 02 81 reads as 0x8102.
  std::copy(std::begin(tenth), std::end(tenth), shortList.begin() + 45);

  std::array<uint8_t, kIndexFieldsBytes> longList;
  longList.fill(0xEE);
  LoadIndexFields(longList, shortList);
  for (size_t i = 0; i < kShortIndexFieldsBytes; ++i) ASSERT_EQ(longList[i], shortList[i]) << i;
  for (size_t i = kShortIndexFieldsBytes; i < kIndexFieldsBytes; ++i)
    ASSERT_EQ(longList[i], 0) << i;

  // The short list may be the long list's own first descriptors.
  std::array<uint8_t, kIndexFieldsBytes> same;
  same.fill(0x77);
  // Source and target overlap here; clearing the whole long list before copying would wipe the
  // descriptors that must survive.
  LoadIndexFields(
      same, std::span<const uint8_t, kShortIndexFieldsBytes>(same.data(), kShortIndexFieldsBytes));
  for (size_t i = 0; i < kShortIndexFieldsBytes; ++i) ASSERT_EQ(same[i], 0x77) << i;
  for (size_t i = kShortIndexFieldsBytes; i < kIndexFieldsBytes; ++i) ASSERT_EQ(same[i], 0) << i;
}

}  // namespace
}  // namespace qlb
